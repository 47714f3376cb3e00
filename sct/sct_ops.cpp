// The work of the socket calls on a context, without the engine's lock and
// lookup (sct_api.cpp adds those), so that tests drive the same code.

#include <stdio.h>
#include <string.h>

#include "QMBase/qm_socket.h"
#include "sct/sct.h"
#include "sct/sct_api.h"
#include "sct/sct_internal.h"
#include "sct/sct_ring.h"

namespace {

// A message of more packets than the peer's window less one can never be
// held whole by the peer's receive queue, so it could never be read.
bool too_large(const sctsocket *s, int packets) { return packets > s->peerwin - 1; }

}  // namespace

int sct_api_send(sctglobal *g, sctsocket *s, const void *buf, int len, int64_t now) {
  // The result is 0 for a null buffer or a connection already past the connected state, and -1 for
  // one not yet connected, an empty length or a send queue at its limit. The limit is tested
  // against what is queued now, not against the size of this message.
  if (!buf || s->state > SCT_STATE_CONNECTED) return 0;
  if (s->state < SCT_STATE_CONNECTED || len < 1 || s->sndq.count >= s->pktlimit) return -1;
  if (too_large(s, sct_packets_for(s, len))) return SCT_MSG_TOO_LARGE;
  int r = sct_queue_message(g, s, (const uint8_t *)buf, len, now);
  if (r < len) printf("%s:%d: alloc fail!\n", "SCTSend", __LINE__);
  return r;
}

int sct_api_discretesend(sctglobal *g, sctsocket *s, const DiscreteBuf *pieces, int count,
                         int64_t now) {
  if (!pieces || s->state > SCT_STATE_CONNECTED) return 0;
  if (s->state < SCT_STATE_CONNECTED || count < 1 || s->sndq.count >= s->pktlimit) return -1;
  int64_t total = 0;
  for (int i = 0; i < count; ++i)
    if (pieces[i].data && pieces[i].len >= 1) total += pieces[i].len;
  if (total == 0) return -1;
  // Each packet carries mss - 60 bytes of the joined pieces: with an mss of 1060, 2500 bytes make
  // two full packets and a partial one, so 3. Both 64-bit values are range-checked before the cast
  // to int.
  int per = s->mss - 60;
  int64_t packets = total / per + (total % per ? 1 : 0);
  if (total > 0x7FFFFFFF || packets > 0x7FFFFFFF || too_large(s, (int)packets))
    return SCT_MSG_TOO_LARGE;
  return sct_queue_pieces(g, s, pieces, count, now);
}

int sct_api_recv(sctglobal *g, sctsocket *s, void *buf, int len, int64_t now) {
  if (!buf || s->state <= SCT_STATE_CONNECTING) return -1;
  // Complete messages stay readable after the connection has ended; once none is left, the result
  // is 0 instead of the -1 that means nothing yet.
  if (s->msgwaiting <= 0) return s->state == SCT_STATE_CONNECTED ? -1 : 0;
  return sct_read_message(g, s, (uint8_t *)buf, len, now);
}

int sct_api_accept(sctglobal *g, sctsocket *l, void *addr, int *addrlen) {
  (void)g;
  if (l->state != SCT_STATE_LISTENING) return 0;
  sctbacklog *h = &l->hs;
  // newlistenbacklog inserts right after the head, so the newest established client is handed out
  // first.
  for (sctbacklog *e = h->next; e != h; e = e->next) {
    if (e->state != SCT_HS_ESTABLISHED) continue;
    int32_t id = e->newid;
    if (addr && addrlen) {
      // A short buffer gets a cut address while *addrlen reports the full size: 8 passed in copies
      // 8 bytes and returns 16.
      int n = *addrlen < 0 ? 0 : *addrlen > (int)sizeof e->peeraddr ? (int)sizeof e->peeraddr
                                                                   : *addrlen;
      memcpy(addr, &e->peeraddr, (size_t)n);
    }
    if (addrlen) *addrlen = (int)sizeof e->peeraddr;
    sct_ring_unlink(e);
    h->count--;
    sctmemerydebug(14, e, 0);
    return id;
  }
  return -1;
}

int sct_api_close(sctglobal *g, sctsocket *s, int64_t now) {
  (void)g;
  s->userclosed = 1;
  // A repeated close keeps the first one's closing time and drain flag. The old state is read
  // first because sct_set_closing changes it.
  if (s->state < SCT_STATE_CLOSING) {
    bool live = s->state == SCT_STATE_CONNECTED;
    sct_set_closing(s, now);
    s->drain = live ? 1 : 0;
  }
  return 1;
}

int sct_api_listen(sctglobal *g, sctsocket *s, int backlog) {
  if (s->state != SCT_STATE_BOUND) return -1;
  sctport *p = pl_findportfd(g, s->fd);
  if (p && p->listener) return -1;
  if (!pl_puttoport(g, s->fd, s->localport, &p)) return -1;
  s->registered = 1;
  p->listener = s;
  s->hs.state = SCT_BL_HEAD;
  // An empty ring must link to its own head, since listenfindbacklog walks until it is back there.
  s->hs.prev = s->hs.next = &s->hs;
  s->hs.limit = backlog;
  s->hs.count = 0;
  setsocketstatus(s, SCT_STATE_LISTENING, __LINE__);
  return 1;
}

int sct_api_getoption(sctsocket *s, int option, int *value) {
  switch (option) {
    case SCT_OPT_SNDBUF:
      *value = s->pktlimit * (s->mss - 44);
      return 1;
    case SCT_OPT_PKTSIZE:
      *value = s->mss + 14;
      return 1;
    case SCT_OPT_STATE:
      *value = s->state;
      return 1;
    case SCT_OPT_MSGWAITING:
      *value = s->msgwaiting;
      return 1;
    case SCT_OPT_SNDFILL:
      *value = s->pktlimit > 0 ? s->sndq.count * 100 / s->pktlimit : 0;
      return 1;
    default:
      *value = 0;
      return 0;
  }
}

int sct_api_setoption(sctsocket *s, int option, int value) {
  int per = s->mss - 44;
  switch (option) {
    case SCT_OPT_SNDBUF: {
      int n = value / per;
      // With an mss of 1432, per is 1388 and n must be at least 23, so a value of 31000 (n = 22)
      // is refused.
      if (n < s->maxpktlimit && n > 30720 / per) {
        s->pktlimit = n;
        return 1;
      }
      return 0;
    }
    case SCT_OPT_PKTSIZE:
      if ((s->state != SCT_STATE_CREATED && s->state != SCT_STATE_BOUND) || value < 201 ||
          value > 1447)
        return 0;
      // Keeps the buffer's size in bytes about the same: 100 packets of 1389 bytes become 138900 /
      // 700 + 1 = 199 when value is 758.
      s->pktlimit = s->pktlimit * per / (value - 58) + 1;
      s->mss = value - 14;
      return 1;
    default:
      return 0;
  }
}

int sct_api_recvmsgbyport(sctglobal *g, sctport *p, void *buf, int len, void *addr,
                          int64_t now) {
  if (len < 1 || !buf || p->msgs.count == 0) return -1;
  sctpacket *m = p->msgs.ring.next;
  int n = m->len < len ? m->len : len;
  memcpy(buf, m->data, (size_t)n);
  if (addr) memcpy(addr, &m->addr, sizeof m->addr);
  // The whole packet goes, so whatever did not fit in buf is lost.
  freequeuetopoint(g, &p->msgs, m->next, now / 1000000000LL);
  return n;
}
