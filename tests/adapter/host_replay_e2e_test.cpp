// Recorded video through the plug-in loaded into the simulated host, with
// client sessions: recording search over several channels, playback from
// open to the end-of-recording reply, the playback commands the host gets,
// closing while the host's thread is held in the frame retry, and stopping
// the adapter with playbacks running.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "adapter/g711.h"
#include "core/kstn_device.h"
#include "tests/adapter/plugin_fixture.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using Bytes = std::vector<uint8_t>;

typedef int (*OpenFn)(const char *name, int target, int *handle, _KSTN_VideoDataFormat *video,
                      _KSTN_AudioDataFormat *audio, uint8_t *selection, uint8_t *mode,
                      int *duration_ms);
typedef int (*CloseFn)(int target, int handle);
typedef int (*ControlFn)(int operation, int value, int target);

const int kReadMs = p2ptest::ScaledMs(20000);
// Each test listens on a port of its own: a port the previous test left
// behind may still be held for a while.
int g_port = 40300;

_tagPemoHostMgrLibTime T(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s,
                         int32_t zone) {
  return _tagPemoHostMgrLibTime{y, mo, d, h, mi, s, zone};
}

// Waits for a condition the plug-in's threads bring about.
bool Eventually(const std::function<bool()> &done) { return p2ptest::WaitUntil(done, 20000); }

const qmcp::Tlv *Find(const qmcp::Message &m, uint16_t type) {
  for (const qmcp::Tlv &t : m.tlvs)
    if (t.type == type) return &t;
  return nullptr;
}

const char kHalfHour[] = "ch0120000301100000Z8_20000301103000Z8.i8";

class ReplayTest : public p2ptest::PluginTest {
 protected:
  void StartHost(uint8_t channels = 4) {
    simhost::Store s;
    s.channels = channels;
    port_ = g_port;
    g_port += 10;
    s.modules[0].tcp_port = std::to_string(port_);
    host_.SetStore(s);
    BindOrFail();
    StartRegistered();
  }

  // A client logged in for playback only (stream mode 2).
  bool LogIn(qmcp::Client *c) {
    return qmcp::LogIn(c, "127.0.0.1", ClientPort(transport_, port_),
                       qmcp::LoginValue("admin", "admin123", 0, 2, 0), kReadMs, std::string(),
                       transport_) == 1;
  }

  // The next message that carries a TLV of type want.
  static bool Next(qmcp::Client *c, qmcp::Message *m, uint16_t want) {
    for (;;) {
      if (c->ReadMessage(m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      if (Find(*m, want)) return true;
    }
  }

  static Bytes SearchRequest(uint32_t low, uint32_t high, uint32_t type = 255) {
    Bytes v;
    uint32_t words[20] = {0, low, 0, 2026, 1, 1, 0, 0, 0, 0, 2027, 12, 31, 23, 59, 59, type, 0,
                          0, high};
    for (uint32_t w : words) qmcp::PutLe32(&v, w);
    return v;
  }

  // Searches and returns the records answered.
  static std::vector<Bytes> Search(qmcp::Client *c, uint32_t low, uint32_t high) {
    std::vector<Bytes> records;
    if (!c->Send(qmcp::BuildMessage({{333, SearchRequest(low, high)}}))) return records;
    qmcp::Message m;
    if (!Next(c, &m, 334)) return records;
    const qmcp::Tlv *head = Find(m, 334);
    EXPECT_EQ(head->value[0], 1);
    size_t total = head->value[1] + qmcp::GetLe16(&head->value[2]);
    for (;;) {
      for (const qmcp::Tlv &t : m.tlvs)
        if (t.type == 335) records.push_back(t.value);
      if (records.size() >= total) break;
      if (c->ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) break;
    }
    EXPECT_EQ(records.size(), total);
    return records;
  }

  // Starts the playback of name; the reply's result (0 for a refusal).
  static int Play(qmcp::Client *c, const std::string &name, Bytes *reply = nullptr) {
    Bytes v(4, 0);
    v.insert(v.end(), name.begin(), name.end());
    v.push_back(0);
    if (!c->Send(qmcp::BuildMessage({{336, v}}))) return -1;
    for (;;) {
      qmcp::Message m;
      if (c->ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return -1;
      if (Find(m, 337)) return 0;
      if (const qmcp::Tlv *t = Find(m, 1000)) {
        if (reply) *reply = t->value;
        return t->value[0];
      }
    }
  }

  // Play, again while refused: the slot of a playback just closed stays
  // taken until the replay thread has freed its record.
  static int PlayEventually(qmcp::Client *c, const std::string &name) {
    int result = 0;
    Eventually([&] { return (result = Play(c, name)) != 0; });
    return result;
  }

  static Bytes Control(uint8_t type, uint8_t value, uint32_t window_end = 0x7FFFFFFF) {
    Bytes v(16, 0);
    v[0] = type;
    v[1] = 2;
    v[2] = value;
    for (int i = 0; i < 4; ++i) v[12 + i] = (uint8_t)(window_end >> (8 * i));
    return qmcp::BuildMessage({{1001, v}});
  }

  // Sends a control and reads up to its reply (frames before it are kept).
  static bool ControlAndWait(qmcp::Client *c, uint8_t type, uint8_t value,
                             std::vector<qmcp::Message> *frames = nullptr,
                             uint32_t window_end = 0x7FFFFFFF) {
    if (!c->Send(Control(type, value, window_end))) return false;
    for (;;) {
      qmcp::Message m;
      if (c->ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      if (Find(m, 1002)) return true;
      if (frames) frames->push_back(m);
    }
  }

  // Starts the playback with the whole recording as its window and keeps
  // the frames until the end-of-recording reply.
  static bool PlayToTheEnd(qmcp::Client *c, std::vector<qmcp::Message> *frames) {
    if (!ControlAndWait(c, 1, 0, frames)) return false;
    for (;;) {
      qmcp::Message m;
      if (c->ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      if (Find(m, 354)) {
        EXPECT_EQ(qmcp::GetLe32(Find(m, 354)->value.data()), 0u);
        return true;
      }
      frames->push_back(m);
    }
  }

  // Commands the host got after the create commands, waiting until there
  // are n in all.
  std::vector<simhost::PlaybackCommand> CommandsEventually(size_t n) {
    Eventually([&] { return host_.replay().commands().size() >= n; });
    return host_.replay().commands();
  }

  int port_ = 0;
  qmcp::Transport transport_ = qmcp::Transport::kTcp;

  // Opens kHalfHour on slot as the core does, once the slot is free (it
  // stays taken until the replay thread has freed the record of the
  // playback before); the handle answered.
  int OpenBySymbol(int slot) {
    OpenFn open = reinterpret_cast<OpenFn>(host_.Symbol("KSTN_PlayBackSendStreamOpen_CallBack"));
    EXPECT_TRUE(open != nullptr);
    if (!open) return -1;
    int handle = 12345;
    _KSTN_VideoDataFormat v;
    _KSTN_AudioDataFormat a;
    uint8_t selection = 0, mode = 0;
    int duration = 0;
    EXPECT_TRUE(Eventually([&] {
      return open(kHalfHour, slot, &handle, &v, &a, &selection, &mode, &duration) == 1;
    }));
    EXPECT_NE(handle, 0);
    EXPECT_NE(handle, -1);
    return handle;
  }

  // The adapter log line in out that holds text, or "" when there is none.
  static std::string LogLineWith(const std::string &out, const std::string &text) {
    size_t at = out.find(text);
    if (at == std::string::npos) return "";
    size_t begin = out.rfind("\r\n[", at);
    begin = begin == std::string::npos ? 0 : begin + 2;
    size_t end = out.find("\r\n", at);
    return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }

  void SetShortPlayback(int frames, bool paced = false) {
    simhost::PlaybackOptions o;
    o.max_frames = frames;
    o.paced = paced;
    o.video_bytes = 1000;
    host_.replay().SetOptions(o);
  }
};


std::vector<simhost::Recording> HalfHourCatalogue() {
  simhost::Recording r;
  r.channel = 1;
  r.start = T(2000, 3, 1, 10, 0, 0, 8);
  r.end = T(2000, 3, 1, 10, 30, 0, 8);
  return {r};
}

TEST_F(ReplayTest, SearchOverTwoHalvesStopsAtTheBlockSize) {
  std::vector<simhost::Recording> cat =
      simhost::Replay::Consecutive(1, 3000, T(2026, 6, 1, 0, 0, 0, 8), 60);
  std::vector<simhost::Recording> two =
      simhost::Replay::Consecutive(2, 10, T(2026, 6, 1, 0, 0, 0, 8), 60);
  std::vector<simhost::Recording> forty =
      simhost::Replay::Consecutive(40, 5, T(2026, 6, 1, 0, 0, 0, -5), 60);
  cat.insert(cat.end(), two.begin(), two.end());
  cat.insert(cat.end(), forty.begin(), forty.end());
  host_.replay().SetCatalogue(cat);
  StartHost(64);
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));

  std::vector<Bytes> records = Search(&c, 0x3, 1u << 7);
  ASSERT_EQ(records.size(), 2048u);
  for (const Bytes &r : records) EXPECT_EQ(r[328], 1) << "only channel 1 fits the answer";
  EXPECT_STREQ(reinterpret_cast<const char *>(records[0].data()),
               "ch0120260601000000Z8_20260601000100Z8.i8");
  EXPECT_STREQ(reinterpret_cast<const char *>(records[2047].data()),
               "ch0120260602100700Z8_20260602100800Z8.i8");
  EXPECT_EQ(qmcp::GetLe32(&records[0][264]), 60u * 250000u);
  EXPECT_EQ(qmcp::GetLe32(&records[0][268]), 1u);
  EXPECT_EQ(records[0][329], 1) << "timed recording";
  // Channel 2 is not asked once the block is full; channel 40 of the other
  // half is, and every query is released.
  EXPECT_EQ(host_.replay().queried_channels(), (std::vector<int>{1, 40}));
  EXPECT_EQ(host_.replay().query_releases(), 2);

  host_.replay().ClearQueries();
  records = Search(&c, 0x2, 1u << 7);
  ASSERT_EQ(records.size(), 15u);
  EXPECT_EQ(records[14][328], 40);
  EXPECT_STREQ(reinterpret_cast<const char *>(records[10].data()),
               "ch4020260601000000Z-5_20260601000100Z-5.i8");
  EXPECT_EQ(host_.replay().queried_channels(), (std::vector<int>{2, 40}));

  // No channel selected: an empty answer.
  EXPECT_TRUE(Search(&c, 0, 0).empty());
}

TEST_F(ReplayTest, SearchResultsOfEveryKindAndType) {
  std::vector<simhost::Recording> cat;
  auto add = [&](int32_t kind, int32_t type, const std::string &name, bool same_times) {
    simhost::Recording r;
    r.channel = 3;
    r.kind = kind;
    r.type = type;
    r.name = name;
    r.start = T(2026, 3, 1, 10, 0, 0, 8);
    r.end = same_times ? r.start : T(2026, 3, 1, 10, 30, 0, 8);
    r.size = 42;
    cat.push_back(r);
  };
  add(PEMO_QUERY_KIND_NAME, 2, "rec_%s_%n.h264", false);
  add(PEMO_QUERY_KIND_NAME, 1, std::string(80, 'n'), false);  // fills the host's field
  add(PEMO_QUERY_KIND_TIMES, 3, "", true);                       // no length: skipped
  add(PEMO_QUERY_KIND_TIMES, 7, "", false);
  add(PEMO_QUERY_KIND_TIMES, 5, "", false);
  add(PEMO_QUERY_KIND_TIMES, 9, "", false);
  add(9, 3, "", false);  // a kind the adapter does not know
  host_.replay().SetCatalogue(cat);
  StartHost();
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  std::vector<Bytes> records = Search(&c, 1u << 2, 0);
  ASSERT_EQ(records.size(), 6u);
  struct Want {
    std::string name;
    uint8_t type;
  } want[] = {
      {"rec_%s_%n.h264", 2},
      {std::string(68, 'n'), 4},
      {"ch0320260301100000Z8_20260301103000Z8.i8", 8},
      {"ch0320260301100000Z8_20260301103000Z8.i8", 0xFF},
      {"ch0320260301100000Z8_20260301103000Z8.i8", 0},
      {"", 1},
  };
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(records[i].data())), want[i].name) << i;
    EXPECT_EQ(records[i][329], want[i].type) << i;
    EXPECT_EQ(records[i][328], 3) << i;
    EXPECT_EQ(qmcp::GetLe32(&records[i][264]), 42u) << i;
  }
}

using ReplayOverTransport = p2ptest::OverTransport<ReplayTest>;

TEST_P(ReplayOverTransport, PlaybackFromOpenToTheEndOfTheRecording) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  simhost::PlaybackOptions o;
  o.max_frames = 12;
  o.paced = false;
  o.video_bytes = 1500;
  o.audio_pieces = 2;
  o.audio_codec = PEMO_AUDIO_ULAW;
  o.first_time_ms = 7200000;
  host_.replay().SetOptions(o);
  StartHost();
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  Bytes reply;
  ASSERT_EQ(Play(&c, kHalfHour, &reply), 1);
  EXPECT_EQ(reply[1], 2) << "video and audio";
  EXPECT_EQ(qmcp::GetLe32(&reply[8]), 1800000u) << "half an hour";
  EXPECT_EQ(qmcp::GetLe32(&reply[16]), 0x34363248u) << "H264";
  EXPECT_EQ(qmcp::GetLe32(&reply[32]), 8000u);

  std::vector<qmcp::Message> frames;
  ASSERT_TRUE(PlayToTheEnd(&c, &frames)) << "no end of the recording";

  int32_t law = 2;
  int video = 0, audio = 0;
  for (const qmcp::Message &m : frames) {
    ASSERT_TRUE(m.tlvs_ok);
    if (m.tlvs[0].type == 99) {
      uint32_t time = qmcp::GetLe32(&m.tlvs[0].value[8]);
      EXPECT_EQ(time, (uint32_t)video * 40) << "relative to the first frame";
      EXPECT_EQ(m.tlvs[1].type, video % 25 == 0 ? 100 : 101);
      ASSERT_EQ(m.tlvs[1].value.size(), 1500u);
      EXPECT_EQ(qmcp::GetLe32(&m.tlvs[1].value[0]), (uint32_t)video);
      EXPECT_EQ(qmcp::GetLe32(&m.tlvs[1].value[4]), 1u) << "channel 1";
      ++video;
    } else if (m.tlvs[0].type == 97) {
      // Two pieces per host frame, each timed by its own header.
      int frame = audio / 2, piece = audio % 2;
      EXPECT_EQ(qmcp::GetLe32(&m.tlvs[0].value[4]), (uint32_t)(frame * 40 + piece * 20));
      ASSERT_EQ(m.tlvs[1].value.size(), 320u);
      Bytes host(320), want(320);
      for (int b = 0; b < 320; ++b) host[b] = (uint8_t)(frame * 7 + piece + b);
      qx_g711_transcode(&law, want.data(), host.data(), 320);
      EXPECT_EQ(m.tlvs[1].value, want) << "mu-law from the host reaches the client as A-law";
      ++audio;
    }
  }
  EXPECT_EQ(video, 12);
  EXPECT_EQ(audio, 24);
  EXPECT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == 1; }));
  EXPECT_TRUE(Eventually([&] { return host_.live_logins() == 1; })) << "playback login released";
  StopStopped();
}

INSTANTIATE_TEST_SUITE_P(Transports, ReplayOverTransport, P2P_BOTH_TRANSPORTS);

// What reaches the client of host frames of other shapes: audio of either
// codec and of any length, and frames of another stream type than the
// playback's.
TEST_F(ReplayTest, FramesOfOtherShapes) {
  struct Case {
    const char *what;
    uint8_t codec;
    uint32_t piece_bytes;
    int pieces;
    int stream_type;
    uint32_t cut;                // bytes cut off the end of each audio frame
    int video;                   // video frames the client gets
    std::vector<size_t> audio;   // audio message sizes per host audio frame
  } cases[] = {
      {"A-law passes unchanged", PEMO_AUDIO_ALAW, 160, 3, 0, 0, 4, {160, 160, 160}},
      {"long mu-law goes in pieces", PEMO_AUDIO_ULAW, 1500, 1, 0, 0, 4, {640, 640, 220}},
      {"an unknown codec is dropped", 7, 320, 2, 0, 0, 4, {}},
      {"another stream type is dropped", PEMO_AUDIO_ULAW, 320, 2, 2, 0, 0, {}},
      {"a second header cut after 20 bytes", PEMO_AUDIO_ULAW, 320, 2, 0, 336, 4, {320}},
      {"a second payload cut short", PEMO_AUDIO_ALAW, 320, 2, 0, 10, 4, {320}},
      {"a lone header cut short", PEMO_AUDIO_ALAW, 320, 1, 0, 330, 4, {}},
  };
  host_.replay().SetCatalogue(HalfHourCatalogue());
  StartHost();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    simhost::PlaybackOptions o;
    o.max_frames = 4;
    o.paced = false;
    o.video_bytes = 100;
    o.audio_codec = k.codec;
    o.audio_piece_bytes = k.piece_bytes;
    o.audio_pieces = k.pieces;
    o.stream_type = k.stream_type;
    o.audio_cut = k.cut;
    host_.replay().SetOptions(o);
    qmcp::Client c;
    ASSERT_TRUE(LogIn(&c));
    ASSERT_EQ(PlayEventually(&c, kHalfHour), 1);
    std::vector<qmcp::Message> frames;
    ASSERT_TRUE(PlayToTheEnd(&c, &frames));
    int video = 0;
    std::vector<size_t> audio;
    std::vector<uint32_t> audio_times;
    for (const qmcp::Message &f : frames) {
      if (f.tlvs.size() != 2) continue;
      if (f.tlvs[0].type == 99) ++video;
      if (f.tlvs[0].type == 97) {
        audio.push_back(f.tlvs[1].value.size());
        audio_times.push_back(qmcp::GetLe32(&f.tlvs[0].value[4]));
      }
    }
    EXPECT_EQ(video, k.video);
    std::vector<size_t> want;
    for (int i = 0; i < k.video; ++i) want.insert(want.end(), k.audio.begin(), k.audio.end());
    EXPECT_EQ(audio, want);
    if (k.pieces == 1 && !audio.empty()) {
      EXPECT_EQ(audio_times[0], audio_times[1]) << "the pieces of one frame share its time";
    }
  }
  StopStopped();
}

TEST_F(ReplayTest, CommandsReachTheHostWithTheirValues) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(100000, true);
  StartHost();
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  ASSERT_EQ(Play(&c, kHalfHour), 1);
  std::vector<simhost::PlaybackCommand> cmds = CommandsEventually(2);
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].command, 10);
  EXPECT_EQ(cmds[0].value, 1) << "the channel";
  EXPECT_EQ(cmds[0].stream_type, 1) << "main stream";
  EXPECT_EQ(cmds[1].command, 5);
  EXPECT_EQ(cmds[1].value, 1);

  struct Step {
    uint8_t type, value;
    int32_t command, host_value;
    _tagPemoHostMgrLibTime time;
  } steps[] = {
      {1, 0, 1, 0, {}},    // first start: play
      {2, 0, 2, 1, {}},    // pause
      {3, 0, 2, 0, {}},    // resume
      {2, 0, 2, 1, {}},    // pause again
      {1, 0, 2, 0, {}},    // a start once started resumes
      {5, 2, 1, 2, {}},    // faster by 2
      {6, 2, 1, -2, {}},   // slower by 2
      // Seeks: the instant in the playback's own zone, labelled with it.
      {7, 50, 3, 0, T(2000, 3, 1, 10, 15, 0, 8)},
      {7, 0, 3, 0, T(2000, 3, 1, 10, 0, 0, 8)},
      {7, 100, 3, 0, T(2000, 3, 1, 10, 30, 0, 8)},
      {7, 200, 3, 0, T(2000, 3, 1, 10, 30, 0, 8)},  // at most the end
  };
  size_t n = 2;
  for (const Step &s : steps) {
    ASSERT_TRUE(ControlAndWait(&c, s.type, s.value));
    cmds = CommandsEventually(++n);
    ASSERT_EQ(cmds.size(), n) << "control type " << (int)s.type;
    const simhost::PlaybackCommand &got = cmds.back();
    EXPECT_EQ(got.command, s.command) << "control type " << (int)s.type;
    EXPECT_EQ(got.value, s.host_value) << "control type " << (int)s.type;
    EXPECT_EQ(got.play, cmds[0].play);
    if (s.command == 3) {
      EXPECT_EQ(got.time.year, s.time.year);
      EXPECT_EQ(got.time.month, s.time.month);
      EXPECT_EQ(got.time.day, s.time.day);
      EXPECT_EQ(got.time.hour, s.time.hour) << "seek " << (int)s.value;
      EXPECT_EQ(got.time.minute, s.time.minute) << "seek " << (int)s.value;
      EXPECT_EQ(got.time.second, s.time.second);
      EXPECT_EQ(got.time.zone, 8);
    }
  }
  // Stop: the host playback ends and its login goes back.
  ASSERT_TRUE(ControlAndWait(&c, 4, 0));
  EXPECT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == 1; }));
  EXPECT_TRUE(Eventually([&] { return host_.live_logins() == 1; }));
  EXPECT_EQ(host_.replay().playbacks_running(), 0);
  StopStopped();
}

TEST_F(ReplayTest, ClosingWhileTheHostThreadRetriesReturns) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(100000, false);
  StartHost();
  struct Close {
    const char *how;
    bool disconnect;
  } closes[] = {{"stop control", false}, {"session closed", true}};
  int stopped = 0;
  for (const Close &k : closes) {
    qmcp::Client c;
    ASSERT_TRUE(LogIn(&c)) << k.how;
    ASSERT_EQ(PlayEventually(&c, kHalfHour), 1) << k.how;
    // A window of 200 ms: the core holds the playback after it, and the
    // host's thread waits in the plug-in's retry.
    ASSERT_TRUE(c.Send(Control(1, 0, 200)));
    ASSERT_TRUE(Eventually([&] {
      std::vector<simhost::PlaybackReport> r = host_.replay().reports();
      return !r.empty() && r.back().in_callback && r.back().video_frames > 0;
    })) << k.how;
    if (k.disconnect)
      c.Close();
    else
      ASSERT_TRUE(c.Send(Control(4, 0)));
    ++stopped;
    EXPECT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == stopped; }))
        << k.how;
    EXPECT_EQ(host_.replay().playbacks_running(), 0) << k.how;
  }
  EXPECT_TRUE(Eventually([&] { return host_.live_logins() == 1; }));
  StopStopped();
}

TEST_F(ReplayTest, OpenThenCloseAtOnce) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(100000, false);
  StartHost();
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  for (int round = 1; round <= 3; ++round) {
    Bytes v(4, 0);
    v.insert(v.end(), kHalfHour, kHalfHour + sizeof kHalfHour);
    Bytes both = qmcp::BuildMessage({{336, v}});
    Bytes stop = Control(4, 0);
    both.insert(both.end(), stop.begin(), stop.end());
    // Sent again while the slot of the playback before is still taken.
    bool started = false;
    ASSERT_TRUE(Eventually([&] {
      if (!c.Send(both)) return true;
      for (;;) {
        qmcp::Message m;
        if (c.ReadMessage(&m, kReadMs) != qmcp::ReadStatus::kOk) return true;
        if (Find(m, 337)) return false;
        if (Find(m, 1000)) return started = true;
      }
    }));
    ASSERT_TRUE(started);
    EXPECT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == round; }));
  }
  EXPECT_EQ(host_.replay().playbacks_started(), 3) << "each create ran before its destroy";
  EXPECT_EQ(host_.replay().playbacks_running(), 0);
  EXPECT_TRUE(Eventually([&] { return host_.live_logins() == 1; }));
  StopStopped();
}

TEST_F(ReplayTest, StopWithPlaybacksRunning) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(100000, false);
  StartHost();
  qmcp::Client a, b;
  ASSERT_TRUE(LogIn(&a));
  ASSERT_TRUE(LogIn(&b));
  ASSERT_EQ(Play(&a, kHalfHour), 1);
  ASSERT_EQ(Play(&b, kHalfHour), 1);
  ASSERT_TRUE(a.Send(Control(1, 0, 200)));
  ASSERT_TRUE(b.Send(Control(1, 0)));
  ASSERT_TRUE(Eventually([&] {
    std::vector<simhost::PlaybackReport> r = host_.replay().reports();
    return r.size() == 2 && r[0].video_frames > 0 && r[1].video_frames > 0;
  }));
  StopStopped();
  EXPECT_EQ(host_.replay().playbacks_running(), 0);
  EXPECT_EQ(host_.replay().playbacks_stopped(), 2);
  EXPECT_EQ(host_.live_logins(), 0);
}

TEST_F(ReplayTest, NamesThatOpenNothing) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(10);
  StartHost(4);
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  const char *names[] = {
      "manual_ch01_20261201.rec",
      "ch0120000301100000Z8_20000301103000Z8",
      "ch0120000301100000Z8_20000301103000Z8.i8.bak",
      "ch0020000301100000Z8_20000301103000Z8.i8",  // no channel 0
      "ch0520000301100000Z8_20000301103000Z8.i8",  // the device has 4
      "",
  };
  for (const char *name : names) EXPECT_EQ(Play(&c, name), 0) << name;
  // The replay thread takes its events in order: once the good one has
  // started, any playback the refused names had queued would have too.
  EXPECT_EQ(Play(&c, kHalfHour), 1) << "the session goes on";
  EXPECT_TRUE(Eventually([&] { return host_.replay().playbacks_started() >= 1; }));
  EXPECT_EQ(host_.replay().playbacks_started(), 1) << "a refused name started a playback";
  StopStopped();
}

TEST_F(ReplayTest, FailedHostCallsCloseThePlayback) {
  struct Case {
    const char *what;
    bool fail_login, fail_start;
  } cases[] = {{"the playback's login", true, false}, {"the playback's start", false, true}};
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(10);
  StartHost();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    qmcp::Client c;
    ASSERT_TRUE(LogIn(&c));
    host_.FailLogins(k.fail_login);
    host_.replay().FailStart(k.fail_start);
    ASSERT_EQ(Play(&c, kHalfHour), 1);
    qmcp::Message m;
    ASSERT_TRUE(Next(&c, &m, 354)) << "the core's slot is closed";
    // The record is gone: a control queues nothing.
    ASSERT_TRUE(ControlAndWait(&c, 1, 0));
    usleep(100 * 1000);
    EXPECT_TRUE(host_.replay().commands().empty());
    EXPECT_EQ(host_.replay().playbacks_started(), 0);
    host_.FailLogins(false);
    host_.replay().FailStart(false);
    EXPECT_TRUE(Eventually([&] { return host_.live_logins() == 1; })) << "login given back";
  }
  StopStopped();
}

// A device that records its sub stream plays it back as stream type 2.
TEST_F(ReplayTest, SubStreamRecording) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(3);
  simhost::Store s;
  Bytes config(164, 0);
  memcpy(&config[44], "SIMHOST-0001", 12);
  config[124] = 4;  // channels
  config[133] = 1;  // sub stream
  s.raw[PEMO_CFG_DEVICE] = config;
  port_ = g_port;
  g_port += 10;
  s.modules[0].tcp_port = std::to_string(port_);
  host_.SetStore(s);
  BindOrFail();
  StartRegistered();
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c));
  ASSERT_EQ(Play(&c, kHalfHour), 1);
  std::vector<qmcp::Message> frames;
  ASSERT_TRUE(PlayToTheEnd(&c, &frames));
  std::vector<simhost::PlaybackCommand> cmds = host_.replay().commands();
  ASSERT_GE(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].stream_type, 2);
  EXPECT_EQ(cmds[1].stream_type, 2);
  int video = 0;
  for (const qmcp::Message &f : frames)
    if (!f.tlvs.empty() && f.tlvs[0].type == 99) ++video;
  EXPECT_EQ(video, 3) << "the host's sub-stream frames are taken";
  StopStopped();
}

// Handles are numbers of a table: a stale one closes nothing.
TEST_F(ReplayTest, StaleHandleClosesNothing) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(10);
  StartHost();
  CloseFn close = reinterpret_cast<CloseFn>(host_.Symbol("KSTN_PlayBackSendStreamClose_CallBack"));
  ASSERT_TRUE(close);
  std::vector<int> seen;
  int stale = 0;
  for (int round = 1; round <= 5; ++round) {
    int h = OpenBySymbol(63);
    for (int s : seen) EXPECT_NE(h, s) << "a handle came back";
    seen.push_back(h);
    ASSERT_TRUE(Eventually([&] { return host_.replay().playbacks_started() == round; }));
    if (stale) {
      // The earlier playback's handle, and numbers that never named one.
      for (int bad : {stale, 0, -1, h + 1}) EXPECT_EQ(close(63, bad), 1);
      usleep(200 * 1000);
      EXPECT_EQ(host_.replay().playbacks_running(), 1) << "a stale close stopped a playback";
    }
    EXPECT_EQ(close(63, h), 1);
    ASSERT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == round; }));
    stale = h;
  }
  StopStopped();
}

// A log line names the method that writes it: the handler of a playback
// command whose playback went away before the command's turn came, and the
// open whose format reads fail.
TEST_F(ReplayTest, LogLinesNameTheMethodThatLogs) {
  host_.replay().SetCatalogue(HalfHourCatalogue());
  SetShortPlayback(10);
  StartHost();
  CloseFn close = reinterpret_cast<CloseFn>(host_.Symbol("KSTN_PlayBackSendStreamClose_CallBack"));
  ControlFn control =
      reinterpret_cast<ControlFn>(host_.Symbol("KSTN_PlayBackSendStreamContrl_Callback"));
  ASSERT_TRUE(close && control);

  struct Command {
    int operation, value;
    const char *method;
  } commands[] = {
      {0, 0, "OnStart4Replay"},
      {1, 0, "OnPause4Replay"},
      {3, 2, "OnSetSpeed4Replay"},
      {5, 50, "OnSeek4Replay"},
  };
  int round = 0;
  for (const Command &k : commands) {
    SCOPED_TRACE(k.method);
    // The creation waits in its first host command, so the stop and the
    // command are both queued while the playback is still listed; the
    // stop's turn comes first. A second playback's creation, queued last,
    // tells when the command has had its turn.
    host_.replay().HoldCommands(true);
    p2ptest::OutputCapture capture;
    int gone = OpenBySymbol(10);
    EXPECT_EQ(control(2, 0, 10), 1);
    EXPECT_EQ(control(k.operation, k.value, 10), 1);
    int marker = OpenBySymbol(11);
    host_.replay().HoldCommands(false);
    round += 2;
    bool marker_started =
        Eventually([&] { return host_.replay().playbacks_started() == round; });
    std::string out = capture.Stop();
    ASSERT_TRUE(marker_started);
    char text[64];
    snprintf(text, sizeof text, "ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)gone);
    std::string line = LogLineWith(out, text);
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_NE(line.find(std::string("[ERR .") + k.method + "."), std::string::npos) << line;
    EXPECT_EQ(close(11, marker), 1);
    ASSERT_TRUE(Eventually([&] { return host_.replay().playbacks_stopped() == round; }));
  }

  struct Format {
    const char *what;
    bool fail_config;
    const char *text;
  } formats[] = {
      {"compression configuration", true, "] Get CompressionCfg Error\r\n"},
      {"compression ability", false, "] Get CompressionCfg Ability Error\r\n"},
  };
  const simhost::Store store = host_.store();
  for (const Format &f : formats) {
    SCOPED_TRACE(f.what);
    simhost::Store s = store;
    if (f.fail_config)
      host_.FailConfig(PEMO_CFG_COMPRESSION, true);
    else
      s.raw_abilities[PEMO_ABILITY_COMPRESSION] = Bytes();
    host_.SetStore(s);
    p2ptest::OutputCapture capture2;
    int h = OpenBySymbol(12);
    std::string out = capture2.Stop();
    host_.FailConfig(PEMO_CFG_COMPRESSION, false);
    host_.SetStore(store);
    std::string line = LogLineWith(out, f.text);
    ASSERT_FALSE(line.empty()) << out;
    EXPECT_NE(line.find("[ERR .OpenHistoryStream."), std::string::npos) << line;
    EXPECT_EQ(close(12, h), 1);
  }
  StopStopped();
}

}  // namespace
