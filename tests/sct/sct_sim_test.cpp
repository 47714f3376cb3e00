// Two sockets through the sans-I/O functions over a simulated link with an
// explicit clock: every message delivered complete, in order and exactly
// once under seeded loss, bursts, reordering, duplication and delay; the
// sequence wrap; shutdown and the silence rule. Seconds of protocol time
// run in milliseconds.

#include <gtest/gtest.h>

#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using namespace scttest;

namespace {

struct Transfer {
  uint64_t sent = 0, received = 0;
  bool mismatch = false;
  uint64_t mismatch_at = 0;
};

// Queues messages on a while there is room and reads them on b, checking
// each against the one expected next. Runs until n messages arrived.
bool Exchange(Sim &sim, sctsocket *a, sctsocket *b, uint64_t seed, uint64_t n, Transfer *t,
         int64_t max_ms) {
  static uint8_t buf[8192];
  Bytes pending;
  sim.OnStep([&] {
    for (;;) {
      if (t->sent >= n) break;
      if (pending.empty()) pending = Message(seed, t->sent);
      int r = sct_api_send(sim.ctx(0), a, pending.data(), (int)pending.size(), sim.now());
      if (r <= 0) break;
      pending.clear();
      t->sent++;
    }
    for (;;) {
      int r = sct_api_recv(sim.ctx(1), b, buf, sizeof buf, sim.now());
      if (r <= 0) break;
      if (t->mismatch) continue;
      Bytes want = Message(seed, t->received);
      if ((size_t)r != want.size() || memcmp(buf, want.data(), want.size()) != 0) {
        t->mismatch = true;
        t->mismatch_at = t->received;
      }
      t->received++;
    }
  });
  bool done = sim.RunUntil([&] { return t->received >= n || t->mismatch; }, max_ms);
  // Nothing more may turn up afterwards.
  if (done && !t->mismatch) sim.RunUntil([] { return false; }, 3000);
  sim.OnStep(nullptr);
  return done;
}

struct Scenario {
  const char *name;
  LinkConfig link;
  int pktlimit;
};

LinkConfig Loss(double p) {
  LinkConfig c;
  c.loss = p;
  return c;
}

LinkConfig Mixed() {
  LinkConfig c;
  c.loss = 0.02;
  c.reorder = 0.05;
  c.dup = 0.03;
  c.delay = Ms(30);
  return c;
}

class Delivery : public ::testing::TestWithParam<Scenario> {};

TEST_P(Delivery, EveryMessageCompleteInOrderOnce) {
  const Scenario &sc = GetParam();
  const uint64_t kMessages = 100000;
  uint64_t seed = std::hash<std::string>()(sc.name);
  Sim sim(seed, sc.link);
  sctsocket *a = nullptr, *b = nullptr;
  ASSERT_TRUE(sim.Connect(&a, &b, 60000, sc.pktlimit)) << "no connection";
  Transfer t;
  int64_t start = sim.now();
  bool done = Exchange(sim, a, b, seed, kMessages, &t, 24LL * 3600 * 1000);
  EXPECT_FALSE(t.mismatch) << "message " << t.mismatch_at << " differs";
  EXPECT_TRUE(done) << t.received << " of " << kMessages << " arrived";
  EXPECT_EQ(t.received, kMessages);
  EXPECT_EQ(a->state, SCT_STATE_CONNECTED);
  EXPECT_EQ(b->state, SCT_STATE_CONNECTED);
  printf("[ %s ] %llu messages in %.1f s of protocol time, %llu datagrams sent\n", sc.name,
         (unsigned long long)t.received, (double)(sim.now() - start) / 1e9,
         (unsigned long long)sim.transmitted());
}

LinkConfig Burst() {
  LinkConfig c;
  c.burst_enter = 0.01;
  c.burst_leave = 0.25;
  return c;
}

LinkConfig Reorder() {
  LinkConfig c;
  c.reorder = 0.1;
  return c;
}

LinkConfig Dup() {
  LinkConfig c;
  c.dup = 0.1;
  return c;
}

LinkConfig Delay() {
  LinkConfig c;
  c.delay = Ms(100);
  c.loss = 0.01;
  return c;
}

INSTANTIATE_TEST_SUITE_P(Links, Delivery,
                         ::testing::Values(Scenario{"loss0", Loss(0), 286},
                                           Scenario{"loss1", Loss(0.01), 286},
                                           Scenario{"loss5", Loss(0.05), 286},
                                           Scenario{"loss10", Loss(0.10), 286},
                                           Scenario{"loss20", Loss(0.20), 286},
                                           Scenario{"burst", Burst(), 286},
                                           Scenario{"reorder", Reorder(), 286},
                                           Scenario{"duplicate", Dup(), 286},
                                           Scenario{"delay", Delay(), 286},
                                           Scenario{"mixed_small_buffer", Mixed(), 21}),
                         [](const ::testing::TestParamInfo<Scenario> &i) {
                           return std::string(i.param.name);
                         });

// Jitter of a few milliseconds swaps many back-to-back packet pairs. The
// capacity the receiver reports, the sender's pace and the goodput must stay
// within a small factor of those of the same link without jitter (jitter
// still spreads the gaps of the pairs that keep their order), instead of
// sinking to the slowest pace.
TEST(SctSim, JitterKeepsTheCapacityEstimate) {
  struct Run {
    int capacity;       // the receiver's estimate at the end
    int peer_capacity;  // the sender's view of it
    uint64_t bytes;     // read by the receiver
  };
  auto run = [](int64_t jitter) {
    LinkConfig link;
    link.delay = Ms(5);
    link.jitter = jitter;
    Sim sim(42, link);
    sctsocket *a = nullptr, *b = nullptr;
    Run r = {0, 0, 0};
    EXPECT_TRUE(sim.Connect(&a, &b, 60000, 286));
    if (!b) return r;
    static uint8_t buf[8192];
    Bytes m(700, 'j');
    sim.OnStep([&] {
      while (sct_api_send(sim.ctx(0), a, m.data(), (int)m.size(), sim.now()) > 0) {
      }
      int n;
      while ((n = sct_api_recv(sim.ctx(1), b, buf, sizeof buf, sim.now())) > 0)
        r.bytes += (uint64_t)n;
    });
    sim.RunUntil([] { return false; }, 10000);
    sim.OnStep(nullptr);
    r.capacity = PKTHistroty_getBandwidth(&b->hist);
    r.peer_capacity = a->capacity;
    EXPECT_EQ(a->state, SCT_STATE_CONNECTED);
    return r;
  };
  Run clean = run(0);
  Run jittered = run(Ms(3));
  printf("[ clean ] capacity %d, sender's %d, %llu bytes in 10 s\n", clean.capacity,
         clean.peer_capacity, (unsigned long long)clean.bytes);
  printf("[ 3 ms jitter ] capacity %d, sender's %d, %llu bytes in 10 s\n", jittered.capacity,
         jittered.peer_capacity, (unsigned long long)jittered.bytes);
  ASSERT_GT(clean.bytes, 0u);
  EXPECT_GE(jittered.capacity, clean.capacity / 4);
  EXPECT_GE(jittered.peer_capacity, clean.peer_capacity / 4);
  EXPECT_GE(jittered.bytes, clean.bytes / 2);
}

TEST(SctSim, ConnectionAcrossTheSequenceWrap) {
  LinkConfig link;
  link.loss = 0.05;
  Sim sim(11, link);
  sim.SetIsn(0x7FFFFFFF - 3000);
  sctsocket *a = nullptr, *b = nullptr;
  ASSERT_TRUE(sim.Connect(&a, &b, 60000, 286));
  ASSERT_EQ(a->isn, 0x7FFFFFFF - 3000);
  Transfer t;
  ASSERT_TRUE(Exchange(sim, a, b, 11, 5000, &t, 3600 * 1000));
  EXPECT_FALSE(t.mismatch);
  EXPECT_EQ(t.received, 5000u);
  // Well past the wrap, both ways round.
  EXPECT_GT(a->lastsent, 1000);
  EXPECT_LT(a->lastsent, 0x40000000);
  EXPECT_EQ(b->rcvlast, a->lastsent);
}

// Under loss, and with a round trip long enough that packets are still in
// flight (and lost) when the last one has been sent once, so that only a
// shutdown held back until the peer acknowledged everything delivers it all.
TEST(SctSim, CloseDeliversWhatIsQueuedThenShutsDown) {
  struct {
    const char *what;
    double loss;
    int64_t delay_ms;
  } links[] = {{"5 % loss", 0.05, 0}, {"5 % loss, 50 ms each way", 0.05, 50},
               {"20 % loss, 100 ms each way", 0.2, 100}};
  for (auto &k : links) {
    SCOPED_TRACE(k.what);
    LinkConfig link;
    link.loss = k.loss;
    link.delay = Ms(k.delay_ms);
    Sim sim(5, link);
    sctsocket *a = nullptr, *b = nullptr;
    ASSERT_TRUE(sim.Connect(&a, &b, 60000, 286));
    Bytes m = Message(5, 7);
    int queued = 0;
    while (sct_api_send(sim.ctx(0), a, m.data(), (int)m.size(), sim.now()) > 0) ++queued;
    ASSERT_GT(queued, 10);
    ASSERT_EQ(sct_api_close(sim.ctx(0), a, sim.now()), 1);
    EXPECT_EQ(a->state, SCT_STATE_CLOSING);
    EXPECT_EQ(sct_api_send(sim.ctx(0), a, m.data(), 10, sim.now()), 0);
    int got = 0;
    uint8_t buf[8192];
    ASSERT_TRUE(sim.RunUntil([&] {
      int r;
      while ((r = sct_api_recv(sim.ctx(1), b, buf, sizeof buf, sim.now())) > 0) {
        EXPECT_EQ(Bytes(buf, buf + r), m);
        ++got;
      }
      return r == 0;
    }, 60000));
    // The shutdown went out only once the peer had everything, lost packets
    // included: every message was read before the 0.
    EXPECT_EQ(b->state, SCT_STATE_CLOSING);
    EXPECT_EQ(got, queued);
    // The closed socket leaves the list and is freed a few seconds later.
    ASSERT_TRUE(sim.RunUntil([&] { return sim.ctx(0)->count == 0; }, 60000));
    ASSERT_TRUE(
        sim.RunUntil([&] { return sim.ctx(0)->trash->next == sim.ctx(0)->trash; }, 10000));
  }
}

TEST(SctSim, ShutdownPacketsAreIdentical) {
  Capture c;
  sctsocket *s = c.Connected(100, 4321);
  sct_api_close(&c.g, s, kStart);
  socketpatrol(&c.g, kStart + Ms(100));
  ASSERT_EQ(c.sent.size(), 3u);
  EXPECT_EQ(c.sent[0].d, c.sent[1].d);
  EXPECT_EQ(c.sent[1].d, c.sent[2].d);
  EXPECT_EQ(c.sent[0].d, Ctrl(SCT_CTRL_SHUTDOWN, 0, 4321, {0}));
  EXPECT_EQ(s->state, SCT_STATE_CLOSED);
}

TEST(SctSim, SilenceOf30SecondsEndsTheConnection) {
  Sim sim(8);
  sctsocket *a = nullptr, *b = nullptr;
  ASSERT_TRUE(sim.Connect(&a, &b));
  // Idle but alive: keep-alives hold it open well past 30 s.
  ASSERT_FALSE(sim.RunUntil([&] { return a->state != SCT_STATE_CONNECTED; }, 60000));
  EXPECT_EQ(b->state, SCT_STATE_CONNECTED);
  int64_t cut = sim.now();
  sim.link().cut = true;
  ASSERT_TRUE(sim.RunUntil([&] {
    return a->state >= SCT_STATE_CLOSING && b->state >= SCT_STATE_CLOSING;
  }, 40000));
  EXPECT_GT(sim.now() - cut, Ms(25000));
  EXPECT_GT(sim.now() - a->lastrecv, Ms(30000));
  EXPECT_GT(sim.now() - b->lastrecv, Ms(30000));
  // Closed by silence: the shutdowns go out at once.
  ASSERT_TRUE(sim.RunUntil([&] {
    return a->state == SCT_STATE_CLOSED && b->state == SCT_STATE_CLOSED;
  }, 1000));
}

TEST(SctSim, ClosingWithDataThePeerNeverTakesEndsAtTheDeadline) {
  Sim sim(9);
  sctsocket *a = nullptr, *b = nullptr;
  ASSERT_TRUE(sim.Connect(&a, &b, 5000, 286));
  // The peer keeps the link alive but its window stays shut: nobody reads.
  Bytes m(1432 * 100, 'y');
  int queued = 0;
  ASSERT_TRUE(sim.RunUntil([&] {
    if (sct_api_send(sim.ctx(0), a, m.data(), (int)m.size(), sim.now()) > 0) ++queued;
    return queued >= 12;
  }, 60000));
  sct_api_close(sim.ctx(0), a, sim.now());
  int64_t closed = sim.now();
  ASSERT_TRUE(sim.RunUntil([&] { return a->state == SCT_STATE_CLOSED; }, 60000));
  EXPECT_LE(sim.now() - closed, Ms(31000));
}

}  // namespace
