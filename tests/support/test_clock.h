#ifndef P2PTEST_TEST_CLOCK_H
#define P2PTEST_TEST_CLOCK_H

#include <stdint.h>

#include "QMBase/qm_time.h"

namespace p2ptest {

// Test time: while one of these lives, Advance() moves every monotonic clock
// reader of the library forward, so that a 30 s time-out or a one-day check
// runs without waiting. The offset is removed when it goes out of scope.
class TestClock {
 public:
  TestClock() { qm_test_clock_reset(); }
  ~TestClock() { qm_test_clock_reset(); }
  TestClock(const TestClock &) = delete;
  TestClock &operator=(const TestClock &) = delete;

  void AdvanceMs(int64_t ms) { qm_test_clock_advance_ms(ms); }
  void AdvanceSeconds(int64_t s) { qm_test_clock_advance_ms(s * 1000); }
};

}  // namespace p2ptest

#endif
