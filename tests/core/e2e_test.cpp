// The core end to end, live side: login results, live frames entered by
// producer threads through kstn_send*, the reader policy, view change, talk,
// PTZ, device settings and logging; login, live and talk over TCP and SCT
// alike. Each test runs a fresh core with the
// fake device; the binary runs in a network namespace of its own, so the
// fixed port is free. The 3-second closing rule and other long waits run on
// test time (TestClock).

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/qm_session.h"
#include "tests/core/e2e_fixture.h"

namespace {

using namespace e2e;

// ---------------------------------------------------------------- login

struct LoginCase {
  // Shown as the trace label when a case fails.
  const char *name;
  // Bit n selects channel n, so 4 (binary 100) is channel 2 and 0x10 is channel 4, one past the
  // last channel of a four-channel device. Exactly one bit may be set: 6 and 0 are both refused
  // with 9.
  uint32_t mask_lo;
  uint32_t mask_hi;
  // 0 reads the main stream and 1 the sub stream; 2 is playback only and 3 logs in without opening
  // a stream.
  uint8_t mode;
  // 0 asks for video and 2 for video with audio; 1 is refused with 10.
  uint8_t data_type;
  // This and the next two are the results the fake device returns from its callbacks: 1 accepts, 0
  // refuses.
  int password_ok;
  int video_open;
  int audio_open;
  int want_result;  // TLV 42 of a closing reply; 0 for a success reply
  size_t want_len;  // length of the success reply; 0 for none
};

// Runs every case against the same running core, each with a new client and a reset fake. A
// refused login must give a bare result and then a close, an accepted one a session that goes on
// working.
TEST_P(CoreOverTransport, LoginResults) {
  const LoginCase cases[] = {
      {"password refused", 4, 0, 0, 2, 0, 1, 1, 2, 0},
      {"two channels in the mask", 6, 0, 0, 0, 1, 1, 1, 9, 0},
      {"no channel at all", 0, 0, 0, 0, 1, 1, 1, 9, 0},
      {"channel beyond the device's four", 0x10, 0, 0, 0, 1, 1, 1, 9, 0},
      {"high mask on a four-channel device", 0, 1, 0, 0, 1, 1, 1, 9, 0},
      {"data type 1", 4, 0, 0, 1, 1, 1, 1, 10, 0},
      {"video stream does not open", 4, 0, 0, 0, 1, 0, 1, 21, 0},
      {"audio stream does not open", 4, 0, 0, 2, 1, 1, 0, 17, 0},
      {"main stream, video and audio", 4, 0, 0, 2, 1, 1, 1, 0, 146},
      {"sub stream, video", 1, 0, 1, 0, 1, 1, 1, 0, 146},
      {"login only", 4, 0, 3, 0, 1, 1, 1, 0, 146},
      {"playback only", 4, 0, 2, 0, 1, 1, 1, 0, 24},
  };
  for (const LoginCase &lc : cases) {
    SCOPED_TRACE(lc.name);
    // Clears the recorded calls, so that the single password check and the open and close counts
    // below belong to this case alone.
    fakedev::Reset();
    fakedev::SetResult("KSTN_PwdAuth_Callback", lc.password_ok);
    fakedev::SetResult("KSTN_RTVideoOpen_Callback", lc.video_open);
    fakedev::SetResult("KSTN_AudioEncodeOpen_CallBack", lc.audio_open);
    // In place before the login, so that the session's closing delay runs on test time from the
    // start.
    p2ptest::TestClock clock;
    Client c;
    Message m = Login(&c, lc.mask_lo, lc.mode, lc.data_type);
    ASSERT_TRUE(m.tlvs_ok);
    if (lc.want_result) {
      // A closing reply carries TLV 42 and nothing more: 12 bytes up to the value, as in an empty
      // keep-alive, plus a 4-byte result.
      ASSERT_EQ(m.bytes.size(), 16u);
      EXPECT_EQ(Result42(m), (uint32_t)lc.want_result);
      // A closing reply ends the session about 3 seconds later.
      EXPECT_TRUE(c.QuietFor(200));
      // One second past the closing delay. The quiet check comes first, since after this step it
      // could no longer show that the session stays open for a while.
      clock.AdvanceSeconds(4);
      EXPECT_TRUE(c.WaitClosed(kReadMs));
    } else {
      EXPECT_EQ(m.bytes.size(), lc.want_len);
      EXPECT_EQ(Result42(m), 1u);
      EXPECT_TRUE(NothingElse(&c)) << "a logged-in session answers keep-alives";
    }
    // The password is checked once in every case, also where the mask or the data type is what
    // gets the login refused.
    std::vector<fakedev::Call> auth = fakedev::CallsOf("KSTN_PwdAuth_Callback");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].texts[0], kUser);
    EXPECT_EQ(auth[0].texts[1], kPassword);
    // The core notices the disconnect on its own threads, so the closes are waited for. Going on
    // earlier would let a late close fall into the counts of the next case.
    c.Close();
    // Every stream opened was closed again.
    ASSERT_TRUE(WaitUntil([] { return fakedev::Opens() == fakedev::Closes(); }, kWaitMs));
  }
}

// Takes the success reply apart and compares it with what the device was asked to open. Channel 2
// is mask bit 2, its main video slot is 2 * 64 + 2 = 130 and its audio slot 1 * 64 + 2 = 66.
TEST_F(Core, LoginReplyOfChannelTwoWithAudio) {
  Client c;
  Message m = Login(&c, 4, 0, 2);
  ASSERT_EQ(m.bytes.size(), 146u);
  // The length word is big-endian and leaves out its own four bytes: 146 - 4 = 142. The integers
  // inside the TLVs are little-endian.
  EXPECT_EQ(qmcp::GetBe32(m.bytes.data()), 142u);
  ASSERT_TRUE(m.tlvs_ok);
  const qmcp::Tlv *info = Find(m, 203);
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->value.size(), 40u);
  EXPECT_EQ(Bytes(info->value.begin(), info->value.begin() + 4), (Bytes{2, 2, 2, 0}));
  _KSTN_VideoDataFormat vf = fakedev::DefaultVideoFormat();
  EXPECT_EQ(memcmp(info->value.data() + 4, &vf, 8), 0) << "codec and bitrate of slot 130";
  EXPECT_EQ(qmcp::GetLe32(info->value.data() + 20), 8000u) << "audio format of slot 66";
  const qmcp::Tlv *dev = Find(m, 70);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(Bytes(dev->value.begin() + 48, dev->value.begin() + 52), (Bytes{0x22, 0x02, 0x01, 0x15}));
  std::vector<fakedev::Call> v = fakedev::CallsOf("KSTN_RTVideoOpen_Callback");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].args[0], 2);
  EXPECT_EQ(v[0].args[1], 0);
  std::vector<fakedev::Call> a = fakedev::CallsOf("KSTN_AudioEncodeOpen_CallBack");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].args[0], 2);
  // The session is registered as the one reader of each slot by the time its login reply has
  // arrived.
  EXPECT_EQ(GetUsernumOfSharebuf(130), 1);
  EXPECT_EQ(GetUsernumOfSharebuf(66), 1);
}

// Silence is shown by order: the keep-alive is sent right behind the login, so a login reply would
// have to come out first. ReadMessage is used directly because NextReply would skip the keep-alive
// that is expected here.
TEST_F(Core, StreamModeFiveLogsInWithoutReply) {
  Client c;
  Open(&c);
  ASSERT_TRUE(c.Send(Msg(41, LoginValue(4, 5, 0))));
  ASSERT_TRUE(c.Send(Msg(49, {})));
  Message m;
  ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
  EXPECT_TRUE(IsKeepAlive(m)) << "the keep-alive is the first answer";
  EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoOpen_Callback"), 0);
}

// ---------------------------------------------------------------- live

TEST_P(CoreOverTransport, LiveFramesStartAtAKeyFrameAndArriveIntactInOrder) {
  // The login reply is awaited before the producers start, so the reader is already attached when
  // frame 1 enters the slot. That is what lets the audio check below demand every frame from the
  // first.
  Client c;
  Message m = Login(&c, 4, 0, 2);
  ASSERT_EQ(m.bytes.size(), 146u);

  const uint32_t kVideoFrames = 80;
  const uint32_t kAudioFrames = 80;
  std::atomic<bool> stop{false};
  std::thread video([&] {
    for (uint32_t i = 1; i <= kVideoFrames && !stop.load(); ++i) {
      // Sizes run from 200 to 3199 bytes, for example 297 for frame 1. Frame 25 exceeds 16 bits on
      // purpose: its 16-bit length field wraps to 100000 - 65536 = 34464, and the full size shows
      // in the message length, which ParseFrame checks as well.
      size_t len = i == 25 ? 100000 : 200 + (i * 97) % 3000;
      Bytes p = Payload(i, len, 1);
      // Frames 10, 20 and so on to 80 are key frames, so the stream opens with nine frames that a
      // new reader cannot start from.
      kstn_sendvideodata(2, 0, i % 10 == 0 ? 1 : 0, p.data(), (int)p.size());
      usleep(20000);
    }
  });
  std::thread audio([&] {
    for (uint32_t i = 1; i <= kAudioFrames && !stop.load(); ++i) {
      Bytes p = Payload(i, 160, 2);
      kstn_sendaudiodata(2, p.data(), (int)p.size());
      usleep(20000);
    }
  });

  std::vector<Frame> vids, auds;
  // A bound for the whole exchange. The producers need about 80 * 20 ms = 1.6 s, and the loop
  // normally ends as soon as the last frame of both kinds is in.
  int64_t end = MonoMs() + p2ptest::ScaledMs(20000);
  while (MonoMs() < end) {
    if (!vids.empty() && qmcp::GetLe32(vids.back().payload.data()) == kVideoFrames &&
        !auds.empty() && qmcp::GetLe32(auds.back().payload.data()) == kAudioFrames)
      break;
    Message f;
    // A read that times out is no failure by itself; the loop tries again until the overall
    // deadline.
    ReadStatus st = c.ReadMessage(&f, 2000);
    if (st == ReadStatus::kTimeout) continue;
    ASSERT_EQ(st, ReadStatus::kOk);
    if (IsKeepAlive(f)) continue;
    Frame fr = ParseFrame(f);
    ASSERT_TRUE(fr.ok) << "malformed frame message";
    (fr.video ? vids : auds).push_back(fr);
  }
  // Set before the joins, so that producers still running after the deadline end early instead of
  // sending their remaining frames.
  stop.store(true);
  video.join();
  audio.join();

  ASSERT_FALSE(vids.empty());
  ASSERT_FALSE(auds.empty());
  EXPECT_TRUE(vids.front().key) << "the first video frame is a key frame";
  // Which key frame comes first is left open. The checks below count from whichever it was.
  uint32_t first = qmcp::GetLe32(vids.front().payload.data());
  EXPECT_EQ(first % 10, 0u);
  for (size_t k = 0; k < vids.size(); ++k) {
    const Frame &f = vids[k];
    uint32_t idx = qmcp::GetLe32(f.payload.data());
    ASSERT_EQ(idx, first + k) << "video frames in order, none lost";
    EXPECT_EQ(f.stream, 2);
    // This thread is the slot's one producer on a fresh core, so the sequence equals the payload
    // index. The frames before the first key frame are counted too, although the client does not
    // get them.
    EXPECT_EQ(f.sequence, idx) << "sequence numbers count the frames of the slot";
    EXPECT_EQ(f.key, idx % 10 == 0);
    size_t len = idx == 25 ? 100000 : 200 + (idx * 97) % 3000;
    ASSERT_EQ(f.payload, Payload(idx, len, 1)) << "frame " << idx << " intact";
  }
  EXPECT_EQ(qmcp::GetLe32(vids.back().payload.data()), kVideoFrames);
  for (size_t k = 0; k < auds.size(); ++k) {
    uint32_t idx = qmcp::GetLe32(auds[k].payload.data());
    // Audio has no key frames to wait for, so nothing may be missing at the start: entry k holds
    // frame k + 1.
    ASSERT_EQ(idx, k + 1) << "audio from the first frame on, in order";
    EXPECT_EQ(auds[k].stream, 1);
    EXPECT_EQ(auds[k].sequence, idx);
    ASSERT_EQ(auds[k].payload, Payload(idx, 160, 2));
  }
}

// With no producer running, keep-alives are all the session can send. Nothing may come while test
// time stands still, and each step of 4 seconds must bring one.
TEST_F(Core, SilentLiveStreamGetsKeepAlives) {
  p2ptest::TestClock clock;
  Client c;
  ASSERT_EQ(Login(&c, 1, 0, 0).bytes.size(), 146u);
  EXPECT_TRUE(c.QuietFor(300));
  for (int i = 0; i < 3; ++i) {
    clock.AdvanceSeconds(4);
    Message m;
    ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
    EXPECT_TRUE(IsKeepAlive(m)) << "round " << i;
  }
}

// A session that stops taking live frames (here: it turned to a recording
// search) still has its live reader moved on by the reader policy, so it
// holds no more of the channel's frames than a reader that lags.
TEST_F(Core, ASessionThatLeftLiveWorkDoesNotHoldTheChannel) {
  p2ptest::TestClock clock;
  Client a, b;
  ASSERT_EQ(Login(&a, 4, 0, 0).bytes.size(), 146u);
  ASSERT_EQ(Login(&b, 4, 0, 0).bytes.size(), 146u);
  // The search takes session a off live work while its connection and its reader on slot 130 stay.
  // The second byte of the reply is the number of files, here 0.
  ASSERT_EQ(Ask(&a, 333, Bytes(80, 0), 334).value, (Bytes{1, 0, 0, 0}));

  const uint32_t kFrames = 60;  // 100 ms apart: 6 s of stream
  // Key frames are 1, 6, 11 and so on to 56. A send returns the payload size when the frame was
  // taken.
  for (uint32_t i = 1; i <= kFrames; ++i) {
    Bytes p = Payload(i, 300, 6);
    ASSERT_EQ(kstn_sendvideodata(2, 0, i % 5 == 1, p.data(), (int)p.size()), (int)p.size());
    // Test time advances by the frame spacing, while the short real sleep gives the service thread
    // a chance to run between frames.
    clock.AdvanceMs(100);
    usleep(30000);
  }
  // The service passes move the idle reader on. They free frames under the
  // session manager's lock, so the frames are read under it too.
  uint32_t held = 0;
  // Polls because the reader is moved on by later service passes, not by the send itself.
  EXPECT_TRUE(WaitUntil(
      [&] {
        SessionManager *m = nullptr;
        // Without the lock nothing may be read, and nothing is unlocked either; the poll simply
        // tries again.
        if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return false;
        ShareBufFrame *head = GetHeadofShareBuf(130);
        ShareBufFrame *tail = GetTailofShareBuf(130);
        // The head is the newest frame and the tail the oldest one still kept. Had the idle reader
        // stayed on frame 1, this would be 60 - 1 = 59. A missing head or tail gives the largest
        // value, so an empty buffer cannot pass for a short one.
        held = head && tail ? head->sequence - tail->sequence : 0xFFFFFFFFu;
        sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
        return held < 15u;
      },
      kWaitMs))
      << "the idle reader holds the channel's frames back: " << held;

  // The reading session got every frame from its first key frame on.
  std::vector<uint32_t> got;
  // Session b is read only now. Its 60 messages of 28 + 300 bytes come to less than 20 KB and can
  // wait in the connection. A timeout ends the loop, and the checks after it report what is
  // missing.
  while (got.empty() || got.back() != kFrames) {
    Message m;
    ReadStatus st = b.ReadMessage(&m, kReadMs);
    if (st == ReadStatus::kTimeout) break;
    ASSERT_EQ(st, ReadStatus::kOk);
    if (!IsFrame(m)) continue;
    Frame f = ParseFrame(m);
    ASSERT_TRUE(f.ok);
    got.push_back(qmcp::GetLe32(f.payload.data()));
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front() % 5, 1u);
  // Moving the idle reader on must not cost the active one a frame.
  for (size_t k = 1; k < got.size(); ++k) ASSERT_EQ(got[k], got[k - 1] + 1);
  EXPECT_EQ(got.back(), kFrames);
}

struct ViewCase {
  // In the cases below, 3 and 7 select the main stream, 2 and 6 the sub stream, and other values
  // are refused.
  uint32_t mode;
  // 1 when the view was changed, 13 when it was refused.
  int want_result;
  int want_slot;  // slot read afterwards
};

// Each case logs in anew on slot 195, so modes 2 and 6 ask for the stream already being read, and
// a refused mode must leave the session there.
TEST_F(Core, ViewChange) {
  const ViewCase cases[] = {
      {7, 1, 131}, {3, 1, 131}, {2, 1, 195}, {6, 1, 195},
      {0, 13, 195}, {1, 13, 195}, {4, 13, 195}, {5, 13, 195}, {8, 13, 195}, {9, 13, 195},
      {0xFFFFFFFFu, 13, 195},
  };
  for (const ViewCase &vc : cases) {
    SCOPED_TRACE(vc.mode);
    fakedev::Reset();
    Client c;
    ASSERT_EQ(Login(&c, 8, 1, 0).bytes.size(), 146u);  // channel 3, sub: slot 195
    Bytes req;
    // The request is three little-endian words. The first two come back in the reply, the second
    // cut to 16 bits to make room for the result behind it; the third is the mode.
    qmcp::PutLe32(&req, 0x1234);
    qmcp::PutLe32(&req, 0x56);
    qmcp::PutLe32(&req, vc.mode);
    qmcp::Tlv t = Ask(&c, 431, req, 432);
    ASSERT_EQ(t.value.size(), 24u);
    EXPECT_EQ(qmcp::GetLe32(t.value.data()), 0x1234u);
    EXPECT_EQ(qmcp::GetLe16(t.value.data() + 4), 0x56);
    EXPECT_EQ(qmcp::GetLe16(t.value.data() + 6), vc.want_result);
    _KSTN_VideoDataFormat vf = fakedev::DefaultVideoFormat();
    // The last 16 bytes describe the video format after a change and are all zero after a refusal.
    if (vc.want_result == 1)
      EXPECT_EQ(qmcp::GetLe32(t.value.data() + 8), vf.codec);
    else
      EXPECT_EQ(Bytes(t.value.begin() + 8, t.value.end()), Bytes(16, 0));
    // The session reads one slot at a time: by the time the reply is here, the reader has left the
    // other slot.
    EXPECT_EQ(GetUsernumOfSharebuf(vc.want_slot), 1);
    int other = vc.want_slot == 195 ? 131 : 195;
    EXPECT_EQ(GetUsernumOfSharebuf(other), 0);

    // Frames of the slot now read reach the client, from a key frame on.
    Bytes p = Payload(7, 300, 3);
    // Undoes slot = (stream + 2) * 64 + channel: 195 gives channel 3 and stream 1, 131 gives
    // channel 3 and stream 0.
    int ch = vc.want_slot % 64, stream = vc.want_slot / 64 - 2;
    Bytes q = Payload(8, 200, 3);
    // A reader waiting for a key frame takes it once a frame follows it.
    ASSERT_EQ(kstn_sendvideodata(ch, stream, 1, p.data(), (int)p.size()), (int)p.size());
    ASSERT_EQ(kstn_sendvideodata(ch, stream, 0, q.data(), (int)q.size()), (int)q.size());
    Message m;
    // Up to two keep-alives may come before the frame.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk);
      if (!IsKeepAlive(m)) break;
    }
    Frame f = ParseFrame(m);
    ASSERT_TRUE(f.ok);
    EXPECT_EQ(f.stream, vc.want_slot / 64);
    EXPECT_EQ(f.payload, p);
    c.Close();
    // The next case needs the slots without readers, or its user counts would include this
    // session.
    ASSERT_TRUE(WaitUntil([] { return fakedev::Opens() == fakedev::Closes(); }, kWaitMs));
  }
}

// Mode 7 succeeds for a session with a live stream, so the refusal here comes from the login
// without one. The device is not asked to open anything.
TEST_F(Core, ViewChangeWithoutLiveStreamIsRefused) {
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  Bytes req(12, 0);
  req[8] = 7;
  qmcp::Tlv t = Ask(&c, 431, req, 432);
  ASSERT_EQ(t.value.size(), 24u);
  EXPECT_EQ(qmcp::GetLe16(t.value.data() + 6), 13);
  EXPECT_EQ(fakedev::CountOf("KSTN_RTVideoOpen_Callback"), 0);
}

// ---------------------------------------------------------------- talk

Bytes TalkReq(uint8_t op) {
  // Byte 4 is the operation: 1 opens the talk, 2 closes it.
  Bytes v(8, 0);
  v[4] = op;
  return v;
}

// Session a reads the main stream and b the sub stream of the same channel. They still compete,
// because the talk belongs to the channel and not to a stream.
TEST_P(CoreOverTransport, TalkBelongsToOneSessionAtATime) {
  Client a, b;
  ASSERT_EQ(Login(&a, 4, 0, 2).bytes.size(), 146u);
  ASSERT_EQ(Login(&b, 4, 1, 2).bytes.size(), 146u);

  qmcp::Tlv t = Ask(&a, 331, TalkReq(1), 332);
  ASSERT_EQ(t.value.size(), 28u);
  EXPECT_EQ(qmcp::GetLe16(t.value.data()), 1) << "a opens the talk";
  EXPECT_EQ(qmcp::GetLe32(t.value.data() + 4), 8000u) << "in the channel's audio format";
  EXPECT_EQ(qmcp::GetLe16(Ask(&b, 331, TalkReq(1), 332).value.data()), 8) << "b is refused";
  EXPECT_EQ(qmcp::GetLe16(Ask(&a, 331, TalkReq(1), 332).value.data()), 8)
      << "a second open of the holder is refused too";

  // a's audio reaches the device's decoder through the circle-handle worker.
  Bytes audio = Payload(3, 320, 9);
  ASSERT_TRUE(a.Send(Msg(98, audio)));
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecode_CallBack", 1, kWaitMs));
  std::vector<fakedev::Call> dec = fakedev::CallsOf("KSTN_AudioDecode_CallBack");
  EXPECT_EQ(dec[0].args[0], 2);
  EXPECT_EQ(dec[0].data, std::string(audio.begin(), audio.end()));
  // b's audio goes nowhere: it does not hold the talk.
  ASSERT_TRUE(b.Send(Msg(98, audio)));
  // The keep-alive shows that b's session goes on without an answer to its audio. That the audio
  // was dropped is settled by the decode count at the end, since delivery runs on another thread.
  EXPECT_TRUE(NothingElse(&b));

  ASSERT_TRUE(a.Send(Msg(331, TalkReq(2))));
  EXPECT_TRUE(NothingElse(&a)) << "closing the talk has no reply";
  // No wait is needed: requests of a session are handled in order, so the keep-alive answer above
  // comes after the close.
  EXPECT_EQ(fakedev::CountOf("KSTN_AudioDecodeClose_CallBack"), 1);
  EXPECT_EQ(qmcp::GetLe16(Ask(&b, 331, TalkReq(1), 332).value.data()), 1)
      << "after a closed it, b gets it";

  // b's session ends while it holds the talk: the channel is free again.
  b.Close();
  // A disconnect is noticed some time later, so the second close is waited for. Asking at once
  // could still find the talk taken.
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecodeClose_CallBack", 2, kWaitMs));
  EXPECT_EQ(qmcp::GetLe16(Ask(&a, 331, TalkReq(1), 332).value.data()), 1);
  // The one delivery is a's first block; b's never got through.
  EXPECT_EQ(fakedev::CountOf("KSTN_AudioDecode_CallBack"), 1);
}

// Talk audio still queued when the talk (or its session) closes never
// reaches the device after its decoder was closed.
TEST_F(Core, QueuedTalkAudioIsDroppedWhenTheTalkCloses) {
  const bool kCloseSession[] = {false, true};
  for (bool close_session : kCloseSession) {
    SCOPED_TRACE(close_session ? "session closes" : "talk closes");
    fakedev::Reset();
    // A slow decoder builds the queue: ten blocks at 300 ms would take 3 seconds to play.
    fakedev::SetDelayMs("KSTN_AudioDecode_CallBack", 300);
    Client a;
    ASSERT_EQ(Login(&a, 4, 0, 2).bytes.size(), 146u);
    ASSERT_EQ(qmcp::GetLe16(Ask(&a, 331, TalkReq(1), 332).value.data()), 1);
    Bytes burst;
    for (int i = 0; i < 10; ++i) {
      Bytes m = Msg(98, Payload((uint32_t)i, 160, 1));
      burst.insert(burst.end(), m.begin(), m.end());
    }
    // All ten messages go out in one send, so that they arrive faster than the decoder takes them.
    ASSERT_TRUE(a.Send(burst));
    // The close must come while the worker is busy with the first block and others are still
    // queued behind it.
    ASSERT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecode_CallBack", 1, kWaitMs));
    if (close_session) {
      a.Close();
    } else {
      ASSERT_TRUE(a.Send(Msg(331, TalkReq(2))));
    }
    ASSERT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecodeClose_CallBack", 1, kWaitMs));
    // Long enough for two further blocks at 300 ms each.
    usleep(800000);  // time for more deliveries, were any left
    std::vector<fakedev::Call> calls = fakedev::Calls();
    // The list's size stands for "no close seen yet", so that the loop keeps the position of the
    // first close.
    size_t closed_at = calls.size();
    int delivered = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "KSTN_AudioDecodeClose_CallBack" && closed_at == calls.size())
        closed_at = i;
      if (calls[i].name == "KSTN_AudioDecode_CallBack") {
        ++delivered;
        EXPECT_LT(i, closed_at) << "audio delivered after the decoder was closed";
      }
    }
    // Had all ten been played before the close, the order check would pass without testing
    // anything.
    EXPECT_LT(delivered, 10);
  }
}

TEST_F(Core, TalkIsRefusedWithoutTheCircleHandleWorker) {
  Restart("ABCD");  // four characters: no cloud services, no circle-handle worker
  Client a;
  // Connects by hand, because Open expects the fixture's usual device id.
  ASSERT_TRUE(a.Connect("127.0.0.1", port_));
  ASSERT_TRUE(a.ReadGidNotice(nullptr, nullptr, kReadMs));
  ASSERT_TRUE(a.Send(Msg(41, LoginValue(4, 0, 2))));
  Message m;
  ASSERT_EQ(NextReply(&a, &m), ReadStatus::kOk);
  ASSERT_EQ(m.bytes.size(), 146u);
  qmcp::Tlv t = Ask(&a, 331, TalkReq(1), 332);
  EXPECT_EQ(qmcp::GetLe16(t.value.data()), 8);
  // The refusal uses the same result as a busy talk, but here it is given before the device's
  // decoder is opened.
  EXPECT_EQ(fakedev::CountOf("KSTN_AudioDecodeOpen_CallBack"), 0);
}

// ---------------------------------------------------------------- PTZ

struct PtzCase {
  const char *name;
  Bytes value;
  // 0 means that the request must be dropped without reaching the device.
  int want_calls;
  int want_channel;
};

TEST_F(Core, Ptz) {
  // Builds a 12-byte request: the channel at byte 4, counted from 1, the command at byte 5 and a
  // little-endian argument at byte 8.
  auto req = [](uint8_t ch, uint8_t cmd, uint32_t arg) {
    Bytes v = {0, 0, 0, 0, ch, cmd, 0, 0};
    qmcp::PutLe32(&v, arg);
    return v;
  };
  const PtzCase cases[] = {
      {"channel 2", req(3, 5, 7), 1, 2},
      {"channel 0", req(1, 1, 0), 1, 0},
      {"channel byte 0 names no channel", req(0, 1, 0), 0, 0},
      {"channel 4 of a four-channel device", req(5, 1, 0), 0, 0},
      {"without the command byte", Bytes(5, 1), 0, 0},
  };
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  for (const PtzCase &pc : cases) {
    SCOPED_TRACE(pc.name);
    fakedev::ClearCalls();
    ASSERT_TRUE(c.Send(Msg(51, pc.value)));
    // Since requests are handled in order, the keep-alive answer also shows that the PTZ request
    // is done, and the calls can be counted without waiting.
    EXPECT_TRUE(NothingElse(&c)) << "PTZ has no reply";
    std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_PTZCmd_Callback");
    ASSERT_EQ((int)calls.size(), pc.want_calls);
    // The short value has no byte 5 or 8, so the arguments are compared only where a call was
    // expected.
    if (pc.want_calls) {
      EXPECT_EQ(calls[0].args[0], pc.value[5]);
      EXPECT_EQ(calls[0].args[1], pc.want_channel);
      EXPECT_EQ(calls[0].args[3], (int64_t)qmcp::GetLe32(pc.value.data() + 8));
    }
  }
}

// ---------------------------------------------------------------- settings

TEST_F(Core, DeviceSettings) {
  std::string net(128, 0), av(28, 0);
  // Every byte differs from its neighbours and none is zero, so a shifted or cleared byte shows in
  // the reply.
  for (int i = 0; i < 128; ++i) net[i] = (char)(i + 1);
  for (int i = 0; i < 28; ++i) av[i] = (char)(0x40 + i);
  fakedev::SetNetworkRecord(net);
  fakedev::SetAvRecord(av);
  fakedev::SetConfigResultWord(7);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);

  qmcp::Tlv t = Ask(&c, 417, {}, 418);
  ASSERT_EQ(t.value.size(), 128u);
  EXPECT_EQ(std::string(t.value.begin(), t.value.begin() + 126), net.substr(0, 126));
  // The device's record holds 127 here, so the zero is put in by the core.
  EXPECT_EQ(t.value[126], 0);

  Bytes set_net(128, 0x5A);
  t = Ask(&c, 309, set_net, 312);
  // The device's result word is passed on unchanged.
  EXPECT_EQ(t.value, (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(fakedev::CallsOf("KSTN_SetNetWorkConfig_Callback")[0].data,
            std::string(128, 0x5A));

  // The channel counts from 0 here, unlike in a PTZ request.
  Bytes get_av = {1};
  t = Ask(&c, 457, get_av, 458);
  ASSERT_EQ(t.value.size(), 28u);
  EXPECT_EQ(t.value[0], 0x40);
  // The device's record holds 0x42 at this place; the core clears it.
  EXPECT_EQ(t.value[2], 0);
  EXPECT_EQ(t.value[4], 0x44);
  EXPECT_EQ(fakedev::CallsOf("KSTN_GetVide_AudioConfig_Callback")[0].args[0], 1);
  // A channel the device does not have is not asked for.
  ASSERT_TRUE(c.Send(Msg(457, {4})));
  EXPECT_TRUE(NothingElse(&c));
  EXPECT_EQ(fakedev::CountOf("KSTN_GetVide_AudioConfig_Callback"), 1);

  Bytes set_av(28, 0);
  set_av[0] = 2;
  t = Ask(&c, 459, set_av, 312);
  EXPECT_EQ(t.value, (Bytes{7, 0, 0, 0}));
  // Setting a channel that does not exist is answered with zeros, while reading one gets no reply
  // at all. In both cases the device is not called.
  set_av[0] = 9;
  t = Ask(&c, 459, set_av, 312);
  EXPECT_EQ(t.value, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(fakedev::CountOf("KSTN_SetVide_AudioConfig_Callback"), 1);

  Bytes door(38, 0);
  memcpy(door.data() + 4, "front", 5);
  door[36] = 1;
  door[37] = 2;
  t = Ask(&c, 425, door, 426);
  EXPECT_EQ(t.value, (Bytes{1, 0, 0, 0}));

  // The fake gives no version yet, and the reply is still a full 256-byte block whose text has
  // empty fields.
  t = Ask(&c, 469, {}, 470);
  ASSERT_EQ(t.value.size(), 256u);
  EXPECT_STREQ(reinterpret_cast<const char *>(t.value.data()),
               "{\"AppCom\":\"\",\"SolCom\":\"\",\"ReleaseTime\":\"\",\"HDVersion\":\"\"}");
  fakedev::SetResult("KSTN_GetVersionFirmware_Callback", 1);
  t = Ask(&c, 469, {}, 470);
  EXPECT_STREQ(reinterpret_cast<const char *>(t.value.data()),
               "{\"AppCom\":\"V1.0.0\",\"SolCom\":\"FAKE\",\"ReleaseTime\":\"2024-01-01\","
               "\"HDVersion\":\"HW1\"}");

  t = Ask(&c, 1016, {'a', 'b', 'c'}, 1017);
  EXPECT_EQ(t.value, (Bytes{13, 0, 0, 0, 0, 0, 0, 0})) << "nothing takes the list in this build";

  t = Ask(&c, 1018, Bytes(10, 'x'), 1019);
  EXPECT_EQ(std::string(t.value.begin(), t.value.end()), "Good Job");
  t = Ask(&c, 1018, Bytes(255, 'x'), 1019);
  EXPECT_EQ(std::string(t.value.begin(), t.value.end()), "Good Job");
  // The reply is 8 bytes for 10 and for 255 bytes of input, and 7 for 300. Where between 255 and
  // 300 it changes is not pinned down.
  t = Ask(&c, 1018, Bytes(300, 'x'), 1019);
  EXPECT_EQ(std::string(t.value.begin(), t.value.end()), "Good Jo");
}

struct RecordCfgCase {
  // The result of the device callback. When it is 1 the reply is 1; when it is 0 the reply depends
  // on the request's first word: 34 for 0, 33 for 1 and 2, and 0 for the other values tried,
  // including -1.
  int device;
  int32_t word;
  uint16_t want;
};

TEST_F(Core, RecordConfigAndPasswordResults) {
  const RecordCfgCase cases[] = {
      {1, 0, 1}, {0, 0, 34}, {0, 1, 33}, {0, 2, 33}, {0, 3, 0}, {0, -1, 0},
  };
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  for (const RecordCfgCase &rc : cases) {
    SCOPED_TRACE(rc.word);
    fakedev::SetResult("KSTN_SetRecordConfigure_Callback", rc.device);
    Bytes v = Le32((uint32_t)rc.word);
    // Fills the rest of the 40-byte request with a pattern; the expected results depend on the
    // first word alone.
    v.resize(40, 0x11);
    qmcp::Tlv t = Ask(&c, 451, v, 452);
    EXPECT_EQ(qmcp::GetLe16(t.value.data()), rc.want);
  }
  Bytes pw(64, 0);
  // Zero-padded fields: the user at 0, the old password at 32 and the new one at 48.
  memcpy(pw.data(), "admin", 5);
  memcpy(pw.data() + 32, "old-pw", 6);
  memcpy(pw.data() + 48, "new-pw", 6);
  EXPECT_EQ(qmcp::GetLe16(Ask(&c, 449, pw, 450).value.data()), 1);
  // From here the device refuses the change, which the client sees as 30. Both requests still
  // reach the device.
  fakedev::SetResult("KSTN_ResetUsrPsword_Callback", 0);
  EXPECT_EQ(qmcp::GetLe16(Ask(&c, 449, pw, 450).value.data()), 30);
  std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_ResetUsrPsword_Callback");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].texts, (std::vector<std::string>{"admin", "old-pw", "new-pw"}));
}

TEST_F(Core, WifiSearchAndConfiguration) {
  std::vector<std::string> nets;
  for (int i = 0; i < 30; ++i) nets.push_back("net-" + std::to_string(i));
  fakedev::SetWifiList(nets);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 433, {}, 434);
  EXPECT_EQ(qmcp::GetLe32(t.value.data()), 0u) << "the fake finds nothing by default";
  fakedev::SetResult("KSTN_SearchWifi_Callback", 30);
  t = Ask(&c, 433, {}, 434);
  // The device reports 30 networks, but the reply stops at 21 entries of 68 bytes behind a 4-byte
  // count: 4 + 1428 = 1432 bytes. The last entry is therefore net-20.
  ASSERT_EQ(t.value.size(), 4u + 21 * 68);
  EXPECT_EQ(qmcp::GetLe32(t.value.data()), 21u);
  EXPECT_STREQ(reinterpret_cast<const char *>(t.value.data() + 4 + 20 * 68), "net-20");

  _KSTN_V_WifiConfigRequest req;
  // Zeroes the bytes behind the short strings too, since the whole structure is compared at the
  // end.
  memset(&req, 0, sizeof req);
  memcpy(req.name, "wlan0", 5);
  memcpy(req.ssid, "home", 4);
  memcpy(req.key, "wifi-key-123", 12);
  Bytes v(reinterpret_cast<uint8_t *>(&req), reinterpret_cast<uint8_t *>(&req) + sizeof req);
  t = Ask(&c, 435, v, 436);
  EXPECT_EQ(t.value, (Bytes{1, 0, 0, 0}));
  // The reply does not prove that the device has been called yet, so the call is waited for.
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_WifiConfig_Callback", 1, kWaitMs));
  EXPECT_EQ(fakedev::CallsOf("KSTN_WifiConfig_Callback")[0].data, std::string(v.begin(), v.end()));
}

// No log line of the core carries a password or a Wi-Fi key.
TEST_F(Core, LogsCarryNoPasswordOrKey) {
  // Started before the client connects, so that the log of the login is covered too.
  p2ptest::OutputCapture capture;
  {
    Client c;
    Open(&c);
    // Sends the login itself rather than through Login, which would use the fixture's password.
    // Each secret here is a different text, so a failure names the request it came from.
    ASSERT_TRUE(c.Send(Msg(41, LoginValue(4, 3, 0, 0, "pw-in-login"))));
    Message m;
    ASSERT_EQ(NextReply(&c, &m), ReadStatus::kOk);
    Bytes pw(64, 0);
    memcpy(pw.data(), "admin", 5);
    memcpy(pw.data() + 32, "pw-old-one", 10);
    memcpy(pw.data() + 48, "pw-new-one", 10);
    Ask(&c, 449, pw, 450);
    Bytes wifi(96, 0);
    memcpy(wifi.data(), "wlan0", 5);
    memcpy(wifi.data() + 32, "home-ssid", 9);
    memcpy(wifi.data() + 64, "key-of-wifi", 11);
    Ask(&c, 435, wifi, 436);
    // The Wi-Fi settings may be passed on after the reply; stopping the capture earlier could miss
    // the lines logged then.
    ASSERT_TRUE(fakedev::WaitForCalls("KSTN_WifiConfig_Callback", 1, kWaitMs));
  }
  std::string log = capture.Stop();
  // Shows that the capture works. On an empty log, the checks for absent secrets would pass for
  // nothing.
  EXPECT_NE(log.find("home-ssid"), std::string::npos) << "the SSID is logged";
  for (const char *secret : {"pw-in-login", "pw-old-one", "pw-new-one", "key-of-wifi"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// ---------------------------------------------------------------- all at once

// Producers, the service thread, the C2C worker and the circle-handle worker
// together (what the thread sanitizer build looks at).
TEST_F(Core, EverythingAtOnce) {
  std::vector<_KSTN_V_FileInfo> files(40);
  for (auto &f : files) memset(&f, 0, sizeof f);
  fakedev::SetFileList(files);
  // Three kinds of load: live video and audio of channel 2, a talk on channel 1 and repeated
  // recording searches without a live stream.
  Client live, talker, searcher;
  ASSERT_EQ(Login(&live, 4, 0, 2).bytes.size(), 146u);
  ASSERT_EQ(Login(&talker, 2, 1, 2).bytes.size(), 146u);
  ASSERT_EQ(Login(&searcher, 4, 3, 0).bytes.size(), 146u);
  ASSERT_EQ(qmcp::GetLe16(Ask(&talker, 331, TalkReq(1), 332).value.data()), 1);

  std::atomic<bool> stop{false};
  std::vector<std::thread> producers;
  for (int ch = 0; ch < 4; ++ch) {
    producers.emplace_back([&, ch] {
      for (uint32_t i = 0; !stop.load(); ++i) {
        Bytes p = Payload(i, 700, (uint8_t)ch);
        // Frames alternate between the two streams. A key frame every fifth round reaches both:
        // rounds 0, 10 and 20 go to stream 0, rounds 5, 15 and 25 to stream 1.
        kstn_sendvideodata(ch, (int)(i % 2), i % 5 == 0, p.data(), (int)p.size());
        kstn_sendaudiodata(ch, p.data(), 100);
        usleep(5000);
      }
    });
  }
  std::thread chatter([&] {
    Bytes audio(200, 3);
    for (int i = 0; i < 40 && !stop.load(); ++i) {
      // From here on this thread alone uses the talker's client, until it is joined.
      talker.Send(Msg(98, audio));
      usleep(10000);
    }
  });
  for (int round = 0; round < 5; ++round) {
    qmcp::Tlv t = Ask(&searcher, 333, Bytes(80, 0), 334);
    // The count of files must stay right while the producers keep the core busy.
    EXPECT_EQ(t.value[1], 40);
  }
  int frames = 0;
  while (frames < 100) {
    Message m;
    ASSERT_EQ(live.ReadMessage(&m, kReadMs), ReadStatus::kOk);
    // Video and audio both count; order and content are covered by the live test above.
    if (IsFrame(m)) ++frames;
  }
  // The producers loop until this is set, so joining them first would never end.
  stop.store(true);
  chatter.join();
  for (std::thread &t : producers) t.join();
  EXPECT_TRUE(fakedev::WaitForCalls("KSTN_AudioDecode_CallBack", 1, kWaitMs));
}

// Creates the actual runs of the TEST_P tests above, one per transport. The TEST_F tests do not
// depend on it.
INSTANTIATE_TEST_SUITE_P(Transports, CoreOverTransport, P2P_BOTH_TRANSPORTS);

}  // namespace
