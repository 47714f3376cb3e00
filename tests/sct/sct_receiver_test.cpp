// The receiving half through the sans-I/O functions: the window, ordering
// across the wrap, loss reports, ACKs and their history, reading.

#include <gtest/gtest.h>

#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using namespace scttest;

namespace {

const sockaddr_in kPeer = Addr("127.0.0.2", 6000);

class Receiving : public ::testing::Test {
 protected:
  Capture c;
  sctsocket *s = nullptr;

  void Open(int32_t isn) { s = c.Connected(isn); }

  // processData on one data packet; the buffer goes back when not kept.
  int Data(int32_t seq, bool first = true, bool last = true, Bytes payload = Bytes{'x'},
           int64_t now = kStart) {
    sctpacket *p = getempytpacket(&c.g);
    Bytes d = DataPacket(seq, 1, first, last, s->id, payload);
    memcpy(p->data, d.data(), d.size());
    EXPECT_EQ(sct_take_datagram(p, (int)d.size(), 0, 3, &kPeer), 1);
    int r = processData(&c.g, s, p, now);
    if (r <= 0) putusedpacket(&c.g, p, 0);
    return r;
  }
  std::vector<int32_t> Queue() {
    std::vector<int32_t> v;
    for (sctpacket *p = s->rcvq.ring.next; p != &s->rcvq.ring; p = p->next) v.push_back(p->seq);
    return v;
  }
};

TEST_F(Receiving, Window) {
  Open(101);  // L = 100
  EXPECT_EQ(Data(100), -1);
  EXPECT_EQ(Data(90), -1);
  EXPECT_EQ(Data(1101), -1);
  EXPECT_EQ(Data(1100), 17);
  EXPECT_EQ(s->rcvq.count, 1);
  c.Take();
  // The window shrinks with every packet held.
  EXPECT_EQ(Data(1050), 17);
  EXPECT_EQ(Data(1099), -1);
}

TEST_F(Receiving, GapsAreReportedAtOnce) {
  Open(101);
  s->lastactivity = 0;
  EXPECT_EQ(Data(102, true, true, Bytes{'x'}, kStart + 5), 17);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].d, Nak(777, {101}));
  EXPECT_EQ(ntohs(out[0].to.sin_port), 6000);
  EXPECT_EQ(s->lastactivity, kStart + 5);
  EXPECT_EQ(Data(105), 17);
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].d, Nak(777, {103 | SCT_NAK_RANGE, 104}));
  EXPECT_EQ(Data(104), 17);  // right behind 105's predecessor gap: reports 103
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].d, Nak(777, {103}));
  EXPECT_EQ(Data(101), 17);
  EXPECT_EQ(s->rcvlast, 102);
  EXPECT_TRUE(c.Take().empty());
  // A second copy changes nothing.
  int count = s->rcvq.count;
  EXPECT_EQ(Data(105), 0);
  EXPECT_EQ(s->rcvq.count, count);
  EXPECT_EQ(Data(103), 17);
  EXPECT_EQ(s->rcvlast, 105);
  EXPECT_EQ(s->msgwaiting, 5);
}

TEST_F(Receiving, OrderAcrossTheWrap) {
  Open(0x7FFFFFFE);  // L = 0x7FFFFFFD
  EXPECT_EQ(Data(0x7FFFFFFF), 17);
  EXPECT_EQ(Data(1), 17);
  EXPECT_EQ(Queue(), (std::vector<int32_t>{0x7FFFFFFF, 1}));
  EXPECT_EQ(Data(0), 17);  // packet 0 is a packet like any other
  EXPECT_EQ(Queue(), (std::vector<int32_t>{0x7FFFFFFF, 0, 1}));
  EXPECT_EQ(s->rcvlast, 0x7FFFFFFD);
  EXPECT_EQ(Data(0x7FFFFFFE), 17);
  EXPECT_EQ(s->rcvlast, 1);
  EXPECT_EQ(s->msgwaiting, 4);
}

// The link capacity comes from pairs that arrive as they left: a pair that
// jitter reordered gives no gap, in particular none against the first
// packet of the pair before.
TEST_F(Receiving, PairGapOnlyFromAPairThatArrivedInOrder) {
  Open(100);  // L = 99
  int64_t t = kStart;
  auto at = [&](int32_t seq, int64_t after_ns) {
    return Data(seq, true, true, Bytes{'x'}, t += after_ns);
  };
  for (int32_t seq = 100; seq < 112; ++seq) ASSERT_EQ(at(seq, Ms(1)), 17);
  ASSERT_EQ(at(113, Ms(1)), 17);  // 112 and 113 swapped
  ASSERT_EQ(at(112, 300000), 17);
  EXPECT_EQ(s->hist.probeidx, 0);
  for (int32_t seq = 114; seq < 128; ++seq) ASSERT_EQ(at(seq, Ms(1)), 17);
  ASSERT_EQ(at(128, Ms(1)), 17);
  ASSERT_EQ(at(129, 400000), 17);
  EXPECT_EQ(s->hist.probeidx, 1);
  EXPECT_EQ(s->hist.probes[0], 400);
  // A packet dropped as already delivered still counts as the one before:
  // a resent 143 between the pair's two packets spoils the pair.
  for (int32_t seq = 130; seq < 145; ++seq) ASSERT_EQ(at(seq, Ms(1)), 17);
  ASSERT_EQ(at(143, 100000), -1);
  ASSERT_EQ(at(145, 100000), 17);
  EXPECT_EQ(s->hist.probeidx, 1);
  // Fifteen gaps of 1000 us from the reset and the one of 400 us.
  EXPECT_EQ(PKTHistroty_getBandwidth(&s->hist), 1040);
}

TEST_F(Receiving, MessagesWaitUntilComplete) {
  Open(11);
  Bytes a(1432, 'a'), b(1432, 'b'), e(136, 'c');
  EXPECT_EQ(Data(11, true, false, a), 1448);
  EXPECT_EQ(Data(13, false, true, e), 152);
  EXPECT_EQ(s->msgwaiting, 0);
  uint8_t buf[4000];
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, sizeof buf, kStart), -1);
  EXPECT_EQ(Data(12, false, false, b), 1448);
  EXPECT_EQ(s->msgwaiting, 1);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, sizeof buf, kStart), 3000);
  EXPECT_EQ(Bytes(buf, buf + 1432), a);
  EXPECT_EQ(Bytes(buf + 1432, buf + 2864), b);
  EXPECT_EQ(Bytes(buf + 2864, buf + 3000), e);
  EXPECT_EQ(s->rcvq.count, 0);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, sizeof buf, kStart), -1);
}

TEST_F(Receiving, ReadingInPieces) {
  Open(11);
  Bytes m(25);
  for (int i = 0; i < 25; ++i) m[(size_t)i] = (uint8_t)i;
  Data(11, true, true, m);
  Data(12, true, true, Bytes{'z'});
  uint8_t buf[10];
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 10);
  EXPECT_EQ(buf[9], 9);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 10);
  EXPECT_EQ(buf[0], 10);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 5);  // never into the next message
  EXPECT_EQ(buf[4], 24);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 1);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), -1);
  EXPECT_EQ(sct_api_recv(&c.g, s, nullptr, 10, kStart), -1);
  // After the connection ended: what is complete is still read, then 0.
  Data(13, true, true, Bytes{'q'});
  setsocketstatus(s, SCT_STATE_CLOSED, __LINE__);
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 1);
  EXPECT_EQ(buf[0], 'q');
  EXPECT_EQ(sct_api_recv(&c.g, s, buf, 10, kStart), 0);
}

TEST_F(Receiving, DataOnlyWhileConnectedAndFromThePeer) {
  Open(11);
  bool kept = false;
  c.Deliver(DataPacket(11, 1, true, true, s->id), Addr("127.0.0.3", 6000), kStart, 3, false,
            &kept);
  EXPECT_FALSE(kept);
  c.Deliver(DataPacket(11, 1, true, true, s->id), Addr("127.0.0.2", 6001), kStart, 3, false,
            &kept);
  EXPECT_FALSE(kept);
  EXPECT_EQ(s->rcvq.count, 0);
  for (int state : {SCT_STATE_CONNECTING, SCT_STATE_CLOSING, SCT_STATE_CLOSED}) {
    setsocketstatus(s, state, __LINE__);
    c.Deliver(DataPacket(11, 1, true, true, s->id), kPeer, kStart, 3, false, &kept);
    EXPECT_FALSE(kept) << state;
  }
  setsocketstatus(s, SCT_STATE_CONNECTED, __LINE__);
  c.Deliver(DataPacket(11, 1, true, true, s->id), kPeer, kStart + 9, 3, false, &kept);
  EXPECT_TRUE(kept);
  EXPECT_EQ(s->rcvlast, 11);
  EXPECT_EQ(s->lastrecv, kStart + 9);
}

TEST_F(Receiving, AcksUntilConfirmed) {
  Open(11);
  // Nothing received: no ACK, the next one in 140 ms at a speed of 1.
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + 1), -1);
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(s->nextack, kStart + 1 + Ms(140));
  Data(11, true, true, Bytes{'x'}, kStart + Ms(1));
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + Ms(100)), -1);  // not due yet
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + Ms(200)), 1);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  const Bytes &a = out[0].d;
  ASSERT_EQ(a.size(), 40u);
  EXPECT_EQ(Word(a, 0), 0x80020000u);
  EXPECT_EQ(Word(a, 1), 1u);
  EXPECT_EQ(Word(a, 3), 777u);
  EXPECT_EQ(Word(a, 4), 12u);
  EXPECT_EQ(Word(a, 7), 999u);  // window less the one packet held
  EXPECT_EQ(Word(a, 8), 1u);
  EXPECT_EQ(Word(a, 9), 1000u);
  // Repeated, with a new ACK number, until an ACK2 confirms one.
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + Ms(400)), 1);
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Word(out[0].d, 1), 2u);
  c.Deliver(Ctrl(SCT_CTRL_ACK2, 2, s->id, {0}), kPeer, kStart + Ms(410));
  EXPECT_EQ(s->confirmed, 12);
  EXPECT_EQ(s->rtt, Ms(10) / 1000 / 8);
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + Ms(600)), -1);
  EXPECT_TRUE(c.Take().empty());
  Data(12, true, true, Bytes{'x'}, kStart + Ms(700));
  EXPECT_EQ(sct_ack_timer(&c.g, s, kStart + Ms(800)), 1);
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Word(out[0].d, 1), 3u);
  EXPECT_EQ(Word(out[0].d, 4), 13u);
}

TEST(SctAckHistory, StoreAndAcknowledge) {
  sct_ackhistory h;
  ACKhistory_init(&h);
  int32_t seq = 0;
  EXPECT_EQ(ACKhistory_acknowledge(&h, 1, &seq, 100), -1);
  ACKhistory_store(&h, 1, 50, 1000);
  ACKhistory_store(&h, 2, 60, 2000);
  ACKhistory_store(&h, 3, 70, 3000);
  EXPECT_EQ(ACKhistory_acknowledge(&h, 9, &seq, 5000), -1);
  EXPECT_EQ(ACKhistory_acknowledge(&h, 2, &seq, 5000), 3000);
  EXPECT_EQ(seq, 60);
  EXPECT_EQ(ACKhistory_acknowledge(&h, 1, &seq, 5000), -1);  // dropped with it
  EXPECT_EQ(ACKhistory_acknowledge(&h, 3, &seq, 5000), 2000);
  EXPECT_EQ(h.oldest, h.write);  // the newest: empty
  // It holds 1023 ACKs: after 1024 the first is gone.
  ACKhistory_init(&h);
  for (int i = 1; i <= 1023; ++i) ACKhistory_store(&h, i, i, i);
  sct_ackhistory copy = h;
  EXPECT_GT(ACKhistory_acknowledge(&copy, 1, &seq, 5000), 0);
  ACKhistory_store(&h, 1024, 1024, 1024);
  EXPECT_EQ(ACKhistory_acknowledge(&h, 1, &seq, 5000), -1);
  EXPECT_GT(ACKhistory_acknowledge(&h, 2, &seq, 5000), 0);
}

TEST_F(Receiving, NakTimerSplitsLongLossListsFromTheFirstUnreportedGap) {
  Open(101);
  s->mss = 50 + 4 * 4;  // four words per NAK
  // L = 100; packets 102, 104, ..., 112: gaps 101, 103, ..., 111.
  for (int32_t q = 102; q <= 112; q += 2) Data(q);
  c.Take();
  EXPECT_EQ(sct_nak_timer(&c.g, s, kStart + 1), 1);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].d, Nak(777, {101, 103, 105, 107}));
  EXPECT_EQ(out[1].d, Nak(777, {109, 111}));
  EXPECT_EQ(s->nextnak, kStart + 1 + Ms(200));
  EXPECT_EQ(sct_nak_timer(&c.g, s, kStart + Ms(100)), -1);
  // Ranges count two words; the one that passes the count is the last.
  Open(1001);
  s->mss = 50 + 4 * 3;
  for (int32_t q : {1003, 1006, 1010, 1012}) Data(q);
  c.Take();
  sct_nak_timer(&c.g, s, kStart + 1);
  out = c.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].d, Nak(777, {1001 | SCT_NAK_RANGE, 1002, 1004 | SCT_NAK_RANGE, 1005}));
  EXPECT_EQ(out[1].d, Nak(777, {1007 | SCT_NAK_RANGE, 1009, 1011}));
  // Without gaps beyond L nothing goes out.
  Open(2001);
  Data(2000);
  c.Take();
  EXPECT_EQ(sct_nak_timer(&c.g, s, kStart + 1), -1);
  EXPECT_TRUE(c.Take().empty());
}

}  // namespace
