// Connection set-up through the sans-I/O functions: the listener's checks,
// cookie and backlog, the client's side, the counters of a new connection.

#include <gtest/gtest.h>

#include "QMBase/qm_codec.h"
#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using namespace scttest;

namespace {

const sockaddr_in kClient = Addr("127.0.0.9", 7000);
constexpr int32_t kClientId = 0x1234567;
constexpr int32_t kIsn = 1000;

class Listening : public ::testing::Test {
 protected:
  Capture c;
  sctsocket *l = c.Listener(3, 5000);

  // A first request from the client; the answers it got.
  std::vector<Sent> Request(Bytes req, const sockaddr_in &from = kClient,
                            int64_t now = kStart) {
    c.Deliver(req, from, now);
    return c.Take();
  }
  Bytes First(int32_t id = kClientId, int32_t isn = kIsn, int32_t mss = 1476) {
    return Handshake(0, isn, mss, 1000, SCT_HS_REQUEST, id, 0);
  }
  // The cookie answer's echo.
  Bytes Response(uint32_t cookie, int32_t id = kClientId, int32_t mss = 1476) {
    return Handshake(0, kIsn, mss, 1000, SCT_HS_RESPONSE, id, cookie);
  }
};

TEST_F(Listening, FirstRequestValidation) {
  struct {
    const char *what;
    Bytes req;
    bool answered;
  } cases[] = {
      {"initial sequence number 0", Handshake(0, 0, 1476, 1000, 1, kClientId, 0), false},
      {"MSS 100", Handshake(0, kIsn, 100, 1000, 1, kClientId, 0), false},
      {"window 10", Handshake(0, kIsn, 1476, 10, 1, kClientId, 0), false},
      {"socket ID 0", Handshake(0, kIsn, 1476, 1000, 1, 0, 0), false},
      {"cookie not 0", Handshake(0, kIsn, 1476, 1000, 1, kClientId, 9), false},
      {"version 3", Handshake(0, kIsn, 1476, 1000, 1, kClientId, 0, 3), false},
      {"request type 2", Handshake(0, kIsn, 1476, 1000, 2, kClientId, 0), false},
      {"MSS 101 and window 11", Handshake(0, kIsn, 101, 11, 1, kClientId, 0), true},
  };
  for (auto &k : cases) {
    std::vector<Sent> out = Request(k.req);
    ASSERT_EQ(out.size(), k.answered ? 1u : 0u) << k.what;
    if (!k.answered) continue;
    const Bytes &a = out[0].d;
    ASSERT_EQ(a.size(), 64u);
    EXPECT_EQ(out[0].to.sin_port, kClient.sin_port);
    EXPECT_EQ(out[0].to.sin_addr.s_addr, kClient.sin_addr.s_addr);
    EXPECT_EQ((int32_t)Word(a, 3), kClientId);
    EXPECT_EQ(Word(a, 11), get_cookie(&kClient));
    for (int w : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15})
      EXPECT_EQ(Word(a, w), Word(k.req, w)) << "word " << w;
  }
  EXPECT_EQ(l->hs.count, 1);
}

TEST_F(Listening, RepeatedRequestKeepsOneEntryAndItsCookie) {
  std::vector<Sent> a = Request(First(), kClient, kStart);
  std::vector<Sent> b = Request(First(), kClient, kStart + Ms(400));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(Word(a[0].d, 11), Word(b[0].d, 11));
  EXPECT_EQ(l->hs.count, 1);
  sctbacklog *e = listenfindbacklog(l, kClientId);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->lastreq, kStart + Ms(400));
  EXPECT_EQ(e->state, SCT_BL_COOKIE_SENT);
}

// A client that starts its connect again under the same socket ID before
// its first attempt completed (new initial sequence number, MSS or window,
// or a new source port after a NAT rebinding) connects with its new values
// at once, instead of being held by the old entry until its requests stop.
TEST_F(Listening, RestartedRequestReplacesTheUnconfirmedEntry) {
  const sockaddr_in moved = Addr("127.0.0.9", 7001);
  struct {
    const char *what;
    int32_t isn, mss, win;
    sockaddr_in from;
  } cases[] = {
      {"new initial sequence number", kIsn + 77, 1476, 1000, kClient},
      {"new MSS", kIsn, 1400, 1000, kClient},
      {"new window", kIsn, 1476, 600, kClient},
      {"new source port", kIsn, 1476, 1000, moved},
  };
  int64_t t = kStart;
  int32_t id = kClientId;
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    ++id;
    ASSERT_EQ(Request(First(id), kClient, t).size(), 1u);
    std::vector<Sent> again =
        Request(Handshake(0, k.isn, k.mss, k.win, SCT_HS_REQUEST, id, 0), k.from, t + Ms(400));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].to.sin_port, k.from.sin_port);
    uint32_t cookie = Word(again[0].d, 11);
    EXPECT_EQ(cookie, get_cookie(&k.from));
    sctbacklog *e = listenfindbacklog(l, id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->isn, k.isn);
    EXPECT_EQ(e->mss, k.mss);
    EXPECT_EQ(e->peerwin, k.win);
    // The response with the new values connects.
    std::vector<Sent> fin =
        Request(Handshake(0, k.isn, k.mss, k.win, SCT_HS_RESPONSE, id, cookie), k.from, t + Ms(800));
    ASSERT_EQ(fin.size(), 1u);
    EXPECT_EQ((int32_t)Word(fin[0].d, 9), SCT_HS_RESPONSE);
    sctsocket *n = sl_findsocket(&c.g, (int32_t)Word(fin[0].d, 10));
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->state, SCT_STATE_CONNECTED);
    EXPECT_EQ(n->isn, k.isn);
    EXPECT_EQ(n->peeraddr.sin_port, k.from.sin_port);
    t += Ms(1000);
  }
  // A connection made already keeps its entry as it is: a request that
  // reaches the listener for it changes nothing of the record.
  sctbacklog *e = listenfindbacklog(l, id);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->state, SCT_HS_ESTABLISHED);
  int32_t isn = e->isn;
  Request(Handshake(0, isn + 5, 1476, 1000, SCT_HS_REQUEST, id, 0), moved, t);
  EXPECT_EQ(e->isn, isn);
}

TEST(SctCookie, DependsOnTheAddressAndPortOnly) {
  sockaddr_in a = Addr("10.1.2.3", 5555);
  sockaddr_in b = Addr("10.1.2.3", 5556);
  uint32_t ca = get_cookie(&a);
  EXPECT_EQ(get_cookie(&a), ca);
  EXPECT_NE(get_cookie(&b), ca);
  // Another context (an engine started again) gives the same cookie.
  Capture one, two;
  sctsocket *l1 = one.Listener(3, 5000);
  sctsocket *l2 = two.Listener(3, 5000);
  (void)l1;
  (void)l2;
  one.Deliver(Handshake(0, 5, 1476, 1000, 1, 77, 0), a, kStart);
  two.Deliver(Handshake(0, 5, 1476, 1000, 1, 77, 0), a, kStart + Ms(99999));
  ASSERT_EQ(one.sent.size(), 1u);
  ASSERT_EQ(two.sent.size(), 1u);
  EXPECT_EQ(Word(one.sent[0].d, 11), ca);
  EXPECT_EQ(Word(two.sent[0].d, 11), ca);
}

TEST_F(Listening, TheRightCookieMakesExactlyOneConnection) {
  uint32_t cookie = Word(Request(First())[0].d, 11);
  // A wrong cookie, or any other field changed, is dropped.
  EXPECT_TRUE(Request(Response(cookie + 1)).empty());
  EXPECT_TRUE(Request(Handshake(0, kIsn + 1, 1476, 1000, -1, kClientId, cookie)).empty());
  EXPECT_TRUE(Request(Handshake(0, kIsn, 1476, 999, -1, kClientId, cookie)).empty());
  EXPECT_EQ(c.g.count, 1);

  std::vector<Sent> out = Request(Response(cookie), kClient, kStart + Ms(10));
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(c.g.count, 2);
  sctbacklog *e = listenfindbacklog(l, kClientId);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->state, SCT_HS_ESTABLISHED);
  sctsocket *n = sl_findsocket(&c.g, e->newid);
  ASSERT_NE(n, nullptr);
  const Bytes &a = out[0].d;
  EXPECT_EQ((int32_t)Word(a, 3), kClientId);
  EXPECT_EQ((int32_t)Word(a, 7), 1476);
  EXPECT_EQ((int32_t)Word(a, 8), l->flowwin);
  EXPECT_EQ((int32_t)Word(a, 9), -1);
  EXPECT_EQ((int32_t)Word(a, 10), n->id);
  EXPECT_EQ(Word(a, 11), cookie);
  // The client's address as seen, first octet in the least significant byte.
  EXPECT_EQ(a[48], 9);
  EXPECT_EQ(a[49], 0);
  EXPECT_EQ(a[50], 0);
  EXPECT_EQ(a[51], 127);

  // The new socket: counters from the client's initial sequence number.
  EXPECT_EQ(n->state, SCT_STATE_CONNECTED);
  EXPECT_EQ(n->peerid, kClientId);
  EXPECT_EQ(n->fd, 3);
  EXPECT_EQ(n->isn, kIsn);
  EXPECT_EQ(n->lastsent, kIsn - 1);
  EXPECT_EQ(n->rcvlast, kIsn - 1);
  EXPECT_EQ(n->highack, kIsn);
  EXPECT_EQ(n->freedto, kIsn - 1);
  EXPECT_EQ(n->confirmed, kIsn);
  EXPECT_EQ(n->resendcur, kIsn);
  EXPECT_EQ(n->lastack2no, kIsn);
  EXPECT_EQ(n->pktlimit, 21);
  EXPECT_EQ(n->peerwin, 1000);
  EXPECT_EQ(pl_findportfd(&c.g, 3)->users, 2);

  // The repeated response goes to that socket, which answers it again.
  out = Request(Response(cookie), kClient, kStart + Ms(20));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((int32_t)Word(out[0].d, 10), n->id);
  EXPECT_EQ(c.g.count, 2);
  // From another address it is not the connection's peer: dropped.
  EXPECT_TRUE(Request(Response(cookie), Addr("127.0.0.10", 7000), kStart + Ms(30)).empty());
  // A first request from the same client socket reaches that socket and is
  // dropped there.
  EXPECT_TRUE(Request(First()).empty());
  EXPECT_EQ(c.g.count, 2);
}

TEST_F(Listening, FullBacklogAnswersNothingUntilAnEntryExpires) {
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(Request(First(kClientId + i), Addr("127.0.0.9", 7000 + i)).size(), 1u);
  EXPECT_TRUE(Request(First(kClientId + 5), Addr("127.0.0.9", 7005)).empty());
  // Requests of known entries are still answered.
  EXPECT_EQ(Request(First(kClientId + 2), Addr("127.0.0.9", 7002), kStart + Ms(20000)).size(), 1u);
  // More than 30 s after their last request, entries expire; the renewed
  // one stays.
  socketpatrol(&c.g, kStart + Ms(30000));
  EXPECT_EQ(l->hs.count, 5);
  socketpatrol(&c.g, kStart + Ms(30001));
  EXPECT_EQ(l->hs.count, 1);
  EXPECT_NE(listenfindbacklog(l, kClientId + 2), nullptr);
  EXPECT_EQ(Request(First(kClientId + 5), Addr("127.0.0.9", 7005), kStart + Ms(30002)).size(),
            1u);
}

TEST_F(Listening, AcceptTakesTheNewestReadyEntryWithinTheCallersBuffer) {
  int32_t ids[2];
  for (int i = 0; i < 2; ++i) {
    sockaddr_in from = Addr("127.0.0.9", 7000 + i);
    uint32_t cookie = Word(Request(First(kClientId + i), from)[0].d, 11);
    ASSERT_EQ(Request(Response(cookie, kClientId + i), from).size(), 1u);
    ids[i] = listenfindbacklog(l, kClientId + i)->newid;
  }
  Request(First(kClientId + 9), Addr("127.0.0.9", 7009));  // pending, not ready
  unsigned char buf[24];
  memset(buf, 0xEE, sizeof buf);
  int len = 8;
  EXPECT_EQ(sct_api_accept(&c.g, l, buf, &len), ids[1]);
  EXPECT_EQ(len, 16);
  EXPECT_EQ(buf[8], 0xEE);  // nothing beyond the 8 bytes the caller has
  sockaddr_in a;
  len = (int)sizeof a;
  EXPECT_EQ(sct_api_accept(&c.g, l, &a, &len), ids[0]);
  EXPECT_EQ(ntohs(a.sin_port), 7000);
  EXPECT_EQ(sct_api_accept(&c.g, l, &a, &len), -1);
  EXPECT_EQ(l->hs.count, 1);
}

TEST_F(Listening, ClosedListenerClosesConnectionsNobodyAccepted) {
  uint32_t cookie = Word(Request(First())[0].d, 11);
  Request(Response(cookie));
  sctsocket *n = sl_findsocket(&c.g, listenfindbacklog(l, kClientId)->newid);
  ASSERT_NE(n, nullptr);
  sct_api_close(&c.g, l, kStart);
  socketpatrol(&c.g, kStart + Ms(100));  // 33 -> 34 (no peer: no shutdown)
  socketpatrol(&c.g, kStart + Ms(200));  // leaves the list
  EXPECT_EQ(n->userclosed, 1);
  EXPECT_GE(n->state, SCT_STATE_CLOSING);
}

TEST(SctClient, HandshakeFromRequestToConnected) {
  Capture c;
  c.randoms = {0, 1, 0, 4242};  // ID counter 1; ISN 0 is never offered
  c.g.idcounter = 1;
  sctsocket *s = c.Bound(3, 5000);
  EXPECT_EQ(s->id, 0x7FFFFFFF);
  EXPECT_EQ(id_getsockid(&c.g), 0x7FFFFFFE);
  pl_puttoport(&c.g, 3, 5000, nullptr);
  s->registered = 1;
  ASSERT_EQ(sl_connect(&c.g, s, "127.0.0.5", 6000, kStart), 1);
  EXPECT_EQ(s->state, SCT_STATE_CONNECTING);
  EXPECT_EQ(sl_connect(&c.g, s, "127.0.0.5", 6000, kStart), 0);  // not bound any more
  int32_t isn = s->hs.isn_offered;
  EXPECT_NE(isn, 0);

  socketpatrol(&c.g, kStart + Ms(100));
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  const Bytes &r = out[0].d;
  EXPECT_EQ(r.size(), 64u);
  EXPECT_EQ(Word(r, 3), 0u);
  EXPECT_EQ(Word(r, 4), 4u);
  EXPECT_EQ(Word(r, 5), 1u);
  EXPECT_EQ((int32_t)Word(r, 6), isn);
  EXPECT_EQ(Word(r, 7), 1476u);
  EXPECT_EQ(Word(r, 8), 1000u);
  EXPECT_EQ(Word(r, 9), 1u);
  EXPECT_EQ((int32_t)Word(r, 10), s->id);
  EXPECT_EQ(Word(r, 11), 0u);
  EXPECT_EQ(r[48], 5);
  EXPECT_EQ(r[51], 127);
  EXPECT_EQ(ntohs(out[0].to.sin_port), 6000);
  // Not again before 400 ms since the last one.
  socketpatrol(&c.g, kStart + Ms(400));
  EXPECT_TRUE(c.Take().empty());
  socketpatrol(&c.g, kStart + Ms(501));
  EXPECT_EQ(c.Take().size(), 1u);

  sockaddr_in server = Addr("127.0.0.5", 6000);
  // The cookie answer, checked field by field, is answered at once.
  c.Deliver(Handshake(s->id, isn, 1476, 1000, 1, s->id - 5, 0xABCD), server, kStart + Ms(510));
  c.Deliver(Handshake(s->id, isn, 1400, 1000, 1, s->id, 0xABCD), server, kStart + Ms(510));
  EXPECT_TRUE(c.Take().empty());
  c.Deliver(Handshake(s->id, isn, 1476, 1000, 1, s->id, 0xABCD), server, kStart + Ms(520));
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(s->hs.state, SCT_HS_COOKIE_RECEIVED);
  EXPECT_EQ(Word(out[0].d, 3), 0u);
  EXPECT_EQ((int32_t)Word(out[0].d, 9), -1);
  EXPECT_EQ(Word(out[0].d, 11), 0xABCDu);
  // Later patrol sends are responses with the cookie.
  socketpatrol(&c.g, kStart + Ms(1000));
  out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ((int32_t)Word(out[0].d, 9), -1);
  EXPECT_EQ(Word(out[0].d, 11), 0xABCDu);

  // The final answer: a larger MSS than offered is refused; a smaller one
  // is taken, and the client keeps its own.
  c.Deliver(Handshake(s->id, isn, 1477, 900, -1, 555, 0xABCD), server, kStart + Ms(1100));
  EXPECT_EQ(s->state, SCT_STATE_CONNECTING);
  c.Deliver(Handshake(s->id, isn, 1433, 900, -1, 555, 0xABCD), server, kStart + Ms(1100));
  ASSERT_EQ(s->state, SCT_STATE_CONNECTED);
  EXPECT_EQ(s->mss, 1476);
  EXPECT_EQ(s->peerid, 555);
  EXPECT_EQ(s->peerwin, 900);
  EXPECT_EQ(s->lastsent, isn - 1);
  EXPECT_EQ(s->rcvlast, isn - 1);
  EXPECT_EQ(s->highack, isn);
  EXPECT_EQ(s->freedto, isn);
  EXPECT_EQ(s->confirmed, isn);
  EXPECT_EQ(s->lastack2no, isn);
  EXPECT_EQ(ntohs(s->peeraddr.sin_port), 6000);
}

TEST(SctClient, NoAnswerFor30SecondsClosesTheSocket) {
  Capture c;
  sctsocket *s = c.Bound(3, 5000);
  pl_puttoport(&c.g, 3, 5000, nullptr);
  s->registered = 1;
  sl_connect(&c.g, s, "127.0.0.5", 6000, kStart);
  for (int64_t t = 100; t <= 30000; t += 100) socketpatrol(&c.g, kStart + Ms(t));
  EXPECT_EQ(s->state, SCT_STATE_CONNECTING);
  socketpatrol(&c.g, kStart + Ms(30100));
  EXPECT_EQ(s->state, SCT_STATE_CLOSING);
}

TEST(SctHandshake, SmallerListenerMssIsAnsweredAndKept) {
  Capture c;
  sctsocket *b = c.Bound(3, 5000);
  ASSERT_EQ(sct_api_setoption(b, SCT_OPT_PKTSIZE, 1447), 1);
  EXPECT_EQ(b->mss, 1433);
  EXPECT_EQ(b->pktlimit, 22);
  sct_api_listen(&c.g, b, 5);
  c.Deliver(Handshake(0, kIsn, 1476, 1000, 1, kClientId, 0), kClient, kStart);
  uint32_t cookie = Word(c.Take()[0].d, 11);
  c.Deliver(Handshake(0, kIsn, 1476, 1000, -1, kClientId, cookie), kClient, kStart);
  std::vector<Sent> out = c.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Word(out[0].d, 7), 1433u);
  sctsocket *n = sl_findsocket(&c.g, (int32_t)Word(out[0].d, 10));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->mss, 1433);
  EXPECT_EQ(n->pktlimit, 22 * 1432 / (1433 - 44));
  // The final answer was lost: the client repeats its response, still with
  // its own MSS, and the new socket answers it again the same way.
  c.Deliver(Handshake(0, kIsn, 1476, 1000, -1, kClientId, cookie), kClient, kStart + Ms(400));
  std::vector<Sent> again = c.Take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(Word(again[0].d, 10), Word(out[0].d, 10));
  EXPECT_EQ(Word(again[0].d, 7), 1433u);
  EXPECT_EQ(c.g.count, 2);
  // A response with another MSS is still no echo of this client's request.
  c.Deliver(Handshake(0, kIsn, 1433, 1000, -1, kClientId, cookie), kClient, kStart + Ms(800));
  EXPECT_TRUE(c.Take().empty());
}

}  // namespace

namespace {

TEST(SctCookie, IsNotTheDigestOfTheAddressAlone) {
  // The cookie is MD5 over the address, the port and a secret of the
  // process: a stranger cannot compute the cookie of an address it does not
  // receive at, as it could from "address:port:0".
  sockaddr_in a = Addr("127.0.0.1", 5555);
  const char *text = "127.0.0.1:5555:0";
  md5_state st;
  uint8_t d[16];
  Torvane_md5_init(&st);
  Torvane_md5_append(&st, (const uint8_t *)text, (int)strlen(text));
  Torvane_md5_finish(&st, d);
  uint32_t plain = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 |
                   (uint32_t)d[3] << 24;
  EXPECT_NE(get_cookie(&a), plain);
}

TEST(SctPorts, ABoundSocketHoldsNoShareOfItsDescriptorsPort) {
  Capture c;
  sctsocket *l = c.Listener(3, 5000);
  sctsocket *b = c.Bound(3, 5000);  // the same descriptor, never registered
  ASSERT_EQ(pl_findportfd(&c.g, 3)->users, 1);
  sct_api_close(&c.g, b, kStart);
  for (int i = 1; i <= 3; ++i) socketpatrol(&c.g, kStart + Ms(100) * i);
  ASSERT_NE(pl_findportfd(&c.g, 3), nullptr);
  EXPECT_EQ(pl_findportfd(&c.g, 3)->users, 1);
  EXPECT_EQ(pl_findportfd(&c.g, 3)->listener, l);
  sct_api_close(&c.g, l, kStart);
  for (int i = 4; i <= 6; ++i) socketpatrol(&c.g, kStart + Ms(100) * i);
  EXPECT_EQ(pl_findportfd(&c.g, 3), nullptr);
}

TEST(SctPatrol, ATimeReadBeforeTheLastReceiptIsNoSilence) {
  Capture c;
  sctsocket *s = c.Connected(100);
  s->lastrecv = kStart + Ms(50);  // a datagram routed while the pass slept
  s->lastactivity = kStart + Ms(50);
  socketpatrol(&c.g, kStart);
  EXPECT_EQ(s->state, SCT_STATE_CONNECTED);
  EXPECT_TRUE(c.Take().empty());  // nor a keep-alive
}

}  // namespace
