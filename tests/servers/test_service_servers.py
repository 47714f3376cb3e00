"""Self-checks of the stand-in servers: their RC4 against published test
vectors, and the balancing reply and registration request as a device would
see them, so that a fault of the servers themselves does not pass as one of
the device's."""

import base64
import socket
import struct
import threading
import unittest

import service_servers as ss


class Rc4(unittest.TestCase):
    def test_published_vectors(self):
        self.assertEqual(ss.rc4(b"Key", b"Plaintext").hex(), "bbf316e8d940af0ad3")
        self.assertEqual(ss.rc4(b"Wiki", b"pedia").hex(), "1021bf0420")
        self.assertEqual(ss.rc4(b"Secret", b"Attack at dawn").hex(),
                         "45a01f645fc35b383552544b9bf5")


class BalancingReply(unittest.TestCase):
    def test_layout(self):
        key = b"k"
        raw = ss.balancing_reply_bytes(key, {"text": "a:1.2.3.4:1024", "status": 1})
        (total,) = struct.unpack("<I", raw[:4])
        self.assertEqual(total, len(raw))
        plain = ss.rc4(key, raw[4:])
        self.assertEqual(struct.unpack("<HH", plain[:4]), (0, 1))
        self.assertEqual(plain[8:], b"a:1.2.3.4:1024")

    def test_declared_and_raw(self):
        raw = ss.balancing_reply_bytes(b"k", {"text": "", "declared": 99})
        self.assertEqual(struct.unpack("<I", raw[:4])[0], 99)
        self.assertEqual(ss.balancing_reply_bytes(b"k", {"raw_hex": "0102"}), b"\x01\x02")


class BalancingRequest(unittest.TestCase):
    def check(self, body, key=b"torvane-5c3b1d2e8a9f04"):
        a, b = socket.socketpair()
        try:
            a.sendall(body)
            a.shutdown(socket.SHUT_WR)
            return ss.balancing_request(b, key)
        finally:
            a.close()
            b.close()

    def request(self, devid, fields=None):
        key = b"torvane-5c3b1d2e8a9f04"
        t, z, inner, one = fields or (5, 0, len(devid) + 4, 1)
        plain = struct.pack("<HHHH", t, z, inner, one) + devid
        return struct.pack("<I", len(plain) + 4) + ss.rc4(key, plain)

    def test_good_request(self):
        ev = self.check(self.request(b"DEVICE01"))
        self.assertEqual(ev["errors"], [])
        self.assertEqual(ev["type"], 5)
        self.assertEqual(ev["devid"], "DEVICE01")

    def test_bad_fields_are_reported(self):
        ev = self.check(self.request(b"DEV", (5, 1, 99, 2)))
        self.assertEqual(len(ev["errors"]), 3)

    def test_short_request(self):
        self.assertTrue(self.check(b"\x20\x00")["errors"])


class RegistrationReplies(unittest.TestCase):
    def test_framings(self):
        self.assertTrue(ss.registration_reply_bytes({"body": "3"}).endswith(
            b"Content-Length: 1\r\n\r\n3"))
        self.assertTrue(ss.registration_reply_bytes(
            {"body": "3", "framing": "chunked"}).endswith(b"\r\n\r\n1\r\n3\r\n0\r\n\r\n"))
        self.assertTrue(ss.registration_reply_bytes(
            {"body": "4", "framing": "close"}).endswith(b"text/html\r\n\r\n4"))
        self.assertEqual(ss.registration_reply_bytes({"raw": "x"}), b"x")


class RegistrationRequest(unittest.TestCase):
    def test_checks_token_and_id(self):
        class Args:
            key = "TRMevrast73"
            reg_host = "reg.example.com"

        class St:
            args = Args()
            lock = threading.Lock()
            token = "TOKEN"
            devid = "ID1"

        q = base64.b64encode(ss.rc4(b"TRMevrast73", b"TOKEN|ID1")).decode()
        a, b = socket.socketpair()
        try:
            a.sendall(ss.REG_HEAD.format(q=q, host="reg.example.com").encode())
            ev = ss.registration_request(b, St())
        finally:
            a.close()
            b.close()
        self.assertEqual(ev["errors"], [])
        self.assertEqual((ev["token"], ev["devid"]), ("TOKEN", "ID1"))


if __name__ == "__main__":
    unittest.main()
