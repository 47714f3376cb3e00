// Client sessions over SCT through a running core (kstn_init with the fake
// device) and SCT clients of the client library on loopback:
//   - admission: sixteen sessions logged in over SCT, the seventeenth is
//     refused with the too-many-sessions reply over either transport; a
//     full manager of sessions that never logged in gives the oldest's place
//     to a newcomer;
//   - TCP and SCT sessions side by side, both receiving live video;
//   - the SCT-only steps of the session code: the send fill that
//     session_afterwrite reads, the send-buffer sizes the handlers set;
//   - the engine's life: start/stop cycles of the core with SCT sessions
//     open, kstn_destroy with live video running over SCT, and the SCT
//     sessions that the core closes after its engine stopped.
//
// The clients use the core's own SCT engine (one per process: the core's
// SCT listening server starts and stops it); every client is opened after
// kstn_init, so the core's stop only ends their connections.

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_session.h"
#include "core/qm_udpserver.h"
#include "sct/sct_api.h"
#include "sct/sct_wire.h"
#include "tests/core/e2e_fixture.h"
#include "tests/core/srv_test_util.h"
#include "tests/support/output_capture.h"
#include "tests/support/threads.h"

namespace {

using namespace e2e;
using qmcp::Transport;

const char kIdleIp[] = "127.0.0.5";
const char kClientIp[] = "127.0.0.2";

// Runs f on the session whose peer port is port (the client's local port)
// under the manager lock; false when there is none.
template <typename F>
bool WithPeerSession(int port, F f) {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return false;
  QMConnection *found = nullptr;
  for (QMConnection *s = m->head.next; s != &m->head && !found; s = s->next)
    if (s->port == port) found = s;
  if (found) f(found);
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return found != nullptr;
}

// The SCT socket ID of the client's session in the core; 0 when none.
int SessionHandle(const Client &c) {
  int handle = 0;
  WithPeerSession(c.local_port(), [&](QMConnection *s) {
    if (s->type == SESSION_TYPE_SCT) handle = s->handle;
  });
  return handle;
}

// The send buffer of an SCT socket as the option reads it; -1 when it
// cannot be read.
int SendBuffer(int id) {
  int v = 0;
  return SCTGetOption(id, SCT_OPT_SNDBUF, &v) == 1 ? v : -1;
}

// What the option reads back after a set to bytes: whole packets of 1432
// payload bytes (the default packet size).
int AsPackets(int64_t bytes) { return (int)(bytes / 1432) * 1432; }

class SctSessions : public Core {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    fakedev::Reset();
    transport_ = Transport::kSct;
  }

  void StartWith(int max_sessions) {
    KstnInitParam p = p2ptest::KstnParam(kPort, kDeviceId, (uint8_t)max_sessions);
    ASSERT_EQ(kstn_init(&p), 0);
    port_ = kstn_bound_tcp_port();
    sct_port_ = srvtest::SctPort();
    ASSERT_GT(sct_port_, 0) << "the core runs without its SCT listening server";
  }

  // A core and one client logged in over SCT; the SCT socket ID of its
  // session in the core.
  void StartWithOneSctLogin(Client *c, int *handle) {
    ASSERT_NO_FATAL_FAILURE(StartWith(16));
    ASSERT_EQ(LogInFrom(c, Transport::kSct, kClientIp), 1);
    *handle = SessionHandle(*c);
    ASSERT_GT(*handle, 0);
  }

  // Connects from ip over the transport and takes the identity notice.
  bool OpenFrom(Client *c, Transport t, const char *ip) {
    std::string gid;
    return c->Connect(t, "127.0.0.1", t == Transport::kSct ? sct_port_ : port_, ip) &&
           c->ReadGidNotice(&gid, nullptr, kReadMs) && gid == kDeviceId;
  }

  // A whole login (mode and data type as given, channel 2) from ip; the
  // login result, or -1 when the session failed before its reply.
  int LogInFrom(Client *c, Transport t, const char *ip, uint8_t mode = 3,
                uint8_t data_type = 0) {
    return qmcp::LogIn(c, "127.0.0.1", t == Transport::kSct ? sct_port_ : port_,
                       LoginValue(4, mode, data_type), kReadMs, ip, t);
  }
};

// ---------------------------------------------------------------- admission

class SctFullManager : public SctSessions, public ::testing::WithParamInterface<Transport> {};

TEST_P(SctFullManager, SixteenLoggedInTheSeventeenthIsRefused) {
  StartWith(16);
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 0; i < 16; ++i) {
    in.emplace_back(new Client);
    ASSERT_EQ(LogInFrom(in.back().get(), Transport::kSct, kIdleIp), 1) << "client " << i;
  }
  // Every place is held by a logged-in session: the newcomer, over either
  // transport, gets the too-many-sessions reply whole, then the end.
  Client newcomer;
  ASSERT_TRUE(newcomer.Connect(GetParam(), "127.0.0.1",
                               GetParam() == Transport::kSct ? sct_port_ : port_, kClientIp));
  Bytes reply(16);
  ASSERT_EQ(newcomer.ReadExact(reply.data(), reply.size(), kReadMs), ReadStatus::kOk);
  EXPECT_EQ(reply, srvtest::TooManySessionsReply());
  size_t more = 99;
  EXPECT_TRUE(newcomer.WaitClosed(kReadMs, &more));
  EXPECT_EQ(more, 0u) << "nothing after the reply";
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(NothingElse(in[i].get())) << "client " << i;
}

INSTANTIATE_TEST_SUITE_P(Newcomer, SctFullManager, P2P_BOTH_TRANSPORTS);

TEST_F(SctSessions, IdleSctSessionsGiveTheirPlacesToNewClients) {
  StartWith(16);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.emplace_back(new Client);
    ASSERT_TRUE(OpenFrom(idle.back().get(), Transport::kSct, kIdleIp)) << "idle client " << i;
  }
  // The manager is full of SCT sessions that never log in: a real client
  // still logs in, and the oldest idle session is closed without a reply.
  Client real;
  ASSERT_EQ(LogInFrom(&real, Transport::kSct, kClientIp), 1);
  size_t got = 99;
  EXPECT_TRUE(idle[0]->WaitClosed(kReadMs, &got));
  EXPECT_EQ(got, 0u) << "an evicted session gets no reply";

  // A newcomer over TCP takes the next oldest idle place, never the
  // logged-in client's.
  Client again;
  ASSERT_TRUE(OpenFrom(&again, Transport::kTcp, kIdleIp));
  EXPECT_TRUE(idle[1]->WaitClosed(kReadMs, &got));
  EXPECT_EQ(got, 0u);
  for (int i = 2; i < 16; ++i) EXPECT_TRUE(idle[i]->QuietFor(0)) << "idle client " << i;
  EXPECT_TRUE(NothingElse(&real)) << "the logged-in client was cut off";
}

// ---------------------------------------------------------------- both at once

// Reads frame messages until the video frame of index last (or the
// deadline); the video payload indices in arrival order.
std::vector<uint32_t> ReadVideoUntil(Client *c, uint32_t last, bool *intact) {
  std::vector<uint32_t> got;
  int64_t end = MonoMs() + p2ptest::ScaledMs(20000);
  while (MonoMs() < end && (got.empty() || got.back() < last)) {
    Message m;
    ReadStatus st = c->ReadMessage(&m, 2000);
    if (st == ReadStatus::kTimeout) continue;
    if (st != ReadStatus::kOk) break;
    if (!IsFrame(m)) continue;
    Frame f = ParseFrame(m);
    if (!f.ok || !f.video) continue;
    uint32_t idx = qmcp::GetLe32(f.payload.data());
    size_t len = 300 + (idx * 131) % 9000;
    if (f.payload != Payload(idx, len, 5)) *intact = false;
    got.push_back(idx);
  }
  return got;
}

TEST_F(SctSessions, TcpAndSctSessionsWatchLiveAtOnce) {
  StartWith(16);
  Client tcp, sct;
  ASSERT_EQ(LogInFrom(&tcp, Transport::kTcp, kClientIp, 0, 0), 1);
  ASSERT_EQ(LogInFrom(&sct, Transport::kSct, kClientIp, 0, 0), 1);
  const uint32_t kFrames = 60;
  std::atomic<bool> stop{false};
  std::thread video([&] {
    for (uint32_t i = 1; i <= kFrames && !stop.load(); ++i) {
      Bytes p = Payload(i, 300 + (i * 131) % 9000, 5);
      kstn_sendvideodata(2, 0, i % 10 == 0 ? 1 : 0, p.data(), (int)p.size());
      usleep(20000);
    }
  });
  bool tcp_intact = true, sct_intact = true;
  std::vector<uint32_t> over_sct;
  std::thread reader([&] { over_sct = ReadVideoUntil(&sct, kFrames, &sct_intact); });
  std::vector<uint32_t> over_tcp = ReadVideoUntil(&tcp, kFrames, &tcp_intact);
  reader.join();
  stop.store(true);
  video.join();
  for (const std::vector<uint32_t> *got : {&over_tcp, &over_sct}) {
    SCOPED_TRACE(got == &over_tcp ? "TCP" : "SCT");
    ASSERT_FALSE(got->empty());
    EXPECT_EQ(got->front() % 10, 0u) << "from a key frame on";
    EXPECT_EQ(got->back(), kFrames);
    for (size_t k = 1; k < got->size(); ++k) EXPECT_EQ((*got)[k], (*got)[k - 1] + 1);
  }
  EXPECT_TRUE(tcp_intact);
  EXPECT_TRUE(sct_intact);
}

// ---------------------------------------------------------------- SCT-only steps

TEST_F(SctSessions, AfterwriteReadsTheSendFill) {
  Client c;
  int handle = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithOneSctLogin(&c, &handle));
  auto afterwrite = [&] {
    int r = 0;
    EXPECT_TRUE(WithPeerSession(c.local_port(), [&](QMConnection *s) { r = session_afterwrite(s); }));
    return r;
  };
  EXPECT_EQ(afterwrite(), 1) << "an empty send queue takes more";

  // The client reads nothing: once its receive window is full, the
  // session's send queue stays full.
  Bytes chunk(14320, 0x5A);
  int64_t queued = 0;
  int fill = 0;
  int64_t end = MonoMs() + p2ptest::ScaledMs(20000);
  while (MonoMs() < end) {
    int r = SCTSendTimeOut(handle, chunk.data(), (int)chunk.size(), 70);
    if (r > 0) queued += r;
    ASSERT_NE(r, 0) << "the session's SCT socket went away";
    // Full after its retries, with the client's whole window (1000
    // packets) taken: nothing can drain it any more.
    if (r < 0 && queued >= 1000 * 1432 && SCTGetOption(handle, SCT_OPT_SNDFILL, &fill) == 1 &&
        fill >= 100)
      break;
  }
  ASSERT_GE(fill, 100) << "the send queue never filled";
  p2ptest::OutputCapture out;
  EXPECT_EQ(afterwrite(), -1) << "a full send queue takes nothing more";
  std::string log = out.Stop();
  EXPECT_NE(log.find("session_afterwrite:"), std::string::npos) << log;
  EXPECT_NE(log.find(": sndbufpct=" + std::to_string(fill) + "\n"), std::string::npos) << log;
}

TEST_F(SctSessions, HandlersSizeTheSendBufferForTheirWork) {
  StartWith(16);
  // Login only leaves the default; a playback-only login and a playback
  // open set their sizes.
  Client plain;
  ASSERT_EQ(LogInFrom(&plain, Transport::kSct, kClientIp, 3, 0), 1);
  EXPECT_EQ(SendBuffer(SessionHandle(plain)), 21 * 1432) << "the default";

  Client vod;
  ASSERT_EQ(LogInFrom(&vod, Transport::kSct, kClientIp, 2, 0), 1);
  int vod_handle = SessionHandle(vod);
  ASSERT_GT(vod_handle, 0);
  EXPECT_TRUE(WaitUntil([&] { return SendBuffer(vod_handle) == AsPackets(256000); }, kWaitMs))
      << SendBuffer(vod_handle);
  Bytes name(4 + 8, 0);
  memcpy(name.data() + 4, "/rec/a", 6);
  ASSERT_EQ(Ask(&vod, 336, name, 1000).value.at(0), 1);
  EXPECT_EQ(SendBuffer(vod_handle), AsPackets(409600));

  // Live: (video bitrate / 8 + the audio format's second word x 1024) x 2,
  // with the formats the login reply carries.
  for (uint8_t data_type : {0, 2}) {
    SCOPED_TRACE(data_type == 2 ? "video and audio" : "video alone");
    Client live;
    ASSERT_TRUE(live.Connect(Transport::kSct, "127.0.0.1", sct_port_, kClientIp));
    ASSERT_TRUE(live.ReadGidNotice(nullptr, nullptr, kReadMs));
    ASSERT_TRUE(live.Send(Msg(41, LoginValue(4, 0, data_type))));
    Message m;
    ASSERT_EQ(NextReply(&live, &m), ReadStatus::kOk);
    const qmcp::Tlv *info = Find(m, 203);
    ASSERT_TRUE(info && info->value.size() >= 28);
    uint32_t video_bitrate = qmcp::GetLe32(info->value.data() + 8);
    uint32_t audio_word = qmcp::GetLe32(info->value.data() + 24);
    if (data_type == 0) {
      EXPECT_EQ(audio_word, 0u) << "no audio format without audio";
    }
    int64_t want = ((int64_t)video_bitrate / 8 + (int64_t)audio_word * 1024) * 2;
    ASSERT_GT(want, 31504) << "a size the option takes";
    EXPECT_EQ(SendBuffer(SessionHandle(live)), AsPackets(want));
  }
}

// ---------------------------------------------------------------- engine life

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kCountsHeap = false;  // the sanitizers' allocators count elsewhere
#else
const bool kCountsHeap = true;
#endif

size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Cycles of the start/stop test: P2P_SCT_CORE_CYCLES, else 120 (about a
// minute natively: a cycle whose sessions are admitted waits for the
// acceptor's pace).
int Cycles() {
  const char *v = getenv("P2P_SCT_CORE_CYCLES");
  int n = v ? atoi(v) : 0;
  return n > 0 ? n : 120;
}

TEST_F(SctSessions, StartStopCyclesWithSctSessionsLeaveNothingBehind) {
  auto cycle = [&](int i) {
    // The fake device logs every callback of the admitted sessions; this
    // test reads none of them, and a log kept over all cycles would be the
    // growth that the heap check below measures.
    fakedev::ClearCalls();
    StartWith(16);
    if (HasFatalFailure()) return;
    // SCT connections open when the core stops. Every fifth cycle their
    // sessions are admitted first, one logged in and one not (the
    // acceptor takes a connection at most every 200 ms, which is what a
    // cycle's time goes to).
    Client in, waiting;
    if (i % 5 == 0) {
      ASSERT_EQ(LogInFrom(&in, Transport::kSct, kClientIp), 1) << "cycle " << i;
      ASSERT_TRUE(OpenFrom(&waiting, Transport::kSct, kIdleIp)) << "cycle " << i;
    } else {
      ASSERT_TRUE(in.Connect(Transport::kSct, "127.0.0.1", sct_port_, kClientIp)) << i;
      ASSERT_TRUE(waiting.Connect(Transport::kSct, "127.0.0.1", sct_port_, kIdleIp)) << i;
    }
    kstn_destroy();
    EXPECT_TRUE(in.WaitClosed(kReadMs)) << "cycle " << i << ": the engine stopped";
  };
  // A first cycle brings up what lives as long as the process (the
  // allocator's arenas, the clients' static state).
  for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  int fds = srvtest::CountFds();
  int threads = p2ptest::ThreadCount();
  size_t heap = HeapInUse();
  const int n = Cycles();
  for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
  EXPECT_TRUE(WaitUntil([&] { return srvtest::CountFds() <= fds; }, kWaitMs))
      << srvtest::CountFds() << " descriptors, " << fds << " before";
  EXPECT_LE(p2ptest::ThreadCountSettled(threads), threads);
  if (kCountsHeap) {
    size_t now = HeapInUse();
    // Well below a leak of one small record per cycle.
    EXPECT_LE(now, heap + 64 * 1024) << "heap grew by " << (long)(now - heap) << " bytes in "
                                     << n << " cycles";
  }
}

TEST_F(SctSessions, DestroyWithLiveOverSctReturns) {
  StartWith(16);
  const int kClients = 4;
  std::vector<std::unique_ptr<Client>> viewers;
  for (int i = 0; i < kClients; ++i) {
    viewers.emplace_back(new Client);
    ASSERT_EQ(LogInFrom(viewers.back().get(), Transport::kSct, kClientIp, 0, 0), 1);
  }
  // Frames of about 8 Mbit/s at 25 frames a second, read by every viewer.
  std::atomic<bool> stop{false};
  std::atomic<int> frames{0};
  std::thread video([&] {
    for (uint32_t i = 1; !stop.load(); ++i) {
      Bytes p = Payload(i, 40000, 3);
      if (kstn_sendvideodata(2, 0, i % 25 == 1 ? 1 : 0, p.data(), (int)p.size()) < 0) break;
      usleep(40000);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> closed{0};
  for (auto &v : viewers) {
    Client *c = v.get();
    readers.emplace_back([c, &frames, &closed] {
      for (;;) {
        Message m;
        ReadStatus st = c->ReadMessage(&m, 1000);
        if (st == ReadStatus::kClosed) break;
        if (st == ReadStatus::kOk && IsFrame(m)) frames.fetch_add(1);
      }
      closed.fetch_add(1);
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return frames.load() >= 8 * kClients; }, kWaitMs))
      << "live video is not running";
  std::atomic<bool> done{false};
  std::thread destroyer([&] {
    kstn_destroy();
    done.store(true);
  });
  bool returned = WaitUntil([&] { return done.load(); }, 20000);
  EXPECT_TRUE(returned) << "kstn_destroy hangs with SCT sessions mid-transfer";
  destroyer.join();
  stop.store(true);
  video.join();
  EXPECT_TRUE(WaitUntil([&] { return closed.load() == kClients; }, kWaitMs))
      << "a viewer still reads after the engine stopped";
  for (std::thread &t : readers) t.join();
}

// True when the datagram is an SCT shutdown.
bool IsShutdown(const uint8_t *d, ssize_t n) {
  if (n < SCT_SHORT_CTRL_SIZE) return false;
  uint32_t w0 = ((uint32_t)d[0] << 24) | ((uint32_t)d[1] << 16) | ((uint32_t)d[2] << 8) | d[3];
  return (w0 & 0x80000000u) && ((w0 >> 16) & 0x7FFF) == SCT_CTRL_SHUTDOWN;
}

TEST_F(SctSessions, SessionsClosedAfterTheEngineStoppedSendNothing) {
  Client c;
  int handle = 0;
  ASSERT_NO_FATAL_FAILURE(StartWithOneSctLogin(&c, &handle));
  // The core stops its SCT listening server (and with it the engine)
  // before it closes its sessions: those closes find no engine.
  kstn_destroy();
  int fd = c.udp_fd();
  ASSERT_GE(fd, 0);
  uint8_t d[2048];
  ssize_t n;
  int shutdowns = 0;
  while ((n = recv(fd, d, sizeof d, MSG_DONTWAIT)) > 0) shutdowns += IsShutdown(d, n);
  EXPECT_EQ(shutdowns, 0) << "a session closed after the engine stopped sent its shutdown";

  // The session calls on an SCT socket of a stopped engine: 0, at once.
  int id = handle;
  EXPECT_EQ(udp_server_close_client(&id), 0);
  EXPECT_EQ(id, handle) << "the ID is left as it was";
  EXPECT_EQ(udp_server_send_timeout(handle, d, 16, 0), 0);
  EXPECT_EQ(udp_server_recv_timeout(handle, d, sizeof d, 0), 0);
  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  info.type = SESSION_TYPE_SCT;
  info.handle = handle;
  session_full_process(info);
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a datagram after the engine stopped";
}

}  // namespace
