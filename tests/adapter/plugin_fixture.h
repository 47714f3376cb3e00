#ifndef P2PTEST_ADAPTER_PLUGIN_FIXTURE_H
#define P2PTEST_ADAPTER_PLUGIN_FIXTURE_H

// Tests that load the built plug-in into the simulated host through its real
// boundary (dlopen, the entry table, the device table). Each test loads a
// fresh copy and unloads it at the end, so nothing carries over.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/kstn_device.h"
#include "tools/sim_host/sim_host.h"

namespace p2ptest {

enum { kStateNew = 0, kStateStopped = 2, kStateRegistered = 4, kStateFailed = 6 };

// Generous: the state changes on the plug-in's monitor thread, which under
// the sanitizers and the emulator runs slowly.
const int kStateWaitMs = 20000;

inline int ThreadCount() {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (struct dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Waits up to 5 s for the thread count to come down to n.
inline int ThreadCountSettled(int n) {
  int seen = ThreadCount();
  for (int waited = 0; seen > n && waited < 5000; waited += 10) {
    usleep(10 * 1000);
    seen = ThreadCount();
  }
  return seen;
}

// Captures what the process writes to standard output (the plug-in's log)
// while it lives.
class StdoutCapture {
 public:
  StdoutCapture() {
    fflush(stdout);
    char name[] = "/tmp/p2p_adapter_logXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    saved_ = dup(1);
    if (fd >= 0) {
      dup2(fd, 1);
      close(fd);
    }
  }
  ~StdoutCapture() { Stop(); }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;
  std::string Stop() {
    if (saved_ >= 0) {
      fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
      std::ifstream in(path_);
      std::stringstream s;
      s << in.rdbuf();
      text_ = s.str();
      unlink(path_.c_str());
    }
    return text_;
  }

 private:
  std::string path_;
  std::string text_;
  int saved_ = -1;
};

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
