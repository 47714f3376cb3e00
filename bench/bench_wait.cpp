// What the wake-ups of idle threads cost, printed, not asserted: the CPU
// time (schedstat, user and kernel time together) that threads spend when
// their passes do nothing but wait again, with the base library's waits
// that the plug-in's idle threads make.
//   1. One thread, 40 ms waits: a select() sleep (sleep_msec), as the
//      adapter's monitor and replay threads sleep; a timed wait on a
//      condition variable on the monotonic clock (qm_cond_timedwait_ms, a
//      futex wait), as the core's workers wait; a wait for a connection on
//      a listening socket that gets none (TcpAcceptTimeOut, a poll), as the
//      TCP accept thread waits.
//   2. Six threads with 40 ms condition-variable waits, each with deadlines
//      of its own (their wake-ups spread over the period) or all with the
//      same deadlines (every wake-up of a period at one moment), on any CPU
//      and all on one CPU as on a single-core device.
//   3. The idle schedule of the plug-in's six threads (monitor and replay
//      40 ms sleeps, session service 120 ms, TCP accept 200 ms poll and
//      200 ms wait, C2C 400 ms, circle-handle 300 ms): waited as the
//      plug-in waits, on any CPU and on one; every wait a condition-variable
//      wait to deadlines on one 20 ms grid (the same periods, wake-ups that
//      fall due together taken together), on one CPU; and the monitor's
//      passes alone, as if every other thread waited for work instead.
// P2P_BENCH_WAIT_SECONDS sets the length of each run (default 5 s).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "bench/bench_util.h"

namespace {

enum class Wait { kSelectSleep, kCondTimedWait, kSocketPoll };

// One wait of a thread's pass.
struct Step {
  Wait how;
  int ms;
};

// How a run waits: each step as given, started when the last one ended; or
// every step a condition-variable wait until a deadline, the deadlines
// counted from one start shared by every thread of the run.
enum class Timing { kRelative, kDeadlines };

struct Cost {
  int64_t cpu_ns = 0;
  int64_t wakeups = 0;
};

int OwnTid() { return (int)syscall(SYS_gettid); }

// A listening socket on a loopback port the kernel picks, which nobody
// connects to.
int QuietListener() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 2) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

timespec AddNs(timespec t, int64_t add) {
  int64_t ns = (int64_t)t.tv_nsec + add;
  t.tv_sec += (time_t)(ns / 1000000000);
  t.tv_nsec = (long)(ns % 1000000000);
  return t;
}

bool Before(const timespec &a, const timespec &b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct ThreadPlan {
  std::vector<Step> steps;  // one pass
  int64_t offset_us = 0;    // of its first pass from the shared start
};

// One thread of a run: passes of its steps from start until end, on one CPU
// when cpu is not negative.
void RunThread(const ThreadPlan &plan, Timing timing, timespec start, timespec end, int cpu,
               Cost *out) {
  if (cpu >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond;
  qm_cond_init(&cond);
  bool polls = false;
  for (const Step &s : plan.steps) polls = polls || s.how == Wait::kSocketPoll;
  int listener = polls ? QuietListener() : -1;

  pthread_mutex_lock(&mutex);
  // Every thread starts at its offset from the shared start, when all of
  // them are set up.
  timespec deadline = AddNs(start, plan.offset_us * 1000);
  while (qm_cond_timedwait_until(&cond, &mutex, &deadline) == 0) {
  }
  int tid = OwnTid();
  bench::ThreadSample first = bench::SampleThread(tid);
  timespec now = deadline;
  while (Before(now, end)) {
    for (const Step &s : plan.steps) {
      if (timing == Timing::kDeadlines) {
        deadline = AddNs(deadline, (int64_t)s.ms * 1000000);
        // Nobody signals; a spurious return waits again for the same deadline.
        while (qm_cond_timedwait_until(&cond, &mutex, &deadline) == 0) {
        }
        continue;
      }
      switch (s.how) {
        case Wait::kSelectSleep: sleep_msec((uint32_t)s.ms); break;
        case Wait::kCondTimedWait: qm_cond_timedwait_ms(&cond, &mutex, s.ms); break;
        case Wait::kSocketPoll: {
          char ip[16];
          int port = 0;
          TcpAcceptTimeOut(listener, ip, &port, s.ms);
          break;
        }
      }
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
  }
  pthread_mutex_unlock(&mutex);
  bench::ThreadSample last = bench::SampleThread(tid);
  if (first.ok && last.ok) {
    out->cpu_ns = last.cpu_ns - first.cpu_ns;
    out->wakeups = last.wakeups - first.wakeups;
  }
  if (listener >= 0) close(listener);
  pthread_cond_destroy(&cond);
}

// Runs the threads for seconds and prints their sum.
void Run(const char *what, const std::vector<ThreadPlan> &plans, Timing timing, int seconds,
         int cpu) {
  timespec start;
  qm_cond_deadline_ms(&start, 100);  // every thread is waiting by then
  timespec end = AddNs(start, (int64_t)seconds * 1000000000);
  std::vector<Cost> costs(plans.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < plans.size(); ++i)
    threads.emplace_back(RunThread, std::cref(plans[i]), timing, start, end, cpu, &costs[i]);
  Cost total;
  for (size_t i = 0; i < plans.size(); ++i) {
    threads[i].join();
    total.cpu_ns += costs[i].cpu_ns;
    total.wakeups += costs[i].wakeups;
  }
  double us = (double)total.cpu_ns / 1000.0;
  fprintf(stderr, "  %-52s %8.1f us/s %6.1f wake-ups/s %6.1f us per wake-up\n", what,
          us / seconds, (double)total.wakeups / seconds,
          total.wakeups > 0 ? us / (double)total.wakeups : 0.0);
}

}  // namespace

int main() {
  const char *env = getenv("P2P_BENCH_WAIT_SECONDS");
  int seconds = env && atoi(env) > 0 ? atoi(env) : 5;
  if (!bench::SampleThread(OwnTid()).ok) {
    fprintf(stderr, "no per-thread CPU time (/proc/self/task/*/schedstat) on this system\n");
    return 0;
  }
  const int any = -1;
  const int one = sched_getcpu();
  const Timing rel = Timing::kRelative;

  fprintf(stderr, "one thread, 40 ms waits, %d s each:\n", seconds);
  Run("select() sleep (sleep_msec)", {{{{Wait::kSelectSleep, 40}}}}, rel, seconds, any);
  Run("condition variable wait (qm_cond_timedwait_ms)", {{{{Wait::kCondTimedWait, 40}}}}, rel,
      seconds, any);
  Run("listening socket poll (TcpAcceptTimeOut)", {{{{Wait::kSocketPoll, 40}}}}, rel, seconds,
      any);

  const int kThreads = 6;
  std::vector<ThreadPlan> own, shared;
  for (int i = 0; i < kThreads; ++i) {
    own.push_back({{{Wait::kCondTimedWait, 40}}, (int64_t)i * 40000 / kThreads});
    shared.push_back({{{Wait::kCondTimedWait, 40}}, 0});
  }
  fprintf(stderr, "%d threads, condition variable waits to 40 ms deadlines, %d s each:\n",
          kThreads, seconds);
  Run("own deadlines, any CPU", own, Timing::kDeadlines, seconds, any);
  Run("shared deadlines, any CPU", shared, Timing::kDeadlines, seconds, any);
  Run("own deadlines, one CPU", own, Timing::kDeadlines, seconds, one);
  Run("shared deadlines, one CPU", shared, Timing::kDeadlines, seconds, one);

  // The plug-in's idle threads, in the order monitor, replay, session
  // service, TCP accept, C2C, circle-handle; their phases spread as threads
  // started at different times have them. A 20 ms grid holds every one of
  // their periods: started together on it, their deadlines stay on it.
  std::vector<ThreadPlan> plugin = {
      {{{Wait::kSelectSleep, 40}}, 0},
      {{{Wait::kSelectSleep, 40}}, 0},
      {{{Wait::kCondTimedWait, 120}}, 0},
      {{{Wait::kSocketPoll, 200}, {Wait::kCondTimedWait, 200}}, 0},
      {{{Wait::kCondTimedWait, 400}}, 0},
      {{{Wait::kCondTimedWait, 300}}, 0},
  };
  std::vector<ThreadPlan> on_grid = plugin;
  for (size_t i = 0; i < plugin.size(); ++i) plugin[i].offset_us = (int64_t)i * 40000 / 6;
  fprintf(stderr, "the plug-in's idle schedule, %d s each:\n", seconds);
  Run("its own waits, any CPU", plugin, rel, seconds, any);
  Run("its own waits, one CPU", plugin, rel, seconds, one);
  Run("deadlines on one 20 ms grid, one CPU", on_grid, Timing::kDeadlines, seconds, one);
  Run("monitor's 40 ms passes alone", {plugin[0]}, rel, seconds, any);
  return 0;
}
