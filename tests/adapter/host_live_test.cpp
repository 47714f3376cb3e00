// Live view through the real boundary: the plug-in loaded into the
// simulated host, clients logging in over TCP against the host's users and
// receiving the host's frames; the stream formats from the host's
// compression records; the host's stream buffers balanced and the live
// thread gone when the clients leave, at Stop and at dlclose. Runs in its
// own network namespace: the core binds its ports.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapter/g711.h"
#include "adapter/host_types.h"
#include "core/kstn_device.h"
#include "tests/adapter/log_line.h"
#include "tests/adapter/plugin_fixture.h"
#include "tests/support/netns.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using p2ptest::kStateRegistered;
using p2ptest::kStateWaitMs;

// Bounds the wait for one message, not for a whole exchange: Receive asking for 30 frames makes
// many such reads in turn, and a login has a read for the notice and one or more for the reply.
const int kReadMs = p2ptest::ScaledMs(10000);
const char kUser[] = "viewer";
const char kPassword[] = "pw-1234";

enum : uint16_t {
  kTlvLogin = 41,
  kTlvResult = 42,
  kTlvAudioHead = 97,
  kTlvVideoHead = 99,
  kTlvVideoKey = 100,
  kTlvVideoOther = 101,
  kTlvStreamInfo = 203,
};

// The letters H264 as a little-endian 32-bit value: the lowest byte, 0x48, is 'H' and the highest,
// 0x34, is '4'.
const uint32_t kH264 = 0x34363248;

// Waits for a condition the plug-in's threads bring about.
template <typename Pred>
bool Eventually(Pred pred) {
  return p2ptest::WaitUntil(pred, 10000, 10);
}

// A common shape for the same format seen from two sides, the client's bytes and the plug-in's
// record. The record's reserved field has no place here, so the format test checks it on its own.
struct Format {
  uint32_t codec = 0, bitrate = 0;
  unsigned width = 0, height = 0, fps = 0, depth = 0, gop = 0;
};

// Reads 15 bytes from v without a length of its own, so the caller checks the size first. Codec
// and bitrate take four bytes, width and height two, the last three fields one byte, which limits
// the frame rate on the wire to 255.
Format FromWire(const uint8_t *v) {
  Format f;
  f.codec = qmcp::GetLe32(v);
  f.bitrate = qmcp::GetLe32(v + 4);
  f.width = qmcp::GetLe16(v + 8);
  f.height = qmcp::GetLe16(v + 10);
  f.fps = v[12];
  f.depth = v[13];
  f.gop = v[14];
  return f;
}

Format FromRecord(const _KSTN_VideoDataFormat &r) {
  Format f;
  f.codec = r.codec;
  f.bitrate = r.bitrate;
  f.width = r.width;
  f.height = r.height;
  f.fps = r.framerate;
  f.depth = r.colorDepth;
  f.gop = r.gop;
  return f;
}

// Expected and received formats are compared through this text, so that a mismatch prints the
// fields by name. The longest possible line is 104 characters, with ten digits in each decimal
// field, so the buffer cannot cut off a difference.
std::string Show(const Format &f) {
  char s[128];
  snprintf(s, sizeof s, "codec 0x%08x bitrate %u %ux%u %u fps depth %u gop %u", f.codec, f.bitrate,
           f.width, f.height, f.fps, f.depth, f.gop);
  return s;
}

// One received frame message.
struct Frame {
  // The payload excludes the message's own heads, so it can be compared directly with what the
  // host made. For audio, key stays false.
  bool video = false;
  bool key = false;
  std::vector<uint8_t> payload;
};

// A client session: identity notice, login (TLV 41), login reply, frames.
class Viewer {
 public:
  explicit Viewer(qmcp::Transport transport = qmcp::Transport::kTcp) : transport_(transport) {}

  // Logs in for channel and stream (data type 2 asks for audio); the login
  // result, and the stream information when the login succeeded.
  bool Login(int port, int channel, int stream, bool audio, uint32_t *result,
             std::vector<uint8_t> *stream_info, const std::string &user = kUser,
             const std::string &password = kPassword) {
    // False means that the connection or the exchange broke down. A login the core refuses still
    // returns true, with the refusal code in *result, so callers have to check both.
    if (!client_.Connect(transport_, "127.0.0.1", port)) return false;
    std::string gid;
    // The notice arrives before the login is sent and has to be taken off the connection first;
    // the loop below then looks at later messages alone.
    if (!client_.ReadGidNotice(&gid, nullptr, kReadMs)) return false;
    std::vector<uint8_t> v =
        qmcp::LoginValue(user, password, channel, (uint8_t)stream, audio ? 2 : 0);
    if (!client_.Send(qmcp::BuildMessage({{kTlvLogin, v}}))) return false;
    // Messages without a result are passed over. Each one restarts the kReadMs wait, so this is no
    // limit on the login as a whole.
    for (;;) {
      qmcp::Message m;
      if (client_.ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      const qmcp::Tlv *r = nullptr;
      // A result value shorter than four bytes is ignored, because GetLe32 reads four. The pointer
      // refers into m and is therefore used up before the next pass replaces the message.
      for (const qmcp::Tlv &t : m.tlvs)
        if (t.type == kTlvResult && t.value.size() >= 4) r = &t;
      if (!r) continue;
      *result = qmcp::GetLe32(r->value.data());
      // When the reply has no stream information, *stream_info keeps what it held. A caller that
      // starts with an empty vector can tell from its size whether any came.
      for (const qmcp::Tlv &t : m.tlvs)
        if (t.type == kTlvStreamInfo && stream_info) *stream_info = t.value;
      return true;
    }
  }

  // The next frame message; false on time-out or close.
  bool Next(Frame *f) {
    // Messages that are neither video nor audio are skipped, so a caller that counts frames is not
    // disturbed by other traffic on the session.
    for (;;) {
      qmcp::Message m;
      if (client_.ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      const uint8_t *b = m.bytes.data();
      size_t len = m.bytes.size();
      // The head's type is at byte 8, the type that tells key frames from others at byte 24, and
      // the picture starts at byte 28. The length test comes first and keeps these reads inside
      // the message: one of 1028 bytes gives a payload of 1000.
      if (len >= 28 && qmcp::GetLe16(b + 8) == kTlvVideoHead) {
        f->video = true;
        f->key = qmcp::GetLe16(b + 24) == kTlvVideoKey;
        f->payload.assign(b + 28, b + len);
        return true;
      }
      // An audio payload starts four bytes earlier than a video one, at byte 24, so the smallest
      // accepted message is 24 bytes long and gives an empty payload.
      if (len >= 24 && qmcp::GetLe16(b + 8) == kTlvAudioHead) {
        f->video = false;
        f->key = false;
        f->payload.assign(b + 24, b + len);
        return true;
      }
    }
  }

  void Leave() { client_.Close(); }

 private:
  qmcp::Transport transport_;
  qmcp::Client client_;
};

// What a run of received frames looked like.
struct Seen {
  // Counts video frames whose payload passed the host's check; damaged ones clear intact and are
  // left out. Audio messages are counted even if they match no host piece.
  int video = 0;
  int audio = 0;
  bool first_video_key = false;
  uint32_t first_sequence = 0;
  std::vector<uint32_t> sequences;
  // This flag and the two order and channel flags start true and are only ever cleared. After a
  // run without frames they still read true, so a test has to check the counts as well.
  bool intact = true;
  bool channel_stream_ok = true;
  bool audio_in_order = true;
  std::vector<size_t> audio_sizes;
};

// Shared set-up for the live tests. A test calls Run with a store and stream options, then either
// calls the plug-in's callbacks directly through Fn or logs in with a Viewer and judges the frames
// with Receive.
class LiveTest : public p2ptest::PluginTest {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    p2ptest::PluginTest::SetUp();
    // The table with which MatchAudio turns the host's pieces into the A-law bytes a client should
    // get. The fixture owns it until TearDown.
    alaw_ = qx_g711_init(nullptr, 2);
  }
  void TearDown() override {
    // A failed ASSERT leaves the test body at once, possibly while reads are held. The live thread
    // would then still sit inside a read when the plug-in is torn down, so the hold is lifted
    // before the base class cleans up.
    host_.streams().HoldReads(false);
    p2ptest::PluginTest::TearDown();
    qx_g711_release(alaw_);
  }

  // Only the module's port and the users are set. The compression and ability records keep the
  // store's own defaults, from which the tests expect 1920x1080 at 25 fps for main and 352x288 at
  // 15 for sub.
  simhost::Store LiveStore(int port) {
    simhost::Store s;
    s.modules = {{PEMO_HOSTMGR_MODULE_TYPE, std::to_string(port), "0"}};
    s.users = {{"admin", "admin123"}, {kUser, kPassword}};
    return s;
  }

  // The store and the stream options go in before the plug-in binds and starts, so that its first
  // reads of the host already see them.
  void Run(const simhost::Store &store, const simhost::StreamOptions &options) {
    host_.SetStore(store);
    host_.streams().SetOptions(options);
    BindOrFail();
    StartRegistered();
  }

  // A missing symbol is recorded as a failure but does not end the test, so callers assert on the
  // pointer before they use it. The pointer leads into the loaded plug-in and must not be called
  // after Unload.
  template <typename T>
  T Fn(const char *name) {
    void *p = host_.Symbol(name);
    EXPECT_NE(p, nullptr) << name;
    return reinterpret_cast<T>(p);
  }

  // Receives until `video` video frames (and, with audio, `audio` audio
  // frames) came; checks every payload against what the host made.
  Seen Receive(Viewer *v, int channel, int stream, int video, int audio, bool transcoded) {
    // Both totals have to be reached, so the kind that comes faster may end above the number asked
    // for. A time-out or a closed connection ends the loop early, and the caller sees that as
    // counts that are too low.
    Seen s;
    int64_t last_audio = -1;
    while (s.video < video || s.audio < audio) {
      Frame f;
      if (!v->Next(&f)) break;
      if (f.video) {
        simhost::VideoStamp st;
        // A damaged payload has no usable stamp. It is left out of the count and the sequence
        // list, and the loop goes on until enough intact frames have come.
        if (!simhost::CheckVideoPayload(f.payload.data(), f.payload.size(), &st)) {
          s.intact = false;
          continue;
        }
        // Taken from the first frame counted, so that the tests can tell where in the host's
        // stream the client was let in.
        if (s.video == 0) {
          s.first_video_key = f.key;
          s.first_sequence = st.sequence;
        }
        // The client counts channels and streams from 0 and the host's stamps from 1: a frame for
        // channel 3, stream 0 must carry 4 and 1.
        if ((int)st.channel != channel + 1 || (int)st.stream != stream + 1)
          s.channel_stream_ok = false;
        s.sequences.push_back(st.sequence);
        ++s.video;
      } else {
        s.audio_sizes.push_back(f.payload.size());
        // After a message that matches nothing, the search position stays at the last good piece,
        // so one bad message does not make the following ones fail too.
        int64_t j = MatchAudio(f.payload, last_audio, transcoded);
        if (j < 0) s.audio_in_order = false;
        last_audio = j < 0 ? last_audio : j;
        ++s.audio;
      }
    }
    return s;
  }

  // The sequence of the host audio piece that this payload is (transcoded
  // to A-law or unchanged), searched after `after`; pieces longer than the
  // work buffer arrive in parts, which match the start of a piece or its
  // continuation. -1 when none matches.
  int64_t MatchAudio(const std::vector<uint8_t> &payload, int64_t after, bool transcoded) {
    size_t piece = host_.streams().options().audio_piece_bytes;
    // The search starts at the last match itself, not behind it, because two parts of one piece
    // have the same sequence. It covers 2000 pieces from there; the first search covers 20000 from
    // 0, as a client may join a stream that has been running for a while.
    for (int64_t j = after < 0 ? 0 : after; j < after + 2000 || (after < 0 && j < 20000); ++j) {
      std::vector<uint8_t> codes = simhost::AudioPiece((uint32_t)j, piece);
      if (transcoded) qx_g711_transcode(alaw_, codes.data(), codes.data(), (int)codes.size());
      // Parts start at multiples of 640. With a piece of 800 bytes, the 640-byte message matches
      // at offset 0 and the 160-byte one at 640, where 640 + 160 just fits. A piece of 320 bytes
      // is tried at offset 0 alone.
      for (size_t off = 0; off + payload.size() <= codes.size(); off += 640) {
        if (memcmp(codes.data() + off, payload.data(), payload.size()) == 0) return j;
      }
    }
    return -1;
  }

  int32_t *alaw_ = nullptr;
};

// ---------------------------------------------------------------- formats

typedef int (*VideoOpenFn)(int, int, _KSTN_VideoDataFormat *);
typedef int (*VideoCloseFn)(int, int);
typedef int (*AudioOpenFn)(int, _KSTN_AudioDataFormat *);
typedef int (*AudioCloseFn)(int);

// Builds an expected format. The colour depth is fixed at 24 because no case expects another.
Format Fmt(uint32_t codec, uint32_t bitrate, unsigned w, unsigned h, unsigned fps, unsigned gop) {
  Format f;
  f.codec = codec;
  f.bitrate = bitrate;
  f.width = w;
  f.height = h;
  f.fps = fps;
  f.depth = 24;
  f.gop = gop;
  return f;
}

// What an open reports when the compression configuration or the ability record cannot be read.
// Cases in which a single id is unknown take just the affected fields from here.
const Format kDefault = Fmt(kH264, 8388608, 704, 576, 30, 30);

// Each case changes a fresh copy of the base store and opens channel 2 directly, with no client.
// Settings are ids looked up in the ability record, but a bitrate with the top bit set is itself
// the value: 0x80000000 | 2048 gives 2048. Of the GOP the low byte counts: 0x1234 gives 0x34,
// which is 52.
TEST_F(LiveTest, FormatFromTheHostsCompressionRecords) {
  struct Case {
    const char *what;
    int stream;
    void (*change)(simhost::Store *);
    std::vector<uint32_t> fail;  // configuration reads that fail
    Format want;
  } cases[] = {
      {"configuration unreadable: defaults", 0, nullptr, {PEMO_CFG_COMPRESSION}, kDefault},
      {"ability unreadable: defaults", 0,
       [](simhost::Store *s) { s->raw_abilities[PEMO_ABILITY_COMPRESSION] = {}; }, {}, kDefault},
      {"main stream", 0, nullptr, {}, Fmt(kH264, 4096000, 1920, 1080, 25, 50)},
      {"sub stream", 1, nullptr, {}, Fmt(kH264, 512000, 352, 288, 15, 25)},
      {"sub codec 3", 1, [](simhost::Store *s) { s->compression[1].codec = 3; }, {},
       Fmt(0x45464758, 512000, 352, 288, 15, 25)},
      {"codec 5 keeps H264", 0, [](simhost::Store *s) { s->compression[0].codec = 5; }, {},
       Fmt(kH264, 4096000, 1920, 1080, 25, 50)},
      {"negative codec is H264", 0, [](simhost::Store *s) { s->compression[0].codec = -1; }, {},
       Fmt(kH264, 4096000, 1920, 1080, 25, 50)},
      {"negative bitrate value gives its low 31 bits", 0,
       [](simhost::Store *s) { s->compression[0].bitrate = (int32_t)(0x80000000u | 2048u); }, {},
       Fmt(kH264, 2048, 1920, 1080, 25, 50)},
      {"GOP low byte", 0, [](simhost::Store *s) { s->compression[0].gop = 0x1234; }, {},
       Fmt(kH264, 4096000, 1920, 1080, 25, 0x34)},
      {"unknown resolution and bitrate ids keep the defaults", 0,
       [](simhost::Store *s) {
         // No option has the id 99, so bitrate and resolution fall back to 8388608 and 704x576.
         // Frame rate and GOP still come from the record, 25 and 50: one failed lookup does not
         // discard the rest.
         s->compression[0].resolution = 99;
         s->compression[0].bitrate = 99;
       },
       {}, Fmt(kH264, 8388608, 704, 576, 25, 50)},
      {"unknown frame-rate id keeps 30", 0,
       [](simhost::Store *s) { s->compression[0].frame_rate = 99; }, {},
       Fmt(kH264, 4096000, 1920, 1080, 30, 50)},
      {"\"Full\" with standard 1: 25", 0,
       [](simhost::Store *s) { s->compression[0].frame_rate = 3; }, {},
       Fmt(kH264, 4096000, 1920, 1080, 25, 50)},
      {"lower-case \"full\" with standard 1: 25", 1,
       [](simhost::Store *s) { s->compression[1].frame_rate = 2; }, {},
       Fmt(kH264, 512000, 352, 288, 25, 25)},
      {"\"full\" with standard 0: 30", 1,
       [](simhost::Store *s) {
         s->compression[1].frame_rate = 2;
         s->video_standard = 0;
       },
       {}, Fmt(kH264, 512000, 352, 288, 30, 25)},
      {"\"full\" with the standard unreadable: 30", 1,
       [](simhost::Store *s) { s->compression[1].frame_rate = 2; }, {PEMO_CFG_VIDEO_STANDARD},
       Fmt(kH264, 512000, 352, 288, 30, 25)},
      {"\"12 full\": its number", 1,
       [](simhost::Store *s) {
         s->compression[1].frame_rate = 2;
         // A number at the start of the text wins over the word after it, so the rate is 12 and
         // not the 25 or 30 that "full" alone would give.
         s->abilities[5].options[1].text = "12 full";
       },
       {}, Fmt(kH264, 512000, 352, 288, 12, 25)},
      {"unterminated option texts are read within their field", 0,
       [](simhost::Store *s) {
         // Both texts come to 32 characters, 3 + 29 here and 2 + 30 below, which fills the field
         // and leaves no terminating null. The numbers 777 and 20 must still be read without
         // running into what follows.
         s->abilities[1].options[2].text = "777" + std::string(29, 'x');
         s->abilities[2].options[1].text = "20" + std::string(30, 'F');
       },
       {}, Fmt(kH264, 777, 1920, 1080, 20, 50)},
      {"first entry of a type counts", 0,
       [](simhost::Store *s) {
         // Two entries of the same type surround the store's own. All can answer for id 3, and the
         // expected 800x600 shows that the search stops at the one in front.
         s->abilities.insert(s->abilities.begin(),
                             simhost::AbilityEntrySpec{PEMO_ABILITY_MAIN_RESOLUTION,
                                                       {{3, "first", 800, 600}}});
         s->abilities.push_back({PEMO_ABILITY_MAIN_RESOLUTION, {{3, "later", 1, 1}}});
       },
       {}, Fmt(kH264, 4096000, 800, 600, 25, 50)},
      // Counts far beyond what the record holds are held to it: the walk
      // stays inside the ability record (the sanitizers see any overrun).
      {"entry count beyond the record", 0,
       [](simhost::Store *s) {
         // With the wanted entry gone, the search cannot stop early and has to go on to its limit.
         // That limit must come from the record's size, not from the declared million.
         s->abilities.erase(s->abilities.begin());  // no main resolution entry
         s->ability_declared_entries = 1000000;
       },
       {}, Fmt(kH264, 4096000, 704, 576, 25, 50)},
      {"option count beyond the record", 0,
       [](simhost::Store *s) {
         // The wanted entry is moved into the record's very last slot and declares a million
         // options. Resolution id 200 matches none of them, so the option search also runs to its
         // limit, right at the end of the record.
         s->abilities.erase(s->abilities.begin());
         while (s->abilities.size() < PEMO_ABILITY_ENTRIES - 1)
           s->abilities.push_back({77, {}});
         s->abilities.push_back({PEMO_ABILITY_MAIN_RESOLUTION, {{1, "CIF", 352, 288}}, 1000000});
         s->compression[0].resolution = 200;
       },
       {}, Fmt(kH264, 4096000, 704, 576, 25, 50)},
  };
  simhost::Store base = LiveStore(40400);
  Run(base, simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    simhost::Store s = base;
    if (c.change) c.change(&s);
    // The store is replaced while the plug-in runs. This works because an open reads the
    // configuration afresh.
    host_.SetStore(s);
    for (uint32_t id : c.fail) host_.FailConfig(id, true);
    host_.ClearConfigCalls();
    _KSTN_VideoDataFormat f;
    // The fill makes a field that the plug-in leaves unwritten show up as 0xEE bytes; the check
    // that reserved is 0 relies on it.
    memset(&f, 0xEE, sizeof f);
    // The open succeeds even in the cases with unreadable records: a missing configuration costs
    // the true format, not the stream.
    ASSERT_EQ(open(2, c.stream, &f), 1);
    EXPECT_EQ(Show(FromRecord(f)), Show(c.want));
    EXPECT_EQ(f.reserved, 0);
    EXPECT_EQ(close(2, c.stream), 1);
    for (uint32_t id : c.fail) host_.FailConfig(id, false);
    // The host channel is the core's channel plus one.
    bool read_106 = false;
    // If the plug-in had made no such read, this loop would check nothing and still pass, hence
    // the flag that is tested after it.
    for (const simhost::ConfigCall &call : host_.config_calls()) {
      if (call.id != PEMO_CFG_COMPRESSION) continue;
      read_106 = true;
      EXPECT_EQ(call.channel, 3);
      EXPECT_EQ(call.size, 116u);
    }
    EXPECT_TRUE(read_106);
  }
  // Closing marks a stream, and the live thread destroys its buffer later, so the count is waited
  // for and not read once.
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

TEST_F(LiveTest, AudioFormatIsFixed) {
  Run(LiveStore(40405), simhost::StreamOptions());
  auto open = Fn<AudioOpenFn>("KSTN_AudioEncodeOpen_CallBack");
  auto close = Fn<AudioCloseFn>("KSTN_AudioEncodeClose_CallBack");
  ASSERT_TRUE(open && close);
  _KSTN_AudioDataFormat a;
  // As in the video format test, bytes the call does not write would remain 0xEE and fail the
  // checks below.
  memset(&a, 0xEE, sizeof a);
  // Also without an open stream of the channel.
  EXPECT_EQ(open(1, &a), 1);
  p2ptest::ExpectFixedAudioFields(a);
  EXPECT_EQ(a.reserved[0], 0);
  EXPECT_EQ(a.reserved[1], 0);
  EXPECT_EQ(close(1), 1);
  StopStopped();
}

// ---------------------------------------------------------------- open and close

TEST_F(LiveTest, OpenAndCloseRules) {
  Run(LiveStore(40410), simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  _KSTN_VideoDataFormat f;

  // A second open of an open pair is refused; other pairs are not.
  ASSERT_EQ(open(0, 0, &f), 1);
  // The pair is channel and stream together: the same channel with the other stream, or the same
  // stream on another channel, opens normally. The three creates counted below show that the
  // refused call never reached the host.
  EXPECT_EQ(open(0, 0, &f), 0);
  EXPECT_EQ(open(0, 1, &f), 1);
  EXPECT_EQ(open(1, 0, &f), 1);
  EXPECT_EQ(host_.streams().counters().creates, 3);
  // A null format is refused without touching the host.
  EXPECT_EQ(open(2, 0, nullptr), 0);
  EXPECT_EQ(host_.streams().counters().creates, 3);
  // A channel the host does not have: the host refuses the buffer.
  EXPECT_EQ(open(40, 0, &f), 0);
  EXPECT_EQ(host_.streams().counters().create_failures, 1);
  // Every buffer gets its audio enabled.
  EXPECT_EQ(host_.streams().counters().enable_audio, 3);
  close(0, 0);
  close(0, 1);
  close(1, 0);
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));

  // With the live thread held inside a read, a closed record stays in the
  // list; a reopen of the pair is a new record, and closing it must mark
  // that one, not the earlier closed record.
  host_.streams().HoldReads(true);
  ASSERT_EQ(open(0, 0, &f), 1);
  // The close must not come before the thread is inside a read. Otherwise the thread could drop
  // the closed record at once, and the reopen would meet an empty list.
  ASSERT_TRUE(Eventually([&] { return host_.streams().held_reads() == 1; }));
  close(0, 0);
  ASSERT_EQ(open(0, 0, &f), 1) << "the closed record counts as open";
  close(0, 0);
  host_.streams().HoldReads(false);
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }))
      << "the reopened stream was never closed";
  for (const auto &b : host_.streams().balance())
    EXPECT_EQ(b.second.first, b.second.second) << "channel " << b.first.first;
  StopStopped();
}

TEST_F(LiveTest, ConcurrentOpensOfOnePairGetOneBuffer) {
  Run(LiveStore(40415), simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> opened(0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        _KSTN_VideoDataFormat f;
        // An open returns 1 or 0, so the sum is the number of threads that got the stream. Each
        // thread has a format of its own, as the successful call writes to it.
        opened += open(3, 0, &f);
      });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(opened.load(), 1) << "round " << round;
    close(3, 0);
    ASSERT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  }
  StopStopped();
}

TEST_F(LiveTest, StreamOpenedAsTheLiveThreadEndsIsServed) {
  Run(LiveStore(40420), simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  // Each close ends the live thread; the next open races its end. Every
  // stream opened must be read from.
  for (int round = 0; round < 60; ++round) {
    _KSTN_VideoDataFormat f;
    ASSERT_EQ(open(0, 0, &f), 1);
    // Looks at the most recently created buffer. Reads of an earlier round's buffer would not show
    // that this one has a thread to serve it.
    ASSERT_TRUE(Eventually([&] { return host_.streams().reads_on_last() > 0; }))
        << "round " << round << ": the open stream is not served";
    close(0, 0);
    // Just as the thread finds its list empty.
    ASSERT_TRUE(p2ptest::WaitUntil([&] { return host_.streams().open_buffers() == 0; }, 10000, 0))
        << "round " << round << ": the closed stream's buffer stays open";
  }
  StopStopped();
}

// The first three cases are refusals and return 0. In the last two the open succeeds with default
// values and reports the unreadable record in the log, so the return value alone would not reveal
// it.
TEST_F(LiveTest, FailedOpensLogTheirLines) {
  Run(LiveStore(40490), simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  struct Case {
    const char *line;
    int channel;
    bool null_format;
    uint32_t fail_config;      // 0: none
    bool ability_unreadable;
    int want;
  } cases[] = {
      {"Call End(Invalid Param)", 0, true, 0, false, 0},
      {"Call End(Has Linked)", 1, false, 0, false, 0},
      {"Call End(CH[40:0] Invalid Handle)", 40, false, 0, false, 0},
      {"Get CompressionCfg Error", 2, false, PEMO_CFG_COMPRESSION, false, 1},
      {"Get CompressionCfg Ability Error", 3, false, 0, true, 1},
  };
  _KSTN_VideoDataFormat f;
  ASSERT_EQ(open(1, 0, &f), 1);  // the pair that "Has Linked" finds open
  simhost::Store base = LiveStore(40490);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    simhost::Store s = base;
    if (c.ability_unreadable) s.raw_abilities[PEMO_ABILITY_COMPRESSION] = {};
    host_.SetStore(s);
    if (c.fail_config) host_.FailConfig(c.fail_config, true);
    std::string log;
    {
      // The capture surrounds a single open, so a line found in it belongs to that call and not to
      // an earlier case.
      p2ptest::OutputCapture capture;
      EXPECT_EQ(open(c.channel, 0, c.null_format ? nullptr : &f), c.want);
      log = capture.Stop();
    }
    if (c.fail_config) host_.FailConfig(c.fail_config, false);
    // The refused opens have nothing to close. In the "Has Linked" case a close here would end the
    // stream opened before the loop.
    if (c.want == 1) close(c.channel, 0);
    EXPECT_TRUE(p2ptest::HasLogLine(log, "OpenRealStream", c.line)) << log;
  }
  host_.SetStore(base);
  close(1, 0);
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

// ---------------------------------------------------------------- end to end

class LiveOverTransport : public LiveTest,
                          public ::testing::WithParamInterface<qmcp::Transport> {};

TEST_P(LiveOverTransport, ClientWatchesLiveVideoAndAudio) {
  const qmcp::Transport transport = GetParam();
  struct Case {
    const char *what;
    int channel;
    int stream;
    uint8_t codec;
    int pieces;
    size_t piece_bytes;
    bool alt_types;
    std::vector<size_t> audio_sizes;  // the messages one host audio frame gives
  } cases[] = {
      {"main, mu-law to A-law, two pieces", 0, 0, PEMO_AUDIO_ULAW, 2, 320, false, {320, 320}},
      {"sub, A-law unchanged", 1, 1, PEMO_AUDIO_ALAW, 1, 320, true, {320}},
      {"a piece beyond the work buffer goes in parts", 3, 0, PEMO_AUDIO_ULAW, 1, 800, false,
       {640, 160}},
  };
  // Each transport has its own run of ports, and the loop moves on by one per case: 40430 to 40432
  // for one, 40435 to 40437 for the other.
  int port = transport == qmcp::Transport::kSct ? 40435 : 40430;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::StreamOptions o;
    o.fps = 50;
    o.key_every = 10;
    o.first_key = 4;  // frames 0-3 are not key frames and must not be entered
    o.alt_types = c.alt_types;
    o.audio_codec = c.codec;
    o.audio_pieces = c.pieces;
    o.audio_piece_bytes = c.piece_bytes;
    Run(LiveStore(port), o);
    // Counted with the plug-in running but before a client logs in, so the live thread is not yet
    // part of the number it is compared with later.
    int before = p2ptest::ThreadCount();

    Viewer v(transport);
    uint32_t result = 0;
    std::vector<uint8_t> info;
    ASSERT_TRUE(v.Login(ClientPort(transport, port), c.channel, c.stream, true, &result, &info));
    ASSERT_EQ(result, 1u);
    ASSERT_GE(info.size(), 40u);
    EXPECT_EQ(info[0], c.channel);
    // The announced format follows the host's compression record, 25 or 15 fps, although the
    // simulated stream is set to deliver 50.
    Format want = c.stream == 0 ? Fmt(kH264, 4096000, 1920, 1080, 25, 50)
                                : Fmt(kH264, 512000, 352, 288, 15, 25);
    EXPECT_EQ(Show(FromWire(info.data() + 4)), Show(want));
    // The audio format starts at byte 20, after the video format at byte 4, and the field checked
    // is 8 bytes into it. The size check above covers this read.
    EXPECT_EQ(qmcp::GetLe16(info.data() + 20 + 8), 0x7A25) << "the fixed audio format";

    Seen s = Receive(&v, c.channel, c.stream, 30, 12, c.codec == PEMO_AUDIO_ULAW);
    EXPECT_EQ(s.video, 30);
    EXPECT_GE(s.audio, 12);
    EXPECT_TRUE(s.intact) << "a video payload was damaged";
    EXPECT_TRUE(s.channel_stream_ok);
    EXPECT_TRUE(s.first_video_key) << "video must start at a key frame";
    EXPECT_GE(s.first_sequence, 4u);
    // Key frames come at 4, 14, 24 and so on. A first frame of 14 gives 10 % 10 = 0, while 7 would
    // leave 3. Below 4 the unsigned subtraction would wrap, which the line before reports.
    EXPECT_EQ((s.first_sequence - 4) % 10, 0u);
    // The sequences must rise but may have gaps: a frame left out is accepted, a repeated or late
    // one is not.
    for (size_t i = 1; i < s.sequences.size(); ++i)
      EXPECT_GT(s.sequences[i], s.sequences[i - 1]) << "frames out of order";
    EXPECT_TRUE(s.audio_in_order) << "audio that is not the host's, or not in order";
    for (size_t i = 0; i + 1 < s.audio_sizes.size() && i < 8; ++i) {
      // Message sizes repeat the pattern of one host frame.
      bool ok = false;
      for (size_t k = 0; k < c.audio_sizes.size(); ++k)
        if (s.audio_sizes[i] == c.audio_sizes[k]) ok = true;
      EXPECT_TRUE(ok) << "audio message of " << s.audio_sizes[i] << " bytes";
    }

    // The client leaves: the core closes the stream, the live thread
    // destroys the host buffer and ends.
    v.Leave();
    EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
    // The thread ends shortly after it has destroyed the buffer, so the count is given time to
    // settle.
    EXPECT_LE(p2ptest::ThreadCountSettled(before), before) << "the live thread stays";
    simhost::StreamCounters k = host_.streams().counters();
    EXPECT_EQ(k.creates, k.destroys);
    EXPECT_EQ(k.reads, k.releases) << "every frame read is released";
    EXPECT_EQ(k.unreleased, 0);
    EXPECT_EQ(k.bad_handles, 0);
    StopStopped();
    ASSERT_TRUE(host_.Unload());
    ++port;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LiveOverTransport, P2P_BOTH_TRANSPORTS);

TEST_F(LiveTest, TwoClientsShareOneHostStream) {
  Run(LiveStore(40440), simhost::StreamOptions());
  Viewer a, b;
  uint32_t ra = 0, rb = 0;
  ASSERT_TRUE(a.Login(40440, 0, 0, false, &ra, nullptr));
  ASSERT_TRUE(b.Login(40440, 0, 0, false, &rb, nullptr));
  EXPECT_EQ(ra, 1u);
  EXPECT_EQ(rb, 1u);
  Seen sa = Receive(&a, 0, 0, 10, 0, true);
  Seen sb = Receive(&b, 0, 0, 10, 0, true);
  EXPECT_EQ(sa.video, 10);
  EXPECT_EQ(sb.video, 10);
  // The second login joined the stream already open; a buffer per client would make this 2.
  EXPECT_EQ(host_.streams().counters().creates, 1);
  a.Leave();
  // The second reader keeps the stream.
  Seen more = Receive(&b, 0, 0, 5, 0, true);
  EXPECT_EQ(more.video, 5);
  // The buffer must have outlived the first client and still be the one that delivers to the
  // second.
  EXPECT_EQ(host_.streams().open_buffers(), 1);
  b.Leave();
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

TEST_F(LiveTest, MainAndSubWithAudioEnterTheChannelsAudioOnce) {
  // Host audio comes at the video's frame rate on every open buffer of the
  // channel; the channel's audio slot must get it from one of them only,
  // and keep getting it when the stream it came from closes.
  Run(LiveStore(40445), simhost::StreamOptions());
  // The sub stream is open (video only) when audio is switched on.
  Viewer sub_only, main_audio;
  uint32_t r = 0;
  ASSERT_TRUE(sub_only.Login(40445, 0, 1, false, &r, nullptr));
  ASSERT_EQ(r, 1u);
  ASSERT_TRUE(main_audio.Login(40445, 0, 0, true, &r, nullptr));
  ASSERT_EQ(r, 1u);
  // The first frames may still show the change to audio, so they are taken off before the measured
  // run.
  Receive(&main_audio, 0, 0, 5, 0, true);
  Seen both = Receive(&main_audio, 0, 0, 50, 0, true);
  EXPECT_EQ(both.video, 50);
  // With one audio frame per video frame, 50 video frames bring about 50 of audio. Fed from both
  // streams it would be about 100, so the limit of 75 separates the two, and the lower limit of 25
  // shows that audio flows at all.
  EXPECT_LE(both.audio, both.video * 3 / 2) << "every audio frame entered twice";
  EXPECT_GE(both.audio, both.video / 2);
  sub_only.Leave();
  main_audio.Leave();
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));

  // Audio switched on with the main stream; the sub stream opens later and
  // must carry the channel's audio once the main stream closes.
  Viewer a, b;
  ASSERT_TRUE(a.Login(40445, 0, 0, true, &r, nullptr));
  ASSERT_EQ(r, 1u);
  // Waiting for five audio frames makes sure the channel's audio already comes from the main
  // stream before the sub stream opens.
  Receive(&a, 0, 0, 5, 5, true);
  ASSERT_TRUE(b.Login(40445, 0, 1, true, &r, nullptr));
  ASSERT_EQ(r, 1u);
  Receive(&b, 0, 1, 5, 0, true);
  a.Leave();
  // One buffer left means that the main stream's is gone, so audio received after the next few
  // frames can come from the sub stream alone.
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 1; }));
  Receive(&b, 0, 1, 5, 0, true);
  Seen alone = Receive(&b, 0, 1, 50, 0, true);
  EXPECT_EQ(alone.video, 50);
  EXPECT_GE(alone.audio, alone.video / 2) << "the channel's audio stopped with the main stream";
  EXPECT_LE(alone.audio, alone.video * 3 / 2);
  b.Leave();
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

TEST_F(LiveTest, BrokenHostFramesAreDropped) {
  struct Case {
    const char *what;
    simhost::FrameFault fault;
  } cases[] = {
      {"frame shorter than its header", simhost::FrameFault::kShortFrame},
      {"payload length beyond the frame", simhost::FrameFault::kPayloadBeyond},
      {"negative read result", simhost::FrameFault::kNegativeRead},
      {"negative frame length", simhost::FrameFault::kNegativeLength},
      {"null frame", simhost::FrameFault::kNullFrame},
      {"unknown frame type", simhost::FrameFault::kUnknownType},
      {"audio piece beyond its frame", simhost::FrameFault::kAudioBeyond},
  };
  int port = 40450;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::StreamOptions o;
    o.fps = 50;
    o.key_every = 5;
    o.audio_pieces = 2;
    Run(LiveStore(port), o);
    Viewer v;
    uint32_t result = 0;
    ASSERT_TRUE(v.Login(port, 0, 0, true, &result, nullptr));
    ASSERT_EQ(result, 1u);
    // Some good frames first, so that the faults hit a running stream and not its start.
    Seen first = Receive(&v, 0, 0, 3, 0, true);
    ASSERT_EQ(first.video, 3);
    // The fault count and the fault list are noted beforehand, so that the checks below concern
    // just the four faults scripted in this case.
    int served = host_.streams().counters().faults_served;
    size_t faulted = host_.streams().faulted_sequences().size();
    host_.streams().ScriptFault(c.fault, 4);
    Seen s = Receive(&v, 0, 0, 30, 10, true);
    EXPECT_EQ(s.video, 30) << "the stream went on after the broken frames";
    EXPECT_TRUE(s.intact);
    EXPECT_TRUE(s.audio_in_order);
    EXPECT_EQ(host_.streams().counters().faults_served - served, 4);
    std::vector<uint32_t> bad = host_.streams().faulted_sequences();
    // Starts behind the entries noted earlier. A sequence number that went out in a broken frame
    // must not be among those the client received.
    for (size_t i = faulted; i < bad.size(); ++i)
      for (uint32_t got : s.sequences) EXPECT_NE(got, bad[i]) << "a broken frame was entered";
    v.Leave();
    EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
    simhost::StreamCounters k = host_.streams().counters();
    // Dropping a broken frame does not free the plug-in from giving it back to the host.
    EXPECT_EQ(k.reads, k.releases);
    StopStopped();
    ASSERT_TRUE(host_.Unload());
    ++port;
  }
}

TEST_F(LiveTest, RefusedHostBufferFailsTheLogin) {
  Run(LiveStore(40460), simhost::StreamOptions());
  host_.streams().FailCreates(true);
  Viewer v;
  uint32_t result = 0;
  // The exchange itself succeeds and carries the refusal code, so Login returns true here.
  ASSERT_TRUE(v.Login(40460, 0, 0, false, &result, nullptr));
  EXPECT_EQ(result, 21u) << "the video stream could not be opened";
  v.Leave();
  host_.streams().FailCreates(false);
  Viewer w;
  // A new client for the same channel and stream gets in, which shows that the failed open left no
  // record behind that would refuse the pair as already open.
  ASSERT_TRUE(w.Login(40460, 0, 0, false, &result, nullptr));
  EXPECT_EQ(result, 1u);
  EXPECT_EQ(Receive(&w, 0, 0, 3, 0, true).video, 3);
  w.Leave();
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

TEST_F(LiveTest, NoLiveAudioWhileTheDeviceTalks) {
  simhost::StreamOptions o;
  o.fps = 50;
  Run(LiveStore(40465), o);
  typedef int (*TalkOpenFn)(int, _KSTN_AudioDataFormat *);
  typedef int (*TalkCloseFn)(int);
  auto talk_open = Fn<TalkOpenFn>("KSTN_AudioDecodeOpen_CallBack");
  auto talk_close = Fn<TalkCloseFn>("KSTN_AudioDecodeClose_CallBack");
  ASSERT_TRUE(talk_open && talk_close);
  Viewer v;
  uint32_t result = 0;
  ASSERT_TRUE(v.Login(40465, 0, 0, true, &result, nullptr));
  ASSERT_EQ(result, 1u);
  // Shows that live audio flows before the talk starts; without this, the silence checked later
  // would prove nothing.
  EXPECT_GE(Receive(&v, 0, 0, 5, 5, true).audio, 5);
  _KSTN_AudioDataFormat f;
  // The talk is opened on channel 0, the one the client is watching.
  ASSERT_EQ(talk_open(0, &f), 1);
  // What was already on its way arrives first; then only video.
  Receive(&v, 0, 0, 15, 0, true);
  Seen quiet = Receive(&v, 0, 0, 25, 0, true);
  EXPECT_EQ(quiet.video, 25);
  EXPECT_EQ(quiet.audio, 0) << "live audio went on while the device talks";
  talk_close(0);
  EXPECT_GE(Receive(&v, 0, 0, 0, 5, true).audio, 5) << "live audio did not come back";
  v.Leave();
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

TEST_F(LiveTest, H264FileIsServedInAccessUnits) {
  // An elementary stream of parameter sets, one IDR picture and two other
  // slices, with both start-code lengths.
  const std::vector<uint8_t> sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1f};
  const std::vector<uint8_t> pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
  const std::vector<uint8_t> idr = {0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0xa0};
  const std::vector<uint8_t> p1 = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x03};
  const std::vector<uint8_t> p2 = {0, 0, 1, 0x41, 0x9a, 0x04, 0x05, 0x06};
  // The parameter sets belong to the picture that follows them, so the three parts are expected as
  // one frame of 8 + 8 + 8 = 24 bytes, start codes included.
  std::vector<uint8_t> key = sps;
  key.insert(key.end(), pps.begin(), pps.end());
  key.insert(key.end(), idr.begin(), idr.end());
  char path[] = "/tmp/p2p_live_h264XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> all = key;
  all.insert(all.end(), p1.begin(), p1.end());
  all.insert(all.end(), p2.begin(), p2.end());
  ASSERT_EQ(write(fd, all.data(), all.size()), (ssize_t)all.size());
  close(fd);
  simhost::StreamOptions o;
  o.fps = 50;
  o.h264_file = path;
  // Without audio, the frames returned by Next are the file's units one after the other, and the
  // loop below can count on their order.
  o.audio = false;
  Run(LiveStore(40468), o);
  Viewer v;
  uint32_t result = 0;
  ASSERT_TRUE(v.Login(40468, 0, 0, false, &result, nullptr));
  ASSERT_EQ(result, 1u);
  // The loop: key unit, p1, p2, key unit, ...
  const std::vector<uint8_t> *want[3] = {&key, &p1, &p2};
  Frame f;
  ASSERT_TRUE(v.Next(&f));
  EXPECT_TRUE(f.key);
  EXPECT_EQ(f.payload, key);
  // Nine frames make three rounds of the file. At i = 3 and 6 the remainder is 0 and the key unit
  // is due again; i = 4 expects p1 and i = 5 expects p2.
  for (int i = 1; i < 9; ++i) {
    ASSERT_TRUE(v.Next(&f));
    EXPECT_EQ(f.key, i % 3 == 0) << i;
    EXPECT_EQ(f.payload, *want[i % 3]) << i;
  }
  v.Leave();
  unlink(path);
  EXPECT_TRUE(Eventually([&] { return host_.streams().open_buffers() == 0; }));
  StopStopped();
}

// ---------------------------------------------------------------- lifecycle

TEST_F(LiveTest, StopAndUnloadWhileWatchingGiveEverythingBack) {
  struct Case {
    const char *what;
    bool stop;  // Stop first; else unload while registered
  } cases[] = {{"Stop", true}, {"dlclose", false}};
  int port = 40470;
  // The plug-in loaded by the fixture goes first, so the thread count taken next is that of a
  // process without it.
  ASSERT_TRUE(host_.Unload());
  const int before = p2ptest::ThreadCount();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    // The host's counters can carry over from one load of the plug-in to the next, so creates and
    // destroys are compared as differences.
    simhost::StreamCounters start = host_.streams().counters();
    Run(LiveStore(port), simhost::StreamOptions());
    Viewer a, b;
    uint32_t r = 0;
    ASSERT_TRUE(a.Login(port, 0, 0, true, &r, nullptr));
    ASSERT_EQ(r, 1u);
    ASSERT_TRUE(b.Login(port, 1, 1, false, &r, nullptr));
    ASSERT_EQ(r, 1u);
    EXPECT_EQ(Receive(&a, 0, 0, 3, 0, true).video, 3);
    EXPECT_EQ(Receive(&b, 1, 1, 3, 0, true).video, 3);
    if (c.stop) {
      StopStopped();
      // Read once, without waiting: when Stop returns, the buffers must already be gone.
      EXPECT_EQ(host_.streams().open_buffers(), 0);
    }
    // In the second case the plug-in is unloaded while still registered and with both clients
    // connected, so the unload itself has to end the live thread and give back the buffers.
    ASSERT_TRUE(host_.Unload());
    EXPECT_EQ(host_.streams().open_buffers(), 0);
    simhost::StreamCounters k = host_.streams().counters();
    // One buffer for each client, as they watch different channels and streams.
    EXPECT_EQ(k.creates - start.creates, 2);
    EXPECT_EQ(k.destroys - start.destroys, 2);
    EXPECT_EQ(k.reads, k.releases);
    EXPECT_LE(p2ptest::ThreadCountSettled(before), before) << "a thread is left";
    ++port;
  }
}

TEST_F(LiveTest, OpensRacingAStopLeaveNoBufferOrThread) {
  // The core may still open streams while Stop tears it down; the live
  // thread such a late open would start must not outlive the records.
  ASSERT_TRUE(host_.Unload());
  const int before = p2ptest::ThreadCount();
  ASSERT_NO_FATAL_FAILURE(Reload());
  Run(LiveStore(40480), simhost::StreamOptions());
  auto open = Fn<VideoOpenFn>("KSTN_RTVideoOpen_Callback");
  auto close = Fn<VideoCloseFn>("KSTN_RTVideoClose_Callback");
  ASSERT_TRUE(open && close);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<bool> done(false);
    // Stream 0 is opened and closed in turn, while stream 1 is opened and never closed here, so a
    // Stop also meets streams that nobody else will close. Channels 0 to 3 take turns by round,
    // and the fifth round uses 0 again.
    std::thread opener([&] {
      while (!done) {
        _KSTN_VideoDataFormat f;
        if (open(round % 4, 0, &f) == 1) close(round % 4, 0);
        _KSTN_VideoDataFormat g;
        open(round % 4, 1, &g);
      }
    });
    // Not a margin for an assertion: the opener gets going before the Stop.
    usleep(20 * 1000);
    StopStopped();
    // The flag is set after Stop has returned, so opens also arrive at a plug-in that is already
    // stopped. The join comes before the buffer check and before the restart, so no late call can
    // disturb either.
    done = true;
    opener.join();
    EXPECT_EQ(host_.streams().open_buffers(), 0);
    StartRegistered();
  }
  // The last round started the plug-in again, so one more Stop is needed before the final counts.
  StopStopped();
  EXPECT_EQ(host_.streams().open_buffers(), 0);
  simhost::StreamCounters k = host_.streams().counters();
  EXPECT_EQ(k.creates, k.destroys);
  // The host was never handed a buffer it did not know, such as one destroyed by both Stop and the
  // live thread.
  EXPECT_EQ(k.bad_handles, 0);
  ASSERT_TRUE(host_.Unload());
  EXPECT_LE(p2ptest::ThreadCountSettled(before), before);
}

}  // namespace
