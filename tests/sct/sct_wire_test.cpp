// Bytes on the wire of every packet type, the checks on receipt and the
// sequence, ACK and message arithmetic at their edges.

#include <gtest/gtest.h>

#include "sct/sct_wire.h"
#include "tests/sct/sct_testkit.h"

using scttest::Bytes;

namespace {

// Packets are compared byte for byte: each builder writes into a local buffer, and the result must
// equal hex text that this helper turns into bytes. Datagrams for the receipt checks come from the
// testkit's packet makers instead, so those checks do not depend on the builders. The arithmetic
// tests work on plain values and share no state with the rest.
Bytes Hex(const char *text) {
  Bytes b;
  for (const char *p = text; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    unsigned v;
    sscanf(p, "%2x", &v);
    b.push_back((uint8_t)v);
    // The step is two characters whatever sscanf read, so digits must come in complete pairs; a
    // lone last digit would carry p past the terminator.
    p += 2;
  }
  return b;
}

// Callers pass the builder's return value as n, so a wrong length fails the comparison just as a
// wrong byte does.
Bytes Of(const uint8_t *d, int n) { return Bytes(d, d + n); }

TEST(SctWire, ShortControlPackets) {
  uint8_t b[64];
  EXPECT_EQ(Of(b, sct_build_keepalive(b, 0x01020304)),
            Hex("80010000 00000000 00000000 01020304 00000000"));
  EXPECT_EQ(Of(b, sct_build_shutdown(b, 0x7FFFFFFF)),
            Hex("80050000 00000000 00000000 7fffffff 00000000"));
  EXPECT_EQ(Of(b, sct_build_ack2(b, 0x12345, 9)),
            Hex("80060000 00012345 00000000 00000009 00000000"));
}

TEST(SctWire, AckFullForm) {
  uint8_t b[64];
  // Only the first field, 7, goes in the header's second word; the other six form the body in this
  // order, so 25000 appears as 000061a8.
  sct_ack_fields f = {7, 0x7FFFFFF0, 25000, 3000, 998, 4100, 3500};
  EXPECT_EQ(Of(b, sct_build_ack(b, 0x40000000, &f)),
            Hex("80020000 00000007 00000000 40000000 7ffffff0 000061a8 00000bb8 000003e6"
                " 00001004 00000dac"));
}

TEST(SctWire, HandshakeReversesTheAddressOctets) {
  uint8_t b[64];
  sct_hs_fields f;
  f.dst = 0;
  f.isn = 0x11223344;
  f.mss = 1476;
  f.window = 1000;
  f.reqtype = SCT_HS_RESPONSE;
  f.sockid = 0x0A0B0C0D;
  f.cookie = 0xDEADBEEF;
  // inet_pton stores the octets as c0 a8 01 14, while the packet must carry 14 01 a8 c0.
  inet_pton(AF_INET, "192.168.1.20", &f.ip_net);
  EXPECT_EQ(Of(b, sct_build_handshake(b, &f)),
            Hex("80000000 00000000 00000000 00000000 00000004 00000001 11223344 000005c4"
                " 000003e8 ffffffff 0a0b0c0d deadbeef 1401a8c0 00000000 00000000 00000000"));
}

TEST(SctWire, NakAndDataHeaders) {
  uint8_t b[64];
  // The body is put in place first, from offset 16, because the call below adds just the header
  // around it. Three words give 16 + 3 * 4 = 28 bytes.
  sct_put32(b + 16, 5);
  sct_put32(b + 20, 7 | SCT_NAK_RANGE);
  sct_put32(b + 24, 9);
  EXPECT_EQ(Of(b, sct_build_nak_header(b, 3, 3)),
            Hex("80030000 00000000 00000000 00000003 00000005 80000007 00000009"));
  // The two flags take the top bits and leave the number intact: 0xC0000000 | 0x1FFFFFFE gives
  // dffffffe.
  sct_build_data_header(b, 0x7FFFFFFF, SCT_MSG_FIRST | SCT_MSG_LAST | 0x1FFFFFFE, 0xCAFEBABE, 42);
  EXPECT_EQ(Of(b, 16), Hex("7fffffff dffffffe cafebabe 0000002a"));
}

struct Case {
  const char *what;
  Bytes d;
  bool taken;
};

TEST(SctWire, ChecksOnReceipt) {
  using scttest::Ctrl;
  using scttest::DataPacket;
  // With its 16-byte header this is exactly SCT_MAX_DATAGRAM bytes, the largest size that must
  // still be taken.
  Bytes longer = DataPacket(5, 1, true, true, 9, Bytes(SCT_MAX_DATAGRAM - 16, 'a'));
  // A control packet's size is 16 plus 4 per body word. An ACK is taken at 20 or 40 bytes but not
  // at the sizes tried in between, and destination 0 is refused for data yet accepted for a
  // handshake.
  const Case cases[] = {
      {"no header", Bytes(15, 0), false},
      {"data packet 0 (numbering runs through the wrap)", DataPacket(0, 1, true, true, 9), true},
      {"message number 0", DataPacket(5, 0, true, true, 9), false},
      {"destination 0", DataPacket(5, 1, true, true, 0), false},
      {"message number with only high bits", DataPacket(5, 0x1F000000, true, true, 9), true},
      {"empty payload", DataPacket(5, 1, true, true, 9, Bytes()), true},
      {"largest datagram", longer, true},
      {"type 11", Ctrl(11, 0, 9, {0}), false},
      {"type 4", Ctrl(4, 0, 9, {}), true},
      {"type 7", Ctrl(7, 0, 9, {0}), true},
      {"type 10", Ctrl(10, 0, 9, {0}), true},
      {"keep-alive 16", Ctrl(SCT_CTRL_KEEPALIVE, 0, 9, {}), false},
      {"keep-alive 20", Ctrl(SCT_CTRL_KEEPALIVE, 0, 9, {0}), true},
      {"shutdown 16", Ctrl(SCT_CTRL_SHUTDOWN, 0, 9, {}), false},
      {"ACK2 16", Ctrl(SCT_CTRL_ACK2, 1, 9, {}), false},
      {"light ACK 20", Ctrl(SCT_CTRL_ACK, 0, 9, {5}), true},
      {"ACK 24", Ctrl(SCT_CTRL_ACK, 0, 9, {5, 1}), false},
      {"ACK 36", Ctrl(SCT_CTRL_ACK, 0, 9, {5, 1, 2, 3, 4}), false},
      {"ACK 40", Ctrl(SCT_CTRL_ACK, 0, 9, {5, 1, 2, 3, 4, 5}), true},
      {"NAK without words", Ctrl(SCT_CTRL_NAK, 0, 9, {}), false},
      {"NAK one word", Ctrl(SCT_CTRL_NAK, 0, 9, {5}), true},
      {"handshake 60", Ctrl(SCT_CTRL_HANDSHAKE, 0, 0, std::vector<uint32_t>(11, 0)), false},
      {"handshake 64", Ctrl(SCT_CTRL_HANDSHAKE, 0, 0, std::vector<uint32_t>(12, 0)), true},
  };
  for (const Case &c : cases) {
    sct_header h;
    EXPECT_EQ(sct_check_datagram(c.d.data(), (int)c.d.size(), 0, &h), c.taken ? 1 : 0) << c.what;
  }
  sct_header h;
  ASSERT_EQ(sct_check_datagram(longer.data(), (int)longer.size(), 0, &h), 1);
  // A datagram longer than the buffer arrives cut: never taken shortened.
  EXPECT_EQ(sct_check_datagram(longer.data(), (int)longer.size(), 1, &h), 0);
  // The high bits of the message number must survive parsing while the flags are split off: the
  // word on the wire is 0x9F000001.
  Bytes d = DataPacket(0x12345, 0x1F000001, true, false, 77);
  ASSERT_EQ(sct_check_datagram(d.data(), (int)d.size(), 0, &h), 1);
  EXPECT_EQ(h.control, 0);
  EXPECT_EQ(h.seq, 0x12345);
  EXPECT_EQ(h.msgno, 0x1F000001);
  EXPECT_EQ(h.first, 1);
  EXPECT_EQ(h.last, 0);
  EXPECT_EQ(h.dst, 77);
}

TEST(SctWire, SequenceArithmetic) {
  EXPECT_EQ(sequence_inc(0x7FFFFFFF), 0);
  EXPECT_EQ(sequence_inc(5), 6);
  EXPECT_EQ(sequence_dec(0), 0x7FFFFFFF);
  EXPECT_EQ(sequence_dec(6), 5);
  EXPECT_EQ(sequence_len(0x7FFFFFFF, 0), 2);
  EXPECT_EQ(sequence_len(3, 3), 1);
  // Both ends count: 16 numbers up to 0x7FFFFFFF and 16 from 0 to 0x0F.
  EXPECT_EQ(sequence_len(0x7FFFFFF0, 0x0F), 0x20);
  EXPECT_EQ(sequence_off(0x7FFFFFFF, 0), 1);
  EXPECT_EQ(sequence_off(0, 0x7FFFFFFF), -1);
  // The offset is signed and takes the short way through the wrap: 0x100 steps to 0, then 0x100
  // more.
  EXPECT_EQ(sequence_off(0x7FFFFF00, 0x100), 0x200);
  EXPECT_EQ(sequence_off(0x100, 0x7FFFFF00), -0x200);
  EXPECT_EQ(sequence_off(10, 20), 10);
  EXPECT_GT(sequence_cmp(5, 0x7FFFFFF0), 0);
  EXPECT_LT(sequence_cmp(0x7FFFFFF0, 5), 0);
  EXPECT_GT(sequence_cmp(20, 10), 0);
  EXPECT_EQ(sequence_cmp(7, 7), 0);
  // The threshold is a quarter of the circle.
  EXPECT_GT(sequence_cmp(0x3FFFFFFE, 0), 0);
  // One step further apart than the line above, the sign flips and the larger number counts as the
  // earlier one.
  EXPECT_LT(sequence_cmp(0x3FFFFFFF, 0), 0);
  EXPECT_EQ(sequence_incN(0x7FFFFFFF, 1), 0);
  EXPECT_EQ(sequence_incN(0x7FFFFFF0, 0x20), 0x10);
  EXPECT_EQ(sequence_incN(5, 10), 15);
  // Message numbers wrap to 1, not 0, since a data packet with message number 0 is refused on
  // receipt.
  EXPECT_EQ(sct_msgno_inc(0x1FFFFFFE), 1);
  EXPECT_EQ(sct_msgno_inc(0), 1);
  EXPECT_EQ(sct_msgno_inc(41), 42);
}

TEST(SctWire, UnusedHelpers) {
  // The root is rounded down, except that 0 gives 1.
  EXPECT_EQ(intsqrt(0), 1);
  EXPECT_EQ(intsqrt(3), 1);
  EXPECT_EQ(intsqrt(4), 2);
  EXPECT_EQ(intsqrt(99), 9);
  EXPECT_EQ(intsqrt(100), 10);
  EXPECT_EQ(intsqrt(1000000), 1000);
  EXPECT_EQ(speedadjust(90), 200 / 10 - 6);
  EXPECT_EQ(isthesame("abc", "abd", 2), 1);
  EXPECT_EQ(isthesame("abc", "abd", 3), 0);
  // Zero length matches whatever the strings hold, while a negative length never matches, even for
  // equal strings.
  EXPECT_EQ(isthesame("a", "b", 0), 1);
  EXPECT_EQ(isthesame("a", "a", -1), 0);
  int x;
  uint64_t v = sctdebugunited(&x, 7);
  // The number fills the upper 32 bits and the low half of the address the lower 32, so a 64-bit
  // pointer cannot be recovered from the value.
  EXPECT_EQ(v >> 32, 7u);
  EXPECT_EQ((uint32_t)v, (uint32_t)(uintptr_t)&x);
  EXPECT_EQ(sctdebugpsock(&x, 7), v);
}

}  // namespace
