#ifndef BENCH_BENCH_UTIL_H
#define BENCH_BENCH_UTIL_H

// What every benchmark measures with: the monotonic clock, the process's
// CPU time, the CPU time and wake-ups of single threads, and percentiles of
// a sample.

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <iterator>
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

// Thread ids of this process, in ascending order.
inline std::vector<int> TaskIds() {
  std::vector<int> ids;
  DIR *d = opendir("/proc/self/task");
  if (!d) return ids;
  while (dirent *e = readdir(d))
    if (e->d_name[0] >= '0' && e->d_name[0] <= '9') ids.push_back(atoi(e->d_name));
  closedir(d);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids in now that are not in before (both ascending).
inline std::vector<int> NewIds(const std::vector<int> &before, const std::vector<int> &now) {
  std::vector<int> out;
  std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                      std::back_inserter(out));
  return out;
}

// One look at a thread of this process: its name, the time it has spent on
// a CPU (schedstat, in nanoseconds, user and kernel together) and how often
// it has blocked and been woken again (voluntary context switches). A
// thread that has ended reads as not ok.
struct ThreadSample {
  bool ok = false;
  std::string name;
  int64_t cpu_ns = 0;
  int64_t wakeups = 0;
};

inline ThreadSample SampleThread(int tid) {
  ThreadSample s;
  char path[64];
  char line[128];
  snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
  FILE *f = fopen(path, "r");
  if (!f) return s;
  if (fgets(line, sizeof line, f)) s.name.assign(line, strcspn(line, "\n"));
  fclose(f);
  snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  f = fopen(path, "r");
  if (!f) return s;
  long long run = 0;
  bool got_cpu = fscanf(f, "%lld", &run) == 1;
  fclose(f);
  snprintf(path, sizeof path, "/proc/self/task/%d/status", tid);
  f = fopen(path, "r");
  if (!f) return s;
  bool got_wakeups = false;
  static const char kVoluntary[] = "voluntary_ctxt_switches:";
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, kVoluntary, sizeof kVoluntary - 1) == 0) {
      s.wakeups = atoll(line + sizeof kVoluntary - 1);
      got_wakeups = true;
      break;
    }
  }
  fclose(f);
  s.cpu_ns = run;
  s.ok = got_cpu && got_wakeups;
  return s;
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
