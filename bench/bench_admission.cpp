// Admission under many short connections, printed, not asserted: clients
// connect, wait up to 3 s for the 44-byte identity notice (or the
// too-many-sessions reply) and close, over and over, from several threads at
// once. For every run it prints how the connections fared and where the
// misses come from:
//   - notice: the identity notice came within 3 s;
//   - refused: the too-many-sessions reply came instead;
//   - none in 3 s: nothing came, split by whether connect() itself took a
//     second or more (the handshake was retransmitted: the listening
//     socket's accept queue was full) or was quick (the connection waited
//     in the accept queue, or the acceptor was busy);
//   - the kernel's own counts of handshakes dropped at the listening socket
//     (TcpExt ListenOverflows and ListenDrops of the namespace), and how
//     long the connections waited for their first byte.
// A fraction of the clients may close right after connecting, as the
// "connect/close" half of a cycle test does.
//
// Usage: bench_admission [cycles [threads [percent_closing_at_once]]]
// Without arguments it runs a small table of cases. Runs in a network
// namespace of its own (port 47300) when it can make one.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/netns.h"

namespace {

using p2ptest::MonoMs;

// One TcpExt counter of this namespace, -1 when it cannot be read.
long TcpExt(const char *name) {
  std::ifstream f("/proc/net/netstat");
  std::string names, values;
  while (std::getline(f, names) && std::getline(f, values)) {
    if (names.compare(0, 7, "TcpExt:") != 0) continue;
    std::istringstream n(names), v(values);
    std::string key, val;
    while (n >> key && v >> val)
      if (key == name) return atol(val.c_str());
  }
  return -1;
}

enum Outcome { kNotice, kRefused, kNoneSlowConnect, kNoneQuickConnect, kConnectFailed, kOutcomes };

struct Result {
  long counts[kOutcomes] = {0, 0, 0, 0, 0};
  std::vector<double> first_byte_ms;  // connect start to the first byte
};

// Connects with a deadline; the file descriptor or -1, and the time connect
// took in *took_ms.
int ConnectTimed(uint16_t port, int deadline_ms, int64_t *took_ms) {
  int64_t t0 = MonoMs();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, (struct sockaddr *)&a, sizeof a);
  if (rc != 0 && errno == EINPROGRESS) {
    struct pollfd p = {fd, POLLOUT, 0};
    int err = 0;
    socklen_t l = sizeof err;
    if (poll(&p, 1, deadline_ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) == 0 &&
        err == 0)
      rc = 0;
  }
  *took_ms = MonoMs() - t0;
  if (rc != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Waits up to ms for the first 16 bytes: kNotice, kRefused or -1 for none.
int FirstReply(int fd, int ms) {
  uint8_t buf[16];
  size_t have = 0;
  int64_t end = MonoMs() + ms;
  while (have < sizeof buf) {
    int64_t left = end - MonoMs();
    if (left <= 0) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, (int)left) <= 0) return -1;
    ssize_t r = recv(fd, buf + have, sizeof buf - have, 0);
    if (r <= 0) return -1;
    have += (size_t)r;
  }
  // The notice's head: length 40, TLV 463; the refusal: length 12, TLV 42.
  if (buf[3] == 40 && buf[8] == 0xCF && buf[9] == 0x01) return kNotice;
  if (buf[3] == 12 && buf[8] == 42) return kRefused;
  return -1;
}

Result Run(uint16_t port, int cycles, int threads, int percent_closing) {
  std::atomic<int> next{0};
  std::vector<Result> per(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      Result &r = per[t];
      for (int i = next++; i < cycles; i = next++) {
        bool closes_at_once = (i % 100) < percent_closing;
        int64_t t0 = MonoMs();
        int64_t took = 0;
        int fd = ConnectTimed(port, 5000, &took);
        if (fd < 0) {
          if (!closes_at_once) r.counts[kConnectFailed]++;
          continue;
        }
        if (closes_at_once) {
          close(fd);
          continue;
        }
        int got = FirstReply(fd, 3000);
        if (got == kNotice || got == kRefused) {
          r.counts[got]++;
          r.first_byte_ms.push_back((double)(MonoMs() - t0));
        } else {
          r.counts[took >= 900 ? kNoneSlowConnect : kNoneQuickConnect]++;
        }
        close(fd);
      }
    });
  }
  for (std::thread &th : pool) th.join();
  Result all;
  for (const Result &r : per) {
    for (int k = 0; k < kOutcomes; ++k) all.counts[k] += r.counts[k];
    all.first_byte_ms.insert(all.first_byte_ms.end(), r.first_byte_ms.begin(),
                             r.first_byte_ms.end());
  }
  return all;
}

void Case(int cycles, int threads, int percent_closing) {
  const uint16_t port = 47300;
  KstnInitParam p = p2ptest::KstnParam(port, "BENCHADMIT1");
  fakedev::Reset();
  if (kstn_init(&p) != 0) {
    fprintf(stderr, "kstn_init failed\n");
    return;
  }
  uint16_t bound = kstn_bound_tcp_port();
  long overflows = TcpExt("ListenOverflows");
  long drops = TcpExt("ListenDrops");
  int64_t t0 = MonoMs();
  Result r = Run(bound, cycles, threads, percent_closing);
  double seconds = (double)(MonoMs() - t0) / 1000.0;
  overflows = TcpExt("ListenOverflows") - overflows;
  drops = TcpExt("ListenDrops") - drops;
  kstn_destroy();

  long waited = r.counts[kNotice] + r.counts[kRefused] + r.counts[kNoneSlowConnect] +
                r.counts[kNoneQuickConnect] + r.counts[kConnectFailed];
  long none = r.counts[kNoneSlowConnect] + r.counts[kNoneQuickConnect] + r.counts[kConnectFailed];
  std::vector<double> v = r.first_byte_ms;
  std::sort(v.begin(), v.end());
  fprintf(stderr,
          "%5d cycles, %2d threads, %3d%% close at once: %5.1f s; of %ld that waited: "
          "notice %ld, refused %ld, none in 3 s %ld (%.1f %%: %ld after a connect of >= 1 s, %ld "
          "after a quick connect, %ld connect failed); listen overflows %ld, drops %ld; first "
          "byte median %.0f ms, p99 %.0f ms, max %.0f ms\n",
          cycles, threads, percent_closing, seconds, waited, r.counts[kNotice],
          r.counts[kRefused], none, waited ? 100.0 * (double)none / (double)waited : 0.0,
          r.counts[kNoneSlowConnect], r.counts[kNoneQuickConnect], r.counts[kConnectFailed],
          overflows, drops, v.empty() ? 0.0 : bench::Percentile(v, 50),
          v.empty() ? 0.0 : bench::Percentile(v, 99), v.empty() ? 0.0 : v.back());
}

}  // namespace

int main(int argc, char **argv) {
  std::string why;
  bool own_netns = p2ptest::EnterPrivateNetns(&why);
  if (!freopen("/dev/null", "w", stdout)) return 1;
  if (!own_netns) fprintf(stderr, "(no network namespace of its own: %s)\n", why.c_str());
  if (argc > 1) {
    Case(atoi(argv[1]), argc > 2 ? atoi(argv[2]) : 8, argc > 3 ? atoi(argv[3]) : 50);
    return 0;
  }
  for (int threads : {1, 4, 8, 16, 32}) Case(5000, threads, 50);
  Case(5000, 8, 0);
  return 0;
}
