// Figures of the core's lifecycle and TCP admission, printed, not asserted:
//   - time from connect() to the complete 44-byte identity notice;
//   - time of one kstn_init / kstn_destroy cycle;
//   - the session service pass with 16 idle sessions, seen from outside as
//     the time a probe waits for the session-manager lock (the service thread
//     holds it for a whole pass).
// Runs on loopback in the machine's network namespace, on ports 47100 and up.
// The core's log goes to standard output, which is silenced; figures go to
// standard error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_session.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/kstn_param.h"

namespace {

using Clock = std::chrono::steady_clock;

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

KstnInitParam Param(uint16_t port) { return p2ptest::KstnParam(port, "BENCHDEV1"); }

using srvtest::ConnectLoopback;

bool ReadN(int fd, size_t n, int timeout_ms) {
  char buf[64];
  size_t have = 0;
  while (have < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - have), 0);
    if (r <= 0) return false;
    have += (size_t)r;
  }
  return true;
}

struct Stats {
  double median, p90, max, mean;
};

Stats Summarise(std::vector<double> v) {
  Stats s = {0, 0, 0, 0};
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.median = bench::Percentile(v, 50);
  s.p90 = bench::Percentile(v, 90);
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / (double)v.size();
  return s;
}

void Print(const char *what, const char *unit, const Stats &s, size_t n) {
  fprintf(stderr, "%-46s n=%-5zu median %9.1f  p90 %9.1f  max %9.1f  mean %9.1f %s\n", what, n,
         s.median, s.p90, s.max, s.mean, unit);
}

void ConnectToNotice() {
  const uint16_t port = 47100;
  KstnInitParam p = Param(port);
  if (kstn_init(&p) != 0) {
    fprintf(stderr, "connect to notice: kstn_init failed\n");
    return;
  }
  uint16_t bound = kstn_bound_tcp_port();
  std::vector<double> us;
  // Batches below the session limit; the closed sessions are deleted by the
  // service thread between batches.
  for (int batch = 0; batch < 20; ++batch) {
    std::vector<int> fds;
    for (int i = 0; i < 10; ++i) {
      Clock::time_point t0 = Clock::now();
      int fd = ConnectLoopback(bound);
      if (fd < 0) continue;
      if (ReadN(fd, 44, 3000)) us.push_back(Us(Clock::now() - t0));
      fds.push_back(fd);
    }
    for (int fd : fds) close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  kstn_destroy();
  Print("connect -> 44-byte identity notice", "us", Summarise(us), us.size());
}

void InitDestroyCycle() {
  KstnInitParam p = Param(47200);
  std::vector<double> init_us, destroy_us, cycle_us;
  for (int i = 0; i < 300; ++i) {
    Clock::time_point t0 = Clock::now();
    if (kstn_init(&p) != 0) {
      fprintf(stderr, "init/destroy: kstn_init failed in cycle %d\n", i);
      return;
    }
    Clock::time_point t1 = Clock::now();
    kstn_destroy();
    Clock::time_point t2 = Clock::now();
    init_us.push_back(Us(t1 - t0));
    destroy_us.push_back(Us(t2 - t1));
    cycle_us.push_back(Us(t2 - t0));
  }
  Print("kstn_init", "us", Summarise(init_us), init_us.size());
  Print("kstn_destroy (right after init)", "us", Summarise(destroy_us), destroy_us.size());
  Print("kstn_init + kstn_destroy", "us", Summarise(cycle_us), cycle_us.size());

  // The same with the threads settled into their waits first.
  std::vector<double> settled;
  for (int i = 0; i < 30; ++i) {
    if (kstn_init(&p) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Clock::time_point t0 = Clock::now();
    kstn_destroy();
    settled.push_back(Us(Clock::now() - t0));
  }
  Print("kstn_destroy (threads idle in their waits)", "us", Summarise(settled), settled.size());
}

// Waits of a probe for the manager lock, as the largest wait of each
// 120 ms window (one service pass per window).
std::vector<double> LockWaits(int seconds) {
  std::vector<double> window_max;
  Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    Clock::time_point window_end = Clock::now() + std::chrono::milliseconds(120);
    double worst = 0;
    while (Clock::now() < window_end) {
      Clock::time_point t0 = Clock::now();
      if (!sesmgr_instance(QM_OP_LOCK, nullptr, nullptr)) return window_max;
      double w = Us(Clock::now() - t0);
      sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
      worst = std::max(worst, w);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    window_max.push_back(worst);
  }
  return window_max;
}

void ServicePass() {
  KstnInitParam p = Param(47300);
  if (kstn_init(&p) != 0) {
    fprintf(stderr, "service pass: kstn_init failed\n");
    return;
  }
  uint16_t bound = kstn_bound_tcp_port();
  std::vector<double> idle = LockWaits(3);
  std::vector<int> fds;
  for (int i = 0; i < 16; ++i) {
    int fd = ConnectLoopback(bound);
    if (fd >= 0 && ReadN(fd, 44, 3000)) fds.push_back(fd);
  }
  std::vector<double> busy = LockWaits(3);
  kstn_destroy();
  for (int fd : fds) close(fd);
  Print("manager lock wait per 120 ms, no sessions", "us", Summarise(idle), idle.size());
  char what[80];
  snprintf(what, sizeof what, "manager lock wait per 120 ms, %zu idle sessions", fds.size());
  Print(what, "us", Summarise(busy), busy.size());
  fprintf(stderr, "  (the largest wait per window approximates one service pass; the probe\n"
         "   also waits for the acceptor and its own scheduling)\n");
}

}  // namespace

int main() {
  // The core logs every step on standard output; the figures go to standard
  // error so that they stay readable.
  if (!freopen("/dev/null", "w", stdout)) return 1;
  ConnectToNotice();
  InitDestroyCycle();
  ServicePass();
  return 0;
}
