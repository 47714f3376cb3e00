// The request handlers called directly, the way the TLV walk calls them, on
// a session record of no transport: how they read requests at fixed
// offsets (short values, unterminated texts, indices from the client) and
// what they hand to the device. Values are passed in buffers of exactly
// their length, so the address sanitizer build catches any read past one.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/qm_handlers.h"
#include "core/qm_session.h"
#include "core/qm_sharebuffer.h"
#include "tests/support/fake_device.h"
#include "tests/support/output_capture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Gives each test its own share buffers, session manager and one session record, so nothing a
// handler leaves on the session reaches the next test. Tests reach most handlers through Call and
// then look at the return value, reply_, the session's fields and the fake device's log.
class Handlers : public ::testing::Test {
 protected:
  // The order matters: the buffers and the manager are set up before the session is created.
  // TearDown goes back in the reverse order.
  void SetUp() override {
    fakedev::Reset();
    ASSERT_EQ(qmsharebuffer_init(4, 0, 16), 1);
    ASSERT_NE(sesmgr_create(16, "HANDLERS"), nullptr);
    SessionPeerInfo info;
    memset(&info, 0, sizeof info);
    info.type = 0;  // no transport: nothing is written anywhere
    s_ = session_create(info);
    ASSERT_NE(s_, nullptr);
    // Set by hand so that tests need not run the login handler first. The tests of the login
    // itself set it back to 0.
    s_->logged_in = 1;
    s_->connection_id = 4242;
  }

  void TearDown() override {
    session_close(s_);
    session_free(s_);
    sesmgr_instance(QM_OP_DESTROY, nullptr, nullptr);
    qmsharebuffer_destroy();
  }

  // Calls h with a value of exactly value.size() bytes.
  int Call(QMCPHandler h, const Bytes &value) {
    // A fresh copy has no spare capacity left over from the caller's vector, so a read one byte
    // past the value leaves the heap block.
    Bytes exact(value);
    memset(reply_, 0, sizeof reply_);
    type_ = 0;
    // data() of an empty vector may be null, so a value of length 0 goes in as a valid pointer
    // instead.
    const uint8_t *p = exact.empty() ? reinterpret_cast<const uint8_t *>("") : exact.data();
    return h(s_, p, (int)exact.size(), reply_, &type_);
  }

  QMConnection *s_ = nullptr;
  // Holds no defined bytes until Call clears it. A test that calls a handler directly has to clear
  // it itself.
  uint8_t reply_[QMCP_REPLY_BUF_SIZE];
  int type_ = 0;
};

// One row yields two or three requests: one byte short, the exact length and, for the fixed-size
// requests, one byte too long.
struct LengthCase {
  const char *name;
  QMCPHandler handler;
  int length;          // the shortest value served
  const char *device;  // the device callback the served request reaches, or null
  bool replies;        // the served request is answered
  // Must be a byte the handler accepts at every offset it checks. PTZ needs 1, for example: its
  // channel byte counts from one, so 0 would be refused as channel -1 even at full length.
  uint8_t fill;        // value bytes
};

TEST_F(Handlers, ValuesShorterThanTheirLayoutAreRefused) {
  const LengthCase cases[] = {
      {"login", QMConnectionProLogin, 68, "KSTN_PwdAuth_Callback", true, 0},
      {"talk", QMConnectionProTalk_Request, 8, nullptr, false, 0},
      {"search", QMConnectionProSearchFilereq, 80, nullptr, true, 0},
      {"PTZ", QMConnectionProPTZContrl, 6, "KSTN_PTZCmd_Callback", false, 1},
      {"set network", QMConnectionProSetNetWorkConfig, 128, "KSTN_SetNetWorkConfig_Callback",
       true, 0},
      {"get A/V", QMConnectionProGetVAConfig, 1, "KSTN_GetVide_AudioConfig_Callback", true, 0},
      {"set A/V", QMConnectionProSetVAConfig, 28, "KSTN_SetVide_AudioConfig_Callback", true, 0},
      {"door", QMConnectionProSwitchOfDoor, 38, nullptr, true, 0},
      {"view", QMConnectionProSetViewMode, 12, nullptr, true, 0},
      {"password", QMConnectionProResetPwd, 64, "KSTN_ResetUsrPsword_Callback", true, 0},
      {"record config", QMConnectionProRecordCfg, 4, "KSTN_SetRecordConfigure_Callback", true, 0},
      {"upgrade start", QMConnectionProUpData, 4, "KSTN_DeviceUpDate_Callback", true, 0},
      {"Wi-Fi config", QMConnectionProWifiCfg, 96, "KSTN_WifiConfig_Callback", false, 0},
      {"playback start", QMConnectionProVodPlayStart_NewPlayback, 5,
       "KSTN_PlayBackSendStreamOpen_CallBack", true, 'a'},
      {"playback control", QMConnectionProContrlVod_NewPlayback, 16, nullptr, true, 1},
      {"download", QMConnectionProDownloadRecord, 266, "KSTN_OpenDownLoadRecord_Callback", true,
       1},
  };
  for (const LengthCase &lc : cases) {
    SCOPED_TRACE(lc.name);
    fakedev::ClearCalls();
    // For the one-byte A/V request this is an empty value, which takes the non-null pointer path
    // in Call.
    EXPECT_EQ(Call(lc.handler, Bytes((size_t)lc.length - 1, lc.fill)), 0);
    EXPECT_TRUE(fakedev::Calls().empty()) << "a short value reaches nothing";
    int n = Call(lc.handler, Bytes((size_t)lc.length, lc.fill));
    EXPECT_EQ(n > 0, lc.replies);
    // Rows without a callback are judged by the return value alone.
    if (lc.device) {
      EXPECT_EQ(fakedev::CountOf(lc.device), 1);
    }
    // Fixed-size requests take only their exact size.
    if (lc.handler == QMConnectionProLogin || lc.handler == QMConnectionProTalk_Request ||
        lc.handler == QMConnectionProSearchFilereq) {
      fakedev::ClearCalls();
      EXPECT_EQ(Call(lc.handler, Bytes((size_t)lc.length + 1, lc.fill)), 0);
    }
    // All rows share one session, so an open playback, the login flag and the work state are put
    // back before the next row runs.
    QMConnectionReleasePlayback(s_);
    s_->logged_in = 1;
    s_->work_state = 0;
  }
}

TEST_F(Handlers, TextsAreBoundedAndTerminated) {
  // Password change without a NUL anywhere.
  Call(QMConnectionProResetPwd, Bytes(64, 'A'));
  std::vector<fakedev::Call> pw = fakedev::CallsOf("KSTN_ResetUsrPsword_Callback");
  ASSERT_EQ(pw.size(), 1u);
  // The three fields of 32, 16 and 16 bytes fill the 64-byte value, and each text comes through at
  // its full width without running into the next.
  EXPECT_EQ(pw[0].texts[0], std::string(32, 'A'));
  EXPECT_EQ(pw[0].texts[1], std::string(16, 'A'));
  EXPECT_EQ(pw[0].texts[2], std::string(16, 'A'));

  // Login: the user name ends at 32 and the password at 48.
  Bytes login(68, 'B');
  login[64] = 3;
  login[65] = 0;
  Call(QMConnectionProLogin, login);
  std::vector<fakedev::Call> auth = fakedev::CallsOf("KSTN_PwdAuth_Callback");
  ASSERT_EQ(auth.size(), 1u);
  // Here the last byte of each field gives way to the terminator: 32 bytes yield 31 characters and
  // 16 yield 15.
  EXPECT_EQ(auth[0].texts[0], std::string(31, 'B'));
  EXPECT_EQ(auth[0].texts[1], std::string(15, 'B'));

  // Recording names of playback and download: at most the name field.
  Bytes play(600, 'C');
  Call(QMConnectionProVodPlayStart_NewPlayback, play);
  std::vector<fakedev::Call> open = fakedev::CallsOf("KSTN_PlayBackSendStreamOpen_CallBack");
  ASSERT_EQ(open.size(), 1u);
  // Playback also gives up one byte for the terminator, so a name that overruns its field is cut
  // to 259 characters.
  EXPECT_EQ(open[0].texts[0], std::string(259, 'C'));
  Bytes dl(300, 'D');
  // The name starts at offset 4 and takes 260 bytes, up to offset 263, so this byte lies behind it
  // and must not show up in the text.
  dl[265] = 1;
  Call(QMConnectionProDownloadRecord, dl);
  std::vector<fakedev::Call> dopen = fakedev::CallsOf("KSTN_OpenDownLoadRecord_Callback");
  ASSERT_EQ(dopen.size(), 1u);
  // Unlike playback, download hands on all 260 bytes of the name field.
  EXPECT_EQ(dopen[0].texts[0].size(), 260u);
  EXPECT_EQ(dopen[0].texts[0].find_first_not_of('D'), std::string::npos);
}

TEST_F(Handlers, DownloadOpenOfAShortValueReadsZerosNotStaleBytes) {
  Bytes dl(266, 0);
  // Copies six characters without a NUL; the zero fill behind them ends the name.
  memcpy(dl.data() + 4, "/rec/x", 6);
  dl[265] = 1;
  Call(QMConnectionProDownloadRecord, dl);
  std::vector<fakedev::Call> open = fakedev::CallsOf("KSTN_OpenDownLoadRecord_Callback");
  ASSERT_EQ(open.size(), 1u);
  // The value has the shortest length served and is zero apart from the name and its last byte, so
  // both numbers given to the device must be 0.
  EXPECT_EQ(open[0].args, (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(open[0].texts[0], "/rec/x");
}

// A refused index shows only as a missing device call; the handler's return value is not looked
// at.
struct IndexCase {
  const char *name;
  QMCPHandler handler;
  Bytes value;
  const char *device;
  int want_calls;
};

TEST_F(Handlers, IndicesFromClientsAreChecked) {
  // Byte 4 carries the channel plus one: 4 means channel 3, the last valid one, 0 means -1 and 255
  // means 254.
  auto ptz = [](uint8_t ch) { return Bytes{0, 0, 0, 0, ch, 3, 0, 0, 0, 0, 0, 0}; };
  // The A/V requests carry the channel in byte 0 as it is, with no offset, so 3 is valid and 4 is
  // not.
  auto av_set = [](uint8_t ch) {
    Bytes v(28, 0);
    v[0] = ch;
    return v;
  };
  const IndexCase cases[] = {
      {"PTZ channel 3", QMConnectionProPTZContrl, ptz(4), "KSTN_PTZCmd_Callback", 1},
      {"PTZ channel 4", QMConnectionProPTZContrl, ptz(5), "KSTN_PTZCmd_Callback", 0},
      {"PTZ channel 254", QMConnectionProPTZContrl, ptz(255), "KSTN_PTZCmd_Callback", 0},
      {"PTZ channel -1", QMConnectionProPTZContrl, ptz(0), "KSTN_PTZCmd_Callback", 0},
      {"A/V get channel 3", QMConnectionProGetVAConfig, Bytes{3},
       "KSTN_GetVide_AudioConfig_Callback", 1},
      {"A/V get channel 4", QMConnectionProGetVAConfig, Bytes{4},
       "KSTN_GetVide_AudioConfig_Callback", 0},
      {"A/V set channel 3", QMConnectionProSetVAConfig, av_set(3),
       "KSTN_SetVide_AudioConfig_Callback", 1},
      {"A/V set channel 200", QMConnectionProSetVAConfig, av_set(200),
       "KSTN_SetVide_AudioConfig_Callback", 0},
  };
  for (const IndexCase &ic : cases) {
    SCOPED_TRACE(ic.name);
    fakedev::ClearCalls();
    Call(ic.handler, ic.value);
    EXPECT_EQ(fakedev::CountOf(ic.device), ic.want_calls);
  }
}

// The channel arrives as a bit mask that must have exactly one bit set, among the lowest four. 1
// and 8 name channels 0 and 3 and give result 1; 0x10 names channel 4 and 3 has two bits set, so
// both give 9.
TEST_F(Handlers, LoginChannelIsCheckedAgainstTheChannelCount) {
  const struct {
    uint32_t mask;
    uint32_t want;
  } cases[] = {{1, 1}, {8, 1}, {0x10, 9}, {0x80000000u, 9}, {3, 9}};
  for (const auto &lc : cases) {
    SCOPED_TRACE(lc.mask);
    Bytes v(68, 0);
    // Stores the mask low byte first in bytes 60 to 63; 0x80000000 becomes 0x80 in byte 63.
    for (int i = 0; i < 4; ++i) v[60 + i] = (uint8_t)(lc.mask >> (8 * i));
    s_->logged_in = 0;
    int n = Call(QMConnectionProLogin, v);
    ASSERT_GT(n, 0);
    uint32_t result = reply_[20] | (reply_[21] << 8);  // TLV 42 of the reply
    // A 16-byte reply ends before offset 20, so its result is read at offset 12, right behind the
    // 12 header bytes.
    if (n == 16) result = reply_[12] | (reply_[13] << 8);
    EXPECT_EQ(result, lc.want);
    // Ends this login but keeps the record, which the next row logs in on again and TearDown
    // closes once more.
    session_close(s_);
  }
}

// Frames that reach a fresh binding before its first service pass: the pass
// must hand the key frame on, not take the binding for a stalled reader and
// skip past the very key frame it waits for.
TEST_F(Handlers, FirstPassAfterLoginKeepsTheWaitingKeyFrame) {
  Bytes v(68, 0);
  v[60] = 1;  // channel 0, main stream, video only
  s_->logged_in = 0;
  ASSERT_GT(Call(QMConnectionProLogin, v), 0);
  // The login itself must set the read position, before any frame has been sent.
  ASSERT_NE(s_->video_pos, nullptr);
  const uint8_t payload[32] = {7};
  ASSERT_GT(kstn_sendvideodata(0, 0, 1, payload, sizeof payload), 0);
  // With the key frame this makes four frames waiting before the first pass, the backlog that
  // could pass for a stalled reader.
  for (int i = 0; i < 3; ++i) ASSERT_GT(kstn_sendvideodata(0, 0, 0, payload, sizeof payload), 0);
  struct timeval now;
  getsystimeofday(&now);
  QMConnectionMustToCheck(s_, (long)now.tv_sec, (long)now.tv_usec);
  const ShareBufFrame *at = static_cast<const ShareBufFrame *>(s_->video_pos);
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->key, 1) << "the reader must stand on the key frame";
  session_close(s_);
}

TEST_F(Handlers, DeviceListIsPrintedWithItsLength) {
  p2ptest::OutputCapture capture;
  const char text[] = "abcXYZ";  // only "abc" is the value
  // Exactly three bytes with no NUL, so the handler has to print by the given length and cannot
  // rely on a terminator.
  uint8_t buf[3];
  memcpy(buf, text, 3);
  memset(reply_, 0, sizeof reply_);
  int n = QMConnectionProAlarmDevList(s_, buf, 3, reply_, &type_);
  const std::string printed = capture.Stop();
  EXPECT_NE(printed.find("abc\n"), std::string::npos);
  EXPECT_EQ(printed.find("abcX"), std::string::npos);
  EXPECT_EQ(n, 20);
}

// The answer depends on the length of the command: up to 255 bytes it has all eight characters, 20
// bytes with the header, and from 256 on it is one character shorter, 19 bytes.
TEST_F(Handlers, CommandLine) {
  const struct {
    size_t len;
    const char *want;
  } cases[] = {{0, "Good Job"}, {10, "Good Job"}, {255, "Good Job"}, {256, "Good Jo"},
               {300, "Good Jo"}};
  for (const auto &cc : cases) {
    SCOPED_TRACE(cc.len);
    int n = Call(QMCP_CommandLine, Bytes(cc.len, 'x'));
    ASSERT_EQ(n, 12 + (int)strlen(cc.want));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply_ + 12), (size_t)n - 12), cc.want);
  }
}

TEST_F(Handlers, UpgradeMessageIsQueuedOnce) {
  EXPECT_EQ(QMConnectionSendUpDataMessage(s_), 1);
  // The second call also reports 1 but adds nothing, so the count stays at one.
  EXPECT_EQ(QMConnectionSendUpDataMessage(s_), 1);
  EXPECT_EQ(s_->reply_count, 1);
  SignalingNode *n = qmcp_list_oldest(&s_->reply_head);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->type, 468);
  EXPECT_EQ(n->len, 16);
}

TEST(CreateNode, HoldsTheWholeMessage) {
  // Covers the empty message, small odd sizes where rounding to a word would show, and sizes
  // around 1500.
  for (int len : {0, 1, 2, 3, 5, 7, 1499, 1500}) {
    SCOPED_TRACE(len);
    Bytes msg((size_t)len);
    // Counts up from 1, so a lost, shifted or zeroed byte makes the comparison fail; the value
    // wraps to 0 at index 255.
    for (int i = 0; i < len; ++i) msg[i] = (uint8_t)(i + 1);
    SignalingNode *n = CreateNode(msg.data(), len, 255);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->len, len);
    EXPECT_EQ(n->type, 255);
    EXPECT_EQ(Bytes(n->data, n->data + len), msg);
    // The node belongs to the caller, and a single free releases it.
    free(n);
  }
}

}  // namespace
