// The device-to-client message builders, byte for byte. Expected messages are
// written out here as hex tables (or, for the long search results, by a
// test-local encoder that writes each byte explicitly), never with the
// builders' own helpers. Every builder is also checked to write exactly its
// length and nothing behind it, and to refuse a buffer one byte short.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "QMBase/qm_settings.h"
#include "core/qm_messages.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Byte that fills an output buffer before a call. After success, the bytes behind the message must
// still hold it; after a refusal, the whole buffer must. A refusal check therefore also catches a
// builder that writes part of a header before it validates its arguments.
const uint8_t kCanary = 0xEE;

// "00 0a ff" -> {0x00, 0x0a, 0xff}; spaces and '|' are separators.
Bytes Hex(const std::string &s) {
  // nibble holds the high half of a byte until its low half arrives, and -1 means none is pending.
  // For "1D", 1 is kept first, then 1 << 4 | 13 gives 0x1D. A separator may stand even between the
  // two halves, because it is skipped without touching nibble.
  Bytes out;
  int nibble = -1;
  for (char c : s) {
    if (c == ' ' || c == '|' || c == '\n') continue;
    int v = std::isdigit((unsigned char)c) ? c - '0' : std::tolower((unsigned char)c) - 'a' + 10;
    // A wrong character is reported but does not stop the parse, since this function returns a
    // value and a fatal assertion needs a void one. 'g' gives 16 and '-' gives a negative number,
    // so both ends of the range are checked.
    EXPECT_TRUE(v >= 0 && v < 16) << "bad hex digit " << c;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back((uint8_t)(nibble << 4 | v));
      nibble = -1;
    }
  }
  // A digit left over means a typing slip in an expected table. Without this check the last half
  // byte would be dropped silently and the comparison would fail somewhere less obvious.
  EXPECT_EQ(nibble, -1) << "odd hex digit count";
  return out;
}

// A text in a NUL-padded field of width bytes.
Bytes Text(const std::string &s, size_t width) {
  // resize pads a short text but also cuts a long one, so a text of exactly width bytes ends up
  // without a NUL, and a longer one loses its end without any report.
  Bytes out(s.begin(), s.end());
  out.resize(width, 0);
  return out;
}

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Takes a by value, so a chain of + keeps appending to its own copy and the named pieces, such as
// a shared head, stay unchanged for the next expectation.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// i * 7 alone repeats every 256 bytes, so the i / 251 term shifts each later stretch. With seed 3,
// b[0] is 3 and b[256] is 4. Data moved by 256 bytes, or two 32000-byte pieces swapped, therefore
// no longer compares equal.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = (uint8_t)(seed + i * 7 + i / 251);
  return b;
}

// Runs build on a canary-filled buffer of expected.size() + 64 bytes and
// checks the return value, the bytes and that nothing behind them changed.
template <typename F>
void ExpectBuilds(F build, const Bytes &expected, const std::string &what) {
  // The 64 spare bytes are the reach of the overrun check. They also give the builder room when
  // the test passes a capacity somewhat larger than the message.
  Bytes buf(expected.size() + 64, kCanary);
  int n = build(buf.data());
  // Must be fatal and come before the next line, which uses n as the end of a range: a wrong
  // length could run outside buf. The assertion leaves only this helper, so the calling test goes
  // on with its next case.
  ASSERT_EQ(n, (int)expected.size()) << what;
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), expected) << what;
  for (size_t i = expected.size(); i < buf.size(); ++i)
    ASSERT_EQ(buf[i], kCanary) << what << ": wrote past its length at " << i;
}

// Fills the fields with memcpy after a memset, so short texts are NUL-padded while mac fills all
// its 16 bytes. Manufacturer, MAC and firmware version are set on purpose although
// ExpectedDeviceInfo has no place for them: if a builder copied them out, the comparison would
// fail.
_KSTN_V_DeviceInfo TestDeviceInfo() {
  _KSTN_V_DeviceInfo d;
  std::memset(&d, 0, sizeof d);
  std::memcpy(d.manufacturer, "QX-Optics", 9);
  std::memcpy(d.mac, "00:11:22:33:44:5", 16);  // 16 characters, not terminated
  std::memcpy(d.deviceName, "NVR-Lobby", 9);
  std::memcpy(d.firmwareVersion, "V1.2", 4);
  d.dateHigh = 0x07E8;
  d.dateMid = 0x05;
  d.dateLow = 0x11;
  d.channelCount = 16;
  for (int i = 0; i < 5; ++i) d.reserved[i] = (uint8_t)(i + 1);  // not sent
  return d;
}

// The value of TLV 70 for TestDeviceInfo with the default token.
Bytes ExpectedDeviceInfo(const std::string &token = "P2PSERVICETOKEN") {
  return Text(token, 16) + Zeros(16) + Text("NVR-Lobby", 16) + Hex("22 02 01 15") + Zeros(12) +
         Hex("E8 07 05 11 10") + Zeros(5);
}

// Each field has a value of its own, so two swapped fields change the bytes. kVideoHex is the
// 16-byte wire form and must be edited together with this: width 704 is 0x02C0 and is sent as C0
// 02.
_KSTN_VideoDataFormat TestVideo() {
  _KSTN_VideoDataFormat v;
  v.codec = 0x34363248;  // "H264"
  v.bitrate = 0x800000;
  v.width = 704;
  v.height = 576;
  v.framerate = 30;
  v.colorDepth = 24;
  v.gop = 25;
  v.reserved = 0x55;  // sent as 0
  return v;
}
const char kVideoHex[] = "48 32 36 34 | 00 00 80 00 | C0 02 | 40 02 | 1E 18 19 00";

// kAudioHex is the 20-byte wire form of these values and must change with them: 8000 is 0x1F40,
// sent as 40 1F 00 00. The two reserved bytes are non-zero here so that a plain copy of the struct
// would be noticed.
_KSTN_AudioDataFormat TestAudio() {
  _KSTN_AudioDataFormat a;
  a.samplesRate = 8000;
  a.bitrate = 16;
  a.format = 0x7A25;
  a.channelNumber = 1;
  a.blockAlign = 2;
  a.bitsPerSample = 16;
  a.frameInterval = 40;
  a.reserved[0] = a.reserved[1] = 9;  // sent as 0
  return a;
}
const char kAudioHex[] = "40 1F 00 00 | 10 00 00 00 | 25 7A | 01 00 | 02 00 | 10 00 | 28 00 | 00 00";

// Its wire form is 4 bytes of channel, channel2, dataType and a zero, then 16 bytes of video and
// 20 of audio: 40 bytes, the 28 00 length of TLV 203.
QMCPStreamInfo TestStreamInfo() {
  QMCPStreamInfo s;
  s.channel = 2;
  s.channel2 = 2;
  s.dataType = 2;
  s.reserved = 0x77;  // sent as 0
  s.video = TestVideo();
  s.audio = TestAudio();
  return s;
}

// Settings outlive a single test, and the login replies carry the service.token setting. Resetting
// before and after keeps a token set by one test out of the replies that others compare with the
// default.
class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { qmsettings_reset(); }
  void TearDown() override { qmsettings_reset(); }
};

// ---- Frames ----------------------------------------------------------------

struct VideoCase {
  // In the expected head the length word is big-endian and counts everything behind itself, while
  // the TLV fields are little-endian. A 5-byte payload makes 28 + 5 = 33 bytes, so the word is 29,
  // or 00 00 00 1D. The frame TLV is 100 for a key frame and 101 otherwise.
  uint8_t stream;
  uint32_t sequence;
  uint32_t time;
  uint8_t key;
  int payload;
  const char *head;  // the 28 bytes in front of the payload
};

// The large payloads straddle the 16-bit TLV length. 65535 still fits as FF FF, 65536 wraps to 00
// 00, and 100,000 leaves 34464, sent as A0 86. For these the full size can only be had from the
// length word, as that word minus 24.
const VideoCase kVideoCases[] = {
    {2, 1, 1000, 1, 5,
     "00 00 00 1D | 00 00 00 00 | 63 00 0C 00 | 02 00 00 00 | 01 00 00 00 | E8 03 00 00 | 64 00 05 00"},
    {3, 0x01020304, 0xA1B2C3D4, 0, 0,
     "00 00 00 18 | 00 00 00 00 | 63 00 0C 00 | 03 00 00 00 | 04 03 02 01 | D4 C3 B2 A1 | 65 00 00 00"},
    // 100,000 bytes: header length 100,024, TLV 100 length 100,000 mod 65536.
    {0, 7, 0, 1, 100000,
     "00 01 86 B8 | 00 00 00 00 | 63 00 0C 00 | 00 00 00 00 | 07 00 00 00 | 00 00 00 00 | 64 00 A0 86"},
    {2, 0xFFFFFFFF, 0xFFFFFFFF, 0, 65535,
     "00 01 00 17 | 00 00 00 00 | 63 00 0C 00 | 02 00 00 00 | FF FF FF FF | FF FF FF FF | 65 00 FF FF"},
    {2, 8, 9, 0x80, 65536,  // any non-zero key flag is a key frame
     "00 01 00 18 | 00 00 00 00 | 63 00 0C 00 | 02 00 00 00 | 08 00 00 00 | 09 00 00 00 | 64 00 00 00"},
};

TEST_F(MessagesTest, VideoFramesAndTheirHeads) {
  // Each case runs through both builders with the same expected head. This ties them together: the
  // head-only call must announce the full payload length, yet write and return just 28 bytes, so
  // that a payload sent separately behind it forms the same message.
  for (const VideoCase &c : kVideoCases) {
    std::string what = "video frame of " + std::to_string(c.payload) + " bytes";
    Bytes payload = Pattern((size_t)c.payload, 3);
    Bytes head = Hex(c.head);
    ExpectBuilds(
        [&](uint8_t *out) {
          return packetVideoFrame(c.stream, c.sequence, c.time, 0, c.key, payload.data(),
                                  c.payload, out);
        },
        head + payload, what);
    ExpectBuilds(
        [&](uint8_t *out) {
          return packetVideoFrameHeader(c.stream, c.sequence, c.time, 0, c.key, c.payload, out);
        },
        head, what + " (head only)");
  }
}

// The layout is that of the video head with a shorter first TLV: 97 holds the live flag, a zero
// byte, the 16-bit sequence and the time. The length word is the payload plus 20, so 160 bytes
// give 180, or B4.
struct AudioCase {
  uint8_t live;
  uint32_t time;
  uint16_t sequence;
  int payload;
  const char *head;  // the 24 bytes in front of the payload
};

// The last case wraps the TLV length: 70000 - 65536 = 4464, sent as 70 11, while the length word
// keeps the whole 70020 as 00 01 11 84. It also has the highest 16-bit sequence.
const AudioCase kAudioCases[] = {
    {1, 0x11223344, 0x0506, 160,
     "00 00 00 B4 | 00 00 00 00 | 61 00 08 00 | 01 00 06 05 | 44 33 22 11 | 62 00 A0 00"},
    {0, 5, 0, 0,
     "00 00 00 14 | 00 00 00 00 | 61 00 08 00 | 00 00 00 00 | 05 00 00 00 | 62 00 00 00"},
    {1, 0, 0xFFFF, 70000,
     "00 01 11 84 | 00 00 00 00 | 61 00 08 00 | 01 00 FF FF | 00 00 00 00 | 62 00 70 11"},
};

TEST_F(MessagesTest, AudioFramesLiveAndPlaybackAndTheirHeads) {
  for (const AudioCase &c : kAudioCases) {
    std::string what = "audio frame of " + std::to_string(c.payload) + " bytes, live " +
                       std::to_string(c.live);
    // The seed differs from the one used for video frames, so the two tests do not share payload
    // bytes.
    Bytes payload = Pattern((size_t)c.payload, 11);
    Bytes head = Hex(c.head);
    ExpectBuilds(
        [&](uint8_t *out) {
          return packetAudioFrame(c.live, c.time, c.sequence, payload.data(), c.payload, out);
        },
        head + payload, what);
    ExpectBuilds(
        [&](uint8_t *out) {
          return packetAudioFrameHeader(c.live, c.time, c.sequence, c.payload, out);
        },
        head, what + " (head only)");
  }
}

// Sends both frame builders a negative length, a missing payload, a missing output and a length
// near the int limit, then checks that none of these calls left a byte in buf.
TEST_F(MessagesTest, FrameBuildersRefuseBadArguments) {
  Bytes buf(64, kCanary);
  uint8_t p[4] = {1, 2, 3, 4};
  EXPECT_EQ(packetVideoFrame(2, 0, 0, 0, 1, p, -1, buf.data()), 0);
  EXPECT_EQ(packetVideoFrame(2, 0, 0, 0, 1, nullptr, 4, buf.data()), 0);
  EXPECT_EQ(packetVideoFrame(2, 0, 0, 0, 1, p, 4, nullptr), 0);
  // Adding the 28-byte head to 0x7FFFFFFF does not fit an int. The length has to be refused before
  // any sum or copy uses it, as p has only 4 bytes and buf only 64.
  EXPECT_EQ(packetVideoFrame(2, 0, 0, 0, 1, p, 0x7FFFFFFF, buf.data()), 0);
  EXPECT_EQ(packetAudioFrame(1, 0, 0, p, -1, buf.data()), 0);
  EXPECT_EQ(packetAudioFrame(1, 0, 0, nullptr, 4, buf.data()), 0);
  EXPECT_EQ(packetAudioFrame(1, 0, 0, p, 4, nullptr), 0);
  EXPECT_EQ(packetAudioFrame(1, 0, 0, p, 0x7FFFFFFF, buf.data()), 0);
  EXPECT_EQ(packetVideoFrameHeader(2, 0, 0, 0, 1, -5, buf.data()), 0);
  EXPECT_EQ(packetAudioFrameHeader(1, 0, 0, -5, buf.data()), 0);
  // Has to stand before the two calls below, which succeed and write their heads into the same
  // buffer.
  EXPECT_EQ(buf, Bytes(64, kCanary));
  // A null payload of length 0 is an empty frame.
  EXPECT_EQ(packetVideoFrame(2, 0, 0, 0, 1, nullptr, 0, buf.data()), 28);
  EXPECT_EQ(packetAudioFrame(1, 0, 0, nullptr, 0, buf.data()), 24);
}

// Describes one output buffer that may hold several complete messages back to back. heads gives
// where each starts and how it begins; the payload piece of a message runs from behind its head to
// the start of the next one, or to total for the last.
struct Video2Case {
  int payload;
  uint8_t key;
  // Offsets and expected 8-byte headers plus TLV heads of each message.
  std::vector<std::pair<int, const char *>> heads;
  int total;
};

TEST_F(MessagesTest, VideoFrame2CutsFramesIntoPieces) {
  // A first piece has 32 bytes in front of it, a later one 12. For 70000 bytes the pieces are
  // 32000, 32000 and 6000, so messages start at 0, 32032 and 32032 + 32012 = 64044, and the total
  // is 64044 + 6012 = 70056. TLV 109 carries the whole frame size, here 70 11 01 00.
  const Video2Case cases[] = {
      // One piece: the ordinary frame message.
      {32000, 1,
       {{0, "00 00 7D 18 | 00 00 00 00 | 63 00 0C 00 | 02 00 00 00 | 09 00 00 00 | 00 01 00 00 | "
            "64 00 00 7D"}},
       32028},
      // Two pieces: first (TLV 109 + TLV 106) and last (TLV 108).
      {32001, 0,
       {{0, "00 00 7D 1C | 00 00 00 00 | 6D 00 10 00 | 02 00 00 00 | 09 00 00 00 | 00 01 00 00 | "
            "01 7D 00 00 | 6A 00 00 7D"},
        {32032, "00 00 00 09 | 00 00 00 00 | 6C 00 01 00"}},
       32045},
      // Three pieces: first (TLV 103), middle (TLV 107), last (TLV 108).
      {70000, 1,
       {{0, "00 00 7D 1C | 00 00 00 00 | 6D 00 10 00 | 02 00 00 00 | 09 00 00 00 | 00 01 00 00 | "
            "70 11 01 00 | 67 00 00 7D"},
        {32032, "00 00 7D 08 | 00 00 00 00 | 6B 00 00 7D"},
        {64044, "00 00 17 78 | 00 00 00 00 | 6C 00 70 17"}},
       70056},
  };
  for (const Video2Case &c : cases) {
    std::string what = "packetVideoFrame2 of " + std::to_string(c.payload);
    Bytes payload = Pattern((size_t)c.payload, 5);
    Bytes buf((size_t)c.total + 64, kCanary);
    // The capacity passed is exactly the total, although buf is larger, so this also shows that an
    // exact fit is accepted.
    ASSERT_EQ(packetVideoFrame2(2, 9, 0x100, 0, c.key, payload.data(), c.payload, buf.data(),
                                c.total),
              c.total)
        << what;
    Bytes joined;  // the payload pieces, in order, must give back the frame
    for (size_t i = 0; i < c.heads.size(); ++i) {
      Bytes head = Hex(c.heads[i].second);
      int at = c.heads[i].first;
      EXPECT_EQ(Bytes(buf.begin() + at, buf.begin() + at + (long)head.size()), head)
          << what << " message " << i;
      // The piece's end comes from the table, not from the length in the message. A piece of the
      // wrong size therefore shows up as wrong bytes in joined or as a head that is not where it
      // should be.
      int end = i + 1 < c.heads.size() ? c.heads[i + 1].first : c.total;
      joined.insert(joined.end(), buf.begin() + at + (long)head.size(), buf.begin() + end);
    }
    EXPECT_EQ(joined, payload) << what;
    for (size_t i = (size_t)c.total; i < buf.size(); ++i) ASSERT_EQ(buf[i], kCanary) << what;
    // With one byte too few, even the first piece must not be written, although it would fit by
    // itself. The builder thus has to know the total for all pieces before it writes any of them.
    Bytes small((size_t)c.total, kCanary);
    EXPECT_EQ(packetVideoFrame2(2, 9, 0x100, 0, c.key, payload.data(), c.payload, small.data(),
                                c.total - 1),
              0)
        << what << ": one byte short";
    EXPECT_EQ(small, Bytes((size_t)c.total, kCanary)) << what;
  }
}

// ---- Login -----------------------------------------------------------------

TEST_F(MessagesTest, LoginSuccessReply) {
  const _KSTN_V_DeviceInfo info = TestDeviceInfo();
  const QMCPStreamInfo stream = TestStreamInfo();
  // Shared by both expectations, because a missing stream zeroes the 40 value bytes but leaves
  // their TLV and thus the message length as they are.
  const Bytes head = Hex("00 00 00 8E | 00 00 00 00 | 28 00 04 00 06 00 00 00 | 2A 00 04 00 01 00 00 00");
  const Bytes expected = head + Hex("46 00 4A 00") + ExpectedDeviceInfo() + Hex("CB 00 28 00") +
                         Hex("02 02 02 00") + Hex(kVideoHex) + Hex(kAudioHex);
  ASSERT_EQ(expected.size(), 146u);
  ExpectBuilds([&](uint8_t *out) { return packetLoginSuccessRspInfo(&info, &stream, out); },
               expected, "login reply");
  // Login only: all-zero stream information.
  ExpectBuilds([&](uint8_t *out) { return packetLoginSuccessRspInfo(&info, nullptr, out); },
               head + Hex("46 00 4A 00") + ExpectedDeviceInfo() + Hex("CB 00 28 00") + Zeros(40),
               "login-only reply");
  Bytes buf(200);
  EXPECT_EQ(packetLoginSuccessRspInfo(nullptr, &stream, buf.data()), 0);
  EXPECT_EQ(packetLoginSuccessRspInfo(&info, &stream, nullptr), 0);
}

// The field is 16 bytes wide, so cutting at 15 leaves room for a closing NUL. The 15-character
// case is the longest that goes out whole; the 26-letter one must send the same bytes as it.
TEST_F(MessagesTest, ServiceTokenIsTheSettingCutTo15Characters) {
  const _KSTN_V_DeviceInfo info = TestDeviceInfo();
  struct {
    const char *setting;
    const char *sent;
  } cases[] = {
      {"ABCDEFGHIJKLMNO", "ABCDEFGHIJKLMNO"},
      {"short", "short"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNO"},
      {"", ""},
  };
  for (auto &c : cases) {
    // Fatal, because if the setting were not taken the builder would still use the token of the
    // previous round and the comparison would blame the wrong code.
    ASSERT_EQ(qmsettings_set("service.token", c.setting), 1);
    Bytes buf(146);
    ASSERT_EQ(packetLoginSuccessRspInfo(&info, nullptr, buf.data()), 146);
    // The device information starts behind the 24-byte head and its own 4-byte TLV head, at 28,
    // and ends at 28 + 74 = 102.
    EXPECT_EQ(Bytes(buf.begin() + 28, buf.begin() + 102), ExpectedDeviceInfo(c.sent))
        << "token setting " << c.setting;
  }
}

// The playback login reply is the login reply's first 24 bytes with a length word for just those,
// 20. The older playback reply puts TLV 337 in their place and keeps the two information TLVs: 8 +
// 6 + 78 + 44 = 136 bytes, so the word is 132, or 84.
TEST_F(MessagesTest, PlaybackLoginAndOlderPlaybackReplies) {
  ExpectBuilds([](uint8_t *out) { return packetVodLoginSuccessRspInfo(out); },
               Hex("00 00 00 14 | 00 00 00 00 | 28 00 04 00 06 00 00 00 | 2A 00 04 00 01 00 00 00"),
               "playback login reply");
  const _KSTN_V_DeviceInfo info = TestDeviceInfo();
  const QMCPStreamInfo stream = TestStreamInfo();
  ExpectBuilds([&](uint8_t *out) { return packetvodRspInfo(&info, &stream, out); },
               Hex("00 00 00 84 | 00 00 00 00 | 51 01 02 00 01 00 | 46 00 4A 00") +
                   ExpectedDeviceInfo() + Hex("CB 00 28 00 | 02 02 02 00") + Hex(kVideoHex) +
                   Hex(kAudioHex),
               "older playback reply");
  // The temporary buffer lives until the end of the whole statement, so its pointer is valid
  // during the call.
  EXPECT_EQ(packetvodRspInfo(nullptr, &stream, Bytes(200).data()), 0);
}

// The codes are named on the left but written as numbers on the right, so changing a constant
// fails here even if builder and header still agree. The word behind the length is 1 in these
// replies, where the successful login replies have 0.
TEST_F(MessagesTest, ResultCodes) {
  const struct {
    uint32_t code;
    const char *hex;
  } cases[] = {
      {QMCP_RESULT_LOGIN_OK, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 01 00 00 00"},
      {QMCP_RESULT_LOGIN_REFUSED, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 02 00 00 00"},
      {QMCP_RESULT_TOO_MANY_SESSIONS, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 05 00 00 00"},
      {QMCP_RESULT_NO_CHANNEL, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 09 00 00 00"},
      {QMCP_RESULT_DATA_TYPE_REFUSED, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 0A 00 00 00"},
      {QMCP_RESULT_AUDIO_OPEN_FAILED, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 11 00 00 00"},
      {QMCP_RESULT_VIDEO_OPEN_FAILED, "00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 15 00 00 00"},
  };
  for (auto &c : cases)
    ExpectBuilds([&](uint8_t *out) { return packetResultRsp(c.code, out); }, Hex(c.hex),
                 "result " + std::to_string(c.code));
  // Pins the value whose bytes, lowest first, stand in ExpectedDeviceInfo as 22 02 01 15.
  EXPECT_EQ(SI_VERSION, 0x15010222u);
}

// ---- Recording search ----------------------------------------------------------

_KSTN_V_FileInfo TestFile(int i) {
  _KSTN_V_FileInfo f;
  std::memset(&f, 0, sizeof f);
  std::string name = "/rec/ch01/" + std::to_string(i) + ".h264";
  std::memcpy(f.fileName, name.c_str(), name.size());
  f.zero = 0;
  f.fileSize = 0x01020000u + (uint32_t)i;
  f.one = 1;
  f.reserved[0] = (uint8_t)i;  // carried as the device filled it
  f.channel = (uint8_t)(i % 64);
  f.fileType = 4;
  return f;
}

// TLV 335 and the record, each multi-byte field written out explicitly.
Bytes ExpectedFileTlv(int i) {
  uint32_t size = 0x01020000u + (uint32_t)i;
  Bytes b = Hex("4F 01 4C 01") + Text("/rec/ch01/" + std::to_string(i) + ".h264", 260) +
            Hex("00 00 00 00") +
            Bytes{(uint8_t)(size & 0xFF), (uint8_t)((size >> 8) & 0xFF),
                  (uint8_t)((size >> 16) & 0xFF), (uint8_t)(size >> 24)} +
            Hex("01 00 00 00") + Bytes{(uint8_t)i} + Zeros(55) +
            Bytes{(uint8_t)(i % 64), 4, 0, 0};
  return b;
}

TEST_F(MessagesTest, OneSearchRecordByteForByte) {
  _KSTN_V_FileInfo f = TestFile(3);
  // TestFile leaves the tail zero, so only these values show that the last two bytes are carried
  // over as given.
  f.tail[0] = 0xAB;
  f.tail[1] = 0xCD;
  Bytes expected = Hex("00 00 01 5C | 00 00 00 00 | 4E 01 04 00 | 01 01 00 00 | 4F 01 4C 01") +
                   Text("/rec/ch01/3.h264", 260) +
                   Hex("00 00 00 00 | 03 00 02 01 | 01 00 00 00 | 03") + Zeros(55) +
                   Hex("03 04 AB CD");
  ExpectBuilds([&](uint8_t *out) { return packetSearchFileInfoSuccess(out, 352, 1, &f); },
               expected, "one record");
}

// The count value is 01, then up to 255 records in one byte, then the rest as a 16-bit
// little-endian number. For 1000 records that is FF and 745, or E9 02.
struct SearchCase {
  int n;
  int total;
  const char *count;  // TLV 334 value
  // (offset, header length) of every message
  std::vector<std::pair<int, uint32_t>> messages;
};

TEST_F(MessagesTest, SearchResultsSplitAt500Records) {
  // The first message has 16 bytes in front of its records, later ones 8. For 501 records: 16 +
  // 500 * 336 = 168016, then 8 + 336 = 344 more, 168360 in all. The cases sit on both sides of
  // 255, where the count spills over, and of 500 and 1000, where a new message begins.
  const SearchCase cases[] = {
      {0, 16, "01 00 00 00", {{0, 12}}},
      {1, 352, "01 01 00 00", {{0, 348}}},
      {255, 85696, "01 FF 00 00", {{0, 85692}}},
      {256, 86032, "01 FF 01 00", {{0, 86028}}},
      {500, 168016, "01 FF F5 00", {{0, 168012}}},
      {501, 168360, "01 FF F6 00", {{0, 168012}, {168016, 340}}},
      {1000, 336024, "01 FF E9 02", {{0, 168012}, {168016, 168004}}},
      {1001, 336368, "01 FF EA 02", {{0, 168012}, {168016, 168004}, {336024, 340}}},
  };
  for (const SearchCase &c : cases) {
    std::string what = std::to_string(c.n) + " records";
    std::vector<_KSTN_V_FileInfo> files;
    for (int i = 0; i < c.n; ++i) files.push_back(TestFile(i));
    // The size function is what tells a caller how much to allocate, so it has to agree exactly
    // with what the builder returns below.
    ASSERT_EQ(packetSearchFileInfoSize(c.n), c.total) << what;
    Bytes buf((size_t)c.total + 64, kCanary);
    ASSERT_EQ(packetSearchFileInfoSuccess(buf.data(), c.total, c.n, files.data()), c.total)
        << what;
    // The count stands in the first message alone and covers the records of all messages, not just
    // of that one.
    EXPECT_EQ(Bytes(buf.begin() + 8, buf.begin() + 16), Hex("4E 01 04 00") + Hex(c.count)) << what;
    // Walk the messages: each header, then its records in order.
    int pos = 0, record = 0;
    for (size_t m = 0; m < c.messages.size(); ++m) {
      ASSERT_EQ(pos, c.messages[m].first) << what << " message " << m;
      uint32_t len = c.messages[m].second;
      Bytes head{(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len,
                 0, 0, 0, 0};
      ASSERT_EQ(Bytes(buf.begin() + pos, buf.begin() + pos + 8), head) << what << " message " << m;
      // The length word does not count its own 4 bytes, hence the + 4. For the first of 501
      // records' messages this is 0 + 4 + 168012 = 168016, where the next one starts.
      int end = pos + 4 + (int)len;
      pos += m == 0 ? 16 : 8;
      // record runs on across messages, so the order must hold over a split too. A message length
      // that is not a whole number of records would leave pos beyond end, which the check at the
      // next message or the final comparison with total reports.
      for (; pos < end; pos += 336, ++record)
        ASSERT_EQ(Bytes(buf.begin() + pos, buf.begin() + pos + 336), ExpectedFileTlv(record))
            << what << " record " << record;
    }
    EXPECT_EQ(record, c.n) << what;
    EXPECT_EQ(pos, c.total) << what;
    for (size_t i = (size_t)c.total; i < buf.size(); ++i) ASSERT_EQ(buf[i], kCanary) << what;

    // Even when several messages would fit, a capacity one byte short must leave the buffer as it
    // was.
    Bytes small((size_t)c.total, kCanary);
    EXPECT_EQ(packetSearchFileInfoSuccess(small.data(), c.total - 1, c.n, files.data()), 0)
        << what << ": one byte short";
    EXPECT_EQ(small, Bytes((size_t)c.total, kCanary)) << what;
  }
}

TEST_F(MessagesTest, SearchResultLimitsAndBusyReply) {
  EXPECT_EQ(packetSearchFileInfoSize(-1), 0);
  // The count field holds at most 255 + 65535 records.
  EXPECT_EQ(packetSearchFileInfoSize(65790), 16 + 336 * 65790 + 8 * 131);
  EXPECT_EQ(packetSearchFileInfoSize(65791), 0);
  Bytes buf(64, kCanary);
  EXPECT_EQ(packetSearchFileInfoSuccess(buf.data(), 64, 65791, nullptr), 0);
  // A count above zero needs a record array. With a count of zero a null array is no reason to
  // refuse, so the next call fails because of its null output.
  EXPECT_EQ(packetSearchFileInfoSuccess(buf.data(), 64, 1, nullptr), 0);
  EXPECT_EQ(packetSearchFileInfoSuccess(nullptr, 64, 0, nullptr), 0);
  EXPECT_EQ(buf, Bytes(64, kCanary));
  ExpectBuilds([](uint8_t *out) { return packetSearchFileInfoBusy(out); },
               Hex("00 00 00 0C | 01 00 00 00 | 4E 01 04 00 | 08 00 00 00"), "search busy");
}

// ---- Wi-Fi -------------------------------------------------------------------

TEST_F(MessagesTest, WifiList) {
  Bytes entries = Pattern(68 * 22, 1);
  // Takes the patterned bytes as the raw list, so the test does not depend on how an entry is laid
  // out inside, only on its size.
  const char *list = (const char *)entries.data();
  ExpectBuilds([&](uint8_t *out) { return packetSearchWifiInfoSuccess(out, 16, 0, nullptr); },
               Hex("00 00 00 0C | 00 00 00 00 | B2 01 04 00 | 00 00 00 00"), "no networks");
  ExpectBuilds([&](uint8_t *out) { return packetSearchWifiInfoSuccess(out, 152, 2, list); },
               Hex("00 00 00 94 | 00 00 00 00 | B2 01 8C 00 | 02 00 00 00") +
                   Bytes(entries.begin(), entries.begin() + 136),
               "two networks");
  // 21 entries fill 1444 of the 1500-byte reply buffer; 22 do not fit.
  ExpectBuilds([&](uint8_t *out) { return packetSearchWifiInfoSuccess(out, 1500, 21, list); },
               Hex("00 00 05 A0 | 00 00 00 00 | B2 01 98 05 | 15 00 00 00") +
                   Bytes(entries.begin(), entries.begin() + 68 * 21),
               "21 networks");
  Bytes buf(1500, kCanary);
  // 22 entries need 16 + 1496 = 1512 bytes, more than the 1500 offered. The list really has 22, so
  // the refusal is due to the capacity and not to missing input.
  EXPECT_EQ(packetSearchWifiInfoSuccess(buf.data(), 1500, 22, list), 0);
  EXPECT_EQ(packetSearchWifiInfoSuccess(buf.data(), 151, 2, list), 0) << "one byte short";
  EXPECT_EQ(packetSearchWifiInfoSuccess(buf.data(), 15, 0, nullptr), 0) << "one byte short";
  EXPECT_EQ(packetSearchWifiInfoSuccess(buf.data(), 1500, 1, nullptr), 0);
  EXPECT_EQ(packetSearchWifiInfoSuccess(buf.data(), 1500, -1, list), 0);
  EXPECT_EQ(buf, Bytes(1500, kCanary));
  // The TLV length is 16 bits: 963 entries fit it, 964 do not.
  Bytes big(68 * 964, 0);
  // The buffer has room for all 964 entries, so only the 16-bit field can be the reason for
  // refusing them: 4 + 68 * 963 = 65488 fits, 4 + 68 * 964 = 65556 exceeds 65535.
  Bytes out(68 * 964 + 16);
  EXPECT_EQ(packetSearchWifiInfoSuccess(out.data(), (int)out.size(), 963, (const char *)big.data()),
            16 + 68 * 963);
  EXPECT_EQ(packetSearchWifiInfoSuccess(out.data(), (int)out.size(), 964, (const char *)big.data()),
            0);
}

// ---- Fixed-size replies --------------------------------------------------------

struct FixedCase {
  const char *what;
  int (*build)(uint8_t *out);
  const char *hex;
};

// Input records live at namespace scope because the lambdas that use them cannot capture locals.
// They are filled where they are needed: g_av_record inside its table entry, g_net_record in the
// network configuration test.
uint8_t g_av_record[28];
uint8_t g_net_record[128];

// Each row writes the whole message, so ExpectBuilds also checks the length returned. The command
// line rows show a reply that depends on the size given: 10 and 255 get the 8-byte text, 300 gets
// 7 bytes of it, and both the TLV length and the length word drop by one.
const FixedCase kFixedCases[] = {
    {"Wi-Fi configuration taken", [](uint8_t *o) { return packetWifiCfgRetRsp(1, o); },
     "00 00 00 0C | 00 00 00 00 | B4 01 04 00 | 01 00 00 00"},
    {"talk opened",
     [](uint8_t *o) {
       // The 28-byte value is 4 bytes of result, the 20-byte format and 4 zero bytes. The row for
       // a refusal shows that without a format its place is zeroed and the message keeps its size.
       _KSTN_AudioDataFormat a = TestAudio();
       return packetTalkRsp(QMCP_TALK_OPENED, &a, o);
     },
     "00 00 00 24 | 01 00 00 00 | 4C 01 1C 00 | 01 00 00 00 | 40 1F 00 00 10 00 00 00 25 7A "
     "01 00 02 00 10 00 28 00 00 00 | 00 00 00 00"},
    {"talk refused, no format", [](uint8_t *o) { return packetTalkRsp(QMCP_TALK_REFUSED, nullptr, o); },
     "00 00 00 24 | 01 00 00 00 | 4C 01 1C 00 | 08 00 00 00 | 00 00 00 00 00 00 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 | 00 00 00 00"},
    {"playback control reply", [](uint8_t *o) { return packetNewvodContrlResult(1, 7, o); },
     "00 00 00 10 | 00 00 00 00 | EA 03 08 00 | 01 07 00 00 00 00 00 00"},
    {"playback refused", [](uint8_t *o) { return packetOpenPlayRecord(0, o); },
     "00 00 00 0A | 00 00 00 00 | 51 01 02 00 | 00 00"},
    {"download opened", [](uint8_t *o) { return packetOpenDownloadRecord(1, o); },
     "00 00 00 0A | 00 00 00 00 | 53 01 02 00 | 01 00"},
    {"end of recording", [](uint8_t *o) { return packetRecordEnd(0x12345678, o); },
     "00 00 00 0C | 00 00 00 00 | 62 01 04 00 | 78 56 34 12"},
    {"end of playback", [](uint8_t *o) { return packetRecordEnd(0, o); },
     "00 00 00 0C | 00 00 00 00 | 62 01 04 00 | 00 00 00 00"},
    {"download end (older builder)", [](uint8_t *o) { return packetDownloadRecord(1472, o); },
     "00 00 00 0C | 00 00 00 00 | 62 01 04 00 | C0 05 00 00"},
    {"network configuration set", [](uint8_t *o) { return packetSetNetworkConfiRsp(0x0102, o); },
     "00 00 00 0C | 00 00 00 00 | 38 01 04 00 | 02 01 00 00"},
    {"A/V configuration set", [](uint8_t *o) { return packetSetVideo_AudioConfiRsp(0, o); },
     "00 00 00 0C | 00 00 00 00 | 38 01 04 00 | 00 00 00 00"},
    {"recording configuration refused",
     [](uint8_t *o) { return packetRecordCfgRsp(QMCP_RECORD_CONFIG_REFUSED_0, o); },
     "00 00 00 0C | 01 00 00 00 | C4 01 04 00 | 22 00 00 00"},
    {"password refused", [](uint8_t *o) { return packetResetPwdRsp(QMCP_PASSWORD_REFUSED, o); },
     "00 00 00 0C | 01 00 00 00 | C2 01 04 00 | 1E 00 00 00"},
    {"door", [](uint8_t *o) { return packetLock(1, o); },
     "00 00 00 0C | 00 00 00 00 | AA 01 04 00 | 01 00 00 00"},
    {"view changed",
     [](uint8_t *o) {
       // The third argument goes out first, as 4 bytes, and the second follows it as 2 bytes, then
       // the result. The distinct values 0x0304 and 0xA1B2 make a swap of the two visible.
       return packetSetVideoMode(QMCP_VIEW_CHANGED, 0x0304, 0xA1B2, 0x34363248, 0x800000, 704,
                                 576, 30, 24, 25, o);
     },
     "00 00 00 20 | 00 00 00 00 | B0 01 18 00 | B2 A1 00 00 | 04 03 | 01 00 | 48 32 36 34 "
     "00 00 80 00 C0 02 40 02 1E 18 19 00"},
    {"view refused",
     [](uint8_t *o) { return packetSetVideoMode(QMCP_VIEW_REFUSED, 1, 2, 0, 0, 0, 0, 0, 0, 0, o); },
     "00 00 00 20 | 00 00 00 00 | B0 01 18 00 | 02 00 00 00 | 01 00 | 0D 00 | 00 00 00 00 "
     "00 00 00 00 00 00 00 00 00 00 00 00"},
    {"upgrade accepted", [](uint8_t *o) { return packetUpgradeAck(QMCP_UPGRADE_CHUNK_SIZE, 1, o); },
     "00 00 00 10 | 01 00 00 00 | D2 01 08 00 | 00 20 03 00 | 01 00 00 00"},
    {"upgrade refused", [](uint8_t *o) { return packetUpgradeAck(0, 0, o); },
     "00 00 00 10 | 01 00 00 00 | D2 01 08 00 | 00 00 00 00 | 00 00 00 00"},
    {"upgrading", [](uint8_t *o) { return packetUpgrading(o); },
     "00 00 00 0C | 01 00 00 00 | D4 01 04 00 | 01 00 00 00"},
    {"device list refused", [](uint8_t *o) { return packetDevListRsp(QMCP_DEVICE_LIST_REFUSED, o); },
     "00 00 00 10 | 01 00 00 00 | F9 03 08 00 | 0D 00 00 00 00 00 00 00"},
    {"command line of 10 bytes", [](uint8_t *o) { return packetCommandLineRsp(10, o); },
     "00 00 00 10 | 01 00 00 00 | FB 03 08 00 | 47 6F 6F 64 20 4A 6F 62"},
    {"command line of 255 bytes", [](uint8_t *o) { return packetCommandLineRsp(255, o); },
     "00 00 00 10 | 01 00 00 00 | FB 03 08 00 | 47 6F 6F 64 20 4A 6F 62"},
    {"command line of 300 bytes", [](uint8_t *o) { return packetCommandLineRsp(300, o); },
     "00 00 00 0F | 01 00 00 00 | FB 03 07 00 | 47 6F 6F 64 20 4A 6F"},
    {"A/V configuration",
     [](uint8_t *o) {
       // Each byte names its own position, so the expected text shows that bytes 2 and 3 (0x12 and
       // 0x13) are sent as zero and the others stay in place.
       for (int i = 0; i < 28; ++i) g_av_record[i] = (uint8_t)(0x10 + i);
       return packetGetVideo_AudioConfiRsp(g_av_record, o);
     },
     "00 00 00 24 | 00 00 00 00 | CA 01 1C 00 | 10 11 00 00 | 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F "
     "20 21 22 23 24 25 26 27 28 29 2A 2B"},
};

TEST_F(MessagesTest, FixedSizeReplies) {
  for (const FixedCase &c : kFixedCases) ExpectBuilds(c.build, Hex(c.hex), c.what);
}

TEST_F(MessagesTest, FixedSizeBuildersRefuseNullOutput) {
  // Goes through the same rows as the success test, so a builder added to the table gets this
  // check as well. The calls below cover builders that are not in it.
  for (const FixedCase &c : kFixedCases) EXPECT_EQ(c.build(nullptr), 0) << c.what;
  EXPECT_EQ(packetVodLoginSuccessRspInfo(nullptr), 0);
  EXPECT_EQ(packetResultRsp(2, nullptr), 0);
  EXPECT_EQ(packetSearchFileInfoBusy(nullptr), 0);
  EXPECT_EQ(packetNewvodRspInfo(1, 2, 3, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(packetFirmwareVersion("a", "b", "c", "d", nullptr), 0);
  EXPECT_EQ(packetGetNetworkConfiRsp(g_net_record, nullptr), 0);
  Bytes buf(200, kCanary);
  // Here the output is present and the input record is missing. The comparison at the end shows
  // that no header had been written by the time the builder refused.
  EXPECT_EQ(packetGetNetworkConfiRsp(nullptr, buf.data()), 0);
  EXPECT_EQ(packetGetVideo_AudioConfiRsp(nullptr, buf.data()), 0);
  EXPECT_EQ(buf, Bytes(200, kCanary));
}

// The record is 128 bytes, but its last two go out as zero. The source has 0xFE and 0xFF there, so
// a plain copy of the record fails the comparison. The message is 12 + 128 = 140 bytes and the
// length word 136, or 88.
TEST_F(MessagesTest, NetworkConfigurationReply) {
  for (int i = 0; i < 128; ++i) g_net_record[i] = (uint8_t)(0x80 + i);
  Bytes body;
  for (int i = 0; i < 126; ++i) body.push_back((uint8_t)(0x80 + i));
  ExpectBuilds([](uint8_t *out) { return packetGetNetworkConfiRsp(g_net_record, out); },
               Hex("00 00 00 88 | 00 00 00 00 | A2 01 80 00") + body + Hex("00 00"),
               "network configuration");
}

TEST_F(MessagesTest, PlaybackStartReply) {
  const _KSTN_VideoDataFormat v = TestVideo();
  const _KSTN_AudioDataFormat a = TestAudio();
  // Common to all three replies: the value is 56 bytes whatever the result, so the client gets 68
  // bytes even when the formats are missing or playback is refused as busy.
  const Bytes head = Hex("00 00 00 40 | 00 00 00 00 | E8 03 38 00");
  ExpectBuilds(
      [&](uint8_t *out) { return packetNewvodRspInfo(QMCP_PLAY_STARTED, 2, 3723000, &v, &a, out); },
      head + Hex("01 02 00 00 00 00 00 00 | F8 CE 38 00 | 00 00 00 00") + Hex(kVideoHex) +
          Hex(kAudioHex) + Zeros(4),
      "playback started");
  ExpectBuilds(
      [&](uint8_t *out) { return packetNewvodRspInfo(QMCP_PLAY_STARTED, 0, -1, nullptr, nullptr, out); },
      head + Hex("01 00 00 00 00 00 00 00 | FF FF FF FF") + Zeros(44), "started, no formats");
  // Busy: whatever the device half-filled, only the result byte is sent.
  ExpectBuilds(
      [&](uint8_t *out) { return packetNewvodRspInfo(QMCP_PLAY_BUSY, 2, 3723000, &v, &a, out); },
      head + Hex("05") + Zeros(55), "playback busy");
}

// The JSON text sits in a fixed 256-byte field padded with NULs, so each reply is 268 bytes. A
// null text and an empty one must both give an empty JSON string, so that the four keys are
// present in each case.
TEST_F(MessagesTest, FirmwareVersionReply) {
  const std::string json =
      "{\"AppCom\":\"V2.1.0\",\"SolCom\":\"S9\",\"ReleaseTime\":\"2024-05-17\","
      "\"HDVersion\":\"HW-A\"}";
  ExpectBuilds(
      [](uint8_t *out) { return packetFirmwareVersion("V2.1.0", "S9", "2024-05-17", "HW-A", out); },
      Hex("00 00 01 08 | 01 00 00 00 | D6 01 00 01") + Text(json, 256), "firmware version");
  ExpectBuilds(
      [](uint8_t *out) { return packetFirmwareVersion(nullptr, "", nullptr, "", out); },
      Hex("00 00 01 08 | 01 00 00 00 | D6 01 00 01") +
          Text("{\"AppCom\":\"\",\"SolCom\":\"\",\"ReleaseTime\":\"\",\"HDVersion\":\"\"}", 256),
      "empty version texts");
  // Device buffers filled to the brim without a NUL are read no further.
  char app[21], sol[21], rel[21], hw[65];
  std::memset(app, 'A', sizeof app);
  std::memset(sol, 'S', sizeof sol);
  std::memset(rel, 'R', sizeof rel);
  std::memset(hw, 'H', sizeof hw);
  app[20] = sol[20] = rel[20] = hw[64] = 'X';  // must not be read
  // The longest text possible here is 57 characters of JSON around 20 + 20 + 20 + 64 characters of
  // values, 181 in all, so it fits the 256-byte field without being cut.
  const std::string full = "{\"AppCom\":\"" + std::string(20, 'A') + "\",\"SolCom\":\"" +
                           std::string(20, 'S') + "\",\"ReleaseTime\":\"" + std::string(20, 'R') +
                           "\",\"HDVersion\":\"" + std::string(64, 'H') + "\"}";
  ExpectBuilds([&](uint8_t *out) { return packetFirmwareVersion(app, sol, rel, hw, out); },
               Hex("00 00 01 08 | 01 00 00 00 | D6 01 00 01") + Text(full, 256),
               "unterminated version texts");
}

// This builder puts a 28-byte head in front of data that is already in the buffer. The head has
// the word, the length as 32 bits and four zero bytes in TLV 455, then the head of TLV 456. For
// 1472 bytes the length word is 1472 + 24 = 1496, or 05 D8.
TEST_F(MessagesTest, DownloadData) {
  const struct {
    uint32_t word;
    int len;
    const char *head;
  } cases[] = {
      {7, 1472, "00 00 05 D8 | 00 00 00 00 | C7 01 0C 00 | 07 00 00 00 | C0 05 00 00 | 00 00 00 00 | "
                "C8 01 C0 05"},
      {0xDEADBEEF, 0, "00 00 00 18 | 00 00 00 00 | C7 01 0C 00 | EF BE AD DE | 00 00 00 00 | "
                      "00 00 00 00 | C8 01 00 00"},
      {1, 65535, "00 01 00 17 | 00 00 00 00 | C7 01 0C 00 | 01 00 00 00 | FF FF 00 00 | 00 00 00 00 | "
                 "C8 01 FF FF"},
  };
  for (auto &c : cases) {
    std::string what = "download of " + std::to_string(c.len);
    Bytes data = Pattern((size_t)c.len, 9);
    Bytes buf((size_t)c.len + 28 + 64, kCanary);
    // Has to happen before the call: the builder gets no payload pointer, and the comparison below
    // also proves that it leaves the bytes from 28 on alone.
    std::copy(data.begin(), data.end(), buf.begin() + 28);  // read there by the caller
    ASSERT_EQ(packetDownloadBuf(c.word, c.len, buf.data(), c.len + 28), c.len + 28) << what;
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 28 + c.len), Hex(c.head) + data) << what;
    for (size_t i = (size_t)c.len + 28; i < buf.size(); ++i) ASSERT_EQ(buf[i], kCanary) << what;
    // The capacity counts head and data together, so len + 27 is one short even though the builder
    // itself writes only the first 28 bytes.
    Bytes small((size_t)c.len + 27, kCanary);
    EXPECT_EQ(packetDownloadBuf(c.word, c.len, small.data(), c.len + 27), 0) << what;
    EXPECT_EQ(small, Bytes((size_t)c.len + 27, kCanary)) << what;
  }
  // Large enough for 65536 bytes and the head, which leaves the 16-bit TLV length as the only
  // reason to refuse.
  Bytes big(65536 + 28);
  EXPECT_EQ(packetDownloadBuf(1, 65536, big.data(), (int)big.size()), 0)
      << "TLV 456 cannot carry 65536 bytes";
  EXPECT_EQ(packetDownloadBuf(1, -1, big.data(), (int)big.size()), 0);
  EXPECT_EQ(packetDownloadBuf(1, 10, nullptr, 100), 0);
}

// ---- Parsing the first TLV ------------------------------------------------------

struct UnpackCase {
  const char *name;
  const char *hex;   // the bytes at hand, exactly
  int value_size;    // the value buffer
  int result;        // 0: refused
  uint16_t type;
  uint16_t length;
  size_t pad = 0;    // bytes 0x41 at hand behind hex
};

// A value has to fit three limits at once: the message's length word, the bytes at hand and the
// value buffer. In the fifth case the word 10 ends the message at byte 14, while a 5-byte value
// would need 17. A length word that is too large is harmless to the parse, as the bytes at hand
// still bound it.
const UnpackCase kUnpackCases[] = {
    {"one TLV", "00 00 00 0D | 01 00 00 00 | CF 01 05 00 | 61 62 63 64 65", 5, 17, 463, 5},
    {"the first of two TLVs",
     "00 00 00 14 | 00 00 00 00 | 33 00 02 00 | 07 08 | 2A 00 04 00 | 01 00 00 00", 64, 14, 51, 2},
    {"an empty value needs no buffer", "00 00 00 08 | 00 00 00 00 | 31 00 00 00", 0, 12, 49, 0},
    {"a length word beyond the bytes at hand", "FF FF FF FF | 00 00 00 00 | CF 01 02 00 | 01 02", 2,
     14, 463, 2},
    {"value longer than the message's length word",
     "00 00 00 0A | 01 00 00 00 | CF 01 05 00 | 61 62 63 64 65", 5, 0, 0, 0},
    {"value longer than the bytes at hand", "00 00 00 0D | 01 00 00 00 | CF 01 05 00 | 61 62 63 64",
     5, 0, 0, 0},
    {"TLV length that overruns the value buffer",
     "00 00 00 0D | 01 00 00 00 | CF 01 05 00 | 61 62 63 64 65", 4, 0, 0, 0},
    {"length word too short for a TLV", "00 00 00 07 | 00 00 00 00 | 31 00 00 00", 0, 0, 0, 0},
    {"no whole TLV header at hand", "00 00 00 08 | 00 00 00 00 | 31 00 00", 0, 0, 0, 0},
    {"a login request of 67 bytes", "00 00 00 4B | 00 00 00 00 | 29 00 43 00", 68, 0, 0, 0, 67},
};

TEST_F(MessagesTest, UnpackFirstTlvBoundsEveryLength) {
  for (const UnpackCase &c : kUnpackCases) {
    SCOPED_TRACE(c.name);
    Bytes msg = Hex(c.hex) + Bytes(c.pad, 0x41);
    // The parser is told value_size, and the 16 bytes behind that reveal a copy that goes too far.
    // The vector is never empty, so value can be compared even in the cases that pass a null
    // buffer.
    Bytes value((size_t)c.value_size + 16, kCanary);
    // A start value that no case expects, so an output left alone can be told from one that was
    // written.
    uint16_t type = 0xBEEF, length = 0xBEEF;
    int r = unpacketIOCtrl(msg.data(), (int)msg.size(), &type, &length,
                           c.value_size > 0 ? value.data() : nullptr, c.value_size);
    EXPECT_EQ(r, c.result);
    if (c.result == 0) {
      EXPECT_EQ(type, 0xBEEF) << "nothing is written for a refused message";
      EXPECT_EQ(length, 0xBEEF);
      EXPECT_EQ(value, Bytes(value.size(), kCanary));
      continue;
    }
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(length, c.length);
    // The value starts at 12, behind the header and the TLV head, and is compared with the message
    // itself.
    EXPECT_EQ(Bytes(value.begin(), value.begin() + c.length),
              Bytes(msg.begin() + 12, msg.begin() + 12 + c.length));
    for (size_t i = c.length; i < value.size(); ++i) ASSERT_EQ(value[i], kCanary) << i;
  }
  uint8_t v[4];
  // A valid 16-byte message, so in the calls below the one bad argument is the reason for the
  // refusal. The last call shows that the same message passes with a proper buffer even without
  // type and length.
  const Bytes one = Hex("00 00 00 0C | 01 00 00 00 | 2A 00 04 00 | 05 00 00 00");
  EXPECT_EQ(unpacketIOCtrl(nullptr, 16, nullptr, nullptr, v, 4), 0);
  EXPECT_EQ(unpacketIOCtrl(one.data(), 16, nullptr, nullptr, v, -1), 0);
  EXPECT_EQ(unpacketIOCtrl(one.data(), 16, nullptr, nullptr, nullptr, 4), 0)
      << "a value needs a buffer";
  EXPECT_EQ(unpacketIOCtrl(one.data(), 16, nullptr, nullptr, v, 4), 16) << "outputs may be null";
}

TEST_F(MessagesTest, UnpackLoginRequestIntoItsLayout) {
  // User and password fill their fields, and the bytes at their ends are
  // not NULs: the parsed request ends both texts there.
  const Bytes value = Hex("07") + Bytes(31, 'U') + Hex("58") + Bytes(15, 'P') + Hex("59") +
                      Hex("01 02 03 04 | 00 00 00 80 | 05 06 07 | 00 00 01 00 | 01 02 | 08 09");
  ASSERT_EQ(value.size(), 68u);
  const Bytes msg = Hex("00 00 00 4C | 00 00 00 00 | 29 00 44 00") + value;
  QMCPLoginRequest req;
  // Non-zero everywhere, so the zeros found later in user_end and password_end must have been
  // written by the call.
  std::memset(&req, 0xEE, sizeof req);
  uint16_t type = 0, length = 0;
  // 80 is 12 bytes of header and TLV head plus the 68-byte value.
  ASSERT_EQ(unpacketIOCtrl(msg.data(), (int)msg.size(), &type, &length, &req, sizeof req), 80);
  EXPECT_EQ(type, 41);
  EXPECT_EQ(length, 68);
  EXPECT_EQ(req.kind, 7);
  EXPECT_EQ(std::string(req.user, sizeof req.user), std::string(31, 'U'));
  EXPECT_EQ(req.user_end, 0);
  // Reads on from user until a NUL, so it ends correctly only because user_end, directly behind
  // it, has been cleared.
  EXPECT_STREQ(req.user, std::string(31, 'U').c_str());
  EXPECT_EQ(std::string(req.password, sizeof req.password), std::string(15, 'P'));
  EXPECT_EQ(req.password_end, 0);
  // The masks sit unaligned in the packed layout: read by value.
  const uint32_t mask_hi = req.channel_mask_hi;
  const uint32_t mask_lo = req.channel_mask_lo;
  EXPECT_EQ(mask_hi, 0x80000000u);
  EXPECT_EQ(mask_lo, 0x00010000u);
  EXPECT_EQ(req.stream_mode, 1);
  EXPECT_EQ(req.data_type, 2);
  EXPECT_EQ(Bytes(req.unread1, req.unread1 + 4), Hex("01 02 03 04"));
  EXPECT_EQ(Bytes(req.unread2, req.unread2 + 3), Hex("05 06 07"));
  EXPECT_EQ(Bytes(req.unread3, req.unread3 + 2), Hex("08 09"));

  // Only a value of exactly 68 bytes is a login request, and only a buffer
  // of the whole layout takes it.
  Bytes longer = Hex("00 00 00 4D | 00 00 00 00 | 29 00 45 00") + value + Hex("00");
  EXPECT_EQ(unpacketIOCtrl(longer.data(), (int)longer.size(), &type, &length, &req, 128), 0);
  EXPECT_EQ(unpacketIOCtrl(msg.data(), (int)msg.size(), &type, &length, &req, 67), 0);
}

}  // namespace
