// Figures of talk-back, printed, not asserted: the plug-in loaded into the
// simulated host, one client logged in over loopback TCP that opens the talk
// channel and sends 320-byte talk buffers, and the time until the block
// holding them reaches the simulated device's speaker.
//   - paced as a client talks (one buffer per 40 ms frame interval): from the
//     send of the buffer that hands a block on (the one after the block's
//     last buffer) to the speaker, and from the send of the block's own last
//     buffer to the speaker;
//   - a burst of 50 buffers sent at once: from the first send to each block
//     and to the last.
// The talk worker of the core rests 300 ms whenever it finds no audio
// waiting, which dominates the paced figures. Runs in a network namespace of
// its own when it can get one (else in the machine's), on loopback port
// 47600. The plug-in logs on standard output, which is silenced; the figures
// go to standard error.

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_util.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tools/sim_host/sim_host.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const int kPort = 47600;
const size_t kBuffer = 320;
const size_t kBuffersPerBlock = 8;  // 2560 bytes of audio
const int kIntervalMs = 40;
const int kPacedSeconds = 10;
const int kBurstBuffers = 50;
const int kWaitMs = 20000;

struct Speaker {
  std::mutex mutex;
  std::vector<Clock::time_point> blocks;
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void PrintFigures(const char *what, std::vector<double> v) {
  if (v.empty()) {
    fprintf(stderr, "  %-44s no blocks\n", what);
    return;
  }
  std::sort(v.begin(), v.end());
  fprintf(stderr, "  %-44s median %7.1f ms, p90 %7.1f ms, max %7.1f ms (%zu blocks)\n", what,
          bench::Percentile(v, 50), bench::Percentile(v, 90), v.back(), v.size());
}

// Stream mode 3: no stream, talk only.
bool LogIn(qmcp::Client *c) {
  return qmcp::LogIn(c, "127.0.0.1", kPort, qmcp::LoginValue("admin", "admin123", 0, 3, 0),
                     kWaitMs) == 1;
}

bool OpenTalk(qmcp::Client *c) {
  Bytes v(8, 0);
  v[4] = 1;
  Bytes reply;
  return c->Send(qmcp::BuildMessage({{331, v}})) && qmcp::ReadTlv(c, 332, 2, &reply, kWaitMs) &&
         qmcp::GetLe16(reply.data()) == 1;
}

bool WaitBlocks(Speaker *s, size_t n) {
  for (int waited = 0; waited < kWaitMs; waited += 5) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->blocks.size() >= n) return true;
    }
    usleep(5000);
  }
  return false;
}

int Run() {
  simhost::Host host;
  simhost::Store store;
  store.modules[0].tcp_port = std::to_string(kPort);
  host.SetStore(store);
  std::string why;
  if (!host.Load(P2P_PLUGIN_PATH, &why) || !host.Bind(&why)) {
    fprintf(stderr, "bench_talk: %s\n", why.c_str());
    return 1;
  }
  if (host.Start() != 0 || !host.WaitState(4, kWaitMs)) {
    fprintf(stderr, "bench_talk: the plug-in did not register\n");
    return 1;
  }
  Speaker speaker;
  host.talk().SetSpeakerHook([&](const simhost::SpeakerBlock &) {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(speaker.mutex);
    speaker.blocks.push_back(now);
  });

  qmcp::Client client;
  if (!LogIn(&client) || !OpenTalk(&client)) {
    fprintf(stderr, "bench_talk: no talk session\n");
    return 1;
  }
  Bytes buffer(kBuffer, 0x55);
  Bytes message = qmcp::BuildMessage({{98, buffer}});

  // Paced: buffer i goes out at i x 40 ms.
  const size_t paced = (size_t)kPacedSeconds * 1000 / kIntervalMs;
  std::vector<Clock::time_point> sent(paced);
  Clock::time_point start = Clock::now();
  for (size_t i = 0; i < paced; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kIntervalMs * (long)i));
    sent[i] = Clock::now();
    if (!client.Send(message)) {
      fprintf(stderr, "bench_talk: the session failed\n");
      return 1;
    }
  }
  // Block j (from 0) holds buffers 8j to 8j+7 and goes out with buffer 8j+8.
  size_t blocks = (paced - 1) / kBuffersPerBlock;
  bool complete = WaitBlocks(&speaker, blocks);
  std::vector<Clock::time_point> heard;
  {
    std::lock_guard<std::mutex> lock(speaker.mutex);
    heard = speaker.blocks;
    speaker.blocks.clear();
  }
  std::vector<double> from_trigger, from_last;
  for (size_t j = 0; j < heard.size() && j < blocks; ++j) {
    from_trigger.push_back(Ms(heard[j] - sent[kBuffersPerBlock * (j + 1)]));
    from_last.push_back(Ms(heard[j] - sent[kBuffersPerBlock * (j + 1) - 1]));
  }
  fprintf(stderr, "talk latency, client send to simulated speaker (loopback TCP)\n");
  fprintf(stderr, "paced, one %zu-byte buffer every %d ms for %d s%s:\n", kBuffer, kIntervalMs,
          kPacedSeconds, complete ? "" : " (some blocks never arrived)");
  PrintFigures("from the buffer that hands the block on", from_trigger);
  PrintFigures("from the block's last buffer", from_last);

  // Burst: the whole lot at once, after the worker has gone idle. The
  // buffers left over from the paced run complete a block of their own
  // first.
  usleep(1000 * 1000);
  const size_t left = paced - kBuffersPerBlock * blocks;
  const size_t burst_blocks = (left + kBurstBuffers - 1) / kBuffersPerBlock;
  Clock::time_point burst_start = Clock::now();
  for (int i = 0; i < kBurstBuffers; ++i) {
    if (!client.Send(message)) {
      fprintf(stderr, "bench_talk: the session failed\n");
      return 1;
    }
  }
  complete = WaitBlocks(&speaker, burst_blocks);
  {
    std::lock_guard<std::mutex> lock(speaker.mutex);
    heard = speaker.blocks;
  }
  std::vector<double> burst;
  for (const Clock::time_point &t : heard) burst.push_back(Ms(t - burst_start));
  fprintf(stderr, "burst of %d buffers sent at once%s:\n", kBurstBuffers,
          complete ? "" : " (some blocks never arrived)");
  PrintFigures("from the first send, per block", burst);
  if (!burst.empty())
    fprintf(stderr, "  %-44s %7.1f ms\n", "from the first send to the last block", burst.back());

  client.Close();
  host.Stop();
  host.WaitState(2, kWaitMs);
  host.Unload();
  return 0;
}

}  // namespace

int main() {
  if (!bench::StartBenchmark(true)) return 1;
  return Run();
}
