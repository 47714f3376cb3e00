// The talk-audio queue and the circle-handle worker: what the queue takes,
// its bound and flow control, dropping a channel's audio, and delivery to
// the device by the worker in order per channel.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/threads.h"
#include "core/qm_talkqueue.h"
#include "tests/support/fake_device.h"

namespace {

// Exercises a bounded first-in, first-out audio queue and the worker thread that hands its buffers
// to the fake device. Each test buffer carries its own channel and sequence number, so order, loss
// and damage can be read back from the bytes alone. Queue tests empty the queue themselves with no
// worker running, while worker tests wait on the fake's call log and compare it with what was
// inserted. Queue, worker context and call log are shared by the whole process, so the fixture
// clears them around each test. A running worker has to be stopped before it is destroyed.
const char kDecode[] = "KSTN_AudioDecode_CallBack";

// A talk buffer that names its channel and sequence number: bytes 0..1 the
// channel, 2..5 the sequence (little-endian), then filler.
std::string Buf(int channel, int seq, int size = 32) {
  // The size must be at least 6, because the header bytes are written without a check.
  std::string s((size_t)size, '\0');
  s[0] = (char)channel;
  s[1] = (char)(channel >> 8);
  // Sequence 1000 is 0x03E8, so bytes 2 to 5 become E8 03 00 00.
  for (int i = 0; i < 4; ++i) s[(size_t)(2 + i)] = (char)(seq >> (8 * i));
  // Mixing the sequence into the filler makes the bodies of neighbouring buffers differ, so a body
  // paired with the wrong header is noticed.
  for (int i = 6; i < size; ++i) s[(size_t)i] = (char)(i ^ seq);
  return s;
}

int SeqOf(const std::string &b) {
  int seq = 0;
  // The cast to uint8_t stops a signed char from extending its sign: E8 03 must give 232 + 768 =
  // 1000, not a negative number.
  for (int i = 0; i < 4; ++i) seq |= (int)(uint8_t)b[(size_t)(2 + i)] << (8 * i);
  return seq;
}

void Insert(int channel, int seq, int size = 32) {
  // This string dies on return, so the queue has to hold its own copy of the bytes.
  std::string b = Buf(channel, seq, size);
  InsertAudioCallbackList(channel, b.data(), (int)b.size());
}

struct Taken {
  int channel;
  int seq;
};

// Empties the queue as the worker would, without the device.
std::vector<Taken> Drain() {
  std::vector<Taken> out;
  // A node taken from the queue belongs to the caller, who must free it. A null return means the
  // queue is empty and ends the loop. With a worker running, the two would compete for the nodes.
  while (AudioCallbackNode *n = GetAudioCallbackNode()) {
    std::string b(static_cast<char *>(n->data), n->length);
    // Comparing the low byte is enough, since accepted channels stop at 63. A buffer too short for
    // a header yields -1 and fails here.
    EXPECT_EQ(b.size() >= 6 ? (int)(uint8_t)b[0] : -1, (int)n->channel);
    out.push_back({n->channel, b.size() >= 6 ? SeqOf(b) : -1});
    FreeAudioCallbackNode(n);
  }
  return out;
}

using p2ptest::ThreadsNamed;
using p2ptest::ThreadsNamedSettled;

// Delivered buffers per channel, in delivery order, from the fake's log.
std::map<int, std::vector<int>> Delivered() {
  std::map<int, std::vector<int>> out;
  for (const fakedev::Call &c : fakedev::CallsOf(kDecode)) {
    EXPECT_EQ(c.args.size(), 2u);
    EXPECT_EQ((int64_t)c.data.size(), c.args[1]);
    // Rebuilds the expected buffer from the logged channel, the sequence found in the data and the
    // logged size, then compares every byte. A cut, altered or misrouted buffer fails without the
    // test keeping a copy of what it sent.
    EXPECT_EQ(c.data, Buf((int)c.args[0], SeqOf(c.data), (int)c.data.size()))
        << "delivered intact";
    out[(int)c.args[0]].push_back(SeqOf(c.data));
  }
  return out;
}

class Talk : public ::testing::Test {
 protected:
  void SetUp() override {
    fakedev::Reset();
    destoryAudioCallbackList();
  }
  void TearDown() override {
    // Stop must come before destroy, which does nothing to a worker that was not stopped. This
    // also runs after a failed assertion and in tests that made no worker, so both calls have to
    // cope with having no context. The fake is reset last, when no worker is left to add to its
    // log.
    CircleHandlestop();
    destoryCircleHandlePthread();
    destoryAudioCallbackList();
    fakedev::Reset();
  }
};

// ------------------------------------------------------------ the queue

struct InsertCase {
  const char *name;
  int channel;
  int len;
  // Passes a null pointer together with the row's positive length.
  bool null_data;
  bool queued;
};

// The rows sit on both sides of each limit: channels 0 to 63 and lengths 1 to 65535. Channel 256
// would turn into the valid channel 0 if it were cut to a byte before the range check, and length
// 65536 would turn into 0 if cut to 16 bits.
const InsertCase kInsert[] = {
    {"channel_0", 0, 32, false, true},
    {"channel_63", 63, 32, false, true},
    {"channel_64", 64, 32, false, false},
    {"channel_255", 255, 32, false, false},
    {"channel_256_not_wrapped", 256, 32, false, false},
    {"channel_negative", -1, 32, false, false},
    {"one_byte", 5, 1, false, true},
    {"largest_tlv_value", 5, 65535, false, true},
    {"longer_than_a_tlv", 5, 65536, false, false},
    {"empty", 5, 0, false, false},
    {"negative_length", 5, -4, false, false},
    {"no_data", 5, 32, true, false},
};

class TalkInsert : public Talk, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(TalkInsert, WhatTheQueueTakes) {
  const InsertCase &c = GetParam();
  // Keeps at least one byte even for zero or negative lengths, so those rows are refused for their
  // length and not for a null pointer.
  std::vector<char> data(c.len > 0 ? (size_t)c.len : 1, 'a');
  InsertAudioCallbackList(c.channel, c.null_data ? nullptr : data.data(), c.len);
  AudioCallbackNode *n = GetAudioCallbackNode();
  EXPECT_EQ(n != nullptr, c.queued);
  if (n) {
    EXPECT_EQ((int)n->channel, c.channel);
    EXPECT_EQ((int)n->length, c.len);
    EXPECT_NE(n->data, (void *)data.data()) << "the queue keeps a copy of its own";
    EXPECT_EQ(memcmp(n->data, data.data(), (size_t)c.len), 0);
    FreeAudioCallbackNode(n);
  }
  // Holds for both outcomes: an accepted insert adds exactly one node, a refused one adds none.
  EXPECT_EQ(GetAudioCallbackNode(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Table, TalkInsert, ::testing::ValuesIn(kInsert),
                         [](const ::testing::TestParamInfo<InsertCase> &i) {
                           // Names must be unique within the suite, so each row needs its own.
                           return std::string(i.param.name);
                         });

TEST_F(Talk, OldestFirstAcrossChannels) {
  const int order[][2] = {{1, 0}, {2, 0}, {1, 1}, {3, 0}, {2, 1}};
  for (const auto &o : order) Insert(o[0], o[1]);
  std::vector<Taken> got = Drain();
  ASSERT_EQ(got.size(), 5u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].channel, order[i][0]) << i;
    EXPECT_EQ(got[i].seq, order[i][1]) << i;
  }
}

struct FlowCase {
  int taken;            // buffers the worker removed after 70 arrived
  bool next_accepted;   // is the following buffer queued?
};

// 70 buffers arrive while nothing is delivered: 60 are queued, 10 dropped.
// The queue takes audio again only once it has been drained to 20.
const FlowCase kFlow[] = {{0, false}, {1, false}, {39, false}, {40, true}, {59, true}, {60, true}};

class TalkFlow : public Talk, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(TalkFlow, BoundAndResume) {
  const FlowCase &c = GetParam();
  for (int i = 0; i < 70; ++i) Insert(7, i);
  // No row takes more than the 60 queued buffers, so each call here gets a node.
  for (int i = 0; i < c.taken; ++i) FreeAudioCallbackNode(GetAudioCallbackNode());
  // Sequence 1000 lies outside 0 to 69 and so cannot be confused with one of the first 70.
  Insert(7, 1000);
  std::vector<Taken> rest = Drain();
  // With 39 taken, 21 wait and the new buffer is refused. With 40 taken, 20 wait, the new one is
  // accepted, and the drain returns 21 buffers: 40 to 59, then 1000.
  size_t waiting = (size_t)(TALK_QUEUE_FULL - c.taken);
  ASSERT_EQ(rest.size(), waiting + (c.next_accepted ? 1u : 0u));
  for (size_t i = 0; i < waiting; ++i) EXPECT_EQ(rest[i].seq, c.taken + (int)i);
  if (c.next_accepted) {
    EXPECT_EQ(rest.back().seq, 1000);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TalkFlow, ::testing::ValuesIn(kFlow),
                         [](const ::testing::TestParamInfo<FlowCase> &i) {
                           return "taken_" + std::to_string(i.param.taken);
                         });

TEST_F(Talk, DropRemovesOnlyThatChannelsAudio) {
  const int channels[] = {1, 2, 1, 3, 1, 2};
  for (int i = 0; i < 6; ++i) Insert(channels[i], i);
  // Channels out of range and a channel with nothing queued all report 0 removed.
  EXPECT_EQ(DropAudioCallbackChannel(-1), 0);
  EXPECT_EQ(DropAudioCallbackChannel(64), 0);
  EXPECT_EQ(DropAudioCallbackChannel(9), 0);
  // Channel 1 holds sequences 0, 2 and 4. The survivors 1, 3 and 5 must keep their order.
  EXPECT_EQ(DropAudioCallbackChannel(1), 3);
  EXPECT_EQ(DropAudioCallbackChannel(1), 0);
  std::vector<Taken> rest = Drain();
  ASSERT_EQ(rest.size(), 3u);
  EXPECT_EQ(rest[0].seq, 1);
  EXPECT_EQ(rest[1].seq, 3);
  EXPECT_EQ(rest[2].seq, 5);
}

TEST_F(Talk, DropOfAFullQueuesTalkLetsTheNextTalkIn) {
  for (int i = 0; i < 60; ++i) Insert(4, i);
  Insert(5, 0);  // refused: full
  // Dropping takes the queue from 60 to 0, which must lift the refusal just as draining does.
  EXPECT_EQ(DropAudioCallbackChannel(4), 60);
  Insert(5, 1);
  std::vector<Taken> rest = Drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].channel, 5);
  EXPECT_EQ(rest[0].seq, 1);
}

TEST_F(Talk, DestroyAndInitHeadFreeWhatIsQueued) {
  for (int i = 0; i < 30; ++i) Insert(i % 4, i, 1000);
  destoryAudioCallbackList();
  EXPECT_EQ(GetAudioCallbackNode(), nullptr);
  for (int i = 0; i < 60; ++i) Insert(0, i);  // full
  InitHead();  // frees them (LSan) and clears the full flag
  EXPECT_EQ(GetAudioCallbackNode(), nullptr);
  // Would be refused if the full state outlived the emptied queue.
  Insert(0, 99);
  std::vector<Taken> rest = Drain();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].seq, 99);
}

// ----------------------------------------------------------- the worker

TEST_F(Talk, OneNamedWorkerPerContext) {
  EXPECT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  EXPECT_EQ(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0) << "a second worker";
  // The name is 15 characters long, the most Linux keeps for a thread.
  EXPECT_EQ(ThreadsNamedSettled("CircleHandlePth", 1), 1);
  CircleHandleCtx *ctx = nullptr;
  ASSERT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, &ctx), 1);
  EXPECT_STREQ(ctx->device_id, "DEVICE0001");

  destoryCircleHandlePthread();  // not stopped: nothing happens
  // The lookup returns 1 while the context exists and 0 once it is destroyed, so this shows that
  // the early destroy left it in place.
  EXPECT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, nullptr), 1);
  CircleHandlestop();
  destoryCircleHandlePthread();
  EXPECT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, nullptr), 0);
  EXPECT_EQ(ThreadsNamedSettled("CircleHandlePth", 0), 0) << "a joined thread can linger briefly under an emulator";
}

TEST_F(Talk, DeviceIdIsCutTo63Characters) {
  std::string id(100, 'x');
  ASSERT_NE(CreateCircleHandlePthread(id.c_str()), (pthread_t)0);
  CircleHandleCtx *ctx = nullptr;
  ASSERT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, &ctx), 1);
  EXPECT_EQ(std::string(ctx->device_id), std::string(63, 'x'));
}

TEST_F(Talk, ContextWithoutAThreadIsNeverJoined) {
  CircleHandleCtx *ctx = nullptr;
  // Creating the context directly, without the thread call, gives one whose worker was never
  // started.
  ASSERT_EQ(CircleHandleCtrl(QM_OP_CREATE, "DEVICE0001", &ctx), 1);
  EXPECT_EQ(qm_worker_started(&ctx->worker), 0);
  Insert(1, 1);
  CircleHandlestop();
  destoryCircleHandlePthread();  // must neither hang nor crash
  EXPECT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, nullptr), 0);
  EXPECT_EQ(GetAudioCallbackNode(), nullptr) << "queued audio freed with the context";
}

TEST_F(Talk, NothingReachesTheDeviceWithoutTheWorker) {
  for (int i = 0; i < 5; ++i) Insert(2, i);
  // Leaves time for a stray delivery to show up before the count is checked.
  usleep(300000);
  EXPECT_EQ(fakedev::CountOf(kDecode), 0) << "inserting only queues";
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, 5, 5000));
  EXPECT_EQ(Delivered()[2], (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(Talk, WorkerDeliversEachChannelInOrder) {
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  const int kChannels[] = {0, 17, 63};
  const int kEach = 15;  // 45 in all: below the bound, so nothing is dropped
  std::vector<std::thread> producers;
  for (int ch : kChannels) {
    producers.emplace_back([ch] {
      for (int i = 0; i < kEach; ++i) {
        // Sizes run from 20 to 34, so a length paired with the wrong buffer is noticed.
        Insert(ch, i, 20 + i);
        usleep(1000);
      }
    });
  }
  for (std::thread &t : producers) t.join();
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, 3 * kEach, 10000));
  std::map<int, std::vector<int>> got = Delivered();
  std::vector<int> want;
  for (int i = 0; i < kEach; ++i) want.push_back(i);
  for (int ch : kChannels) EXPECT_EQ(got[ch], want) << "channel " << ch;
  EXPECT_EQ(got.size(), 3u);
}

TEST_F(Talk, DestroyFreesQueuedAudioWithoutDeliveringIt) {
  fakedev::SetDelayMs(kDecode, 300);
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  Insert(1, 0);
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, 1, 5000));  // the worker is in the device
  // These ten queue up while the worker is held in the 300 ms device call. After the stop it
  // finishes that call and must leave them undelivered, so the count stays at 1.
  for (int i = 1; i <= 10; ++i) Insert(1, i, 4000);
  CircleHandlestop();
  destoryCircleHandlePthread();
  EXPECT_EQ(fakedev::CountOf(kDecode), 1);
  EXPECT_EQ(GetAudioCallbackNode(), nullptr);
  EXPECT_EQ(CircleHandleCtrl(QM_OP_GET, nullptr, nullptr), 0);
}

TEST_F(Talk, DropOnCloseStopsTheChannelsAudio) {
  fakedev::SetDelayMs(kDecode, 50);
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  for (int i = 0; i < 10; ++i) {
    Insert(2, i);
    Insert(3, i);
  }
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, 1, 5000));
  DropAudioCallbackChannel(2);  // channel 2's talk closes
  size_t before = Delivered()[2].size();
  EXPECT_LE(before, 2u) << "only what the device already had";
  // If one buffer of channel 2 got through, this waits for 11 calls: that one plus all ten of
  // channel 3.
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, (int)before + 10, 5000));
  // Four device delays long, enough for a late buffer of channel 2 to appear.
  usleep(200000);
  std::map<int, std::vector<int>> got = Delivered();
  EXPECT_EQ(got[2].size(), before) << "nothing of channel 2 after the drop";
  EXPECT_EQ(got[3].size(), 10u) << "channel 3 is untouched";
}

TEST_F(Talk, DropWaitsForTheChannelsBufferInTheDevice) {
  const int kDelayMs = 400;
  fakedev::SetDelayMs(kDecode, kDelayMs);
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  // Taken before the insert, so the whole device call falls inside the measured time. A later
  // start could miss part of the 400 ms and fail a correct drop.
  auto start = std::chrono::steady_clock::now();
  Insert(6, 0);
  ASSERT_TRUE(fakedev::WaitForCalls(kDecode, 1, 5000));
  DropAudioCallbackChannel(6);
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The device call began after `start` and lasts kDelayMs: returning any
  // earlier would leave channel 6's audio in the device after its close.
  EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), kDelayMs);
}

// Producers on four channels, a closer dropping one of them now and then,
// and the worker, all at once. Whatever is dropped, each channel's audio
// reaches the device in order; run under TSan this covers the queue lock.
TEST_F(Talk, ConcurrentProducersCloserAndWorker) {
  ASSERT_NE(CreateCircleHandlePthread("DEVICE0001"), (pthread_t)0);
  std::atomic<bool> done{false};
  std::thread closer([&] {
    while (!done.load()) {
      // Channel 3 loses buffers at arbitrary moments, including while its producer is inserting.
      DropAudioCallbackChannel(3);
      usleep(3000);
    }
  });
  std::vector<std::thread> producers;
  for (int ch = 0; ch < 4; ++ch) {
    producers.emplace_back([ch] {
      for (int i = 0; i < 200; ++i) {
        // Up to 800 buffers compete for 60 places, so many may be refused. Sizes stay between 16
        // and 79, above the 6 header bytes.
        Insert(ch, i, 16 + (i % 64));
        if (i % 10 == 0) usleep(2000);
      }
    });
  }
  for (std::thread &t : producers) t.join();
  // Set after the producers have finished, so the closer overlaps all of their inserts.
  done = true;
  closer.join();
  // Channel 0 is never dropped: its audio reaches the device before the stop.
  EXPECT_TRUE(p2ptest::WaitUntil([] { return !Delivered()[0].empty(); }, 10000));
  CircleHandlestop();
  destoryCircleHandlePthread();

  // Read after the worker is gone, so the log no longer changes.
  std::map<int, std::vector<int>> got = Delivered();
  EXPECT_GT(got[0].size(), 0u);
  for (auto &kv : got) {
    EXPECT_LT(kv.first, 4);
    // Strictly rising sequences allow gaps from refused or dropped buffers, but fail on a repeated
    // or reordered one.
    for (size_t i = 1; i < kv.second.size(); ++i)
      EXPECT_LT(kv.second[i - 1], kv.second[i]) << "channel " << kv.first;
  }
}

}  // namespace
