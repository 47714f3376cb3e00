// Host audio on its way into the core when the adapter has no G.711 state:
// here qx_g711_init answers null, as it does when its allocation fails. Audio
// that needs converting (host codec 1) is then dropped, live and recorded,
// instead of entering the core from a work buffer that was never written;
// audio that passes unchanged (codec 2) still goes. The adapter is linked in
// directly, and its calls of kstn_sendaudiodata and kstn_sendplaybackdata
// are recorded on their way (the linker's --wrap); the simulated host
// delivers the frames from its own stream buffers and playback threads.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "adapter/host_boundary.h"
#include "core/kstn.h"
#include "core/kstn_device.h"
#include "tests/support/wait.h"
#include "tools/sim_host/sim_host.h"

extern "C" {
int32_t *__wrap_qx_g711_init(int32_t *state, int32_t law);
int __real_kstn_sendaudiodata(int channel, const void *data, int length);
int __wrap_kstn_sendaudiodata(int channel, const void *data, int length);
int __wrap_kstn_sendplaybackdata(int target, int key, int kind, const void *data,
                                 uint32_t streamtime, int length);
}

namespace {

using Bytes = std::vector<uint8_t>;

const int kStateRegistered = 4;
const int kStateStopped = 2;
const int kWaitMs = 20000;

// One piece of audio or one playback frame as the core was offered it.
struct Entered {
  int target;  // live: the channel; playback: the slot
  int kind;    // playback: 0 video, 1 audio; live audio: 1
  Bytes bytes;
};

struct Core {
  std::mutex mutex;
  std::vector<Entered> live;
  std::vector<Entered> playback;
};

Core &TheCore() {
  static Core *core = new Core;
  return *core;
}

}  // namespace

int32_t *__wrap_qx_g711_init(int32_t *, int32_t) { return nullptr; }

int __wrap_kstn_sendaudiodata(int channel, const void *data, int length) {
  {
    Core &c = TheCore();
    std::lock_guard<std::mutex> lock(c.mutex);
    const uint8_t *p = static_cast<const uint8_t *>(data);
    c.live.push_back(Entered{channel, 1, Bytes(p, p + (length > 0 ? length : 0))});
  }
  return __real_kstn_sendaudiodata(channel, data, length);
}

// Every playback frame is taken, as by a session that keeps up: no session
// reads the core's playback slots here.
int __wrap_kstn_sendplaybackdata(int target, int, int kind, const void *data, uint32_t,
                                 int length) {
  Core &c = TheCore();
  std::lock_guard<std::mutex> lock(c.mutex);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  c.playback.push_back(Entered{target, kind, Bytes(p, p + (length > 0 ? length : 0))});
  return length;
}

namespace {

// The first recording of the simulated host's catalogue.
const char kRecording[] = "ch0120261201100000Z8_20261201100010Z8.i8";

template <typename P>
bool WaitFor(P done) {
  return p2ptest::WaitUntil(done, kWaitMs);
}

class AudioWithoutG711Test : public ::testing::Test {
 protected:
  void SetUp() override {
    simhost::Store s;
    s.modules[0].tcp_port = "41130";
    host_.SetStore(s);
    host_.ResetTable();
    ASSERT_EQ(pemo_HostMgr_GetSupportFunctions(&entry_, sizeof entry_), 0);
    ASSERT_EQ(entry_.SetHostFxns(&host_.table(), sizeof(_tagPemoHostMgrDevFxns)), 0);
    ASSERT_EQ(entry_.Start(0x5EED), 0);
    ASSERT_TRUE(WaitFor([&] { return entry_.OnGetStates(0x5EED) == kStateRegistered; }));
  }

  void TearDown() override {
    ASSERT_EQ(entry_.Stop(0x5EED), 0);
    EXPECT_TRUE(WaitFor([&] { return entry_.OnGetStates(0x5EED) == kStateStopped; }));
    EXPECT_EQ(host_.live_logins(), 0);
    EXPECT_EQ(host_.counters().trap_hits, 0);
  }

  static std::vector<Entered> TakeLive() {
    std::lock_guard<std::mutex> lock(TheCore().mutex);
    std::vector<Entered> out;
    out.swap(TheCore().live);
    return out;
  }

  static std::vector<Entered> TakePlayback() {
    std::lock_guard<std::mutex> lock(TheCore().mutex);
    std::vector<Entered> out;
    out.swap(TheCore().playback);
    return out;
  }

  simhost::Host host_;
  _tagPemoHostMgrSupportFxns entry_{};
};

struct CodecCase {
  const char *what;
  uint8_t codec;
  bool enters;  // the audio reaches the core, unchanged
};

const CodecCase kCodecs[] = {
    {"mu-law, converted on its way: dropped", PEMO_AUDIO_ULAW, false},
    {"A-law, passed unchanged", PEMO_AUDIO_ALAW, true},
};

TEST_F(AudioWithoutG711Test, LiveAudio) {
  for (const CodecCase &c : kCodecs) {
    SCOPED_TRACE(c.what);
    simhost::StreamOptions o;
    o.audio_codec = c.codec;
    o.audio_pieces = 2;
    o.audio_piece_bytes = 320;
    host_.streams().SetOptions(o);
    TakeLive();
    _KSTN_VideoDataFormat video;
    _KSTN_AudioDataFormat audio;
    ASSERT_EQ(KSTN_RTVideoOpen_Callback(0, 0, &video), 1);
    ASSERT_EQ(KSTN_AudioEncodeOpen_CallBack(0, &audio), 1);
    // The live thread reads a stream's next frame only once it is done with
    // the one before: two more audio frames read after these are through.
    int served = host_.streams().counters().audio_frames;
    bool flowing = WaitFor([&] { return host_.streams().counters().audio_frames >= served + 4; });
    std::vector<Entered> live = TakeLive();
    EXPECT_EQ(KSTN_AudioEncodeClose_CallBack(0), 1);
    EXPECT_EQ(KSTN_RTVideoClose_Callback(0, 0), 1);
    EXPECT_TRUE(WaitFor([&] { return host_.streams().open_buffers() == 0; }));
    ASSERT_TRUE(flowing) << "the host's audio did not flow";
    if (!c.enters) {
      EXPECT_TRUE(live.empty()) << live.size() << " pieces entered without being converted";
      continue;
    }
    ASSERT_GE(live.size(), 4u);
    for (const Entered &e : live) {
      EXPECT_EQ(e.target, 0);
      EXPECT_EQ(e.bytes.size(), 320u);
    }
  }
}

TEST_F(AudioWithoutG711Test, RecordedAudio) {
  const int kFrames = 4;
  const int kPieces = 2;
  int slot = 3;
  for (const CodecCase &c : kCodecs) {
    SCOPED_TRACE(c.what);
    simhost::PlaybackOptions o;
    o.max_frames = kFrames;
    o.paced = false;
    o.video_bytes = 100;
    o.audio_pieces = kPieces;
    o.audio_piece_bytes = 320;
    o.audio_codec = c.codec;
    host_.replay().SetOptions(o);
    TakePlayback();
    size_t finished = host_.replay().reports().size();

    int handle = 0;
    _KSTN_VideoDataFormat video;
    _KSTN_AudioDataFormat audio;
    uint8_t selection = 0, mode = 0;
    int duration = 0;
    ASSERT_EQ(KSTN_PlayBackSendStreamOpen_CallBack(kRecording, slot, &handle, &video, &audio,
                                                   &selection, &mode, &duration),
              1);
    EXPECT_EQ(KSTN_PlayBackSendStreamContrl_Callback(0, 0, slot), 1);
    // The end of the recording comes after every frame's callbacks returned.
    bool ended = WaitFor([&] {
      std::vector<simhost::PlaybackReport> r = host_.replay().reports();
      return r.size() > finished && r.back().ended;
    });
    EXPECT_EQ(KSTN_PlayBackSendStreamClose_CallBack(slot, handle), 1);
    ASSERT_TRUE(ended) << "the playback did not reach its end";

    int frames = 0;
    std::vector<Entered> audio_in;
    for (const Entered &e : TakePlayback()) {
      EXPECT_EQ(e.target, slot);
      if (e.kind == 0) ++frames;
      if (e.kind == 1) audio_in.push_back(e);
    }
    EXPECT_EQ(frames, kFrames);
    if (!c.enters) {
      EXPECT_TRUE(audio_in.empty()) << audio_in.size() << " pieces entered without being converted";
    } else {
      EXPECT_EQ(audio_in.size(), (size_t)(kFrames * kPieces));
    }
    EXPECT_TRUE(WaitFor([&] { return host_.replay().playbacks_running() == 0; }));
    ++slot;  // the slot just closed stays taken until the replay thread freed its record
  }
}

}  // namespace
