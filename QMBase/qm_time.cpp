/*
 * Reads the monotonic and wall clocks in several units, and adds sleeps, stamped debug output,
 * thread naming and timed condition waits. Interval readings go through one helper that adds a
 * shared atomic test offset, so tests can shift time without sleeping. Wall-clock readings and
 * condition deadlines bypass that offset. A condition variable must be set up by the initialiser
 * here before the timed waits are used on it, because their deadlines are absolute monotonic
 * times.
 */
#include "QMBase/qm_time.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/prctl.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Test offset added to every monotonic reading; 0 outside tests.
std::atomic<int64_t> g_test_offset_ns{0};

// Returns clock_gettime's result.
int monotonic_now(struct timespec *ts) {
  int rc = clock_gettime(CLOCK_MONOTONIC, ts);
  int64_t off = g_test_offset_ns.load(std::memory_order_relaxed);
  if (off != 0) {
    // Whole-value arithmetic keeps the nanoseconds in [0, 1e9) for offsets of
    // either sign.
    int64_t total = (int64_t)ts->tv_sec * 1000000000LL + ts->tv_nsec + off;
    int64_t sec = total / 1000000000LL;
    int64_t ns = total % 1000000000LL;
    // Division truncates towards zero, so a negative total leaves a negative remainder. With 1.2 s
    // on the clock and an offset of -1.5 s, total is -300000000: sec 0 and ns -300000000 become
    // sec -1 and ns 700000000.
    if (ns < 0) {
      ns += 1000000000LL;
      --sec;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)ns;
  }
  return rc;
}

}  // namespace

void get64systime(int64_t *out_ns) {
  struct timespec ts;
  monotonic_now(&ts);
  *out_ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void get64nowtime(int64_t *out_us) {
  struct timespec ts;
  monotonic_now(&ts);
  *out_us = (int64_t)ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
}

// Fills a timeval from the monotonic clock, so the result suits intervals and is not a date.
void getsystimeofday(struct timeval *out) {
  struct timespec ts;
  monotonic_now(&ts);
  out->tv_sec = ts.tv_sec;
  out->tv_usec = ts.tv_nsec / 1000;
}

int getsystimespec(struct timespec *out) { return monotonic_now(out); }

int getrealtimespec(struct timespec *out) { return clock_gettime(CLOCK_REALTIME, out); }

void get64realtime(int64_t *out_us) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  *out_us = (int64_t)tv.tv_sec * 1000000LL + tv.tv_usec;
}

int64_t get_real_time_msec(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000LL + tv.tv_usec / 1000;
}

int64_t get_real_time_usec(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return (int64_t)tv.tv_sec * 1000000LL + tv.tv_usec;
}

// Writes 14 characters and a NUL in UTC; the caller must supply at least 15 bytes, since no size
// is passed.
int get_time_mdhms(char *buf) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return sprintf(buf, "%02d-%02d-%02d_%02d_%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
}

// UTC as well; a four-digit year needs 20 bytes with the NUL.
int get_common_time(char *buf) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  return sprintf(buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

int sleep_msec(uint32_t ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (uint32_t)(ms * 1000u) % 1000000u;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

// Returns 0 after the full wait, or -1 when a signal cuts it short; the remainder is not slept.
int sleep_usec(uint32_t us) {
  struct timeval tv;
  tv.tv_sec = us / 1000000u;
  tv.tv_usec = us % 1000000u;
  return select(0, nullptr, nullptr, nullptr, &tv);
}

// Shows the time of day at a fixed UTC+8, whatever the process time zone: 20:15 UTC gives (20 + 8)
// % 24 = 04:15. The date is not shown.
int qm_format_debugtime(const struct timeval *tv, char *buf, int size) {
  time_t sec = tv->tv_sec;
  struct tm tm;
  gmtime_r(&sec, &tm);
  return snprintf(buf, size, "[%02d:%02d:%02d.%06ld] ", (tm.tm_hour + 8) % 24, tm.tm_min,
                  tm.tm_sec, (long)tv->tv_usec);
}

int debugtimer(void) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  char buf[40];
  qm_format_debugtime(&tv, buf, sizeof buf);
  fputs(buf, stdout);
  return 0;
}

int pthreadname(void) {
  char name[16];
  memset(name, 0, sizeof name);
  prctl(PR_GET_NAME, name, 0, 0, 0);
  name[15] = '\0';
  // Prints the kernel's thread id, which differs from the pthread_t value.
  printf("[%d][%s] ", (int)syscall(SYS_gettid), name);
  return 0;
}

int pthreadnameandtime(void) {
  debugtimer();
  pthreadname();
  return 0;
}

int threadstart(const char *name) {
  // The kernel keeps 15 characters and the NUL; cut here so the name never
  // depends on how the platform treats a longer one.
  char cut[16];
  snprintf(cut, sizeof cut, "%s", name ? name : "");
  return prctl(PR_SET_NAME, cut, 0, 0, 0);
}

void threadend(int) {}
void debugthreadinit(void) {}
void showpacket(const void *, int, const char *) {}

void showpacket1(const void *data, int len, const char *title) {
  if (title) printf("%s\r", title);
  if (len <= 0) return;
  const unsigned char *p = static_cast<const unsigned char *>(data);
  printf("\t\t");
  for (int i = 1; i <= len; ++i) {
    printf("%02X", p[i - 1]);
    if (i % 4 == 0) printf(" ");
    if (i % 64 == 0) {
      printf("\n");
      if (i < len) printf("\t\t");
    }
  }
  // Full rows already ended their line inside the loop: 64 bytes need no extra newline, 70 bytes
  // leave a row of 6 that does.
  if (len % 64 != 0) printf("\n");
}

int qm_cond_init(pthread_cond_t *cond) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must match the clock read in qm_cond_deadline_ms; with the default realtime clock a monotonic
  // deadline would normally lie far in the past and waits would end at once.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(cond, &attr);
  pthread_condattr_destroy(&attr);
  return rc;
}

void qm_cond_deadline_ms(struct timespec *out, int64_t ms) {
  // The raw clock: condition variables are initialised on CLOCK_MONOTONIC and
  // know nothing of the test offset.
  clock_gettime(CLOCK_MONOTONIC, out);
  if (ms < 0) ms = 0;
  int64_t ns = (int64_t)out->tv_nsec + (ms % 1000) * 1000000LL;
  // Carries the nanosecond overflow into seconds: 0.9 s plus 1250 ms gives ns 1150000000, so 2 s
  // are added and 150000000 ns remain.
  out->tv_sec += (time_t)(ms / 1000 + ns / 1000000000LL);
  out->tv_nsec = (long)(ns % 1000000000LL);
}

// The deadline is absolute, so a caller looping over spurious wakeups can pass the same one again
// without lengthening the wait. The mutex must be held; a time-out comes back as ETIMEDOUT in the
// return value.
int qm_cond_timedwait_until(pthread_cond_t *cond, pthread_mutex_t *mutex,
                            const struct timespec *deadline) {
  return pthread_cond_timedwait(cond, mutex, deadline);
}

// Computes a new deadline on each call, so repeating it after a wakeup starts the whole wait
// again.
int qm_cond_timedwait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t ms) {
  struct timespec deadline;
  qm_cond_deadline_ms(&deadline, ms);
  return pthread_cond_timedwait(cond, mutex, &deadline);
}

// Advances add up until the reset, and negative values move the readings back.
void qm_test_clock_advance_ms(int64_t ms) {
  g_test_offset_ns.fetch_add(ms * 1000000LL, std::memory_order_relaxed);
}

void qm_test_clock_reset(void) { g_test_offset_ns.store(0, std::memory_order_relaxed); }
