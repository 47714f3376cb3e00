// Figures of the host adapter, printed, not asserted: the plug-in loaded
// into the simulated host through dlopen, as a host would load it.
//   - Start to state 4 (registered) and Stop to state 2 (stopped), as the
//     host sees them through OnGetStates;
//   - live frames from the host's stream buffer to 1, 4 and 16 logged-in TCP
//     clients on loopback (one channel's main stream, 8 Mbit/s at 25 frames
//     per second): latency from the moment the host made a frame to its
//     receipt by a client (median, 99th percentile), and CPU time of the
//     process per delivered MB without the receiving clients' own threads;
//   - CPU time of the registered adapter while no client is connected: the
//     process as a whole, and each of the plug-in's own threads (CPU time
//     and wake-ups a second over a long window, P2P_BENCH_IDLE_SECONDS,
//     default 15 s), the simulated host's threads left out.
// The device ID has 4 characters, so the plug-in starts none of its cloud
// services, except for the per-thread idle figure, where it is longer so
// that the core runs the workers it runs on a device (the circle-handle
// worker); the TCP port is one the kernel reports free. The plug-in logs on
// standard output, which is silenced; the figures go to standard error.

#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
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
const int kIdleSeconds = 15;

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

// One plug-in thread watched over the idle window.
struct WatchedThread {
  int tid;
  std::string role;
  bench::ThreadSample first;
};

// The plug-in registered with no client: the CPU time and wake-ups a
// second of each of its threads, beside the process's total. The plug-in's
// threads are told from the host's by when they appear: the adapter's two
// at load (the monitor thread is created before the replay thread, so it
// has the lower id), the core's at Start. The simulated host starts no
// thread of its own while nothing is streamed, played or talked.
void IdleThreads(const std::string &plugin) {
  const char *env = getenv("P2P_BENCH_IDLE_SECONDS");
  int seconds = env && atoi(env) > 0 ? atoi(env) : kIdleSeconds;
  simhost::Host host;
  simhost::Store store = BenchStore(FreePort());
  store.device_id = "BNCH-IDLE-0001";
  host.SetStore(store);
  std::string why;
  std::vector<int> before = bench::TaskIds();
  if (!host.Load(plugin, &why) || !host.Bind(&why)) {
    fprintf(stderr, "cannot load the plug-in: %s\n", why.c_str());
    return;
  }
  std::vector<int> adapter = bench::NewIds(before, bench::TaskIds());
  before.insert(before.end(), adapter.begin(), adapter.end());
  std::sort(before.begin(), before.end());
  int64_t ns = 0;
  host.Start();
  if (!WaitState(&host, 4, &ns)) {
    fprintf(stderr, "the plug-in did not register\n");
    return;
  }
  usleep(1000 * 1000);  // past the start's own work
  std::vector<int> core = bench::NewIds(before, bench::TaskIds());

  std::vector<WatchedThread> threads;
  const char *kAdapterRoles[] = {"monitor", "replay"};
  for (size_t i = 0; i < adapter.size(); ++i)
    threads.push_back({adapter[i], i < 2 ? kAdapterRoles[i] : "adapter", {}});
  for (int tid : core) threads.push_back({tid, "core", {}});

  int64_t cpu0 = CpuUs(RUSAGE_SELF), t0 = NowNs();
  for (WatchedThread &t : threads) t.first = bench::SampleThread(t.tid);
  sleep(seconds);
  std::vector<bench::ThreadSample> last;
  for (WatchedThread &t : threads) last.push_back(bench::SampleThread(t.tid));
  double secs = (double)(NowNs() - t0) / 1e9;
  double process_us = (double)(CpuUs(RUSAGE_SELF) - cpu0) / secs;

  fprintf(stderr, "idle plug-in threads (registered, no client, %.1f s):\n", secs);
  fprintf(stderr, "  %-7s %-16s %10s %11s %12s\n", "role", "thread name", "CPU us/s",
          "wake-ups/s", "us/wake-up");
  double total_us = 0, total_wakeups = 0;
  for (size_t i = 0; i < threads.size(); ++i) {
    const WatchedThread &t = threads[i];
    if (!t.first.ok || !last[i].ok) {
      fprintf(stderr, "  %-7s thread %d ended or cannot be read\n", t.role.c_str(), t.tid);
      continue;
    }
    double us = (double)(last[i].cpu_ns - t.first.cpu_ns) / 1000.0 / secs;
    double wakeups = (double)(last[i].wakeups - t.first.wakeups) / secs;
    total_us += us;
    total_wakeups += wakeups;
    fprintf(stderr, "  %-7s %-16s %10.1f %11.1f %12.1f\n", t.role.c_str(), t.first.name.c_str(),
            us, wakeups, wakeups > 0 ? us / wakeups : 0.0);
  }
  fprintf(stderr, "  %-24s %10.1f %11.1f %12.1f  = %.3f %% of one core\n", "plug-in threads",
          total_us, total_wakeups, total_wakeups > 0 ? total_us / total_wakeups : 0.0,
          total_us / 1e4);
  fprintf(stderr, "  %-24s %10.1f %36s = %.3f %% of one core\n", "whole process", process_us, "",
          process_us / 1e4);
  host.Stop();
  WaitState(&host, 2, &ns);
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
  IdleThreads(P2P_PLUGIN_PATH);
  Live(P2P_PLUGIN_PATH);
  return 0;
}
