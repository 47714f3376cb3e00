// The older playback protocol, called directly as an embedding application
// that serves older clients would call it: the start and control handlers
// against the fake device, and the sender writing frame messages to a real
// client over loopback TCP. The sender is handed its "now" explicitly,
// relative to the start time the handler took from the clock, so no test
// waits for the pacing. The binary runs in a network namespace of its own,
// so the fixed port is free.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "QMBase/qm_settings.h"
#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/qm_handlers.h"
#include "core/qm_messages.h"
#include "core/qm_session.h"
#include "core/qm_sharebuffer.h"
#include "tests/core/accept_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using qmcp::Client;
using qmcp::Message;
using qmcp::ReadStatus;
using Bytes = std::vector<uint8_t>;
using fakedev::RecordFrame;

const int kPort = 23300;
// Reads of the test client (scaled here) and deadlines of WaitUntil (which
// scales them itself).
const int kReadMs = p2ptest::ScaledMs(5000);
const int kWaitMs = 5000;
const int kHandle = 0x7710;

const char kOpen[] = "KSTN_RecordOpen_CallBack";
const char kRead[] = "KSTN_RecordReadFrame_CallBack";
const char kClose[] = "KSTN_RecordClose_CallBack";

RecordFrame Frame(int kind, int key, uint32_t time, size_t len, uint8_t seed) {
  RecordFrame f;
  f.kind = kind;
  f.key = key;
  f.time = time;
  f.data.resize(len);
  for (size_t i = 0; i < len; ++i) f.data[i] = (char)(seed + i * 13);
  return f;
}

// Video frames of 100 bytes, one every interval milliseconds from 0.
std::vector<RecordFrame> VideoEvery(uint32_t interval, int count) {
  std::vector<RecordFrame> frames;
  for (int i = 0; i < count; ++i)
    frames.push_back(Frame(0, i == 0, interval * (uint32_t)i, 100, (uint8_t)i));
  return frames;
}

// The frame message a client must receive for f.
Bytes ExpectedMessage(const RecordFrame &f, uint32_t sequence) {
  const bool video = f.kind == 0;
  Bytes head = {0, 0};  // playback, then a byte 0
  qmcp::PutLe16(&head, 0);
  if (video) qmcp::PutLe32(&head, sequence);  // playback audio has no sequence
  qmcp::PutLe32(&head, f.time);
  const Bytes payload(f.data.begin(), f.data.end());
  const uint16_t payload_type = video ? (f.key ? 100 : 101) : 98;
  return qmcp::BuildMessage({{(uint16_t)(video ? 99 : 97), head}, {payload_type, payload}});
}

Bytes RecordEnd(uint32_t total) {
  Bytes value;
  qmcp::PutLe32(&value, total);
  return qmcp::BuildMessage({{354, value}});
}

// Milliseconds of the library's monotonic clock, the one of the sender's
// "now".
int64_t LibraryMs() {
  int64_t us = 0;
  get64nowtime(&us);
  return us / 1000;
}

using p2ptest::WaitUntil;

class VodTest : public ::testing::Test {
 protected:
  struct Peer {
    Client client;
    int fd = 0;
    QMConnection *session = nullptr;
  };

  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
    qmsettings_reset();
    fakedev::SetResult(kOpen, 1);
    ASSERT_EQ(qmsharebuffer_init(4, 0, 16), 1);
    listen_fd_ = TcpOpenSetReuseAndBind(kPort);
    ASSERT_GT(listen_fd_, 0);
    ASSERT_EQ(TcpListen(listen_fd_, 16), 1);
  }

  void TearDown() override {
    for (Peer &p : peers_) {
      session_close(p.session);
      session_free(p.session);
    }
    qmsharebuffer_destroy();
    SockCloseLocate(&listen_fd_, __func__, __LINE__);
  }

  // A logged-in session record on a new connection, outside any manager.
  Peer &NewPeer(int client_rcvbuf = 0, int server_sndbuf = 0) {
    peers_.emplace_back();
    Peer &p = peers_.back();
    EXPECT_TRUE(p.client.Connect("127.0.0.1", kPort, client_rcvbuf));
    SessionPeerInfo info = p2ptest::AcceptLikeTheServer(listen_fd_, server_sndbuf);
    p.fd = info.handle;
    EXPECT_GT(p.fd, 0);
    p.session = session_create(info);
    EXPECT_NE(p.session, nullptr);
    if (p.session) p.session->logged_in = 1;
    return p;
  }

  // A session on a new connection that plays a recording of these frames.
  Peer &Playing(const std::vector<RecordFrame> &frames, int client_rcvbuf = 0,
                int server_sndbuf = 0) {
    fakedev::SetRecording(kHandle, frames);
    Peer &p = NewPeer(client_rcvbuf, server_sndbuf);
    if (p.session) {
      EXPECT_GT(Start(p.session, "rec"), 0);
    }
    return p;
  }

  int Start(QMConnection *s, const std::string &name) {
    Bytes value(4, 0);
    value.insert(value.end(), name.begin(), name.end());
    value.push_back(0);
    return Call(QMConnectionProVodPlayStart, s, value);
  }

  int Control(QMConnection *s, uint8_t type) {
    Bytes value(16, 0);
    value[0] = type;
    return Call(QMConnectionProContrlVod, s, value);
  }

  int Call(QMCPHandler h, QMConnection *s, const Bytes &value) {
    Bytes exact(value);
    memset(reply_, 0, sizeof reply_);
    type_ = 0;
    return h(s, exact.data(), (int)exact.size(), reply_, &type_);
  }

  // The sender at the monotonic millisecond ms.
  static int SendAt(QMConnection *s, int64_t ms, int *failed = nullptr) {
    return QMConnectionSendVodBuf(s, (long)(ms / 1000), (long)(ms % 1000) * 1000, failed);
  }

  // The recording has been closed on the device, once, and the session
  // holds it no longer.
  static void ExpectClosedOnce(const QMConnection *s) {
    std::vector<fakedev::Call> closes = fakedev::CallsOf(kClose);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].args, (std::vector<int64_t>{kHandle}));
    EXPECT_EQ(s->playback_handle, 0);
    EXPECT_EQ(s->vod_open, 0);
  }

  static void ExpectFrames(Client *c, const std::vector<RecordFrame> &frames, size_t from,
                           size_t to) {
    uint32_t sequence = 0;
    for (size_t i = 0; i < from; ++i)
      if (frames[i].kind == 0) ++sequence;
    for (size_t i = from; i < to; ++i) {
      Message m;
      ASSERT_EQ(c->ReadMessage(&m, kReadMs), ReadStatus::kOk) << "frame " << i;
      EXPECT_EQ(m.bytes, ExpectedMessage(frames[i], sequence)) << "frame " << i;
      if (frames[i].kind == 0) ++sequence;
    }
  }

  std::list<Peer> peers_;
  int listen_fd_ = 0;
  uint8_t reply_[QMCP_REPLY_BUF_SIZE];
  int type_ = 0;
};

// ---------------------------------------------------------------- start

TEST_F(VodTest, StartOpensTheRecordingAndAnswersWithItsFormats) {
  _KSTN_VideoDataFormat video = fakedev::DefaultVideoFormat();
  video.width = 1280;
  video.height = 720;
  fakedev::SetVideoFormat(video);
  const struct {
    int open_result;
    bool opens;
  } cases[] = {{1, true}, {0, false}, {-1, false}, {2, false}};
  for (const auto &sc : cases) {
    SCOPED_TRACE(sc.open_result);
    fakedev::ClearCalls();
    fakedev::SetResult(kOpen, sc.open_result);
    fakedev::SetRecording(kHandle, {});
    QMConnection *s = NewPeer().session;
    ASSERT_NE(s, nullptr);
    int n = Start(s, "/rec/ch02/0815.h264");
    std::vector<fakedev::Call> open = fakedev::CallsOf(kOpen);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].texts[0], "/rec/ch02/0815.h264");
    EXPECT_EQ(type_, QMCP_NODE_ORDINARY);
    if (!sc.opens) {
      const uint8_t refused[14] = {0, 0, 0, 10, 0, 0, 0, 0, 0x51, 0x01, 2, 0, 0, 0};
      ASSERT_EQ(n, 14);
      EXPECT_EQ(Bytes(reply_, reply_ + n), Bytes(refused, refused + 14));
      EXPECT_EQ(s->playback_handle, 0);
      EXPECT_EQ(s->vod_open, 0);
      EXPECT_EQ(s->work_state, QMCP_WORK_NONE);
      EXPECT_EQ(SendAt(s, LibraryMs() + 1000), -1);
      EXPECT_EQ(fakedev::CountOf(kRead), 0);
      continue;
    }
    ASSERT_EQ(n, QMCP_VOD_REPLY_LEN);
    Bytes head = {0, 0, 0, 0x84, 0, 0, 0, 0, 0x51, 0x01, 2, 0, 1, 0, 0x46, 0, 0x4A, 0};
    EXPECT_EQ(Bytes(reply_, reply_ + 18), head);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply_ + 18)), "P2PSERVICETOKEN");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(reply_ + 18 + 32)), "FakeRecorder");
    // Stream information: channel 0 twice, video and audio, then the two
    // formats the device filled.
    Bytes info = {0xCB, 0, 40, 0, 0, 0, 2, 0};
    qmcp::PutLe32(&info, video.codec);
    qmcp::PutLe32(&info, video.bitrate);
    qmcp::PutLe16(&info, 1280);
    qmcp::PutLe16(&info, 720);
    info.insert(info.end(), {video.framerate, video.colorDepth, video.gop, 0});
    _KSTN_AudioDataFormat audio = fakedev::DefaultAudioFormat();
    qmcp::PutLe32(&info, audio.samplesRate);
    qmcp::PutLe32(&info, audio.bitrate);
    for (uint16_t w : {audio.format, audio.channelNumber, audio.blockAlign, audio.bitsPerSample,
                       audio.frameInterval})
      qmcp::PutLe16(&info, w);
    qmcp::PutLe16(&info, 0);
    EXPECT_EQ(Bytes(reply_ + 92, reply_ + 136), info);
    EXPECT_EQ(s->playback_handle, kHandle);
    EXPECT_EQ(s->vod_open, 1);
    EXPECT_EQ(s->work_state, QMCP_WORK_PLAYBACK);
  }
}

TEST_F(VodTest, StartReadsTheNameWithinItsField) {
  QMConnection *s = NewPeer().session;
  ASSERT_NE(s, nullptr);
  // A value that holds no name reaches nothing and gets no reply.
  EXPECT_EQ(Call(QMConnectionProVodPlayStart, s, Bytes(4, 'x')), 0);
  EXPECT_EQ(fakedev::CountOf(kOpen), 0);
  // An unterminated name longer than the name field is cut to it.
  Bytes value(4, 0);
  value.resize(600, 'C');
  EXPECT_GT(Call(QMConnectionProVodPlayStart, s, value), 0);
  std::vector<fakedev::Call> open = fakedev::CallsOf(kOpen);
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].texts[0], std::string(259, 'C'));
}

TEST_F(VodTest, OnePlaybackPerSessionAndTheRecordIsClosedOnce) {
  QMConnection *s = NewPeer().session;
  ASSERT_NE(s, nullptr);
  fakedev::SetRecording(1, {});
  ASSERT_GT(Start(s, "a"), 0);
  fakedev::SetRecording(2, {});
  ASSERT_GT(Start(s, "b"), 0);
  std::vector<fakedev::Call> closes = fakedev::CallsOf(kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args, (std::vector<int64_t>{1}));

  // A playback of the newer protocol ends the older one, and the other way
  // round.
  Bytes newer(4, 0);
  newer.push_back('n');
  ASSERT_GT(Call(QMConnectionProVodPlayStart_NewPlayback, s, newer), 0);
  closes = fakedev::CallsOf(kClose);
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1].args, (std::vector<int64_t>{2}));
  EXPECT_EQ(s->vod_open, 0);
  fakedev::SetRecording(3, {});
  ASSERT_GT(Start(s, "c"), 0);
  EXPECT_EQ(fakedev::CountOf("KSTN_PlayBackSendStreamClose_CallBack"), 1);
  EXPECT_EQ(s->playback_bound, 0);

  // The newer protocol's control does not reach the older playback.
  fakedev::ClearCalls();
  Bytes control(16, 0);
  control[0] = 1;
  ASSERT_GT(Call(QMConnectionProContrlVod_NewPlayback, s, control), 0);
  EXPECT_EQ(fakedev::CountOf("KSTN_PlayBackSendStreamContrl_Callback"), 0);

  // Closing the session closes the recording, once.
  session_close(s);
  closes = fakedev::CallsOf(kClose);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].args, (std::vector<int64_t>{3}));
}

// ---------------------------------------------------------------- sender

TEST_F(VodTest, FramesLeaveByTheirTimes) {
  const std::vector<RecordFrame> frames = {Frame(0, 1, 0, 300, 1), Frame(1, 0, 20, 160, 2),
                                           Frame(0, 0, 40, 200, 3), Frame(0, 0, 80, 250, 4)};
  Peer &p = Playing(frames);
  QMConnection *s = p.session;
  ASSERT_TRUE(s && s->vod_open);
  const int64_t t0 = s->vod_next_due;

  // Nothing is due at the start itself; just after it the first frame is,
  // and the one behind it leaves with it.
  EXPECT_EQ(SendAt(s, t0), -1);
  EXPECT_EQ(fakedev::CountOf(kRead), 0);
  EXPECT_EQ(SendAt(s, t0 + 1), (int)frames[1].data.size() + 24);
  EXPECT_EQ(fakedev::CountOf(kRead), 2);
  ExpectFrames(&p.client, frames, 0, 2);
  // The third frame is read once the second one's time has come.
  EXPECT_EQ(SendAt(s, t0 + 20), -1);
  EXPECT_EQ(SendAt(s, t0 + 21), (int)frames[2].data.size() + 28);
  EXPECT_EQ(fakedev::CountOf(kRead), 3);
  ExpectFrames(&p.client, frames, 2, 3);
  EXPECT_EQ(SendAt(s, t0 + 40), -1);

  // Late: the rest goes at once, then the end of the recording.
  EXPECT_EQ(SendAt(s, t0 + 10000), 0);
  ExpectFrames(&p.client, frames, 3, 4);
  EXPECT_EQ(fakedev::CountOf(kRead), 5);
  ExpectClosedOnce(s);
  EXPECT_EQ(s->work_state, QMCP_WORK_NONE);
  EXPECT_EQ(s->alive_timeout, 8);
  ASSERT_EQ(s->reply_count, 1);
  uint32_t total = 0;
  for (const RecordFrame &f : frames) total += (uint32_t)f.data.size();
  ASSERT_EQ(QMConnectionSendSignaling(s), 1);
  Message end;
  ASSERT_EQ(p.client.ReadMessage(&end, kReadMs), ReadStatus::kOk);
  EXPECT_EQ(end.bytes, RecordEnd(total));

  // Nothing more is read once the recording has ended.
  EXPECT_EQ(SendAt(s, t0 + 20000), -1);
  EXPECT_EQ(fakedev::CountOf(kRead), 5);
}

TEST_F(VodTest, AtMost31FramesPerCall) {
  std::vector<RecordFrame> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(Frame(i % 3 == 2, 0, 0, 50, (uint8_t)i));
  // Frames of an unknown kind are passed over, and count.
  frames[5].kind = 7;
  Peer &p = Playing(frames);
  QMConnection *s = p.session;
  ASSERT_TRUE(s && s->vod_open);
  const int64_t t0 = s->vod_next_due;
  EXPECT_GT(SendAt(s, t0 + 1), 0);
  EXPECT_EQ(fakedev::CountOf(kRead), 31);
  std::vector<RecordFrame> sent = frames;
  sent.erase(sent.begin() + 5);
  ExpectFrames(&p.client, sent, 0, 30);
  EXPECT_EQ(SendAt(s, t0 + 1), 0);  // the other nine, then the end
  EXPECT_EQ(fakedev::CountOf(kRead), 41);
  ExpectFrames(&p.client, sent, 30, sent.size());
}

struct SpeedCase {
  const char *name;
  std::vector<uint8_t> controls;
  int64_t interval_ms;  // between frames of 800 ms of recording
};

TEST_F(VodTest, SpeedDoublesAndHalvesWithinLimits) {
  const SpeedCase cases[] = {
      {"normal", {}, 800},
      {"doubled", {5}, 400},
      {"doubled twice", {5, 5}, 200},
      {"doubled five times, x8 at most", {5, 5, 5, 5, 5}, 100},
      {"halved", {6}, 1600},
      {"halved five times, x1/8 at most", {6, 6, 6, 6, 6}, 6400},
      {"doubled then halved", {5, 6}, 800},
      {"start restores the normal speed", {5, 5, 1}, 800},
  };
  for (const SpeedCase &sc : cases) {
    SCOPED_TRACE(sc.name);
    fakedev::SetRecording(kHandle, VideoEvery(800, 5));
    QMConnection *s = NewPeer().session;
    ASSERT_NE(s, nullptr);
    ASSERT_GT(Start(s, "rec"), 0);
    for (uint8_t c : sc.controls) EXPECT_EQ(Control(s, c), 0) << "no reply";
    fakedev::ClearCalls();
    const int64_t t0 = s->vod_next_due;
    ASSERT_GT(SendAt(s, t0 + 1), 0);
    ASSERT_EQ(fakedev::CountOf(kRead), 2);
    // Frame k + 1 is read just after frame k is due.
    for (int k = 1; k <= 2; ++k) {
      const int64_t due = t0 + k * sc.interval_ms;
      EXPECT_EQ(SendAt(s, due), -1) << "frame " << k + 1;
      ASSERT_GT(SendAt(s, due + 1), 0) << "frame " << k + 1;
      EXPECT_EQ(fakedev::CountOf(kRead), 2 + k);
    }
  }
}

TEST_F(VodTest, PauseResumeAndClose) {
  fakedev::SetRecording(kHandle, VideoEvery(100, 10));
  Peer &p = NewPeer();
  QMConnection *s = p.session;
  ASSERT_NE(s, nullptr);
  // Without an older playback the control does nothing.
  EXPECT_EQ(Control(s, 4), 0);
  EXPECT_EQ(fakedev::CountOf(kClose), 0);

  ASSERT_GT(Start(s, "rec"), 0);
  const int64_t t0 = s->vod_next_due;
  ASSERT_GT(SendAt(s, t0 + 1), 0);
  ASSERT_EQ(fakedev::CountOf(kRead), 2);
  Control(s, 2);
  EXPECT_EQ(SendAt(s, t0 + 100000), -1) << "paused";
  EXPECT_EQ(fakedev::CountOf(kRead), 2);
  Control(s, 3);
  // Pacing goes on from the resume: no burst for the time spent paused.
  const int64_t resumed = s->vod_next_due;
  EXPECT_GE(resumed, t0);
  ASSERT_GT(SendAt(s, resumed + 1), 0);
  EXPECT_EQ(fakedev::CountOf(kRead), 4);
  EXPECT_EQ(SendAt(s, resumed + 100), -1);
  ASSERT_GT(SendAt(s, resumed + 101), 0);
  EXPECT_EQ(fakedev::CountOf(kRead), 5);
  Control(s, 3);  // resuming what is not paused changes nothing
  EXPECT_EQ(SendAt(s, resumed + 200), -1);
  ExpectFrames(&p.client, VideoEvery(100, 10), 0, 5);

  // Close: the recording is closed on the device, no end message is queued
  // and nothing more is read.
  Control(s, 4);
  ExpectClosedOnce(s);
  EXPECT_EQ(s->work_state, QMCP_WORK_NONE);
  EXPECT_EQ(s->reply_count, 0);
  EXPECT_EQ(SendAt(s, resumed + 100000), -1);
  EXPECT_EQ(fakedev::CountOf(kRead), 5);
  Control(s, 1);
  EXPECT_EQ(SendAt(s, LibraryMs() + 100000), -1) << "start does not reopen a closed playback";
}

// A frame taken from the device while the connection is full must not be
// lost: it waits as the remainder and reaches the client whole, in order.
TEST_F(VodTest, FrameThatCannotGoNowIsKeptWhole) {
  const std::vector<RecordFrame> frames = {Frame(0, 1, 0, 2000, 1), Frame(1, 0, 0, 160, 2),
                                           Frame(0, 0, 0, 300, 3)};
  Peer &p = Playing(frames, 4096, 4096);
  QMConnection *s = p.session;
  ASSERT_TRUE(s && s->vod_open);
  const int64_t t0 = s->vod_next_due;
  size_t queued = p2ptest::FillUntilFull(p.fd, 0xEE);
  ASSERT_GT(queued, 0u);
  EXPECT_EQ(SendAt(s, t0 + 1), (int)frames[0].data.size() + 28);
  EXPECT_EQ(fakedev::CountOf(kRead), 1) << "nothing more is read while the frame waits";
  EXPECT_NE(s->remainder, nullptr);

  Bytes got(queued);
  ASSERT_EQ(p.client.ReadExact(got.data(), got.size(), kReadMs), ReadStatus::kOk);
  int failed = 0;
  ASSERT_TRUE(WaitUntil([&] { return SendAt(s, t0 + 10000, &failed) == 0; }, kWaitMs));
  EXPECT_EQ(failed, 0);
  ExpectFrames(&p.client, frames, 0, frames.size());
}

TEST_F(VodTest, FailedWriteClosesTheRecording) {
  Peer &p = Playing(VideoEvery(100, 10));
  QMConnection *s = p.session;
  ASSERT_TRUE(s && s->vod_open);
  const int64_t t0 = s->vod_next_due;
  ASSERT_GT(SendAt(s, t0 + 1), 0);
  // The client leaves with the frames unread: its end resets the connection.
  p.client.Close();
  ASSERT_TRUE(WaitUntil(
      [&] {
        pollfd pf = {p.fd, POLLIN, 0};
        return poll(&pf, 1, 0) == 1 && (pf.revents & (POLLERR | POLLHUP)) != 0;
      },
      kWaitMs));
  int failed = 0;
  EXPECT_EQ(SendAt(s, t0 + 10000, &failed), 0);
  EXPECT_EQ(failed, 1);
  ExpectClosedOnce(s);
  EXPECT_EQ(s->reply_count, 0) << "no end message for a failed playback";
  session_close(s);
  EXPECT_EQ(fakedev::CountOf(kClose), 1);
}

TEST_F(VodTest, EndLowersTheAliveTimeOutOnly) {
  const struct {
    int before;
    int after;
  } cases[] = {{30, 8}, {8, 8}, {3, 3}, {1, 1}};
  for (const auto &ec : cases) {
    SCOPED_TRACE(ec.before);
    fakedev::SetRecording(kHandle, {});
    QMConnection *s = NewPeer().session;
    ASSERT_NE(s, nullptr);
    ASSERT_GT(Start(s, "rec"), 0);
    s->alive_timeout = ec.before;
    EXPECT_EQ(SendAt(s, s->vod_next_due + 1), 0);
    EXPECT_EQ(s->alive_timeout, ec.after);
    ASSERT_EQ(s->reply_count, 1);
    SignalingNode *n = qmcp_list_oldest(&s->reply_head);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Bytes(n->data, n->data + n->len), RecordEnd(0));
  }
}

}  // namespace
