// Fuzz target: arbitrary datagrams into a listening and a connected SCT
// socket through the sans-I/O functions, with the timers and the sender
// run between them. Input: records of a selector byte, a 16-bit big-endian
// length and that many bytes. The selector's low bits aim the datagram
// (as it is; at the connected socket; as a handshake to the listener), bit
// 2 sends it from a stranger's address, bits 4-7 advance the clock.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "sct/sct.h"
#include "tests/sct/sct_testkit.h"

using namespace scttest;

namespace {

void Check(sctglobal *g, bool ok) {
  (void)g;
  if (!ok) __builtin_trap();
}

int RingLength(const sctqueue *q) {
  int n = 0;
  for (const sctpacket *p = q->ring.next; p != &q->ring; p = p->next) ++n;
  return n;
}

void CheckSocket(sctglobal *g, sctsocket *s) {
  Check(g, RingLength(&s->rcvq) == s->rcvq.count);
  Check(g, RingLength(&s->sndq) == s->sndq.count);
  Check(g, s->rcvq.count <= s->flowwin);
  Check(g, s->loss.count >= 0 && s->loss.count < SCT_LOSS_FIFO_SLOTS);
  Check(g, s->msgwaiting >= 0);
  if (s->hs.state == SCT_BL_HEAD) Check(g, s->hs.count >= 0 && s->hs.count <= s->hs.limit);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Capture c(false);
  c.randoms = {99};  // socket IDs count down from 100: listener 99, connection 98
  c.Init();
  sctsocket *l = c.Listener(3, 5000);
  sctsocket *s = c.Connected(1000, 4242, 3, 5000, "127.0.0.2", 6000, true);
  const sockaddr_in peer = Addr("127.0.0.2", 6000);
  const sockaddr_in stranger = Addr("127.0.0.7", 6001);
  int64_t now = kStart;
  Bytes m(3000, 'm');
  sct_api_send(&c.g, s, m.data(), (int)m.size(), now);
  uint8_t buf[8192];

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t sel = data[pos];
    size_t len = (size_t)data[pos + 1] << 8 | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    Bytes d(data + pos, data + pos + len);
    pos += len;
    if (d.size() >= 16) {
      if ((sel & 3) == 1 && sl_findsocket(&c.g, s->id) == s) sct_set_word(d.data(), 3, (uint32_t)s->id);
      if ((sel & 3) == 2) sct_set_word(d.data(), 3, 0);
    }
    c.Deliver(d, (sel & 4) ? stranger : peer, now, 3, (sel & 8) != 0);
    now += Ms(sel >> 4) * 25;
    // The drivers' share: what is due is sent, the timers run, the socket
    // calls read what arrived.
    for (int guard = 0; guard < 64; ++guard) {
      sctsocket *f = c.g.socklist->next;
      if (f == c.g.socklist || f->nextsend >= (uint64_t)now) break;
      if (sendstream(&c.g, f, now) != -2) sl_resortsocket(&c.g, f);
    }
    socketpatrol(&c.g, now);
    c.sent.clear();
    for (sctsocket *x = c.g.socklist->next; x != c.g.socklist; x = x->next) {
      CheckSocket(&c.g, x);
      while (sct_api_recv(&c.g, x, buf, sizeof buf, now) > 0) {
      }
    }
    if (sl_findsocket(&c.g, l->id) == l) {
      int alen = 16;
      sockaddr_in a;
      sct_api_accept(&c.g, l, &a, &alen);
    }
    sctport *p = pl_findportfd(&c.g, 3);
    if (p) {
      Check(&c.g, p->msgs.count <= SCT_PORT_QUEUE_MAX && RingLength(&p->msgs) == p->msgs.count);
      while (sct_api_recvmsgbyport(&c.g, p, buf, sizeof buf, nullptr, now) > 0) {
      }
    }
  }
  return 0;
}
