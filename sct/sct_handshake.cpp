// Connection set-up: the client's handshake, the listener's cookie and
// backlog, and the socket a listener makes for a client.

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>

#include "QMBase/qm_codec.h"
#include "sct/sct.h"
#include "sct/sct_internal.h"
#include "sct/sct_ring.h"

namespace {

// The cookie's secret: drawn once per process, so that a client's cookie
// is the same on every attempt and across engine restarts, while nobody
// outside can compute the cookie of an address it does not receive at.
uint64_t g_cookie_secret;
pthread_once_t g_cookie_once = PTHREAD_ONCE_INIT;

void draw_secret() {
  uint64_t v = 0;
  while (getrandom(&v, sizeof v, 0) != (ssize_t)sizeof v) {
    if (errno != EINTR) break;
  }
  g_cookie_secret = v;
}

bool addr_equal(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Whether a first request carries what the backlog entry holds.
bool request_matches(const sctbacklog *e, const uint8_t *req, const sockaddr_in &from) {
  return e->isn == (int32_t)sct_word(req, 6) && e->peermss == (int32_t)sct_word(req, 7) &&
         e->peerwin == (int32_t)sct_word(req, 8) && addr_equal(e->peeraddr, from);
}

}  // namespace

uint32_t get_cookie(const struct sockaddr_in *addr) {
  pthread_once(&g_cookie_once, draw_secret);
  char host[32];
  if (!inet_ntop(AF_INET, &addr->sin_addr, host, sizeof host)) host[0] = 0;
  char text[96];
  int n = snprintf(text, sizeof text, "%s:%u:%llu", host, (unsigned)ntohs(addr->sin_port),
                   (unsigned long long)g_cookie_secret);
  md5_state st;
  uint8_t digest[16];
  Torvane_md5_init(&st);
  Torvane_md5_append(&st, (const uint8_t *)text, n);
  Torvane_md5_finish(&st, digest);
  return (uint32_t)digest[0] | (uint32_t)digest[1] << 8 | (uint32_t)digest[2] << 16 |
         (uint32_t)digest[3] << 24;
}

void sct_set_counters(sctsocket *s, int32_t isn, int listener_side) {
  s->isn = isn;
  s->ackno = 0;
  s->lastsent = sequence_dec(isn);
  s->lastacknext = isn;
  s->lastacksent = 0;
  s->confirmed = isn;
  s->rcvlast = sequence_dec(isn);
  s->highack = isn;
  s->freedto = listener_side ? sequence_dec(isn) : isn;
  s->resendcur = isn;
  s->lastack2no = isn;
  s->lastack2time = 0;
}

int sl_connect(sctglobal *g, sctsocket *s, const char *ip, int port, int64_t now) {
  if (s->state != SCT_STATE_BOUND || !ip) return 0;
  sockaddr_in target;
  memset(&target, 0, sizeof target);
  target.sin_family = AF_INET;
  target.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, ip, &target.sin_addr) != 1) return 0;
  s->hs.state = SCT_HS_PREPARED;
  s->hs.peeraddr = target;
  s->hs.newid = s->id;
  // Never 0: a listener refuses an initial sequence number of 0.
  int32_t isn;
  do {
    isn = (int32_t)(sct_random32(g) & 0x7FFFFFFFu);
  } while (isn == 0);
  s->hs.isn_offered = isn;
  s->hs.mss_offered = s->mss;
  s->hs.win_offered = s->flowwin;
  s->hs.cookie = 0;
  s->hs.state = SCT_HS_REQUESTING;
  s->lastrecv = now;
  setsocketstatus(s, SCT_STATE_CONNECTING, __LINE__);
  return 1;
}

int sct_send_handshake(sctglobal *g, sctsocket *s) {
  sct_hs_fields f;
  memset(&f, 0, sizeof f);
  f.dst = 0;
  f.isn = s->hs.isn_offered;
  f.mss = s->hs.mss_offered;
  f.window = s->hs.win_offered;
  f.reqtype = s->hs.state == SCT_HS_REQUESTING ? SCT_HS_REQUEST : SCT_HS_RESPONSE;
  f.sockid = s->id;
  f.cookie = s->hs.state == SCT_HS_REQUESTING ? 0 : s->hs.cookie;
  f.ip_net = s->hs.peeraddr.sin_addr.s_addr;
  uint8_t buf[SCT_HANDSHAKE_SIZE];
  int len = sct_build_handshake(buf, &f);
  return sctsendto(g, s->fd, &s->hs.peeraddr, buf, len) == len ? 1 : 0;
}

sctbacklog *listenfindbacklog(sctsocket *listener, int32_t peerid) {
  for (sctbacklog *e = listener->hs.next; e != &listener->hs; e = e->next)
    if (e->peerid == peerid) return e;
  return nullptr;
}

sctbacklog *newlistenbacklog(sctsocket *listener, const uint8_t *req) {
  sctbacklog *h = &listener->hs;
  if (h->count >= h->limit) return nullptr;
  sctbacklog *e = (sctbacklog *)sctmemerydebug(13, nullptr, (int)sizeof(sctbacklog));
  if (!e) return nullptr;
  memset(e, 0, sizeof *e);
  e->reqtype = (int32_t)sct_word(req, 9);
  e->peerid = (int32_t)sct_word(req, 10);
  e->isn = (int32_t)sct_word(req, 6);
  e->mss = (int32_t)sct_word(req, 7);
  e->peermss = e->mss;
  e->peerwin = (int32_t)sct_word(req, 8);
  e->localaddr = listener->localaddr;
  e->mss_offered = listener->mss;
  e->win_offered = listener->flowwin;
  e->newid = 0;
  sct_ring_insert_after(h, e);
  h->count++;
  return e;
}

void sct_free_backlog(sctsocket *listener) {
  sctbacklog *h = &listener->hs;
  if (h->state != SCT_BL_HEAD) return;
  while (h->next != h) {
    sctbacklog *e = h->next;
    h->next = e->next;
    sctmemerydebug(14, e, 0);
  }
  h->prev = h;
  h->count = 0;
}

namespace {

// Answers a handshake in its own buffer, back to where it came from.
int answer(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  int r = sendctrl(g, pkt) == pkt->len ? 1 : 0;
  if (r) s->lastactivity = now;
  return r;
}

// A listener's socket for a client whose cookie came back.
sctsocket *make_connection(sctglobal *g, sctsocket *l, sctbacklog *rec, int64_t now) {
  sctsocket *n = newsctsocket(g, now);
  if (!n) return nullptr;
  sctport *port = nullptr;
  if (!pl_puttoport(g, l->fd, l->localport, &port)) {
    removesctsocket(g, n);
    return nullptr;
  }
  n->registered = 1;
  n->localaddr = l->localaddr;
  n->localport = l->localport;
  n->fd = l->fd;
  n->mss = rec->mss;
  n->peeraddr = rec->peeraddr;
  n->peerid = rec->peerid;
  n->peerwin = rec->peerwin;
  n->flowctl = l->flowctl;
  n->hs = *rec;
  n->hs.state = SCT_HS_ESTABLISHED;
  n->hs.prev = n->hs.next = &n->hs;
  n->hs.newid = n->id;
  n->lastactivity = now;
  n->pktlimit = l->pktlimit * 1432 / (n->mss - 44);
  n->capacity = 100;
  n->interval = SCT_MS(10);
  sct_set_counters(n, rec->isn, 1);
  PKTHistroty_Init(&n->hist);
  setsocketstatus(n, SCT_STATE_CONNECTED, __LINE__);
  sl_addsocket(g, n);
  return n;
}

}  // namespace

void sct_handshake_ctrl(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  uint8_t *d = pkt->data;
  int32_t version = (int32_t)sct_word(d, 4);
  int32_t isn = (int32_t)sct_word(d, 6);
  int32_t mss = (int32_t)sct_word(d, 7);
  int32_t win = (int32_t)sct_word(d, 8);
  int32_t reqtype = (int32_t)sct_word(d, 9);
  int32_t sockid = (int32_t)sct_word(d, 10);
  uint32_t cookie = sct_word(d, 11);

  if (reqtype == SCT_HS_REQUEST && s->state == SCT_STATE_LISTENING) {
    if (pkt->dstid != 0 || version != SCT_VERSION || isn == 0 || mss < 101 || win < 11 ||
        sockid == 0 || cookie != 0)
      return;
    sctbacklog *e = listenfindbacklog(s, sockid);
    if (!e) {
      e = newlistenbacklog(s, d);
      if (!e) return;
      e->peeraddr = pkt->addr;
      e->cookie = get_cookie(&pkt->addr);
    } else if (e->state != SCT_HS_ESTABLISHED && !request_matches(e, d, pkt->addr)) {
      // A client that started its connect again with new values (or whose
      // source address changed) answers the cookie with what it sends now:
      // an entry kept with the old values would drop every response, and
      // the client's repeated requests would keep it alive for ever.
      e->reqtype = reqtype;
      e->isn = isn;
      e->mss = mss;
      e->peermss = mss;
      e->peerwin = win;
      e->peeraddr = pkt->addr;
      e->cookie = get_cookie(&pkt->addr);
    }
    e->state = SCT_BL_COOKIE_SENT;
    e->lastreq = now;
    sct_set_word(d, 3, (uint32_t)sockid);
    sct_set_word(d, 11, e->cookie);
    answer(g, s, pkt, now);
    return;
  }

  if (reqtype == SCT_HS_REQUEST && s->state == SCT_STATE_CONNECTING) {
    if (pkt->dstid != s->id || isn != s->hs.isn_offered || mss != s->hs.mss_offered ||
        win != s->hs.win_offered || sockid != s->id)
      return;
    s->hs.cookie = cookie;
    s->hs.state = SCT_HS_COOKIE_RECEIVED;
    sct_set_word(d, 3, 0);
    sct_set_word(d, 9, (uint32_t)SCT_HS_RESPONSE);
    answer(g, s, pkt, now);
    return;
  }

  if (reqtype == SCT_HS_RESPONSE && s->state == SCT_STATE_CONNECTING && pkt->dstid == s->id) {
    if (version != SCT_VERSION || isn != s->hs.isn_offered || mss > s->hs.mss_offered) return;
    s->peerid = sockid;
    s->hs.peerid = sockid;
    s->peerwin = win;
    s->peeraddr = s->hs.peeraddr;
    s->hs.state = SCT_HS_ESTABLISHED;
    sct_set_counters(s, isn, 0);
    PKTHistroty_Init(&s->hist);
    setsocketstatus(s, SCT_STATE_CONNECTED, __LINE__);
    return;
  }

  if (reqtype == SCT_HS_RESPONSE && pkt->dstid == 0 &&
      (s->state == SCT_STATE_LISTENING || s->state == SCT_STATE_CONNECTED)) {
    sctbacklog *rec = s->state == SCT_STATE_LISTENING ? listenfindbacklog(s, sockid) : &s->hs;
    if (!rec) return;
    // The client repeats its response with the MSS it offered, also after
    // the record took the listener's smaller one: compared with the agreed
    // MSS, a client whose final answer was lost could never get it again.
    if (version != SCT_VERSION || isn != rec->isn || mss != rec->peermss ||
        win != rec->peerwin || sockid != rec->peerid || cookie != rec->cookie)
      return;
    if (s->state == SCT_STATE_CONNECTED && !addr_equal(pkt->addr, s->peeraddr)) return;
    int32_t newid;
    int window;
    if (s->state == SCT_STATE_LISTENING) {
      if (rec->state == SCT_HS_ESTABLISHED) {
        // Made already: only the socket itself answers again.
        if (!sl_findsocket(g, rec->newid)) return;
      } else {
        if (mss > s->mss) rec->mss = s->mss;
        sctsocket *n = make_connection(g, s, rec, now);
        if (!n) return;
        rec->newid = n->id;
        rec->state = SCT_HS_ESTABLISHED;
      }
      newid = rec->newid;
      window = s->flowwin;
    } else {
      newid = s->id;
      window = rec->win_offered;
    }
    sct_set_word(d, 3, (uint32_t)rec->peerid);
    sct_set_word(d, 7, (uint32_t)rec->mss);
    sct_set_word(d, 8, (uint32_t)window);
    sct_set_word(d, 10, (uint32_t)newid);
    sct_set_word(d, 12, sct_hs_ipword(pkt->addr.sin_addr.s_addr));
    answer(g, s, pkt, now);
  }
}
