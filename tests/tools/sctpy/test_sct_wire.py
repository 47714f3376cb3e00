"""Self-test of the scripted peer's codec: golden bytes worked out by hand from
the wire tables (not produced by the encoder), decoding of the same bytes,
the drop rules on receipt and the sequence arithmetic at its edges."""

import unittest

import sct_wire as w


def hx(text):
    return bytes.fromhex(text.replace(" ", "").replace("|", ""))


# Golden datagrams, word by word.
DATA_SINGLE = hx("12345678 | C0000005 | 01020304 | 0A0B0C0D | 6869")
DATA_MIDDLE = hx("00000001 | 1FFFFFFE | 00000000 | 00000009")
DATA_FIRST = hx("7FFFFFFF | 80000007 | FFFFFFFF | 00000009 | 00")
DATA_LAST = hx("00000000 | 40000007 | 00000000 | 00000009 | 01 02 03")
HS_REQUEST = hx(
    "80000000 | 00000000 | 00000000 | 00000000"
    "00000004 | 00000001 | 01020304 | 000005C4 | 000003E8 | 00000001"
    "11223344 | 00000000 | 1401A8C0 | 00000000 | 00000000 | 00000000")
HS_FINAL = hx(
    "80000000 | 00000000 | 00000000 | 11223344"
    "00000004 | 00000001 | 01020304 | 00000599 | 000003E8 | FFFFFFFF"
    "55667788 | DEADBEEF | 0100007F | 00000000 | 00000000 | 00000000")
KEEPALIVE = hx("80010000 | 00000000 | 00000000 | 01020304 | 00000000")
ACK_FULL = hx("80020000 | 00000007 | 00000000 | 0000ABCD"
              "7FFFFFFF | 000186A0 | 0000C350 | 000003E6 | 00000FA0 | 00001388")
ACK_LIGHT = hx("80020000 | 00000007 | 00000000 | 0000ABCD | 7FFFFFFF")
NAK = hx("80030000 | 00000000 | 00000000 | 00000042 | 00000065 | 80000067 | 00000068")
NAK_WRAP = hx("80030000 | 00000000 | 00000000 | 00000042 | FFFFFFFE | 00000001 | 00000005")
SHUTDOWN = hx("80050000 | 00000000 | 00000000 | 00000009 | 00000000")
ACK2 = hx("80060000 | 00000012 | 00000000 | 00000033 | 00000000")


class GoldenBytes(unittest.TestCase):
    def test_data_packets(self):
        cases = [
            (DATA_SINGLE, w.DataPacket(seq=0x12345678, msgno=5, first=True, last=True,
                                       timestamp=0x01020304, dest=0x0A0B0C0D, payload=b"hi")),
            (DATA_MIDDLE, w.DataPacket(seq=1, msgno=0x1FFFFFFE, first=False, last=False,
                                       dest=9)),
            (DATA_FIRST, w.DataPacket(seq=0x7FFFFFFF, msgno=7, first=True, last=False,
                                      timestamp=0xFFFFFFFF, dest=9, payload=b"\0")),
            (DATA_LAST, w.DataPacket(seq=0, msgno=7, first=False, last=True, dest=9,
                                     payload=b"\1\2\3")),
        ]
        for golden, pkt in cases:
            with self.subTest(seq=pkt.seq):
                self.assertEqual(pkt.encode(), golden)
                d = w.decode(golden)
                self.assertEqual(d.kind, "data")
                self.assertEqual(d.data, pkt)

    def test_handshakes(self):
        req = w.Handshake(req_type=w.HS_REQUEST, socket_id=0x11223344, isn=0x01020304,
                          mss=1476, window=1000, cookie=0, addr="192.168.1.20")
        final = w.Handshake(req_type=w.HS_RESPONSE, socket_id=0x55667788, isn=0x01020304,
                            mss=1433, window=1000, cookie=0xDEADBEEF, addr="127.0.0.1",
                            dest=0x11223344)
        for golden, hs in [(HS_REQUEST, req), (HS_FINAL, final)]:
            with self.subTest(req_type=hs.req_type):
                self.assertEqual(len(golden), w.HANDSHAKE_LEN)
                self.assertEqual(hs.encode(), golden)
                d = w.decode(golden)
                self.assertEqual(d.ctype, w.CTRL_HANDSHAKE)
                self.assertEqual(d.hs, hs)
        # The address word's octets travel reversed.
        self.assertEqual(HS_REQUEST[48:52], bytes([20, 1, 168, 192]))
        self.assertEqual(w.decode(HS_FINAL).hs.req_type, -1)

    def test_short_controls(self):
        cases = [(KEEPALIVE, w.keepalive(0x01020304), w.CTRL_KEEPALIVE),
                 (SHUTDOWN, w.shutdown(9), w.CTRL_SHUTDOWN),
                 (ACK2, w.ack2(0x33, 0x12), w.CTRL_ACK2)]
        for golden, built, ctype in cases:
            with self.subTest(ctype=ctype):
                self.assertEqual(len(golden), w.SHORT_CTRL_LEN)
                self.assertEqual(built, golden)
                d = w.decode(golden)
                self.assertEqual(d.ctype, ctype)
                self.assertEqual(d.ctrl.body, [0])
        self.assertEqual(w.decode(ACK2).ctrl.word1, 0x12)

    def test_acks(self):
        full = w.Ack(ack_no=7, next_expected=0x7FFFFFFF, rtt=100000, rtt_var=50000,
                     window=998, recv_speed=4000, capacity=5000, dest=0xABCD)
        light = w.Ack(ack_no=7, next_expected=0x7FFFFFFF, dest=0xABCD, light=True)
        self.assertEqual(len(ACK_FULL), w.ACK_LEN)
        self.assertEqual(len(ACK_LIGHT), w.LIGHT_ACK_LEN)
        self.assertEqual(full.encode(), ACK_FULL)
        self.assertEqual(light.encode(), ACK_LIGHT)
        self.assertEqual(w.decode(ACK_FULL).ack, full)
        self.assertEqual(w.decode(ACK_LIGHT).ack, light)

    def test_naks(self):
        self.assertEqual(w.Nak([101, (103, 104)], dest=0x42).encode(), NAK)
        self.assertEqual(len(NAK), 16 + 4 * 3)
        self.assertEqual(w.decode(NAK).nak, [101, (103, 104)])
        # A range across the wrap, then a single number.
        self.assertEqual(w.Nak([(0x7FFFFFFE, 1), 5], dest=0x42).encode(), NAK_WRAP)
        self.assertEqual(w.nak_numbers(w.decode(NAK_WRAP).nak), [0x7FFFFFFE, 0x7FFFFFFF, 0, 1, 5])
        # A flagged word in the last position names its own number.
        self.assertEqual(w.nak_items([0x80000010]), [0x10])
        self.assertEqual(w.nak_items([5, 0x80000010]), [5, 0x10])

    def test_cookie_plain_form(self):
        # MD5 of the text "127.0.0.1:40000:0" is e3fb2ffb b426..., whose first
        # four bytes read little-endian give the cookie.
        self.assertEqual(w.cookie_for("127.0.0.1", 40000), 0xFB2FFBE3)
        # "10.201.0.1:5000:0": 3aa46572...
        self.assertEqual(w.cookie_for("10.201.0.1", 5000), 0x7265A43A)


class Receipt(unittest.TestCase):
    def test_drop_rules(self):
        cases = [
            (b"\0" * 15, "shorter than a header"),
            (b"", "shorter than a header"),
            (hx("00000005 | C0000000 | 00000000 | 00000009"), "message number 0"),
            (hx("00000005 | C0000001 | 00000000 | 00000000"), "destination 0"),
            (hx("800B0000 | 00000000 | 00000000 | 00000009 | 00000000"), "control type above 10"),
            (hx("FFFF0000 | 00000000 | 00000000 | 00000009"), "control type above 10"),
            (hx("800A0000 | 00000000 | 00000000 | 00000009 | 00000000"), None),
            (hx("80040000 | 00000000 | 00000000 | 00000009 | 00000000"), None),
            (hx("80070000 | 00000000 | 00000000 | 00000009 | 00000000"), None),
            # Message number with only bits above bit 24 set.
            (hx("00000005 | DF000000 | 00000000 | 00000009"), None),
            (DATA_LAST, None),
        ]
        for raw, why in cases:
            with self.subTest(raw=raw.hex()):
                self.assertEqual(w.decode(raw).dropped_on_receipt(), why)
        self.assertEqual(w.decode(DATA_LAST).dropped_on_receipt(accept_seq_zero=False),
                         "sequence number 0")
        self.assertEqual(w.decode(hx("00000005 | DF000000 | 00000000 | 00000009")).data.msgno,
                         0x1F000000)

    def test_short_control_bodies(self):
        # Words beyond the datagram's end are simply absent; a trailing
        # partial word is kept apart.
        d = w.decode(hx("80030000 | 00000000 | 00000000 | 00000009 | 0000"))
        self.assertEqual(d.ctrl.body, [])
        self.assertEqual(d.ctrl.tail, b"\0\0")
        self.assertEqual(d.nak, [])
        self.assertIsNone(w.decode(hx("80000000 | 00000000 | 00000000 | 00000000 | 00000004")).hs)


class SequenceArithmetic(unittest.TestCase):
    def test_inc_dec(self):
        self.assertEqual(w.sequence_inc(0x7FFFFFFF), 0)
        self.assertEqual(w.sequence_inc(5), 6)
        self.assertEqual(w.sequence_dec(0), 0x7FFFFFFF)
        self.assertEqual(w.sequence_dec(6), 5)
        self.assertEqual(w.message_inc(0x1FFFFFFE), 1)
        self.assertEqual(w.message_inc(1), 2)

    def test_incN(self):
        cases = [(0, 5, 5), (0x7FFFFFFF, 1, 0), (0x7FFFFFFE, 3, 1), (0x7FFFFFF0, 0x0F, 0x7FFFFFFF),
                 (0x7FFFFFF0, 0x10, 0)]
        for s, n, want in cases:
            with self.subTest(s=s, n=n):
                self.assertEqual(w.sequence_incN(s, n), want)

    def test_cmp(self):
        # (a, b, sign): positive when a comes after b.
        cases = [(5, 0x7FFFFFF0, 1), (0x7FFFFFF0, 5, -1), (6, 5, 1), (5, 6, -1), (7, 7, 0),
                 (0, 0x7FFFFFFF, 1), (0x7FFFFFFF, 0, -1),
                 # Just below the threshold the plain difference counts...
                 (0x3FFFFFFE, 0, 1), (0, 0x3FFFFFFE, -1),
                 # ...from it on the comparison turns round.
                 (0x3FFFFFFF, 0, -1), (0, 0x3FFFFFFF, 1), (0x40000000, 0, -1)]
        for a, b, sign in cases:
            with self.subTest(a=hex(a), b=hex(b)):
                r = w.sequence_cmp(a, b)
                self.assertEqual((r > 0) - (r < 0), sign)

    def test_off(self):
        cases = [(0x7FFFFFFF, 0, 1), (0, 0x7FFFFFFF, -1), (100, 105, 5), (105, 100, -5),
                 (0x7FFFFFF0, 0x10, 0x20), (0x10, 0x7FFFFFF0, -0x20),
                 (0, 0x3FFFFFFE, 0x3FFFFFFE),
                 # At the threshold the distance is taken the other way round.
                 (0, 0x3FFFFFFF, -0x40000001), (0x3FFFFFFF, 0, 0x40000001)]
        for a, b, want in cases:
            with self.subTest(a=hex(a), b=hex(b)):
                self.assertEqual(w.sequence_off(a, b), want)

    def test_len(self):
        cases = [(0x7FFFFFFF, 0, 2), (5, 5, 1), (5, 9, 5), (0x7FFFFFFE, 1, 4), (1, 0, 0x80000000)]
        for a, b, want in cases:
            with self.subTest(a=hex(a), b=hex(b)):
                self.assertEqual(w.sequence_len(a, b), want)

    def test_address_word(self):
        self.assertEqual(w.addr_word("192.168.1.20"), 0x1401A8C0)
        self.assertEqual(w.word_addr(0x0100007F), "127.0.0.1")
        with self.assertRaises(ValueError):
            w.addr_word("1.2.3")

    def test_split_message(self):
        # 3000 bytes at the default payload of 1432: 1432, 1432, 136.
        parts = w.split_message(bytes(3000), 1432)
        self.assertEqual([len(p) for p in parts], [1432, 1432, 136])
        self.assertEqual([len(p) for p in w.split_message(bytes(1432), 1432)], [1432])


if __name__ == "__main__":
    unittest.main()
