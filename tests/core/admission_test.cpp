// Admission and login against a hostile network, through a running core
// (kstn_init with the fake device) and real TCP clients bound to distinct
// 127.0.0.x addresses of the binary's own network namespace:
//   - a full manager gives the place of the oldest session that has not
//     logged in (a refused login's first) to a new connection, and refuses
//     newcomers only when every session has logged in;
//   - failed logins are counted per client address: a guessing address is
//     refused with the ordinary wrong-password reply for a period that
//     doubles, other addresses and forwarded sessions go on.
// The minute and the block periods run on test time.

#include <gtest/gtest.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctype.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_login_throttle.h"
#include "core/qm_session.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/netns.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tests/support/test_clock.h"

namespace {

using qmcp::Client;
using qmcp::Message;
using qmcp::ReadStatus;
using Bytes = std::vector<uint8_t>;

const int kPort = 24600;
const int kRelayPort = 24610;
const int kReadMs = 5000;
const char kDeviceId[] = "ADMITDEV01";
const char kUser[] = "admin";
const char kPassword[] = "right-pw";
const char kClientIp[] = "127.0.0.2";
const char kGuesserIp[] = "127.0.0.3";
const char kIdleIp[] = "127.0.0.5";

// The reply to a refused login: length 12, reserved 1, TLV 42 holding 2.
const Bytes kLoginRefused = {0, 0, 0, 12, 1, 0, 0, 0, 42, 0, 4, 0, 2, 0, 0, 0};

Bytes Login(const char *password) { return qmcp::LoginValue(kUser, password, 0, 3, 0); }

// The result of the TLV 42 in a reply message; -1 without one.
int Result42(const Bytes &reply) {
  std::vector<qmcp::Tlv> tlvs;
  if (reply.size() < 8 || !qmcp::ParseTlvs(reply.data() + 8, reply.size() - 8, &tlvs)) return -1;
  for (const qmcp::Tlv &t : tlvs)
    if (t.type == 42 && t.value.size() == 4) return (int)qmcp::GetLe32(t.value.data());
  return -1;
}

int WrongPasswordCalls(const char *password) {
  int n = 0;
  for (const fakedev::Call &c : fakedev::CallsOf("KSTN_PwdAuth_Callback"))
    if (c.texts.size() == 2 && c.texts[1] == password) ++n;
  return n;
}

// True once the peer closed the connection; what it sent before is counted
// in *got.
bool ClosedBy(Client *c, int timeout_ms, size_t *got) { return c->WaitClosed(timeout_ms, got); }

// True when the connection is still open and nothing is waiting on it.
bool StillOpen(const Client &c) {
  struct pollfd p = {c.fd(), POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

class Admission : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
    fakedev::SetCredentials(kUser, kPassword);
    qmcp_login_throttle_reset();
  }
  void TearDown() override {
    kstn_destroy();
    qmcp_login_throttle_reset();
  }

  void Start(int max_sessions) {
    KstnInitParam p = p2ptest::KstnParam(kPort, kDeviceId, (uint8_t)max_sessions);
    ASSERT_EQ(kstn_init(&p), 0);
    port_ = kstn_bound_tcp_port();
    ASSERT_GT(port_, 0);
  }

  // Connects from ip and takes the identity notice.
  bool Open(Client *c, const char *ip) {
    std::string gid;
    return c->Connect("127.0.0.1", port_, 0, ip) && c->ReadGidNotice(&gid, nullptr, kReadMs) &&
           gid == kDeviceId;
  }

  // Sends a login on an open session; the reply's bytes (empty when none
  // came).
  Bytes LoginReply(Client *c, const char *password) {
    Message m;
    if (!c->Send(qmcp::BuildMessage({{41, Login(password)}}))) return {};
    if (c->ReadMessage(&m, kReadMs) != ReadStatus::kOk) return {};
    return m.bytes;
  }

  // A whole login from ip: the login result (1 accepted, 2 refused), or -1
  // when the session failed before its reply.
  int LogInFrom(const char *ip, const char *password, Client *keep = nullptr) {
    Client local;
    Client *c = keep ? keep : &local;
    return qmcp::LogIn(c, "127.0.0.1", port_, Login(password), kReadMs, ip);
  }

  uint16_t port_ = 0;
};

// ---------------------------------------------------------------- eviction

TEST_F(Admission, IdleConnectionsGiveTheirPlacesToNewClients) {
  Start(16);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.emplace_back(new Client);
    ASSERT_TRUE(Open(idle.back().get(), kIdleIp)) << "idle client " << i;
  }
  // The manager is full of sessions that never log in; a real client still
  // gets its notice and logs in, and the oldest idle session is closed
  // without a reply.
  Client real;
  ASSERT_EQ(LogInFrom(kClientIp, kPassword, &real), 1);
  size_t got = 99;
  EXPECT_TRUE(ClosedBy(idle[0].get(), kReadMs, &got));
  EXPECT_EQ(got, 0u) << "an evicted session gets no reply";

  // The attacker reconnects: the next oldest idle session goes, never the
  // logged-in client.
  Client again;
  ASSERT_TRUE(Open(&again, kIdleIp));
  EXPECT_TRUE(ClosedBy(idle[1].get(), kReadMs, &got));
  EXPECT_EQ(got, 0u);
  for (int i = 2; i < 16; ++i) EXPECT_TRUE(StillOpen(*idle[i])) << "idle client " << i;
  ASSERT_TRUE(real.Send(qmcp::BuildMessage({{49, {}}})));
  Message m;
  EXPECT_EQ(real.ReadMessage(&m, kReadMs), ReadStatus::kOk) << "the logged-in client was cut off";
}

struct EvictionCase {
  const char *what;
  std::vector<int> logged_in;  // of the four first sessions, oldest first
  std::vector<int> refused;    // their logins refused (closing)
  int evicted;                 // the one that gives its place up; -1: the newcomer is refused
};

class AdmissionEviction : public Admission, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(AdmissionEviction, FullManagerPicksTheSessionThatGivesUp) {
  const EvictionCase &k = GetParam();
  const int kMax = 4;
  Start(kMax);
  Client c[kMax];
  for (int i = 0; i < kMax; ++i) ASSERT_TRUE(Open(&c[i], kIdleIp)) << i;
  for (int i : k.logged_in) ASSERT_EQ(Result42(LoginReply(&c[i], kPassword)), 1) << i;
  for (int i : k.refused) ASSERT_EQ(LoginReply(&c[i], "wrong"), kLoginRefused) << i;

  Client newcomer;
  ASSERT_TRUE(newcomer.Connect("127.0.0.1", port_, 0, kClientIp));
  if (k.evicted < 0) {
    EXPECT_EQ(srvtest::ReadBytes(newcomer.fd(), 16, kReadMs), srvtest::TooManySessionsReply());
    EXPECT_TRUE(ClosedBy(&newcomer, kReadMs, nullptr));
    for (int i = 0; i < kMax; ++i) EXPECT_TRUE(StillOpen(c[i])) << i;
    return;
  }
  std::string gid;
  ASSERT_TRUE(newcomer.ReadGidNotice(&gid, nullptr, kReadMs));
  EXPECT_TRUE(ClosedBy(&c[k.evicted], kReadMs, nullptr)) << "session " << k.evicted;
  // A refused session ends by itself 3 s after its reply, so only the
  // sessions that must stay are checked.
  for (int i = 0; i < kMax; ++i) {
    bool ends_anyway = std::find(k.refused.begin(), k.refused.end(), i) != k.refused.end();
    if (i != k.evicted && !ends_anyway) {
      EXPECT_TRUE(StillOpen(c[i])) << "session " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdmissionEviction,
    ::testing::Values(EvictionCase{"oldest idle", {}, {}, 0},
                      EvictionCase{"logged in keep their places", {0, 1}, {}, 2},
                      EvictionCase{"a refused login gives up first", {}, {2}, 2},
                      EvictionCase{"refused ones oldest first", {0}, {1, 3}, 1},
                      EvictionCase{"all logged in: refused", {0, 1, 2, 3}, {}, -1}),
    [](const ::testing::TestParamInfo<EvictionCase> &i) {
      std::string n = i.param.what;
      for (char &ch : n)
        if (!isalnum((unsigned char)ch)) ch = '_';
      return n;
    });

// ---------------------------------------------------------------- throttle

TEST_F(Admission, GuessingRunLeavesOtherAddressesIn) {
  Start(16);
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  int64_t t0 = srvtest::MonoMs();
  // Three guessers on one address. Each leaves its last connections open,
  // so every refused login keeps its session for its closing time and the
  // manager stays full.
  std::vector<std::thread> guessers;
  for (int t = 0; t < 3; ++t)
    guessers.emplace_back([&] {
      std::vector<std::unique_ptr<Client>> open;
      for (int i = 0; i < 400 && !stop; ++i) {
        open.emplace_back(new Client);
        if (LogInFrom(kGuesserIp, "wrong", open.back().get()) == 2) ++guesses;
        if (open.size() > 8) open.erase(open.begin());
      }
    });
  // While they run, every login of the real client goes through, also when
  // it comes to a full manager (on a slow machine the guessers may not fill
  // it; the client must get in all the same).
  for (int i = 0; i < 10; ++i) {
    srvtest::WaitUntil([] { return srvtest::LinkedSessions() >= 16; }, 5000);
    EXPECT_EQ(LogInFrom(kClientIp, kPassword), 1) << "login " << i;
  }
  stop = true;
  for (std::thread &t : guessers) t.join();
  int64_t took = srvtest::MonoMs() - t0;
  // The device was asked for the first five guesses only, unless the run
  // outlasted the first block (a very slow machine).
  if (took < QMCP_LOGIN_BLOCK_MS) {
    EXPECT_EQ(WrongPasswordCalls("wrong"), QMCP_LOGIN_FAIL_LIMIT);
  }
  EXPECT_LT(WrongPasswordCalls("wrong"), guesses.load());
}

TEST_F(Admission, ThrottledAddressGetsTheOrdinaryReplyForADoublingPeriod) {
  p2ptest::TestClock clock;
  Start(16);
  const char *kIp = "127.0.0.4";
  for (int block = 0; block < 3; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    const int64_t period_ms = (int64_t)QMCP_LOGIN_BLOCK_MS << block;
    for (int i = 0; i < QMCP_LOGIN_FAIL_LIMIT; ++i) {
      Client c;
      ASSERT_TRUE(Open(&c, kIp));
      ASSERT_EQ(LoginReply(&c, "wrong"), kLoginRefused) << "guess " << i;
    }
    // Blocked: even the right password gets the wrong-password reply, and
    // the device is not asked.
    int asked = fakedev::CountOf("KSTN_PwdAuth_Callback");
    {
      Client c;
      ASSERT_TRUE(Open(&c, kIp));
      EXPECT_EQ(LoginReply(&c, kPassword), kLoginRefused);
    }
    EXPECT_EQ(fakedev::CountOf("KSTN_PwdAuth_Callback"), asked);
    // Another address is not touched.
    EXPECT_EQ(LogInFrom(kClientIp, kPassword), 1);
    // Still refused just before the period ends, let in after it.
    clock.AdvanceMs(period_ms - 1000);
    EXPECT_EQ(LogInFrom(kIp, kPassword), 2);
    clock.AdvanceMs(2000);
    EXPECT_EQ(LogInFrom(kIp, kPassword), 1);
  }
}

struct RelayCase {
  const char *what;
  int type;
  bool relayed;
};

class AdmissionRelay : public Admission, public ::testing::WithParamInterface<RelayCase> {};

// The test plays the relay link: it accepts the client's connection on a
// listener of its own and hands it to the manager with the relay's address.
TEST_P(AdmissionRelay, ForwardedSessionsAreNeverThrottled) {
  const RelayCase &k = GetParam();
  Start(16);
  int listener = TcpOpenAndBind(kRelayPort);
  ASSERT_GT(listener, 0);
  ASSERT_TRUE(TcpListen(listener, 4));
  SessionManager *m = nullptr;
  ASSERT_TRUE(sesmgr_instance(QM_OP_GET, nullptr, &m));
  const char *kRelayIp = "127.0.0.9";
  auto forwarded_login = [&](const char *password) {
    Client c;
    if (!c.Connect("127.0.0.1", kRelayPort, 0, kClientIp)) return -1;
    char ip[16] = {0};
    int port = 0;
    int fd = TcpAcceptTimeOut(listener, ip, &port, kReadMs);
    if (fd <= 0) return -1;
    SetSockNoBlock(fd);
    SessionPeerInfo info;
    memset(&info, 0, sizeof info);
    info.type = k.type;
    snprintf(info.ip, sizeof info.ip, "%s", kRelayIp);
    info.port = port;
    info.handle = fd;
    QMConnection *s = session_create(info);
    if (!s) return -1;
    s->relayed = k.relayed ? 1 : 0;
    if (!sesmgr_addsession(m, s)) {
      session_close(s);
      session_free(s);
      return -1;
    }
    std::string gid;
    if (!c.ReadGidNotice(&gid, nullptr, kReadMs)) return -1;
    return Result42(LoginReply(&c, password));
  };
  for (int i = 0; i < 3 * QMCP_LOGIN_FAIL_LIMIT; ++i)
    ASSERT_EQ(forwarded_login("wrong"), 2) << "guess " << i;
  EXPECT_EQ(forwarded_login(kPassword), 1);
  EXPECT_EQ(qmcp_login_blocked(kRelayIp), 0);
  close(listener);
}

INSTANTIATE_TEST_SUITE_P(Cases, AdmissionRelay,
                         ::testing::Values(RelayCase{"forward", SESSION_TYPE_FORWARD, false},
                                           RelayCase{"relayed_tcp", SESSION_TYPE_TCP, true}),
                         [](const ::testing::TestParamInfo<RelayCase> &i) {
                           return std::string(i.param.what);
                         });

}  // namespace
