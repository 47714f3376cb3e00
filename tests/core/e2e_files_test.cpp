// The core end to end, recordings and firmware: recording search through
// the C2C mailbox, playback through a playback slot with its window,
// download paced over service passes, and the client-driven firmware
// upgrade. Each test runs a fresh core with the fake device, real TCP
// clients on loopback, in a network namespace of its own.

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/c2c_probe.h"
#include "tests/core/e2e_fixture.h"

namespace {

using namespace e2e;

using c2cprobe::Pending;
using c2cprobe::Used;

// ---------------------------------------------------------------- search

TEST_F(Core, SearchResults) {
  // Each count picks a case: 0 has no entries, 256 is one more than the capped count byte can
  // express, 501 spills one entry into a second message, and 5600 takes twelve messages, eleven of
  // 500 and one of 100.
  const int counts[] = {0, 1, 256, 501, 5600};
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  for (int n : counts) {
    SCOPED_TRACE(n);
    std::vector<_KSTN_V_FileInfo> files((size_t)n);
    for (int i = 0; i < n; ++i) {
      memset(&files[i], 0, sizeof files[i]);
      snprintf(files[i].fileName, sizeof files[i].fileName, "/rec/%05d.h264", i);
      // Name and size both derive from the index, so the receiving loop can check the order of the
      // entries and the place of the size field without keeping a copy of the list.
      files[i].fileSize = (uint32_t)(1000 + i);
      files[i].channel = 2;
    }
    fakedev::SetFileList(files);
    Bytes req(80, 0);
    req[4] = 4;
    ASSERT_TRUE(c.Send(Msg(333, req)));

    int got = 0;
    int messages = 0;
    int announced = -1;
    // The second condition makes the loop run once for n = 0, where got already equals n but one
    // message with an empty result is still due.
    while (got < n || messages == 0) {
      Message m;
      ASSERT_EQ(NextReply(&c, &m, p2ptest::ScaledMs(10000)), ReadStatus::kOk);
      ASSERT_TRUE(m.tlvs_ok);
      ++messages;
      size_t at = 0;
      if (messages == 1) {
        ASSERT_EQ(m.tlvs[0].type, 334);
        ASSERT_EQ(m.tlvs[0].value.size(), 4u);
        EXPECT_EQ(m.tlvs[0].value[0], 1);
        // The total is split over two fields: byte 1 holds at most 255 and the 16-bit word at
        // offset 2 holds the rest. 256 arrives as 255 + 1, 5600 as 255 + 5345.
        announced = m.tlvs[0].value[1] + qmcp::GetLe16(m.tlvs[0].value.data() + 2);
        EXPECT_EQ(m.tlvs[0].value[1], n < 255 ? n : 255);
        // Only the first message starts with TLV 334, so its entries begin at index 1; later
        // messages hold nothing but 335 entries.
        at = 1;
      }
      int in_message = (int)m.tlvs.size() - (int)at;
      EXPECT_EQ(in_message, std::min(500, n - got)) << "message " << messages;
      for (; at < m.tlvs.size(); ++at) {
        ASSERT_EQ(m.tlvs[at].type, 335);
        ASSERT_EQ(m.tlvs[at].value.size(), 332u);
        char want[32];
        snprintf(want, sizeof want, "/rec/%05d.h264", got);
        ASSERT_STREQ(reinterpret_cast<const char *>(m.tlvs[at].value.data()), want);
        EXPECT_EQ(qmcp::GetLe32(m.tlvs[at].value.data() + 264), (uint32_t)(1000 + got));
        ++got;
      }
    }
    EXPECT_EQ(announced, n);
    EXPECT_EQ(got, n);
    EXPECT_EQ(messages, n == 0 ? 1 : (n + 499) / 500);
    // The same connection serves the next count, so a surplus message left here would be taken for
    // the first answer of the next round.
    EXPECT_TRUE(NothingElse(&c));
  }
  // One device call per search, five in all, however many messages the result was split into.
  EXPECT_EQ(fakedev::CountOf("KSTN_VideoFileSearch_CallBack"), 5);
}

// A result of 0 from the device's search is not passed on as an error: the client gets the same
// first byte 1 and zero count as for a search that finds no files.
TEST_F(Core, SearchThatTheDeviceFailsGetsTheEmptyResult) {
  fakedev::SetResult("KSTN_VideoFileSearch_CallBack", 0);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 333, Bytes(80, 0), 334);
  EXPECT_EQ(t.value, (Bytes{1, 0, 0, 0}));
}

TEST_F(Core, SearchWhileTheMailboxIsFullIsAnsweredBusyAtOnce) {
  // The delay keeps the first search in the device long enough for the other four to pile up
  // behind it.
  fakedev::SetDelayMs("KSTN_VideoFileSearch_CallBack", 1000);
  std::vector<Client> clients(6);
  for (Client &c : clients) ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  // One request in the worker's hands and five waiting fill the five slots:
  // the worker holds the first while the other four queue behind it.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clients[i].Send(Msg(333, Bytes(80, 0))));
    if (i == 0) {
      ASSERT_TRUE(fakedev::WaitForCalls("KSTN_VideoFileSearch_CallBack", 1, kWaitMs));
    }
  }
  // The posts are made in the next passes.
  ASSERT_TRUE(WaitUntil([] { return Used() == C2C_SLOTS; }, kWaitMs)) << Used();
  qmcp::Tlv t = Ask(&clients[5], 333, Bytes(80, 0), 334);
  EXPECT_EQ(t.value, (Bytes{8, 0, 0, 0}));
  // The others get their results in turn.
  for (int i = 0; i < 5; ++i) {
    Message m;
    // The searches run one after the other at about a second each, so the last client waits for
    // all five; hence the longer limit.
    ASSERT_EQ(NextReply(&clients[i], &m, p2ptest::ScaledMs(15000)), ReadStatus::kOk) << i;
    EXPECT_EQ(m.tlvs[0].value, (Bytes{1, 0, 0, 0}));
  }
}

// A search result that cannot be written when it is ready is kept and sent
// once the connection takes data again, not dropped.
TEST_F(Core, SearchResultWaitsForABlockedConnection) {
  std::vector<_KSTN_V_FileInfo> files(30);
  for (int i = 0; i < 30; ++i) {
    memset(&files[i], 0, sizeof files[i]);
    snprintf(files[i].fileName, sizeof files[i].fileName, "/late/%02d", i);
  }
  fakedev::SetFileList(files);
  Client c;
  ASSERT_TRUE(c.Connect("127.0.0.1", port_, 4096));
  ASSERT_TRUE(c.ReadGidNotice(nullptr, nullptr, kReadMs));
  ASSERT_TRUE(c.Send(Msg(41, LoginValue(4, 0, 0))));
  Message m;
  ASSERT_EQ(NextReply(&c, &m), ReadStatus::kOk);
  ASSERT_EQ(m.bytes.size(), 146u);

  // Frames the client does not read, until the connection takes no more.
  Bytes big = Payload(1, 60000, 4);
  // The client reads nothing while 150 frames of 60000 bytes, 9 MB in all, are offered over at
  // least 1.5 seconds. The return value is ignored because refused frames are expected once the
  // connection is blocked.
  for (int i = 0; i < 150; ++i) {
    kstn_sendvideodata(2, 0, 1, big.data(), (int)big.size());
    usleep(10000);
  }
  ASSERT_TRUE(c.Send(Msg(333, Bytes(80, 0))));
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_VideoFileSearch_CallBack", 1, kWaitMs));
  // The answer is ready while nothing can be written.
  ASSERT_TRUE(WaitUntil([] { return Pending() == 0; }, kWaitMs)) << Pending();

  bool found = false;
  // Frames queued before the block come out first and are skipped along with keep-alives; the
  // first other message has to be the search result. The bound ends the test if the result never
  // comes.
  for (int i = 0; i < 2000 && !found; ++i) {
    ReadStatus st = c.ReadMessage(&m, kReadMs);
    ASSERT_EQ(st, ReadStatus::kOk);
    if (IsFrame(m) || IsKeepAlive(m)) continue;
    ASSERT_TRUE(m.tlvs_ok);
    ASSERT_EQ(m.tlvs[0].type, 334);
    // One 334 header and 30 entries make 31 TLVs, so index 30 is the last file, "/late/29".
    ASSERT_EQ(m.tlvs.size(), 31u);
    EXPECT_STREQ(reinterpret_cast<const char *>(m.tlvs[30].value.data()), "/late/29");
    found = true;
  }
  EXPECT_TRUE(found);
}

// ---------------------------------------------------------------- playback

Bytes PlayReq(const char *name) {
  size_t n = strlen(name);
  // Four zero bytes, the name, and a terminating zero that the fill leaves in place: "/rec/x"
  // gives 4 + 6 + 1 = 11 bytes.
  Bytes v(4 + n + 1, 0);
  memcpy(v.data() + 4, name, n);
  return v;
}

// Builds 16 bytes: the three control bytes padded to eight, then the window's start at offset 8
// and its end at offset 12. In these tests selection 2 lets video and audio through and selection
// 0 video only.
Bytes ControlReq(uint8_t type, uint8_t selection, uint8_t value, int32_t start, int32_t end) {
  Bytes v = {type, selection, value, 0, 0, 0, 0, 0};
  qmcp::PutLe32(&v, (uint32_t)start);
  qmcp::PutLe32(&v, (uint32_t)end);
  return v;
}

// A producer of playback frames that offers each frame again while the core
// refuses it, as the host's playback callback does.
class PlaybackProducer {
 public:
  PlaybackProducer(int target, int frames, int step_ms) {
    // The thread is started in the constructor's body, after the default initializers of the
    // members have run, so stop_ and entered_ are ready when it first reads them.
    thread_ = std::thread([=] {
      for (int i = 0; i < frames && !stop_.load(); ++i) {
        int kind = i % 3 == 2 ? 1 : 0;  // every third frame is audio
        Bytes p = Payload((uint32_t)i, kind ? 80 : 400, 5);
        // A return of 0 means the frame was not taken, so the same frame is offered again after 4
        // ms. This keeps the order and loses no frame while the window is shut. The second
        // argument is true for frames 0, 6, 12 and so on, which are all video.
        while (!stop_.load() &&
               kstn_sendplaybackdata(target, kind == 0 && i % 6 == 0, kind, p.data(),
                                     (uint32_t)(i * step_ms), (int)p.size()) == 0)
          usleep(4000);
        entered_.store(i + 1);
      }
      // The end of the stream is signalled only after the last frame went in; a producer that was
      // told to stop leaves without it.
      if (!stop_.load()) kstn_stopSendplaybackdata(target);
    });
  }
  // Joining here matters when an ASSERT leaves the test early: destroying a std::thread that is
  // still joinable terminates the process. Calling Stop twice is harmless, since the thread is no
  // longer joinable after the first.
  ~PlaybackProducer() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int entered() const { return entered_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> entered_{0};
  std::thread thread_;
};

// The window is what stops the stream: the producer keeps offering frames, the core refuses them
// past the window's end, and a later control request with a wider window lets the same producer go
// on to its last frame.
TEST_P(CoreOverTransport, PlaybackFollowsTheWindowAndEndsWithRecordEnd) {
  fakedev::SetPlaybackOpen(0x77, 2, 2, 12000);
  Client c;
  ASSERT_EQ(Login(&c, 4, 2, 0).bytes.size(), 24u);
  qmcp::Tlv t = Ask(&c, 336, PlayReq("/rec/00001.h264"), 1000);
  ASSERT_EQ(t.value.size(), 56u);
  EXPECT_EQ(t.value[0], 1);
  EXPECT_EQ(t.value[1], 2);
  EXPECT_EQ(qmcp::GetLe32(t.value.data() + 8), 12000u);
  std::vector<fakedev::Call> open = fakedev::CallsOf("KSTN_PlayBackSendStreamOpen_CallBack");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].texts[0], "/rec/00001.h264");
  int slot = (int)open[0].args[0];
  EXPECT_EQ(slot, 0);

  // Frames every 40 ms of stream time; the first window ends at 400 ms.
  qmcp::Tlv r = Ask(&c, 1001, ControlReq(1, 2, 0, 0, 400), 1002);
  // The first byte says the request was accepted, the second repeats the control type.
  EXPECT_EQ(r.value, (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
  // Thirty frames 40 ms apart carry stream times 0 to 1160. The producer starts only after the
  // control answer, so the first window is already set.
  PlaybackProducer producer(slot, 30, 40);
  // Reads frames until the one of stream time last, or a non-frame message
  // (which marks the end), arrives.
  auto read_frames_until = [&](std::vector<Frame> *out, uint32_t last) {
    for (;;) {
      Message m;
      ASSERT_EQ(c.ReadMessage(&m, kReadMs), ReadStatus::kOk) << out->size() << " frames";
      if (IsKeepAlive(m)) continue;
      if (!IsFrame(m)) {
        out->push_back(Frame());  // a non-frame message marks the end
        // The 16-bit word at offset 8 is the type of the message's TLV. It is stored as the time
        // so that the caller can compare it with 354.
        out->back().time = qmcp::GetLe16(&m.bytes[8]);
        return;
      }
      Frame f = ParseFrame(m);
      ASSERT_TRUE(f.ok);
      out->push_back(f);
      if (f.time == last) return;
    }
  };
  // True when nothing but keep-alives arrives within ms.
  auto quiet_for = [&](int ms) {
    // Each keep-alive starts the wait anew, so success needs one full stretch of ms without a
    // message. A closed connection counts as not quiet.
    for (;;) {
      Message m;
      ReadStatus st = c.ReadMessage(&m, ms);
      if (st == ReadStatus::kTimeout) return true;
      if (st != ReadStatus::kOk || !IsKeepAlive(m)) return false;
    }
  };
  std::vector<Frame> first;
  read_frames_until(&first, 440);
  ASSERT_FALSE(first.empty());
  // Everything up to the first frame past the window's end, and no more.
  EXPECT_TRUE(quiet_for(700)) << "frames past the window's end";
  EXPECT_EQ(first.back().time, 440u);
  // The frame at 400 ms is still within the window, so the one at 440 ms is the first past it and
  // the last let through: times 0 to 440 in steps of 40 make 12 frames.
  EXPECT_EQ(first.size(), 12u);
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].time, i * 40) << i;
    EXPECT_EQ(first[i].video, i % 3 != 2);
    EXPECT_EQ(first[i].stream, 0) << "playback frames carry stream byte 0";
    EXPECT_EQ(first[i].payload, Payload((uint32_t)i, first[i].video ? 400 : 80, 5));
  }

  // A wider window lets the rest through, video only; then the end.
  r = Ask(&c, 1001, ControlReq(3, 0, 0, 440, 100000), 1002);
  EXPECT_EQ(r.value[1], 3);
  std::vector<fakedev::Call> ctl = fakedev::CallsOf("KSTN_PlayBackSendStreamContrl_Callback");
  ASSERT_FALSE(ctl.empty());
  EXPECT_EQ(ctl.back().args[0], 0) << "resume";
  EXPECT_EQ(ctl.back().args[2], slot);
  std::vector<Frame> rest;
  // No frame here has the time UINT32_MAX, so this reads on until the message that ends the
  // playback.
  read_frames_until(&rest, UINT32_MAX);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().time, 354u) << "TLV 354 once the producer stopped";
  rest.pop_back();
  for (const Frame &f : rest) EXPECT_TRUE(f.video) << "stream selection 0: video only";
  size_t videos_left = 0;
  // Of frames 12 to 29, six are audio (14, 17, 20, 23, 26, 29), which leaves 12 videos.
  for (int i = 12; i < 30; ++i) videos_left += i % 3 != 2;
  EXPECT_EQ(rest.size(), videos_left);
  // All 30 frames were taken from the producer although the audio ones never reached the client: a
  // frame outside the selection is accepted and skipped, not refused, or the producer would hang
  // on it.
  EXPECT_EQ(producer.entered(), 30);
}

// Control type 4 makes the core refuse playback frames with 0 even though time 10 lies inside the
// first window. After type 8 brings a new window, the same frame is accepted and its full length
// returned.
TEST_F(Core, PlaybackHoldIsReleasedByTheNextWindow) {
  Client c;
  ASSERT_EQ(Login(&c, 4, 2, 0).bytes.size(), 24u);
  ASSERT_EQ(Ask(&c, 336, PlayReq("/rec/x"), 1000).value[0], 1);
  Ask(&c, 1001, ControlReq(1, 2, 0, 0, 100000), 1002);
  qmcp::Tlv r = Ask(&c, 1001, ControlReq(4, 2, 0, 0, 0), 1002);
  EXPECT_EQ(r.value[1], 4);
  Bytes p = Payload(1, 100, 0);
  EXPECT_EQ(kstn_sendplaybackdata(0, 1, 0, p.data(), 10, (int)p.size()), 0) << "held";
  Ask(&c, 1001, ControlReq(8, 2, 0, 0, 100000), 1002);
  EXPECT_EQ(kstn_sendplaybackdata(0, 1, 0, p.data(), 10, (int)p.size()), (int)p.size());
}

// One result of the device's open call with what follows from it. Both 1 and -1 are answered with
// TLV 1000 and keep slot 0 in use, told apart by the first byte; 0 is answered with TLV 337 and
// leaves the slot free.
struct PlayStartCase {
  const char *name;
  int open_result;
  uint16_t want_type;
  uint8_t want_first;
  int want_users;  // of slot 0 afterwards
};

TEST_F(Core, PlaybackStartResults) {
  const PlayStartCase cases[] = {
      {"started", 1, 1000, 1, 1},
      {"device busy", -1, 1000, 5, 1},
      {"refused", 0, 337, 0, 0},
  };
  for (const PlayStartCase &pc : cases) {
    SCOPED_TRACE(pc.name);
    fakedev::Reset();
    fakedev::SetResult("KSTN_PlayBackSendStreamOpen_CallBack", pc.open_result);
    Client c;
    ASSERT_EQ(Login(&c, 4, 2, 0).bytes.size(), 24u);
    qmcp::Tlv t = Ask(&c, 336, PlayReq("/rec/a"), pc.want_type);
    ASSERT_FALSE(t.value.empty());
    EXPECT_EQ(t.value[0], pc.want_first);
    if (pc.open_result == -1) {
      EXPECT_EQ(Bytes(t.value.begin() + 1, t.value.end()), Bytes(55, 0));
    }
    if (pc.want_type == 337) {
      EXPECT_EQ(t.value, (Bytes{0, 0}));
    }
    EXPECT_EQ(GetUsernumOfSharebuf(0), pc.want_users);
    c.Close();
    // The slot is released some time after the client closes. The next case counts the users of
    // slot 0 again, so it must not start before this one is gone.
    ASSERT_TRUE(WaitUntil([] { return GetUsernumOfSharebuf(0) == 0; }, kWaitMs));
    // Only a playback the device opened is stopped and closed on it.
    EXPECT_EQ(fakedev::CountOf("KSTN_PlayBackSendStreamClose_CallBack"), pc.open_result == 1);
  }
}

TEST_F(Core, SecondPlaybackStartEndsTheFirst) {
  Client c;
  ASSERT_EQ(Login(&c, 4, 2, 0).bytes.size(), 24u);
  ASSERT_EQ(Ask(&c, 336, PlayReq("/rec/a"), 1000).value[0], 1);
  ASSERT_EQ(Ask(&c, 336, PlayReq("/rec/b"), 1000).value[0], 1);
  std::vector<fakedev::Call> closes = fakedev::CallsOf("KSTN_PlayBackSendStreamClose_CallBack");
  ASSERT_EQ(closes.size(), 1u) << "the first playback was closed";
  EXPECT_EQ(closes[0].args[0], 0);
  // The second playback sits in slot 0 again, which shows that the first was released before the
  // new slot was chosen.
  EXPECT_EQ(GetUsernumOfSharebuf(0), 1);
  EXPECT_EQ(GetUsernumOfSharebuf(1), 0) << "no slot left behind";
}

TEST_F(Core, PlaybackControlWithoutPlaybackMovesNothing) {
  // Another session's playback in slot 0 must not be touched.
  Client owner, other;
  ASSERT_EQ(Login(&owner, 4, 2, 0).bytes.size(), 24u);
  ASSERT_EQ(Ask(&owner, 336, PlayReq("/rec/a"), 1000).value[0], 1);
  ASSERT_EQ(Login(&other, 4, 2, 0).bytes.size(), 24u);
  // Forgets the calls made by the owner's start, so the count below covers only the other
  // session's requests.
  fakedev::ClearCalls();
  for (uint8_t type = 1; type <= 8; ++type) {
    qmcp::Tlv t = Ask(&other, 1001, ControlReq(type, 2, 0, 0, 5), 1002);
    EXPECT_EQ(t.value, (Bytes{0, type, 0, 0, 0, 0, 0, 0}));
  }
  EXPECT_EQ(fakedev::CountOf("KSTN_PlayBackSendStreamContrl_Callback"), 0);
  // Every request above carried a window of 0 to 5; the playback time of the owner's slot is still
  // 0.
  EXPECT_EQ(GetPlayBackTime(0), 0);
}

// ---------------------------------------------------------------- download

Bytes DownloadReq(uint8_t op, const char *name = "/rec/00002.h264") {
  // The name starts at byte 4 and the operation is at byte 265, so a name of up to 260 characters
  // keeps its terminating zero. Operation 1 opens a download, 2 closes it. Bytes 266 and 268 come
  // back as the two numbers of the device's open call.
  Bytes v(270, 0);
  memcpy(v.data() + 4, name, strlen(name));
  v[265] = op;
  v[266] = 1;
  v[268] = 2;
  return v;
}

TEST_F(Core, DownloadPacedOverPassesEndsWithTheTotal) {
  // Twenty full reads of 1472 bytes and one of 1000, 30440 bytes in all. That gives 21 data
  // messages, and the 22nd read finds the end.
  const int kTotal = 20 * 1472 + 1000;
  fakedev::SetDownload(0x31, kTotal);
  fakedev::SetResult("KSTN_OpenDownLoadRecord_Callback", 1);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 338, DownloadReq(1), 339);
  EXPECT_EQ(t.value, (Bytes{1, 0}));
  std::vector<fakedev::Call> open = fakedev::CallsOf("KSTN_OpenDownLoadRecord_Callback");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].texts[0], "/rec/00002.h264");
  EXPECT_EQ(open[0].args, (std::vector<int64_t>{1, 2}));

  Bytes data;
  int messages = 0;
  uint32_t end_total = 0;
  for (;;) {
    Message m;
    ASSERT_EQ(NextReply(&c, &m), ReadStatus::kOk);
    ASSERT_TRUE(m.tlvs_ok);
    if (m.tlvs[0].type == 354) {
      end_total = qmcp::GetLe32(m.tlvs[0].value.data());
      break;
    }
    ASSERT_EQ(m.tlvs.size(), 2u);
    ASSERT_EQ(m.tlvs[0].type, 455);
    ASSERT_EQ(m.tlvs[1].type, 456);
    // The first word of TLV 455 is the offset of this piece, equal to the bytes received so far;
    // the second is the length of the data in TLV 456.
    EXPECT_EQ(qmcp::GetLe32(m.tlvs[0].value.data()), (uint32_t)data.size()) << "the read's word";
    EXPECT_EQ(qmcp::GetLe32(m.tlvs[0].value.data() + 4), m.tlvs[1].value.size());
    data.insert(data.end(), m.tlvs[1].value.begin(), m.tlvs[1].value.end());
    ++messages;
  }
  EXPECT_EQ(messages, 21);
  EXPECT_EQ(end_total, (uint32_t)kTotal);
  ASSERT_EQ(data.size(), (size_t)kTotal);
  for (int i = 0; i < kTotal; ++i) ASSERT_EQ(data[i], fakedev::DownloadByte(i)) << i;
  std::vector<fakedev::Call> reads = fakedev::CallsOf("KSTN_ReadDownLoadRecord_Callback");
  EXPECT_EQ(reads.size(), 22u) << "21 reads with data, one at the end";
  EXPECT_EQ(fakedev::CountOf("KSTN_CloseDownLoadRecord_Callback"), 1);
  // The client's close after the end reports the total again, without a
  // second close of the device's download.
  t = Ask(&c, 338, DownloadReq(2), 354);
  EXPECT_EQ(qmcp::GetLe32(t.value.data()), (uint32_t)kTotal);
  EXPECT_EQ(fakedev::CountOf("KSTN_CloseDownLoadRecord_Callback"), 1);
}

TEST_F(Core, FailedDownloadReadIsNoCompleteDownload) {
  // Reads at offsets 0, 1472, 2944 and 4416 start below 5000 and succeed in full; the next, at
  // 5888, fails. So the client gets 4 * 1472 bytes of the 100000.
  fakedev::SetDownload(0x32, 100000, 5000);
  fakedev::SetResult("KSTN_OpenDownLoadRecord_Callback", 1);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  EXPECT_EQ(Ask(&c, 338, DownloadReq(1), 339).value, (Bytes{1, 0}));
  int bytes = 0;
  for (;;) {
    Message m;
    ASSERT_EQ(NextReplyOrKeepAlive(&c, &m), ReadStatus::kOk);
    // A failed download sends no closing message that could end this loop. The client sends
    // message 49 once it has the four pieces, and the keep-alive that arrives shows that no TLV
    // 354 came before it.
    if (IsKeepAlive(m)) break;
    ASSERT_NE(m.tlvs[0].type, 354) << "no end after a failed read";
    bytes += (int)m.tlvs[1].value.size();
    if (bytes >= 4 * 1472) {
      ASSERT_TRUE(c.Send(Msg(49, {})));
    }
  }
  EXPECT_EQ(bytes, 4 * 1472);
  ASSERT_TRUE(fakedev::WaitForCalls("KSTN_CloseDownLoadRecord_Callback", 1, kWaitMs));
  // The failure already closed the download on the device. The client's own close is still
  // answered, with the bytes that were really sent, and causes no second close there.
  qmcp::Tlv t = Ask(&c, 338, DownloadReq(2), 354);
  EXPECT_EQ(qmcp::GetLe32(t.value.data()), (uint32_t)(4 * 1472));
  EXPECT_EQ(fakedev::CountOf("KSTN_CloseDownLoadRecord_Callback"), 1);
}

TEST_F(Core, DownloadCloseWithoutDownloadClosesNothing) {
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 338, DownloadReq(2), 354);
  EXPECT_EQ(t.value, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(fakedev::CountOf("KSTN_CloseDownLoadRecord_Callback"), 0);
}

// ---------------------------------------------------------------- upgrade

Bytes ChunkMessage(const Bytes &data) {
  Bytes h;
  qmcp::PutLe32(&h, 0);
  qmcp::PutLe32(&h, (uint32_t)data.size());
  qmcp::PutLe32(&h, 0);
  return qmcp::BuildMessage({{455, h}, {456, data}});
}

// The product i * 11 alone repeats every 256 bytes, and a chunk of 204800 bytes is a multiple of
// that, so all chunks would look alike. The quotient shifts the pattern: byte 0 is 0, byte 204800
// is 50, so a repeated or swapped chunk is noticed.
uint8_t FirmwareByte(int i) { return (uint8_t)(i * 11 + i / 4093); }

// Sends firmware bytes [from, to) in messages of at most 4000 bytes.
void SendFirmware(Client *c, int from, int to) {
  // All messages are joined and sent in one go. A full chunk of 204800 bytes takes 52 of them, 51
  // of 4000 bytes and one of 800.
  Bytes stream;
  for (int at = from; at < to; at += 4000) {
    int n = std::min(4000, to - at);
    Bytes d((size_t)n);
    for (int i = 0; i < n; ++i) d[i] = FirmwareByte(at + i);
    Bytes m = ChunkMessage(d);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(c->Send(stream));
}

// The three sizes agree in an upgrade that succeeds; a case that should fail changes one of them
// or has the device refuse a chunk. The final value is the first argument of the device's last
// call: 3 for a completed image, 4 for an abandoned one.
struct UpgradeCase {
  const char *name;
  int size;       // announced by TLV 465
  int sent;       // bytes sent
  int end_size;   // announced by TLV 467
  std::vector<int> chunk_results;
  int want_final;  // 3 or 4
};

TEST_F(Core, FirmwareUpgrade) {
  const int kImage = 2 * 204800 + 1000;
  const UpgradeCase cases[] = {
      {"three chunks", kImage, kImage, kImage, {}, 3},
      {"image of exactly two chunks", 2 * 204800, 2 * 204800, 2 * 204800, {}, 3},
      {"second chunk refused", kImage, kImage, kImage, {1, 0}, 4},
      {"end size disagrees", kImage, kImage, kImage - 10, {}, 4},
      {"fewer bytes than announced", kImage, kImage - 500, kImage - 500, {}, 4},
  };
  for (const UpgradeCase &uc : cases) {
    SCOPED_TRACE(uc.name);
    fakedev::Reset();
    fakedev::SetResult("KSTN_DeviceUpDate_Callback", 1);
    fakedev::SetUpgradeChunkResults(uc.chunk_results);
    p2ptest::TestClock clock;
    Client c, bystander;
    ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
    ASSERT_EQ(Login(&bystander, 4, 3, 0).bytes.size(), 146u);
    qmcp::Tlv t = Ask(&c, 465, Le32((uint32_t)uc.size), 466);
    ASSERT_EQ(t.value.size(), 8u);
    // The answer to the announcement gives the number of bytes to send before waiting for the next
    // acknowledgement, then a 16-bit word that is 1 when the upgrade is accepted.
    EXPECT_EQ(qmcp::GetLe32(t.value.data()), 204800u);
    EXPECT_EQ(qmcp::GetLe16(t.value.data() + 4), 1);

    // Every other session is told the device upgrades and ends.
    Message busy;
    ASSERT_EQ(NextReply(&bystander, &busy), ReadStatus::kOk);
    EXPECT_EQ(busy.tlvs[0].type, 468);

    int at = 0;
    bool refused = false;
    // Only full chunks are acknowledged with TLV 466, so the loop waits once per chunk and stops
    // at a refusal, where the word at offset 4 is 0. A shorter rest, such as the last 1000 bytes
    // of kImage, is sent below without waiting.
    while (at + 204800 <= uc.sent && !refused) {
      SendFirmware(&c, at, at + 204800);
      at += 204800;
      qmcp::Tlv ack = Next(&c, 466);
      ASSERT_EQ(ack.value.size(), 8u);
      refused = qmcp::GetLe16(ack.value.data() + 4) == 0;
      if (!refused) {
        EXPECT_EQ(qmcp::GetLe32(ack.value.data()), 204800u);
      }
    }
    if (!refused && at < uc.sent) SendFirmware(&c, at, uc.sent);
    ASSERT_TRUE(c.Send(Msg(467, Le32((uint32_t)uc.end_size))));
    ASSERT_TRUE(WaitUntil(
        [] {
          for (const fakedev::Call &k : fakedev::CallsOf("KSTN_DeviceUpDate_Callback"))
            if (k.args[0] == 3 || k.args[0] == 4) return true;
          return false;
        },
        kWaitMs));
    std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_DeviceUpDate_Callback");
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front().args[0], 1);
    EXPECT_EQ(calls.front().args[1], uc.size);
    EXPECT_EQ(calls.back().args[0], uc.want_final);
    EXPECT_EQ(calls.back().args[1], uc.end_size);
    int offset = 0;
    // The first device call announces the image and the last reports the outcome; all between must
    // be chunks, in order. Every 997th byte is compared, about 200 per full chunk, at the offset
    // the earlier chunks add up to.
    for (size_t k = 1; k + 1 < calls.size(); ++k) {
      ASSERT_EQ(calls[k].args[0], 2);
      const std::string &d = calls[k].data;
      EXPECT_LE(d.size(), 204800u);
      for (size_t i = 0; i < d.size(); i += 997)
        ASSERT_EQ((uint8_t)d[i], FirmwareByte(offset + (int)i)) << "chunk " << k;
      offset += (int)d.size();
    }
    // Only a completed upgrade must have handed over the whole image; an abandoned one may stop
    // short of it.
    if (uc.want_final == 3) {
      EXPECT_EQ(offset, uc.size);
    }

    // The upgrading session ends; the device is not told anything more.
    c.Close();
    // Moves the test clock instead of waiting in real time for the bystander's session to be
    // ended.
    clock.AdvanceSeconds(4);
    EXPECT_TRUE(bystander.WaitClosed(kReadMs));
    // Gives a second report of the outcome time to show up before the calls are counted against
    // the earlier snapshot.
    usleep(300000);
    EXPECT_EQ(fakedev::CountOf("KSTN_DeviceUpDate_Callback"), (int)calls.size())
        << "the outcome is reported once";
    // Sessions are served normally again.
    Client after;
    ASSERT_EQ(Login(&after, 4, 3, 0).bytes.size(), 146u);
  }
}

TEST_F(Core, UpgradeSessionLostMidwayAbandonsTheUpgrade) {
  fakedev::SetResult("KSTN_DeviceUpDate_Callback", 1);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  Ask(&c, 465, Le32(500000), 466);
  SendFirmware(&c, 0, 204800);
  Next(&c, 466);
  // These 30000 bytes are only part of the second chunk, so the connection is lost with data
  // gathered but not yet due for the device.
  SendFirmware(&c, 204800, 204800 + 30000);
  c.Close();
  ASSERT_TRUE(WaitUntil(
      [] {
        std::vector<fakedev::Call> k = fakedev::CallsOf("KSTN_DeviceUpDate_Callback");
        return !k.empty() && k.back().args[0] == 4;
      },
      kWaitMs));
  // The wait above ends as soon as the last call is an abandon; this count also rules out a
  // completion or another abandon before it.
  int finals = 0;
  for (const fakedev::Call &k : fakedev::CallsOf("KSTN_DeviceUpDate_Callback"))
    finals += k.args[0] == 3 || k.args[0] == 4;
  EXPECT_EQ(finals, 1);
}

// A core destroyed while a client upgrades ends the upgrade as the loss of
// the upgrading session does: the device abandons it once, and the next
// core serves its clients instead of turning them away as upgrading.
TEST_F(Core, DestroyingTheCoreEndsARunningUpgrade) {
  fakedev::SetResult("KSTN_DeviceUpDate_Callback", 1);
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 465, Le32(500000), 466);
  ASSERT_EQ(t.value.size(), 8u);
  ASSERT_EQ(qmcp::GetLe16(t.value.data() + 4), 1) << "the upgrade was not accepted";
  SendFirmware(&c, 0, 30000);

  Restart(kDeviceId);
  // The calls are read without waiting, so the device must have been told by the time Restart
  // returns.
  std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_DeviceUpDate_Callback");
  int abandons = 0;
  for (const fakedev::Call &k : calls) abandons += k.args[0] == 4;
  EXPECT_EQ(abandons, 1) << "the device was not told to abandon the upgrade exactly once";
  EXPECT_EQ(calls.back().args[0], 4);
  EXPECT_TRUE(c.WaitClosed(kReadMs));

  Client after;
  ASSERT_EQ(Login(&after, 4, 3, 0).bytes.size(), 146u) << "the next core's client was refused";
  // A core still in upgrade mode would send TLV 468, as the bystander in FirmwareUpgrade receives.
  EXPECT_TRUE(NothingElse(&after)) << "the next core still upgrades";
  Client another;
  ASSERT_EQ(Login(&another, 4, 3, 0).bytes.size(), 146u);
  EXPECT_TRUE(NothingElse(&another));
  EXPECT_EQ(fakedev::CountOf("KSTN_DeviceUpDate_Callback"), (int)calls.size());
}

// An upgrade that ends while the C2C worker is handing a chunk to the device
// (the core torn down, or the client gone): the device is told to abandon
// the image only once that chunk call has returned, never in parallel with
// it, and no chunk follows the abandon.
TEST_F(Core, UpgradeEndsOnlyAfterTheChunkInTheDevicesHands) {
  for (bool destroy : {true, false}) {
    SCOPED_TRACE(destroy ? "core destroyed" : "client gone");
    fakedev::Reset();
    fakedev::SetResult("KSTN_DeviceUpDate_Callback", 1);
    Client c;
    ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
    qmcp::Tlv t = Ask(&c, 465, Le32(500000), 466);
    ASSERT_EQ(qmcp::GetLe16(t.value.data() + 4), 1) << "the upgrade was not accepted";
    // From now on every device call of the upgrade takes a while.
    fakedev::SetDelayMs("KSTN_DeviceUpDate_Callback", 1500);
    SendFirmware(&c, 0, 204800);
    auto chunk_calls = [] {
      int n = 0;
      for (const fakedev::Call &k : fakedev::CallsOf("KSTN_DeviceUpDate_Callback"))
        n += k.args[0] == 2;
      return n;
    };
    ASSERT_TRUE(p2ptest::WaitUntil([&] { return chunk_calls() == 1; }, 10000))
        << "the chunk never reached the device";

    if (destroy) {
      Restart(kDeviceId);
    } else {
      c.Close();
    }
    ASSERT_TRUE(p2ptest::WaitUntil(
        [] {
          for (const fakedev::Call &k : fakedev::CallsOf("KSTN_DeviceUpDate_Callback"))
            if (k.args[0] == 4) return true;
          return false;
        },
        20000));
    std::vector<fakedev::Call> calls = fakedev::CallsOf("KSTN_DeviceUpDate_Callback");
    // The order of the calls alone would not show an overlap, since an abandon begun during the
    // chunk call is also listed after it; the highest number of calls running at once does.
    EXPECT_EQ(fakedev::MostAtOnce("KSTN_DeviceUpDate_Callback"), 1)
        << "the abandon ran while the chunk was still in the device's hands";
    EXPECT_EQ(calls.back().args[0], 4) << "a chunk followed the abandon";
    EXPECT_EQ(chunk_calls(), 1);
    fakedev::SetDelayMs("KSTN_DeviceUpDate_Callback", 0);
  }
}

TEST_F(Core, UpgradeRefusedByTheDevice) {
  // The device's result is not set to 1 here as in the other upgrade tests, and the request is
  // refused: eight zero bytes, so both the chunk size and the acceptance word are 0.
  Client c;
  ASSERT_EQ(Login(&c, 4, 3, 0).bytes.size(), 146u);
  qmcp::Tlv t = Ask(&c, 465, Le32(1000), 466);
  EXPECT_EQ(t.value, Bytes(8, 0));
  EXPECT_TRUE(NothingElse(&c)) << "no upgrade mode";
}

// Runs the playback window test, the one TEST_P here, once per transport; the TEST_F tests are not
// affected.
INSTANTIATE_TEST_SUITE_P(Transports, CoreOverTransport, P2P_BOTH_TRANSPORTS);

}  // namespace
