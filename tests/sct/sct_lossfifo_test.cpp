// The loss FIFO at the capacity this build gives it: one build-time value,
// 7000 slots in the main build and 2048 in the reduced one (this file is
// built against both).

#include <gtest/gtest.h>

#include "sct/sct.h"

namespace {

#ifdef P2P_EXPECT_LOSS_SLOTS
TEST(SctLossFifo, ThisBuildsCapacity) { EXPECT_EQ(SCT_LOSS_FIFO_SLOTS, P2P_EXPECT_LOSS_SLOTS); }
#endif

TEST(SctLossFifo, Capacity) {
  static sct_lossfifo f;
  memset(&f, 0, sizeof f);
  const int room = SCT_LOSS_FIFO_SLOTS - 1;
  EXPECT_EQ(NAKsendloss_get(&f), -1);
  EXPECT_EQ(NAKsendloss_insert(&f, 0x7FFFFFFF - 5, sequence_incN(0x7FFFFFFF - 5, room + 1000)), room);
  EXPECT_EQ(f.count, room);
  EXPECT_EQ(NAKsendloss_insert(&f, 3, 3), 0);  // full
  EXPECT_EQ(NAKsendloss_get(&f), 0x7FFFFFFF - 5);
  for (int i = 0; i < room; ++i) NAKsendloss_remove(&f);
  EXPECT_EQ(f.count, 0);
  EXPECT_EQ(f.oldest, 0);
  EXPECT_EQ(f.write, 0);
  EXPECT_EQ(NAKsendloss_insert(&f, 9, 9), 1);
  EXPECT_EQ(f.slot[0], 9);
  // Wrapping round the array: oldest at SLOTS - 48 with 100 queued.
  memset(&f, 0, sizeof f);
  f.oldest = f.write = SCT_LOSS_FIFO_SLOTS - 48;
  EXPECT_EQ(NAKsendloss_insert(&f, 1000, 1099), 100);
  EXPECT_EQ(f.write, 52);
  EXPECT_EQ(NAKsendloss_insert(&f, 5000, 5000 + 100000), room - 100);
  EXPECT_EQ((f.write + 1) % SCT_LOSS_FIFO_SLOTS, f.oldest);
  EXPECT_EQ(NAKsendloss_insert(&f, 1000, 1099), 0);  // all present (and full)
}

}  // namespace
