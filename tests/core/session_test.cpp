// The session layer against real TCP clients on loopback: admission and the
// GID notice, the receive state machine and the TLV walk, the reply queue and
// the write path, the host data channel, and the service thread's time-outs.
//
// The test plays the acceptor: it listens, accepts, makes the connection
// non-blocking and hands it to the manager exactly as the TCP server does.
// The binary runs in a network namespace of its own, so the fixed port is
// free. Time-outs of 3 and 30 seconds run on test time (TestClock).

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "core/kstn.h"
#include "core/qm_session.h"
#include "tests/core/accept_util.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/netns.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using qmcp::Client;
using qmcp::Message;
using qmcp::ReadStatus;
using Bytes = std::vector<uint8_t>;

const char kGid[] = "QMTEST-GID-0001";
const int kPort = 23100;
const int kMaxSessions = 16;
// Reads of the test client (scaled here) and deadlines of WaitUntil and
// fakedev::WaitForCalls (which scale them themselves).
const int kReadMs = p2ptest::ScaledMs(5000);
const int kWaitMs = 5000;

const Bytes kKeepAliveReply = {0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 0, 0};

// Sessions added in this process so far, to know which one must get ID 1.
int g_sessions_added = 0;

Bytes Tlv(uint16_t type, const Bytes &value = {}) { return qmcp::TlvBytes(type, value); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Msg(const Bytes &body) { return qmcp::MessageFromBody(body); }

Bytes KeepAlives(int n) {
  Bytes body;
  for (int i = 0; i < n; ++i) {
    Bytes t = Tlv(49);
    body.insert(body.end(), t.begin(), t.end());
  }
  return Msg(body);
}

Bytes Pattern(int seq, size_t len) {
  Bytes b(len);
  for (size_t i = 0; i < len; ++i) b[i] = (uint8_t)(seq * 31 + i * 7);
  return b;
}

using p2ptest::WaitUntil;

// Runs f on the session with that ID under the manager lock; false when the
// session (or the manager) does not exist.
template <typename F>
bool WithSession(int id, F f) {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return false;
  QMConnection *s = sesmgr_getsession(m, id);
  if (s) f(s);
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return s != nullptr;
}

int SessionCount() { return srvtest::LinkedSessions(); }

int Unread(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int Unsent(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// True once the session has read (and walked) everything the client sent.
bool WaitDrained(const Client &c, int id, int timeout_ms = kWaitMs) {
  return WaitUntil(
      [&] {
        if (Unsent(c.fd()) != 0) return false;
        bool idle = false;
        int fd = -1;
        if (!WithSession(id, [&](QMConnection *s) {
              idle = s->recv_state == QMCP_RECV_LENGTH && s->received == 0;
              fd = s->handle;
            }))
          return false;
        return idle && Unread(fd) == 0;
      },
      timeout_ms);
}

void SetUpgrade(int id, uint8_t mode) {
  SessionManager *m = nullptr;
  if (sesmgr_instance(QM_OP_LOCK, nullptr, &m)) {
    sesmgr_set_upgrade(id, mode);
    sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  } else {
    sesmgr_set_upgrade(id, mode);
  }
}

struct Accepted {
  int fd = 0;
  SessionPeerInfo info{};
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
    ASSERT_NE(QMCPcreate(kMaxSessions, kGid), nullptr);
    listen_fd_ = TcpOpenSetReuseAndBind(kPort);
    ASSERT_GT(listen_fd_, 0);
    ASSERT_EQ(TcpListen(listen_fd_, 64), 1);
  }

  void TearDown() override {
    QMCPstop();
    QMCPdestroy();
    sesmgr_set_upgrade(0, 0);
    SockCloseLocate(&listen_fd_, __func__, __LINE__);
  }

  SessionManager *Manager() {
    SessionManager *m = nullptr;
    sesmgr_instance(QM_OP_GET, nullptr, &m);
    return m;
  }

  // Connects c and accepts the connection as the TCP server would, without
  // handing it to the manager.
  Accepted Connect(Client *c, int client_rcvbuf = 0, int server_sndbuf = 0) {
    Accepted a;
    EXPECT_TRUE(c->Connect("127.0.0.1", kPort, client_rcvbuf));
    a.info = p2ptest::AcceptLikeTheServer(listen_fd_, server_sndbuf);
    a.fd = a.info.handle;
    EXPECT_GT(a.fd, 0);
    return a;
  }

  // Links an accepted connection; returns its connection ID, 0 when refused
  // (the session is then closed and freed, as an acceptor does).
  int Add(const Accepted &a) {
    QMConnection *s = session_create(a.info);
    EXPECT_NE(s, nullptr);
    if (!s) return 0;
    if (!sesmgr_addsession(Manager(), s)) {
      session_close(s);
      session_free(s);
      return 0;
    }
    ++g_sessions_added;
    // Read at once: the service thread deletes a session only when its
    // client leaves or times out, which no caller does this early.
    return s->connection_id;
  }

  // Connect, add and read the GID notice.
  int Admit(Client *c, int client_rcvbuf = 0, int server_sndbuf = 0) {
    int id = Add(Connect(c, client_rcvbuf, server_sndbuf));
    std::string gid;
    EXPECT_TRUE(c->ReadGidNotice(&gid, nullptr, kReadMs));
    EXPECT_EQ(gid, kGid);
    return id;
  }

  int AdmitLoggedIn(Client *c, int client_rcvbuf = 0, int server_sndbuf = 0) {
    int id = Admit(c, client_rcvbuf, server_sndbuf);
    EXPECT_EQ(sesmgr_test_set_logged_in(id, 1), 1);
    return id;
  }

  void ExpectKeepAlives(Client *c, int n) {
    for (int i = 0; i < n; ++i) {
      Message m;
      ASSERT_EQ(c->ReadMessage(&m, kReadMs), ReadStatus::kOk) << "keep-alive " << i;
      ASSERT_EQ(m.bytes, kKeepAliveReply) << "keep-alive " << i;
    }
  }

  // Queues a host-channel marker and expects it as the very next message:
  // anything the session queued before the marker shows up instead.
  void ExpectNothingBeforeMarker(Client *c, int id, const std::string &marker) {
    ASSERT_EQ(session_sendbycom(id, marker.data(), (int)marker.size(), 0), (int)marker.size());
    Message m;
    ASSERT_EQ(c->ReadMessage(&m, kReadMs), ReadStatus::kOk);
    ASSERT_TRUE(m.tlvs_ok);
    ASSERT_EQ(m.tlvs.size(), 1u);
    EXPECT_EQ(m.tlvs[0].type, 437);
    EXPECT_EQ(std::string(m.tlvs[0].value.begin(), m.tlvs[0].value.end()), marker);
  }

  // Fills the client's path with one large host message that stays partly
  // unsent (the client does not read), so nothing else can go out.
  void Block(int id, size_t len = 60000) {
    Bytes big = Pattern(99, len);
    ASSERT_EQ(session_sendbycom(id, big.data(), (int)big.size(), 0), (int)big.size());
    int cap = 0;
    ASSERT_TRUE(WaitUntil([&] { return session_checkbycom(id, &cap) == -1; }, kWaitMs))
        << "the large message never became a remainder";
  }

  // Gives both ends of a blocked session large buffers again, so that what
  // waits drains in a few passes once the client reads.
  void Unblock(Client *c, int id) {
    int big = 1 << 20;
    setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    WithSession(id, [&](QMConnection *s) { SetSockSendbuf(s->handle, big); });
  }

  void ExpectBlocker(Client *c, size_t len = 60000) {
    Message m;
    ASSERT_EQ(c->ReadMessage(&m, p2ptest::ScaledMs(10000)), ReadStatus::kOk);
    ASSERT_TRUE(m.tlvs_ok);
    ASSERT_EQ(m.tlvs.size(), 1u);
    EXPECT_EQ(m.tlvs[0].type, 437);
    EXPECT_EQ(m.tlvs[0].value, Pattern(99, len));
  }

  int listen_fd_ = 0;
};

// ---------------------------------------------------------------- admission

TEST_F(SessionTest, GidNoticeFirstAndConnectionIdsNeverReused) {
  bool first_in_process = g_sessions_added == 0;
  Client c[3];
  int ids[3];
  for (int i = 0; i < 3; ++i) {
    ids[i] = Add(Connect(&c[i]));
    std::vector<uint8_t> raw;
    std::string gid;
    ASSERT_TRUE(c[i].ReadGidNotice(&gid, &raw, kReadMs)) << "client " << i;
    Bytes want(32, 0);
    memcpy(want.data(), kGid, strlen(kGid));
    EXPECT_EQ(raw, want) << "the GID is NUL-padded to 32 bytes";
  }
  if (first_in_process) {
    EXPECT_EQ(ids[0], 1);
  }
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[1] + 1);
  EXPECT_EQ(SessionCount(), 3);

  // Destroying the manager closes every session; IDs go on afterwards.
  QMCPstop();
  QMCPdestroy();
  for (Client &cl : c) EXPECT_TRUE(cl.WaitClosed(kReadMs));
  ASSERT_NE(QMCPcreate(kMaxSessions, kGid), nullptr);
  Client again;
  EXPECT_EQ(Admit(&again), ids[2] + 1);
}

TEST_F(SessionTest, DestroyBeforeStopDoesNothing) {
  Client a;
  int id = Admit(&a);
  QMCPdestroy();
  EXPECT_EQ(SessionCount(), 1);
  ASSERT_EQ(sesmgr_test_set_logged_in(id, 1), 1);
  ASSERT_TRUE(a.Send(KeepAlives(1)));
  ExpectKeepAlives(&a, 1);
}

TEST_F(SessionTest, AddSessionKeepsTheLimit) {
  QMCPstop();
  QMCPdestroy();
  const int kMax = 3;
  ASSERT_NE(QMCPcreate(kMax, kGid), nullptr);
  Client c[kMax];
  for (Client &cl : c) EXPECT_GT(AdmitLoggedIn(&cl), 0);
  EXPECT_EQ(sesmgr_can_add_session(Manager()), 0);

  // A refused session is closed by its acceptor: the client gets no notice.
  Client refused;
  EXPECT_EQ(Add(Connect(&refused)), 0);
  size_t got = 99;
  EXPECT_TRUE(refused.WaitClosed(kReadMs, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(SessionCount(), kMax);

  // Acceptors racing for the last places never overshoot the limit: each
  // racer beyond it takes the place of one that has not logged in, which
  // the service thread then deletes.
  for (Client &cl : c) cl.Close();
  ASSERT_TRUE(WaitUntil([] { return SessionCount() == 0; }, kWaitMs));
  const int kRacers = 8;
  Client racers[kRacers];
  Accepted acc[kRacers];
  for (int i = 0; i < kRacers; ++i) acc[i] = Connect(&racers[i]);
  std::atomic<int> linked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRacers; ++i)
    threads.emplace_back([&, i] {
      QMConnection *s = session_create(acc[i].info);
      if (sesmgr_addsession(Manager(), s)) {
        ++linked;
      } else {
        session_close(s);
        session_free(s);
      }
    });
  for (std::thread &t : threads) t.join();
  g_sessions_added += linked;
  EXPECT_EQ(linked.load(), kRacers);
  EXPECT_TRUE(WaitUntil([] { return SessionCount() == kMax; }, kReadMs)) << SessionCount();
  int closed = 0;
  // The evicted ones were closed when they were deleted.
  for (Client &r : racers) closed += r.WaitClosed(1000) ? 1 : 0;
  EXPECT_EQ(closed, kRacers - kMax);
}

TEST_F(SessionTest, FullProcessSendsTooManySessionsThenCloses) {
  Client c;
  Accepted a = Connect(&c);
  std::thread t([&] { session_full_process(a.info); });
  uint8_t msg[16];
  ASSERT_EQ(c.ReadExact(msg, sizeof msg, kReadMs), ReadStatus::kOk);
  const uint8_t want[16] = {0, 0, 0, 12, 1, 0, 0, 0, 42, 0, 4, 0, 5, 0, 0, 0};
  EXPECT_EQ(Bytes(msg, msg + 16), Bytes(want, want + 16));
  size_t extra = 99;
  EXPECT_TRUE(c.WaitClosed(kReadMs, &extra));
  EXPECT_EQ(extra, 0u);
  t.join();
}

TEST_F(SessionTest, GidNoticeIsKeptWhenTheFirstWriteWouldBlock) {
  Client c;
  Accepted a = Connect(&c, 4096, 4096);
  // Fill the connection before the session exists, so the notice cannot go.
  size_t queued = p2ptest::FillUntilFull(a.fd, 0xEE);
  ASSERT_GT(queued, 0u);
  int id = Add(a);
  ASSERT_GT(id, 0);
  int cap = 0;
  EXPECT_EQ(session_checkbycom(id, &cap), -1) << "the notice waits as the remainder";
  const std::string marker = "after-notice";
  ASSERT_EQ(session_sendbycom(id, marker.data(), (int)marker.size(), 0), (int)marker.size());

  Bytes got(queued);
  ASSERT_EQ(c.ReadExact(got.data(), got.size(), kReadMs), ReadStatus::kOk);
  EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 0xEE; }));
  std::string gid;
  ASSERT_TRUE(c.ReadGidNotice(&gid, nullptr, kReadMs));
  EXPECT_EQ(gid, kGid);
  Message m;
  ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
  ASSERT_EQ(m.tlvs.size(), 1u);
  EXPECT_EQ(std::string(m.tlvs[0].value.begin(), m.tlvs[0].value.end()), marker);
}

// ---------------------------------------------------------------- receiving

struct LengthCase {
  const char *name;
  uint32_t length;
  bool deletes;
};

TEST_F(SessionTest, MessageLengthLimits) {
  const LengthCase cases[] = {
      {"below the minimum", 7, true},
      {"minimum, an empty TLV", 8, false},
      {"maximum, fills the receive buffer", 4092, false},
      {"above the maximum", 4093, true},
  };
  for (const LengthCase &lc : cases) {
    SCOPED_TRACE(lc.name);
    ASSERT_TRUE(WaitUntil([] { return SessionCount() == 0; }, kWaitMs));
    Client c;
    int id = AdmitLoggedIn(&c);
    int before = SessionCount();
    Bytes msg;
    qmcp::PutBe32(&msg, lc.length);
    if (lc.deletes) {
      // The prefix alone decides; the session goes before any body arrives.
      ASSERT_TRUE(c.Send(msg));
      EXPECT_TRUE(c.WaitClosed(kReadMs));
      EXPECT_TRUE(WaitUntil([&] { return SessionCount() == before - 1; }, kWaitMs));
      continue;
    }
    // N = 8 holds one empty TLV nobody serves. The longest message ends with
    // a keep-alive, so its reply proves the whole message was walked.
    Bytes body;
    qmcp::PutLe32(&body, 0);  // reserved
    Bytes tlvs = lc.length == 8
                     ? Bytes(4, 0)
                     : Cat({qmcp::TlvBytes(1234, Bytes(lc.length - 4 - 8, 0x5A)), Tlv(49)});
    body.insert(body.end(), tlvs.begin(), tlvs.end());
    ASSERT_EQ(body.size(), lc.length);
    msg.insert(msg.end(), body.begin(), body.end());
    ASSERT_TRUE(c.Send(msg));
    if (lc.length == 8) {
      ASSERT_TRUE(WaitDrained(c, id));
      ExpectNothingBeforeMarker(&c, id, "after-empty");
    } else {
      ExpectKeepAlives(&c, 1);
    }
    ASSERT_TRUE(c.Send(KeepAlives(1)));
    ExpectKeepAlives(&c, 1);
    EXPECT_EQ(SessionCount(), before);
  }
}

TEST_F(SessionTest, LengthPrefixSplitOverTwoPasses) {
  Client c;
  int id = AdmitLoggedIn(&c);
  Bytes msg = KeepAlives(2);
  ASSERT_TRUE(c.Send(msg.data(), 2));
  // Two passes or more go by with half a prefix in.
  EXPECT_TRUE(c.QuietFor(300));
  bool partial = false;
  WithSession(id, [&](QMConnection *s) {
    partial = s->recv_state == QMCP_RECV_LENGTH && s->received == 2;
  });
  EXPECT_TRUE(partial);
  ASSERT_TRUE(c.Send(msg.data() + 2, 2));
  EXPECT_TRUE(c.QuietFor(300));
  ASSERT_TRUE(c.Send(msg.data() + 4, msg.size() - 4));
  ExpectKeepAlives(&c, 2);
  ExpectNothingBeforeMarker(&c, id, "split");
}

struct WalkCase {
  const char *name;
  std::vector<Bytes> messages;
  int replies;  // keep-alive replies expected from them
};

TEST_F(SessionTest, TlvWalk) {
  Bytes ka = Tlv(49);
  const WalkCase cases[] = {
      {"five keep-alives in one message", {KeepAlives(5)}, 5},
      {"keep-alives over several messages", {KeepAlives(1), KeepAlives(3), KeepAlives(2)}, 6},
      {"second TLV has no reply", {Msg(Cat({ka, Tlv(1234, {1, 2})}))}, 1},
      {"unknown TLV only", {Msg(Tlv(999))}, 0},
      {"TLV longer than what is left",
       {Msg(Cat({ka, qmcp::TlvBytesWithLength(49, 100, {1, 2, 3, 4}), ka}))},
       1},
      {"one trailing byte", {Msg(Cat({ka, {0x31}}))}, 1},
      {"two trailing bytes", {Msg(Cat({ka, {0x31, 0x00}}))}, 1},
      {"three trailing bytes", {Msg(Cat({ka, {0x31, 0x00, 0x00}}))}, 1},
      {"three trailing bytes at the end of the buffer",
       {Msg(Cat({qmcp::TlvBytes(1234, Bytes(4077, 0)), ka, {0x31, 0, 0}}))},
       1},
      // The first message leaves a keep-alive header where the second one's
      // single trailing byte ends: nothing may be read from there.
      {"trailing byte over an older message",
       {Msg(Cat({Tlv(1234, {1, 2}), ka})), Msg(Cat({Tlv(1234, {1, 2}), {0x31}}))},
       1},
  };
  for (const WalkCase &wc : cases) {
    SCOPED_TRACE(wc.name);
    Client c;
    int id = AdmitLoggedIn(&c);
    for (const Bytes &m : wc.messages) ASSERT_TRUE(c.Send(m));
    // The probe's reply comes after every reply of the case; the marker then
    // shows that nothing else was queued.
    ASSERT_TRUE(c.Send(KeepAlives(1)));
    ExpectKeepAlives(&c, wc.replies + 1);
    ExpectNothingBeforeMarker(&c, id, wc.name);
  }
}

struct DispatchCase {
  const char *name;
  uint8_t logged_in;
  Bytes body;
  int replies;
};

TEST_F(SessionTest, DispatchByLoginState) {
  const DispatchCase cases[] = {
      {"before login: keep-alive ignored", 0, Tlv(49), 0},
      {"before login: Wi-Fi search ignored", 0, Tlv(433), 0},
      {"before login: Wi-Fi configuration ignored", 0, Tlv(435, Bytes(96, 0)), 0},
      {"before login: version info, no reply", 0, Tlv(40, {1, 2, 3, 4}), 0},
      {"before login: custom data ignored", 0, Tlv(437, {1, 2, 3}), 0},
      {"logged in: version info ignored", 1, Tlv(40, {1, 2, 3, 4}), 0},
      {"logged in: login ignored", 1, Tlv(41, Bytes(68, 0)), 0},
      {"logged in: keep-alive answered", 1, Tlv(49), 1},
      {"other login value: nothing served", 2, Tlv(49), 0},
  };
  for (const DispatchCase &dc : cases) {
    SCOPED_TRACE(dc.name);
    Client c;
    int id = Admit(&c);
    ASSERT_EQ(sesmgr_test_set_logged_in(id, dc.logged_in), 1);
    ASSERT_TRUE(c.Send(Msg(dc.body)));
    ASSERT_TRUE(WaitDrained(c, id));
    ExpectKeepAlives(&c, dc.replies);
    ExpectNothingBeforeMarker(&c, id, dc.name);
    int custom = -1;
    WithSession(id, [&](QMConnection *s) { custom = s->custom_count; });
    EXPECT_EQ(custom, 0);
  }
  EXPECT_EQ(fakedev::CountOf("KSTN_PwdAuth_Callback"), 0);
}

TEST_F(SessionTest, PeerCloseDeletesTheSession) {
  Client c;
  Admit(&c);
  int before = SessionCount();
  c.Close();
  EXPECT_TRUE(WaitUntil([&] { return SessionCount() == before - 1; }, kWaitMs));
}

// ---------------------------------------------------------------- replies

TEST_F(SessionTest, RepliesLeaveInOrder) {
  Client c;
  int id = AdmitLoggedIn(&c);
  ASSERT_TRUE(c.Send(KeepAlives(3)));
  ASSERT_TRUE(c.Send(KeepAlives(2)));
  ASSERT_TRUE(WaitDrained(c, id));
  for (int i = 0; i < 5; ++i) {
    std::string t = "host-" + std::to_string(i);
    ASSERT_EQ(session_sendbycom(id, t.data(), (int)t.size(), 0), (int)t.size());
  }
  ASSERT_TRUE(c.Send(KeepAlives(1)));
  ExpectKeepAlives(&c, 5);
  for (int i = 0; i < 5; ++i) {
    Message m;
    ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
    ASSERT_EQ(m.tlvs.size(), 1u);
    EXPECT_EQ(std::string(m.tlvs[0].value.begin(), m.tlvs[0].value.end()),
              "host-" + std::to_string(i));
  }
  ExpectKeepAlives(&c, 1);
}

TEST_F(SessionTest, SlowReaderGetsEveryByteInOrder) {
  Client c;
  int id = AdmitLoggedIn(&c, 4096, 4096);
  const int kCount = 8;
  const size_t kLen = 16000;
  for (int i = 0; i < kCount; ++i) {
    Bytes p = Pattern(i, kLen);
    ASSERT_EQ(session_sendbycom(id, p.data(), (int)p.size(), 2000), (int)kLen) << i;
  }
  ASSERT_TRUE(c.Send(KeepAlives(3)));
  int cap = 0;
  EXPECT_TRUE(WaitUntil([&] { return session_checkbycom(id, &cap) == -1; }, kWaitMs))
      << "a partly written message stays as the remainder";
  EXPECT_EQ(cap, -1);
  usleep(300000);  // a few passes with a client that reads nothing
  Unblock(&c, id);
  for (int i = 0; i < kCount; ++i) {
    Message m;
    ASSERT_EQ(c.ReadMessage(&m, p2ptest::ScaledMs(10000)), ReadStatus::kOk) << i;
    ASSERT_EQ(m.length, kLen + 8) << i;
    EXPECT_EQ(m.reserved, 0u);
    ASSERT_TRUE(m.tlvs_ok) << i;
    ASSERT_EQ(m.tlvs.size(), 1u);
    EXPECT_EQ(m.tlvs[0].type, 437);
    EXPECT_EQ(m.tlvs[0].value, Pattern(i, kLen)) << "message " << i;
  }
  ExpectKeepAlives(&c, 3);
  EXPECT_TRUE(WaitUntil([&] { return session_checkbycom(id, &cap) == 1; }, kWaitMs));
}

TEST_F(SessionTest, ReplyQueueIsBoundedForAClientThatDoesNotRead) {
  Client c;
  int id = AdmitLoggedIn(&c, 4096, 4096);
  Block(id);
  const int kMessages = 60;
  const int kPerMessage = 5;
  Bytes flood;
  for (int i = 0; i < kMessages; ++i) {
    Bytes m = KeepAlives(kPerMessage);
    flood.insert(flood.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(c.Send(flood));
  int most = 0;
  int unread = 0;
  WaitUntil(
      [&] {
        WithSession(id, [&](QMConnection *s) {
          most = std::max(most, s->reply_count);
          unread = Unread(s->handle);
        });
        return most >= QMCP_MAX_REPLIES && unread > 0;
      },
      kWaitMs, 2);
  EXPECT_GE(most, QMCP_MAX_REPLIES) << "the queue never filled: the test did not bite";
  EXPECT_LT(most, QMCP_MAX_REPLIES + kPerMessage);
  EXPECT_GT(unread, 0) << "the session stopped reading the client";

  // Nothing was dropped: once the client reads, every reply arrives.
  Unblock(&c, id);
  ExpectBlocker(&c);
  ExpectKeepAlives(&c, kMessages * kPerMessage);
  ExpectNothingBeforeMarker(&c, id, "end");
}

// ---------------------------------------------------------------- host channel

TEST_F(SessionTest, SendByComFraming) {
  Client c;
  int id = Admit(&c);
  ASSERT_EQ(session_sendbycom(id, "hello", 5, 0), 5);
  uint8_t got[17];
  ASSERT_EQ(c.ReadExact(got, sizeof got, kReadMs), ReadStatus::kOk);
  const uint8_t want[17] = {0, 0, 0, 13, 0, 0, 0, 0, 0xB5, 0x01, 5, 0, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Bytes(got, got + 17), Bytes(want, want + 17));

  // The command word of a pemo message leads the value, little-endian.
  ASSERT_EQ(kstn_pemo_send(id, 0xAABBCCDDu, "xy", 2, 0), 6);
  Message m;
  ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
  ASSERT_EQ(m.tlvs.size(), 1u);
  EXPECT_EQ(m.tlvs[0].value, (Bytes{0xDD, 0xCC, 0xBB, 0xAA, 'x', 'y'}));

  // The largest value a TLV can carry goes out whole.
  Bytes biggest = Pattern(7, 65535);
  ASSERT_EQ(session_sendbycom(id, biggest.data(), (int)biggest.size(), 0), 65535);
  ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
  EXPECT_EQ(m.length, 65535u + 8);
  ASSERT_EQ(m.tlvs.size(), 1u);
  EXPECT_EQ(m.tlvs[0].value, biggest);
}

TEST_F(SessionTest, SendByComRefusals) {
  Client c;
  int id = Admit(&c);
  Bytes big(65536, 1);
  struct Case {
    const char *name;
    int id;
    const void *data;
    int len;
    int want;
  } cases[] = {
      {"longer than a TLV can carry", id, big.data(), 65536, KSTN_ERR_ARGUMENT},
      {"length 0", id, big.data(), 0, KSTN_ERR_ARGUMENT},
      {"negative length", id, big.data(), -1, KSTN_ERR_ARGUMENT},
      {"no data", id, nullptr, 4, KSTN_ERR_ARGUMENT},
      {"unknown session", id + 1000, big.data(), 4, 0},
  };
  for (const Case &k : cases)
    EXPECT_EQ(session_sendbycom(k.id, k.data, k.len, 0), k.want) << k.name;
  EXPECT_EQ(kstn_pemo_send(id, 1, big.data(), 65532, 0), KSTN_ERR_ARGUMENT);
  ExpectNothingBeforeMarker(&c, id, "nothing was queued");
}

TEST_F(SessionTest, FiftyQueuedThenTheWriteFails) {
  Client c;
  int id = Admit(&c, 4096, 4096);
  Block(id);
  for (int i = 0; i < QMCP_MAX_REPLIES; ++i) {
    uint8_t b = (uint8_t)i;
    ASSERT_EQ(session_sendbycom(id, &b, 1, 0), 1) << i;
  }
  uint8_t b = 0xFF;
  EXPECT_EQ(session_sendbycom(id, &b, 1, 0), -1);
  EXPECT_EQ(session_sendbycom(id, &b, 1, 120), -1) << "waits, then gives up";
  int count = 0;
  bool all_host = true;
  WithSession(id, [&](QMConnection *s) {
    count = s->reply_count;
    for (SignalingNode *n = s->reply_head.next; n != &s->reply_head; n = n->next) {
      all_host = all_host && n->type == QMCP_NODE_HOSTCHANNEL && n->len == 13;
    }
  });
  EXPECT_EQ(count, QMCP_MAX_REPLIES);
  EXPECT_TRUE(all_host);

  Unblock(&c, id);
  ExpectBlocker(&c);
  for (int i = 0; i < QMCP_MAX_REPLIES; ++i) {
    Message m;
    ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
    ASSERT_EQ(m.tlvs.size(), 1u);
    EXPECT_EQ(m.tlvs[0].value, Bytes{(uint8_t)i});
  }
}

TEST_F(SessionTest, CustomQueue) {
  Client c;
  int id = AdmitLoggedIn(&c);

  // At most 20 messages wait; further ones are dropped. Oldest first.
  Bytes body;
  for (int i = 0; i < 22; ++i) {
    Bytes t = Tlv(i % 2 ? 438 : 437, {(uint8_t)i});
    body.insert(body.end(), t.begin(), t.end());
  }
  ASSERT_TRUE(c.Send(Msg(body)));
  ASSERT_TRUE(WaitDrained(c, id));
  int queued = 0;
  WithSession(id, [&](QMConnection *s) { queued = s->custom_count; });
  EXPECT_EQ(queued, QMCP_MAX_CUSTOM);
  for (int i = 0; i < QMCP_MAX_CUSTOM; ++i) {
    uint8_t got = 0xFF;
    ASSERT_EQ(kstn_ses_read(id, &got, 1, 0), 1) << i;
    EXPECT_EQ(got, i);
  }
  uint8_t buf[16];
  EXPECT_EQ(kstn_ses_read(id, buf, sizeof buf, 0), -1);
  EXPECT_EQ(kstn_ses_read(id, buf, sizeof buf, 250), -1);

  // A small buffer reads one message in pieces, never into the next one.
  Bytes ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(c.Send(Msg(Cat({Tlv(437, ten), Tlv(437, {0xAA})}))));
  ASSERT_TRUE(WaitDrained(c, id));
  Bytes got;
  for (int want : {4, 4, 2}) {
    ASSERT_EQ(kstn_ses_read(id, buf, 4, 0), want);
    got.insert(got.end(), buf, buf + want);
  }
  EXPECT_EQ(got, ten);
  ASSERT_EQ(kstn_ses_read(id, buf, 4, 0), 1);
  EXPECT_EQ(buf[0], 0xAA);
  EXPECT_EQ(kstn_ses_read(id, buf, 4, 0), -1);

  // A pemo read takes a whole message: command word, then as much as fits.
  ASSERT_TRUE(c.Send(Msg(Tlv(438, {0x44, 0x33, 0x22, 0x11, 'a', 'b', 'c', 'd', 'e', 'f'}))));
  ASSERT_TRUE(WaitDrained(c, id));
  uint32_t command = 0;
  memset(buf, 0, sizeof buf);
  ASSERT_EQ(kstn_pemo_recv(id, &command, buf, 4, 0), 4);
  EXPECT_EQ(command, 0x11223344u);
  EXPECT_EQ(std::string((char *)buf, 4), "abcd");
  EXPECT_EQ(kstn_pemo_recv(id, &command, buf, 4, 0), -1) << "the rest went with the message";

  // A message shorter than the command word is dropped.
  ASSERT_TRUE(c.Send(Msg(Cat({Tlv(438, {7, 7}), Tlv(437, {1, 0, 0, 0, 'z', 'y', 'x'})}))));
  ASSERT_TRUE(WaitDrained(c, id));
  command = 0;
  ASSERT_EQ(kstn_pemo_recv(id, &command, buf, sizeof buf, 0), 3);
  EXPECT_EQ(command, 1u);
  EXPECT_EQ(std::string((char *)buf, 3), "zyx");
  WithSession(id, [&](QMConnection *s) { queued = s->custom_count; });
  EXPECT_EQ(queued, 0);
  EXPECT_EQ(kstn_pemo_recv(id, &command, buf, sizeof buf, 250), -1);
}

TEST_F(SessionTest, PollReportsEachLoggedInSessionOnce) {
  Client a, b, c;
  int ida = Admit(&a);
  int idb = Admit(&b);
  int idc = Admit(&c);
  EXPECT_EQ(sesmgr_poll(0), 0);
  EXPECT_EQ(sesmgr_poll(250), 0);
  sesmgr_test_set_logged_in(idb, 1);
  EXPECT_EQ(sesmgr_poll(0), idb);
  EXPECT_EQ(sesmgr_poll(0), 0);
  sesmgr_test_set_logged_in(ida, 1);
  sesmgr_test_set_logged_in(idc, 1);
  // Newest first.
  EXPECT_EQ(sesmgr_poll(0), idc);
  EXPECT_EQ(sesmgr_poll(0), ida);
  EXPECT_EQ(sesmgr_poll(0), 0);
  std::thread later([&] {
    usleep(150000);
    Client d;
    int idd = Admit(&d);
    sesmgr_test_set_logged_in(idd, 1);
    usleep(300000);
  });
  EXPECT_GT(sesmgr_poll(p2ptest::ScaledMs(2000)), idc) << "a poll that waits sees a session logged in meanwhile";
  later.join();
}

TEST_F(SessionTest, ClosedByHostDetachesOnlyTheHostChannel) {
  Client c;
  int id = AdmitLoggedIn(&c);
  ASSERT_TRUE(c.Send(Msg(Tlv(437, {1, 2, 3, 4, 5}))));
  ASSERT_TRUE(WaitDrained(c, id));
  EXPECT_EQ(session_closebycom(id), 1);
  EXPECT_EQ(session_closebycom(id + 1000), 1);
  uint8_t buf[8];
  uint32_t command = 0;
  EXPECT_EQ(kstn_ses_read(id, buf, sizeof buf, 0), 0);
  EXPECT_EQ(kstn_pemo_recv(id, &command, buf, sizeof buf, 0), 0);
  EXPECT_EQ(kstn_ses_write(id, "x", 1, 0), 0);
  // The client's session itself goes on.
  ASSERT_TRUE(c.Send(KeepAlives(1)));
  ExpectKeepAlives(&c, 1);
  int cap = 0;
  EXPECT_EQ(kstn_ses_check(id, &cap), 1);
  EXPECT_EQ(cap, -1);
  EXPECT_EQ(kstn_ses_clearbuf(id), 0);
}

TEST_F(SessionTest, UnknownSessionsAndNoManager) {
  uint8_t buf[4];
  uint32_t command;
  int cap;
  EXPECT_EQ(session_recvbycom(424242, buf, 4, 0), 0);
  EXPECT_EQ(session_recvbypemo(424242, &command, buf, 4, 0), 0);
  EXPECT_EQ(session_checkbycom(424242, &cap), 0);
  QMCPstop();
  EXPECT_EQ(session_recvbycom(1, buf, 4, 0), 0) << "a stopping manager serves no reads";
  EXPECT_EQ(session_sendbycom(1, buf, 4, 0), 0);
  QMCPdestroy();
  EXPECT_EQ(session_recvbycom(1, buf, 4, 0), 0);
  EXPECT_EQ(session_recvbypemo(1, &command, buf, 4, 0), 0);
  EXPECT_EQ(session_sendbycom(1, buf, 4, 0), 0);
  EXPECT_EQ(session_checkbycom(1, &cap), 0);
  EXPECT_EQ(session_closebycom(1), 1);
  EXPECT_EQ(sesmgr_poll(0), 0);
  EXPECT_EQ(sesmgr_can_add_session(nullptr), 0);
}

// ---------------------------------------------------------------- time-outs

TEST_F(SessionTest, CreationTimeOutClosesSessionsThatNeverLogIn) {
  p2ptest::TestClock clock;
  Client silent, chatty, member;
  Admit(&silent);
  int chatty_id = Admit(&chatty);
  AdmitLoggedIn(&member);
  (void)chatty_id;
  for (int step = 1; step <= 7; ++step) {
    clock.AdvanceSeconds(5);
    ASSERT_TRUE(chatty.Send(Msg(Tlv(40, {6, 0, 0, 0}))));
    usleep(300000);  // two passes or more
    if (step <= 5) {
      ASSERT_TRUE(silent.QuietFor(0)) << "closed too early, after " << step * 5 << " s";
      ASSERT_TRUE(chatty.QuietFor(0)) << "closed too early, after " << step * 5 << " s";
    }
  }
  EXPECT_TRUE(silent.WaitClosed(kReadMs));
  EXPECT_TRUE(chatty.WaitClosed(kReadMs));
  // A logged-in session whose connection takes writes stays.
  ASSERT_TRUE(member.Send(KeepAlives(1)));
  ExpectKeepAlives(&member, 1);
}

TEST_F(SessionTest, UpgradeModeAnswers468AndEndsTheSession) {
  p2ptest::TestClock clock;
  Client c;
  int id = AdmitLoggedIn(&c);
  SetUpgrade(0, 1);
  // Firmware chunks of a session that started no upgrade: dropped, no reply.
  Bytes header;
  qmcp::PutLe32(&header, 0);
  qmcp::PutLe32(&header, 4);
  qmcp::PutLe32(&header, 0);
  ASSERT_TRUE(c.Send(Msg(Cat({Tlv(455, header), Tlv(456, {1, 2, 3, 4}), Tlv(467, {4, 0, 0, 0})}))));
  ASSERT_TRUE(WaitDrained(c, id));
  // Anything else is answered with 468, once: the session then serves nothing.
  ASSERT_TRUE(c.Send(Msg(Cat({Tlv(49), Tlv(437, {1})}))));
  ASSERT_TRUE(c.Send(KeepAlives(1)));
  Message m;
  ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
  const Bytes want = {0, 0, 0, 12, 1, 0, 0, 0, 0xD4, 0x01, 4, 0, 1, 0, 0, 0};
  EXPECT_EQ(m.bytes, want);
  ASSERT_TRUE(WaitDrained(c, id));
  EXPECT_TRUE(c.QuietFor(300)) << "nothing after the closing reply, and still open";
  int custom = -1;
  WithSession(id, [&](QMConnection *s) { custom = s->custom_count; });
  EXPECT_EQ(custom, 0);
  clock.AdvanceSeconds(4);
  size_t extra = 99;
  EXPECT_TRUE(c.WaitClosed(kReadMs, &extra));
  EXPECT_EQ(extra, 0u);
}

TEST_F(SessionTest, UpgradeChunksFillTheChunkBuffer) {
  Client c;
  int id = AdmitLoggedIn(&c);
  ASSERT_TRUE(WithSession(id, [&](QMConnection *s) {
    s->upgrade_buf = static_cast<uint8_t *>(calloc(1, QMCP_UPGRADE_CHUNK));
    sesmgr_set_upgrade(id, 1);
  }));
  auto chunk_header = [](uint32_t len) {
    Bytes h;
    qmcp::PutLe32(&h, 0);
    qmcp::PutLe32(&h, len);
    qmcp::PutLe32(&h, 0);
    return Tlv(455, h);
  };
  // The header's length limits the data taken; so does the TLV.
  ASSERT_TRUE(c.Send(Msg(Cat({chunk_header(3), Tlv(456, {1, 2, 3, 4, 5})}))));
  ASSERT_TRUE(c.Send(Msg(Cat({chunk_header(100), Tlv(456, {6, 7})}))));
  ASSERT_TRUE(WaitDrained(c, id));
  int filled = 0;
  Bytes start;
  WithSession(id, [&](QMConnection *s) {
    filled = s->upgrade_filled;
    start.assign(s->upgrade_buf, s->upgrade_buf + 5);
  });
  EXPECT_EQ(filled, 5);
  EXPECT_EQ(start, (Bytes{1, 2, 3, 6, 7}));

  // Up to exactly 204800 bytes: the buffer is then full and takes no more.
  const int kPiece = 4000;
  int left = QMCP_UPGRADE_CHUNK - 5;
  Bytes stream;
  while (left > 0) {
    int n = std::min(left, kPiece);
    Bytes m = Msg(Cat({chunk_header(kPiece), Tlv(456, Bytes(kPiece, 0x77))}));
    stream.insert(stream.end(), m.begin(), m.end());
    left -= n;
  }
  ASSERT_TRUE(c.Send(stream));
  EXPECT_TRUE(WaitUntil(
      [&] {
        int full = 0;
        WithSession(id, [&](QMConnection *s) { full = s->upgrade_full; });
        return full == 1;
      },
      kWaitMs));
  WithSession(id, [&](QMConnection *s) { filled = s->upgrade_filled; });
  EXPECT_EQ(filled, QMCP_UPGRADE_CHUNK);

  // The end of the firmware marks the buffer for its last post.
  ASSERT_TRUE(WithSession(id, [&](QMConnection *s) {
    s->upgrade_full = 0;
    s->upgrade_filled = 10;
  }));
  ASSERT_TRUE(c.Send(Msg(Tlv(467, {0xE8, 0x03, 0, 0}))));
  int end_flag = 0, end_size = 0;
  EXPECT_TRUE(WaitUntil(
      [&] {
        WithSession(id, [&](QMConnection *s) {
          end_flag = s->upgrade_end_flag;
          end_size = s->upgrade_end_size;
        });
        return end_flag == 1;
      },
      kWaitMs));
  EXPECT_EQ(end_size, 1000);
}

TEST_F(SessionTest, LosingTheUpgradeSessionAbandonsTheUpgrade) {
  Client c;
  int id = AdmitLoggedIn(&c);
  SetUpgrade(id, 1);
  c.Close();
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_DeviceUpDate_Callback", 1, kWaitMs));
  std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_DeviceUpDate_Callback");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].args.empty());
  EXPECT_EQ(calls[0].args[0], 4);
  SessionManager *m = nullptr;
  ASSERT_TRUE(sesmgr_instance(QM_OP_LOCK, nullptr, &m));
  EXPECT_EQ(sesmgr_get_upgrade_mode(), 0);
  EXPECT_EQ(sesmgr_get_upgrade_id(), 0);
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
}

// ---------------------------------------------------------------- single receive steps

// The earlier single steps of the receive state machine, called directly on
// session records the service thread does not serve (never linked), each on
// a real connection whose bytes are known to have arrived before a step.
class SingleStepTest : public SessionTest {
 protected:
  struct Peer {
    Client client;
    Accepted accepted;
    QMConnection *session = nullptr;
  };

  void TearDown() override {
    for (Peer &p : peers_) {
      session_close(p.session);
      session_free(p.session);
    }
    SessionTest::TearDown();
  }

  // A logged-in session record on a new connection.
  QMConnection *NewSession() {
    peers_.emplace_back();
    Peer &p = peers_.back();
    p.accepted = Connect(&p.client);
    p.session = session_create(p.accepted.info);
    EXPECT_NE(p.session, nullptr);
    if (p.session) p.session->logged_in = 1;
    return p.session;
  }

  Peer &Of(const QMConnection *s) {
    for (Peer &p : peers_)
      if (p.session == s) return p;
    return peers_.front();
  }

  // Sends bytes and waits until the session's end of the connection holds
  // all of them.
  void Arrive(QMConnection *s, const Bytes &b) {
    Peer &p = Of(s);
    int before = Unread(p.accepted.fd);
    ASSERT_TRUE(p.client.Send(b));
    ASSERT_TRUE(WaitUntil([&] { return Unread(p.accepted.fd) >= before + (int)b.size(); },
                          kWaitMs));
  }

  int UnreadAt(const QMConnection *s) { return Unread(Of(s).accepted.fd); }

  // Every queued reply is a keep-alive reply; returns how many there are.
  static int KeepAliveReplies(QMConnection *s) {
    int n = 0;
    for (SignalingNode *node = s->reply_head.next; node != &s->reply_head; node = node->next) {
      EXPECT_EQ(Bytes(node->data, node->data + node->len), kKeepAliveReply);
      ++n;
    }
    EXPECT_EQ(n, s->reply_count);
    return n;
  }

  std::list<Peer> peers_;
};

TEST_F(SingleStepTest, DetectReadsTheLengthPrefixOnly) {
  QMConnection *s = NewSession();
  ASSERT_NE(s, nullptr);
  Bytes m = KeepAlives(1);  // 4-byte prefix, then 8 bytes
  Arrive(s, Bytes(m.begin(), m.begin() + 2));
  EXPECT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_GO_ON);
  EXPECT_EQ(s->recv_state, QMCP_RECV_LENGTH);
  EXPECT_EQ(s->received, 2);
  // Nothing more has come: state 3, and the next receive step takes the
  // session back to waiting for the rest of the prefix.
  EXPECT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_STOP);
  EXPECT_EQ(s->recv_state, QMCP_RECV_WOULDBLOCK);
  EXPECT_EQ(QMConnectionProRecvStep(s), QMCP_STEP_STOP);
  EXPECT_EQ(s->recv_state, QMCP_RECV_LENGTH);
  EXPECT_EQ(s->received, 2);

  Arrive(s, Bytes(m.begin() + 2, m.end()));
  EXPECT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_GO_ON);
  EXPECT_EQ(s->recv_state, QMCP_RECV_BODY);
  EXPECT_EQ(s->N, 8);
  EXPECT_EQ(s->received, 4);
  EXPECT_EQ(UnreadAt(s), 8) << "the body is the other step's";
  EXPECT_EQ(s->reply_count, 0);

  EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_GO_ON);
  EXPECT_EQ(s->recv_state, QMCP_RECV_LENGTH);
  EXPECT_EQ(s->received, 0);
  EXPECT_EQ(KeepAliveReplies(s), 1);
}

// A body read that finds nothing leaves state 3 with part of the message
// in; whichever step comes next must go on with that message, not take its
// body for the next length prefix.
TEST_F(SingleStepTest, BodyThatStopsHalfWayIsResumed) {
  const struct {
    const char *name;
    bool by_recv_step;
  } cases[] = {{"resumed by the receive step", true}, {"resumed by the body step", false}};
  for (const auto &rc : cases) {
    SCOPED_TRACE(rc.name);
    QMConnection *s = NewSession();
    ASSERT_NE(s, nullptr);
    Bytes first = KeepAlives(3);  // 24 bytes
    Bytes second = KeepAlives(2);
    Arrive(s, Bytes(first.begin(), first.begin() + 10));
    ASSERT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_GO_ON);
    EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_GO_ON);
    EXPECT_EQ(s->recv_state, QMCP_RECV_BODY);
    EXPECT_EQ(s->received, 10);
    EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_STOP);
    EXPECT_EQ(s->recv_state, QMCP_RECV_WOULDBLOCK);
    EXPECT_EQ(s->received, 10);
    EXPECT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_STOP) << "not the length state";
    EXPECT_EQ(s->received, 10);

    Arrive(s, Cat({Bytes(first.begin() + 10, first.end()), second}));
    if (rc.by_recv_step) {
      EXPECT_EQ(QMConnectionProRecvStep(s), QMCP_STEP_STOP);
      EXPECT_EQ(s->recv_state, QMCP_RECV_BODY);
      EXPECT_EQ(QMConnectionProRecvStep(s), QMCP_STEP_GO_ON);
    } else {
      EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_GO_ON);
    }
    EXPECT_EQ(s->recv_state, QMCP_RECV_LENGTH);
    EXPECT_EQ(KeepAliveReplies(s), 3);
    // The next message is read from its own prefix.
    EXPECT_EQ(QMConnectionProRecvStep(s), QMCP_STEP_GO_ON);
    EXPECT_EQ(KeepAliveReplies(s), 5);
    EXPECT_EQ(UnreadAt(s), 0);
  }
}

TEST_F(SingleStepTest, BadLengthsAndClosedPeersAreBroken) {
  auto prefix = [](uint32_t n) {
    Bytes b;
    qmcp::PutBe32(&b, n);
    return b;
  };
  typedef int (*Step)(QMConnection *);
  const Step detect = QMConnectionProDetect_Buffer;
  const Step read = QMConnectionProRead_Buffer;
  const struct {
    const char *name;
    Bytes bytes;                // what the peer sends
    std::vector<Step> before;   // steps that take those bytes, each going on
    bool closes;                // then the peer closes
    Step breaking;              // the step that finds the session broken
  } cases[] = {
      {"length 7", prefix(7), {}, false, detect},
      {"length 4093", prefix(4093), {}, false, detect},
      {"closed before a prefix", {}, {}, true, detect},
      {"closed half way through the prefix", {0, 0}, {detect}, true, detect},
      {"closed in the body", Cat({prefix(8), {0, 0}}), {detect, read}, true, read},
  };
  for (const auto &bc : cases) {
    SCOPED_TRACE(bc.name);
    QMConnection *s = NewSession();
    ASSERT_NE(s, nullptr);
    Peer &p = Of(s);
    if (!bc.bytes.empty()) Arrive(s, bc.bytes);
    for (Step step : bc.before) ASSERT_EQ(step(s), QMCP_STEP_GO_ON);
    if (bc.closes) {
      p.client.Close();
      // The end of the stream is there once a read can see it.
      ASSERT_TRUE(WaitUntil(
          [&] {
            pollfd pf = {p.accepted.fd, POLLIN, 0};
            return poll(&pf, 1, 0) == 1;
          },
          kWaitMs));
    }
    EXPECT_EQ(bc.breaking(s), QMCP_STEP_BROKEN);
    EXPECT_EQ(s->recv_state, QMCP_RECV_BAD);
    // State 4 is final for every step.
    EXPECT_EQ(QMConnectionProDetect_Buffer(s), QMCP_STEP_BROKEN);
    EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_BROKEN);
    EXPECT_EQ(QMConnectionProRecvStep(s), QMCP_STEP_BROKEN);
  }
}

TEST_F(SingleStepTest, EachStepKeepsToItsOwnState) {
  EXPECT_EQ(QMConnectionProDetect_Buffer(nullptr), QMCP_STEP_STOP);
  EXPECT_EQ(QMConnectionProRead_Buffer(nullptr), QMCP_STEP_STOP);

  QMConnection *s = NewSession();
  ASSERT_NE(s, nullptr);
  Arrive(s, KeepAlives(1));
  // The body step before the prefix is in reads nothing.
  EXPECT_EQ(QMConnectionProRead_Buffer(s), QMCP_STEP_STOP);
  EXPECT_EQ(s->recv_state, QMCP_RECV_LENGTH);
  EXPECT_EQ(s->received, 0);
  EXPECT_EQ(UnreadAt(s), 12);

  // A full reply queue stops both steps before they read.
  Bytes full;
  for (int i = 0; i < QMCP_MAX_REPLIES; ++i) full = Cat({full, Tlv(49)});
  QMConnection *q = NewSession();
  ASSERT_NE(q, nullptr);
  Arrive(q, Cat({Msg(full), KeepAlives(1)}));
  ASSERT_EQ(QMConnectionProDetect_Buffer(q), QMCP_STEP_GO_ON);
  ASSERT_EQ(QMConnectionProRead_Buffer(q), QMCP_STEP_GO_ON);
  ASSERT_EQ(KeepAliveReplies(q), QMCP_MAX_REPLIES);
  EXPECT_EQ(QMConnectionProDetect_Buffer(q), QMCP_STEP_STOP);
  EXPECT_EQ(q->recv_state, QMCP_RECV_LENGTH);
  EXPECT_EQ(q->received, 0);
  EXPECT_EQ(UnreadAt(q), 12);
}

// ---------------------------------------------------------------- write path

class WritePathTest : public SessionTest {
 protected:
  // A session record on an accepted connection, outside the manager.
  QMConnection *Raw(Client *c, int client_rcvbuf, int server_sndbuf) {
    Accepted a = Connect(c, client_rcvbuf, server_sndbuf);
    return session_create(a.info);
  }

  static void Drain(Client *c, Bytes *into) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return;
      into->insert(into->end(), buf, buf + n);
    }
  }
};

TEST_F(WritePathTest, RemainderGoesOutFirst) {
  Client c;
  QMConnection *s = Raw(&c, 4096, 4096);
  ASSERT_NE(s, nullptr);
  Bytes big = Pattern(1, 200000);
  Bytes next = Pattern(2, 3000);
  ASSERT_EQ(session_prewrite(s, big.data(), (int)big.size(), 0), 1);
  ASSERT_NE(s->remainder, nullptr) << "the socket cannot take 200000 bytes at once";
  EXPECT_EQ(session_prewrite(s, next.data(), (int)next.size(), 0), -1);
  EXPECT_EQ(session_afterwrite(s), -1);

  // The reader catches up; the call that finishes the remainder also writes
  // the next message.
  Bytes got;
  int r = -1;
  for (int i = 0; i < 20000 && r == -1; ++i) {
    Drain(&c, &got);
    r = session_prewrite(s, next.data(), (int)next.size(), 0);
    if (r == -1) usleep(500);
  }
  ASSERT_EQ(r, 1);
  while (s->remainder) {
    Drain(&c, &got);
    ASSERT_NE(session_afterwrite(s), 0);
  }
  EXPECT_EQ(session_afterwrite(s), 1);
  Bytes want = Cat({big, next});
  Bytes rest(want.size() - got.size());
  ASSERT_EQ(c.ReadExact(rest.data(), rest.size(), kReadMs), ReadStatus::kOk);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, want);
  session_close(s);
  session_free(s);
}

TEST_F(WritePathTest, DiscreteSend) {
  Client c;
  QMConnection *s = Raw(&c, 4096, 4096);
  ASSERT_NE(s, nullptr);
  Bytes a = Pattern(3, 10), b = Pattern(4, 20);
  DiscreteBuf pieces[3] = {{a.data(), 10}, {nullptr, 0}, {b.data(), 20}};
  EXPECT_EQ(session_discretesend(s, pieces, 3), 30);
  Bytes got(30);
  ASSERT_EQ(c.ReadExact(got.data(), got.size(), kReadMs), ReadStatus::kOk);
  EXPECT_EQ(got, Cat({a, b}));

  // Too much for the socket: the rest becomes the remainder, the full count
  // is reported, and nothing else goes before the remainder is out.
  Bytes x = Pattern(5, 100000), y = Pattern(6, 100000);
  DiscreteBuf big[2] = {{x.data(), 100000}, {y.data(), 100000}};
  EXPECT_EQ(session_discretesend(s, big, 2), 200000);
  ASSERT_NE(s->remainder, nullptr);
  EXPECT_EQ(session_discretesend(s, pieces, 3), -1);
  got.clear();
  while (s->remainder) {
    Drain(&c, &got);
    ASSERT_NE(session_afterwrite(s), 0);
  }
  Bytes rest(200000 - got.size());
  ASSERT_EQ(c.ReadExact(rest.data(), rest.size(), kReadMs), ReadStatus::kOk);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, Cat({x, y}));
  session_close(s);
  session_free(s);
}

TEST_F(WritePathTest, FailedConnection) {
  Client c;
  QMConnection *s = Raw(&c, 4096, 4096);
  ASSERT_NE(s, nullptr);
  Bytes big = Pattern(1, 200000);
  ASSERT_EQ(session_prewrite(s, big.data(), (int)big.size(), 0), 1);
  ASSERT_NE(s->remainder, nullptr);
  // A reset (the client closes with unread data) fails the connection.
  c.Close();
  ASSERT_TRUE(WaitUntil([&] { return session_afterwrite(s) == 0; }, kWaitMs));
  EXPECT_EQ(s->remainder, nullptr);
  EXPECT_EQ(session_prewrite(s, big.data(), 10, 0), 0);
  session_close(s);
  EXPECT_EQ(s->handle, -1);
  EXPECT_EQ(session_write(s, big.data(), 10, 0), 0);
  session_free(s);
}

// ---------------------------------------------------------------- helpers

TEST(SessionHelpers, ValidChannel) {
  struct Case {
    uint32_t hi, lo;
    int channels;
    int want;
  } cases[] = {
      {0, 0x1, 1, 0},   {0, 0x10, 2, 4},          {0, 0x80000000u, 4, 31}, {0, 0x3, 4, -1},
      {0, 0, 4, -1},    {1, 0, 32, -1},           {1, 0, 33, 32},          {2, 0, 33, -1},
      {2, 0, 34, 33},   {0x80000000u, 0, 64, 63}, {3, 0, 64, -1},          {1, 0x10, 64, 4},
      {1, 0x3, 64, 32},
  };
  for (const Case &k : cases)
    EXPECT_EQ(getvalidchannel(k.hi, k.lo, k.channels), k.want)
        << std::hex << "hi " << k.hi << " lo " << k.lo << std::dec << " channels " << k.channels;
}

TEST(SessionHelpers, ClosingCodes) {
  for (int code : {2, 8, 9, 10, 17, 21, 468}) EXPECT_EQ(qmcp_is_closing_code(code), 1) << code;
  for (int code : {0, 1, 5, 255, 467}) EXPECT_EQ(qmcp_is_closing_code(code), 0) << code;
}

// ---------------------------------------------------------------- threads

// Host-channel calls from several threads while the service thread serves
// clients, and the manager torn down under them.
TEST_F(SessionTest, HostChannelFromOtherThreads) {
  const int kClients = 4;
  Client c[kClients];
  int ids[kClients];
  for (int i = 0; i < kClients; ++i) ids[i] = AdmitLoggedIn(&c[i]);
  std::atomic<bool> run{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {  // client: custom data and keep-alives, reads all
      Bytes m = Msg(Cat({Tlv(437, {1, 2, 3}), Tlv(438, {9, 0, 0, 0, 4}), Tlv(49)}));
      uint8_t sink[4096];
      while (run) {
        if (!c[i].Send(m)) break;
        while (recv(c[i].fd(), sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
        usleep(20000);
      }
    });
  }
  std::atomic<int> calls{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      uint8_t buf[64];
      uint32_t command;
      int cap;
      for (int k = 0; run; ++k) {
        int id = ids[(t + k) % kClients];
        switch (k % 6) {
          case 0:
            session_recvbycom(id, buf, sizeof buf, 100);
            break;
          case 1:
            session_recvbypemo(id, &command, buf, sizeof buf, 100);
            break;
          case 2:
            session_sendbycom(id, "abc", 3, 50);
            break;
          case 3:
            session_checkbycom(id, &cap);
            break;
          case 4:
            session_clearbufbycom(id);
            break;
          case 5:
            sesmgr_poll(0);
            break;
        }
        ++calls;
      }
    });
  }
  usleep(1000000);
  // Tear the manager down while the calls go on; they must come back.
  QMCPstop();
  QMCPdestroy();
  usleep(200000);
  run = false;
  for (std::thread &t : threads) t.join();
  EXPECT_GT(calls.load(), 0);
  uint8_t buf[4];
  EXPECT_EQ(session_recvbycom(ids[0], buf, 4, 0), 0);
}

TEST_F(SessionTest, WaitingReadWakesUpWhenTheManagerGoes) {
  Client c;
  int id = AdmitLoggedIn(&c);
  std::atomic<int> result{99};
  std::thread reader([&] {
    uint8_t buf[8];
    result = session_recvbycom(id, buf, sizeof buf, 3000);
  });
  usleep(200000);
  QMCPstop();
  QMCPdestroy();
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

}  // namespace
