#ifndef P2PTEST_E2E_FIXTURE_H
#define P2PTEST_E2E_FIXTURE_H

// The fixture of the end-to-end tests: a fresh core per test (kstn_init with
// the fake device), real TCP clients on loopback, and helpers that build
// requests and take received messages apart by their wire layout.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_sharebuffer.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/kstn_param.h"
#include "tests/support/netns.h"
#include "tests/support/output_capture.h"
#include "tests/support/test_clock.h"
#include "tests/support/transports.h"
#include "tests/support/wait.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace e2e {

using qmcp::Client;
using qmcp::Message;
using qmcp::ReadStatus;
using Bytes = std::vector<uint8_t>;

const int kPort = 24100;
// Reads of the test client (scaled here) and deadlines of WaitUntil and
// fakedev::WaitForCalls (which scale them themselves).
const int kReadMs = p2ptest::ScaledMs(5000);
const int kWaitMs = 5000;
const char kDeviceId[] = "E2EDEVICE0001";
const char kUser[] = "admin";
const char kPassword[] = "s3cr3t-pw";

using p2ptest::MonoMs;
using p2ptest::WaitUntil;

inline Bytes Le32(uint32_t v) {
  Bytes b;
  qmcp::PutLe32(&b, v);
  return b;
}

inline Bytes Msg(uint16_t type, const Bytes &value) { return qmcp::BuildMessage({{type, value}}); }

inline Bytes LoginValue(uint32_t mask_lo, uint8_t mode, uint8_t data_type, uint32_t mask_hi = 0,
                 const char *password = kPassword) {
  Bytes v(68, 0);
  memcpy(v.data() + 1, kUser, strlen(kUser));
  memcpy(v.data() + 33, password, strlen(password));
  for (int i = 0; i < 4; ++i) v[53 + i] = (uint8_t)(mask_hi >> (8 * i));
  for (int i = 0; i < 4; ++i) v[60 + i] = (uint8_t)(mask_lo >> (8 * i));
  v[64] = mode;
  v[65] = data_type;
  return v;
}

inline const qmcp::Tlv *Find(const Message &m, uint16_t type) {
  for (const qmcp::Tlv &t : m.tlvs)
    if (t.type == type) return &t;
  return nullptr;
}

inline uint32_t Result42(const Message &m) {
  const qmcp::Tlv *t = Find(m, 42);
  return t && t->value.size() == 4 ? qmcp::GetLe32(t->value.data()) : 0xFFFFFFFFu;
}

inline bool IsKeepAlive(const Message &m) { return m.bytes.size() == 12 && m.bytes[8] == 49; }

inline bool IsFrame(const Message &m) {
  return m.bytes.size() >= 12 && (m.bytes[8] == 99 || m.bytes[8] == 97) && m.bytes[9] == 0;
}

// One received frame message, taken apart by its fixed layout.
struct Frame {
  bool video = false;
  uint8_t stream = 0;  // video: slot / 64; audio: 1 live
  uint32_t sequence = 0;
  uint32_t time = 0;
  bool key = false;
  Bytes payload;
  bool ok = false;
};

inline Frame ParseFrame(const Message &m) {
  Frame f;
  const Bytes &b = m.bytes;
  if (b.size() < 24) return f;
  if (b[8] == 99) {
    if (b.size() < 28) return f;
    f.video = true;
    f.stream = b[12];
    f.sequence = qmcp::GetLe32(&b[16]);
    f.time = qmcp::GetLe32(&b[20]);
    uint16_t t = qmcp::GetLe16(&b[24]);
    f.key = t == 100;
    f.payload.assign(b.begin() + 28, b.end());
    f.ok = (t == 100 || t == 101) && qmcp::GetLe16(&b[26]) == (uint16_t)f.payload.size() &&
           m.length == f.payload.size() + 24;
  } else if (b[8] == 97) {
    f.stream = b[12];
    f.sequence = qmcp::GetLe16(&b[14]);
    f.time = qmcp::GetLe32(&b[16]);
    f.payload.assign(b.begin() + 24, b.end());
    f.ok = qmcp::GetLe16(&b[20]) == 98 && m.length == f.payload.size() + 20;
  }
  return f;
}

// Payload of frame i: its index in the first 4 bytes, then a pattern.
inline Bytes Payload(uint32_t index, size_t len, uint8_t salt) {
  Bytes b(len < 4 ? 4 : len);
  for (size_t k = 0; k < b.size(); ++k) b[k] = (uint8_t)(index * 13 + k * 7 + salt);
  for (int k = 0; k < 4; ++k) b[k] = (uint8_t)(index >> (8 * k));
  return b;
}

class Core : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
    Start(kDeviceId);
  }

  void TearDown() override { kstn_destroy(); }

  void Start(const char *device_id) {
    KstnInitParam p = p2ptest::KstnParam(kPort, device_id);
    ASSERT_EQ(kstn_init(&p), 0);
    port_ = kstn_bound_tcp_port();
    ASSERT_GT(port_, 0);
    sct_port_ = srvtest::SctPort();
  }

  // Where a client of the fixture's transport connects.
  uint16_t ClientPort() const { return transport_ == qmcp::Transport::kSct ? sct_port_ : port_; }

  void Restart(const char *device_id) {
    kstn_destroy();
    Start(device_id);
  }

  void Open(Client *c) {
    ASSERT_TRUE(c->Connect(transport_, "127.0.0.1", ClientPort()));
    std::string gid;
    ASSERT_TRUE(c->ReadGidNotice(&gid, nullptr, kReadMs));
    EXPECT_EQ(gid, kDeviceId);
  }

  // The next message that is neither a frame nor a keep-alive.
  static ReadStatus NextReply(Client *c, Message *m, int timeout_ms = kReadMs) {
    int64_t end = MonoMs() + timeout_ms;
    for (;;) {
      int left = (int)(end - MonoMs());
      ReadStatus st = c->ReadMessage(m, left < 0 ? 0 : left);
      if (st != ReadStatus::kOk) return st;
      if (!IsFrame(*m) && !IsKeepAlive(*m)) return st;
    }
  }

  // Logs in (mode and data type as given) and returns the reply.
  Message Login(Client *c, uint32_t mask_lo, uint8_t mode, uint8_t data_type) {
    Open(c);
    EXPECT_TRUE(c->Send(Msg(41, LoginValue(mask_lo, mode, data_type))));
    Message m;
    EXPECT_EQ(NextReply(c, &m), ReadStatus::kOk);
    return m;
  }

  // Sends one request and returns the first TLV of its reply.
  qmcp::Tlv Ask(Client *c, uint16_t type, const Bytes &value, uint16_t want) {
    EXPECT_TRUE(c->Send(Msg(type, value)));
    Message m;
    EXPECT_EQ(NextReply(c, &m), ReadStatus::kOk) << "no reply to " << type;
    EXPECT_TRUE(m.tlvs_ok);
    qmcp::Tlv t;
    if (!m.tlvs.empty()) t = m.tlvs[0];
    EXPECT_EQ(t.type, want) << "reply to " << type;
    return t;
  }

  // The first TLV of the next reply, which must be of type want.
  qmcp::Tlv Next(Client *c, uint16_t want) {
    Message m;
    EXPECT_EQ(NextReply(c, &m), ReadStatus::kOk) << "no " << want;
    qmcp::Tlv t;
    if (!m.tlvs.empty()) t = m.tlvs[0];
    EXPECT_EQ(t.type, want);
    return t;
  }

  // True when a keep-alive round trip shows that nothing else was queued.
  bool NothingElse(Client *c) {
    if (!c->Send(Msg(49, {}))) return false;
    Message m;
    if (NextReplyOrKeepAlive(c, &m) != ReadStatus::kOk) return false;
    return IsKeepAlive(m);
  }

  static ReadStatus NextReplyOrKeepAlive(Client *c, Message *m) {
    for (;;) {
      ReadStatus st = c->ReadMessage(m, kReadMs);
      if (st != ReadStatus::kOk || !IsFrame(*m)) return st;
    }
  }

  uint16_t port_ = 0;
  uint16_t sct_port_ = 0;
  // The transport of the clients that Open connects.
  qmcp::Transport transport_ = qmcp::Transport::kTcp;
};

// The end-to-end tests that hold over both transports run once for each.
using CoreOverTransport = p2ptest::OverTransport<Core>;

}  // namespace e2e

#endif
