// SCT through the impaired link between two network namespaces, beside
// kernel TCP through the same link: two sctpeer processes per cell, one in
// each namespace, messages of 1432 bytes (one SCT packet each) sent for a
// few seconds. Printed, never asserted:
//  - goodput (over the whole transfer and after its first second, when the
//    pace of the new connection has settled) beside the design cap of
//    4000 packets/s x 1432 bytes = 5.73 MB/s;
//  - the SCT datagrams resent: data packets that entered the link beyond
//    one per message, as a share of the messages; messages delivered twice
//    (the transport's own duplicates);
//  - message latency, median and 99th percentile, one-way (both processes
//    read one monotonic clock): from the moment the transport took the
//    message to its arrival;
//  - CPU time of both processes per delivered MB, and the impairer's share
//    of a CPU;
// over send buffer (21, 178, 286, 6999 packets) x loss (0, 1, 5, 10, 20 %)
// x delay (0, 50, 200 ms), loss and delay applied in each direction, then
// the same on loopback without the link, and the targets. Kernel TCP runs
// with the system's congestion control and with CUBIC, a loss-based one.
//
// Needs the right to make network namespaces and a TUN device (root), like
// the tests that use the link. P2P_BENCH_SCT_LINK_SECONDS sets the sending
// time per cell (default 5); P2P_BENCH_SCT_LINK_QUICK=1 runs only the cells
// of the targets.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/impaired_link.h"
#include "tests/support/tool_command.h"
#include "tests/support/wait.h"

namespace {

using p2ptest::ImpairedLink;

constexpr double kCapMBps = 4000.0 * 1432 / 1e6;
constexpr int kPort = 9400;
// An IPv4 datagram of one full SCT data packet: IP and UDP headers, the
// 16-byte SCT header and 1432 payload bytes. Control packets are 48 to 92
// bytes, so the link's byte count over this size is the data packets sent.
constexpr double kDataDatagram = 20 + 8 + 16 + 1432;

double g_seconds = 5;

struct Cell {
  bool ran = false;       // both ends ran and reported
  bool complete = false;  // every message arrived before the time-out
  double mbps = 0, steady_mbps = 0;
  double resent_pct = -1;
  uint64_t messages = 0, duplicates = 0;
  double lat50_ms = 0, lat99_ms = 0;
  double cpu_ms_per_mb = 0;
  double impairer_cpu_pct = 0;
  std::string note;
};

uint64_t Num(const std::string &json, const std::string &key) {
  uint64_t v = 0;
  ImpairedLink::Number(json, key, &v);
  return v;
}

std::string JsonLine(const std::string &out) {
  size_t p = out.rfind("\n{");
  return p == std::string::npos ? std::string() : out.substr(p + 1);
}

// CPU seconds a process has used so far, from /proc.
double ProcessCpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  const char *p = strrchr(buf, ')');
  if (!p) return 0;
  // Fields after the command: state is field 3; utime and stime are 14, 15.
  unsigned long long ut = 0, st = 0;
  int field = 2;
  for (const char *q = p + 1; *q && field < 15; ++q) {
    if (*q == ' ') {
      ++field;
      if (field == 14) ut = strtoull(q + 1, nullptr, 10);
      if (field == 15) st = strtoull(q + 1, nullptr, 10);
    }
  }
  return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

// The transport of a cell: SCT, or kernel TCP with a congestion control
// (empty: the system's default).
struct Transport {
  bool tcp;
  std::string cc;
};

std::vector<std::string> Peer(std::vector<std::string> args, const Transport &tr, int sndbuf,
                              double timeout) {
  std::vector<std::string> argv = p2ptest::ToolCommand(P2P_SCTPEER);
  argv.insert(argv.end(), args.begin(), args.end());
  if (tr.tcp) {
    argv.push_back("--tcp");
    if (!tr.cc.empty()) argv.insert(argv.end(), {"--tcp-cc", tr.cc});
  } else {
    argv.push_back("--sndbuf");
    argv.push_back(std::to_string(sndbuf));
  }
  argv.insert(argv.end(), {"--timeout", std::to_string((int)timeout), "--json"});
  return argv;
}

// Reads one cell's figures from both ends' reports and the link's.
Cell Figures(const ImpairedLink::Both &r, const std::string &link_report, bool tcp,
             double impairer_cpu, double wall) {
  Cell c;
  std::string rx = JsonLine(r.out_b), tx = JsonLine(r.out_a);
  if (rx.empty() || tx.empty()) {
    c.note = "no report: " + r.out_b.substr(0, 200) + " / " + r.out_a.substr(0, 200);
    return c;
  }
  c.ran = true;
  c.complete = Num(rx, "pass") == 1;
  if (!c.complete) c.note = "draining at the time-out";
  c.messages = Num(rx, "messages");
  c.duplicates = Num(rx, "duplicates");
  c.mbps = (double)Num(rx, "goodput_Bps") / 1e6;
  c.steady_mbps = (double)Num(rx, "steady_goodput_Bps") / 1e6;
  c.lat50_ms = (double)Num(rx, "latency_p50_us") / 1000;
  c.lat99_ms = (double)Num(rx, "latency_p99_us") / 1000;
  double mb = (double)Num(rx, "bytes") / 1e6;
  double cpu_ms = (double)(Num(rx, "cpu_us") + Num(tx, "cpu_us")) / 1000;
  c.cpu_ms_per_mb = mb > 0 ? cpu_ms / mb : 0;
  if (!tcp && !link_report.empty() && c.messages > 0) {
    double data = (double)Num(link_report, "ab.bytes_in") / kDataDatagram;
    c.resent_pct = 100 * (data - (double)c.messages) / (double)c.messages;
  }
  c.impairer_cpu_pct = wall > 0 ? 100 * impairer_cpu / wall : 0;
  return c;
}

// One transfer through the link with loss and delay in each direction, or
// on loopback inside one namespace (no link in the way) when loopback is set.
Cell Run(const Transport &tr, int sndbuf, int loss, int delay_ms, bool loopback) {
  ImpairedLink link;
  std::string why;
  bool unavailable = false;
  std::string spec = "loss=" + std::to_string(loss) + ",delay=" + std::to_string(delay_ms);
  if (!link.Start(p2ptest::ToolCommand(P2P_NETIMPAIR), {"--seed", "29", "--both", spec}, &why,
                  &unavailable)) {
    Cell c;
    c.note = why;
    return c;
  }
  // Time to drain what the send buffer holds at the end, at a slow pace.
  double timeout = g_seconds + 20;
  std::string addr = loopback ? "127.0.0.1" : link.Addr(ImpairedLink::kB);
  std::vector<std::string> tx = Peer({"--connect", addr, "--port", std::to_string(kPort),
                                      "--duration", std::to_string(g_seconds)},
                                     tr, sndbuf, timeout + 1);
  std::vector<std::string> rx =
      Peer({"--listen", "--bind", addr, "--port", std::to_string(kPort)}, tr, sndbuf, timeout);
  double cpu0 = ProcessCpuSeconds(link.ImpairerPid());
  int64_t t0 = p2ptest::MonoMs();
  ImpairedLink::Both r;
  if (loopback) {
    std::unique_ptr<p2ptest::LinkProcess> b = link.Spawn(ImpairedLink::kA, rx);
    std::unique_ptr<p2ptest::LinkProcess> a = link.Spawn(ImpairedLink::kA, tx);
    r.a_ended = a->Wait((int64_t)(timeout + 30) * 1000);
    r.b_ended = b->Wait(30000);
    r.out_a = a->Output();
    r.out_b = b->Output();
  } else {
    r = link.RunBoth(tx, rx, (int64_t)(timeout + 30) * 1000);
  }
  double impairer_cpu = ProcessCpuSeconds(link.ImpairerPid()) - cpu0;
  double wall = (double)(p2ptest::MonoMs() - t0) / 1000;
  std::string report = link.Stop();
  return Figures(r, loopback ? std::string() : report, tr.tcp, impairer_cpu, wall);
}

std::string Fixed(double v, int width, int prec) {
  char b[32];
  snprintf(b, sizeof b, "%*.*f", width, prec, v);
  return b;
}

std::string TcpColumns(const Cell &t) {
  if (!t.ran) return "(no run: " + t.note + ")";
  return Fixed(t.mbps, 6, 3) + " " + Fixed(t.lat50_ms, 8, 1) + " " + Fixed(t.lat99_ms, 8, 1) +
         " " + Fixed(t.cpu_ms_per_mb, 6, 1);
}

std::string Ratio(const Cell &s, const Cell &t) {
  return s.ran && t.ran && t.mbps > 0 ? Fixed(s.mbps / t.mbps, 6, 1) : "     -";
}

// One row: SCT, then TCP with the system's congestion control and with
// CUBIC, the ratios, and the design cap.
void PrintRow(const char *where, int sndbuf, int loss, int delay, const Cell &s, const Cell &t,
              const Cell &c) {
  std::string sct = s.ran ? Fixed(s.mbps, 6, 3) + " " + Fixed(100 * s.mbps / kCapMBps, 4, 0) +
                                "% " + Fixed(s.steady_mbps, 6, 3) + " " +
                                (s.resent_pct >= 0 ? Fixed(s.resent_pct, 6, 1) : "     -") + " " +
                                Fixed((double)s.duplicates, 3, 0) + " " +
                                Fixed(s.lat50_ms, 8, 1) + " " + Fixed(s.lat99_ms, 8, 1) + " " +
                                Fixed(s.cpu_ms_per_mb, 6, 1)
                          : "(no run: " + s.note + ")";
  std::string notes;
  if (s.ran && !s.complete) notes += " SCT " + s.note + ";";
  if (t.ran && !t.complete) notes += " TCP " + t.note + ";";
  if (c.ran && !c.complete) notes += " CUBIC " + c.note + ";";
  if (s.ran && s.impairer_cpu_pct > 0)
    notes += " link CPU " + Fixed(s.impairer_cpu_pct, 0, 0) + "%";
  printf("%-8s %5d %4d %5d | %s | %s | %s | %s %s | %.2f |%s\n", where, sndbuf, loss, delay,
         sct.c_str(), TcpColumns(t).c_str(), TcpColumns(c).c_str(), Ratio(s, t).c_str(),
         Ratio(s, c).c_str(), kCapMBps, notes.c_str());
  fflush(stdout);
}

void Header(const std::string &cc) {
  printf("%-8s %5s %4s %5s | %6s %5s %6s %6s %3s %8s %8s %6s | %-31s | %-31s | %13s | %4s |\n",
         "", "sndbuf", "loss", "delay", "SCT", "cap", "steady", "resent", "dup", "lat p50",
         "lat p99", "CPU", ("TCP " + cc).c_str(), "TCP cubic", "SCT/TCP", "cap");
  printf("%-8s %5s %4s %5s | %6s %5s %6s %6s %3s %8s %8s %6s | %6s %8s %8s %6s | %6s %8s %8s "
         "%6s | %6s %6s | %4s |\n",
         "", "pkts", "%", "ms", "MB/s", "", "MB/s", "%", "", "ms", "ms", "ms/MB", "MB/s", "lat p50",
         "lat p99", "CPU", "MB/s", "lat p50", "lat p99", "CPU", cc.c_str(), "cubic", "MB/s");
}

std::string SystemCongestionControl() {
  char buf[64] = "";
  FILE *f = fopen("/proc/sys/net/ipv4/tcp_congestion_control", "r");
  if (f) {
    if (!fgets(buf, sizeof buf, f)) buf[0] = 0;
    fclose(f);
  }
  buf[strcspn(buf, "\n")] = 0;
  return buf[0] ? buf : "default";
}

}  // namespace

int main() {
  if (const char *e = getenv("P2P_BENCH_SCT_LINK_SECONDS")) {
    double s = atof(e);
    if (s > 0) g_seconds = s;
  }
  bool quick = getenv("P2P_BENCH_SCT_LINK_QUICK") && atoi(getenv("P2P_BENCH_SCT_LINK_QUICK"));
  const std::string cc = SystemCongestionControl();
  const Transport sct = {false, ""}, tcp = {true, ""}, cubic = {true, "cubic"};
  printf("SCT beside kernel TCP (the system's congestion control, %s, and CUBIC), messages of "
         "1432 bytes sent for %.0f s per cell; loss and delay in each direction of the link; "
         "latency one-way, from the transport taking the message to its arrival; CPU of both "
         "processes per delivered MB; resent: SCT data packets on the link beyond one per "
         "message, per message; steady: goodput after the first second\n",
         cc.c_str(), g_seconds);
  Header(cc);
  const int sndbufs[] = {21, 178, 286, 6999};
  std::map<std::string, Cell> targets;
  // Loopback first: the transport alone, without the link's process.
  Cell tcp_lo = Run(tcp, 0, 0, 0, true), cubic_lo = Run(cubic, 0, 0, 0, true);
  for (int sb : sndbufs) {
    if (quick && sb != 6999) continue;
    Cell s = Run(sct, sb, 0, 0, true);
    PrintRow("loopback", sb, 0, 0, s, tcp_lo, cubic_lo);
    if (sb == 6999) targets["loopback"] = s;
  }
  for (int delay : {0, 50, 200}) {
    for (int loss : {0, 1, 5, 10, 20}) {
      bool target_cell = loss == 5 && (delay == 0 || delay == 50);
      if (quick && !target_cell) continue;
      Cell t = Run(tcp, 0, loss, delay, false), c = Run(cubic, 0, loss, delay, false);
      for (int sb : sndbufs) {
        if (quick && sb != 6999) continue;
        Cell s = Run(sct, sb, loss, delay, false);
        PrintRow("link", sb, loss, delay, s, t, c);
        if (sb == 6999 && target_cell) {
          targets["loss5_delay" + std::to_string(delay)] = s;
          targets["tcp_loss5_delay" + std::to_string(delay)] = t;
          targets["cubic_loss5_delay" + std::to_string(delay)] = c;
        }
      }
    }
  }
  const Cell &lo = targets["loopback"], &l5 = targets["loss5_delay0"],
             &l5d = targets["loss5_delay50"], &t5d = targets["tcp_loss5_delay50"],
             &c5d = targets["cubic_loss5_delay50"];
  double want5 = 0.9 * 0.95 * kCapMBps;
  printf("\ntargets (send buffer 6999 packets):\n");
  printf("  loopback: %.3f MB/s (after the first second %.3f) = %.0f %% (%.0f %%) of the design "
         "cap; target at least 95 %%\n",
         lo.mbps, lo.steady_mbps, 100 * lo.mbps / kCapMBps, 100 * lo.steady_mbps / kCapMBps);
  printf("  5 %% loss, no delay: %.3f MB/s (after the first second %.3f) = %.0f %% (%.0f %%) of "
         "0.9 x (1 - loss) x cap = %.3f MB/s, resent %.1f %%, %llu messages delivered twice; "
         "target at least 100 %% with at most 10 %% duplicates\n",
         l5.mbps, l5.steady_mbps, 100 * l5.mbps / want5, 100 * l5.steady_mbps / want5, want5,
         l5.resent_pct, (unsigned long long)l5.duplicates);
  printf("  5 %% loss, 50 ms delay: SCT %.3f MB/s, kernel TCP %s %.3f MB/s (%.1f x), kernel TCP "
         "cubic %.3f MB/s (%.1f x); target at least 10 x\n",
         l5d.mbps, cc.c_str(), t5d.mbps, t5d.mbps > 0 ? l5d.mbps / t5d.mbps : 0.0, c5d.mbps,
         c5d.mbps > 0 ? l5d.mbps / c5d.mbps : 0.0);
  return 0;
}
