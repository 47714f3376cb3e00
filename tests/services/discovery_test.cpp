// LAN discovery over veth pairs: the device is this test process (its own
// network namespace), the searching clients live in a second namespace
// joined to it by veth pairs "dsc0"/"cli0" (10.202.0.0/24) and, for the
// interface switch, "dsc1"/"cli1" (10.202.1.0/24). A client sends on the
// group 235.10.10.10:1500 with its veth address as multicast interface.
//
// That a datagram got no answer is judged without a fixed pause: after it,
// a second client socket sends a search that every device answers; the
// device handles the datagrams on the group in order, so once that answer
// is in, the first one has been handled too.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "QMBase/qm_socket.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/kstn_internal.h"
#include "services/discovery/qmdiscovery.h"
#include "tests/services/discovery_client.h"
#include "tests/services/discovery_wire.h"
#include "tests/support/fake_device.h"
#include "tests/support/kstn_param.h"
#include "tests/support/netns.h"
#include "tests/support/output_capture.h"
#include "tests/support/tool_command.h"
#include "tests/support/veth_peer.h"
#include "tests/support/wait.h"

namespace {

using p2ptest::AwaitAnswer;
using p2ptest::Bytes;
using p2ptest::Client;
using p2ptest::Ip;
using p2ptest::MonoMs;
using p2ptest::WaitUntil;

const char kId[] = "KSTNTEST00001";
const char kDevAddr0[] = "10.202.0.1";
const char kCliAddr0[] = "10.202.0.2";
const char kDevAddr1[] = "10.202.1.1";
const char kCliAddr1[] = "10.202.1.2";

// The devices on which this namespace has joined 235.10.10.10.
std::set<std::string> GroupDevices() {
  std::ifstream in("/proc/net/igmp");
  std::set<std::string> devs;
  std::string line, dev;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != '\t' && line[0] != ' ') {
      // "Idx\tDevice    : Count ..." heads each device.
      std::istringstream s(line);
      std::string idx;
      s >> idx >> dev;
      continue;
    }
    std::istringstream s(line);
    std::string group;
    s >> group;
    // The group as the kernel prints the address's 32 bits.
    if (group == "0A0A0AEB" || group == "EB0A0A0A") devs.insert(dev);
  }
  return devs;
}

bool Joined(const std::string &dev) { return GroupDevices().count(dev) != 0; }

// Whether this process can choose a socket's multicast interface. The
// user-mode emulator that runs the cross-built tests refuses the option
// outright (ENOPROTOOPT) and the device treats that as a failed set-up, as
// it must on a real system; there the tests over the veth pairs cannot run.
bool MulticastInterfaceSettable() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  struct in_addr lo;
  inet_pton(AF_INET, "127.0.0.1", &lo);
  bool ok = setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo) == 0 ||
            errno != ENOPROTOOPT;
  close(fd);
  return ok;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    lan_ = MulticastInterfaceSettable();
    std::string why;
    ASSERT_TRUE(peer_.Start(&why)) << why;
    ASSERT_TRUE(peer_.AddPair("dsc0", "10.202.0.1/24", "cli0", "10.202.0.2/24", &why)) << why;
    kstn_set_destroyflag(0);
    setlocalifname("dsc0");
  }
  void TearDown() override {
    qmdiscovery_destroy(ctx_);
    ctx_ = nullptr;
    qm_test_ifname_reset();
  }

  static qmdiscoveryparam Param(const std::string &id, const char *ifname, uint16_t tcp,
                                uint16_t udp) {
    qmdiscoveryparam p;
    memset(&p, 0, sizeof p);
    p.tcp_port = tcp;
    p.udp_port = udp;
    memcpy(p.device_id, id.data(), std::min(id.size(), sizeof p.device_id));
    snprintf(p.ifname, sizeof p.ifname, "%s", ifname);
    return p;
  }
  void Start(const std::string &id, const char *ifname = "dsc0", uint16_t tcp = 15961,
             uint16_t udp = 23456) {
    ctx_ = qmdiscovery_init(Param(id, ifname, tcp, udp));
  }

  p2ptest::VethPeer peer_;
  qmdiscoveryctx *ctx_ = nullptr;
  bool lan_ = true;  // searches can be answered here
};

// The tests that need the device to answer over the veth pairs.
#define REQUIRE_LAN()                                                                   \
  do {                                                                                  \
    if (!lan_)                                                                          \
      GTEST_SKIP() << "IP_MULTICAST_IF is refused here (ENOPROTOOPT): the emulator does " \
                      "not carry the option";                                           \
  } while (0)

TEST_F(DiscoveryTest, EveryKindOfDatagramOnTheGroup) {
  REQUIRE_LAN();
  Start(kId);
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 10000).empty()) << "the device never answered";
  for (const p2ptest::SearchCase &c : p2ptest::SearchCases(kId)) {
    SCOPED_TRACE(c.name);
    Client asker(&peer_, kCliAddr0), probe(&peer_, kCliAddr0);
    ASSERT_TRUE(asker.ok() && probe.ok());
    ASSERT_TRUE(asker.Send(c.datagram));
    ASSERT_TRUE(probe.Send(p2ptest::SearchAll()));
    Bytes reply;
    ASSERT_TRUE(probe.Recv(p2ptest::ScaledMs(5000), &reply)) << "the probe got no answer";
    Bytes got;
    bool answered = asker.Recv(0, &got);
    EXPECT_EQ(answered, c.expected == 1);
    if (answered) {
      EXPECT_EQ(got, p2ptest::ExpectedReply(kId, 23456, 15961, kDevAddr0));
    }
  }
}

TEST_F(DiscoveryTest, ReplyComesFromTheSeparateSocketWithTheAddressOfReplyTime) {
  REQUIRE_LAN();
  Start(kId);
  struct sockaddr_in from;
  Bytes reply = AwaitAnswer(&peer_, kCliAddr0, 10000, &from);
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply, p2ptest::ExpectedReply(kId, 23456, 15961, kDevAddr0));
  EXPECT_EQ(Ip(from), kDevAddr0);
  EXPECT_NE(ntohs(from.sin_port), 1500) << "the reply must not come from the group's socket";

  // A search with the exact ID from another port is answered to that port.
  Client c(&peer_, kCliAddr0);
  ASSERT_TRUE(c.Send(p2ptest::Search(kId)));
  Bytes got;
  struct sockaddr_in from2;
  ASSERT_TRUE(c.Recv(p2ptest::ScaledMs(5000), &got, &from2));
  EXPECT_EQ(got, reply);
  EXPECT_EQ(from2.sin_port, from.sin_port) << "one reply socket for the whole set-up";

  // The address in the reply is read when the reply is made: after a
  // change of the interface's address the next reply carries the new one.
  std::string why;
  ASSERT_EQ(p2ptest::RunCommand({"ip", "addr", "del", "10.202.0.1/24", "dev", "dsc0"}), 0);
  ASSERT_EQ(p2ptest::RunCommand({"ip", "addr", "add", "10.202.0.7/24", "dev", "dsc0"}), 0);
  Bytes moved;
  ASSERT_TRUE(WaitUntil(
      [&] {
        moved = AwaitAnswer(&peer_, kCliAddr0, 1000);
        return moved == p2ptest::ExpectedReply(kId, 23456, 15961, "10.202.0.7");
      },
      10000, 0))
      << "last answer: " << ::testing::PrintToString(moved);
}

TEST_F(DiscoveryTest, UnusableDeviceIdEndsTheThreadAtOnce) {
  const std::string cases[] = {"", std::string(32, 'D')};
  for (const std::string &id : cases) {
    SCOPED_TRACE(id.size());
    int64_t t0 = MonoMs();
    Start(id);
    ASSERT_TRUE(WaitUntil([&] { return !qm_worker_running(&ctx_->worker); }, 5000));
    printf("device ID of %zu characters: thread ended after %lld ms\n", id.size(),
           (long long)(MonoMs() - t0));
    EXPECT_TRUE(GroupDevices().empty());
    EXPECT_EQ(qmdiscovery_destroy(ctx_), 1);
  }
  EXPECT_EQ(qmdiscovery_destroy(nullptr), 0);
}

TEST_F(DiscoveryTest, StopAndTheDestroyFlagEndTheThread) {
  REQUIRE_LAN();
  Start(kId);
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 10000).empty());
  int64_t t0 = MonoMs();
  qmdiscovery_stop(ctx_);
  ASSERT_TRUE(WaitUntil([&] { return !qm_worker_running(&ctx_->worker); }, 5000));
  printf("stop: thread ended after %lld ms\n", (long long)(MonoMs() - t0));
  qmdiscovery_destroy(ctx_);
  EXPECT_FALSE(Joined("dsc0")) << "the multicast socket outlived the thread";

  Start(kId);
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 10000).empty()) << "a second start serves again";
  kstn_set_destroyflag(1);
  ASSERT_TRUE(WaitUntil([&] { return !qm_worker_running(&ctx_->worker); }, 5000));
  kstn_set_destroyflag(0);
}

TEST_F(DiscoveryTest, NoInterfaceNameIsWaitedOutNotACrash) {
  REQUIRE_LAN();
  Start(kId);
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 10000).empty());
  // The process-wide name goes away while the thread serves: it leaves
  // the set-up and waits for a name, then serves again.
  qm_test_ifname_reset();
  ASSERT_TRUE(WaitUntil([] { return !Joined("dsc0"); }, 5000));
  setlocalifname("dsc0");
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 15000).empty());

  // Started with no process-wide name at all.
  qmdiscovery_destroy(ctx_);
  qm_test_ifname_reset();
  Start(kId, "");
  ASSERT_TRUE(qm_worker_running(&ctx_->worker));
  setlocalifname("dsc0");
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 15000).empty());
}

// Descriptors: none of the process's may be made while only one is free.
class FdLimit {
 public:
  // Leaves exactly one descriptor number free below the limit.
  bool LeaveOneFree() {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return false;
    int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowest < 0) return false;
    close(lowest);
    struct rlimit r = saved_;
    r.rlim_cur = (rlim_t)lowest + 1;
    if (setrlimit(RLIMIT_NOFILE, &r) != 0) return false;
    set_ = true;
    return true;
  }
  void Restore() {
    if (set_) setrlimit(RLIMIT_NOFILE, &saved_);
    set_ = false;
  }
  ~FdLimit() { Restore(); }

 private:
  struct rlimit saved_;
  bool set_ = false;
};

TEST_F(DiscoveryTest, FailedReplySocketIsRetriedNotUsed) {
  REQUIRE_LAN();
  // Everything this test needs while the limit holds is made before it: the
  // interface query's own socket, the client, and a reader of the captured
  // log lines (a second description of the capture's file, read with pread).
  char ip[32] = {0};
  ASSERT_TRUE(GetLocalIPByName(ip));
  Client asker(&peer_, kCliAddr0);
  ASSERT_TRUE(asker.ok());
  p2ptest::OutputCapture out;
  int log_fd = open("/proc/self/fd/1", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  auto logged = [&](const char *text) {
    fflush(stdout);
    char buf[65536];
    ssize_t n = pread(log_fd, buf, sizeof buf - 1, 0);
    if (n <= 0) return false;
    buf[n] = '\0';
    return strstr(buf, text) != nullptr;
  };
  qmdiscoveryparam param = Param(kId, "dsc0", 15961, 23456);
  FdLimit limit;
  ASSERT_TRUE(limit.LeaveOneFree());
  // The multicast socket takes the free descriptor; the reply socket finds
  // none. Nothing but plain calls until the limit is lifted: the undefined-
  // behaviour sanitizer's type check on a member call needs a descriptor.
  qmdiscoveryctx *ctx = qmdiscovery_init(param);
  bool failed =
      WaitUntil([&] { return logged("qmdiscovery reply socket creation failure!"); }, 10000);
  limit.Restore();
  ctx_ = ctx;
  close(log_fd);
  ASSERT_TRUE(failed) << out.Text();
  Bytes reply;
  ASSERT_TRUE(WaitUntil([&] { return asker.Send(p2ptest::Search(kId)) && asker.Recv(200, &reply); },
                        15000, 0))
      << "the device never answered once a reply socket could be had";
  EXPECT_EQ(reply, p2ptest::ExpectedReply(kId, 23456, 15961, kDevAddr0));
  EXPECT_EQ(out.Stop().find("send error...."), std::string::npos);
}

// The embedding application's test entry runs discovery until the core's
// destroy flag ends it.
TEST_F(DiscoveryTest, TestEntryReturnsOnceTheThreadEnds) {
  std::atomic<int> result{-1};
  std::thread entry([&] { result = qmdiscovery_uint_test(); });
  bool ran = WaitUntil(
      [] {
        char name[32];
        return qm_localifname_copy(name, sizeof name) && strcmp(name, "ra0") == 0;
      },
      5000);
  kstn_set_destroyflag(1);
  entry.join();
  kstn_set_destroyflag(0);
  EXPECT_TRUE(ran);
  EXPECT_EQ(result.load(), 1);
}

// The core starts LAN discovery with its bound ports and the record's
// interface, switches it with kstn_set_ifname and ends it in kstn_destroy.
TEST_F(DiscoveryTest, CoreServesDiscoveryAndSwitchesInterface) {
  REQUIRE_LAN();
  std::string why;
  ASSERT_TRUE(peer_.AddPair("dsc1", "10.202.1.1/24", "cli1", "10.202.1.2/24", &why)) << why;
  fakedev::Reset();
  KstnInitParam p = p2ptest::KstnParam(16100, "KSTNCORE00042");
  snprintf(p.ifname, sizeof p.ifname, "dsc0");
  ASSERT_EQ(kstn_init(&p), 0);
  const uint16_t tcp = kstn_bound_tcp_port(), udp = kstn_bound_udp_port(1);
  Bytes want0 = p2ptest::ExpectedReply("KSTNCORE00042", udp, tcp, kDevAddr0);
  EXPECT_EQ(AwaitAnswer(&peer_, kCliAddr0, 10000), want0);
  EXPECT_EQ(GroupDevices(), std::set<std::string>{"dsc0"});

  int64_t t0 = MonoMs();
  ASSERT_EQ(kstn_set_ifname("dsc1"), 1);
  ASSERT_TRUE(WaitUntil([] { return !Joined("dsc0"); }, 5000));
  int64_t left = MonoMs() - t0;
  ASSERT_TRUE(WaitUntil([] { return Joined("dsc1"); }, 10000));
  int64_t joined = MonoMs() - t0;
  printf("interface switch: old set-up left after %lld ms, group joined on the new one after "
         "%lld ms\n",
         (long long)left, (long long)joined);
  EXPECT_EQ(AwaitAnswer(&peer_, kCliAddr1, 10000),
            p2ptest::ExpectedReply("KSTNCORE00042", udp, tcp, kDevAddr1));

  // Names the core refuses leave discovery where it is.
  EXPECT_EQ(kstn_set_ifname(nullptr), 0);
  EXPECT_EQ(kstn_set_ifname("nosuch0"), 0);
  EXPECT_EQ(GroupDevices(), std::set<std::string>{"dsc1"});

  kstn_destroy();
  EXPECT_TRUE(GroupDevices().empty()) << "discovery outlived kstn_destroy";
}

// The client tool's search prints each device that answers.
TEST_F(DiscoveryTest, ClientToolDiscoversTheDevice) {
  REQUIRE_LAN();
  Start(kId, "dsc0", 15961, 23456);
  ASSERT_FALSE(AwaitAnswer(&peer_, kCliAddr0, 10000).empty());
  std::vector<std::string> argv =
      p2ptest::ToolCommand(P2P_CLIENT_TOOL, {"--discover", "-i", kCliAddr0, "-t", "2"});
  std::string out;
  EXPECT_EQ(peer_.RunInPeer(argv, &out), 0) << out;
  EXPECT_NE(out.find(std::string("device ") + kId + " address " + kDevAddr0 +
                     " tcp_port 15961 udp_port 23456"),
            std::string::npos)
      << out;

  // A search for another ID finds nothing and says so in its status.
  argv.push_back("OTHERDEV0000042");
  EXPECT_EQ(peer_.RunInPeer(argv, &out), 1) << out;
  EXPECT_EQ(out.find(" tcp_port "), std::string::npos) << out;
  EXPECT_NE(out.find("no device answered"), std::string::npos) << out;
}

}  // namespace
