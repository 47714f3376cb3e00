// SCT between two processes: sctpeer sends numbered, checksummed messages
// from one network namespace to the other through the impaired link (loss
// from 0 to 20 %, bursts, reordering, duplication, delay), and the listener
// checks that every message arrived intact, in order and exactly once. Also
// one run on loopback, echo mode, and the checker itself: streams that are
// wrong in one way each must be judged a failure.
//
// Message counts are smaller under the sanitizers and the emulator;
// P2P_SCTPEER_TEST_SCALE (a factor above 0) scales them further.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/impaired_link.h"
#include "tests/support/link_test.h"
#include "tests/support/tool_command.h"
#include "tests/support/wait.h"
#include "tools/sctpeer/peer_msg.h"

namespace {

using p2ptest::ImpairedLink;
using p2ptest::ScaledMs;
using p2ptest::ToolCommand;
using p2ptest::WaitUntil;

constexpr int kPort = 9300;

// A share of the native message count for a slower run (wait.h): the
// transfers are paced by the transport's timers more than by the CPU, so
// the share falls more slowly than the run's speed.
uint64_t Messages(uint64_t native) {
  double f = std::min(1.0, 2.5 / p2ptest::TimeScale());
  if (const char *e = getenv("P2P_SCTPEER_TEST_SCALE")) {
    double s = atof(e);
    if (s > 0) f *= s;
  }
  return std::max<uint64_t>(20, (uint64_t)((double)native * f));
}

// The last JSON line of a tool's output.
std::string JsonLine(const std::string &out) {
  size_t p = out.rfind("\n{");
  if (p == std::string::npos) return out.compare(0, 1, "{") == 0 ? out : "";
  return out.substr(p + 1);
}

class SctPeerTest : public p2ptest::LinkTest {
 protected:
  // The tool's command line with args and a time-out that fits this build.
  static std::vector<std::string> Peer(std::vector<std::string> args) {
    std::vector<std::string> argv = ToolCommand(P2P_SCTPEER);
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--timeout");
    argv.push_back(std::to_string(ScaledMs(120000) / 1000));
    argv.push_back("--json");
    return argv;
  }

  // Checks both ends' verdicts of a run of n messages.
  void ExpectEveryMessage(const ImpairedLink::Both &r, uint64_t n, bool echo) {
    ASSERT_TRUE(r.a_ended) << "sender did not end:\n" << r.out_a << "\nreceiver:\n" << r.out_b;
    ASSERT_TRUE(r.b_ended) << "receiver did not end:\n" << r.out_b;
    EXPECT_EQ(r.status_a, 0) << r.out_a;
    EXPECT_EQ(r.status_b, 0) << r.out_b;
    EXPECT_NE(r.out_b.find("\nPASS: "), std::string::npos) << r.out_b;
    std::string rx = JsonLine(r.out_b), tx = JsonLine(r.out_a);
    ASSERT_FALSE(rx.empty()) << r.out_b;
    ASSERT_FALSE(tx.empty()) << r.out_a;
    EXPECT_EQ(Count(rx, "messages"), n);
    EXPECT_EQ(Count(rx, "expected"), n);
    for (const char *k : {"duplicates", "missing", "out_of_order", "corrupt"})
      EXPECT_EQ(Count(rx, k), 0u) << k << "\n" << r.out_b;
    EXPECT_EQ(Count(rx, "pass"), 1u);
    EXPECT_EQ(Count(tx, "sent"), n);
    EXPECT_EQ(Count(tx, "peer_received"), n);
    EXPECT_EQ(Count(tx, "pass"), 1u);
    EXPECT_EQ(Count(rx, "echoed"), echo ? 1u : 0u);
    if (echo) {
      EXPECT_EQ(Count(tx, "echo_messages"), n) << r.out_a;
      for (const char *k : {"echo_duplicates", "echo_missing", "echo_out_of_order", "echo_corrupt"})
        EXPECT_EQ(Count(tx, k), 0u) << k << "\n" << r.out_a;
    }
  }
};

TEST_F(SctPeerTest, EveryMessageCrossesTheImpairedLink) {
  struct Case {
    const char *name;
    const char *spec;       // both directions
    uint64_t messages;      // natively
    int size;
    int sndbuf;             // packets; 0: the default 21
    const char *impaired;   // a count of the link's report that must be above 0...
    double share;           // ...once the link carried enough packets for this share to show
  } cases[] = {
      {"clean link", "", 3000, 1432, 286, nullptr, 0},
      {"loss 1 %", "loss=1", 3000, 1432, 286, "ab.dropped", 0.01},
      {"loss 5 %", "loss=5", 3000, 1432, 286, "ab.dropped", 0.05},
      {"loss 10 %", "loss=10", 2000, 1432, 286, "ab.dropped", 0.1},
      {"loss 20 %", "loss=20", 1500, 1432, 286, "ab.dropped", 0.2},
      {"burst loss", "ge=1:30", 2000, 4000, 286, "ab.dropped_burst", 0.03},
      {"fixed bursts of 8", "burst=8@0.5", 2000, 1432, 6999, "ab.dropped_burst", 0.04},
      {"reordering", "reorder=10,gap=5", 2000, 1432, 286, "ab.reordered", 0.1},
      {"duplication", "dup=10", 2000, 1432, 286, "ab.duplicated", 0.1},
      {"delay 50 ms with jitter", "delay=50,jitter=5", 1500, 1432, 6999, "ab.out_of_order", 0.1},
      {"default send buffer, small messages", "loss=2", 1000, 100, 0, "ab.dropped", 0.02},
      {"messages of many packets", "loss=5,reorder=2", 200, 30000, 286, "ab.dropped", 0.05},
      {"loss, delay, duplication and reordering", "loss=5,delay=20,dup=2,reorder=2", 1500, 1432,
       6999, "ab.duplicated", 0.02},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    START_LINK_OR_SKIP({"--seed", "17", "--both", k.spec});
    uint64_t n = Messages(k.messages);
    std::vector<std::string> common;
    if (k.sndbuf) common = {"--sndbuf", std::to_string(k.sndbuf)};
    std::vector<std::string> rx = {"--listen", "--bind", link_.Addr(ImpairedLink::kB), "--port",
                                   std::to_string(kPort)};
    std::vector<std::string> tx = {"--connect", link_.Addr(ImpairedLink::kB), "--port",
                                   std::to_string(kPort), "--count", std::to_string(n),
                                   "--size", std::to_string(k.size)};
    rx.insert(rx.end(), common.begin(), common.end());
    tx.insert(tx.end(), common.begin(), common.end());
    ImpairedLink::Both r = link_.RunBoth(Peer(tx), Peer(rx), 180000);
    ExpectEveryMessage(r, n, false);
    std::string report = link_.Stop();
    // The link really did what the case says, and carried the messages.
    uint64_t udp = Count(report, "ab.udp");
    EXPECT_GE(udp, n * (uint64_t)((k.size + 1431) / 1432)) << report;
    // A short run (a small P2P_SCTPEER_TEST_SCALE) may be spared by chance.
    if (k.impaired && (double)udp * k.share >= 20) {
      EXPECT_GT(Count(report, k.impaired), 0u) << k.impaired << " in " << report;
    }
  }
}

TEST_F(SctPeerTest, EchoModeReturnsEveryMessage) {
  struct Case {
    const char *name, *spec;
    uint64_t messages;
    int size;
  } cases[] = {
      {"clean link", "", 1500, 1432},
      {"loss 5 % and delay 10 ms", "loss=5,delay=10", 1000, 3000},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    START_LINK_OR_SKIP({"--seed", "23", "--both", k.spec});
    uint64_t n = Messages(k.messages);
    std::string port = std::to_string(kPort);
    ImpairedLink::Both r = link_.RunBoth(
        Peer({"--connect", link_.Addr(ImpairedLink::kB), "--port", port, "--count",
              std::to_string(n), "--size", std::to_string(k.size), "--echo", "--sndbuf", "286"}),
        Peer({"--listen", "--port", port, "--sndbuf", "286"}), 180000);
    ExpectEveryMessage(r, n, true);
    EXPECT_NE(r.out_a.find("latency round-trip"), std::string::npos) << r.out_a;
    EXPECT_NE(r.out_b.find("latency one-way"), std::string::npos) << r.out_b;
  }
}

// Both processes in one namespace, over its loopback.
TEST_F(SctPeerTest, LoopbackRun) {
  START_LINK_OR_SKIP({});
  uint64_t n = Messages(5000);
  std::string port = std::to_string(kPort);
  std::unique_ptr<p2ptest::LinkProcess> rx = link_.Spawn(
      ImpairedLink::kA, Peer({"--listen", "--bind", "127.0.0.1", "--port", port, "--sndbuf",
                              "6999"}));
  std::unique_ptr<p2ptest::LinkProcess> tx = link_.Spawn(
      ImpairedLink::kA, Peer({"--connect", "127.0.0.1", "--port", port, "--count",
                              std::to_string(n), "--sndbuf", "6999"}));
  ImpairedLink::Both r;
  r.a_ended = tx->Wait(180000);
  r.b_ended = rx->Wait(30000);
  r.status_a = tx->status();
  r.status_b = rx->status();
  r.out_a = tx->Output();
  r.out_b = rx->Output();
  ExpectEveryMessage(r, n, false);
  // Nothing of it crossed the link.
  uint64_t udp = 1;
  EXPECT_TRUE(ImpairedLink::Number(link_.Stop(), "ab.udp", &udp));
  EXPECT_EQ(udp, 0u);
}

// The checker: a listener over TCP gets a stream written here, right but
// for one fault, and must fail with that fault counted. Over SCT the same
// checks judge what the transport delivers.
TEST_F(SctPeerTest, TheListenerFailsAStreamWithAFault) {
  using namespace sctpeer;
  auto data = [](uint32_t seq) {
    Header h;
    h.kind = kData;
    h.seq = seq;
    h.length = 600;
    h.sent_ns = 1;
    std::vector<uint8_t> m(h.length);
    Build(h, nullptr, 0, m.data());
    return m;
  };
  auto end = [](uint32_t total) {
    Header h;
    h.kind = kEnd;
    h.seq = total;
    h.length = kHeaderSize;
    std::vector<uint8_t> m(kHeaderSize);
    Build(h, nullptr, 0, m.data());
    return m;
  };
  struct Case {
    const char *name;
    std::vector<uint32_t> order;  // data messages sent, by number
    uint32_t total;               // what the end message claims
    int flip;                     // a byte of message 3 flipped: its offset, or -1
    const char *key;              // the count that must say what went wrong
    uint64_t count;
  } cases[] = {
      {"a message twice", {0, 1, 2, 3, 3, 4}, 5, -1, "duplicates", 1},
      {"a message missing", {0, 1, 3, 4}, 5, -1, "missing", 1},
      {"two messages swapped", {0, 1, 3, 2, 4}, 5, -1, "out_of_order", 2},
      {"a payload byte changed", {0, 1, 2, 3, 4}, 5, 100, "corrupt", 1},
      {"a send time changed", {0, 1, 2, 3, 4}, 5, 17, "corrupt", 1},
      {"a number the sender never used", {0, 1, 2, 3, 4}, 4, -1, "corrupt", 1},
      {"every message right", {0, 1, 2, 3, 4}, 5, -1, nullptr, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    START_LINK_OR_SKIP({});
    std::string port = std::to_string(kPort);
    std::unique_ptr<p2ptest::LinkProcess> rx = link_.Spawn(
        ImpairedLink::kA, Peer({"--listen", "--tcp", "--bind", "127.0.0.1", "--port", port}));
    std::vector<uint8_t> stream;
    for (uint32_t seq : k.order) {
      std::vector<uint8_t> m = data(seq);
      if (seq == 3 && k.flip >= 0) m[(size_t)k.flip] ^= 0x40;
      stream.insert(stream.end(), m.begin(), m.end());
    }
    std::vector<uint8_t> e = end(k.total);
    stream.insert(stream.end(), e.begin(), e.end());
    // Written from this process, inside the listener's namespace; the
    // listener may still be starting.
    bool written = false;
    std::vector<uint8_t> verdict(kDoneSize);
    link_.InNetns(ImpairedLink::kA, [&] {
      sockaddr_in to = {};
      to.sin_family = AF_INET;
      to.sin_port = htons((uint16_t)kPort);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int fd = -1;
      WaitUntil(
          [&] {
            if (fd < 0) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd, (sockaddr *)&to, sizeof to) == 0) return true;
            close(fd);
            fd = -1;
            return false;
          },
          30000, 20);
      if (fd < 0) return;
      written = send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) == (ssize_t)stream.size();
      size_t got = 0;
      while (got < verdict.size()) {
        ssize_t r = recv(fd, verdict.data() + got, verdict.size() - got, 0);
        if (r <= 0) break;
        got += (size_t)r;
      }
      close(fd);
    });
    ASSERT_TRUE(written);
    ASSERT_TRUE(rx->Wait(60000)) << rx->Output();
    std::string out = rx->Output(), json = JsonLine(out);
    Verdict v;
    ASSERT_TRUE(ParseDone(verdict.data(), verdict.size(), &v)) << out;
    if (!k.key) {
      EXPECT_EQ(rx->status(), 0) << out;
      EXPECT_TRUE(v.pass);
      EXPECT_EQ(Count(json, "pass"), 1u);
      continue;
    }
    EXPECT_EQ(rx->status(), 1) << out;
    EXPECT_NE(out.find("\nFAIL: "), std::string::npos) << out;
    EXPECT_EQ(Count(json, "pass"), 0u);
    EXPECT_EQ(Count(json, k.key), k.count) << out;
    EXPECT_FALSE(v.pass);
  }
}

}  // namespace
