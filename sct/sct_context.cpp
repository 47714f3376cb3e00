// The context's records: socket list, ports, packet pool, trash; routing of
// received datagrams; the patrol pass.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>

#include "sct/sct.h"
#include "sct/sct_internal.h"
#include "sct/sct_ring.h"

namespace {

pthread_mutex_t g_alloc_mutex = PTHREAD_MUTEX_INITIALIZER;
long g_alloc_outstanding = 0;

// Block size of a packet buffer: its descriptor and the largest datagram.
constexpr int kPacketBlock =
    (int)sizeof(sctpacket) + SCT_MAX_DATAGRAM <= 1536 ? 1536
                                                     : (int)sizeof(sctpacket) + SCT_MAX_DATAGRAM;

// An empty queue is a ring whose head points to itself, so a queue must not be copied or moved:
// its links would still lead to the old head.
void queue_init(sctqueue *q) {
  memset(q, 0, sizeof *q);
  q->ring.next = q->ring.prev = &q->ring;
}

sctsocket *new_head(void) {
  sctsocket *h = (sctsocket *)sctmemerydebug(13, nullptr, (int)sizeof(sctsocket));
  if (!h) return nullptr;
  memset(h, 0, sizeof *h);
  h->state = SCT_STATE_LISTHEAD;
  h->prev = h->next = h;
  h->nextsend = SCT_IDLE_TIME;
  return h;
}

void free_queue(sctglobal *g, sctqueue *q, int64_t seconds) {
  freequeuetopoint(g, q, &q->ring, seconds);
}

// The record must be off its list already, since nothing here unlinks it. Its packets go back to
// the pool with stamp 0, so freeidlepacket sees them as old ones.
void free_socket_record(sctglobal *g, sctsocket *s) {
  free_queue(g, &s->rcvq, 0);
  free_queue(g, &s->sndq, 0);
  sct_free_backlog(s);
  sctmemerydebug(14, s, 0);
}

}  // namespace

uint32_t sct_random32(sctglobal *g) {
  if (g->io.random) return g->io.random(g->io.ctx);
  uint32_t v = 0;
  while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    if (errno != EINTR) break;
  }
  return v;
}

// Code 13 allocates and 14 frees; any other code does nothing and gives null. Freeing null leaves
// the count alone, which sct_context_init needs when just one list head could be allocated. The
// memory is not cleared, so callers do that.
void *sctmemerydebug(int code, void *ptr, int size) {
  void *r = nullptr;
  pthread_mutex_lock(&g_alloc_mutex);
  if (code == 13 && size > 0) {
    r = malloc((size_t)size);
    if (r) ++g_alloc_outstanding;
  } else if (code == 14 && ptr) {
    free(ptr);
    --g_alloc_outstanding;
  }
  pthread_mutex_unlock(&g_alloc_mutex);
  return r;
}

long sct_alloc_outstanding(void) {
  pthread_mutex_lock(&g_alloc_mutex);
  long n = g_alloc_outstanding;
  pthread_mutex_unlock(&g_alloc_mutex);
  return n;
}

int setsocketstatus(sctsocket *s, int state, int line) {
  (void)line;
  if (!s || s->state == SCT_STATE_LISTHEAD) return 0;
  s->state = state;
  return 1;
}

void sct_set_closing(sctsocket *s, int64_t now) {
  s->drain = 0;
  // A socket already closing keeps its first closingsince, so repeated calls cannot push back the
  // 30 s limit in patrol_socket.
  if (s->state == SCT_STATE_CLOSING) return;
  if (setsocketstatus(s, SCT_STATE_CLOSING, __LINE__)) s->closingsince = now;
}

int sct_context_init(sctglobal *g, const sctio *io) {
  memset(g, 0, sizeof *g);
  if (io) g->io = *io;
  g->socklist = new_head();
  g->trash = new_head();
  if (!g->socklist || !g->trash) {
    sctmemerydebug(14, g->socklist, 0);
    sctmemerydebug(14, g->trash, 0);
    g->socklist = g->trash = nullptr;
    return 0;
  }
  g->ports.prev = g->ports.next = &g->ports;
  queue_init(&g->ports.msgs);
  queue_init(&g->pool);
  // io must be in place by now, as sct_random32 may call io.random. The counter starts between 1
  // and 0x40000000, and the first ID is one less, or SCT_SEQ_MAX when it starts at 1.
  g->idcounter = (int)(sct_random32(g) % 0x40000000u) + 1;
  return 1;
}

void sct_context_free(sctglobal *g) {
  if (!g->socklist) return;
  // The order matters: emptying the ports and the trash returns packets to the pool, so the pool
  // is freed after both, and the list heads, which those steps walk from, go last.
  sctsocket *ring = sl_cleansocket(g);
  pl_emptyport(g);
  if (ring) gcs_putchaintotrash(g, ring);
  gcs_emptytrash(g, 0);
  freeallpacket(g);
  sctmemerydebug(14, g->socklist, 0);
  sctmemerydebug(14, g->trash, 0);
  memset(g, 0, sizeof *g);
}

// ---------------------------------------------------------------- sockets

int32_t id_getsockid(sctglobal *g) {
  // IDs count down and wrap from 1 to SCT_SEQ_MAX, passing over 0, which sl_findsocket treats as
  // no socket.
  int32_t id = g->idcounter - 1;
  if (id <= 0) id = SCT_SEQ_MAX;
  g->idcounter = id;
  return id;
}

sctsocket *newsctsocket(sctglobal *g, int64_t now) {
  sctsocket *s = (sctsocket *)sctmemerydebug(13, nullptr, (int)sizeof(sctsocket));
  if (!s) {
    printf("%s:%d: memery alloc error!\n", __func__, __LINE__);
    return nullptr;
  }
  memset(s, 0, sizeof *s);
  s->prev = s->next = s;
  s->state = SCT_STATE_CREATED;
  s->id = id_getsockid(g);
  s->created = now;
  s->mss = SCT_DEFAULT_MSS;
  s->pktlimit = SCT_DEFAULT_PKTLIMIT;
  s->maxpktlimit = SCT_MAX_PKTLIMIT;
  s->flowwin = SCT_FLOW_WINDOW;
  queue_init(&s->rcvq);
  queue_init(&s->sndq);
  // A cursor on the ring head means that no queued packet waits for its first sending;
  // patrol_socket tests for just this when it closes.
  s->cursor = &s->sndq.ring;
  s->nextsend = SCT_IDLE_TIME;
  s->interval = SCT_MS(10);
  s->capacity = 100;
  s->flowctl = 1;
  s->lastrecv = now;
  s->hs.prev = s->hs.next = &s->hs;
  ACKhistory_init(&s->ackhist);
  PKTHistroty_Init(&s->hist);
  return s;
}

int removesctsocket(sctglobal *g, sctsocket *s) {
  if (!s || s->state == SCT_STATE_LISTHEAD) return 0;
  free_socket_record(g, s);
  return 1;
}

void sl_addsocket(sctglobal *g, sctsocket *s) {
  // New sockets go to the end, which fits the order by nextsend because they start with
  // SCT_IDLE_TIME.
  sct_ring_insert_before(g->socklist, s);
  g->count++;
}

sctsocket *sl_findsocket(sctglobal *g, int32_t id) {
  if (id == 0) return nullptr;
  for (sctsocket *s = g->socklist->next; s != g->socklist; s = s->next)
    if (s->id == id) return s;
  return nullptr;
}

sctsocket *sl_findpeeridsocket(sctglobal *g, int32_t id) {
  for (sctsocket *s = g->socklist->next; s != g->socklist; s = s->next)
    if (s->peerid == id) return s;
  return nullptr;
}

// Called after nextsend changed; the other sockets must still be in order. sendworker looks at the
// first socket only, so a socket left in the wrong place would be served late.
void sl_resortsocket(sctglobal *g, sctsocket *s) {
  if (g->count < 2) return;
  sct_ring_unlink(s);
  // The walk passes smaller times only, so equal ones end up behind: with 5, 8 and 12 on the list,
  // another 8 goes in right after the 5.
  sctsocket *at = g->socklist->next;
  while (at != g->socklist && at->nextsend < s->nextsend) at = at->next;
  sct_ring_insert_before(at, s);
}

sctsocket *sl_cleansocket(sctglobal *g) {
  sctsocket *h = g->socklist;
  if (h->next == h) return nullptr;
  sctsocket *first = h->next;
  sctsocket *last = h->prev;
  // The sockets stay linked as a ring without a head, the form gcs_putchaintotrash takes.
  first->prev = last;
  last->next = first;
  h->next = h->prev = h;
  g->count = 0;
  return first;
}

void sct_make_due(sctglobal *g, sctsocket *s, int64_t now) {
  if (s->nextsend <= (uint64_t)now) return;
  s->nextsend = (uint64_t)now;
  sl_resortsocket(g, s);
  // The send thread may be sleeping towards a later time, and without the tick it would notice the
  // new one only then.
  if (g->io.tick) g->io.tick(g->io.ctx);
}

// ---------------------------------------------------------------- ports

int pl_puttoport(sctglobal *g, int fd, uint16_t port, sctport **out) {
  for (sctport *p = g->ports.next; p != &g->ports; p = p->next) {
    if (p->fd == fd) {
      // Sockets on one descriptor share one record. Each success adds a user, which
      // sct_release_port takes off again; the port argument counts only for a new record.
      p->users++;
      if (out) *out = p;
      return 1;
    }
  }
  sctport *p = (sctport *)sctmemerydebug(13, nullptr, (int)sizeof(sctport));
  if (!p) {
    printf("%s:%d: memery alloc error!\n", __func__, __LINE__);
    return 0;
  }
  memset(p, 0, sizeof *p);
  p->fd = fd;
  p->port = port;
  p->users = 1;
  queue_init(&p->msgs);
  sctport *at = g->ports.next;
  while (at != &g->ports && at->fd < fd) at = at->next;
  sct_ring_insert_before(at, p);
  if (out) *out = p;
  return 1;
}

sctport *pl_findport(sctglobal *g, uint16_t port) {
  for (sctport *p = g->ports.next; p != &g->ports; p = p->next)
    if (p->port == port) return p;
  return nullptr;
}

sctport *pl_findportfd(sctglobal *g, int fd) {
  for (sctport *p = g->ports.next; p != &g->ports; p = p->next)
    if (p->fd == fd) return p;
  return nullptr;
}

static void port_free(sctglobal *g, sctport *p, int64_t seconds) {
  sct_ring_unlink(p);
  freequeuetopoint(g, &p->msgs, &p->msgs.ring, seconds);
  sctmemerydebug(14, p, 0);
}

void pl_emptyport(sctglobal *g) {
  while (g->ports.next != &g->ports) port_free(g, g->ports.next, 0);
}

void pl_dropport(sctglobal *g, sctport *p) {
  // Every listed socket on the descriptor loses its share before the record is freed, so a later
  // sct_release_port on it does nothing.
  for (sctsocket *s = g->socklist->next; s != g->socklist; s = s->next) {
    if (s->fd != p->fd) continue;
    s->registered = 0;
    s->fd = -1;  // gone: nothing is sent on a number that may be reused
    if (s->state < SCT_STATE_CLOSED) setsocketstatus(s, SCT_STATE_CLOSED, __LINE__);
  }
  port_free(g, p, 0);
}

// Gives up a socket's share of its port (a socket that registered its
// descriptor only).
void sct_release_port(sctglobal *g, sctsocket *s, int64_t seconds) {
  if (!s->registered) return;
  s->registered = 0;
  sctport *p = pl_findportfd(g, s->fd);
  if (!p) return;
  // sct_route passes handshakes to the listener, so the pointer must go before the socket does,
  // even while other users keep the port alive.
  if (p->listener == s) p->listener = nullptr;
  if (--p->users <= 0) port_free(g, p, seconds);
}

int processMsg(sctglobal *g, sctport *port, sctpacket *pkt) {
  (void)g;
  // With -1 the packet stays with the caller; with 1 it belongs to the queue.
  if (port->msgs.count >= SCT_PORT_QUEUE_MAX) return -1;
  sct_ring_insert_after(port->msgs.ring.prev, pkt);
  port->msgs.count++;
  return 1;
}

// ---------------------------------------------------------------- pool

sctpacket *getempytpacket(sctglobal *g) {
  sctpacket *p;
  if (g->pool.count > 0) {
    // Taken from the back, where the latest returns are, so that unused packets grow old at the
    // front, where freeidlepacket looks.
    p = g->pool.ring.prev;
    sct_ring_unlink(p);
    g->pool.count--;
  } else {
    p = (sctpacket *)sctmemerydebug(13, nullptr, kPacketBlock);
    if (!p) {
      printf("%s:%d: memery alloc error!\n", __func__, __LINE__);
      return nullptr;
    }
  }
  memset(p, 0, sizeof *p);
  p->prev = p->next = p;
  p->data = (uint8_t *)(p + 1);
  return p;
}

void putusedpacket(sctglobal *g, sctpacket *p, int64_t seconds) {
  p->stamp = (int32_t)seconds;
  sct_ring_insert_after(g->pool.ring.prev, p);
  g->pool.count++;
}

int freequeuetopoint(sctglobal *g, sctqueue *q, sctpacket *point, int64_t seconds) {
  int n = 0;
  // Frees from the front and stops before point: with A, B and C queued and point at C, it frees A
  // and B and gives 2. A point that is not in the queue empties it.
  while (q->ring.next != &q->ring && q->ring.next != point) {
    sctpacket *p = q->ring.next;
    sct_ring_unlink(p);
    q->count--;
    putusedpacket(g, p, seconds);
    ++n;
  }
  if (q->ring.next == &q->ring) q->count = 0;
  return n;
}

void freeidlepacket(sctglobal *g, int64_t seconds) {
  while (g->pool.count > 0) {
    sctpacket *p = g->pool.ring.next;
    // Returns are appended in turn, so the first young packet ends the search. One returned at
    // second 100 stays through 130 and can go from 131 on.
    if (seconds - p->stamp <= 30) break;
    sct_ring_unlink(p);
    g->pool.count--;
    sctmemerydebug(14, p, 0);
  }
}

void freeallpacket(sctglobal *g) {
  while (g->pool.count > 0) {
    sctpacket *p = g->pool.ring.next;
    sct_ring_unlink(p);
    g->pool.count--;
    sctmemerydebug(14, p, 0);
  }
}

// ---------------------------------------------------------------- trash

void gcs_putchaintotrash(sctglobal *g, sctsocket *ring) {
  while (ring) {
    // Read before the unlink; the last socket of the ring points to itself, which ends the loop.
    sctsocket *next = ring->next == ring ? nullptr : ring->next;
    sct_ring_unlink(ring);
    sct_ring_insert_before(g->trash->next, ring);
    ring = next;
  }
}

void gcbpatrol(sctglobal *g, int64_t seconds) {
  sctsocket *s = g->trash->next;
  while (s != g->trash) {
    sctsocket *next = s->next;
    if (s->state != SCT_STATE_LISTHEAD && seconds - s->trashsec > 2) {
      sct_ring_unlink(s);
      free_socket_record(g, s);
    }
    s = next;
  }
}

void gcs_emptytrash(sctglobal *g, int pause_ms) {
  (void)pause_ms;
  while (g->trash->next != g->trash) {
    sctsocket *s = g->trash->next;
    sct_ring_unlink(s);
    free_socket_record(g, s);
  }
}

// ---------------------------------------------------------------- receipt

int sct_take_datagram(sctpacket *pkt, int len, int truncated, int fd,
                      const struct sockaddr_in *from) {
  sct_header h;
  if (!sct_check_datagram(pkt->data, len, truncated, &h)) return 0;
  pkt->len = len;
  pkt->fd = fd;
  if (from) pkt->addr = *from;
  pkt->control = (uint8_t)h.control;
  pkt->ctrltype = h.type;
  pkt->seq = h.seq;
  pkt->msgno = h.msgno;
  pkt->first = (uint8_t)h.first;
  pkt->last = (uint8_t)h.last;
  pkt->dstid = h.dst;
  pkt->offset = 0;
  return 1;
}

static bool same_peer(const sctsocket *s, const sctpacket *p) {
  return s->peeraddr.sin_addr.s_addr == p->addr.sin_addr.s_addr &&
         s->peeraddr.sin_port == p->addr.sin_port;
}

// A result of 1 means that a queue took the packet and the caller must get a new one; on 0 the
// caller keeps it.
int sct_route(sctglobal *g, sctport *port, sctpacket *pkt, int64_t now) {
  sctsocket *s = nullptr;
  if (pkt->dstid == 0 && pkt->control && pkt->ctrltype == SCT_CTRL_HANDSHAKE) {
    // A peer opening a connection has no ID to address yet. A repeated handshake is matched by the
    // peer's own ID first, so it reaches the connection already made and not the listener again.
    s = sl_findpeeridsocket(g, (int32_t)sct_word(pkt->data, 10));
    if (!s) s = port->listener;
    if (!s) return 0;
  } else {
    s = sl_findsocket(g, pkt->dstid);
    if (!s) return processMsg(g, port, pkt) > 0 ? 1 : 0;
  }
  // Once connected, a socket hears only its peer.
  if (s->state >= SCT_STATE_CONNECTED && s->state != SCT_STATE_LISTENING && !same_peer(s, pkt))
    return 0;
  int kept = 0;
  if (!pkt->control) {
    if (s->state == SCT_STATE_CONNECTED) kept = processData(g, s, pkt, now) > 0 ? 1 : 0;
  } else if (s->state <= SCT_STATE_CONNECTED || s->state == SCT_STATE_CLOSING) {
    processCtrl(g, s, pkt, now);
  }
  // Not reached by datagrams that fail the peer check above, which thus cannot keep a silent
  // connection alive.
  s->lastrecv = now;
  return kept;
}

// ---------------------------------------------------------------- patrol

namespace {

constexpr int64_t kSilence = SCT_MS(30000);
constexpr int64_t kClosingDeadline = SCT_MS(30000);

// Keeps the last send's outcome of a pass: 1 went out, 0 failed, -1 none.
void note(int *last, int r) {
  if (r >= 0) *last = r;
}

int send_short(sctglobal *g, sctsocket *s, int type) {
  uint8_t buf[SCT_SHORT_CTRL_SIZE];
  int len = sct_build_ctrl(buf, type, 0, s->peerid, SCT_SHORT_CTRL_SIZE);
  return sctsendto(g, s->fd, &s->peeraddr, buf, len) == len ? 1 : 0;
}

// A connection that its listener made and nobody can accept any more is
// closed like one its owner closed.
void close_orphan(sctglobal *g, int32_t id, int64_t now) {
  sctsocket *o = sl_findsocket(g, id);
  if (!o || o->userclosed) return;
  // With userclosed set, patrol_socket discards the socket once it is closed; no owner will call
  // SCTClose for it.
  o->userclosed = 1;
  if (o->state < SCT_STATE_CLOSING) sct_set_closing(o, now);
}

void expire_backlog(sctglobal *g, sctsocket *s, int64_t now) {
  sctbacklog *h = &s->hs;
  sctbacklog *e = h->next;
  while (e != h) {
    sctbacklog *next = e->next;
    if (now - e->lastreq > kSilence) {
      if (e->state == SCT_HS_ESTABLISHED && e->newid) close_orphan(g, e->newid, now);
      sct_ring_unlink(e);
      h->count--;
      sctmemerydebug(14, e, 0);
    }
    e = next;
  }
}

void discard(sctglobal *g, sctsocket *s, int64_t now) {
  // Off the list first, so no lookup by ID finds it any more; the record and its backlog live on
  // in the trash until they are freed there.
  sct_ring_unlink(s);
  g->count--;
  s->trashsec = now / 1000000000LL;
  sct_ring_insert_before(g->trash->next, s);
  // Connections made by a closed listener and never accepted have no owner.
  if (s->hs.state == SCT_BL_HEAD) {
    for (sctbacklog *e = s->hs.next; e != &s->hs; e = e->next)
      if (e->state == SCT_HS_ESTABLISHED && e->newid) close_orphan(g, e->newid, now);
  }
  sct_release_port(g, s, s->trashsec);
}

void patrol_socket(sctglobal *g, sctsocket *s, int64_t now) {
  int last = -1;
  switch (s->state) {
    case SCT_STATE_LISTENING:
      expire_backlog(g, s, now);
      return;
    case SCT_STATE_CONNECTING:
      if (now - s->lastactivity > SCT_MS(400)) note(&last, sct_send_handshake(g, s));
      if (now - s->lastrecv > kSilence) sct_set_closing(s, now);
      break;
    case SCT_STATE_CONNECTED:
      PKTHistory_AddUpPkt(&s->hist, now);
      note(&last, sct_ack_timer(g, s, now));
      note(&last, sct_nak_timer(g, s, now));
      sct_slowdown(g, s, now);
      sct_noack_check(g, s, now);
      if (now - s->lastrecv > kSilence) {
        sct_set_closing(s, now);
      } else if (now - s->lastactivity > SCT_MS(3000)) {
        note(&last, send_short(g, s, SCT_CTRL_KEEPALIVE));
      }
      break;
    case SCT_STATE_CLOSING: {
      // The shutdown waits until every queued packet went out once or, when
      // the user closed a live connection, until the peer acknowledged them
      // all (a closing reply must arrive); never for ever: a peer that
      // stopped taking data cannot hold the socket.
      bool done = s->drain ? s->sndq.count == 0 : s->cursor == &s->sndq.ring;
      if (s->drain && !done) {
        sct_slowdown(g, s, now);
        sct_noack_check(g, s, now);
      }
      if (done || now - s->closingsince > kClosingDeadline) {
        if (s->peerid != 0 && s->fd > 0) {
          // Sent three times because the socket is closed right after and nothing here would
          // repeat a lost one.
          for (int i = 0; i < 3; ++i) note(&last, send_short(g, s, SCT_CTRL_SHUTDOWN));
        }
        setsocketstatus(s, SCT_STATE_CLOSED, __LINE__);
      }
      break;
    }
    case SCT_STATE_CLOSED:
      if (s->userclosed) discard(g, s, now);
      return;
    default:
      return;
  }
  // Only when the last send of the pass worked: after a failure the old time stands, and a
  // handshake or keepalive is tried again on the next pass.
  if (last == 1) s->lastactivity = now;
}

}  // namespace

void socketpatrol(sctglobal *g, int64_t now) {
  sctsocket *s = g->socklist->prev;
  while (s != g->socklist) {
    // Read first, as patrol_socket may move the socket to the trash ring.
    sctsocket *prev = s->prev;
    patrol_socket(g, s, now);
    s = prev;
  }
  int64_t sec = now / 1000000000LL;
  if (sec != g->lastgcsec) {
    gcbpatrol(g, sec);
    // The trash is looked at once per second, however often passes come, and idle packets every
    // third: after second 10, next at 13.
    if (sec - g->lastidlesec > 2) {
      freeidlepacket(g, sec);
      g->lastidlesec = sec;
    }
    g->lastgcsec = sec;
  }
}
