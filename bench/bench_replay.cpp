// Figures of recorded playback, printed, not asserted: the plug-in loaded
// into the simulated host, whose playbacks pace their frames in real time
// (25 frames per second, 20000-byte video frames and two 320-byte audio
// pieces per frame), played to a TCP client on loopback.
//   - playback throughput at speeds x1, x2, x4, x8 against the recording's
//     bitrate times the speed;
//   - pause and seek latency, from the client's control to the host's
//     playback command, while another session's playback is starting.
// Runs in a network namespace of its own when it can get one (else in the
// machine's), on loopback port 47800 and up. The plug-in logs on standard
// output; the figures go to standard error.

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tools/sim_host/sim_host.h"

namespace {

using bench::NowMs;

using Bytes = std::vector<uint8_t>;

constexpr int kFps = 25;
constexpr uint32_t kVideoBytes = 20000;
constexpr int kAudioPieces = 2;
constexpr uint32_t kPieceBytes = 320;
constexpr int kMeasureMs = 3000;
constexpr int kWarmupMs = 500;
constexpr int kLatencyRounds = 20;
constexpr int kPort = 47800;
const char kRecording[] = "ch0120000301100000Z8_20000301113000Z8.i8";

// A session logged in for playback only (stream mode 2).
bool LogIn(qmcp::Client *c) {
  return qmcp::LogIn(c, "127.0.0.1", kPort, qmcp::LoginValue("admin", "admin123", 0, 2, 0),
                     10000) == 1;
}

Bytes PlayRequest() {
  Bytes v(4, 0);
  v.insert(v.end(), kRecording, kRecording + sizeof kRecording);
  return qmcp::BuildMessage({{336, v}});
}

Bytes Control(uint8_t type, uint8_t value) {
  Bytes v(16, 0);
  v[0] = type;
  v[1] = 2;
  v[2] = value;
  v[12] = 0xFF;
  v[13] = 0xFF;
  v[14] = 0xFF;
  v[15] = 0x7F;
  return qmcp::BuildMessage({{1001, v}});
}

// Starts a playback and waits for its start reply; false when refused.
bool Play(qmcp::Client *c) {
  if (!c->Send(PlayRequest())) return false;
  for (;;) {
    qmcp::Message m;
    if (c->ReadMessage(&m, 10000) != qmcp::ReadStatus::kOk) return false;
    for (const qmcp::Tlv &t : m.tlvs) {
      if (t.type == 337) return false;
      if (t.type == 1000) return t.value[0] == 1;
    }
  }
}

// Payload bytes of the frames that arrive within ms.
uint64_t Receive(qmcp::Client *c, double ms) {
  uint64_t bytes = 0;
  double end = NowMs() + ms;
  while (NowMs() < end) {
    qmcp::Message m;
    int left = (int)(end - NowMs());
    if (left <= 0 || c->ReadMessage(&m, left) != qmcp::ReadStatus::kOk) break;
    if (m.tlvs.size() == 2 && (m.tlvs[0].type == 99 || m.tlvs[0].type == 97))
      bytes += m.bytes.size() - (m.tlvs[0].type == 99 ? 28 : 24);
  }
  return bytes;
}

double Percentile(std::vector<double> v, unsigned percent) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return bench::Percentile(v, percent);
}

// Milliseconds from from until the host has a playback command of this
// kind after the first `after` ones; -1 after 5 s.
double UntilCommand(simhost::Host &host, size_t after, int32_t command, double from) {
  while (NowMs() - from < 5000) {
    std::vector<simhost::PlaybackCommand> cmds = host.replay().commands();
    for (size_t k = after; k < cmds.size(); ++k)
      if (cmds[k].command == command) return NowMs() - from;
    usleep(200);
  }
  return -1;
}

}  // namespace

int main() {
  bench::StartBenchmark(false);
  std::string why;

  simhost::Host host;
  simhost::Store store;
  store.modules[0].tcp_port = std::to_string(kPort);
  host.SetStore(store);
  simhost::Recording r;
  r.channel = 1;
  r.start = _tagPemoHostMgrLibTime{2000, 3, 1, 10, 0, 0, 8};
  r.end = _tagPemoHostMgrLibTime{2000, 3, 1, 11, 30, 0, 8};
  host.replay().SetCatalogue({r});
  simhost::PlaybackOptions o;
  o.fps = kFps;
  o.video_bytes = kVideoBytes;
  o.audio_pieces = kAudioPieces;
  o.audio_piece_bytes = kPieceBytes;
  o.paced = true;
  host.replay().SetOptions(o);
  if (!host.Load(P2P_PLUGIN_PATH, &why) || !host.Bind(&why)) {
    fprintf(stderr, "bench_replay: cannot load the plug-in: %s\n", why.c_str());
    return 1;
  }
  host.Start();
  if (!host.WaitState(4, 20000)) {
    fprintf(stderr, "bench_replay: the plug-in did not register\n");
    return 1;
  }

  const double bitrate = (double)(kVideoBytes + kAudioPieces * kPieceBytes) * kFps;
  fprintf(stderr, "recording: %.0f bytes/s (%.2f Mbit/s) of payload at x1\n", bitrate,
          bitrate * 8 / 1e6);
  fprintf(stderr, "%-6s %14s %14s %8s\n", "speed", "expected B/s", "received B/s", "ratio");
  for (int step = 0; step <= 3; ++step) {
    qmcp::Client c;
    if (!LogIn(&c) || !Play(&c)) {
      fprintf(stderr, "x%d: playback refused\n", 1 << step);
      continue;
    }
    c.Send(Control(1, 0));
    if (step > 0) c.Send(Control(5, (uint8_t)step));
    Receive(&c, kWarmupMs);
    double t0 = NowMs();
    uint64_t bytes = Receive(&c, kMeasureMs);
    double rate = (double)bytes * 1000.0 / (NowMs() - t0);
    double expected = bitrate * (1 << step);
    fprintf(stderr, "x%-5d %14.0f %14.0f %8.2f\n", 1 << step, expected, rate, rate / expected);
    c.Send(Control(4, 0));
    c.Close();
    usleep(200 * 1000);
  }

  // Pause and seek latency of one playing session while another session's
  // playback starts at the same moment.
  qmcp::Client a;
  if (!LogIn(&a) || !Play(&a)) {
    fprintf(stderr, "latency: playback refused\n");
    return 1;
  }
  a.Send(Control(1, 0));
  std::vector<double> pause_ms, seek_ms;
  for (int i = 0; i < kLatencyRounds; ++i) {
    qmcp::Client b;
    if (!LogIn(&b)) break;
    for (int kind = 0; kind < 2; ++kind) {
      size_t before = host.replay().commands().size();
      b.Send(PlayRequest());
      double t = NowMs();
      a.Send(kind == 0 ? Control(2, 0) : Control(7, (uint8_t)(i * 5 % 100)));
      double ms = UntilCommand(host, before, kind == 0 ? 2 : 3, t);
      if (ms >= 0) (kind == 0 ? pause_ms : seek_ms).push_back(ms);
      if (kind == 0) a.Send(Control(3, 0));
      b.Send(Control(4, 0));
      usleep(50 * 1000);
    }
    b.Close();
  }
  fprintf(stderr, "pause latency: median %.2f ms, 99th percentile %.2f ms (%zu rounds)\n",
          Percentile(pause_ms, 50), Percentile(pause_ms, 99), pause_ms.size());
  fprintf(stderr, "seek latency:  median %.2f ms, 99th percentile %.2f ms (%zu rounds)\n",
          Percentile(seek_ms, 50), Percentile(seek_ms, 99), seek_ms.size());
  a.Close();
  host.Stop();
  host.WaitState(2, 20000);
  return 0;
}
