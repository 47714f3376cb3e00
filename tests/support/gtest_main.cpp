// Test main for binaries that run in the machine's own network namespace.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
