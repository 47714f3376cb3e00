#ifndef P2PTEST_WAIT_H
#define P2PTEST_WAIT_H

// Waiting in tests. A test never sleeps a fixed margin and then asserts: it
// waits for the condition it expects, with a deadline that is generous for a
// quiet native machine and scaled by TimeScale() for slower runs (the
// sanitizers, the instruction-set emulator that runs the armhf build, a
// loaded machine). A deadline only bounds a failing wait; a passing one ends
// as soon as its condition holds.
//
// Where the product fixes a duration (a time-out, a pause), the test bounds
// the observed time from below by that duration and takes the upper bound
// from ScaledMs().

#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace p2ptest {

// Milliseconds of the monotonic clock (the real one: the library's test clock
// offset does not move it).
inline int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// How many times slower than a quiet native machine this run may be: 1
// natively, 4 under the sanitizers, 10 under the emulator. The environment
// variable P2P_TEST_TIME_SCALE (a number of 1 or more) multiplies it, for a
// loaded machine.
inline double TimeScale() {
  static const double scale = [] {
#if defined(P2P_TEST_EMULATED)
    double s = 10;
#elif defined(P2P_TEST_SANITIZED)
    double s = 4;
#else
    double s = 1;
#endif
    if (const char *e = getenv("P2P_TEST_TIME_SCALE")) {
      double f = atof(e);
      if (f > 1) s *= f;
    }
    return s;
  }();
  return scale;
}

// A deadline of ms on a quiet native machine, scaled for this run.
inline int ScaledMs(int64_t ms) {
  double v = (double)ms * TimeScale();
  return v > 2e9 ? 2000000000 : (int)v;
}

// Polls cond every poll_ms until it holds or the scaled deadline_ms passed;
// true when it held. The condition is looked at once more after the
// deadline, so a wait that was descheduled past it still sees the result.
template <typename F>
bool WaitUntil(F cond, int64_t deadline_ms, int poll_ms = 5) {
  const int64_t end = MonoMs() + ScaledMs(deadline_ms);
  while (MonoMs() < end) {
    if (cond()) return true;
    usleep((useconds_t)poll_ms * 1000);
  }
  return cond();
}

}  // namespace p2ptest

#endif
