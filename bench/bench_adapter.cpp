// Figures of the host adapter, printed, not asserted: the plug-in loaded
// into the simulated host through dlopen, as a host would load it.
//   - Start to state 4 (registered) and Stop to state 2 (stopped), as the
//     host sees them through OnGetStates;
//   - live frames from the host's stream buffer to 1, 4 and 16 logged-in TCP
//     clients on loopback (one channel's main stream, 8 Mbit/s at 25 frames
//     per second): latency from the moment the host made a frame to its
//     receipt by a client (median, 99th percentile), and CPU time of the
//     process per delivered MB without the receiving clients' own threads;
//   - CPU time of the registered adapter while no client is connected.
// The device ID has 4 characters, so the plug-in starts none of its cloud
// services; the TCP port is one the kernel reports free. The plug-in logs on
// standard output, which is silenced; the figures go to standard error.

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tools/sim_host/sim_host.h"

namespace {

using bench::NowNs;
using bench::CpuUs;

const char kUser[] = "bench";
const char kPassword[] = "bench-pw";
const int kMeasureSeconds = 4;

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

struct Quantiles {
  double median = 0, p99 = 0, max = 0;
};

Quantiles Quantile(std::vector<double> v) {
  Quantiles q;
  if (v.empty()) return q;
  std::sort(v.begin(), v.end());
  q.median = bench::Percentile(v, 50);
  q.p99 = bench::Percentile(v, 99);
  q.max = v.back();
  return q;
}

bool WaitState(simhost::Host *host, int state, int64_t *ns) {
  int64_t start = NowNs();
  while (host->State() != state) {
    if (NowNs() - start > 20000000000LL) return false;
    usleep(200);
  }
  *ns = NowNs() - start;
  return true;
}

// One client: logs in for channel 0 main, then reads frame messages and
// records the latency of each video frame.
class Viewer {
 public:
  bool Login(int port) {
    // Channel 0, main stream, video only.
    return qmcp::LogIn(&client_, "127.0.0.1", port, qmcp::LoginValue(kUser, kPassword, 0, 0, 0),
                       10000) == 1;
  }

  void Run(std::atomic<bool> *stop) {
    // The thread's own CPU time over the measuring window, taken where the
    // window opens and closes as this thread sees it.
    bool was = false;
    int64_t cpu0 = 0;
    while (!*stop) {
      bool on = measuring_;
      if (on && !was) cpu0 = CpuUs(RUSAGE_THREAD);
      if (!on && was) cpu_us_ = CpuUs(RUSAGE_THREAD) - cpu0;
      was = on;
      qmcp::Message m;
      if (client_.ReadMessage(&m, 20) != qmcp::ReadStatus::kOk) continue;
      int64_t now = NowNs();
      const uint8_t *b = m.bytes.data();
      if (m.bytes.size() < 28 || qmcp::GetLe16(b + 8) != 99) continue;
      simhost::VideoStamp st;
      if (!simhost::CheckVideoPayload(b + 28, m.bytes.size() - 28, &st)) continue;
      if (on) {
        latency_ms_.push_back((double)(now - (int64_t)st.made_ns) / 1e6);
        bytes_ += m.bytes.size();
      }
    }
  }

  void Measure(bool on) { measuring_ = on; }
  const std::vector<double> &latency() const { return latency_ms_; }
  uint64_t bytes() const { return bytes_; }
  int64_t cpu_us() const { return cpu_us_; }

 private:
  qmcp::Client client_;
  std::atomic<bool> measuring_{false};
  std::vector<double> latency_ms_;
  uint64_t bytes_ = 0;
  int64_t cpu_us_ = 0;
};

simhost::Store BenchStore(int port) {
  simhost::Store s;
  s.device_id = "BNCH";
  s.modules = {{PEMO_HOSTMGR_MODULE_TYPE, std::to_string(port), "0"}};
  s.users = {{kUser, kPassword}};
  return s;
}

void StartStop(const std::string &plugin) {
  simhost::Host host;
  host.SetStore(BenchStore(FreePort()));
  std::string why;
  if (!host.Load(plugin, &why) || !host.Bind(&why)) {
    fprintf(stderr, "cannot load the plug-in: %s\n", why.c_str());
    return;
  }
  std::vector<double> start_ms, stop_ms;
  for (int i = 0; i < 10; ++i) {
    int64_t ns = 0;
    host.Start();
    if (!WaitState(&host, 4, &ns)) break;
    start_ms.push_back((double)ns / 1e6);
    host.Stop();
    if (!WaitState(&host, 2, &ns)) break;
    stop_ms.push_back((double)ns / 1e6);
  }
  Quantiles a = Quantile(start_ms), b = Quantile(stop_ms);
  fprintf(stderr, "Start to state 4: median %.1f ms, max %.1f ms (%zu runs)\n", a.median, a.max,
          start_ms.size());
  fprintf(stderr, "Stop to state 2:  median %.1f ms, max %.1f ms (%zu runs)\n", b.median, b.max,
          stop_ms.size());
  host.Unload();
}

void Live(const std::string &plugin) {
  int port = FreePort();
  simhost::Host host;
  host.SetStore(BenchStore(port));
  simhost::StreamOptions o;
  o.fps = 25;
  o.key_every = 25;
  o.key_bytes = 160000;  // with 24 others of 35000 bytes: 1000000 bytes a second
  o.other_bytes = 35000;
  host.streams().SetOptions(o);
  std::string why;
  if (!host.Load(plugin, &why) || !host.Bind(&why)) {
    fprintf(stderr, "cannot load the plug-in: %s\n", why.c_str());
    return;
  }
  int64_t ns = 0;
  host.Start();
  if (!WaitState(&host, 4, &ns)) {
    fprintf(stderr, "the plug-in did not register\n");
    return;
  }

  // Idle: registered, no client.
  usleep(500 * 1000);
  int64_t cpu0 = CpuUs(RUSAGE_SELF), t0 = NowNs();
  sleep(3);
  double idle = (double)(CpuUs(RUSAGE_SELF) - cpu0) / ((double)(NowNs() - t0) / 1000.0) * 100.0;
  fprintf(stderr, "idle adapter (registered, no client): %.2f %% of one core\n", idle);

  for (int clients : {1, 4, 16}) {
    std::vector<Viewer *> viewers;
    bool ok = true;
    for (int i = 0; i < clients && ok; ++i) {
      viewers.push_back(new Viewer);
      ok = viewers.back()->Login(port);
    }
    if (!ok) {
      fprintf(stderr, "%2d clients: a login failed\n", clients);
    } else {
      std::atomic<bool> stop(false);
      std::vector<std::thread> threads;
      for (Viewer *v : viewers) threads.emplace_back([v, &stop] { v->Run(&stop); });
      sleep(1);  // past the first key frame and the start
      for (Viewer *v : viewers) v->Measure(true);
      int64_t c0 = CpuUs(RUSAGE_SELF), s0 = NowNs();
      sleep(kMeasureSeconds);
      for (Viewer *v : viewers) v->Measure(false);
      int64_t cpu = CpuUs(RUSAGE_SELF) - c0;
      double secs = (double)(NowNs() - s0) / 1e9;
      usleep(100 * 1000);  // every client has seen the window close
      stop = true;
      for (std::thread &t : threads) t.join();
      std::vector<double> all;
      uint64_t bytes = 0;
      int64_t client_cpu = 0;
      for (Viewer *v : viewers) {
        all.insert(all.end(), v->latency().begin(), v->latency().end());
        bytes += v->bytes();
        client_cpu += v->cpu_us();
      }
      double mb = (double)bytes / 1e6;
      double per_mb = mb > 0 ? (double)std::max<int64_t>(cpu - client_cpu, 0) / 1000.0 / mb : 0;
      Quantiles q = Quantile(all);
      fprintf(stderr,
              "%2d clients: %.1f MB/s delivered, latency host to client median %.1f ms, "
              "99th %.1f ms; CPU %.2f ms per delivered MB\n",
              clients, mb / secs, q.median, q.p99, per_mb);
    }
    for (Viewer *v : viewers) delete v;
    sleep(1);
  }
  host.Stop();
  WaitState(&host, 2, &ns);
  host.Unload();
}

}  // namespace

int main() {
  fflush(stdout);
  int null_fd = open("/dev/null", O_WRONLY);
  if (null_fd >= 0) dup2(null_fd, 1);
  StartStop(P2P_PLUGIN_PATH);
  Live(P2P_PLUGIN_PATH);
  return 0;
}
