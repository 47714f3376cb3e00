// The impaired link: first the impairment model driven with an explicit
// clock (seeded fates, loss and burst rates, delay bounds, reordering,
// duplication, the queue limit), then the real link between two network
// namespaces with UDP and kernel TCP through it, its counts checked against
// what arrived, and nothing left behind when it ends or is killed.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/impaired_link.h"
#include "tests/support/link_test.h"
#include "tests/support/tool_command.h"
#include "tests/support/wait.h"
#include "tools/impair/impair_model.h"

namespace {

using impair::Direction;
using impair::DirectionConfig;
using impair::Fate;
using p2ptest::ImpairedLink;
using p2ptest::MonoMs;
using p2ptest::ScaledMs;
using p2ptest::ToolCommand;
using p2ptest::WaitUntil;

// The model's clock, arrival times and releases are in nanoseconds, while specs give milliseconds,
// so "delay=50" is compared with 50 * kMs.
constexpr int64_t kMs = 1000000;

// A spec that does not parse marks the test as failed but does not stop it: the expectation is not
// fatal, and the caller still gets whatever c holds.
DirectionConfig Config(const std::string &spec) {
  DirectionConfig c;
  std::string why;
  EXPECT_TRUE(impair::ParseDirectionConfig(spec, &c, &why)) << why;
  return c;
}

// ------------------------------------------------------------------ model

TEST(ImpairModel, ParsesSpecsAndRefusesMalformedOnes) {
  DirectionConfig c = Config("loss=5,delay=50,jitter=2.5,dup=1,reorder=3,gap=7,ge=1:25:80,"
                             "burst=4@0.5,limit=300");
  EXPECT_DOUBLE_EQ(c.loss, 0.05);
  EXPECT_EQ(c.delay_ns, 50 * kMs);
  EXPECT_EQ(c.jitter_ns, 2500000);
  EXPECT_DOUBLE_EQ(c.dup, 0.01);
  EXPECT_DOUBLE_EQ(c.reorder, 0.03);
  EXPECT_EQ(c.reorder_gap_ns, 7 * kMs);
  EXPECT_DOUBLE_EQ(c.ge_enter, 0.01);
  EXPECT_DOUBLE_EQ(c.ge_leave, 0.25);
  EXPECT_DOUBLE_EQ(c.ge_bad_loss, 0.8);
  EXPECT_EQ(c.burst_len, 4);
  EXPECT_DOUBLE_EQ(c.burst_start, 0.005);
  EXPECT_EQ(c.queue_limit, 300u);
  // Each entry breaks one rule: percentage out of range, value missing, text after the number,
  // unknown key, too few or too many fields, burst without a start rate, burst of no length, queue
  // of no length, delay beyond the accepted range.
  for (const char *bad : {"loss=101", "loss=-1", "loss=", "loss=5x", "speed=3", "ge=1",
                          "ge=1:2:3:4", "burst=4", "burst=0@1", "limit=0", "delay=1e9"}) {
    DirectionConfig d;
    std::string why;
    EXPECT_FALSE(impair::ParseDirectionConfig(bad, &d, &why)) << bad;
    EXPECT_NE(why.find("bad impairment"), std::string::npos) << bad;
  }
}

// Feeds n packets one millisecond apart and returns their fates and the
// arrival order in which they (and their copies) come out.
struct Outcome {
  // One entry per packet fed, in feeding order, whereas out_order has an entry per packet
  // released, so a duplicated packet's number is in it twice and a lost one's not at all.
  std::vector<Fate> fates;
  std::vector<uint64_t> out_order;
  impair::Counts counts;
};

Outcome Drive(const DirectionConfig &cfg, uint64_t seed, int n) {
  Direction d(cfg, seed);
  Outcome r;
  // The first byte is that of an IPv4 header: version 4, length five 32-bit words. The rest stays
  // zero.
  uint8_t pkt[64] = {0x45};
  impair::Packet p;
  int64_t t = 0;
  for (int i = 0; i < n; ++i, t += kMs) {
    // The fate is known as soon as the packet is fed, even if its release lies far ahead on the
    // clock.
    r.fates.push_back(d.Feed(pkt, sizeof pkt, t));
    while (d.PopDue(t, &p)) r.out_order.push_back(p.order);
  }
  // With the input finished, the clock jumps from one release to the next until a negative
  // NextRelease says the queue is empty. The max keeps time from running backwards: t is already
  // one step past the last packet, and a release may fall within that step.
  while (d.NextRelease() >= 0) {
    t = std::max(t, d.NextRelease());
    while (d.PopDue(t, &p)) r.out_order.push_back(p.order);
  }
  // Read only after the queue has drained, so that the packets released late are in the counts
  // too.
  r.counts = d.counts();
  return r;
}

TEST(ImpairModel, TheSameSeedGivesTheSameFates) {
  DirectionConfig c = Config("loss=10,ge=2:30,burst=3@1,dup=5,reorder=5,gap=3,jitter=2");
  // The third run, with another seed, shows that the seed matters; without it a model that ignored
  // the seed would pass the two equalities.
  Outcome a = Drive(c, 42, 20000), b = Drive(c, 42, 20000), other = Drive(c, 43, 20000);
  EXPECT_EQ(a.fates, b.fates);
  EXPECT_EQ(a.out_order, b.out_order);
  EXPECT_NE(a.fates, other.fates);
  // A packet's fate depends on its index only: the same config with a delay
  // added loses exactly the same packets.
  DirectionConfig delayed = c;
  // At one packet per millisecond an 80 ms delay keeps about 80 packets queued, so the equality
  // also needs a queue limit above that: an overflow would change fates.
  delayed.delay_ns = 80 * kMs;
  EXPECT_EQ(Drive(delayed, 42, 20000).fates, a.fates);
}

TEST(ImpairModel, LossAndBurstRates) {
  struct Case {
    const char *spec;
    double rate;        // long-run share of packets lost
    // For independent loss p a run goes on with probability p, so its mean length is 1 / (1 - p):
    // 1.25 packets at 20 %.
    double mean_run;    // mean length of a run of lost packets (0: not checked)
  } cases[] = {
      {"", 0, 0},
      {"loss=5", 0.05, 1 / 0.95},
      {"loss=20", 0.20, 1 / 0.80},
      {"loss=100", 1, 0},
      // Fixed bursts of 5 starting with 1 %: 5p / (1 + 4p) of the packets.
      {"burst=5@1", 0.05 / 1.04, 5},
      // Gilbert-Elliott, entering with 1 %, leaving with 25 %: in the bad
      // state 0.01 / 0.26 of the time, runs of 1 / 0.25 packets.
      {"ge=1:25", 0.01 / 0.26, 4},
      // Half the bad state's packets lost.
      {"ge=1:25:50", 0.5 * 0.01 / 0.26, 0},
  };
  // Long enough for the 10 % tolerances: "ge=1:25" should lose about 7700 packets in some 1900
  // runs.
  const int n = 200000;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.spec);
    Outcome r = Drive(Config(k.spec), 7, n);
    uint64_t lost = 0, runs = 0;
    bool in_run = false;
    for (Fate f : r.fates) {
      bool l = f != Fate::kDelivered;
      lost += l;
      // A run is counted at its first lost packet, so lost / runs is the mean run length. Bursts
      // that touch count as one run, which lifts the mean for "burst=5@1" only from 5 to about
      // 5.05.
      if (l && !in_run) runs++;
      in_run = l;
    }
    EXPECT_EQ(lost, r.counts.dropped());
    // Counted through to the output: without duplication, every packet fed is either lost or
    // released once.
    EXPECT_EQ(r.counts.in, (uint64_t)n);
    EXPECT_EQ(r.counts.out, (uint64_t)n - lost);
    double rate = (double)lost / n;
    // The two extremes must hold exactly; at 100 % a relative tolerance would let some packets
    // through unnoticed.
    if (k.rate == 0 || k.rate == 1) {
      EXPECT_EQ(rate, k.rate);
    } else {
      EXPECT_NEAR(rate, k.rate, k.rate * 0.1);
    }
    if (k.mean_run > 0) {
      EXPECT_NEAR((double)lost / (double)runs, k.mean_run, k.mean_run * 0.1);
    }
  }
  // Every fixed burst is at least its length long.
  Outcome r = Drive(Config("burst=5@1"), 9, n);
  int run = 0;
  // The index goes one past the last fate, where l is false, so a burst that reaches the end of
  // the input is closed and checked as well.
  for (size_t i = 0; i <= r.fates.size(); ++i) {
    bool l = i < r.fates.size() && r.fates[i] == Fate::kDroppedBurst;
    if (l) {
      run++;
    } else if (run > 0) {
      // At least, not exactly: a burst that starts right after another joins it, giving a run of
      // 10.
      EXPECT_GE(run, 5) << "at packet " << i;
      run = 0;
    }
  }
}

TEST(ImpairModel, DelayAndJitterBoundTheReleaseTime) {
  struct Case {
    const char *spec;
    // Jitter only adds to the delay, so 50 with jitter 10 spans 50 to 60 ms. With reordering
    // alone, a packet leaves at once or is held for up to the gap of 5 ms, time for ten later
    // packets to pass it at this spacing.
    int64_t lo, hi;   // release time less arrival
    bool in_order;
  } cases[] = {
      {"delay=50", 50 * kMs, 50 * kMs, true},
      {"delay=50,jitter=10", 50 * kMs, 60 * kMs, false},
      {"reorder=20,gap=5", 0, 5 * kMs, false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.spec);
    Direction d(Config(k.spec), 3);
    uint8_t pkt[20] = {0x45};
    std::map<uint64_t, int64_t> arrival;
    std::vector<uint64_t> order;
    impair::Packet p;
    // Packets every 0.5 ms; the clock moves in 0.1 ms steps.
    int64_t t = 0;
    // Packets go in during the first 4000 steps only, one in five, which makes 800. After that the
    // loop runs on until the queue is empty.
    for (int i = 0; i < 4000 || d.NextRelease() >= 0; ++i, t += kMs / 10) {
      if (i < 4000 && i % 5 == 0) {
        // The map's size before the insertion is the packet's index, 0, 1, 2 and so on, which is
        // the number it later carries in p.order.
        arrival[(uint64_t)arrival.size()] = t;
        d.Feed(pkt, sizeof pkt, t);
      }
      while (d.PopDue(t, &p)) {
        int64_t held = p.release_ns - arrival[p.order];
        EXPECT_GE(held, k.lo);
        EXPECT_LE(held, k.hi);
        EXPECT_LE(p.release_ns, t);
        // Together with the line above: a packet comes out at the first clock step that reaches
        // its release time, neither early nor a step late.
        EXPECT_GT(p.release_ns, t - kMs / 10);
        order.push_back(p.order);
      }
    }
    ASSERT_EQ(order.size(), 800u);
    bool sorted = std::is_sorted(order.begin(), order.end());
    EXPECT_EQ(sorted, k.in_order);
    // The model's own count must agree with the order actually seen.
    EXPECT_EQ(d.counts().out_of_order == 0, k.in_order);
  }
}

TEST(ImpairModel, DuplicatesAndReorderingAreCounted) {
  Outcome dup = Drive(Config("dup=10"), 5, 10000);
  std::map<uint64_t, int> seen;
  for (uint64_t o : dup.out_order) seen[o]++;
  // Every packet came out at least once, so each further sighting below is a copy.
  EXPECT_EQ(seen.size(), 10000u);
  uint64_t copies = 0;
  for (auto &kv : seen) {
    EXPECT_LE(kv.second, 2);
    copies += kv.second - 1;
  }
  EXPECT_EQ(copies, dup.counts.duplicated);
  // The standard deviation at 10 % of 10000 packets is 30, so 150 allows five of them.
  EXPECT_NEAR((double)copies, 1000.0, 150.0);
  EXPECT_EQ(dup.counts.out, 10000u + copies);

  Outcome re = Drive(Config("reorder=10,gap=5"), 5, 10000);
  EXPECT_EQ(re.out_order.size(), 10000u);
  // Together with the size above, this shows that holding packets back neither loses nor repeats
  // one.
  EXPECT_EQ(std::set<uint64_t>(re.out_order.begin(), re.out_order.end()).size(), 10000u);
  EXPECT_NEAR((double)re.counts.reordered, 1000.0, 150.0);
  EXPECT_GT(re.counts.out_of_order, 0u);
}

TEST(ImpairModel, AFullQueueDropsAndCounts) {
  Direction d(Config("delay=1000,limit=10"), 1);
  uint8_t pkt[20] = {0x45};
  // The clock stays at 0, so nothing can leave: the first 10 packets fill the queue and the other
  // 90 overflow.
  for (int i = 0; i < 100; ++i) d.Feed(pkt, sizeof pkt, 0);
  EXPECT_EQ(d.Pending(), 10u);
  EXPECT_EQ(d.counts().overflow, 90u);
  EXPECT_EQ(d.counts().dropped(), 90u);
  impair::Packet p;
  EXPECT_FALSE(d.PopDue(999 * kMs, &p));
  EXPECT_TRUE(d.PopDue(1000 * kMs, &p));
  // One packet has been taken and nine are left, all fed at time 0 and so all due at the same
  // moment.
  EXPECT_EQ(d.NextRelease(), 1000 * kMs);
}

// --------------------------------------------------------------- real link

using LinkTest = p2ptest::LinkTest;

// Must run inside the namespace whose address it binds, since a socket belongs to the namespace it
// was created in. Port 0 lets the kernel choose. Returns -1 if the bind fails, with the descriptor
// closed.
int UdpSocket(const std::string &ip, uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 4 << 20;
  // Room for datagrams that arrive faster than they are read: one dropped at the socket would be
  // missing from the tally though the link counted it as passed on.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

sockaddr_in Address(const std::string &ip, uint16_t port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// A UDP socket bound to port in B and one on any port in A.
struct UdpEnds {
  int b = -1, a = -1;
  // The sockets keep their namespaces after InNetns returns, so the test can use them from any
  // thread. A failed one stays at -1 for the caller to check.
  UdpEnds(ImpairedLink &link, uint16_t port) {
    link.InNetns(ImpairedLink::kB, [&] { b = UdpSocket(link.Addr(ImpairedLink::kB), port); });
    link.InNetns(ImpairedLink::kA, [&] { a = UdpSocket(link.Addr(ImpairedLink::kA), 0); });
  }
  ~UdpEnds() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
};

// Calls fn for every datagram that arrives on fd until *done is set.
std::thread Receiver(int fd, const std::atomic<bool> *done,
                     std::function<void(const uint8_t *, ssize_t, const sockaddr_in &)> fn) {
  // The thread has its own copies of fd, fn and the done pointer, but the flag and anything fn
  // refers to must outlive it: set the flag and join before they go.
  return std::thread([=] {
    uint8_t buf[2048];
    while (!*done) {
      pollfd p = {fd, POLLIN, 0};
      // The 20 ms timeout bounds how long a set flag goes unnoticed on a quiet socket. Datagrams
      // still queued at that point are not read, so callers wait for what they need first.
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from;
      socklen_t len = sizeof from;
      ssize_t r = recvfrom(fd, buf, sizeof buf, 0, (sockaddr *)&from, &len);
      if (r > 0) fn(buf, r, from);
    }
  });
}

// What a UDP receiver saw of numbered datagrams.
struct UdpTally {
  // Atomic because the sending thread polls it while the receiver runs. The other fields are plain
  // and may be read only after the receiver has been joined.
  std::atomic<uint64_t> datagrams{0};
  std::set<uint32_t> unique;
  uint64_t duplicates = 0, out_of_order = 0;
  uint32_t highest = 0;
  bool any = false;
};

// Sends n numbered datagrams from A to B and collects them in B until the
// link has passed on everything it took in; returns the final report.
std::string SendNumbered(ImpairedLink &link, int n, UdpTally *tally, std::string *stats_out) {
  UdpEnds ends(link, 7000);
  EXPECT_GE(ends.b, 0);
  EXPECT_GE(ends.a, 0);
  std::atomic<bool> done{false};
  std::thread reader = Receiver(ends.b, &done, [&](const uint8_t *buf, ssize_t r,
                                                   const sockaddr_in &) {
      // Too short to hold a sequence number.
      if (r < 4) return;
      uint32_t seq;
      memcpy(&seq, buf, 4);
      if (!tally->unique.insert(seq).second) {
        tally->duplicates++;
      } else {
        // First copies only: a duplicate may trail packets sent after it.
        if (tally->any && seq < tally->highest) tally->out_of_order++;
        // Arrivals 0, 2, 1, 3 count one datagram out of order: 1 comes below the highest so far,
        // 2, which then stays as it is.
        if (!tally->any || seq > tally->highest) tally->highest = seq;
        tally->any = true;
      }
      // Raised last, once the other fields have taken in the datagram.
      tally->datagrams++;
  });
  sockaddr_in to = Address(link.Addr(ImpairedLink::kB), 7000);
  uint8_t payload[200] = {};
  for (int i = 0; i < n; ++i) {
    uint32_t seq = (uint32_t)i;
    memcpy(payload, &seq, 4);
    EXPECT_EQ(sendto(ends.a, payload, sizeof payload, 0, (sockaddr *)&to, sizeof to),
              (ssize_t)sizeof payload);
    if (i % 20 == 19) usleep(1000);  // pacing only: nothing is timed on it
  }
  // Done when the link holds nothing more and every packet it passed on
  // was read.
  std::string stats;
  bool drained = WaitUntil(
      [&] {
        stats = link.Stats();
        // Pending starts at 1 so that the initial values alone never look like a drained link.
        uint64_t in = 0, pending = 1, out = 0;
        ImpairedLink::Number(stats, "ab.in", &in);
        ImpairedLink::Number(stats, "ab.pending", &pending);
        ImpairedLink::Number(stats, "ab.out", &out);
        // All three are needed: an empty queue proves nothing before all n have gone in, and a
        // datagram the link has passed on may still wait in the socket buffer.
        return in >= (uint64_t)n && pending == 0 && tally->datagrams == out;
      },
      30000, 20);
  EXPECT_TRUE(drained) << stats << " received " << tally->datagrams;
  // Only after the wait, or the receiver could leave datagrams unread. The join must come before
  // the caller reads the tally and before ends closes the socket.
  done = true;
  reader.join();
  if (stats_out) *stats_out = stats;
  return link.Stop();
}

TEST_F(LinkTest, UdpThroughTheLinkMatchesItsCounts) {
  struct Case {
    const char *name, *spec;
    // For "ge=2:30" this is the share of time in the bad state: 0.02 / (0.02 + 0.30), or 6.25 %.
    double loss;       // expected share lost
    bool reorders;
  } cases[] = {
      {"clean", "", 0, false},
      {"loss 5 %", "loss=5", 0.05, false},
      {"loss 20 %", "loss=20", 0.20, false},
      {"bursts", "ge=2:30", 0.02 / 0.32, false},
      {"duplication", "dup=10", 0, false},
      {"reordering", "reorder=10,gap=5", 0, true},
      {"delay and jitter", "delay=50,jitter=5", 0, true},
  };
  const int n = 2000;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    START_LINK_OR_SKIP({"--seed", "11", "--ab", k.spec});
    UdpTally t;
    std::string report = SendNumbered(link_, n, &t, nullptr);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(Count(report, "ab.udp"), (uint64_t)n);
    EXPECT_EQ(Count(report, "ab.in"), (uint64_t)n);
    EXPECT_EQ(Count(report, "ab.not_ipv4"), 0u);
    EXPECT_EQ(Count(report, "ab.write_errors"), 0u);
    uint64_t dropped = Count(report, "ab.dropped"), dup = Count(report, "ab.duplicated");
    // Every datagram the link passed on arrived, and nothing else.
    EXPECT_EQ(t.datagrams.load(), Count(report, "ab.out"));
    // Copies do not enter the set, so its size is the number of distinct datagrams that survived.
    EXPECT_EQ(t.unique.size(), (size_t)n - dropped);
    EXPECT_EQ(t.duplicates, dup);
    if (k.loss > 0) {
      // Wide, as 2000 datagrams are few: for 5 % the margin is 2 points, so 60 to 140 lost are
      // accepted.
      EXPECT_NEAR((double)dropped / n, k.loss, k.loss * 0.3 + 0.005);
    } else {
      EXPECT_EQ(dropped, 0u);
    }
    EXPECT_EQ(dup > 0, strstr(k.spec, "dup") != nullptr);
    // This holds for the duplication case too, because the tally judges order by first copies
    // only.
    EXPECT_EQ(t.out_of_order > 0, k.reorders);
    EXPECT_EQ(Count(report, "ab.out_of_order") > 0, k.reorders);
    // Nothing went the other way.
    EXPECT_EQ(Count(report, "ba.udp"), 0u);
  }
}

TEST_F(LinkTest, TheSameSeedLosesTheSameDatagrams) {
  std::vector<std::set<uint32_t>> got;
  for (const char *seed : {"42", "42", "43"}) {
    START_LINK_OR_SKIP({"--seed", seed, "--ab", "loss=10"});
    UdpTally t;
    SendNumbered(link_, 1000, &t, nullptr);
    // The numbers that arrived are the complement of those lost, so equal sets mean the same
    // datagrams were dropped.
    got.push_back(t.unique);
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_NE(got[0], got[2]);
}

TEST_F(LinkTest, DelayHoldsEachRoundTripFromBelow) {
  START_LINK_OR_SKIP({"--both", "delay=50"});
  UdpEnds ends(link_, 7001);
  ASSERT_GE(ends.b, 0);
  ASSERT_GE(ends.a, 0);
  const int echo = ends.b, client = ends.a;
  std::atomic<bool> done{false};
  std::thread server = Receiver(echo, &done, [&](const uint8_t *buf, ssize_t r,
                                                 const sockaddr_in &from) {
    sendto(echo, buf, (size_t)r, 0, (const sockaddr *)&from, sizeof from);
  });
  sockaddr_in to = Address(link_.Addr(ImpairedLink::kB), 7001);
  for (int i = 0; i < 10; ++i) {
    // Only one ping is under way at a time, so the answer that arrives belongs to this start time.
    int64_t t0 = MonoMs();
    ASSERT_EQ(sendto(client, "ping", 4, 0, (sockaddr *)&to, sizeof to), 4);
    pollfd p = {client, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, ScaledMs(10000)), 1);
    char buf[8];
    ASSERT_EQ(recv(client, buf, sizeof buf, 0), 4);
    // 50 ms each way. Only the lower bound is checked, since a busy machine may add any amount on
    // top.
    EXPECT_GE(MonoMs() - t0, 100);
  }
  done = true;
  server.join();
  std::string report = link_.Stop();
  EXPECT_EQ(Count(report, "ab.udp"), 10u);
  EXPECT_EQ(Count(report, "ba.udp"), 10u);
}

// Passing an earlier result as h continues that hash, so hashing a stream piece by piece gives the
// same value as hashing it whole, however recv cuts it up.
uint64_t Fnv(const uint8_t *p, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

TEST_F(LinkTest, KernelTcpArrivesIntact) {
  struct Case {
    const char *name, *spec;
    // Less data where loss is heavier: TCP slows sharply under loss, and each retransmission
    // timeout adds waiting.
    size_t bytes;
  } cases[] = {
      {"clean", "", 4 << 20},
      {"loss 5 %", "loss=5", 1 << 20},
      {"loss 20 %", "loss=20", 64 << 10},
      {"delay 50 ms", "delay=50,jitter=5", 1 << 20},
      {"duplication and reordering", "dup=5,reorder=5,gap=8", 1 << 20},
      {"loss, delay, duplication, reordering", "loss=5,delay=50,dup=2,reorder=2", 256 << 10},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    START_LINK_OR_SKIP({"--seed", "5", "--both", k.spec});
    int lfd = -1, cfd = -1;
    // Failure is handed out as lfd = -1 and asserted outside, since a fatal assertion inside the
    // lambda would leave only the lambda.
    link_.InNetns(ImpairedLink::kB, [&] {
      lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Address(link_.Addr(ImpairedLink::kB), 7002);
      int one = 1;
      setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (bind(lfd, (sockaddr *)&a, sizeof a) != 0 || listen(lfd, 1) != 0) {
        close(lfd);
        lfd = -1;
      }
    });
    link_.InNetns(ImpairedLink::kA,
                  [&] { cfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    ASSERT_GE(lfd, 0);
    ASSERT_GE(cfd, 0);
    uint64_t got_hash = 0, got_bytes = 0;
    std::thread server([&] {
      pollfd p = {lfd, POLLIN, 0};
      // Bounded, so the thread ends even if no connection ever comes.
      if (poll(&p, 1, ScaledMs(60000)) != 1) return;
      int s = accept(lfd, nullptr, nullptr);
      if (s < 0) return;
      uint8_t buf[65536];
      // Has to equal Fnv's default start value, or the comparison with the hash of the sent data
      // fails.
      uint64_t h = 1469598103934665603ull;
      for (;;) {
        ssize_t r = recv(s, buf, sizeof buf, 0);
        // Zero is the sender's orderly end, negative an error; an error before the end shows as
        // too few bytes.
        if (r <= 0) break;
        h = Fnv(buf, (size_t)r, h);
        got_bytes += (uint64_t)r;
      }
      got_hash = h;
      close(s);
    });
    std::vector<uint8_t> data(k.bytes);
    // The product alone repeats every 256 bytes; the shifted term changes it every 512, so byte 0
    // is 0 and byte 512 is 1. Blocks swapped or repeated in transit thus tend to differ from those
    // they replace.
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i * 131 + (i >> 9));
    // The handshake itself may be lost: connect retries as the kernel does.
    sockaddr_in to = Address(link_.Addr(ImpairedLink::kB), 7002);
    ASSERT_EQ(connect(cfd, (sockaddr *)&to, sizeof to), 0) << strerror(errno);
    size_t sent = 0;
    while (sent < data.size()) {
      // send may take only part of the data, so the loop advances by what it took. MSG_NOSIGNAL
      // turns a closed peer into an error return in place of a SIGPIPE that would kill the test
      // program.
      ssize_t w = send(cfd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(w, 0) << strerror(errno);
      sent += (size_t)w;
    }
    // Ends the stream while cfd stays open. The server's recv returns 0 only after this, so
    // joining first would hang.
    shutdown(cfd, SHUT_WR);
    server.join();
    close(cfd);
    close(lfd);
    EXPECT_EQ(got_bytes, (uint64_t)data.size());
    EXPECT_EQ(got_hash, Fnv(data.data(), data.size()));
    std::string report = link_.Stop();
    // Reckoned at 1500 bytes a packet: 1 MiB must take more than 699 packets.
    EXPECT_GT(Count(report, "ab.tcp"), k.bytes / 1500);
    EXPECT_GT(Count(report, "ba.tcp"), 0u);
    EXPECT_EQ(Count(report, "ab.dropped") > 0, strstr(k.spec, "loss") != nullptr);
    EXPECT_EQ(Count(report, "ab.duplicated") > 0, strstr(k.spec, "dup") != nullptr);
    EXPECT_EQ(Count(report, "ab.reordered") > 0, strstr(k.spec, "reorder") != nullptr);
  }
}

// A small UDP exchange written as two commands: B answers every datagram,
// A sends until it has ten answers.
const char *kEchoServer =
    "import socket\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind(('10.201.0.2', 7003))\n"
    "n = 0\n"
    "while n < 10:\n"
    "    d, a = s.recvfrom(100)\n"
    "    if d == b'bye':\n"
    "        break\n"
    "    s.sendto(d, a)\n"
    "    n += 1\n"
    "print('B answered', n)\n";
// Each datagram carries the number of distinct answers so far, so after a loss the same text goes
// out again once the 0.2 s timeout passes, and a repeated answer adds nothing to the set.
const char *kEchoClient =
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.settimeout(0.2)\n"
    "got = set()\n"
    "i = 0\n"
    "while len(got) < 10 and i < 2000:\n"
    "    s.sendto(b'%d' % (len(got)), ('10.201.0.2', 7003))\n"
    "    i += 1\n"
    "    try:\n"
    "        got.add(s.recv(100))\n"
    "    except socket.timeout:\n"
    "        pass\n"
    "print('A got', len(got))\n"
    "sys.exit(0 if len(got) == 10 else 1)\n";

TEST_F(LinkTest, RunsTwoCommandsAcrossTheLink) {
  START_LINK_OR_SKIP({"--seed", "3", "--both", "loss=5,delay=10"});
  ImpairedLink::Both r = link_.RunBoth({"python3", "-c", kEchoClient},
                                       {"python3", "-c", kEchoServer}, 60000);
  EXPECT_TRUE(r.a_ended);
  EXPECT_EQ(r.status_a, 0) << r.out_a;
  EXPECT_NE(r.out_a.find("A got 10"), std::string::npos) << r.out_a;
  EXPECT_TRUE(r.b_ended) << r.out_b;
  EXPECT_EQ(r.status_b, 0) << r.out_b;
  std::string report = link_.Stop();
  // At least ten, since every retry after a loss adds a datagram.
  EXPECT_GE(Count(report, "ab.udp"), 10u);
}

// The same through the impairer's own command mode; its exit status is A's.
TEST(ImpairerCommands, RunsBothSidesAndReportsTheirStatus) {
  struct Case {
    const char *a, *b;
    // A's failure comes through as it is (3). When A ends with 0, a failure of B shows instead
    // (4).
    int exit_status;
  } cases[] = {
      {"exit 0", "exit 0", 0},
      {"exit 3", "exit 0", 3},
      {"exit 0", "exit 4", 4},
      // B still running when A ends: ended after the linger, not a failure.
      {"exit 0", "sleep 100", 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(std::string(k.a) + " / " + k.b);
    std::vector<std::string> argv = ToolCommand(P2P_NETIMPAIR);
    for (const char *a : {"--both", "loss=1", "--linger", "100", "--a", k.a, "--b", k.b})
      argv.push_back(a);
    std::vector<char *> cargv;
    // The pointers refer to the strings inside argv, which must be complete by now: a later
    // push_back could move them. execv needs the null entry at the end.
    for (std::string &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    char tmpl[] = "/tmp/netimpair_out_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    pid_t pid = fork();
    if (pid == 0) {
      // Standard output goes to a file rather than a pipe, so the child cannot block on a full
      // pipe while the parent only waits for it to exit.
      dup2(fd, 1);
      execv(cargv[0], cargv.data());
      // Reached only if execv fails. _exit ends the child without running the exit handlers it
      // inherited from the test program.
      _exit(127);
    }
    close(fd);
    int st = 0;
    // Polling with WNOHANG turns a command that never ends into a failed assertion instead of a
    // test that hangs.
    ASSERT_TRUE(WaitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, 30000));
    FILE *f = fopen(tmpl, "r");
    char line[2048] = "";
    // Keeps only the last line of output, which is where the status report is looked for.
    std::string last;
    while (f && fgets(line, sizeof line, f)) last = line;
    if (f) fclose(f);
    unlink(tmpl);
    // Status 77 means the link could not be set up here. The output file is already gone, so
    // skipping leaves nothing behind.
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no impaired link on this machine";
    EXPECT_EQ(WEXITSTATUS(st), k.exit_status) << last;
    EXPECT_NE(last.find("\"a_status\":"), std::string::npos) << last;
  }
}

// Every process's network namespace, as "net:[inode]".
std::set<std::string> LiveNamespaces() {
  std::set<std::string> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    // Only the entries named by a process id start with a digit.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    char path[300], buf[64];
    snprintf(path, sizeof path, "/proc/%s/ns/net", e->d_name);
    ssize_t n = readlink(path, buf, sizeof buf - 1);
    if (n > 0) out.insert(std::string(buf, (size_t)n));
    // Descriptors that hold a namespace count too.
    snprintf(path, sizeof path, "/proc/%s/fd", e->d_name);
    if (DIR *fds = opendir(path)) {
      while (dirent *f = readdir(fds)) {
        char fpath[600];
        snprintf(fpath, sizeof fpath, "%s/%s", path, f->d_name);
        n = readlink(fpath, buf, sizeof buf - 1);
        // readlink adds no terminator, so n decides: more than 4 means the five bytes compared
        // come from this link, not from an earlier one.
        if (n > 4 && strncmp(buf, "net:[", 5) == 0) out.insert(std::string(buf, (size_t)n));
      }
      closedir(fds);
    }
  }
  closedir(d);
  return out;
}

TEST_F(LinkTest, NothingOutlivesTheLink) {
  enum How { kStopped, kImpairerKilled };
  for (How how : {kStopped, kImpairerKilled}) {
    SCOPED_TRACE(how == kStopped ? "stopped" : "impairer killed");
    START_LINK_OR_SKIP({"--both", "delay=1"});
    std::string ns[2] = {link_.NetnsId(ImpairedLink::kA), link_.NetnsId(ImpairedLink::kB)};
    // An empty id would never be among the live ones, so the final check would pass without
    // proving anything.
    ASSERT_FALSE(ns[0].empty());
    ASSERT_NE(ns[0], ns[1]);
    {
      // A command that would run for ever holds namespace A.
      std::unique_ptr<p2ptest::LinkProcess> p = link_.Spawn(ImpairedLink::kA, {"sleep", "1000"});
      // Shows that the scan does find a live namespace, which gives its later absence a meaning.
      ASSERT_TRUE(LiveNamespaces().count(ns[0]));
      // SIGKILL cannot be caught, so the impairer gets no chance to clean up after itself.
      if (how == kImpairerKilled) kill(link_.ImpairerPid(), SIGKILL);
      link_.Stop();
      // The command belongs to this process and ends with its handle.
    }
    // Comes after the block that owns the sleeping command, which would otherwise keep namespace A
    // alive. It waits because processes and their namespaces may take a moment to disappear.
    EXPECT_TRUE(WaitUntil(
        [&] {
          std::set<std::string> live = LiveNamespaces();
          return !live.count(ns[0]) && !live.count(ns[1]);
        },
        10000, 20));
  }
}

}  // namespace
