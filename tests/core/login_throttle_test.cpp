// The failed-login table on its own, on test time: the window, the doubling
// blocks, forgetting, and which entry a new address takes when the table is
// full.

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "core/qm_login_throttle.h"
#include "tests/support/test_clock.h"

namespace {

std::string Ip(int i) {
  char b[16];
  snprintf(b, sizeof b, "10.%d.%d.%d", (i >> 16) & 255, (i >> 8) & 255, i & 255);
  return b;
}

class LoginThrottle : public ::testing::Test {
 protected:
  void SetUp() override { qmcp_login_throttle_reset(); }
  void TearDown() override { qmcp_login_throttle_reset(); }

  // Fails ip the given number of times; the last result.
  int Fail(const std::string &ip, int times) {
    int r = 0;
    for (int i = 0; i < times; ++i) r = qmcp_login_failed(ip.c_str());
    return r;
  }
  bool Blocked(const std::string &ip) { return qmcp_login_blocked(ip.c_str()) == 1; }

  p2ptest::TestClock clock_;
};

TEST_F(LoginThrottle, FiveFailuresWithinAMinuteBlockThatAddressOnly) {
  EXPECT_EQ(Fail("1.2.3.4", QMCP_LOGIN_FAIL_LIMIT - 1), 0);
  EXPECT_FALSE(Blocked("1.2.3.4"));
  EXPECT_EQ(Fail("1.2.3.4", 1), QMCP_LOGIN_BLOCK_MS);
  EXPECT_TRUE(Blocked("1.2.3.4"));
  EXPECT_FALSE(Blocked("1.2.3.5"));
  EXPECT_FALSE(Blocked("1.2.3.40")) << "addresses are compared whole";
  // Failures while blocked are not counted (the device is not asked then).
  EXPECT_EQ(Fail("1.2.3.4", 10), 0);
  clock_.AdvanceMs(QMCP_LOGIN_BLOCK_MS);
  EXPECT_FALSE(Blocked("1.2.3.4"));
}

TEST_F(LoginThrottle, FailuresSpreadOverMoreThanAMinuteDoNotBlock) {
  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(Fail("1.2.3.4", QMCP_LOGIN_FAIL_LIMIT - 1), 0) << round;
    clock_.AdvanceMs(QMCP_LOGIN_FAIL_WINDOW_MS);
  }
  EXPECT_FALSE(Blocked("1.2.3.4"));
}

TEST_F(LoginThrottle, EachBlockDoublesUpToItsCapAndIsForgottenLater) {
  int64_t expect = QMCP_LOGIN_BLOCK_MS;
  for (int block = 0; block < QMCP_LOGIN_BLOCK_DOUBLINGS + 3; ++block) {
    ASSERT_EQ(Fail("1.2.3.4", QMCP_LOGIN_FAIL_LIMIT), expect) << "block " << block;
    clock_.AdvanceMs(expect - 1);
    EXPECT_TRUE(Blocked("1.2.3.4")) << "block " << block;
    clock_.AdvanceMs(1);
    EXPECT_FALSE(Blocked("1.2.3.4")) << "block " << block;
    if (block < QMCP_LOGIN_BLOCK_DOUBLINGS) expect *= 2;
  }
  // A long quiet time starts the address from the first block again.
  clock_.AdvanceMs(QMCP_LOGIN_FORGET_MS);
  EXPECT_EQ(Fail("1.2.3.4", QMCP_LOGIN_FAIL_LIMIT), QMCP_LOGIN_BLOCK_MS);
}

TEST_F(LoginThrottle, AFullTableKeepsItsBlockedAddresses) {
  // One blocked address, then many more addresses than the table holds,
  // each with a failure: the blocked one stays blocked.
  Fail("9.9.9.9", QMCP_LOGIN_FAIL_LIMIT);
  for (int i = 0; i < 4 * QMCP_LOGIN_TABLE_SIZE; ++i) {
    Fail(Ip(i), 1);
    clock_.AdvanceMs(10);
  }
  EXPECT_TRUE(Blocked("9.9.9.9"));

  // An address pushed out before its fifth failure starts from nothing: the
  // entry went to the one whose last failure was oldest.
  Fail("8.8.8.8", QMCP_LOGIN_FAIL_LIMIT - 1);
  clock_.AdvanceMs(10);
  for (int i = 0; i < QMCP_LOGIN_TABLE_SIZE; ++i) Fail(Ip(1000 + i), 1);
  EXPECT_EQ(Fail("8.8.8.8", 1), 0);

  // With every entry blocked, a new address takes the entry whose block
  // ends first.
  qmcp_login_throttle_reset();
  for (int i = 0; i < QMCP_LOGIN_TABLE_SIZE; ++i) {
    Fail(Ip(i), QMCP_LOGIN_FAIL_LIMIT);
    clock_.AdvanceMs(10);
  }
  Fail("7.7.7.7", 1);
  EXPECT_FALSE(Blocked(Ip(0)));
  for (int i = 1; i < QMCP_LOGIN_TABLE_SIZE; ++i) EXPECT_TRUE(Blocked(Ip(i))) << Ip(i);
}

}  // namespace
