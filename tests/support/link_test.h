#ifndef P2PTEST_LINK_TEST_H
#define P2PTEST_LINK_TEST_H

// Fixture for tests across the impaired link (impaired_link.h): starts the
// built impairer, whose path the test target defines as P2P_NETIMPAIR, and
// skips the test where the machine cannot make such a link.
//
//   TEST_F(LinkTest, Something) {
//     START_LINK_OR_SKIP({"--seed", "7", "--both", "loss=5"});
//     ... link_ ...
//     EXPECT_EQ(Count(link_.Stop(), "ab.dropped"), 0u);
//   }

#include <stdint.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/impaired_link.h"
#include "tests/support/tool_command.h"

#ifndef P2P_NETIMPAIR
#error "the test target defines P2P_NETIMPAIR, the path of the built impairer"
#endif

namespace p2ptest {

class LinkTest : public ::testing::Test {
 protected:
  // Starts the link; false when it did not start, with the reason in skip_
  // where the machine cannot make it (a failure is added otherwise).
  bool StartLink(const std::vector<std::string> &args) {
    std::string why;
    bool unavailable = false;
    if (link_.Start(ToolCommand(P2P_NETIMPAIR), args, &why, &unavailable)) return true;
    if (unavailable) {
      skip_ = why;
    } else {
      ADD_FAILURE() << why;
    }
    return false;
  }
  // A number of a report or stats line; a missing one fails the test.
  uint64_t Count(const std::string &json, const std::string &path) {
    uint64_t v = 0;
    EXPECT_TRUE(ImpairedLink::Number(json, path, &v)) << path << " in " << json;
    return v;
  }
  ImpairedLink link_;
  std::string skip_;
};

}  // namespace p2ptest

#define START_LINK_OR_SKIP(...)                  \
  do {                                           \
    if (!StartLink(__VA_ARGS__)) {               \
      if (!skip_.empty()) GTEST_SKIP() << skip_; \
      return;                                    \
    }                                            \
  } while (0)

#endif
