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

  // A pair's gap is measured against the last first-of-pair arrival.
  PKTHistroty_Init(&h);
  PKTHistroty_probe1Arrival(&h, 32, kStart);
  PKTHistroty_probe2Arrival(&h, 33, kStart + 250000);
  EXPECT_EQ(h.probes[0], 250);
  EXPECT_EQ(h.probeidx, 1);
  PKTHistroty_probe2Arrival(&h, 49, kStart + 2000000);  // its first was lost
  EXPECT_EQ(h.probes[1], 2000);
  // A gap of zero or less (reordered pair, same microsecond) is ignored.
  PKTHistroty_probe1Arrival(&h, 64, kStart + Ms(10));
  PKTHistroty_probe2Arrival(&h, 65, kStart + Ms(10));
  PKTHistroty_probe2Arrival(&h, 65, kStart + Ms(9));
  EXPECT_EQ(h.probeidx, 2);
  // No gap is ever zero, so no capacity is ever infinite; a history made of
  // zeros anyway reads 0, which a sender ignores.
  for (int i = 0; i < 16; ++i) h.probes[i] = 0;
  EXPECT_EQ(PKTHistroty_getBandwidth(&h), 0);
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
