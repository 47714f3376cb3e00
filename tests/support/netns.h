#ifndef P2PTEST_NETNS_H
#define P2PTEST_NETNS_H

#include <string>

namespace p2ptest {

// Moves the calling process into a fresh network namespace with loopback up.
// Must run while the process has a single thread (start of main). The whole
// 127.0.0.0/8 range is local on loopback, so tests bind extra servers to
// 127.0.0.2, 127.0.0.3, ... without further set-up. Fixed ports (53, 80,
// 1500, ...) are then free for the test and invisible to the machine.
// Tries a plain network namespace first (root), then a user namespace with
// it (unprivileged). Returns false and fills why on failure.
bool EnterPrivateNetns(std::string *why);

// True once EnterPrivateNetns succeeded in this process.
bool InPrivateNetns();

}  // namespace p2ptest

// Fails the current test unless the binary runs in its own namespace.
#define P2P_REQUIRE_NETNS()                                                  \
  do {                                                                       \
    if (!::p2ptest::InPrivateNetns())                                        \
      GTEST_FAIL() << "this test needs its own network namespace "           \
                      "(link it with p2ptest_netns_main)";                   \
  } while (0)

#endif
