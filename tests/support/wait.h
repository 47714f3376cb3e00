#ifndef P2PTEST_WAIT_H
#define P2PTEST_WAIT_H

#include <unistd.h>

namespace p2ptest {

// Polls done every 5 ms until it holds (true) or timeout_ms have passed
// (false, after a last look).
template <typename P>
bool WaitUntil(P done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 5) {
    if (done()) return true;
    usleep(5 * 1000);
  }
  return done();
}

}  // namespace p2ptest

#endif
