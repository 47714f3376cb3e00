// The packet header's writer and readers against their buffers, and the
// answer to a datagram as a function of bytes (no sockets).

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "services/discovery/qm_packet.h"
#include "services/discovery/qmdiscovery.h"
#include "tests/services/discovery_wire.h"

namespace {

using p2ptest::Bytes;

const char kId[] = "KSTNTEST00001";

struct PackCase {
  const char *name;
  bool null_body, null_out;
  int body_len, out_size;
  int expected;
};

TEST(PacketHeaderTest, PackChecksLengthsAgainstItsBuffers) {
  const PackCase cases[] = {
      {"a body that fits exactly", false, false, 6, 10, 10},
      {"a body with room to spare", false, false, 6, 64, 10},
      {"one byte", false, false, 1, 5, 5},
      {"an empty body", false, false, 0, 64, -1},
      {"a negative length", false, false, -4, 64, -1},
      {"one byte too many for the output", false, false, 7, 10, -1},
      {"an output smaller than the header", false, false, 1, 3, -1},
      {"a negative output size", false, false, 1, -1, -1},
      {"the largest body the length field holds", false, false, 65535, 65539, 65539},
      {"one more than the length field holds", false, false, 65536, 70000, -1},
      {"a null body", true, false, 6, 64, -1},
      {"a null output", false, true, 6, 64, -1},
  };
  for (const PackCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> body(70000);
    for (size_t i = 0; i < body.size(); ++i) body[i] = (uint8_t)(i * 7 + 1);
    std::vector<uint8_t> out(70000, 0xEE);
    int r = packPacket(0xA008, c.null_body ? nullptr : body.data(), c.body_len,
                       c.null_out ? nullptr : out.data(), c.out_size);
    EXPECT_EQ(r, c.expected);
    if (r < 0) {
      // Nothing written, not even the header.
      EXPECT_EQ(out[0], 0xEE);
      EXPECT_EQ(out[4], 0xEE);
      continue;
    }
    Bytes want(body.begin(), body.begin() + c.body_len);
    Bytes header = p2ptest::Header(0xA008, (uint16_t)c.body_len);
    want.insert(want.begin(), header.begin(), header.end());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + r), want);
    EXPECT_EQ(out[(size_t)r], 0xEE) << "wrote past the message";
  }
}

TEST(PacketHeaderTest, HeaderReadsLittleEndianFieldsFromFourBytes) {
  const uint8_t bytes[] = {0x07, 0xA0, 0x34, 0x12, 0x99};
  PacketHeader h = {0, 0};
  EXPECT_EQ(unpackPacketHeader(bytes, 5, &h), 4);
  EXPECT_EQ(h.command, 0xA007);
  EXPECT_EQ(h.length, 0x1234);
  EXPECT_EQ(unpackPacketHeader(bytes, 4, &h), 4);
  h = {1, 2};
  EXPECT_EQ(unpackPacketHeader(bytes, 3, &h), -1);
  EXPECT_EQ(unpackPacketHeader(bytes, 0, &h), -1);
  EXPECT_EQ(h.command, 1) << "a refused read leaves the header alone";
  EXPECT_EQ(unpackPacketHeader(nullptr, 4, &h), -1);
  EXPECT_EQ(unpackPacketHeader(bytes, 4, nullptr), -1);
}

TEST(PacketHeaderTest, BodyCopiesOnlyWhatFitsItsOutput) {
  const char src[] = "0123456789";
  struct Case {
    int length, out_size, expected;
  } cases[] = {{10, 10, 0}, {4, 10, 0}, {11, 10, -1}, {0, 10, -1}, {-1, 10, -1}, {1, 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    char out[16];
    memset(out, '#', sizeof out);
    EXPECT_EQ(unpackPacketBody(src, c.length, out, c.out_size), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(std::string(out, (size_t)c.length), std::string(src, (size_t)c.length));
      EXPECT_EQ(out[c.length], '#');
    } else {
      EXPECT_EQ(out[0], '#');
    }
  }
  char out[4];
  EXPECT_EQ(unpackPacketBody(nullptr, 2, out, 4), -1);
  EXPECT_EQ(unpackPacketBody(src, 2, nullptr, 4), -1);
}

TEST(DiscoveryAnswerTest, EveryKindOfDatagram) {
  for (const p2ptest::SearchCase &c : p2ptest::SearchCases(kId)) {
    SCOPED_TRACE(c.name);
    // An exact-size copy, so that a read past the datagram shows under ASan.
    std::vector<uint8_t> d(c.datagram);
    EXPECT_EQ(qmdiscovery_match(kId, d.empty() ? nullptr : d.data(), (int)d.size()), c.expected);
  }
  EXPECT_EQ(qmdiscovery_match(kId, nullptr, 8), -1);
  Bytes s = p2ptest::Search("ab");
  EXPECT_EQ(qmdiscovery_match(nullptr, s.data(), (int)s.size()), -1);
  EXPECT_EQ(qmdiscovery_match(kId, s.data(), -5), -1);
}

TEST(DiscoveryAnswerTest, ReplyBytes) {
  uint8_t out[100];
  memset(out, 0xEE, sizeof out);
  ASSERT_EQ(qmdiscovery_build_reply(kId, 0x5678, 15961, "192.0.2.33", out, sizeof out), 72);
  EXPECT_EQ(Bytes(out, out + 72), p2ptest::ExpectedReply(kId, 0x5678, 15961, "192.0.2.33"));
  EXPECT_EQ(out[72], 0xEE);

  // The longest ID and address texts fill their fields but for the last byte.
  std::string id31(31, 'I'), ip31(31, '9');
  ASSERT_EQ(qmdiscovery_build_reply(id31.c_str(), 1, 2, ip31.c_str(), out, sizeof out), 72);
  EXPECT_EQ(Bytes(out, out + 72), p2ptest::ExpectedReply(id31, 1, 2, ip31));
  EXPECT_EQ(out[4 + 31], 0);
  EXPECT_EQ(out[4 + 36 + 31], 0);

  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(qmdiscovery_build_reply(kId, 1, 2, "10.0.0.1", out, 71), -1);
  EXPECT_EQ(out[0], 0xEE);
  EXPECT_EQ(qmdiscovery_build_reply(kId, 1, 2, nullptr, out, sizeof out), -1);
}

}  // namespace
