// Receive speed, link capacity from packet pairs, and the median selection.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using scttest::kStart;
using scttest::Ms;

namespace {

void Arrive(PKTHistroty *h, int64_t now) { PKTHistroty_onPktArrival(h, nullptr, now); }

TEST(SctHistory, ReceiveSpeedCountsTheCurrentBurst) {
  PKTHistroty h;
  PKTHistroty_Init(&h);
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart), 1);
  PKTHistory_AddUpPkt(&h, kStart);  // no packet yet: the slot stays
  EXPECT_EQ(h.slotidx, 0);
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart + Ms(50)), 1);

  for (int i = 0; i < 10; ++i) Arrive(&h, kStart + Ms(i));
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart + Ms(10)), 1);  // one slot
  PKTHistory_AddUpPkt(&h, kStart + Ms(100));
  EXPECT_EQ(h.slotidx, 1);
  // Two slots since kStart: 10 packets over 200 ms.
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart + Ms(200)), 50);

  // A pause of more than 500 ms starts a new burst; the old slots drop out.
  for (int i = 0; i < 20; ++i) Arrive(&h, kStart + Ms(800) + Ms(i));
  PKTHistory_AddUpPkt(&h, kStart + Ms(900));
  for (int i = 0; i < 20; ++i) Arrive(&h, kStart + Ms(900) + Ms(i));
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart + Ms(1000)), 40 * 1000 / 200);
  // At the very start of the earliest slot the speed is sum * 10 / n.
  EXPECT_EQ(PKTHistroty_getPktRcvSpeed(&h, kStart + Ms(800)), 40 * 10 / 2);
}

TEST(SctHistory, CapacityFromPacketPairs) {
  PKTHistroty h;
  PKTHistroty_Init(&h);
  EXPECT_EQ(PKTHistroty_getBandwidth(&h), 1000);
  for (int i = 0; i < 16; ++i) h.probes[i] = 3000;
  EXPECT_EQ(PKTHistroty_getBandwidth(&h), 334);
  for (int i = 0; i < 16; ++i) h.probes[i] = 1000;
  h.probes[5] = 100000;
  EXPECT_EQ(PKTHistroty_getBandwidth(&h), 696);

  PKTHistroty_Init(&h);
  // No gap is ever zero, so no capacity is ever infinite; a history made of
  // zeros anyway reads 0, which a sender ignores.
  for (int i = 0; i < 16; ++i) h.probes[i] = 0;
  EXPECT_EQ(PKTHistroty_getBandwidth(&h), 0);
}

// One data packet as the receiver notes it: counted, and marked as the
// first or second of a pair by its low four bits.
void Note(PKTHistroty *h, int32_t seq, int64_t us) {
  int64_t now = kStart + us * 1000;
  Arrive(h, now);
  if ((seq & 0xF) == 0) PKTHistroty_probe1Arrival(h, seq, now);
  else if ((seq & 0xF) == 1) PKTHistroty_probe2Arrival(h, seq, now);
}

TEST(SctHistory, PairGapsOnlyFromAPairInOrder) {
  struct Case {
    const char *what;
    std::vector<std::pair<int32_t, int64_t>> arrivals;  // sequence number, µs
    std::vector<int> gaps;                               // recorded, in order
  } cases[] = {
      {"in order", {{16, 0}, {17, 250}}, {250}},
      {"second before its first", {{17, 0}, {16, 300}}, {}},
      {"reordered, then the next pair in order",
       {{17, 0}, {16, 300}, {18, 900}, {32, 5000}, {33, 5300}},
       {300}},
      {"first lost: not against the older first", {{16, 0}, {17, 250}, {33, 20000}}, {250}},
      {"another packet between the two", {{16, 0}, {20, 100}, {17, 250}}, {}},
      {"both in the same microsecond", {{48, 7}, {49, 7}}, {}},
      {"second as the connection's first packet", {{1, 0}}, {}},
      {"second of the pair before the wrap",
       {{0x7FFFFFF0, 0}, {0x7FFFFFF1, 400}},
       {400}},
      {"two pairs", {{16, 0}, {17, 300}, {18, 3000}, {32, 48000}, {33, 48700}}, {300, 700}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    PKTHistroty h;
    PKTHistroty_Init(&h);
    for (const auto &a : c.arrivals) Note(&h, a.first, a.second);
    ASSERT_EQ(h.probeidx, (int)c.gaps.size());
    for (size_t i = 0; i < c.gaps.size(); ++i) EXPECT_EQ(h.probes[i], c.gaps[i]) << i;
    for (size_t i = c.gaps.size(); i < 16; ++i) EXPECT_EQ(h.probes[i], 1000) << i;
  }
}

TEST(SctHistory, NthElementMatchesASort) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    int v[16];
    int range = 1 + (int)(rng() % (round % 3 == 0 ? 3 : 100000));
    for (int &x : v) x = (int)(rng() % (unsigned)range);
    std::vector<int> sorted(v, v + 16);
    std::sort(sorted.begin(), sorted.end());
    int k = (int)(rng() % 16);
    int before[16];
    memcpy(before, v, sizeof v);
    ASSERT_EQ(stdint_nth_element(v, 0, 15, k), 1);
    ASSERT_EQ(v[k], sorted[(size_t)k]) << "round " << round << " k " << k;
    std::vector<int> after(v, v + 16);
    std::sort(after.begin(), after.end());
    ASSERT_EQ(after, sorted);  // a permutation
  }
}

TEST(SctHistory, SmallHelpers) {
  int v[5] = {1, 2, 3, 4, 5};
  partation(v, 0, 3);
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{2, 3, 4, 1, 5}));
  partation(v, 3, 0);
  EXPECT_EQ(std::vector<int>(v, v + 5), (std::vector<int>{1, 2, 3, 4, 5}));
  int a = 1, b = 2;
  swap_int(&a, &b);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(stdint_ceil(2.0f), 2);
  EXPECT_EQ(stdint_ceil(2.1f), 3);
  EXPECT_EQ(stdint_ceil(695.9f), 696);
  PKTHistroty h;
  PKTHistroty_Init(&h);
  PKTHistroty_onPktSent(&h, 100);
  PKTHistroty_onPktSent(&h, 130);
  PKTHistroty_onPktSent(&h, 150);
  PKTHistroty_onPktSent(&h, 150);
  EXPECT_EQ(h.minsendgap, 20);
}

}  // namespace
