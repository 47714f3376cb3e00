#ifndef P2PTEST_WAIT_H
#define P2PTEST_WAIT_H

#include <time.h>
#include <unistd.h>

#include <stdint.h>

namespace p2ptest {

// Milliseconds of the machine's monotonic clock (not the library's test time).
inline int64_t RealMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Polls pred every few milliseconds until it holds or timeout_ms have
// passed; the last word is pred's own.
template <typename P>
bool WaitUntil(P pred, int timeout_ms) {
  const int64_t end = RealMonotonicMs() + timeout_ms;
  while (RealMonotonicMs() < end) {
    if (pred()) return true;
    usleep(5000);
  }
  return pred();
}

}  // namespace p2ptest

#endif
