// Balancing login and device-ID registration against the local stand-ins of
// the two servers (tests/servers/service_servers.py) in a network namespace
// of the benchmark's own: round-trip time of each call, and how long a call
// takes to return once the destroy flag is set during its longest wait (the
// reply wait, 20 s and 10 s). Figures on standard error; nothing asserted.
#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_settings.h"
#include "bench/bench_util.h"
#include "core/kstn_destroyflag.h"
#include "services/relay/lbs.h"
#include "tests/support/script_server.h"

namespace {

const char kScript[] = P2P_SOURCE_DIR "/tests/servers/service_servers.py";
const char kDevId[] = "BENCHDEV-0001";
const char kToken[] = "P2PSERVICETOKEN";

void Report(const char *what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  fprintf(stderr, "%-34s n=%zu  median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", what,
          ms.size(), bench::Percentile(ms, 50), bench::Percentile(ms, 90),
          bench::Percentile(ms, 99), ms.back());
}

std::string Replies(const std::string &one, int n) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + one;
  return s + "]";
}

// Time from setting the destroy flag to the call's return, while the server
// holds the connection without answering.
template <typename Call>
std::vector<double> StopLatency(p2ptest::ScriptServer &server, Call call, int rounds) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    kstn_set_destroyflag(0);
    if (!server.Script("[{\"silence\":true}]")) break;
    std::atomic<double> returned{0};
    std::thread t([&] {
      call();
      returned = bench::NowMs();
    });
    if (!server.WaitEvent("request", 10000, nullptr)) {
      kstn_set_destroyflag(1);
      t.join();
      break;
    }
    const double set_at = bench::NowMs();
    kstn_set_destroyflag(1);
    t.join();
    out.push_back(returned.load() - set_at);
  }
  kstn_set_destroyflag(0);
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  if (!bench::StartBenchmark(true)) return 1;
  const int rounds = argc > 1 ? atoi(argv[1]) : 200;
  p2ptest::ScriptServer lbs, reg;
  std::string why;
  if (!lbs.Start(kScript, {"balancing", "--host", "127.0.0.1"}, &why) ||
      !reg.Start(kScript, {"registration", "--host", "127.0.0.3"}, &why)) {
    fprintf(stderr, "test servers: %s\n", why.c_str());
    return 1;
  }
  qmsettings_set("lbs.server0", "127.0.0.1");
  qmsettings_set("lbs.server1", "127.0.0.1");
  qmsettings_set("devreg.host", "127.0.0.3");

  std::vector<double> login_ms, reg_ms;
  lbs.Script(Replies("{\"text\":\"relay:127.0.0.9:28622\"}", rounds));
  for (int i = 0; i < rounds; ++i) {
    uint8_t index = 0;
    char addr[LBS_ADDR_SIZE] = {0};
    uint16_t port = 0;
    const double t0 = bench::NowMs();
    const int r = LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE);
    const double t1 = bench::NowMs();
    if (r != 1) fprintf(stderr, "login %d gave %d\n", i, r);
    login_ms.push_back(t1 - t0);
  }
  reg.Script(Replies("{\"body\":\"3\"}", rounds));
  for (int i = 0; i < rounds; ++i) {
    const double t0 = bench::NowMs();
    const int r = DevID_Reg(kToken, kDevId);
    const double t1 = bench::NowMs();
    if (r != 3) fprintf(stderr, "registration %d gave %d\n", i, r);
    reg_ms.push_back(t1 - t0);
  }
  Report("LBS_login round trip", login_ms);
  Report("DevID_Reg round trip", reg_ms);
  Report("LBS_login stop in reply wait", StopLatency(lbs, [] {
           uint8_t index = 0;
           char addr[LBS_ADDR_SIZE];
           uint16_t port;
           LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE);
         }, 20));
  Report("DevID_Reg stop in reply wait", StopLatency(reg, [] { DevID_Reg(kToken, kDevId); }, 20));
  return 0;
}
