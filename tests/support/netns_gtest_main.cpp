// Test main for binaries whose tests use fixed ports or several loopback
// addresses: the whole process moves into a fresh network namespace before
// any thread starts.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "tests/support/netns.h"

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  if (!p2ptest::EnterPrivateNetns(&why)) {
    std::fprintf(stderr, "cannot enter a private network namespace: %s\n", why.c_str());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
