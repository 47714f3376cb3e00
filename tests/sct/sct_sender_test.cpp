// The sending half through the sans-I/O functions: cutting messages, the
// pace and the packet pairs, loss reports, ACKs, the resend walk, the
// slow-down, the window, the loss FIFO, and the send-side socket calls.

#include <gtest/gtest.h>

#include "QMBase/qm_socket.h"
#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using namespace scttest;

namespace {

const sockaddr_in kPeer = Addr("127.0.0.2", 6000);

class Sending : public ::testing::Test {
 protected:
  Capture c;
  sctsocket *s = nullptr;
  int64_t now = kStart;

  void Open(int32_t isn, int peerwin = SCT_FLOW_WINDOW) {
    s = c.Connected(isn);
    s->peerwin = peerwin;
    s->pktlimit = 7000;
  }
  int Queue(int len, char fill = 'm') {
    Bytes b((size_t)len, (uint8_t)fill);
    return sct_api_send(&c.g, s, b.data(), len, now);
  }
  // One sendstream call at the socket's own due time (or now).
  int Send() {
    if (s->nextsend != SCT_IDLE_TIME && (int64_t)s->nextsend > now) now = (int64_t)s->nextsend;
    return sendstream(&c.g, s, now);
  }
  std::vector<int32_t> SentSeqs() {
    std::vector<int32_t> v;
    for (const Sent &x : c.Take())
      if (!(Word(x.d, 0) & 0x80000000u)) v.push_back((int32_t)Word(x.d, 0));
    return v;
  }
  void Deliver(const Bytes &d) { c.Deliver(d, kPeer, now); }
};

TEST_F(Sending, MessagesBecomePacketsOfTheMss) {
  Open(1);
  EXPECT_EQ(Queue(3000), 3000);
  ASSERT_EQ(s->sndq.count, 3);
  sctpacket *p = s->sndq.ring.next;
  int lens[] = {1448, 1448, 152};
  uint32_t words[] = {0x80000001u, 0x00000001u, 0x40000001u};
  for (int i = 0; i < 3; ++i, p = p->next) {
    EXPECT_EQ(p->len, lens[i]);
    EXPECT_EQ(p->seq, 1 + i);
    EXPECT_EQ(Word(Bytes(p->data, p->data + 16), 1), words[i]);
    EXPECT_EQ((int32_t)Word(Bytes(p->data, p->data + 16), 3), 777);
  }
  EXPECT_EQ(s->lastmsgno, 1);
  EXPECT_EQ(s->nextsend, (uint64_t)kStart);
  EXPECT_EQ(s->cursor, s->sndq.ring.next);
  EXPECT_EQ(c.ticks, 1);
  EXPECT_EQ(Queue(1), 1);
  EXPECT_EQ(Word(Bytes(s->sndq.ring.prev->data, s->sndq.ring.prev->data + 16), 1), 0xC0000002u);
  EXPECT_EQ(sct_api_send(&c.g, s, "x", 0, now), -1);
  EXPECT_EQ(sct_api_send(&c.g, s, nullptr, 5, now), 0);
  // Time stamps are written when the packet goes out.
  now = kStart + 123456789;
  ASSERT_EQ(sendstream(&c.g, s, now), 1);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Word(out[0].d, 2), (uint32_t)((now - s->created) / 1000));
}

TEST_F(Sending, GatherSendFillsPacketsAcrossPieces) {
  Open(1);
  Bytes a(1000, 'a'), b(1000, 'b');
  DiscreteBuf pieces[] = {{a.data(), 1000}, {nullptr, 50}, {b.data(), 0}, {b.data(), 1000}};
  EXPECT_EQ(sct_api_discretesend(&c.g, s, pieces, 4, now), 2000);
  ASSERT_EQ(s->sndq.count, 2);
  sctpacket *p = s->sndq.ring.next;
  EXPECT_EQ(p->len, 1476 - 44);  // filled to a datagram of MSS - 44
  EXPECT_EQ(p->data[16 + 999], 'a');
  EXPECT_EQ(p->data[16 + 1000], 'b');
  EXPECT_EQ(Word(Bytes(p->data, p->data + 16), 1), 0x80000001u);
  EXPECT_EQ(p->next->len, 16 + 2000 - 1416);
  EXPECT_EQ(Word(Bytes(p->next->data, p->next->data + 16), 1), 0x40000001u);
  DiscreteBuf none[] = {{nullptr, 5}, {a.data(), 0}};
  EXPECT_EQ(sct_api_discretesend(&c.g, s, none, 2, now), -1);
  EXPECT_EQ(sct_api_discretesend(&c.g, s, pieces, 0, now), -1);
  EXPECT_EQ(sct_api_discretesend(&c.g, s, nullptr, 1, now), 0);
}

TEST_F(Sending, SendCallsByStateAndLimit) {
  Open(1);
  s->pktlimit = 21;
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Queue(1), 1);
  // One packet below the limit: a message of 100 packets still goes whole.
  EXPECT_EQ(Queue(100 * 1432), 100 * 1432);
  int fill = 0;
  sct_api_getoption(s, SCT_OPT_SNDFILL, &fill);
  EXPECT_EQ(fill, 120 * 100 / 21);
  EXPECT_EQ(Queue(1), -1);
  setsocketstatus(s, SCT_STATE_CLOSING, __LINE__);
  EXPECT_EQ(Queue(1), 0);
  setsocketstatus(s, SCT_STATE_CONNECTING, __LINE__);
  EXPECT_EQ(Queue(1), -1);
}

TEST_F(Sending, MessagesThePeerCanNeverHoldAreRefused) {
  Open(1, 50);
  EXPECT_EQ(Queue(50 * 1432), SCT_MSG_TOO_LARGE);
  EXPECT_EQ(s->sndq.count, 0);
  EXPECT_EQ(Queue(49 * 1432), 49 * 1432);
  Bytes big(50 * 1416, 'g');
  DiscreteBuf one[] = {{big.data(), (int)big.size()}};
  EXPECT_EQ(sct_api_discretesend(&c.g, s, one, 1, now), SCT_MSG_TOO_LARGE);
  one[0].len = 49 * 1416;
  EXPECT_EQ(sct_api_discretesend(&c.g, s, one, 1, now), 49 * 1416);
}

TEST_F(Sending, PacketPairsLeaveBackToBack) {
  Open(30);  // the first packets are 30, 31, 32, 33, 34
  for (int i = 0; i < 5; ++i) Queue(10);
  std::vector<int64_t> at;
  for (int i = 0; i < 5; ++i) {
    int r = Send();
    EXPECT_EQ(r, (29 + 1 + i) % 16 == 0 ? 2 : 1);
    at.push_back(now);
  }
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{30, 31, 32, 33, 34}));
  EXPECT_EQ(at[1] - at[0], s->interval);
  EXPECT_EQ(at[2] - at[1], s->interval);
  EXPECT_EQ(at[3], at[2]);  // 33 right behind 32
  EXPECT_EQ(at[4] - at[2], s->interval - 1);
  EXPECT_EQ(Send(), 0);  // nothing left: idle
  EXPECT_EQ(s->nextsend, SCT_IDLE_TIME);
}

TEST_F(Sending, LossReports) {
  Open(1);
  for (int i = 0; i < 20; ++i) Queue(10);
  for (int i = 0; i < 20; ++i) Send();
  c.Take();
  // Highest acknowledged 10.
  Deliver(Ack(1, s->id, 10));
  ASSERT_EQ(s->highack, 10);
  Deliver(Nak(s->id, {5}));
  EXPECT_EQ(s->loss.count, 0);
  Deliver(Nak(s->id, {5 | SCT_NAK_RANGE, 15}));
  EXPECT_EQ(s->loss.count, 6);
  EXPECT_EQ(NAKsendloss_get(&s->loss), 10);
  Deliver(Nak(s->id, {12 | SCT_NAK_RANGE, 15, 14}));
  EXPECT_EQ(s->loss.count, 6);  // each number once
  // Lost packets go first, oldest first; a failed resend keeps its entry.
  EXPECT_EQ(Send(), 1);
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{10}));
  EXPECT_EQ(s->loss.count, 5);
  c.fail = true;
  EXPECT_EQ(Send(), 1);
  EXPECT_EQ(s->loss.count, 5);
  EXPECT_EQ(NAKsendloss_get(&s->loss), 11);
  c.fail = false;
  EXPECT_EQ(Send(), 1);
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{11}));
  EXPECT_EQ(s->loss.count, 4);
  // A range past the newest queued packet ends the connection.
  Deliver(Nak(s->id, {18 | SCT_NAK_RANGE, 21}));
  EXPECT_EQ(s->state, SCT_STATE_CLOSING);
  EXPECT_EQ(s->cursor, &s->sndq.ring);
}

// A loss report over an empty send queue names nothing that could be sent
// again: a range as long as the loss FIFO is not recorded number by number
// (each one a search of the whole FIFO), and the connection stays up.
TEST_F(Sending, LossReportOverAnEmptyQueueRecordsNothing) {
  Open(1);
  Deliver(Nak(s->id, {1 | SCT_NAK_RANGE, SCT_LOSS_FIFO_SLOTS + 100, 3}));
  EXPECT_EQ(s->loss.count, 0);
  EXPECT_EQ(s->state, SCT_STATE_CONNECTED);
  EXPECT_EQ(s->lossvalid, 0);
  // Queued afterwards, the packets go out as new data.
  for (int i = 0; i < 3; ++i) Queue(10);
  for (int i = 0; i < 3; ++i) EXPECT_GE(Send(), 1);
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{1, 2, 3}));
}

TEST_F(Sending, FailedResendOfTheFirstQueuedPacketIsDropped) {
  Open(1);
  for (int i = 0; i < 5; ++i) Queue(10);
  for (int i = 0; i < 5; ++i) Send();
  Deliver(Nak(s->id, {1, 3}));
  c.fail = true;
  EXPECT_EQ(Send(), 1);  // packet 1 is the first in the queue
  EXPECT_EQ(NAKsendloss_get(&s->loss), 3);
}

TEST_F(Sending, QueueNumberedUpToZeroIsNotEmpty) {
  Open(0x7FFFFFFE);  // packets 0x7FFFFFFE, 0x7FFFFFFF, 0
  for (int i = 0; i < 3; ++i) Queue(10);
  for (int i = 0; i < 3; ++i) Send();
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{0x7FFFFFFE, 0x7FFFFFFF, 0}));
  Deliver(Nak(s->id, {0}));
  EXPECT_EQ(s->loss.count, 1);
  EXPECT_EQ(s->state, SCT_STATE_CONNECTED);
  // Packet 1 was never queued: the queue is not taken for empty.
  Deliver(Nak(s->id, {1}));
  EXPECT_EQ(s->state, SCT_STATE_CLOSING);
}

TEST_F(Sending, Acks) {
  Open(1);
  for (int i = 0; i < 10; ++i) Queue(10);
  for (int i = 0; i < 5; ++i) Send();  // 1..5 sent
  c.Take();
  now += Ms(1);
  Deliver(Ack(5, s->id, 4, 8000, 800, 1000, 100, 10));
  EXPECT_EQ(s->highack, 4);
  EXPECT_EQ(s->sndq.count, 7);  // 1..3 freed
  EXPECT_EQ(s->capacity, 89);
  EXPECT_EQ(s->interval, 11235955);
  EXPECT_EQ(s->rtt, 1000);
  EXPECT_EQ(s->rttvar, 1000);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);  // the ACK2
  EXPECT_EQ(out[0].d, Ctrl(SCT_CTRL_ACK2, 5, 777, {0}));
  // Within 100 ms of the last ACK2 no other goes out.
  now += Ms(50);
  Deliver(Ack(6, s->id, 5, 8000, 800, 1000, 100, 100000));
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(s->capacity, (7 * 89 + 100000 + 7) / 8);
  EXPECT_EQ(s->interval, 250000);
  Deliver(Ack(7, s->id, 5, 8000, 800, 1000, 100, 0));
  EXPECT_EQ(s->capacity, (7 * 89 + 100000 + 7) / 8);
  // An ACK beyond the last packet sent ends the connection before anything
  // is freed.
  Deliver(Ack(8, s->id, 8));
  EXPECT_EQ(s->state, SCT_STATE_CLOSING);
  EXPECT_EQ(s->sndq.count, 6);
  EXPECT_EQ(s->highack, 5);
}

TEST_F(Sending, AckBeyondTheNewestQueuedPacket) {
  Open(1);
  for (int i = 0; i < 3; ++i) Queue(10);
  for (int i = 0; i < 3; ++i) Send();
  Deliver(Ack(1, s->id, 5));  // newest 3: 3 + 2
  EXPECT_EQ(s->state, SCT_STATE_CLOSING);
}

TEST_F(Sending, ResendWalkWhenAcksStop) {
  Open(1);
  for (int i = 0; i < 3; ++i) Queue(10);
  for (int i = 0; i < 3; ++i) Send();
  c.Take();
  // Every packet went once: idle until more than 1 s without an ACK.
  EXPECT_EQ(Send(), 0);
  now = kStart + Ms(1001);
  sct_noack_check(&c.g, s, now);
  EXPECT_EQ((int64_t)s->nextsend, now);
  std::vector<int64_t> at;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(Send(), 3);
    at.push_back(now);
  }
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{1, 2, 3, 1}));
  EXPECT_EQ(at[1] - at[0], s->interval + Ms(40));
  EXPECT_EQ(at[3] - at[2], Ms(340) + s->interval + Ms(40));
  // A light ACK moves the acknowledged point past the queue: the walk goes
  // on from the first queued packet instead of following nothing.
  Deliver(Ctrl(SCT_CTRL_ACK, 0, s->id, {50}));
  EXPECT_EQ(s->highack, 50);
  EXPECT_EQ(s->sndq.count, 3);  // frees nothing
  now += Ms(1001);
  sct_noack_check(&c.g, s, now);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Send(), 3);
  EXPECT_EQ(SentSeqs().size(), 5u);
}

TEST_F(Sending, SlowDownStaysWithinTheIntervalClamp) {
  Open(1);
  Queue(10);
  Send();
  EXPECT_EQ(Send(), 0);  // idle
  s->capacity = 28;
  s->interval = 1000000000LL / 28;
  s->lastacktime = now;
  sct_slowdown(&c.g, s, now + Ms(450));
  EXPECT_EQ(s->capacity, 28);
  sct_slowdown(&c.g, s, now + Ms(601));
  EXPECT_EQ(s->capacity, 21);
  EXPECT_EQ(s->interval, 37037037);
  EXPECT_EQ(s->lastslowdown, now + Ms(601));
  sct_slowdown(&c.g, s, now + Ms(1000));  // within 600 ms of the last one
  EXPECT_EQ(s->capacity, 21);
  s->capacity = 400;
  s->interval = 2500000;
  sct_slowdown(&c.g, s, now + Ms(1300));
  EXPECT_EQ(s->capacity, 300);
  EXPECT_EQ(s->interval, 3333333);
  // More than 1 s without an ACK: an idle socket is made due.
  EXPECT_EQ((int64_t)s->nextsend, now + Ms(1300));
}

TEST_F(Sending, NewDataStaysWithinThePeersWindow) {
  Open(1, 10);
  for (int i = 0; i < 8; ++i) Queue(10);
  // Before the first ACK the handshake's window: 10 numbers from the
  // acknowledged point 1.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(Send(), 1 + ((i + 1) % 16 == 0));
  EXPECT_EQ(SentSeqs().size(), 8u);
  s->pktlimit = 100;
  for (int i = 0; i < 8; ++i) Queue(10);
  int sent = 0;
  while (Send() != 0) ++sent;
  EXPECT_EQ(sent, 2);  // 9 and 10
  EXPECT_EQ(s->lastsent, 10);
  EXPECT_TRUE(s->blocked);
  // Blocked: a probe of the first unacknowledged packet now and then.
  int64_t probe = (int64_t)s->nextsend;
  EXPECT_GT(probe, now);
  c.Take();
  now = probe;
  EXPECT_EQ(sendstream(&c.g, s, now), 3);
  EXPECT_EQ(SentSeqs(), (std::vector<int32_t>{1}));
  // An ACK opens the window at once.
  Deliver(Ack(1, s->id, 6, 1000, 100, 10));
  EXPECT_EQ((int64_t)s->nextsend, now);
  while (Send() != 0) ++sent;
  EXPECT_EQ(s->lastsent, 15);
  // While a loss is outstanding, half the window.
  Deliver(Nak(s->id, {7}));
  EXPECT_EQ(Send(), 1);  // the resend of 7
  Deliver(Ack(2, s->id, 7, 1000, 100, 10));
  EXPECT_EQ(Send(), 0);  // 16 is more than 10 / 2 past 7
  Deliver(Ack(3, s->id, 12, 1000, 100, 10));
  EXPECT_EQ(Send(), 2);  // past the loss: the full window again (16 leads a pair)
  EXPECT_EQ(s->lastsent, 16);
}

TEST_F(Sending, AsWrittenTheSenderHasNoWindow) {
  Open(1, 10);
  s->flowctl = 0;
  for (int i = 0; i < 30; ++i) Queue(10);
  int sent = 0;
  while (Send() != 0) ++sent;
  EXPECT_EQ(sent, 30);
}

TEST(SctOptions, GetAndSet) {
  Capture c;
  sctsocket *s = c.Bound(3, 5000);
  int v = -1;
  EXPECT_EQ(sct_api_getoption(s, SCT_OPT_SNDBUF, &v), 1);
  EXPECT_EQ(v, 21 * 1432);
  EXPECT_EQ(sct_api_getoption(s, SCT_OPT_PKTSIZE, &v), 1);
  EXPECT_EQ(v, 1490);
  EXPECT_EQ(sct_api_getoption(s, SCT_OPT_STATE, &v), 1);
  EXPECT_EQ(v, SCT_STATE_BOUND);
  EXPECT_EQ(sct_api_getoption(s, 2, &v), 0);
  EXPECT_EQ(v, 0);
  struct {
    int value;
    int ok;
    int limit;
  } sndbuf[] = {{30720, 0, 21}, {31503, 0, 21}, {31504, 1, 22}, {409600, 1, 286},
                {204800, 1, 143}, {10023999, 1, 6999}, {10024000, 0, 6999}};
  for (auto &k : sndbuf) {
    EXPECT_EQ(sct_api_setoption(s, SCT_OPT_SNDBUF, k.value), k.ok) << k.value;
    EXPECT_EQ(s->pktlimit, k.limit) << k.value;
  }
  s->pktlimit = 21;
  EXPECT_EQ(sct_api_setoption(s, SCT_OPT_PKTSIZE, 1500), 0);
  EXPECT_EQ(sct_api_setoption(s, SCT_OPT_PKTSIZE, 200), 0);
  EXPECT_EQ(sct_api_setoption(s, SCT_OPT_PKTSIZE, 1447), 1);
  EXPECT_EQ(s->mss, 1433);
  EXPECT_EQ(s->pktlimit, 22);
  EXPECT_EQ(sct_api_setoption(s, SCT_OPT_STATE, 31), 0);
  sct_api_listen(&c.g, s, 5);
  EXPECT_EQ(sct_api_setoption(s, SCT_OPT_PKTSIZE, 1000), 0);
}

}  // namespace
