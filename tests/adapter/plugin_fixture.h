#ifndef P2PTEST_ADAPTER_PLUGIN_FIXTURE_H
#define P2PTEST_ADAPTER_PLUGIN_FIXTURE_H

// Tests that load the built plug-in into the simulated host through its real
// boundary (dlopen, the entry table, the device table). Each test loads a
// fresh copy and unloads it at the end, so nothing carries over.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/kstn_device.h"
#include "tests/support/output_capture.h"
#include "tests/support/threads.h"
#include "tests/support/transports.h"
#include "tests/support/wait.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tools/sim_host/sim_host.h"

namespace p2ptest {

enum { kStateNew = 0, kStateStopped = 2, kStateRegistered = 4, kStateFailed = 6 };

// Generous: the state changes on the plug-in's monitor thread, which under
// the sanitizers and the emulator runs slowly (scaled for this run).
const int kStateWaitMs = ScaledMs(20000);


class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(host_.Load(P2P_PLUGIN_PATH, &why)) << why;
  }

  void TearDown() override {
    if (host_.loaded()) {
      EXPECT_TRUE(host_.Unload()) << "the plug-in stayed in the process after dlclose";
    }
    EXPECT_EQ(host_.live_logins(), 0) << "a login was not given back";
    EXPECT_EQ(host_.counters().bad_logouts, 0);
    EXPECT_EQ(host_.counters().trap_hits, 0) << "the plug-in called a slot it must never call";
  }

  // Loads a fresh copy unless one is loaded.
  void Reload() {
    if (host_.loaded()) return;
    std::string why;
    ASSERT_TRUE(host_.Load(P2P_PLUGIN_PATH, &why)) << why;
  }

  void BindOrFail() {
    std::string why;
    ASSERT_TRUE(host_.Bind(&why)) << why;
  }

  // Start, then wait for the registered state.
  void StartRegistered() {
    ASSERT_EQ(host_.Start(), 0);
    ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs)) << "state " << host_.State();
  }

  void StopStopped() {
    ASSERT_EQ(host_.Stop(), 0);
    ASSERT_TRUE(host_.WaitState(kStateStopped, kStateWaitMs)) << "state " << host_.State();
  }

  // Where a client of the given transport reaches the running plug-in: its
  // TCP port, or the UDP port of its SCT listening socket.
  int ClientPort(qmcp::Transport transport, int tcp_port) const {
    return transport == qmcp::Transport::kSct ? host_.SctPort() : tcp_port;
  }

  simhost::Host host_;
};

// The device's one audio format (8 kHz, 16 bit, one channel, 40 ms frames)
// in every field but the two reserved bytes.
inline void ExpectFixedAudioFields(const _KSTN_AudioDataFormat &a) {
  EXPECT_EQ(a.samplesRate, 8000u);
  EXPECT_EQ(a.bitrate, 16u);
  EXPECT_EQ(a.format, 0x7A25);
  EXPECT_EQ(a.channelNumber, 1);
  EXPECT_EQ(a.blockAlign, 1);
  EXPECT_EQ(a.bitsPerSample, 16);
  EXPECT_EQ(a.frameInterval, 40);
}

}  // namespace p2ptest

#endif
