// The core's lifecycle and its kstn_* entries, driven through real loopback
// connections in the binary's own network namespace.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_session.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/kstn_param.h"
#include "tests/support/netns.h"
#include "tests/support/output_capture.h"

using namespace srvtest;

namespace {

using p2ptest::KstnParam;

const char kGid[] = "SRVTEST01";

class Kstn : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
  }
  void TearDown() override {
    kstn_destroy();
    qm_test_ifname_reset();
  }
};

// Connects and reads the identity notice; the connected descriptor, or -1.
int ConnectAdmitted(uint16_t port, const std::string &gid) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  if (ReadBytes(fd, 44, 3000) != GidNotice(gid)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool Listening(uint16_t port) {
  int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// The connection ID of the only live session, found through the data
// channel (kstn_ses_check answers 0 for an unknown ID); 0 when none.
int OnlySessionId() {
  for (int id = 1; id < 200000; ++id) {
    int capacity = 0;
    if (kstn_ses_check(id, &capacity) != 0) return id;
  }
  return 0;
}

// ------------------------------------------------------------------ clamps

struct TcpPortCase {
  uint16_t configured;
  int blocked_first, blocked_last;  // ports held busy first (0: none)
  uint16_t expected;
};

class KstnTcpPort : public Kstn, public ::testing::WithParamInterface<TcpPortCase> {};

TEST_P(KstnTcpPort, BindsTheClampedPortOrTheFirstFreeAbove) {
  const TcpPortCase &c = GetParam();
  PortBlocker blocked;
  if (c.blocked_first) {
    ASSERT_TRUE(blocked.Block(c.blocked_first, c.blocked_last));
  }
  KstnInitParam p = KstnParam(c.configured, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_EQ(kstn_bound_tcp_port(), c.expected);
  int fd = ConnectAdmitted(c.expected, kGid);
  EXPECT_GE(fd, 0) << "no admitted connection on port " << c.expected;
  if (fd >= 0) close(fd);
  kstn_destroy();
  EXPECT_FALSE(Listening(c.expected)) << "the listening socket outlived kstn_destroy";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KstnTcpPort,
    ::testing::Values(TcpPortCase{80, 0, 0, 15961}, TcpPortCase{0, 0, 0, 15961},
                      TcpPortCase{1023, 0, 0, 15961}, TcpPortCase{1024, 0, 0, 1024},
                      TcpPortCase{40000, 0, 0, 40000},
                      TcpPortCase{80, 15961, 15961, 15962},
                      // Ten ports taken: the core still runs (without the SCT server).
                      TcpPortCase{30000, 30000, 30009, 30010},
                      // Fewer than 1000 ports left: the search ends at 65535.
                      TcpPortCase{65530, 65530, 65534, 65535}));

struct RecordCase {
  const char *what;
  uint16_t udp_port;
  uint8_t channel_count, flag, max_sessions;
  uint16_t want_udp;
  uint8_t want_channels, want_flag, want_max;
};

class KstnRecord : public Kstn, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(KstnRecord, CopyIsClamped) {
  const RecordCase &c = GetParam();
  KstnInitParam p = KstnParam(31000, kGid);
  p.udp_port = c.udp_port;
  p.channel_count = c.channel_count;
  p.flag = c.flag;
  p.max_sessions = c.max_sessions;
  ASSERT_EQ(kstn_init(&p), 0);
  const KstnInitParam *copy = kstn_param_copy();
  EXPECT_EQ(copy->udp_port, c.want_udp);
  EXPECT_EQ(copy->channel_count, c.want_channels);
  EXPECT_EQ(copy->flag, c.want_flag);
  EXPECT_EQ(copy->max_sessions, c.want_max);
  // The UDP sockets are on random ports whatever udp_port says.
  for (int which = 1; which <= 2; ++which) {
    uint16_t u = kstn_bound_udp_port(which);
    EXPECT_GE(u, 20000);
    EXPECT_LE(u, 65534);
    int probe = UdpOpenAndBind(u);
    EXPECT_EQ(probe, 0) << "UDP port " << u << " is not held by the core";
    if (probe > 0) close(probe);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KstnRecord,
    ::testing::Values(RecordCase{"udp 70", 70, 4, 0, 16, 59613, 4, 0, 16},
                      RecordCase{"udp 1023", 1023, 4, 0, 16, 59613, 4, 0, 16},
                      RecordCase{"udp 1024", 1024, 4, 0, 16, 1024, 4, 0, 16},
                      RecordCase{"udp 65500", 65500, 4, 0, 16, 65500, 4, 0, 16},
                      RecordCase{"udp 65501", 65501, 4, 0, 16, 59613, 4, 0, 16},
                      RecordCase{"channels 64", 59614, 64, 0, 16, 59614, 64, 0, 16},
                      RecordCase{"channels 65", 59614, 65, 0, 16, 59614, 1, 0, 16},
                      RecordCase{"flag 1", 59614, 4, 1, 16, 59614, 4, 1, 16},
                      RecordCase{"flag 2", 59614, 4, 2, 16, 59614, 4, 0, 16},
                      RecordCase{"max 20", 59614, 4, 0, 20, 59614, 4, 0, 16},
                      RecordCase{"max 3", 59614, 4, 0, 3, 59614, 4, 0, 3}));

TEST_F(Kstn, MaxSessionsAboveSixteenAdmitsSixteen) {
  KstnInitParam p = KstnParam(31100, kGid, 20);
  ASSERT_EQ(kstn_init(&p), 0);
  std::vector<int> clients;
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectAdmitted(31100, kGid);
    ASSERT_GE(fd, 0) << "client " << i + 1 << " was not admitted";
    ASSERT_TRUE(MarkLoggedIn(fd));
    clients.push_back(fd);
  }
  int extra = ConnectLoopback(31100);
  ASSERT_GE(extra, 0);
  EXPECT_EQ(ReadBytes(extra, 16, 3000), TooManySessionsReply());
  EXPECT_EQ(WaitPeerClose(extra, 3000), PeerState::kClosed);
  close(extra);
  for (int fd : clients) close(fd);
}

TEST_F(Kstn, TextFieldsOfTheCopyAreTerminated) {
  KstnInitParam p = KstnParam(31200, kGid);
  memset(p.device_id, 'A', sizeof p.device_id);  // 32 characters, no NUL
  memcpy(p.ifname, "abcdefgh", 8);                // 8 characters, no NUL
  ASSERT_EQ(kstn_init(&p), 0);
  const KstnInitParam *copy = kstn_param_copy();
  EXPECT_EQ(std::string(copy->device_id), std::string(31, 'A'));
  EXPECT_EQ(std::string(copy->ifname), "abcdefg");
  ASSERT_NE(getlocalifname(), nullptr);
  EXPECT_STREQ(getlocalifname(), "abcdefg");
  int fd = ConnectAdmitted(31200, std::string(31, 'A'));
  EXPECT_GE(fd, 0) << "the identity notice does not carry the terminated device ID";
  if (fd >= 0) close(fd);
}

TEST_F(Kstn, DestroyReleasesEveryPort) {
  KstnInitParam p = KstnParam(31250, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  uint16_t tcp = kstn_bound_tcp_port();
  uint16_t udp1 = kstn_bound_udp_port(1);
  uint16_t udp2 = kstn_bound_udp_port(2);
  ASSERT_EQ(tcp, 31250);
  ASSERT_NE(udp1, 0);
  ASSERT_NE(udp2, 0);
  kstn_destroy();
  EXPECT_EQ(kstn_bound_tcp_port(), 0);
  EXPECT_EQ(kstn_bound_udp_port(1), 0);
  for (uint16_t u : {udp1, udp2}) {
    int fd = UdpOpenAndBind(u);
    EXPECT_GT(fd, 0) << "UDP port " << u << " still held after kstn_destroy";
    if (fd > 0) close(fd);
  }
  int fd = TcpOpenAndBind(tcp);
  EXPECT_GT(fd, 0) << "TCP port still held after kstn_destroy";
  if (fd > 0) close(fd);
}

// --------------------------------------------------------- failing inits

TEST_F(Kstn, InitOnARunningCoreTearsItDown) {
  KstnInitParam first = KstnParam(31300, "FIRSTDEV");
  KstnInitParam second = KstnParam(31400, "SECONDDEV");
  ASSERT_EQ(kstn_init(&first), 0);
  ASSERT_TRUE(Listening(31300));

  EXPECT_EQ(kstn_init(&second), KSTN_ERR_RUNNING);
  EXPECT_EQ(getdestroystatue(), 1);
  EXPECT_FALSE(Listening(31300)) << "the running core was left running";
  EXPECT_FALSE(Listening(31400)) << "a new core was built";
  // The running core's copy was not overwritten by the refused record.
  EXPECT_STREQ(kstn_param_copy()->device_id, "FIRSTDEV");
  EXPECT_EQ(kstn_param_copy()->tcp_port, 31300);
  char buf[4];
  EXPECT_EQ(kstn_ses_read(1, buf, sizeof buf, 0), KSTN_ERR_STOPPING);

  // The next init starts from scratch.
  ASSERT_EQ(kstn_init(&second), 0);
  int fd = ConnectAdmitted(31400, "SECONDDEV");
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
}

TEST_F(Kstn, NullRecordIsRefusedAndLeavesTheCoreAlone) {
  KstnInitParam p = KstnParam(31500, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_EQ(kstn_init(nullptr), KSTN_ERR_ARGUMENT);
  EXPECT_EQ(getdestroystatue(), 0);
  EXPECT_TRUE(Listening(31500));
}

struct NoPortCase {
  const char *what;
  uint16_t configured;
  int blocked_first, blocked_last;
};

class KstnNoPort : public Kstn, public ::testing::WithParamInterface<NoPortCase> {};

TEST_P(KstnNoPort, EveryCandidateTakenGives259) {
  const NoPortCase &c = GetParam();
  ASSERT_TRUE(RaiseFdLimit(4096)) << "the test needs about 1100 descriptors";
  int fds_before = CountFds();
  int threads_before = ThreadCount();
  {
    PortBlocker blocked;
    ASSERT_TRUE(blocked.Block(c.blocked_first, c.blocked_last));
    KstnInitParam p = KstnParam(c.configured, kGid);
    EXPECT_EQ(kstn_init(&p), KSTN_ERR_NO_PORT);
    EXPECT_EQ(getdestroystatue(), 1);
    // Nothing bound a port outside the range either (a wrap to port 0 would
    // have bound an arbitrary one and succeeded).
    EXPECT_EQ(kstn_bound_tcp_port(), 0);
  }
  EXPECT_EQ(CountFds(), fds_before) << "descriptors left behind by the failed init";
  // At most as many as before: the first count may still hold a thread of
  // the previous test that is going.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, 10000))
      << "threads left behind by the failed init: " << ThreadCount() << ", "
      << threads_before << " before";
}

INSTANTIATE_TEST_SUITE_P(Cases, KstnNoPort,
                         ::testing::Values(NoPortCase{"1000 ports", 20000, 20000, 20999},
                                           NoPortCase{"up to 65535", 64600, 64600, 65535},
                                           NoPortCase{"last six", 65530, 65530, 65535}));

TEST_F(Kstn, FailedSessionManagerGives263) {
  int fds_before = CountFds();
  int threads_before = ThreadCount();
  // A manager that exists already makes the core's own creation fail.
  ASSERT_NE(QMCPcreate(4, "SQUATTER"), nullptr);
  KstnInitParam p = KstnParam(31600, kGid);
  EXPECT_EQ(kstn_init(&p), KSTN_ERR_NO_MEMORY);
  EXPECT_EQ(getdestroystatue(), 1);
  EXPECT_FALSE(Listening(31600));
  EXPECT_EQ(CountFds(), fds_before);
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads_before; }, 10000))
      << ThreadCount() << " threads, " << threads_before << " before";
  // Nothing is left that blocks the next start.
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_TRUE(Listening(31600));
}

// ------------------------------------------------------ destroy flag, stop

TEST_F(Kstn, DestroyFlagTransitions) {
  KstnInitParam p = KstnParam(31700, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_EQ(getdestroystatue(), 0);
  EXPECT_EQ(kstn_stop(), 1);
  EXPECT_EQ(getdestroystatue(), 1);
  EXPECT_EQ(kstn_stop(), 1);
  EXPECT_EQ(getdestroystatue(), 1);
  EXPECT_EQ(kstn_destroy(), 0);
  EXPECT_EQ(getdestroystatue(), 1);
  EXPECT_EQ(kstn_destroy(), 0);  // any state, more than once
  EXPECT_EQ(getdestroystatue(), 1);
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_EQ(getdestroystatue(), 0);
  EXPECT_EQ(kstn_destroy(), 0);
  EXPECT_EQ(getdestroystatue(), 1);
}

TEST_F(Kstn, StopEndsTheThreadsWithoutDestroy) {
  KstnInitParam p = KstnParam(31800, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  ASSERT_TRUE(WaitUntil([] { return ThreadsNamed("qmserver_start") == 1; }, 10000));
  ASSERT_EQ(kstn_stop(), 1);
  // The accept thread sees the flag after its accept and condition waits.
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("qmserver_start") == 0; }, 10000));
  EXPECT_TRUE(WaitUntil([] { return ThreadsNamed("QMConnectionPro") == 0; }, 10000));
}

TEST_F(Kstn, EntriesWhileStopping) {
  KstnInitParam p = KstnParam(31900, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  int fd = ConnectAdmitted(31900, kGid);
  ASSERT_GE(fd, 0);
  int id = OnlySessionId();
  ASSERT_GT(id, 0);
  ASSERT_EQ(kstn_stop(), 1);

  char buf[8] = {0};
  uint32_t command = 0;
  int capacity = 0;
  struct Case {
    const char *what;
    int result;
    int want;
  };
  for (int round = 0; round < 2; ++round) {
    const Case cases[] = {
        {"ses_read", kstn_ses_read(id, buf, sizeof buf, 0), KSTN_ERR_STOPPING},
        {"ses_read, bad arguments", kstn_ses_read(0, nullptr, 0, 0), KSTN_ERR_STOPPING},
        {"ses_write", kstn_ses_write(id, "x", 1, 0), KSTN_ERR_STOPPING},
        {"pemo_send", kstn_pemo_send(id, 7, "x", 1, 0), KSTN_ERR_STOPPING},
        {"pemo_recv", kstn_pemo_recv(id, &command, buf, sizeof buf, 0), 0},
        {"pemo_recv, bad arguments", kstn_pemo_recv(0, nullptr, nullptr, 0, 0), 0},
        {"ses_clearbuf", kstn_ses_clearbuf(id), KSTN_ERR_STOPPING},
        {"ses_check", kstn_ses_check(id, &capacity), KSTN_ERR_STOPPING},
        {"ses_poll", kstn_ses_poll(0), KSTN_ERR_STOPPING},
        {"ses_close", kstn_ses_close(id), KSTN_ERR_STOPPING},
    };
    for (const Case &c : cases)
      EXPECT_EQ(c.result, c.want) << c.what << (round ? " after kstn_destroy" : " after kstn_stop");
    kstn_destroy();
  }
  close(fd);
}

// ------------------------------------------------------------ data channel

TEST_F(Kstn, DataChannelArgumentChecks) {
  KstnInitParam p = KstnParam(32000, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  char buf[8] = {0};
  uint32_t command = 0;
  std::vector<char> big(70000, 'z');
  const int kUnknown = 0x7ffffff0;
  struct Case {
    const char *what;
    int result;
    int want;
  };
  const Case cases[] = {
      {"read: id 0", kstn_ses_read(0, buf, 4, 0), KSTN_ERR_ARGUMENT},
      {"read: null buffer", kstn_ses_read(kUnknown, nullptr, 4, 0), KSTN_ERR_ARGUMENT},
      {"read: size 0", kstn_ses_read(kUnknown, buf, 0, 0), KSTN_ERR_ARGUMENT},
      {"read: size -1", kstn_ses_read(kUnknown, buf, -1, 0), KSTN_ERR_ARGUMENT},
      {"read: unknown id", kstn_ses_read(kUnknown, buf, 4, 0), 0},
      {"write: id 0", kstn_ses_write(0, "x", 1, 0), KSTN_ERR_ARGUMENT},
      {"write: null data", kstn_ses_write(kUnknown, nullptr, 1, 0), KSTN_ERR_ARGUMENT},
      {"write: len 0", kstn_ses_write(kUnknown, "x", 0, 0), KSTN_ERR_ARGUMENT},
      {"write: len -3", kstn_ses_write(kUnknown, "x", -3, 0), KSTN_ERR_ARGUMENT},
      {"write: len 65536", kstn_ses_write(kUnknown, big.data(), 65536, 0), KSTN_ERR_ARGUMENT},
      {"write: len 65535, unknown id", kstn_ses_write(kUnknown, big.data(), 65535, 0), 0},
      {"pemo_send: id 0", kstn_pemo_send(0, 1, "x", 1, 0), KSTN_ERR_ARGUMENT},
      {"pemo_send: null data", kstn_pemo_send(kUnknown, 1, nullptr, 1, 0), KSTN_ERR_ARGUMENT},
      {"pemo_send: len 0", kstn_pemo_send(kUnknown, 1, "x", 0, 0), KSTN_ERR_ARGUMENT},
      {"pemo_send: len -1", kstn_pemo_send(kUnknown, 1, "x", -1, 0), KSTN_ERR_ARGUMENT},
      {"pemo_send: len 65532", kstn_pemo_send(kUnknown, 1, big.data(), 65532, 0),
       KSTN_ERR_ARGUMENT},
      {"pemo_send: len 65531, unknown id", kstn_pemo_send(kUnknown, 1, big.data(), 65531, 0),
       0},
      {"pemo_recv: id 0", kstn_pemo_recv(0, &command, buf, 4, 0), KSTN_ERR_ARGUMENT},
      {"pemo_recv: null command", kstn_pemo_recv(kUnknown, nullptr, buf, 4, 0),
       KSTN_ERR_ARGUMENT},
      {"pemo_recv: null buffer", kstn_pemo_recv(kUnknown, &command, nullptr, 4, 0),
       KSTN_ERR_ARGUMENT},
      {"pemo_recv: size 0", kstn_pemo_recv(kUnknown, &command, buf, 0, 0), KSTN_ERR_ARGUMENT},
      {"pemo_recv: size -8", kstn_pemo_recv(kUnknown, &command, buf, -8, 0),
       KSTN_ERR_ARGUMENT},
      {"pemo_recv: unknown id", kstn_pemo_recv(kUnknown, &command, buf, 4, 0), 0},
      {"check: null capacity", kstn_ses_check(kUnknown, nullptr), KSTN_ERR_ARGUMENT},
      {"close: id 0", kstn_ses_close(0), KSTN_ERR_ARGUMENT},
      {"close: unknown id", kstn_ses_close(kUnknown), 1},
  };
  for (const Case &c : cases) EXPECT_EQ(c.result, c.want) << c.what;
}

TEST_F(Kstn, ClearbufAnswersZeroForAnyId) {
  KstnInitParam p = KstnParam(32100, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  int fd = ConnectAdmitted(32100, kGid);
  ASSERT_GE(fd, 0);
  int live = OnlySessionId();
  ASSERT_GT(live, 0);
  for (int id : {0, -7, live, live + 1000, 0x7fffffff}) EXPECT_EQ(kstn_ses_clearbuf(id), 0) << id;
  close(fd);
}

TEST_F(Kstn, ConnectionIdsContinueAcrossDestroyAndInit) {
  KstnInitParam p = KstnParam(32200, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  int a_fd = ConnectAdmitted(32200, kGid);
  ASSERT_GE(a_fd, 0);
  int a = OnlySessionId();
  ASSERT_GT(a, 0);
  // The ID names this client: data written to it arrives there as TLV 437.
  ASSERT_EQ(kstn_ses_write(a, "ping", 4, 1000), 4);
  const std::vector<uint8_t> want = {0, 0, 0, 12, 0, 0, 0, 0, 0xB5, 0x01, 4, 0, 'p', 'i', 'n', 'g'};
  EXPECT_EQ(ReadBytes(a_fd, want.size(), 3000), want);
  close(a_fd);

  kstn_destroy();
  ASSERT_EQ(kstn_init(&p), 0);
  int capacity = 0;
  EXPECT_EQ(kstn_ses_check(a, &capacity), 0) << "the old session survived kstn_destroy";
  int b_fd = ConnectAdmitted(32200, kGid);
  ASSERT_GE(b_fd, 0);
  int b = OnlySessionId();
  EXPECT_EQ(b, a + 1) << "connection IDs restarted or skipped";
  close(b_fd);
}

// ---------------------------------------------------------------- cycles

int CycleCount() {
  int n = 1000;
#ifdef P2P_TEST_EMULATED
  // Under the instruction-set emulator the threads reach their waits before
  // kstn_destroy, so each cycle waits out the service thread's 120 ms sleep.
  n = 300;
#endif
  if (const char *e = getenv("P2P_LIFECYCLE_CYCLES")) n = atoi(e);
  return n < 100 ? 100 : n;
}

TEST_F(Kstn, RepeatedCyclesLeaveNothingBehind) {
  KstnInitParam p = KstnParam(32300, kGid);
  // Warm-up: lazily created process-wide resources (the interface-query
  // socket, allocator arenas, thread stacks kept for reuse).
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(kstn_init(&p), 0);
    ASSERT_EQ(kstn_destroy(), 0);
  }
  int fds = CountFds();
  int threads = ThreadCount();
  long rss = RssKb();
  const int cycles = CycleCount();
  for (int i = 0; i < cycles; ++i) {
    ASSERT_EQ(kstn_init(&p), 0) << "cycle " << i;
    int client = -1;
    if (i % 100 == 0) {
      // Now and then the threads are well into their waits and a session is
      // open when the core goes down, not only freshly started. (Connections
      // the core closed first hold their port in TIME_WAIT, so a later cycle
      // may bind the next one.)
      client = ConnectAdmitted(kstn_bound_tcp_port(), kGid);
      EXPECT_GE(client, 0) << "cycle " << i;
      // Not a margin for an assertion: only lets the threads settle into
      // their waits before this cycle's destroy.
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    ASSERT_EQ(kstn_destroy(), 0) << "cycle " << i;
    if (client >= 0) {
      EXPECT_EQ(WaitPeerClose(client, 3000), PeerState::kClosed) << "cycle " << i;
      close(client);
    }
  }
  EXPECT_EQ(CountFds(), fds);
  // At most as many as after the warm-up: a joined thread can still show in
  // /proc for a moment, so the first count may hold one that is going.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threads; }, 10000))
      << ThreadCount() << " threads, " << threads << " before the cycles";
#if defined(P2P_TEST_EMULATED)
  // The user-mode emulator keeps about 170 KiB of its own per exited thread
  // (a bare create/join loop shows the same), so resident memory says nothing
  // about the core there.
  (void)rss;
#else
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer's quarantine keeps up to 256 MiB of freed blocks
  // resident by design (its leak checker covers real leaks at exit); every
  // cycle's threads (LAN discovery's among them) feed it.
  const long slack_kb = (256 + 32) * 1024;
#elif defined(__SANITIZE_THREAD__)
  const long slack_kb = 64 * 1024;  // shadow memory grows by design
#else
  const long slack_kb = 1024;
#endif
  EXPECT_LT(RssKb() - rss, slack_kb) << "resident memory grew over " << cycles << " cycles";
#endif
}

// ------------------------------------------------------ settings, state

TEST_F(Kstn, SetIfnameMessagesAndResults) {
  struct Case {
    const char *what;
    const char *name;
    int want;
    const char *message;
  };
  const std::string len31(31, 'e'), len32(32, 'e'), len40(40, 'e');
  const Case cases[] = {
      {"null", nullptr, 0, "ifname pointer is NULL!\n"},
      {"32 characters", len32.c_str(), 0, "ifname is too long!\n"},
      {"40 characters", len40.c_str(), 0, "ifname is too long!\n"},
      {"31 characters, unknown", len31.c_str(), 0, "Can not get the IP addr of this ifname!\n"},
      {"unknown", "nosuchif0", 0, "Can not get the IP addr of this ifname!\n"},
      {"loopback", "lo", 1, "Change ifname succeed! 127.0.0.1\n"},
  };
  for (const Case &c : cases) {
    setlocalifname("before0");
    p2ptest::OutputCapture capture;
    int r = kstn_set_ifname(c.name);
    std::string out = capture.Stop();
    EXPECT_EQ(r, c.want) << c.what;
    EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": got " << out;
    ASSERT_NE(getlocalifname(), nullptr);
    EXPECT_STREQ(getlocalifname(), c.want ? c.name : "before0") << c.what;
  }
}

TEST_F(Kstn, SetServerAddressAndPort) {
  struct Case {
    const char *host;
    int port;
    int want;
  };
  const Case idle[] = {
      {nullptr, 80, 1}, {"", 80, 1}, {"127.0.0.1", 0, 1}, {"127.0.0.1", 8080, 1},
      {"10.1.2.3", 1, 1},
  };
  for (const Case &c : idle)
    EXPECT_EQ(kstn_set_serveraddr_and_port(c.host, c.port), c.want)
        << (c.host ? c.host : "(null)") << ":" << c.port;
  KstnInitParam p = KstnParam(32400, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  EXPECT_EQ(kstn_set_serveraddr_and_port("127.0.0.1", 8080), 0);
  EXPECT_EQ(kstn_set_serveraddr_and_port(nullptr, 0), 0);
  kstn_destroy();
  EXPECT_EQ(kstn_set_serveraddr_and_port("127.0.0.1", 8080), 1);
}

// The SCT listening server, and with it the SCT engine, runs while the TCP
// port is the configured one plus at most 9, on UDP socket 1.
TEST_F(Kstn, SctListeningServerOnlyNearTheConfiguredPort) {
  struct Case {
    int blocked;  // ports configured .. configured + blocked - 1 held busy
    bool sct;
  } cases[] = {{0, true}, {9, true}, {10, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE("blocked " + std::to_string(c.blocked));
    PortBlocker blocked;
    if (c.blocked > 0) {
      ASSERT_TRUE(blocked.Block(32700, 32700 + c.blocked - 1));
    }
    KstnInitParam p = KstnParam(32700, kGid);
    ASSERT_EQ(kstn_init(&p), 0);
    EXPECT_EQ(kstn_bound_tcp_port(), 32700 + c.blocked);
    int fd = kstn_get_udpserver_sockfd();
    if (c.sct) {
      EXPECT_GT(fd, 0);
      struct sockaddr_in a;
      socklen_t len = sizeof a;
      ASSERT_EQ(getsockname(fd, (struct sockaddr *)&a, &len), 0);
      EXPECT_EQ(ntohs(a.sin_port), kstn_bound_udp_port(1)) << "not UDP socket 1";
    } else {
      EXPECT_EQ(fd, 0);
    }
    for (const char *name : {"udpserver", "recvworker", "sendworker", "patrolworker"})
      EXPECT_EQ(p2ptest::ThreadsNamedSettled(name, c.sct ? 1 : 0), c.sct ? 1 : 0) << name;
    kstn_destroy();
    EXPECT_EQ(kstn_get_udpserver_sockfd(), 0);
    for (const char *name : {"udpserver", "recvworker", "sendworker", "patrolworker"})
      EXPECT_EQ(p2ptest::ThreadsNamedSettled(name, 0), 0) << name << " outlived kstn_destroy";
  }
}

TEST_F(Kstn, StateEntriesWithoutTheirComponents) {
  KstnInitParam p = KstnParam(32500, kGid);
  ASSERT_EQ(kstn_init(&p), 0);
  _PushAlarm alarm;
  memset(&alarm, 0, sizeof alarm);
  alarm.type = 2;
  alarm.year = 2024;
  alarm.month = 5;
  alarm.day = 17;
  EXPECT_EQ(kstn_get_version(), 0x15010222);
  EXPECT_EQ(kstn_get_state_to_server(), 0);
  EXPECT_EQ(kstn_push_alarm(alarm), 0);
  EXPECT_EQ(kstn_push_alarm2("sub", 1, 2), 0);
  for (int type : {0, 1, 2, 3}) EXPECT_EQ(kstn_upload_Control(type), 1) << type;
  kstn_set_max_ses_allowed(0);
  kstn_set_max_ses_allowed(5);
  kstn_print_sessions();
  // Running components keep the limit they were created with.
  std::vector<int> clients;
  for (int i = 0; i < 6; ++i) {
    int fd = ConnectAdmitted(32500, kGid);
    EXPECT_GE(fd, 0) << "client " << i + 1;
    if (fd >= 0) clients.push_back(fd);
  }
  for (int fd : clients) close(fd);
}

// ---------------------------------------------------------------- UPnP

struct UpnpCase {
  const char *what;
  const char *device_id;
  std::vector<int> results;  // reports in order
  std::vector<int> told;     // what the relay link is told for each: 1, 0, -1 nothing
};

class KstnUpnp : public Kstn, public ::testing::WithParamInterface<UpnpCase> {};

TEST_P(KstnUpnp, ReportsTellTheRelayLink) {
  const UpnpCase &c = GetParam();
  KstnInitParam p = KstnParam(32600, c.device_id);
  ASSERT_EQ(kstn_init(&p), 0);
  ASSERT_EQ(c.results.size(), c.told.size());
  for (size_t i = 0; i < c.results.size(); ++i)
    EXPECT_EQ(kstn_upnp_report(c.results[i]), c.told[i])
        << c.what << ": report " << i << " (" << c.results[i] << ")";
  // The callback itself takes the same path (no relay link in this build).
  upnp_callback_func(nullptr, "127.0.0.1", 12);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KstnUpnp,
    ::testing::Values(
        UpnpCase{"first not mapped, then 12 each time", "DEVICE001", {12, 12, 12}, {-1, 0, 0}},
        UpnpCase{"first mapped, then the table",
                 "DEVICE001",
                 {3, 0, 15, 0, 0, -1, -1, -2, 5},
                 {1, -1, 0, 1, -1, 0, -1, 0, 1}},
        UpnpCase{"first mapped with 0", "DEVICE001", {0, 7, 0}, {1, 1, -1}},
        UpnpCase{"four-character ID: no first report", "ABCD", {12}, {0}}));

}  // namespace
