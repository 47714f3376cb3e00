// SCT figures, printed, never asserted:
//  - goodput on loopback through the engine with a large send buffer,
//    beside the design cap (4000 packets/s x 1432 bytes = 5.73 MB/s), and
//    the datagrams put on the wire per delivered packet;
//  - in the deterministic simulation at 5 % loss, the window-respecting
//    sender beside the sender as first written (no window), for two send
//    buffers and two delays: goodput in protocol time and duplicates;
//  - the window-respecting sender once more with a receive window of 8000
//    packets at both ends in place of the protocol's 1000: not a form the
//    peers use, only where the limit at 5 % loss lies.
// P2P_BENCH_SCT_SECONDS sets the loopback run (default 5 s).

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench_util.h"
#include "sct/sct.h"
#include "sct/sct_api.h"
#include "sct/sct_internal.h"
#include "tests/sct/sct_testkit.h"

namespace {

constexpr double kCapMBps = 4000.0 * 1432 / 1e6;

int UdpOn(int *port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = scttest::Addr("127.0.0.1", 0);
  bind(fd, (sockaddr *)&a, sizeof a);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// UDP datagrams sent in this network namespace so far.
long OutDatagrams() {
  std::ifstream in("/proc/net/snmp");
  std::string header, values;
  while (std::getline(in, header) && std::getline(in, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream h(header), v(values);
    std::string name, value;
    while (h >> name && v >> value)
      if (name == "OutDatagrams") return atol(value.c_str());
  }
  return 0;
}

void Loopback(double seconds) {
  startup();
  int lport, cport;
  int fl = UdpOn(&lport), fc = UdpOn(&cport);
  sctsockid l = SCTOpen(), c = SCTOpen();
  SCTBind(l, fl);
  SCTListen(l, 5);
  SCTBind(c, fc);
  SCTSetOption(c, SCT_OPT_SNDBUF, 6999 * 1432);
  if (SCTConnectTimeOut(c, "127.0.0.1", lport, 5000) != 1) {
    fprintf(stderr, "loopback: no connection\n");
    cleanup();
    return;
  }
  sctsockid s = -1;
  while ((s = SCTAcceptTimeOut(l, nullptr, nullptr, 1000)) <= 0) {
  }
  std::atomic<bool> stop{false};
  std::atomic<long long> bytes{0};
  std::thread sender([&] {
    std::vector<uint8_t> m(1432 * 8, 'b');
    while (!stop) SCTSendTimeOut(c, m.data(), (int)m.size(), 50);
  });
  std::thread receiver([&] {
    std::vector<uint8_t> b(1432 * 8);
    while (!stop) {
      int r = SCTRecvTimeOut(s, b.data(), (int)b.size(), 100);
      if (r > 0) bytes += r;
    }
  });
  // The pace starts at 100 packets per second and follows the capacity the
  // receiver reports in each ACK: the figures are taken after a warm-up.
  int64_t w0 = bench::NowNs();
  usleep(1000000);
  double warm = (double)bytes.load() / ((double)(bench::NowNs() - w0) / 1e9) / 1e6;
  long long got0 = bytes.load();
  long out0 = OutDatagrams();
  int64_t cpu0 = bench::CpuUs(RUSAGE_SELF);
  int64_t t0 = bench::NowNs();
  usleep((useconds_t)(seconds * 1e6));
  double elapsed = (double)(bench::NowNs() - t0) / 1e9;
  long long got = bytes.load() - got0;
  stop = true;
  sender.join();
  receiver.join();
  int64_t cpu = bench::CpuUs(RUSAGE_SELF) - cpu0;
  long out = OutDatagrams() - out0;
  double mbps = (double)got / elapsed / 1e6;
  double packets = (double)got / 1432;
  printf("loopback, send buffer 6999 packets: first second %.2f MB/s; then %.1f s: goodput "
         "%.2f MB/s = %.0f %% of the design cap %.2f MB/s; %.3f datagrams sent per delivered "
         "packet (ACKs included); CPU %.1f ms per delivered MB\n",
         warm, elapsed, mbps, 100 * mbps / kCapMBps, kCapMBps, packets > 0 ? out / packets : 0.0,
         got > 0 ? (double)cpu / 1000 / ((double)got / 1e6) : 0.0);
  cleanup();
  close(fl);
  close(fc);
}

// flowwin: the receive window of both ends in packets; 0 keeps the
// protocol's.
void Simulated(bool window, int pktlimit, int64_t delay_ms, uint64_t messages, int flowwin = 0) {
  scttest::LinkConfig link;
  link.loss = 0.05;
  link.delay = scttest::Ms(delay_ms);
  link.rate_bps = 100000000;
  scttest::Sim sim(42, link);
  sctsocket *a = nullptr, *b = nullptr;
  if (!sim.Connect(&a, &b, 60000, pktlimit)) {
    printf("simulation: no connection\n");
    return;
  }
  a->flowctl = window ? 1 : 0;
  if (flowwin > 0) {
    b->flowwin = flowwin;
    a->peerwin = flowwin;
  }
  uint64_t sent = 0, received = 0, bytes = 0;
  bool bad = false;
  std::vector<uint8_t> pending;
  static uint8_t buf[8192];
  uint64_t data0 = sim.data_sent(0);
  int32_t first = sequence_inc(b->rcvlast);
  sim.OnStep([&] {
    while (sent < messages) {
      if (pending.empty()) pending = scttest::Message(42, sent);
      if (sct_api_send(sim.ctx(0), a, pending.data(), (int)pending.size(), sim.now()) <= 0) break;
      pending.clear();
      ++sent;
    }
    int r;
    while ((r = sct_api_recv(sim.ctx(1), b, buf, sizeof buf, sim.now())) > 0) {
      scttest::Bytes want = scttest::Message(42, received);
      if ((size_t)r != want.size() || memcmp(buf, want.data(), want.size()) != 0) bad = true;
      bytes += (uint64_t)r;
      ++received;
    }
  });
  int64_t t0 = sim.now();
  int64_t wall0 = bench::NowNs();
  bool done = sim.RunUntil([&] { return received >= messages; }, 3600LL * 1000);
  double secs = (double)(sim.now() - t0) / 1e9;
  double unique = (double)sequence_off(first, b->rcvlast) + 1;
  double dups = ((double)(sim.data_sent(0) - data0) - unique) / unique;
  double mbps = (double)bytes / secs / 1e6;
  std::string form = window ? "window-respecting" : "as first written";
  if (flowwin > 0) form += ", receive window " + std::to_string(flowwin);
  printf("simulated, 5 %% loss, delay %3lld ms, send buffer %4d packets, %-19s: %s%.2f MB/s "
         "(%.0f %% of 0.9 x (1 - loss) x cap), %.1f %% duplicates, %.1f s of protocol time in %.2f s%s\n",
         (long long)delay_ms, pktlimit, form.c_str(),
         done ? "" : "INCOMPLETE ", mbps, 100 * mbps / (0.9 * 0.95 * kCapMBps), 100 * dups, secs,
         (double)(bench::NowNs() - wall0) / 1e9, bad ? " (DATA MISMATCH)" : "");
  sim.OnStep(nullptr);
}

}  // namespace

int main() {
  std::string why;
  if (!p2ptest::EnterPrivateNetns(&why)) fprintf(stderr, "own network namespace: %s\n", why.c_str());
  double seconds = 5;
  if (const char *e = getenv("P2P_BENCH_SCT_SECONDS")) seconds = atof(e) > 0 ? atof(e) : 5;
  Loopback(seconds);
  for (int64_t delay : {0, 50})
    for (int limit : {286, 6999})
      for (bool window : {true, false}) Simulated(window, limit, delay, 20000);
  for (int64_t delay : {0, 50}) Simulated(true, 6999, delay, 20000, 8000);
  return 0;
}
