// Share buffer: binding and the device stream, frame entry and read-back,
// live limits with stalled readers, the skip rule, the playback window,
// destruction with readers, and producers and readers on many threads.

#include "core/qm_sharebuffer.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_device.h"
#include "tests/support/test_clock.h"
#include "tests/support/output_capture.h"

namespace {

const int kChannels = 8;

int MainSlot(int ch) { return 128 + ch; }
int SubSlot(int ch) { return 192 + ch; }
int AudioSlot(int ch) { return 64 + ch; }

uint32_t Be32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint16_t Le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

// A frame message as a reader receives it.
struct Msg {
  bool video = false;
  uint8_t stream = 0;  // video: slot / 64; audio: 1 live, 0 playback
  uint32_t seq = 0;
  uint32_t time = 0;
  uint16_t payload_tlv = 0;
  std::string payload;
};

// Parses a video (TLV 99) or audio (TLV 97) frame message; fails the test on
// a malformed one.
Msg Parse(const std::string &m) {
  Msg r;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(m.data());
  EXPECT_GE(m.size(), 24u);
  if (m.size() < 24) return r;
  EXPECT_EQ(Be32(p), m.size() - 4);
  EXPECT_EQ(Le32(p + 4), 0u);
  uint16_t t = Le16(p + 8);
  if (t == 99) {
    EXPECT_EQ(Le16(p + 10), 12);
    r.video = true;
    r.stream = p[12];
    r.seq = Le32(p + 16);
    r.time = Le32(p + 20);
    r.payload_tlv = Le16(p + 24);
    EXPECT_EQ(Le16(p + 26), (uint16_t)(m.size() - 28));
    r.payload = m.substr(28);
  } else {
    EXPECT_EQ(t, 97);
    EXPECT_EQ(Le16(p + 10), 8);
    r.stream = p[12];
    r.seq = Le16(p + 14);
    r.time = Le32(p + 16);
    r.payload_tlv = Le16(p + 20);
    EXPECT_EQ(Le16(p + 22), (uint16_t)(m.size() - 24));
    r.payload = m.substr(24);
  }
  return r;
}

// Takes the frame at *pos and moves the reader on; false at the placeholder.
bool Take(int slot, ShareBufFrame **pos, std::string *msg, int *kind = nullptr) {
  int len = 0;
  uint8_t *d = GetShareBufDataOfPlayBack(*pos, &len, kind);
  if (!d) return false;
  msg->assign(reinterpret_cast<const char *>(d), (size_t)len);
  ShareBufFrame *n = AfterUseShareBuf(slot, *pos);
  EXPECT_NE(n, nullptr);
  if (n) *pos = n;
  return n != nullptr;
}

// Every frame up to the placeholder.
std::vector<Msg> Drain(int slot, ShareBufFrame **pos) {
  std::vector<Msg> out;
  std::string m;
  while (Take(slot, pos, &m)) out.push_back(Parse(m));
  return out;
}

// A payload that tells its own number and is checkable byte by byte.
std::string Payload(uint32_t n, size_t size) {
  std::string p(size < 4 ? 4 : size, '\0');
  memcpy(&p[0], &n, 4);
  for (size_t i = 4; i < p.size(); ++i) p[i] = (char)((n * 31 + i * 7) & 0xff);
  return p;
}

bool PayloadIntact(const std::string &p, uint32_t *n) {
  if (p.size() < 4) return false;
  memcpy(n, p.data(), 4);
  for (size_t i = 4; i < p.size(); ++i)
    if (p[i] != (char)((*n * 31 + i * 7) & 0xff)) return false;
  return true;
}

int SendVideo(int ch, int stream, int key, const std::string &payload) {
  return kstn_sendvideodata(ch, stream, key, payload.data(), (int)payload.size());
}

int Enter(int slot, int key, const std::string &payload) {
  return AddShareBuf(slot, key, payload.data(), (int)payload.size());
}

// Held frames: placeholder sequence minus tail sequence. Only for moments
// when no other thread works on the slot.
uint32_t Queued(int slot) {
  ShareBufFrame *h = GetHeadofShareBuf(slot);
  ShareBufFrame *t = GetTailofShareBuf(slot);
  return h && t ? h->sequence - t->sequence : 0;
}

// The device's open and close calls of one live slot, in order: 'o' / 'c'.
std::string DeviceHistory(int slot) {
  bool audio = slot < 128;
  int ch = slot % 64, stream = slot / 64 - 2;
  std::string h;
  for (const fakedev::Call &c : fakedev::Calls()) {
    if (audio && c.name == "KSTN_AudioEncodeOpen_CallBack" && c.args[0] == ch) h += 'o';
    if (audio && c.name == "KSTN_AudioEncodeClose_CallBack" && c.args[0] == ch) h += 'c';
    if (!audio && c.name == "KSTN_RTVideoOpen_Callback" && c.args[0] == ch && c.args[1] == stream)
      h += 'o';
    if (!audio && c.name == "KSTN_RTVideoClose_Callback" && c.args[0] == ch && c.args[1] == stream)
      h += 'c';
  }
  return h;
}

int DeviceCalls() {
  return fakedev::CountOf("KSTN_RTVideoOpen_Callback") +
         fakedev::CountOf("KSTN_RTVideoClose_Callback") +
         fakedev::CountOf("KSTN_AudioEncodeOpen_CallBack") +
         fakedev::CountOf("KSTN_AudioEncodeClose_CallBack");
}

// Starts a set of threads together.
class Gate {
 public:
  explicit Gate(int n) : waiting_(n) {}
  void Arrive() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

class ShareBufTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakedev::Reset();
    ASSERT_EQ(qmsharebuffer_init(kChannels, 0, 16), 1);
  }
  void TearDown() override {
    // A failed test may leave readers behind: run test time past destroy's
    // bound while it waits for them.
    std::atomic<bool> done{false};
    std::thread destroyer([&] {
      qmsharebuffer_destroy();
      done = true;
    });
    while (!done.load()) {
      clock_.AdvanceSeconds(1);
      usleep(20000);
    }
    destroyer.join();
  }
  p2ptest::TestClock clock_;
};

// ---------------------------------------------------------------- lifecycle

TEST(ShareBufLifecycle, InitChecksArgumentsAndBuildsTheTable) {
  fakedev::Reset();
  struct {
    unsigned channels, flag;
    int result;
  } refused[] = {{65, 0, 0}, {4, 2, 0}, {0xFFFFFFFFu, 0, 0}, {4, 0xFFFFFFFFu, 0}};
  for (const auto &c : refused) {
    EXPECT_EQ(qmsharebuffer_init(c.channels, c.flag, 16), c.result) << c.channels << "/" << c.flag;
    EXPECT_EQ(GetSharebufCap(0), -1);  // nothing built
  }

  ASSERT_EQ(qmsharebuffer_init(4, 1, 16), 1);
  EXPECT_EQ(qmsharebuffer_init(8, 0, 3), 1);  // already initialised: nothing changes
  ShareBufHeader h;
  ASSERT_EQ(GetShareBufLocalInfo(&h), 1);
  EXPECT_EQ(h.channels, 4);
  EXPECT_EQ(h.flag, 1);
  EXPECT_EQ(h.channels_again, 4);
  EXPECT_EQ(h.max_sessions, 16);
  EXPECT_EQ(h.initialised, 1);

  // Existing slots report capacity 0, absent ones -1.
  struct {
    int slot;
    bool exists;
  } slots[] = {{0, true},    {63, true},    {64, true},   {67, true},  {68, false},
               {127, false}, {131, true},   {132, false}, {195, true}, {196, false},
               {259, true},  {260, false},  {319, false}, {320, false}, {-1, false}};
  for (const auto &c : slots) EXPECT_EQ(GetSharebufCap(c.slot), c.exists ? 0 : -1) << c.slot;

  EXPECT_EQ(qmsharebuffer_destroy(), 1);
  EXPECT_EQ(qmsharebuffer_destroy(), 0);
  EXPECT_EQ(GetShareBufLocalInfo(&h), 1);
  EXPECT_EQ(h.initialised, 0);
  EXPECT_EQ(kstn_sendvideodata(0, 0, 1, "x", 1), 0);
  EXPECT_EQ(NewSessionBindToShareBuf(128), nullptr);
}

// ---------------------------------------------------------------- binding

struct LiveSlotCase {
  const char *name;
  int slot;
  const char *open;
  const char *close;
  std::vector<int64_t> args;  // device arguments: channel (and stream)
};
std::ostream &operator<<(std::ostream &o, const LiveSlotCase &c) { return o << c.name; }


class LiveSlotTest : public ShareBufTest, public ::testing::WithParamInterface<LiveSlotCase> {};

TEST_P(LiveSlotTest, FirstReaderOpensSecondJoinsAtHeadLastCloses) {
  const LiveSlotCase &c = GetParam();
  ShareBufFrame *a = NewSessionBindToShareBuf(c.slot);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(fakedev::CountOf(c.open), 1);
  EXPECT_EQ(fakedev::CallsOf(c.open)[0].args[0], c.args[0]);
  if (c.args.size() > 1) {
    EXPECT_EQ(fakedev::CallsOf(c.open)[0].args[1], c.args[1]);
  }
  EXPECT_EQ(GetUsernumOfSharebuf(c.slot), 1);

  // The device's answered format is stored in the slot.
  bool audio = c.slot < 128;
  if (audio) {
    _KSTN_AudioDataFormat f, d = fakedev::DefaultAudioFormat();
    ASSERT_EQ(GetAudioShareBufInfo(c.slot, &f), 1);
    EXPECT_EQ(memcmp(&f, &d, sizeof f), 0);
  } else {
    _KSTN_VideoDataFormat f, d = fakedev::DefaultVideoFormat();
    ASSERT_EQ(GetVideoShareBufInfo(c.slot, &f), 1);
    EXPECT_EQ(memcmp(&f, &d, sizeof f), 0);
  }

  ASSERT_EQ(Enter(c.slot, 1, Payload(1, 40)), 1);
  ASSERT_EQ(Enter(c.slot, 0, Payload(2, 40)), 1);

  ShareBufFrame *b = NewSessionBindToShareBuf(c.slot);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(fakedev::CountOf(c.open), 1);  // no second device open
  EXPECT_EQ(b, GetHeadofShareBuf(c.slot));
  EXPECT_EQ(GetUsernumOfSharebuf(c.slot), 2);
  ASSERT_EQ(Enter(c.slot, 0, Payload(3, 40)), 1);

  std::vector<Msg> got_b = Drain(c.slot, &b);
  ASSERT_EQ(got_b.size(), 1u);  // only what was entered after it joined
  uint32_t n;
  ASSERT_TRUE(PayloadIntact(got_b[0].payload, &n));
  EXPECT_EQ(n, 3u);

  std::vector<Msg> got_a = Drain(c.slot, &a);
  ASSERT_EQ(got_a.size(), 3u);
  // Frames passed by every reader are freed: the list is down to the placeholder.
  EXPECT_EQ(GetTailofShareBuf(c.slot), GetHeadofShareBuf(c.slot));

  EXPECT_EQ(CloseSessionToShareBuf(c.slot, a), 1);
  EXPECT_EQ(fakedev::CountOf(c.close), 0);
  EXPECT_EQ(CloseSessionToShareBuf(c.slot, b), 1);
  ASSERT_EQ(fakedev::CountOf(c.close), 1);
  EXPECT_EQ(fakedev::CallsOf(c.close)[0].args, c.args);
  EXPECT_EQ(GetUsernumOfSharebuf(c.slot), 0);
  EXPECT_EQ(GetHeadofShareBuf(c.slot), nullptr);
  EXPECT_EQ(GetTailofShareBuf(c.slot), nullptr);
  _KSTN_VideoDataFormat vf;
  _KSTN_AudioDataFormat af, zero_a;
  memset(&zero_a, 0, sizeof zero_a);
  GetVideoShareBufInfo(c.slot, &vf);
  GetAudioShareBufInfo(c.slot, &af);
  EXPECT_EQ(vf.codec, 0u);
  EXPECT_EQ(memcmp(&af, &zero_a, sizeof af), 0);
  // With no reader frames are refused.
  EXPECT_EQ(Enter(c.slot, 1, Payload(4, 40)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, LiveSlotTest,
    ::testing::Values(
        LiveSlotCase{"main", MainSlot(1), "KSTN_RTVideoOpen_Callback", "KSTN_RTVideoClose_Callback",
                     {1, 0}},
        LiveSlotCase{"sub", SubSlot(2), "KSTN_RTVideoOpen_Callback", "KSTN_RTVideoClose_Callback",
                     {2, 1}},
        LiveSlotCase{"audio", AudioSlot(3), "KSTN_AudioEncodeOpen_CallBack",
                     "KSTN_AudioEncodeClose_CallBack", {3}}),
    [](const ::testing::TestParamInfo<LiveSlotCase> &i) { return std::string(i.param.name); });

TEST_F(ShareBufTest, DeviceOpenOtherThanOneRefusesTheBinding) {
  for (int result : {0, 2, -1}) {
    fakedev::Reset();
    fakedev::SetResult("KSTN_RTVideoOpen_Callback", result);
    EXPECT_EQ(NewSessionBindToShareBuf(MainSlot(0)), nullptr) << result;
    EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoClose_Callback"), 0) << result;
    EXPECT_EQ(GetUsernumOfSharebuf(MainSlot(0)), 0);
    EXPECT_EQ(GetHeadofShareBuf(MainSlot(0)), nullptr);
  }
  fakedev::Reset();
  fakedev::SetResult("KSTN_AudioEncodeOpen_CallBack", 0);
  EXPECT_EQ(NewSessionBindToShareBuf(AudioSlot(0)), nullptr);
  EXPECT_EQ(GetUsernumOfSharebuf(AudioSlot(0)), 0);
}

TEST_F(ShareBufTest, InvalidIndicesAreRefused) {
  // Readers on the slots that a wrapped index would reach.
  ShareBufFrame *sub6 = NewSessionBindToShareBuf(SubSlot(6));
  ShareBufFrame *main0 = NewSessionBindToShareBuf(MainSlot(0));
  ShareBufFrame *audio0 = NewSessionBindToShareBuf(AudioSlot(0));
  ShareBufFrame *pb0 = NewSessionOfPlayBackBindToShareBuf(0);
  ASSERT_TRUE(sub6 && main0 && audio0 && pb0);
  ASSERT_EQ(SetEndTime(0xFFFFFFFFu, 0), 1);

  struct {
    int channel, stream;
  } video[] = {{-1, 0}, {kChannels, 0}, {64, 0}, {70, 0}, {128, 0}, {0, 2}, {0, -1},
               {0, 3},  {0, 4},         {-64, 1}, {6, -2}};
  for (const auto &v : video)
    EXPECT_EQ(SendVideo(v.channel, v.stream, 1, "frame"), 0) << v.channel << "/" << v.stream;
  for (int ch : {-1, kChannels, 64, 128, -64})
    EXPECT_EQ(kstn_sendaudiodata(ch, "frame", 5), 0) << ch;
  for (int target : {-1, 64, 100, 320, -64})
    EXPECT_EQ(kstn_sendplaybackdata(target, 1, 0, "frame", 0, 5), 0) << target;
  EXPECT_EQ(kstn_stopSendplaybackdata(64), 0);
  EXPECT_EQ(kstn_stopSendplaybackdata(-64), 0);
  EXPECT_EQ(GetClosePlayBackStreamValue(0), 0);
  EXPECT_EQ(kstn_sendplaybackdata(0, 1, 2, "frame", 0, 5), 0);  // kind 2
  EXPECT_EQ(kstn_sendvideodata(0, 0, 1, nullptr, 5), 0);
  EXPECT_EQ(kstn_sendvideodata(0, 0, 1, "frame", 0), 0);
  EXPECT_EQ(kstn_sendvideodata(0, 0, 1, "frame", -5), 0);
  EXPECT_EQ(AddShareBuf(0, 1, "frame", 5), 0);          // live entry into a playback slot
  EXPECT_EQ(AddShareBufOfPlayBack(64, 1, 0, 0, "f", 1), 0);  // playback entry into a live slot

  // Nothing arrived anywhere.
  for (auto [slot, pos] : {std::pair<int, ShareBufFrame *>{SubSlot(6), sub6},
                           {MainSlot(0), main0},
                           {AudioSlot(0), audio0},
                           {0, pb0}})
    EXPECT_EQ(pos, GetHeadofShareBuf(slot)) << slot;

  int calls = DeviceCalls();
  for (int slot : {-1, 0, 63, 256, 300, 319, 320, 1000})
    EXPECT_EQ(NewSessionBindToShareBuf(slot), nullptr) << slot;
  EXPECT_EQ(NewSessionBindToShareBuf(MainSlot(kChannels)), nullptr);  // beyond the channel count
  EXPECT_EQ(DeviceCalls(), calls);  // no device call for a refused slot
  for (int slot : {-1, 64, 320, 1000}) EXPECT_EQ(NewSessionOfPlayBackBindToShareBuf(slot), nullptr);

  for (int slot : {-1, 0, 63, 320, 1000}) EXPECT_EQ(CloseSessionToShareBuf(slot, main0), 0) << slot;
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(0), nullptr), 0);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(64, pb0), 0);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(0, nullptr), 0);
  EXPECT_EQ(GetUsernumOfSharebuf(MainSlot(0)), 1);
  EXPECT_EQ(GetUsernumOfSharebuf(0), 1);

  for (int slot : {-1, 64, 320}) {
    EXPECT_EQ(SetEndTime(5, slot), 0);
    EXPECT_EQ(SetPlayBackTime(0, slot), 0);
    EXPECT_EQ(GetPlayBackTime(slot), 1);
    EXPECT_EQ(SetJumpForwardflag(1, slot), 0);
    EXPECT_EQ(SetClosePlayBackStreamValue(slot, 1), 0);
    EXPECT_EQ(LowerFrameSumOfPlayBack(slot), 0);
  }
  ShareBufFrame *p = main0;
  for (int slot : {-1, 320, 1000}) {
    EXPECT_EQ(AfterUseShareBuf(slot, p), nullptr);
    EXPECT_EQ(skiponeframe(slot, &p), 0);
    EXPECT_EQ(CleanShareBuf(slot, &p), 0);
  }

  EXPECT_EQ(CloseSessionToShareBuf(SubSlot(6), sub6), 1);
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(0), main0), 1);
  EXPECT_EQ(CloseSessionToShareBuf(AudioSlot(0), audio0), 1);
  EXPECT_EQ(CloseSessionToShareBuf(AudioSlot(0), audio0), 0);  // already unbound
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(0, pb0), 1);
}

// ---------------------------------------------------------------- frames

TEST_F(ShareBufTest, LiveFramesReadBackIntactInOrderWithSequenceAndTime) {
  ShareBufFrame *v = NewSessionBindToShareBuf(SubSlot(1));
  ShareBufFrame *a = NewSessionBindToShareBuf(AudioSlot(1));
  ASSERT_TRUE(v && a);

  const int n = 30;
  for (int i = 1; i <= n; ++i) {
    std::string vp = Payload(i, 100 + 37 * i), ap = Payload(1000 + i, 20 + i);
    ASSERT_EQ(SendVideo(1, 1, i % 10 == 1, vp), (int)vp.size());
    ASSERT_EQ(kstn_sendaudiodata(1, ap.data(), (int)ap.size()), (int)ap.size());
    // The share buffer keeps copies: the caller's buffer is its own again.
    memset(&vp[0], 0xEE, vp.size());
    clock_.AdvanceMs(40);
  }
  // One large frame: the 16-bit TLV length wraps, the message does not.
  std::string big = Payload(n + 1, 100000);
  ASSERT_EQ(SendVideo(1, 1, 1, big), 100000);

  std::vector<Msg> vs = Drain(SubSlot(1), &v);
  std::vector<Msg> as = Drain(AudioSlot(1), &a);
  ASSERT_EQ(vs.size(), (size_t)n + 1);
  ASSERT_EQ(as.size(), (size_t)n);
  for (int i = 1; i <= n + 1; ++i) {
    const Msg &m = vs[i - 1];
    EXPECT_TRUE(m.video);
    EXPECT_EQ(m.stream, 3);  // sub stream: slot / 64
    EXPECT_EQ(m.seq, (uint32_t)i);
    // A live frame carries the time at which its predecessor was entered
    // (test time steps of 40 ms, plus the little real time that passes).
    if (i <= 2) {
      EXPECT_EQ(m.time, 0u) << i;
    } else {
      EXPECT_GE(m.time, 40u * (uint32_t)(i - 2)) << i;
      EXPECT_LT(m.time, 40u * (uint32_t)(i - 2) + 1000) << i;
    }
    bool key = i == n + 1 || i % 10 == 1;
    EXPECT_EQ(m.payload_tlv, key ? 100 : 101) << i;
    uint32_t id;
    ASSERT_TRUE(PayloadIntact(m.payload, &id)) << i;
    EXPECT_EQ(id, (uint32_t)i);
  }
  EXPECT_EQ(vs[n].payload.size(), 100000u);
  for (int i = 1; i <= n; ++i) {
    const Msg &m = as[i - 1];
    EXPECT_FALSE(m.video);
    EXPECT_EQ(m.stream, 1);  // live audio
    EXPECT_EQ(m.seq, (uint32_t)i);
    EXPECT_EQ(m.payload_tlv, 98);
    uint32_t id;
    ASSERT_TRUE(PayloadIntact(m.payload, &id));
    EXPECT_EQ(id, 1000u + i);
  }
  EXPECT_EQ(CloseSessionToShareBuf(SubSlot(1), v), 1);
  EXPECT_EQ(CloseSessionToShareBuf(AudioSlot(1), a), 1);
}

// ---------------------------------------------------------------- live limits

struct LimitCase {
  const char *name;
  int slot;
  int frames;
  int step_ms;          // test time between frames
  uint32_t max_queued;  // frames the slot may hold after an entry
  uint32_t max_age_ms;  // placeholder time minus tail time
};
std::ostream &operator<<(std::ostream &o, const LimitCase &c) { return o << c.name; }


class LiveLimitTest : public ShareBufTest, public ::testing::WithParamInterface<LimitCase> {};

// A reader that never reads neither stops the slot nor lets it grow: every
// frame is taken, the oldest are dropped, and the stalled reader, when it
// reads again, gets the frame it stood on and then continues in order at the
// oldest frame still held.
TEST_P(LiveLimitTest, StalledReaderNeitherFreezesNorGrowsTheSlot) {
  const LimitCase &c = GetParam();
  ShareBufFrame *stalled = NewSessionBindToShareBuf(c.slot);
  ShareBufFrame *stalled2 = NewSessionBindToShareBuf(c.slot);
  ShareBufFrame *live = NewSessionBindToShareBuf(c.slot);
  ASSERT_TRUE(stalled && stalled2 && live);
  uint32_t live_last = 0;
  std::string m;
  for (int i = 1; i <= c.frames; ++i) {
    ASSERT_EQ(Enter(c.slot, i % 25 == 1, Payload(i, 16)), 1) << "frame " << i << " refused";
    uint32_t queued = Queued(c.slot);
    ASSERT_LE(queued, c.max_queued) << i;
    ShareBufFrame *h = GetHeadofShareBuf(c.slot), *t = GetTailofShareBuf(c.slot);
    if (t != h) {
      ASSERT_LE(h->time - t->time, c.max_age_ms) << i;
    }
    // The reading reader is never held back.
    while (Take(c.slot, &live, &m)) {
      Msg f = Parse(m);
      EXPECT_GT(f.seq, live_last);
      live_last = f.seq;
    }
    clock_.AdvanceMs(c.step_ms);
  }
  EXPECT_EQ(live_last, (uint32_t)c.frames);

  // The stalled reader stood on frame 1.
  ASSERT_TRUE(Take(c.slot, &stalled, &m));
  Msg first = Parse(m);
  EXPECT_EQ(first.seq, 1u);
  uint32_t id;
  ASSERT_TRUE(PayloadIntact(first.payload, &id));
  EXPECT_EQ(id, 1u);
  std::vector<Msg> rest = Drain(c.slot, &stalled);
  ASSERT_FALSE(rest.empty());
  EXPECT_GT(rest.front().seq, 2u);  // the dropped frames are gone
  for (size_t k = 1; k < rest.size(); ++k) EXPECT_EQ(rest[k].seq, rest[k - 1].seq + 1);
  EXPECT_EQ(rest.back().seq, (uint32_t)c.frames);

  // The other stalled reader moves to the newest frame in one call.
  ASSERT_EQ(CleanShareBuf(c.slot, &stalled2), 1);
  EXPECT_EQ(stalled2, GetHeadofShareBuf(c.slot));
  EXPECT_EQ(GetTailofShareBuf(c.slot), GetHeadofShareBuf(c.slot));

  EXPECT_EQ(CloseSessionToShareBuf(c.slot, stalled), 1);
  EXPECT_EQ(CloseSessionToShareBuf(c.slot, stalled2), 1);
  EXPECT_EQ(CloseSessionToShareBuf(c.slot, live), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, LiveLimitTest,
    ::testing::Values(LimitCase{"video_2000_frames", MainSlot(0), 2600, 0, 2001, 4000},
                      LimitCase{"audio_20000_frames", AudioSlot(0), 20100, 0, 20001, 4000},
                      LimitCase{"video_4000_ms", SubSlot(0), 200, 100, 2001, 4000},
                      LimitCase{"audio_4000_ms", AudioSlot(2), 300, 33, 20001, 4000}),
    [](const ::testing::TestParamInfo<LimitCase> &i) { return std::string(i.param.name); });

// A reader that unbinds while standing on a dropped frame leaves nothing
// behind (the sanitizer builds check for leaks), and the last unbind still
// closes the device stream once.
TEST_F(ShareBufTest, UnbindFromADroppedFrame) {
  ShareBufFrame *stalled = NewSessionBindToShareBuf(MainSlot(2));
  ShareBufFrame *other = NewSessionBindToShareBuf(MainSlot(2));
  ASSERT_TRUE(stalled && other);
  for (int i = 1; i <= 60; ++i) {
    ASSERT_EQ(Enter(MainSlot(2), 1, Payload(i, 64)), 1);
    clock_.AdvanceMs(100);
  }
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(2), stalled), 1);
  std::vector<Msg> got = Drain(MainSlot(2), &other);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().seq, 60u);
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(2), other), 1);
  EXPECT_EQ(DeviceHistory(MainSlot(2)), "oc");
}

// ---------------------------------------------------------------- skip rule

struct SkipCase {
  const char *name;
  int slot;
  int frames;              // entered after the reader bound; it stands on frame 1
  int lag_ms;              // newest entry time minus frame 1's time
  std::vector<int> keys;   // sequence numbers of key frames
  int count_in, state_in;
  int result;
  uint32_t seq_after;      // the reader's frame afterwards (frames + 1: the placeholder)
  int count_after, state_after;
  bool skip_time_set;
};
std::ostream &operator<<(std::ostream &o, const SkipCase &c) { return o << c.name; }


class SkipRuleTest : public ShareBufTest, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(SkipRuleTest, Table) {
  const SkipCase &c = GetParam();
  ShareBufFrame *pos = NewSessionBindToShareBuf(c.slot);
  ASSERT_NE(pos, nullptr);
  for (int i = 1; i <= c.frames; ++i) {
    if (i > 1) {
      int step = c.lag_ms / (c.frames - 1);
      clock_.AdvanceMs(i == c.frames ? step + c.lag_ms % (c.frames - 1) : step);
    }
    bool key = false;
    for (int k : c.keys) key |= k == i;
    ASSERT_EQ(Enter(c.slot, key, Payload(i, 10)), 1);
  }
  int count = c.count_in, state = c.state_in, skip_time = -7;
  EXPECT_EQ(skippingprocess(c.slot, &pos, &count, &state, &skip_time), c.result);
  EXPECT_EQ(pos->sequence, c.seq_after);
  EXPECT_EQ(count, c.count_after);
  EXPECT_EQ(state, c.state_after);
  if (c.skip_time_set) {
    struct timeval tv;
    getsystimeofday(&tv);
    EXPECT_NEAR(skip_time, (double)tv.tv_sec, 1.0);
  } else {
    EXPECT_EQ(skip_time, -7);
  }
  // The frames the reader passed are freed: it is the only reader.
  EXPECT_EQ(GetTailofShareBuf(c.slot), pos);
  EXPECT_EQ(CloseSessionToShareBuf(c.slot, pos), 1);
}

const int V = 128;  // main video of channel 0
const int A = 64;   // audio of channel 0

INSTANTIATE_TEST_SUITE_P(
    Rules, SkipRuleTest,
    ::testing::Values(
        // name, slot, frames, lag, keys, count, state -> result, seq, count, state, time
        SkipCase{"video_lag1600_to_next_key", V, 12, 1600, {1, 6}, 0, 0, 1, 6, 1, 0, true},
        SkipCase{"video_lag1600_no_key_ahead_to_newest", V, 12, 1600, {1}, 0, 0, 1, 12, 1, 1, true},
        SkipCase{"video_lag3000_to_newest", V, 12, 3000, {1, 6}, 0, 0, 1, 12, 1, 1, true},
        SkipCase{"video_seventh_skip_to_newest", V, 12, 1600, {1, 6}, 6, 0, 1, 12, 7, 1, true},
        SkipCase{"video_sixth_skip_to_key", V, 12, 1600, {1, 6}, 5, 0, 1, 6, 6, 0, true},
        SkipCase{"video_lag1400_stays", V, 12, 1400, {1, 6}, 0, 0, 0, 1, 0, 0, false},
        SkipCase{"video_nine_queued_stays", V, 9, 1600, {1, 6}, 0, 0, 0, 1, 0, 0, false},
        SkipCase{"video_other_state_no_move", V, 12, 1600, {1, 6}, 0, 2, 1, 1, 0, 2, false},
        SkipCase{"video_wait_key_moves_to_key", V, 5, 100, {4}, 0, 1, 0, 4, 0, 0, false},
        SkipCase{"video_wait_key_at_key", V, 5, 100, {1}, 0, 1, 0, 1, 0, 0, false},
        SkipCase{"video_wait_key_none_to_newest", V, 5, 100, {}, 0, 1, 0, 5, 0, 1, false},
        SkipCase{"video_wait_key_single_frame_stays", V, 1, 0, {}, 0, 1, 0, 1, 0, 1, false},
        SkipCase{"audio_lag1600_to_newest", A, 10, 1600, {}, 0, 0, 1, 10, 0, 0, false},
        SkipCase{"audio_nine_queued_stays", A, 9, 1600, {}, 0, 0, 0, 1, 0, 0, false},
        SkipCase{"audio_lag1400_stays", A, 50, 1400, {}, 0, 0, 0, 1, 0, 0, false},
        SkipCase{"audio_ignores_state", A, 10, 1600, {}, 3, 1, 1, 10, 3, 1, false}),
    [](const ::testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.name); });

TEST_F(ShareBufTest, SkipRuleAtThePlaceholderDoesNothing) {
  ShareBufFrame *pos = NewSessionBindToShareBuf(MainSlot(0));
  ASSERT_NE(pos, nullptr);
  int count = 0, state = 0, t = 0;
  EXPECT_EQ(skippingprocess(MainSlot(0), &pos, &count, &state, &t), 0);
  EXPECT_EQ(skiponeframe(MainSlot(0), &pos), 0);
  EXPECT_EQ(AfterUseShareBuf(MainSlot(0), pos), nullptr);
  EXPECT_EQ(pos, GetHeadofShareBuf(MainSlot(0)));
  ASSERT_EQ(Enter(MainSlot(0), 0, Payload(1, 8)), 1);
  EXPECT_EQ(skiponeframe(MainSlot(0), &pos), 1);
  EXPECT_EQ(pos, GetHeadofShareBuf(MainSlot(0)));
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(0), pos), 1);
}

// ---------------------------------------------------------------- playback

TEST_F(ShareBufTest, PlaybackSlotsAreHandedOutLowestFirst) {
  std::vector<ShareBufFrame *> pos(64);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(getNumOfStreamSharebuf(), i);
    pos[i] = NewSessionOfPlayBackBindToShareBuf(i);
    ASSERT_NE(pos[i], nullptr);
    EXPECT_EQ(NewSessionOfPlayBackBindToShareBuf(i), nullptr);  // one reader per playback
  }
  EXPECT_EQ(getNumOfStreamSharebuf(), -1);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(41, pos[41]), 1);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(5, pos[5]), 1);
  EXPECT_EQ(getNumOfStreamSharebuf(), 5);
  for (int i = 0; i < 64; ++i)
    if (i != 5 && i != 41) {
      EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(i, pos[i]), 1);
    }
  EXPECT_EQ(DeviceCalls(), 0);  // the playback is opened by the request handler, not here
}

int SendPb(int target, int kind, uint32_t t, int key = 0, uint32_t id = 0, size_t size = 32) {
  std::string p = Payload(id ? id : t, size);
  return kstn_sendplaybackdata(target, key, kind, p.data(), t, (int)p.size());
}

TEST_F(ShareBufTest, PlaybackWindowHoldsFramesPastItsEnd) {
  const int slot = 7;
  ShareBufFrame *pos = NewSessionOfPlayBackBindToShareBuf(slot);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(SetEndTime(200, slot), 1);

  struct Step {
    const char *what;
    uint32_t time;
    int taken;
    int ended_after;
  } steps[] = {
      {"inside the window", 0, 1, 0},
      {"at the end", 200, 1, 0},
      {"past the end: taken, then held", 240, 1, 1},
      {"held", 280, 0, 1},
      {"still held", 280, 0, 1},
  };
  for (const Step &s : steps) {
    EXPECT_EQ(SendPb(slot, 0, s.time) != 0, s.taken == 1) << s.what;
    EXPECT_EQ(GetPlayBackTime(slot), s.ended_after) << s.what;
  }
  // The client moves the window: the held frame is taken.
  ASSERT_EQ(SetEndTime(1000, slot), 1);
  ASSERT_EQ(SetPlayBackTime(0, slot), 1);
  EXPECT_NE(SendPb(slot, 0, 280), 0);

  // After a seek the first frame past the window clears jump-forward instead.
  ASSERT_EQ(SetJumpForwardflag(1, slot), 1);
  EXPECT_NE(SendPb(slot, 0, 1040), 0);
  EXPECT_EQ(GetJumpForwardflag(slot), 0);
  EXPECT_EQ(GetPlayBackTime(slot), 0);
  EXPECT_NE(SendPb(slot, 0, 1080), 0);
  EXPECT_EQ(GetPlayBackTime(slot), 1);
  EXPECT_EQ(SendPb(slot, 0, 1120), 0);

  // What was taken arrives in order.
  std::vector<Msg> got = Drain(slot, &pos);
  std::vector<uint32_t> times;
  for (const Msg &m : got) times.push_back(m.time);
  EXPECT_EQ(times, (std::vector<uint32_t>{0, 200, 240, 280, 1040, 1080}));
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(slot, pos), 1);
}

TEST_F(ShareBufTest, ReusedPlaybackSlotStartsWithAFreshWindow) {
  const int slot = 3;
  ShareBufFrame *pos = NewSessionOfPlayBackBindToShareBuf(slot);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(SetEndTime(100000, slot), 1);
  ASSERT_EQ(SetJumpForwardflag(1, slot), 1);
  ASSERT_EQ(kstn_stopSendplaybackdata(slot), 1);
  EXPECT_EQ(GetClosePlayBackStreamValue(slot), 1);
  ASSERT_NE(SendPb(slot, 0, 500), 0);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(slot, pos), 1);
  EXPECT_EQ(GetClosePlayBackStreamValue(slot), 0);

  // The next playback on the slot must not inherit the old window: as on a
  // slot never used, nothing past stream time 0 flows until the client sets
  // its window.
  pos = NewSessionOfPlayBackBindToShareBuf(slot);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(GetPlayBackTime(slot), 0);
  EXPECT_EQ(GetJumpForwardflag(slot), 0);
  EXPECT_EQ(GetClosePlayBackStreamValue(slot), 0);
  EXPECT_NE(SendPb(slot, 0, 0), 0);
  EXPECT_NE(SendPb(slot, 0, 40), 0);  // past the fresh window: taken, then held
  EXPECT_EQ(GetPlayBackTime(slot), 1);
  EXPECT_EQ(SendPb(slot, 0, 80), 0);
  std::vector<Msg> got = Drain(slot, &pos);
  ASSERT_EQ(got.size(), 2u);  // nothing of the earlier playback
  EXPECT_EQ(got[0].time, 0u);
  EXPECT_EQ(got[1].time, 40u);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(slot, pos), 1);
}

TEST_F(ShareBufTest, PlaybackFramesCarryKindAndVideoSequence) {
  const int slot = 0;
  ShareBufFrame *pos = NewSessionOfPlayBackBindToShareBuf(slot);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(SetEndTime(0xFFFFFFFFu, slot), 1);
  struct {
    int kind, key;
    uint32_t time;
  } in[] = {{0, 1, 0}, {1, 0, 10}, {1, 0, 20}, {0, 0, 40}, {0, 0, 80}, {1, 0, 90}};
  for (const auto &f : in) ASSERT_NE(SendPb(slot, f.kind, f.time, f.key), 0);

  std::vector<uint32_t> video_seqs;
  std::string m;
  int kind = -1;
  size_t i = 0;
  while (Take(slot, &pos, &m, &kind)) {
    ASSERT_LT(i, sizeof in / sizeof in[0]);
    EXPECT_EQ(kind, in[i].kind);
    Msg f = Parse(m);
    EXPECT_EQ(f.video, in[i].kind == 0);
    EXPECT_EQ(f.stream, 0);  // playback: stream byte 0, audio byte 0
    EXPECT_EQ(f.time, in[i].time);
    uint32_t id;
    EXPECT_TRUE(PayloadIntact(f.payload, &id));
    EXPECT_EQ(id, in[i].time);
    if (f.video) {
      EXPECT_EQ(f.payload_tlv, in[i].key ? 100 : 101);
      video_seqs.push_back(f.seq);
    } else {
      EXPECT_EQ(f.seq, 0u);
    }
    ++i;
  }
  EXPECT_EQ(i, sizeof in / sizeof in[0]);
  // Only video frames raise the sequence.
  EXPECT_EQ(video_seqs, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(slot, pos), 1);
}

struct PlaybackBoundCase {
  const char *name;
  size_t frame_size;
  int taken_before_full;  // frames taken before the first refusal
  int reads_to_free;      // frames the reader takes before frames flow again
};
std::ostream &operator<<(std::ostream &o, const PlaybackBoundCase &c) { return o << c.name; }


class PlaybackBoundTest : public ShareBufTest,
                          public ::testing::WithParamInterface<PlaybackBoundCase> {};

// The slot stops taking frames when it holds too many frames or bytes, and
// takes them again once the reader has caught up; it never stays full with
// nothing left to read.
TEST_P(PlaybackBoundTest, RefusesWhenFullAndRecovers) {
  const PlaybackBoundCase &c = GetParam();
  const int slot = 9;
  ShareBufFrame *pos = NewSessionOfPlayBackBindToShareBuf(slot);
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(SetEndTime(0xFFFFFFFFu, slot), 1);
  int taken = 0;
  uint32_t t = 0;
  while (SendPb(slot, 0, t, 0, t + 1, c.frame_size) != 0) {
    ++taken;
    t += 40;
    ASSERT_LT(taken, 1000);
  }
  EXPECT_EQ(taken, c.taken_before_full);
  EXPECT_EQ(SendPb(slot, 0, t, 0, t + 1, c.frame_size), 0);  // the producer offers it again later

  std::string m;
  int reads = 0;
  while (SendPb(slot, 0, t, 0, t + 1, c.frame_size) == 0) {
    ASSERT_TRUE(Take(slot, &pos, &m)) << "full with nothing left to read";
    LowerFrameSumOfPlayBack(slot);
    ++reads;
  }
  EXPECT_EQ(reads, c.reads_to_free);
  // Everything taken arrives once and in order.
  std::vector<Msg> rest = Drain(slot, &pos);
  ASSERT_EQ(reads + rest.size(), (size_t)taken + 1);
  uint32_t id;
  ASSERT_TRUE(PayloadIntact(rest.back().payload, &id));
  EXPECT_EQ(id, t + 1);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(slot, pos), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PlaybackBoundTest,
    ::testing::Values(
        // 61 small frames fill it; free again once fewer than 20 are left.
        PlaybackBoundCase{"frames", 100, 61, 42},
        // 1 MiB frames: full above 2 MiB held; free when at most 512 KiB is held.
        PlaybackBoundCase{"bytes", 1024 * 1024, 2, 2},
        // One frame larger than the whole bound is still taken.
        PlaybackBoundCase{"one_huge_frame", 3 * 1024 * 1024, 1, 1}),
    [](const ::testing::TestParamInfo<PlaybackBoundCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- destruction

TEST(ShareBufDestroy, WaitsForTheLastReaderToUnbind) {
  fakedev::Reset();
  p2ptest::TestClock clock;
  ASSERT_EQ(qmsharebuffer_init(4, 0, 16), 1);
  ShareBufFrame *pos = NewSessionBindToShareBuf(MainSlot(1));
  ASSERT_NE(pos, nullptr);
  ASSERT_EQ(Enter(MainSlot(1), 1, Payload(1, 100)), 1);

  std::atomic<int> result{-1};
  std::thread destroyer([&] { result = qmsharebuffer_destroy(); });
  // Closing: the slot refuses frames and new readers while destroy waits.
  while (CheckShareBufIsstop(MainSlot(1)) == 0) usleep(1000);
  EXPECT_EQ(Enter(MainSlot(1), 1, Payload(2, 100)), 0);
  EXPECT_EQ(NewSessionBindToShareBuf(MainSlot(1)), nullptr);
  EXPECT_EQ(NewSessionBindToShareBuf(MainSlot(2)), nullptr);
  usleep(300000);
  EXPECT_EQ(result.load(), -1) << "destroy returned while a reader was bound";

  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(1), pos), 1);
  destroyer.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(DeviceHistory(MainSlot(1)), "oc");
}

TEST(ShareBufDestroy, GivesUpOnReadersThatNeverLeaveAndSaysSo) {
  fakedev::Reset();
  p2ptest::TestClock clock;
  ASSERT_EQ(qmsharebuffer_init(4, 0, 16), 1);
  ShareBufFrame *live = NewSessionBindToShareBuf(AudioSlot(2));
  ShareBufFrame *pb = NewSessionOfPlayBackBindToShareBuf(4);
  ASSERT_TRUE(live && pb);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Enter(AudioSlot(2), 0, Payload(i + 1, 64)), 1);
  ASSERT_EQ(SetEndTime(1000, 4), 1);
  ASSERT_NE(SendPb(4, 0, 0), 0);

  p2ptest::OutputCapture capture;
  std::atomic<int> result{-1};
  std::thread destroyer([&] { result = qmsharebuffer_destroy(); });
  while (CheckShareBufIsstop(AudioSlot(2)) == 0) usleep(1000);
  // Test time runs past the bound; destroy notices at its next 100 ms step.
  clock.AdvanceSeconds(6);
  destroyer.join();
  fflush(stdout);
  std::string log = capture.Stop();
  EXPECT_EQ(result.load(), 1);
  EXPECT_NE(log.find("slot 66 still had 1 readers"), std::string::npos) << log;
  EXPECT_NE(log.find("slot 4 still had 1 readers"), std::string::npos) << log;
  // The device stream opened for the leftover reader is closed; the frames
  // are freed (checked by the sanitizer builds).
  EXPECT_EQ(DeviceHistory(AudioSlot(2)), "oc");
  EXPECT_EQ(GetUsernumOfSharebuf(AudioSlot(2)), 0);
  EXPECT_EQ(kstn_sendaudiodata(2, "x", 1), 0);

  // A new share buffer can be built afterwards.
  ASSERT_EQ(qmsharebuffer_init(4, 0, 16), 1);
  ShareBufFrame *again = NewSessionBindToShareBuf(AudioSlot(2));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CloseSessionToShareBuf(AudioSlot(2), again), 1);
  EXPECT_EQ(qmsharebuffer_destroy(), 1);
}

// ---------------------------------------------------------------- threads

struct PileCase {
  const char *name;
  int slot;
};
std::ostream &operator<<(std::ostream &o, const PileCase &c) { return o << c.name; }


class BindPileTest : public ShareBufTest, public ::testing::WithParamInterface<PileCase> {};

// Many readers bind the same idle slot at once while the device is slow to
// open, then all unbind at once: exactly one open and one close.
TEST_P(BindPileTest, OneOpenAndOneCloseForManyConcurrentReaders) {
  const int slot = GetParam().slot;
  const int n = 16;
  fakedev::SetDelayMs("KSTN_RTVideoOpen_Callback", 30);
  fakedev::SetDelayMs("KSTN_AudioEncodeOpen_CallBack", 30);
  fakedev::SetDelayMs("KSTN_RTVideoClose_Callback", 30);
  fakedev::SetDelayMs("KSTN_AudioEncodeClose_CallBack", 30);
  std::vector<ShareBufFrame *> pos(n, nullptr);
  Gate bind_gate(n), unbind_gate(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      bind_gate.Arrive();
      pos[i] = NewSessionBindToShareBuf(slot);
      unbind_gate.Arrive();
      if (pos[i]) {
        EXPECT_EQ(CloseSessionToShareBuf(slot, pos[i]), 1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  for (int i = 0; i < n; ++i) EXPECT_NE(pos[i], nullptr) << i;
  EXPECT_EQ(DeviceHistory(slot), "oc");
  EXPECT_EQ(GetUsernumOfSharebuf(slot), 0);
}

INSTANTIATE_TEST_SUITE_P(Slots, BindPileTest,
                         ::testing::Values(PileCase{"audio", AudioSlot(0)},
                                           PileCase{"main", MainSlot(3)},
                                           PileCase{"sub", SubSlot(5)}),
                         [](const ::testing::TestParamInfo<PileCase> &i) {
                           return std::string(i.param.name);
                         });

// Binders and unbinders churn on a few slots from many threads while a
// producer enters frames: the device stream of each slot is opened and closed
// strictly in turn, never twice in a row, and every reader reads frames in
// order.
TEST_F(ShareBufTest, ConcurrentBindUnbindChurnKeepsOpenCloseInTurn) {
  const int slots[] = {AudioSlot(1), MainSlot(1), SubSlot(1)};
  fakedev::SetDelayMs("KSTN_RTVideoOpen_Callback", 1);
  fakedev::SetDelayMs("KSTN_AudioEncodeOpen_CallBack", 1);
  fakedev::SetDelayMs("KSTN_RTVideoClose_Callback", 1);
  fakedev::SetDelayMs("KSTN_AudioEncodeClose_CallBack", 1);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    uint32_t n = 0;
    while (!stop.load()) {
      ++n;
      kstn_sendaudiodata(1, Payload(n, 32).data(), 32);
      SendVideo(1, 0, n % 5 == 0, Payload(n, 48));
      SendVideo(1, 1, n % 5 == 0, Payload(n, 48));
      usleep(200);
    }
  });
  const int threads_n = 8, rounds = 120;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_n; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      for (int r = 0; r < rounds; ++r) {
        int slot = slots[rng() % 3];
        ShareBufFrame *pos = NewSessionBindToShareBuf(slot);
        EXPECT_NE(pos, nullptr);
        if (!pos) continue;
        int reads = (int)(rng() % 4);
        uint32_t last = 0;
        std::string m;
        for (int k = 0; k < reads; ++k) {
          while (Take(slot, &pos, &m)) {
            Msg f = Parse(m);
            EXPECT_GT(f.seq, last);
            last = f.seq;
          }
          usleep(rng() % 300);
        }
        EXPECT_EQ(CloseSessionToShareBuf(slot, pos), 1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  stop = true;
  producer.join();
  for (int slot : slots) {
    std::string h = DeviceHistory(slot);
    ASSERT_FALSE(h.empty()) << slot;
    for (size_t i = 0; i < h.size(); ++i)
      ASSERT_EQ(h[i], i % 2 == 0 ? 'o' : 'c') << "slot " << slot << " history " << h;
    EXPECT_EQ(h.size() % 2, 0u) << h;
    EXPECT_EQ(GetUsernumOfSharebuf(slot), 0);
  }
}

// Producers on three live slots and one playback slot, readers that bind,
// apply the skip rule, read and unbind over and over, one reader that stalls,
// and a playback reader, all at once. Every frame read is intact and in order;
// the stalled reader holds nobody up.
TEST_F(ShareBufTest, ProducersAndReadersTogether) {
  const int frames = 1500;
  const int pb_frames = 600;
  ShareBufFrame *stalled = NewSessionBindToShareBuf(MainSlot(0));
  ShareBufFrame *pb_pos = NewSessionOfPlayBackBindToShareBuf(0);
  ASSERT_TRUE(stalled && pb_pos);
  ASSERT_EQ(SetEndTime(0xFFFFFFFFu, 0), 1);

  std::atomic<int> producers_left{4};
  std::atomic<int> main_taken{0};
  std::vector<std::thread> threads;
  auto live_producer = [&](int kind) {
    for (int n = 1; n <= frames; ++n) {
      std::string p = Payload(n, 40 + n % 300);
      if (kind == 0) {
        // The stalled reader keeps the slot bound: every frame must be taken.
        if (SendVideo(0, 0, n % 12 == 1, p) == (int)p.size()) main_taken++;
        clock_.AdvanceMs(5);  // 7.5 s of test time: the stalled reader's frames age out
      }
      if (kind == 1) SendVideo(0, 1, n % 12 == 1, p);
      if (kind == 2) kstn_sendaudiodata(0, p.data(), (int)p.size());
      if (n % 4 == 0) usleep(100);
    }
    producers_left--;
  };
  for (int kind = 0; kind < 3; ++kind) threads.emplace_back(live_producer, kind);
  threads.emplace_back([&] {
    // The playback producer offers a refused frame again until it is taken.
    for (int n = 1; n <= pb_frames; ++n) {
      std::string p = Payload(n, 100 + n % 500);
      while (kstn_sendplaybackdata(0, n % 10 == 1, n % 3 == 0, p.data(), 40u * n,
                                   (int)p.size()) == 0)
        usleep(200);
    }
    producers_left--;
  });

  std::atomic<int> pb_got{0};
  threads.emplace_back([&] {
    uint32_t last = 0;
    std::string m;
    while (pb_got.load() < pb_frames) {
      int kind = -1;
      if (!Take(0, &pb_pos, &m, &kind)) {
        usleep(100);
        continue;
      }
      LowerFrameSumOfPlayBack(0);
      Msg f = Parse(m);
      uint32_t id;
      EXPECT_TRUE(PayloadIntact(f.payload, &id));
      EXPECT_EQ(id, last + 1);
      EXPECT_EQ(kind, id % 3 == 0 ? 1 : 0);
      last = id;
      pb_got++;
    }
  });

  const int live_slots[] = {MainSlot(0), SubSlot(0), AudioSlot(0)};
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(99 + r);
      while (producers_left.load() > 0) {
        int slot = live_slots[(r + rng()) % 3];
        ShareBufFrame *pos = NewSessionBindToShareBuf(slot);
        EXPECT_NE(pos, nullptr);
        if (!pos) continue;
        int count = 0, state = slot < 128 ? 0 : 1, skip_time = 0;
        uint32_t last_seq = 0, last_id = 0;
        std::string m;
        for (int pass = 0; pass < 30; ++pass) {
          skippingprocess(slot, &pos, &count, &state, &skip_time);
          for (int k = 0; state == 0 && k < 20 && Take(slot, &pos, &m); ++k) {
            Msg f = Parse(m);
            uint32_t id;
            EXPECT_TRUE(PayloadIntact(f.payload, &id));
            if (slot >= 128) {
              EXPECT_GT(f.seq, last_seq);
            }
            EXPECT_GT(id, last_id);
            last_seq = f.seq;
            last_id = id;
          }
          usleep(rng() % 500);
        }
        EXPECT_EQ(CloseSessionToShareBuf(slot, pos), 1);
      }
    });
  }
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(pb_got.load(), pb_frames);
  EXPECT_EQ(main_taken.load(), frames);

  // The stalled reader still has an intact frame to read, then the rest in order.
  std::string m;
  ASSERT_TRUE(Take(MainSlot(0), &stalled, &m));
  Msg first = Parse(m);
  EXPECT_EQ(first.seq, 1u);
  std::vector<Msg> rest = Drain(MainSlot(0), &stalled);
  ASSERT_FALSE(rest.empty());
  for (size_t k = 1; k < rest.size(); ++k) EXPECT_GT(rest[k].seq, rest[k - 1].seq);
  EXPECT_EQ(rest.back().seq, (uint32_t)frames);
  EXPECT_LE(Queued(MainSlot(0)), 2001u);
  EXPECT_EQ(CloseSessionToShareBuf(MainSlot(0), stalled), 1);
  EXPECT_EQ(CloseSessionOfPlayBackToShareBuf(0, pb_pos), 1);
  for (int slot : live_slots) {
    EXPECT_EQ(GetUsernumOfSharebuf(slot), 0);
    std::string h = DeviceHistory(slot);
    for (size_t i = 0; i < h.size(); ++i) ASSERT_EQ(h[i], i % 2 == 0 ? 'o' : 'c') << h;
  }
}

}  // namespace
