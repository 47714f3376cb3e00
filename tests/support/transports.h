#ifndef P2PTEST_SUPPORT_TRANSPORTS_H
#define P2PTEST_SUPPORT_TRANSPORTS_H

// The transports a client reaches the device over, as a test parameter: the
// tests that hold for both run once for each, named TCP and SCT.
//   INSTANTIATE_TEST_SUITE_P(Transports, Fixture, P2P_BOTH_TRANSPORTS);

#include <gtest/gtest.h>

#include <string>

#include "tools/qmcp_client/qmcp_client.h"

namespace p2ptest {

inline const char *TransportName(qmcp::Transport t) {
  return t == qmcp::Transport::kSct ? "SCT" : "TCP";
}

inline std::string TransportParamName(const ::testing::TestParamInfo<qmcp::Transport> &info) {
  return TransportName(info.param);
}

// A fixture with a member transport_ (the transport its clients connect
// over), set from the test parameter after the fixture's own SetUp.
template <typename Fixture>
class OverTransport : public Fixture, public ::testing::WithParamInterface<qmcp::Transport> {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    this->transport_ = this->GetParam();
  }
};

}  // namespace p2ptest

#define P2P_BOTH_TRANSPORTS \
  ::testing::Values(qmcp::Transport::kTcp, qmcp::Transport::kSct), p2ptest::TransportParamName

#endif
