// The shared test harness: the private network namespace and test time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QMBase/qm_time.h"
#include "tests/support/netns.h"
#include "tests/support/test_clock.h"

namespace {

int bind_udp(const char *ip, int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Netns, FixedPortsAndExtraLoopbackAddressesAreOurs) {
  P2P_REQUIRE_NETNS();
  // Port 53 on several loopback addresses at once: only possible because the
  // namespace is ours alone.
  int a = bind_udp("127.0.0.1", 53);
  int b = bind_udp("127.0.0.2", 53);
  int c = bind_udp("127.0.0.3", 53);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  const char msg[] = "ping";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "127.0.0.3", &to.sin_addr);
  ASSERT_EQ(sendto(a, msg, sizeof msg, 0, (sockaddr *)&to, sizeof to), (ssize_t)sizeof msg);
  char buf[16];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ASSERT_EQ(recvfrom(c, buf, sizeof buf, 0, (sockaddr *)&from, &fl), (ssize_t)sizeof msg);
  EXPECT_EQ(from.sin_addr.s_addr, htonl(0x7f000001));
  close(a);
  close(b);
  close(c);
}

TEST(Netns, ClientSocketsNeverTakeTheFixedTestPorts) {
  P2P_REQUIRE_NETNS();
  // The ephemeral range lies above every fixed port of the tests: a client
  // socket left open by one test cannot hold a port a later server binds.
  for (int i = 0; i < 200; ++i) {
    int fd = bind_udp("127.0.0.1", 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(fd, (sockaddr *)&a, &n), 0);
    int port = ntohs(a.sin_port);
    close(fd);
    ASSERT_GE(port, 61000);
    ASSERT_LE(port, 63999);
  }
}

TEST(Netns, NoRouteLeavesTheNamespace) {
  P2P_REQUIRE_NETNS();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  inet_pton(AF_INET, "8.8.8.8", &to.sin_addr);
  EXPECT_LT(sendto(fd, "x", 1, 0, (sockaddr *)&to, sizeof to), 0);
  close(fd);
}

TEST(TestClock, AdvancesMonotonicReadersOnly) {
  int64_t ns0, us0;
  timespec real0;
  get64systime(&ns0);
  get64nowtime(&us0);
  getrealtimespec(&real0);
  {
    p2ptest::TestClock clock;
    clock.AdvanceSeconds(30);
    int64_t ns1, us1;
    timeval tv;
    get64systime(&ns1);
    get64nowtime(&us1);
    getsystimeofday(&tv);
    EXPECT_GE(ns1 - ns0, 30LL * 1000000000);
    EXPECT_GE(us1 - us0, 30LL * 1000000);
    EXPECT_GE((int64_t)tv.tv_sec * 1000000 + tv.tv_usec - us0, 30LL * 1000000);
    timespec real1;
    getrealtimespec(&real1);
    EXPECT_LT(real1.tv_sec - real0.tv_sec, 5);
  }
  int64_t ns2;
  get64systime(&ns2);
  EXPECT_LT(ns2 - ns0, 5LL * 1000000000) << "offset must go with the TestClock";
}

}  // namespace
