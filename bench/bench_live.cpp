// Figures of the live fan-out, printed, not asserted: one channel's main
// stream at 8 Mbit/s and 25 frames per second, entered with
// kstn_sendvideodata, delivered by the core to 1, 4 and 16 logged-in TCP
// clients on loopback.
//   - CPU time of the process per delivered MB, without the receiving
//     clients' own threads (so: the producer, the core's threads and the
//     kernel work they cause), side by side with a baseline that writes the
//     same frame messages to the same number of sockets directly;
//   - frame entry to client receipt latency (median, 99th percentile), for
//     the core and for the baseline;
//   - the session service pass while it serves the clients, seen from
//     outside as the longest wait for the session-manager lock in each
//     120 ms window (the service thread holds that lock for a whole pass),
//     probed after the CPU figures were taken;
//   - peak resident memory while one of two clients has stopped reading;
//   - four clients over SCT beside four over TCP: latency and CPU per
//     delivered MB. The SCT clients share the core's SCT engine (one per
//     process), so the SCT figure also holds the receiving side's engine
//     work (its receive thread, its ACKs); only the readers' own threads
//     are left out, as over TCP.
// Runs in a network namespace of its own when it can get one (else in the
// machine's), on loopback ports 47500 and up (the core) and ports the kernel
// picks (the baseline). The device ID has 4 characters, so the core starts
// none of its cloud services. The core logs on standard output, which is
// silenced; the figures go to standard error.

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tests/core/srv_test_util.h"
#include "core/kstn.h"
#include "core/kstn_internal.h"
#include "core/qm_session.h"
#include "core/qm_sharebuffer.h"
#include "tests/support/fake_device.h"
#include "tests/support/kstn_param.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using bench::NowNs;
using bench::CpuUs;
using srvtest::RssKb;

constexpr int kFps = 25;
constexpr int kGop = 25;
// 8 Mbit/s: one key frame of 160000 bytes and 24 others of 35000 bytes per
// second, 1000000 bytes in all.
constexpr int kKeySize = 160000;
constexpr int kFrameSize = 35000;
constexpr int kMeasureSeconds = 5;
constexpr int kStallSeconds = 10;
constexpr uint16_t kCorePort = 47500;

using srvtest::ConnectLoopback;
using qmcp::SendAll;

// The video frame message as the device sends it: length payload + 24,
// reserved 0, TLV 99 (stream byte 2, sequence, time), TLV 100 or 101 with the
// payload size modulo 65536, the payload.
void PackVideo(std::vector<uint8_t> *m, uint32_t seq, bool key, const uint8_t *p, size_t n) {
  m->clear();
  qmcp::PutBe32(m, (uint32_t)n + 24);
  qmcp::PutLe32(m, 0);
  qmcp::PutLe16(m, 99);
  qmcp::PutLe16(m, 12);
  m->push_back(2);
  m->push_back(0);
  qmcp::PutLe16(m, 0);
  qmcp::PutLe32(m, seq);
  qmcp::PutLe32(m, 0);
  qmcp::PutLe16(m, key ? 100 : 101);
  qmcp::PutLe16(m, (uint16_t)n);
  m->insert(m->end(), p, p + n);
}

// ---------------------------------------------------------------- clients

// Clients count and time what they receive only while measuring; while
// probing they go on reading so that the core keeps serving them.
enum Phase { kWarmUp, kMeasure, kProbe, kDone };

// One receiving client on its own thread. With a login it reads the
// identity notice, logs in to channel 0's main stream (video only) and waits
// for the login reply; then it reads frame messages and takes each frame's
// entry time from the first 8 bytes of its payload.
struct Receiver {
  int fd = -1;
  std::unique_ptr<qmcp::Client> sct;  // an SCT client instead of fd
  bool login = false;
  bool stalled = false;  // logs in, then reads nothing
  std::atomic<bool> ready{false};
  std::atomic<bool> failed{false};
  std::atomic<uint64_t> bytes{0};  // message bytes received while measuring
  std::vector<int64_t> latency_ns;
  int64_t cpu_us = 0;  // own CPU time while measuring
  std::vector<uint8_t> buf;  // receive buffer, allocated before the thread starts
  std::thread thread;
};

bool ReadExact(int fd, uint8_t *p, size_t n, int timeout_ms) {
  int64_t deadline = NowNs() + (int64_t)timeout_ms * 1000000;
  while (n > 0) {
    int left = (int)((deadline - NowNs()) / 1000000);
    if (left <= 0) return false;
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, left) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

bool LogIn(int fd) {
  uint8_t notice[44];
  if (!ReadExact(fd, notice, sizeof notice, 5000)) return false;
  std::vector<uint8_t> req(68, 0);
  memcpy(&req[1], "admin", 5);
  memcpy(&req[33], "admin", 5);
  req[60] = 1;  // channel 0
  req[64] = 0;  // main stream
  req[65] = 0;  // video
  std::vector<uint8_t> msg = qmcp::BuildMessage({{41, req}});
  if (!SendAll(fd, msg.data(), msg.size())) return false;
  // The login reply: its TLV 42 must carry 1.
  for (;;) {
    uint8_t head[4];
    if (!ReadExact(fd, head, 4, 5000)) return false;
    uint32_t n = qmcp::GetBe32(head);
    if (n < 4 || n > (1u << 24)) return false;
    std::vector<uint8_t> body(n);
    if (!ReadExact(fd, body.data(), n, 5000)) return false;
    std::vector<qmcp::Tlv> tlvs;
    if (!qmcp::ParseTlvs(body.data() + 4, n - 4, &tlvs)) continue;
    for (const qmcp::Tlv &t : tlvs)
      if (t.type == 42 && t.value.size() == 4) return qmcp::GetLe32(t.value.data()) == 1;
  }
}

bool LogInSct(qmcp::Client *c) {
  uint8_t notice[44];
  if (c->ReadExact(notice, sizeof notice, 5000) != qmcp::ReadStatus::kOk) return false;
  if (!c->Send(qmcp::BuildMessage({{41, qmcp::LoginValue("admin", "admin", 0, 0, 0)}})))
    return false;
  std::vector<uint8_t> result;
  return qmcp::ReadTlv(c, 42, 4, &result, 5000) && qmcp::GetLe32(result.data()) == 1;
}

void Receive(Receiver *r, const std::atomic<int> *phase) {
  if (r->login && !(r->sct ? LogInSct(r->sct.get()) : LogIn(r->fd))) {
    r->failed = true;
    r->ready = true;
    return;
  }
  r->ready = true;
  if (r->stalled) {
    while (phase->load() != kDone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return;
  }
  std::vector<uint8_t> &buf = r->buf;
  size_t start = 0, end = 0;
  bool measuring = false;
  int64_t cpu0 = 0;
  bool measured = false;
  for (;;) {
    int ph = phase->load();
    if (ph == kMeasure && !measuring && !measured) {
      measuring = true;
      cpu0 = CpuUs(RUSAGE_THREAD);
    } else if (ph != kMeasure && measuring) {
      measuring = false;
      measured = true;
      r->cpu_us = CpuUs(RUSAGE_THREAD) - cpu0;
    }
    if (ph == kDone) break;
    // Complete messages in the buffer.
    while (end - start >= 4) {
      uint32_t n = qmcp::GetBe32(&buf[start]);
      if (4 + (size_t)n > buf.size()) {
        r->failed = true;
        return;
      }
      if (end - start < 4 + (size_t)n) break;
      const uint8_t *m = &buf[start];
      if (measuring) {
        r->bytes += 4 + (uint64_t)n;
        if (n >= 32 && qmcp::GetLe16(m + 8) == 99) {
          int64_t entered;
          memcpy(&entered, m + 28, sizeof entered);
          r->latency_ns.push_back(NowNs() - entered);
        }
      }
      start += 4 + (size_t)n;
    }
    if (start == end) {
      start = end = 0;
    } else if (start > 0 && buf.size() - end < (1 << 20)) {
      memmove(&buf[0], &buf[start], end - start);
      end -= start;
      start = 0;
    }
    ssize_t got;
    if (r->sct) {
      got = r->sct->Receive(&buf[end], buf.size() - end, 20);
      if (got == 0) continue;
    } else {
      pollfd pf{r->fd, POLLIN, 0};
      if (poll(&pf, 1, 20) <= 0) continue;
      got = recv(r->fd, &buf[end], buf.size() - end, 0);
    }
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      r->failed = true;
      break;
    }
    end += (size_t)got;
  }
  if (measuring) r->cpu_us = CpuUs(RUSAGE_THREAD) - cpu0;
}

// ---------------------------------------------------------------- producers

// A frame's payload: entry time (8 bytes, monotonic ns) in front of filler.
struct FrameSource {
  std::vector<uint8_t> key = std::vector<uint8_t>(kKeySize, 0x5A);
  std::vector<uint8_t> other = std::vector<uint8_t>(kFrameSize, 0xA5);
  // The payload of frame i, stamped now.
  std::vector<uint8_t> &Next(int i, bool *is_key) {
    *is_key = i % kGop == 0;
    std::vector<uint8_t> &f = *is_key ? key : other;
    int64_t now = NowNs();
    memcpy(f.data(), &now, sizeof now);
    return f;
  }
};

// Calls emit(i) 25 times a second until stop is set.
template <typename F>
void Paced(const std::atomic<bool> *stop, F emit) {
  const int64_t period = 1000000000 / kFps;
  int64_t next = NowNs();
  for (int i = 0; !stop->load(); ++i) {
    emit(i);
    next += period;
    int64_t wait = next - NowNs();
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
  }
}

// ---------------------------------------------------------------- measurement

struct Figures {
  bool ok = false;
  int clients = 0;
  double mb = 0;           // delivered, all clients together
  double cpu_ms = 0;       // process minus the clients' threads
  double median_ms = 0, p99_ms = 0;
  uint64_t frames = 0;     // latency samples
  uint64_t refused = 0;    // frames the core did not take (producer side)
  int lost = 0;            // clients whose connection failed or broke
  // Longest manager-lock wait per 120 ms window, in microseconds.
  double pass_median_us = 0, pass_p90_us = 0, pass_max_us = 0;
};

// The longest wait for the session-manager lock in each 120 ms window.
std::vector<double> LockWaits(int seconds) {
  std::vector<double> window_max;
  int64_t end = NowNs() + (int64_t)seconds * 1000000000;
  while (NowNs() < end) {
    int64_t window_end = NowNs() + 120000000;
    double worst = 0;
    while (NowNs() < window_end) {
      int64_t t0 = NowNs();
      if (!sesmgr_instance(QM_OP_LOCK, nullptr, nullptr)) return window_max;
      double w = (double)(NowNs() - t0) / 1000.0;
      sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
      worst = std::max(worst, w);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    window_max.push_back(worst);
  }
  return window_max;
}

void Percentiles(std::vector<int64_t> v, Figures *f) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  f->median_ms = (double)bench::Percentile(v, 50) / 1e6;
  f->p99_ms = (double)bench::Percentile(v, 99) / 1e6;
  f->frames = v.size();
}

void StartReceivers(std::vector<Receiver> &rs, std::atomic<int> *phase) {
  for (Receiver &r : rs) {
    if (!r.stalled) r.buf.assign(4 << 20, 0);
    r.thread = std::thread(Receive, &r, phase);
  }
}

bool WaitReady(std::vector<Receiver> &rs) {
  for (Receiver &r : rs) {
    while (!r.ready.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (r.failed.load()) return false;
  }
  return true;
}

Figures Collect(std::vector<Receiver> &rs, int64_t process_cpu_us) {
  Figures f;
  f.clients = (int)rs.size();
  int64_t clients_cpu = 0;
  uint64_t bytes = 0;
  std::vector<int64_t> lat;
  for (Receiver &r : rs) {
    if (r.failed.load()) ++f.lost;
    clients_cpu += r.cpu_us;
    bytes += r.bytes.load();
    lat.insert(lat.end(), r.latency_ns.begin(), r.latency_ns.end());
  }
  f.mb = (double)bytes / 1e6;
  f.cpu_ms = (double)(process_cpu_us - clients_cpu) / 1000.0;
  Percentiles(lat, &f);
  f.ok = bytes > 0;
  return f;
}

// One channel.
KstnInitParam Param(uint16_t port) { return p2ptest::KstnParam(port, "LIVE", 16, 1); }

// The core: frames entered with kstn_sendvideodata, n logged-in clients
// over TCP or over SCT.
Figures CoreFanOut(int n, qmcp::Transport transport = qmcp::Transport::kTcp) {
  Figures f;
  f.clients = n;
  fakedev::Reset();
  KstnInitParam p = Param(kCorePort);
  if (kstn_init(&p) != 0) {
    fprintf(stderr, "core, %d clients: kstn_init failed\n", n);
    return f;
  }
  uint16_t port = kstn_bound_tcp_port();
  std::atomic<int> phase{kWarmUp};
  std::vector<Receiver> rs(n);
  bool connected = true;
  uint16_t sct_port = srvtest::SctPort();
  for (Receiver &r : rs) {
    r.login = true;
    if (transport == qmcp::Transport::kSct) {
      r.sct.reset(new qmcp::Client);
      if (sct_port == 0 || !r.sct->ConnectSct("127.0.0.1", sct_port)) connected = false;
    } else {
      r.fd = ConnectLoopback(port);
      if (r.fd < 0) connected = false;
    }
  }
  if (connected) StartReceivers(rs, &phase);
  bool ready = connected && WaitReady(rs);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> refused{0};
  std::thread producer;
  if (ready) {
    producer = std::thread([&] {
      FrameSource src;
      Paced(&stop, [&](int i) {
        bool key;
        std::vector<uint8_t> &fr = src.Next(i, &key);
        if (kstn_sendvideodata(0, 0, key, fr.data(), (int)fr.size()) == 0) ++refused;
      });
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int64_t cpu0 = CpuUs(RUSAGE_SELF);
    phase = kMeasure;
    std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
    int64_t cpu1 = CpuUs(RUSAGE_SELF);
    phase = kProbe;
    std::vector<double> waits = LockWaits(3);
    phase = kDone;
    for (Receiver &r : rs) r.thread.join();
    f = Collect(rs, cpu1 - cpu0);
    stop = true;
    producer.join();
    f.refused = refused.load();
    if (!waits.empty()) {
      std::sort(waits.begin(), waits.end());
      f.pass_median_us = waits[waits.size() / 2];
      f.pass_p90_us = waits[(waits.size() * 9) / 10];
      f.pass_max_us = waits.back();
    }
  } else {
    phase = kDone;
    for (Receiver &r : rs)
      if (r.thread.joinable()) r.thread.join();
    fprintf(stderr, "core, %d clients: %s\n", n,
            connected ? "no login reply with result 1 (login and live path not served)"
                      : "cannot connect");
  }
  for (Receiver &r : rs) {
    if (r.fd >= 0) close(r.fd);
    if (r.sct) r.sct->Close();  // before the core stops the engine
  }
  kstn_destroy();
  return f;
}

// The baseline: the same frame messages, packed once per frame and written
// to n sockets directly (blocking writes, one socket after the other).
Figures DirectFanOut(int n) {
  Figures f;
  f.clients = n;
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (lfd < 0 || bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 32) != 0 ||
      getsockname(lfd, (sockaddr *)&a, &l) != 0) {
    fprintf(stderr, "direct, %d clients: cannot listen\n", n);
    if (lfd >= 0) close(lfd);
    return f;
  }
  std::atomic<int> phase{kWarmUp};
  std::vector<Receiver> rs(n);
  std::vector<int> senders;
  for (Receiver &r : rs) {
    r.fd = ConnectLoopback(ntohs(a.sin_port));
    int s = accept(lfd, nullptr, nullptr);
    if (r.fd < 0 || s < 0) {
      fprintf(stderr, "direct, %d clients: cannot connect\n", n);
      phase = kDone;
      for (Receiver &x : rs)
        if (x.fd >= 0) close(x.fd);
      for (int fd : senders) close(fd);
      close(lfd);
      return f;
    }
    senders.push_back(s);
  }
  StartReceivers(rs, &phase);
  WaitReady(rs);
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    FrameSource src;
    std::vector<uint8_t> msg;
    msg.reserve(kKeySize + 28);
    Paced(&stop, [&](int i) {
      bool key;
      std::vector<uint8_t> &fr = src.Next(i, &key);
      PackVideo(&msg, (uint32_t)i + 1, key, fr.data(), fr.size());
      for (int s : senders) SendAll(s, msg.data(), msg.size());
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int64_t cpu0 = CpuUs(RUSAGE_SELF);
  phase = kMeasure;
  std::this_thread::sleep_for(std::chrono::seconds(kMeasureSeconds));
  phase = kDone;
  for (Receiver &r : rs) r.thread.join();
  f = Collect(rs, CpuUs(RUSAGE_SELF) - cpu0);
  stop = true;
  // The receivers are gone: close the senders so that a blocked write ends.
  for (int fd : senders) shutdown(fd, SHUT_RDWR);
  producer.join();
  for (int fd : senders) close(fd);
  for (Receiver &r : rs) close(r.fd);
  close(lfd);
  return f;
}

void PrintFanOut(const Figures &core, const Figures &direct) {
  auto per_mb = [](const Figures &f) { return f.mb > 0 ? f.cpu_ms / f.mb : 0.0; };
  if (core.lost || direct.lost)
    fprintf(stderr, "   (clients lost on the way: core %d, direct %d)\n", core.lost, direct.lost);
  fprintf(stderr, "%2d client(s)  ", core.clients);
  if (core.ok) {
    fprintf(stderr,
            "core:   %6.1f MB  %7.2f ms CPU/MB  latency median %7.2f  p99 %7.2f ms"
            "  (%llu frames; %llu refused at entry)\n"
            "              service pass (longest manager-lock wait per 120 ms): median %.0f  "
            "p90 %.0f  max %.0f us\n",
            core.mb, per_mb(core), core.median_ms, core.p99_ms, (unsigned long long)core.frames,
            (unsigned long long)core.refused, core.pass_median_us, core.pass_p90_us,
            core.pass_max_us);
  } else {
    fprintf(stderr, "core: not measured\n");
  }
  if (direct.ok) {
    fprintf(stderr,
            "              direct: %6.1f MB  %7.2f ms CPU/MB  latency median %7.2f  p99 %7.2f ms"
            "  (%llu frames)\n",
            direct.mb, per_mb(direct), direct.median_ms, direct.p99_ms,
            (unsigned long long)direct.frames);
  } else {
    fprintf(stderr, "              direct: not measured\n");
  }
}

// Two clients of the core, one of which logs in and then reads nothing (a
// small receive buffer, so its socket fills at once). Resident memory is
// sampled every 50 ms.
void StalledClient() {
  fakedev::Reset();
  KstnInitParam p = Param(kCorePort + 1);
  if (kstn_init(&p) != 0) {
    fprintf(stderr, "stalled client: kstn_init failed\n");
    return;
  }
  uint16_t port = kstn_bound_tcp_port();
  std::atomic<int> phase{kWarmUp};
  std::vector<Receiver> rs(2);
  rs[0].fd = ConnectLoopback(port);
  rs[1].fd = ConnectLoopback(port, 4096);
  rs[0].login = rs[1].login = true;
  rs[1].stalled = true;
  bool ready = rs[0].fd >= 0 && rs[1].fd >= 0;
  if (ready) {
    StartReceivers(rs, &phase);
    ready = WaitReady(rs);
  }
  if (!ready) {
    phase = kDone;
    for (Receiver &r : rs)
      if (r.thread.joinable()) r.thread.join();
    fprintf(stderr, "stalled client: not measured (no login reply with result 1)\n");
  } else {
    long rss_before = RssKb();
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> refused{0};
    std::thread producer([&] {
      FrameSource src;
      Paced(&stop, [&](int i) {
        bool key;
        std::vector<uint8_t> &fr = src.Next(i, &key);
        if (kstn_sendvideodata(0, 0, key, fr.data(), (int)fr.size()) == 0) ++refused;
      });
    });
    phase = kMeasure;
    long peak = rss_before;
    int64_t end = NowNs() + (int64_t)kStallSeconds * 1000000000;
    while (NowNs() < end) {
      peak = std::max(peak, RssKb());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    phase = kDone;
    for (Receiver &r : rs) r.thread.join();
    stop = true;
    producer.join();
    // What is waiting for the stalled client, and whether the core gave up
    // on it (end of stream or reset after the queued bytes).
    uint64_t queued = 0;
    bool closed = false;
    uint8_t sink[65536];
    for (;;) {
      pollfd pf{rs[1].fd, POLLIN, 0};
      if (poll(&pf, 1, 200) <= 0) break;
      ssize_t got = recv(rs[1].fd, sink, sizeof sink, 0);
      if (got <= 0) {
        closed = true;
        break;
      }
      queued += (uint64_t)got;
    }
    fprintf(stderr,
            "stalled client: resident memory %ld KiB before, peak %ld KiB (+%ld KiB) over %d s; "
            "the reading client got %.1f MB, %llu frames refused at entry; %.1f MB were queued "
            "for the stalled one, whose session %s\n",
            rss_before, peak, peak - rss_before, kStallSeconds, (double)rs[0].bytes.load() / 1e6,
            (unsigned long long)refused.load(), (double)queued / 1e6,
            closed ? "the core closed" : "was still open");
  }
  for (Receiver &r : rs)
    if (r.fd >= 0) close(r.fd);
  kstn_destroy();
}

}  // namespace

int main() {
  // The core logs every step on standard output.
  if (!bench::StartBenchmark(true)) return 1;
  // First, while the heap is still small: memory with a stalled client.
  StalledClient();
  fprintf(stderr, "live fan-out, one channel at 8 Mbit/s and %d fps, %d s per figure "
                  "(CPU: the process without the receiving clients' threads)\n",
          kFps, kMeasureSeconds);
  for (int n : {1, 4, 16}) {
    Figures core = CoreFanOut(n);
    Figures direct = DirectFanOut(n);
    PrintFanOut(core, direct);
  }
  fprintf(stderr, "live over SCT beside TCP, 4 clients of one channel at 8 Mbit/s "
                  "(SCT CPU includes the receiving side's SCT engine)\n");
  for (qmcp::Transport t : {qmcp::Transport::kTcp, qmcp::Transport::kSct}) {
    Figures f = CoreFanOut(4, t);
    const char *name = t == qmcp::Transport::kSct ? "SCT" : "TCP";
    if (!f.ok) {
      fprintf(stderr, "  %s: no figures (%d clients lost)\n", name, f.lost);
      continue;
    }
    fprintf(stderr,
            "  %s:  %6.1f MB  %7.2f ms CPU/MB  latency median %7.2f  p99 %7.2f ms  (%llu frames; "
            "%llu refused at entry; %d clients lost)\n",
            name, f.mb, f.mb > 0 ? f.cpu_ms / f.mb : 0.0, f.median_ms, f.p99_ms,
            (unsigned long long)f.frames, (unsigned long long)f.refused, f.lost);
  }
  return 0;
}
