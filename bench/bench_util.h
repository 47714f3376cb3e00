#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

// What every benchmark measures with: the monotonic clock, the process's
// CPU time, and percentiles of a sample.

#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace bench {

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

inline double NowMs() { return (double)NowNs() / 1e6; }

// User and system CPU time of who (RUSAGE_SELF, RUSAGE_THREAD) in microseconds.
inline int64_t CpuUs(int who) {
  rusage u;
  if (getrusage(who, &u) != 0) return 0;
  return (int64_t)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
         u.ru_stime.tv_usec;
}

// The value at percent of a sorted, non-empty sample: index n * percent /
// 100, the last value at most.
template <typename T>
T Percentile(const std::vector<T> &sorted, unsigned percent) {
  return sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)];
}

// The start of a benchmark's main: a network namespace of its own where it
// can have one (said on standard error when not) and, with quiet_stdout, the
// library's log lines kept off standard output so that the figures on
// standard error stay readable. False when standard output could not be
// redirected.
inline bool StartBenchmark(bool quiet_stdout) {
  std::string why;
  bool own_netns = p2ptest::EnterPrivateNetns(&why);
  if (quiet_stdout && !freopen("/dev/null", "w", stdout)) return false;
  if (!own_netns) fprintf(stderr, "(no network namespace of its own: %s)\n", why.c_str());
  return true;
}

}  // namespace bench

#endif
