// LAN discovery figures over a veth pair between this process's own network
// namespace (the device) and a second one (the searching client):
//  - search to reply: a client sends a search for the device's ID and
//    waits for the answer, one at a time, each at a random moment (the
//    thread looks for a datagram every 50 ms, so the figure spreads over
//    that period);
//  - stop latency: qmdiscovery_destroy (stop and join) while the thread
//    serves, and while it is in its set-up waits.
// Figures on standard error; nothing is asserted.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "QMBase/qm_socket.h"
#include "bench/bench_util.h"
#include "core/kstn_destroyflag.h"
#include "services/discovery/qmdiscovery.h"
#include "tests/services/discovery_client.h"
#include "tests/services/discovery_wire.h"
#include "tests/support/netns.h"
#include "tests/support/veth_peer.h"

namespace {

const char kId[] = "KSTNBENCH0001";

qmdiscoveryctx *StartDiscovery() {
  qmdiscoveryparam p;
  memset(&p, 0, sizeof p);
  p.tcp_port = 15961;
  p.udp_port = 23456;
  snprintf(p.device_id, sizeof p.device_id, "%s", kId);
  snprintf(p.ifname, sizeof p.ifname, "dsc0");
  return qmdiscovery_init(p);
}

void Print(const char *what, std::vector<double> v) {
  if (v.empty()) {
    fprintf(stderr, "%-44s no sample\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  fprintf(stderr, "%-44s n=%zu median %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", what,
          v.size(), bench::Percentile(v, 50), bench::Percentile(v, 90), bench::Percentile(v, 99),
          v.back());
}

}  // namespace

int main(int argc, char **argv) {
  int searches = argc > 1 ? atoi(argv[1]) : 200;
  int cycles = argc > 2 ? atoi(argv[2]) : 20;
  std::string why;
  if (!p2ptest::EnterPrivateNetns(&why)) {
    fprintf(stderr, "bench_discovery needs a network namespace of its own: %s\n", why.c_str());
    return 0;
  }
  if (!freopen("/dev/null", "w", stdout)) return 1;
  p2ptest::VethPeer peer;
  if (!peer.Start(&why) ||
      !peer.AddPair("dsc0", "10.202.0.1/24", "cli0", "10.202.0.2/24", &why)) {
    fprintf(stderr, "no veth pair: %s\n", why.c_str());
    return 0;
  }
  kstn_set_destroyflag(0);
  setlocalifname("dsc0");

  qmdiscoveryctx *ctx = StartDiscovery();
  if (p2ptest::AwaitAnswer(&peer, "10.202.0.2", 10000).empty()) {
    fprintf(stderr, "the device never answered\n");
    qmdiscovery_destroy(ctx);
    return 1;
  }
  std::vector<double> latency;
  int lost = 0;
  {
    p2ptest::Client c(&peer, "10.202.0.2");
    const p2ptest::Bytes search = p2ptest::Search(kId);
    for (int i = 0; i < searches; ++i) {
      // Searches at random moments of the thread's 50 ms period, as LAN
      // clients come; a search sent right after an answer would always wait
      // the whole period.
      usleep((useconds_t)(rand() % 50000));
      p2ptest::Bytes reply;
      double t0 = bench::NowMs();
      if (c.Send(search) && c.Recv(1000, &reply)) {
        latency.push_back(bench::NowMs() - t0);
      } else {
        ++lost;
      }
    }
  }
  Print("search to reply (exact ID)", latency);
  if (lost) fprintf(stderr, "  %d searches got no answer within 1 s\n", lost);

  std::vector<double> serving, in_setup;
  double t0 = bench::NowMs();
  qmdiscovery_destroy(ctx);
  serving.push_back(bench::NowMs() - t0);
  for (int i = 1; i < cycles; ++i) {
    ctx = StartDiscovery();
    if (p2ptest::AwaitAnswer(&peer, "10.202.0.2", 10000).empty()) break;
    t0 = bench::NowMs();
    qmdiscovery_destroy(ctx);
    serving.push_back(bench::NowMs() - t0);
  }
  for (int i = 0; i < cycles; ++i) {
    ctx = StartDiscovery();
    t0 = bench::NowMs();
    qmdiscovery_destroy(ctx);
    in_setup.push_back(bench::NowMs() - t0);
  }
  Print("stop and join while serving", serving);
  Print("stop and join during set-up", in_setup);
  return 0;
}
