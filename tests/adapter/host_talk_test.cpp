// Talk-back through the plug-in loaded into the simulated host: the talk
// blocks the device's speaker gets, the answers of the talk callbacks, talk
// audio from a client session reaching the speaker byte for byte, the
// device's talk audio reaching a client, and the talk touched from the
// client, host and monitor threads at once.

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/kstn_device.h"
#include "tests/adapter/plugin_fixture.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using p2ptest::kStateRegistered;
using p2ptest::kStateStopped;
using p2ptest::kStateWaitMs;

typedef int (*TalkOpenFn)(int channel, _KSTN_AudioDataFormat *format);
typedef int (*TalkDataFn)(int channel, const void *data, int len);
typedef int (*TalkCloseFn)(int channel);

const int kReadMs = p2ptest::ScaledMs(10000);
const size_t kBlockSize = 2584;
const size_t kBlockAudio = 2560;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 gen(seed);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)gen();
  return b;
}

void Append(Bytes *out, const Bytes &b) { out->insert(out->end(), b.begin(), b.end()); }

// The block header the speaker must see: 1, zeros, the audio length 2560 at
// byte 12, zeros.
Bytes BlockHeader() {
  Bytes h(24, 0);
  h[0] = 1;
  h[12] = kBlockAudio & 0xFF;
  h[13] = kBlockAudio >> 8;
  return h;
}

// Time configuration 118 as the host stores it: six signed 32-bit fields.
Bytes TimeRecord(int year, int month, int day, int hour, int minute, int second) {
  Bytes r;
  for (int v : {year, month, day, hour, minute, second}) qmcp::PutLe32(&r, (uint32_t)v);
  return r;
}

// Checks every speaker block and returns their audio joined.
Bytes SpeakerAudio(const std::vector<simhost::SpeakerBlock> &blocks) {
  Bytes audio;
  for (const simhost::SpeakerBlock &b : blocks) {
    EXPECT_EQ(b.bytes.size(), kBlockSize);
    if (b.bytes.size() != kBlockSize) continue;
    EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 24), BlockHeader());
    audio.insert(audio.end(), b.bytes.begin() + 24, b.bytes.end());
  }
  return audio;
}

class TalkTest : public p2ptest::PluginTest {
 protected:
  void StartWithPort(int port) {
    simhost::Store s;
    s.modules[0].tcp_port = std::to_string(port);
    s.raw[PEMO_CFG_TIME] = TimeRecord(2026, 12, 26, 10, 20, 30);
    host_.SetStore(s);
    port_ = port;
    BindOrFail();
    StartRegistered();
    open_ = reinterpret_cast<TalkOpenFn>(host_.Symbol("KSTN_AudioDecodeOpen_CallBack"));
    data_ = reinterpret_cast<TalkDataFn>(host_.Symbol("KSTN_AudioDecode_CallBack"));
    close_ = reinterpret_cast<TalkCloseFn>(host_.Symbol("KSTN_AudioDecodeClose_CallBack"));
    ASSERT_TRUE(open_ && data_ && close_);
  }

  // A client session logged in as admin; mode 3 takes no stream, mode 0
  // with data type 2 the main video and the audio of the channel.
  bool LogIn(qmcp::Client *c, uint8_t mode, uint8_t data_type, int channel = 0) {
    login_result_ = qmcp::LogIn(c, "127.0.0.1", ClientPort(transport_, port_),
                                qmcp::LoginValue("admin", "admin123", channel, mode, data_type),
                                kReadMs, std::string(), transport_);
    return login_result_ == 1;
  }

  static bool ReadTlv(qmcp::Client *c, uint16_t type, size_t min, Bytes *value) {
    return qmcp::ReadTlv(c, type, min, value, kReadMs);
  }

  // Sends the talk request; for an open, waits for the talk reply and
  // returns its result (0 when none came).
  int Talk(qmcp::Client *c, uint8_t op, Bytes *format = nullptr) {
    Bytes v(8, 0);
    v[4] = op;
    if (!c->Send(qmcp::BuildMessage({{331, v}}))) return 0;
    Bytes reply;
    if (op != 1 || !ReadTlv(c, 332, 28, &reply)) return 0;
    EXPECT_EQ(reply.size(), 28u);
    if (format) format->assign(reply.begin() + 4, reply.begin() + 24);
    return qmcp::GetLe16(reply.data());
  }

  static bool SendAudio(qmcp::Client *c, const Bytes &audio) {
    return c->Send(qmcp::BuildMessage({{98, audio}}));
  }

  int port_ = 0;
  qmcp::Transport transport_ = qmcp::Transport::kTcp;
  uint32_t login_result_ = 0;
  TalkOpenFn open_ = nullptr;
  TalkDataFn data_ = nullptr;
  TalkCloseFn close_ = nullptr;
};

// ---------------------------------------------------------------- framing

TEST_F(TalkTest, ClientAudioIsFramedIntoSpeakerBlocks) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41010));
  struct Case {
    const char *what;
    std::vector<size_t> buffers;
    size_t blocks;  // blocks the speaker gets
  } cases[] = {
      {"eight 320-byte buffers fill a block, which waits", std::vector<size_t>(8, 320), 0},
      {"the ninth buffer sends buffers 1 to 8", std::vector<size_t>(9, 320), 1},
      {"the seventeenth sends buffers 9 to 16", std::vector<size_t>(17, 320), 2},
      // 3000 bytes wait when the seventh comes: the 440 beyond the block
      // start the next one, so the second block starts at byte 2560.
      {"bytes beyond a block start the next", std::vector<size_t>(12, 500), 2},
      {"a buffer near the whole talk buffer", {5000, 320}, 1},
      {"a buffer that fits no talk buffer", {20000, 1}, 7},
      {"a TLV of the largest length", {65535, 1}, 25},
      {"uneven buffers", {1, 2583, 2560, 7, 3000, 1}, 3},
  };
  int talk_calls = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    host_.talk().ClearSpeaker();
    _KSTN_AudioDataFormat format;
    memset(&format, 0, sizeof format);
    ASSERT_EQ(open_(3, &format), 1);
    ++talk_calls;
    Bytes sent;
    uint32_t seed = 1;
    for (size_t n : c.buffers) {
      Bytes b = Pattern(n, seed++);
      Append(&sent, b);
      EXPECT_EQ(data_(3, b.data(), (int)b.size()), 1);
    }
    std::vector<simhost::SpeakerBlock> blocks = host_.talk().speaker();
    ASSERT_EQ(blocks.size(), c.blocks);
    Bytes audio = SpeakerAudio(blocks);
    ASSERT_LE(audio.size(), sent.size());
    EXPECT_TRUE(audio == Bytes(sent.begin(), sent.begin() + (long)audio.size()))
        << "the speaker's audio is not the client's, in order";
    // What waits when the talk closes is dropped, not sent.
    EXPECT_EQ(close_(3), 1);
    EXPECT_EQ(host_.talk().speaker().size(), c.blocks);
  }
  EXPECT_EQ(host_.talk().counters().starts, talk_calls);
  EXPECT_EQ(host_.talk().counters().stops, talk_calls);
  EXPECT_EQ(host_.talk().counters().bad_calls, 0);
  StopStopped();
}

TEST_F(TalkTest, AudioThatIsNotForTheTalkIsDropped) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41020));
  Bytes b = Pattern(320, 9);
  struct Case {
    const char *what;
    int channel;
    const void *data;
    int length;
  } cases[] = {
      {"another channel", 1, b.data(), 320},
      {"no data", 2, nullptr, 320},
      {"no length", 2, b.data(), 0},
  };
  ASSERT_EQ(open_(2, nullptr), 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(data_(c.channel, c.data, c.length), 1);
    EXPECT_TRUE(host_.talk().speaker().empty());
  }
  EXPECT_EQ(close_(2), 1);
  // No talk open: nothing reaches the host.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(data_(2, b.data(), 320), 1);
  EXPECT_TRUE(host_.talk().speaker().empty());
  EXPECT_EQ(host_.talk().counters().bad_calls, 0);
  StopStopped();
}

TEST_F(TalkTest, OpenAndCloseAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41030));
  // The format is the fixed talk format; its last two bytes stay as given.
  _KSTN_AudioDataFormat format;
  memset(&format, 0xEE, sizeof format);
  ASSERT_EQ(open_(0, &format), 1);
  p2ptest::ExpectFixedAudioFields(format);
  EXPECT_EQ(format.reserved[0], 0xEE);
  EXPECT_EQ(format.reserved[1], 0xEE);
  std::vector<simhost::TalkStart> starts = host_.talk().starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].param, Bytes(12, 0));
  EXPECT_EQ(starts[0].result, 0) << "the host's first talk has ID 0, a valid ID";

  // A second open while the host talk is open changes nothing.
  EXPECT_EQ(open_(1, &format), 0);
  EXPECT_EQ(host_.talk().starts().size(), 1u);
  Bytes b = Pattern(320, 4);
  for (int i = 0; i < 9; ++i) data_(0, b.data(), 320);
  EXPECT_EQ(host_.talk().speaker().size(), 1u) << "the first talk goes on";

  EXPECT_EQ(close_(7), 1) << "the channel of a close is not compared";
  EXPECT_EQ(host_.talk().counters().stops, 1);
  EXPECT_EQ(host_.talk().open_talks(), 0);
  EXPECT_EQ(close_(0), 1) << "closing no talk";
  EXPECT_EQ(host_.talk().counters().stops, 1);

  // A talk the host refuses is refused to the caller.
  host_.talk().RefuseTalks(true);
  EXPECT_EQ(open_(0, &format), 0);
  EXPECT_EQ(host_.talk().counters().refusals, 1);
  for (int i = 0; i < 9; ++i) data_(0, b.data(), 320);
  EXPECT_EQ(host_.talk().speaker().size(), 1u);
  EXPECT_EQ(close_(0), 1);
  EXPECT_EQ(host_.talk().counters().stops, 1);
  host_.talk().RefuseTalks(false);
  EXPECT_EQ(open_(0, &format), 1) << "a refusal leaves the talk free";

  // Stop ends the open talk on the host.
  StopStopped();
  EXPECT_EQ(host_.talk().counters().stops, 2);
  EXPECT_EQ(host_.talk().open_talks(), 0);
  EXPECT_EQ(host_.talk().counters().bad_calls, 0);
}

// ---------------------------------------------------------------- sessions

using TalkOverTransport = p2ptest::OverTransport<TalkTest>;

TEST_P(TalkOverTransport, ClientTalkReachesTheSpeakerByteForByte) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(transport_ == qmcp::Transport::kSct ? 41045 : 41040));
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c, 3, 0)) << "login result " << login_result_;
  Bytes format;
  ASSERT_EQ(Talk(&c, 1, &format), 1);
  Bytes expected_format;
  qmcp::PutLe32(&expected_format, 8000);
  qmcp::PutLe32(&expected_format, 16);
  for (uint16_t w : {0x7A25, 1, 1, 16, 40}) qmcp::PutLe16(&expected_format, w);
  EXPECT_EQ(Bytes(format.begin(), format.begin() + 18), expected_format);

  // Uneven buffers, fewer at a time than the talk queue takes; the blocks
  // that are complete with audio after them reach the speaker.
  // A complete block goes out when the next audio arrives.
  Bytes sent;
  std::mt19937 gen(7);
  size_t blocks = 0, waiting = 0;
  for (int i = 0; i < 50; ++i) {
    Bytes b = Pattern(100 + gen() % 600, (uint32_t)i);
    if (waiting >= kBlockAudio) {
      ++blocks;
      waiting -= kBlockAudio;
    }
    waiting += b.size();
    Append(&sent, b);
    ASSERT_TRUE(SendAudio(&c, b));
  }
  ASSERT_TRUE(host_.talk().WaitSpeaker(blocks, kStateWaitMs))
      << host_.talk().speaker().size() << " of " << blocks << " blocks";
  EXPECT_TRUE(c.QuietFor(500));
  std::vector<simhost::SpeakerBlock> got = host_.talk().speaker();
  ASSERT_EQ(got.size(), blocks);
  Bytes audio = SpeakerAudio(got);
  EXPECT_TRUE(audio == Bytes(sent.begin(), sent.begin() + (long)audio.size()));

  // Closing the talk ends the host talk; later audio goes nowhere.
  Talk(&c, 2);
  EXPECT_TRUE(p2ptest::WaitUntil([&] { return host_.talk().open_talks() == 0; }, 10000));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(SendAudio(&c, Pattern(320, 99)));
  EXPECT_TRUE(c.QuietFor(800));
  EXPECT_EQ(host_.talk().speaker().size(), blocks);
  EXPECT_EQ(host_.talk().counters().bad_calls, 0);
  c.Close();
  StopStopped();
}

INSTANTIATE_TEST_SUITE_P(Transports, TalkOverTransport, P2P_BOTH_TRANSPORTS);

TEST_F(TalkTest, RefusedHostTalkIsRefusedToTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41050));
  host_.talk().RefuseTalks(true);
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c, 3, 0)) << "login result " << login_result_;
  EXPECT_EQ(Talk(&c, 1), 8);
  // The talk channel stays free: once the host takes talks, the same client
  // gets one.
  host_.talk().RefuseTalks(false);
  EXPECT_EQ(Talk(&c, 1), 1);
  EXPECT_EQ(host_.talk().counters().starts, 1);
  c.Close();
  StopStopped();
  EXPECT_EQ(host_.talk().open_talks(), 0);
}

TEST_F(TalkTest, DeviceTalkAudioReachesTheClient) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41060));
  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c, 0, 2)) << "login result " << login_result_;
  ASSERT_EQ(Talk(&c, 1), 1);

  Bytes header = Pattern(24, 1);
  Bytes a = Pattern(640, 2);
  Bytes b = Pattern(700, 3);
  Bytes block_a = header, block_b = header;
  Append(&block_a, a);
  Append(&block_b, b);
  // Blocks with no whole chunk after the header give nothing.
  ASSERT_TRUE(host_.talk().SendAudio(Pattern(10, 4)));
  ASSERT_TRUE(host_.talk().SendAudio(Pattern(343, 5)));
  ASSERT_TRUE(host_.talk().SendAudio(block_a));
  ASSERT_TRUE(host_.talk().SendAudio(block_b));
  Bytes expected;
  Append(&expected, a);
  expected.insert(expected.end(), b.begin(), b.begin() + 640);

  // Stream audio entered before the talk opened may come first; from the
  // first talk chunk on, the channel's audio is the host's talk audio.
  Bytes first(expected.begin(), expected.begin() + 320);
  Bytes heard;
  while (heard.size() < expected.size()) {
    qmcp::Message m;
    ASSERT_EQ(c.ReadMessage(&m, kReadMs), qmcp::ReadStatus::kOk) << heard.size() << " bytes heard";
    if (m.tlvs.size() != 2 || m.tlvs[0].type != 97 || m.tlvs[1].type != 98) continue;
    if (heard.empty() && m.tlvs[1].value != first) continue;
    EXPECT_EQ(m.tlvs[1].value.size(), 320u);
    Append(&heard, m.tlvs[1].value);
  }
  EXPECT_TRUE(heard == expected) << "the chunks are not the host's audio, in order";
  c.Close();
  StopStopped();
}

// ---------------------------------------------------------------- threads

TEST_F(TalkTest, TalkFromClientHostAndMonitorThreadsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartWithPort(41070));
  Bytes block = Pattern(24 + 960, 11);
  host_.talk().StartAudioPump(block, 1);

  std::atomic<bool> stop{false};
  std::thread alarms([&] {
    while (!stop) {
      host_.talk().FireAlarm(1, simhost::Talk::AlarmData(1));
      usleep(2000);
    }
  });
  std::thread direct([&] {
    Bytes b = Pattern(1000, 12);
    while (!stop) {
      open_(5, nullptr);
      for (int i = 0; i < 8; ++i) data_(5, b.data(), (int)b.size());
      close_(5);
    }
  });

  qmcp::Client c;
  ASSERT_TRUE(LogIn(&c, 3, 0)) << "login result " << login_result_;
  Bytes b = Pattern(400, 13);
  for (int round = 0; round < 20; ++round) {
    Bytes v(8, 0);
    v[4] = 1;
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{331, v}})));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(SendAudio(&c, b));
    v[4] = 2;
    ASSERT_TRUE(c.Send(qmcp::BuildMessage({{331, v}})));
  }
  // The monitor thread stops the core while talks come and go.
  ASSERT_EQ(host_.Stop(), 0);
  ASSERT_TRUE(host_.WaitState(kStateStopped, kStateWaitMs));
  stop = true;
  direct.join();
  alarms.join();
  host_.talk().StopAudioPump();
  c.Close();
  // A talk opened after the stop may still be open; closing it leaves none.
  close_(5);
  EXPECT_EQ(host_.talk().open_talks(), 0);
  EXPECT_EQ(host_.talk().counters().bad_calls, 0);
}

}  // namespace
