// Host alarms and the device's talk audio as the core receives them. The core
// passes alarms on to a push client and talk audio into its share buffer,
// neither of which a test can watch from outside, so the adapter is linked in
// directly and its calls of kstn_push_alarm and kstn_sendaudiodata are
// recorded on their way into the real core (the linker's --wrap). The
// simulated host serves the device table and sends alarms and talk audio
// from threads of its own.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "adapter/host_boundary.h"
#include "core/kstn.h"
#include "core/kstn_device.h"
#include "tests/support/wait.h"
#include "tools/sim_host/sim_host.h"

extern "C" {
int __real_kstn_push_alarm(_PushAlarm alarm);
int __real_kstn_sendaudiodata(int channel, const void *data, int length);
int __wrap_kstn_push_alarm(_PushAlarm alarm);
int __wrap_kstn_sendaudiodata(int channel, const void *data, int length);
}

namespace {

using Bytes = std::vector<uint8_t>;

const int kStateRegistered = 4;
const int kStateStopped = 2;
const int kWaitMs = p2ptest::ScaledMs(20000);

struct Chunk {
  int channel;
  Bytes bytes;
};

// What reached the core, and a gate that holds the monitor thread inside
// kstn_push_alarm while it is closed.
struct Core {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<_PushAlarm> alarms;
  std::vector<Chunk> chunks;
  bool gate_closed = false;
  bool held = false;  // the monitor thread waits at the gate
};

Core &TheCore() {
  static Core *core = new Core;
  return *core;
}

}  // namespace

int __wrap_kstn_push_alarm(_PushAlarm alarm) {
  Core &c = TheCore();
  {
    std::unique_lock<std::mutex> lock(c.mutex);
    c.held = c.gate_closed;
    c.changed.notify_all();
    c.changed.wait(lock, [&] { return !c.gate_closed; });
    c.held = false;
    c.alarms.push_back(alarm);
    c.changed.notify_all();
  }
  return __real_kstn_push_alarm(alarm);
}

int __wrap_kstn_sendaudiodata(int channel, const void *data, int length) {
  Core &c = TheCore();
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    c.chunks.push_back(Chunk{channel, Bytes(p, p + (length > 0 ? length : 0))});
  }
  return __real_kstn_sendaudiodata(channel, data, length);
}

namespace {

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 gen(seed);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)gen();
  return b;
}

Bytes TimeRecord(int year, int month, int day, int hour, int minute, int second) {
  Bytes r;
  for (int v : {year, month, day, hour, minute, second})
    for (int i = 0; i < 4; ++i) r.push_back((uint8_t)((uint32_t)v >> (8 * i)));
  return r;
}

class LinkedTalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      Core &c = TheCore();
      std::lock_guard<std::mutex> lock(c.mutex);
      c.alarms.clear();
      c.chunks.clear();
      c.gate_closed = false;
    }
    simhost::Store s;
    s.modules[0].tcp_port = "41110";
    s.raw[PEMO_CFG_TIME] = TimeRecord(2026, 12, 26, 10, 20, 30);
    host_.SetStore(s);
    host_.ResetTable();
    ASSERT_EQ(pemo_HostMgr_GetSupportFunctions(&entry_, sizeof entry_), 0);
    ASSERT_EQ(entry_.SetHostFxns(&host_.table(), sizeof(_tagPemoHostMgrDevFxns)), 0);
    ASSERT_EQ(entry_.Start(0x5EED), 0);
    ASSERT_TRUE(WaitState(kStateRegistered));
  }

  void TearDown() override {
    OpenGate();
    ASSERT_EQ(entry_.Stop(0x5EED), 0);
    EXPECT_TRUE(WaitState(kStateStopped));
    EXPECT_EQ(host_.live_logins(), 0);
    EXPECT_EQ(host_.counters().trap_hits, 0);
  }

  bool WaitState(int state) {
    return p2ptest::WaitUntil([&] { return entry_.OnGetStates(0x5EED) == state; }, 20000, 10);
  }

  // Waits until count alarms have reached the core; returns them all.
  std::vector<_PushAlarm> WaitAlarms(size_t count) {
    Core &c = TheCore();
    std::unique_lock<std::mutex> lock(c.mutex);
    c.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                       [&] { return c.alarms.size() >= count; });
    return c.alarms;
  }

  std::vector<Chunk> TakeChunks() {
    Core &c = TheCore();
    std::lock_guard<std::mutex> lock(c.mutex);
    std::vector<Chunk> out;
    out.swap(c.chunks);
    return out;
  }

  void CloseGate() {
    std::lock_guard<std::mutex> lock(TheCore().mutex);
    TheCore().gate_closed = true;
  }

  void OpenGate() {
    Core &c = TheCore();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.gate_closed = false;
    c.changed.notify_all();
  }

  bool WaitHeld() {
    Core &c = TheCore();
    std::unique_lock<std::mutex> lock(c.mutex);
    return c.changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return c.held; });
  }

  simhost::Host host_;
  _tagPemoHostMgrSupportFxns entry_{};
};

// A marker alarm after each case: whatever the case queued reaches the core
// before it.
const int kMarkerChannel = 99;

TEST_F(LinkedTalkTest, HostAlarmsReachTheCoreWithTypeChannelAndTime) {
  struct Case {
    const char *what;
    int type;
    Bytes data;
    bool pushed;
    int16_t push_type;
    int16_t channel;
  } cases[] = {
      {"type 1", 1, simhost::Talk::AlarmData(1), true, 2, 0},
      {"type 2", 2, simhost::Talk::AlarmData(4), true, 22, 3},
      {"type 3", 3, simhost::Talk::AlarmData(2), true, 3, 1},
      {"type 5, channel word 3", 5, simhost::Talk::AlarmData(3), true, 4, 2},
      {"type 4 is not pushed", 4, simhost::Talk::AlarmData(3), false, 0, 0},
      {"type 0", 0, simhost::Talk::AlarmData(1), false, 0, 0},
      {"type 6", 6, simhost::Talk::AlarmData(1), false, 0, 0},
      {"data shorter than 8 bytes", 1, Bytes(7, 0), false, 0, 0},
      {"no data", 1, Bytes(), false, 0, 0},
      {"longer data", 3, [] {
         Bytes d = simhost::Talk::AlarmData(16);
         d.resize(64, 0xAB);
         return d;
       }(), true, 3, 15},
  };
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(host_.talk().FireAlarm(c.type, c.data));
    ASSERT_TRUE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(kMarkerChannel + 1)));
    size_t expect = seen + (c.pushed ? 1 : 0) + 1;
    std::vector<_PushAlarm> got = WaitAlarms(expect);
    ASSERT_EQ(got.size(), expect);
    if (c.pushed) {
      const _PushAlarm &a = got[seen];
      EXPECT_EQ(a.type, c.push_type);
      EXPECT_EQ(a.channel, c.channel);
      EXPECT_EQ(a.year, 2026);
      EXPECT_EQ(a.month, 12);
      EXPECT_EQ(a.day, 26);
      EXPECT_EQ(a.hour, 10);
      EXPECT_EQ(a.minute, 20);
      EXPECT_EQ(a.second, 30);
      // The record travels as three words: type and channel, year and
      // month, then day, hour, minute and second from the low byte up.
      uint32_t words[3];
      memcpy(words, &a, sizeof words);
      EXPECT_EQ(words[0], (uint32_t)(uint16_t)c.push_type | (uint32_t)(uint16_t)c.channel << 16);
      EXPECT_EQ(words[1], 2026u | 12u << 16);
      EXPECT_EQ(words[2], 26u | 10u << 8 | 20u << 16 | 30u << 24);
    }
    EXPECT_EQ(got.back().channel, kMarkerChannel);
    seen = expect;
  }
}

TEST_F(LinkedTalkTest, AlarmsThatCannotBeFilledAreDropped) {
  int login = -1;
  ASSERT_TRUE(host_.AlarmCallback(nullptr, nullptr, &login));
  struct Case {
    const char *what;
    int login;
    bool time_fails;
  } cases[] = {
      {"a login that is not the adapter's", login + 1, false},
      {"login -1", -1, false},
      {"the time cannot be read", login, true},
  };
  size_t seen = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host_.FailConfig(PEMO_CFG_TIME, c.time_fails);
    ASSERT_TRUE(host_.talk().FireAlarmAs(c.login, 5, simhost::Talk::AlarmData(2)));
    host_.FailConfig(PEMO_CFG_TIME, false);
    ASSERT_TRUE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(kMarkerChannel + 1)));
    std::vector<_PushAlarm> got = WaitAlarms(seen + 1);
    ASSERT_EQ(got.size(), seen + 1);
    EXPECT_EQ(got.back().channel, kMarkerChannel);
    seen = got.size();
  }
}

TEST_F(LinkedTalkTest, AlarmQueueKeepsTheNewest257) {
  // The monitor thread is held inside the core with the first alarm, so
  // that the rest wait in the adapter's queue.
  CloseGate();
  ASSERT_TRUE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(1)));
  ASSERT_TRUE(WaitHeld());
  const int kFired = 300;
  for (int i = 1; i <= kFired; ++i)
    ASSERT_TRUE(host_.talk().FireAlarm(2, simhost::Talk::AlarmData(i + 1)));
  OpenGate();
  std::vector<_PushAlarm> got = WaitAlarms(1 + 257);
  usleep(300 * 1000);
  got = WaitAlarms(1 + 257);
  ASSERT_EQ(got.size(), 1u + 257u);
  EXPECT_EQ(got[0].channel, 0);
  // The oldest went first: alarms 44 to 300 remain, in order.
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].channel, (int16_t)(kFired - 257 + i)) << "at " << i;
    EXPECT_EQ(got[i].type, 22);
  }
}

TEST_F(LinkedTalkTest, StopReleasesQueuedAlarmsAndRemovesTheCallback) {
  // Alarms wait behind the held monitor thread; the Stop queued meanwhile
  // is its next work, and it releases them rather than pushing them.
  CloseGate();
  ASSERT_TRUE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(1)));
  ASSERT_TRUE(WaitHeld());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(host_.talk().FireAlarm(3, simhost::Talk::AlarmData(2)));
  ASSERT_EQ(entry_.Stop(0x5EED), 0);
  OpenGate();
  ASSERT_TRUE(WaitState(kStateStopped));
  EXPECT_FALSE(host_.AlarmCallback(nullptr, nullptr, nullptr)) << "the alarm callback stayed";
  EXPECT_FALSE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(1)));

  ASSERT_EQ(entry_.Start(0x5EED), 0);
  ASSERT_TRUE(WaitState(kStateRegistered));
  ASSERT_TRUE(host_.talk().FireAlarm(1, simhost::Talk::AlarmData(kMarkerChannel + 1)));
  std::vector<_PushAlarm> got = WaitAlarms(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].channel, 0);
  EXPECT_EQ(got[1].channel, kMarkerChannel) << "an alarm of the earlier registration was pushed";
}

TEST_F(LinkedTalkTest, DeviceTalkBlocksEnterTheTalkChannelInChunks) {
  ASSERT_EQ(KSTN_AudioDecodeOpen_CallBack(5, nullptr), 1);
  struct Case {
    const char *what;
    size_t size;
    size_t chunks;
  } cases[] = {
      {"header and 640 bytes", 24 + 640, 2},
      {"header and 700 bytes: the last 60 dropped", 24 + 700, 2},
      {"one byte short of a chunk", 343, 0},
      {"one chunk", 344, 1},
      {"header only", 24, 0},
      {"shorter than the header", 23, 0},
      {"one byte", 1, 0},
      {"empty", 0, 0},
      {"many chunks", 24 + 320 * 20 + 5, 20},
  };
  uint32_t seed = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TakeChunks();
    Bytes block = Pattern(c.size, seed++);
    ASSERT_TRUE(host_.talk().SendAudio(block));
    std::vector<Chunk> got = TakeChunks();
    ASSERT_EQ(got.size(), c.chunks);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].channel, 5);
      EXPECT_TRUE(got[i].bytes == Bytes(block.begin() + 24 + 320 * (long)i,
                                        block.begin() + 24 + 320 * (long)(i + 1)))
          << "chunk " << i;
    }
  }
  // After the talk closes the host has no callback; nothing enters.
  EXPECT_EQ(KSTN_AudioDecodeClose_CallBack(5), 1);
  EXPECT_FALSE(host_.talk().SendAudio(Pattern(24 + 640, 50)));
  EXPECT_TRUE(TakeChunks().empty());
}

}  // namespace
