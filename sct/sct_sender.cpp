// The sending half of a connection: messages cut into packets, paced one
// at a time, kept until acknowledged, resent when reported lost or when
// acknowledgements stop; the ACK and NAK share of processCtrl.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "QMBase/qm_socket.h"
#include "sct/sct.h"
#include "sct/sct_internal.h"
#include "sct/sct_ring.h"

namespace {

// Intervals are nanoseconds between packets: 1000000000 / 4000 = 250000 and 1000000000 / 27 =
// 37037037, the bounds sct_on_ack also puts on the capacity.
constexpr int64_t kMinInterval = 250000;     // above 4000 packets per second
constexpr int64_t kMaxInterval = 37037037;   // below 27 packets per second

int64_t clamp_interval(int64_t v) {
  return v < kMinInterval ? kMinInterval : v > kMaxInterval ? kMaxInterval : v;
}

bool idle(const sctsocket *s) { return s->nextsend == SCT_IDLE_TIME; }

// Word 2 carries microseconds since the socket was created; cut to 32 bits, it wraps after about
// 71 minutes.
void stamp(sctsocket *s, sctpacket *p, int64_t now) {
  sct_set_word(p->data, 2, (uint32_t)((now - s->created) / 1000));
}

int sent(sctglobal *g, sctsocket *s, sctpacket *p) {
  return senddata(g, s->fd, &s->peeraddr, p) == p->len ? 1 : 0;
}

// How far past the acknowledged point new data may go: the receiver drops
// a packet that lies further from its in-order point than its window less
// every packet it holds, and while a loss is outstanding it holds the
// packets after the gap, so new data then stays within half the window.
bool window_closed(sctsocket *s, int32_t seq) {
  if (!s->flowctl) return false;
  // The floor of 2 leaves 1 after halving, so the packet at highack can still go. With highack
  // 1000 and a window of 100, numbers up to 1099 may go, or up to 1049 while a loss is
  // outstanding.
  int w = s->ackwin > 0 ? s->ackwin : s->peerwin;
  if (w < 2) w = 2;
  if (s->lossvalid && sequence_cmp(s->lossmark, s->highack) < 0) s->lossvalid = 0;
  if (s->lossvalid) w /= 2;
  return sequence_off(s->highack, seq) >= w;
}

// The receiver acknowledges only when something new arrives; a sender held
// by the window sends its first unacknowledged packet again now and then,
// so that a lost ACK or NAK cannot stall the connection.
int64_t probe_period(const sctsocket *s) {
  return SCT_MS(150) + (int64_t)(s->rtt > 0 ? s->rtt : 0) * 1000;
}

// The first call only arms the probe timer; later calls wait until it runs out, then resend and
// arm it again. It sets nextsend itself and sendstream returns its result directly, so no pacing
// interval is added.
int window_wait(sctglobal *g, sctsocket *s, int64_t now) {
  if (!s->blocked) {
    s->blocked = 1;
    s->probetime = now + probe_period(s);
  }
  int result = 0;
  if (now >= s->probetime) {
    sctpacket *p = getpacketbyseq(&s->sndq, s->highack);
    if (!p) p = s->sndq.ring.next;
    // The cursor's packet is skipped: it still awaits its first send, which must go through
    // sendstream to advance lastsent.
    if (p != &s->sndq.ring && p != s->cursor && sent(g, s, p)) s->lastactivity = now;
    s->probetime = now + probe_period(s);
    result = 3;
  }
  s->nextsend = (uint64_t)s->probetime;
  return result;
}

void mark_loss(sctsocket *s, int32_t last) {
  if (!s->lossvalid || sequence_cmp(last, s->lossmark) > 0) s->lossmark = last;
  s->lossvalid = 1;
}

// Records first..last (a NAK's entry that passed its checks) as lost,
// clipped to the packets queued: a number with no packet behind it would
// only be dropped unsent later, and a long range over an empty queue would
// cost a search of the whole FIFO for each of its numbers.
void add_loss(sctsocket *s, int32_t first, int32_t last) {
  if (s->sndq.count == 0) return;
  int32_t front = s->sndq.ring.next->seq;
  int32_t newest = s->sndq.ring.prev->seq;
  // With 100..110 queued, 95..103 becomes 100..103, while 120..130 turns into 120..110 and is
  // dropped by the order test.
  if (sequence_cmp(first, front) < 0) first = front;
  if (sequence_cmp(last, newest) > 0) last = newest;
  if (sequence_cmp(first, last) > 0) return;
  NAKsendloss_insert(&s->loss, first, last);
  mark_loss(s, last);
}

}  // namespace

sctpacket *getpacketbyseq(sctqueue *q, int32_t seq) {
  sctpacket *ring = &q->ring;
  if (q->count == 0) return nullptr;
  // The queue is in ascending order: walk from the nearer end.
  int32_t from_front = sequence_off(ring->next->seq, seq);
  if (from_front >= 0 && from_front <= q->count / 2) {
    for (sctpacket *p = ring->next; p != ring; p = p->next)
      if (p->seq == seq) return p;
  } else {
    for (sctpacket *p = ring->prev; p != ring; p = p->prev)
      if (p->seq == seq) return p;
  }
  return nullptr;
}

// ---------------------------------------------------------------- loss FIFO

int NAKsendloss_insert(sct_lossfifo *f, int32_t first, int32_t last) {
  int added = 0;
  // Numbers already waiting are skipped, so repeated NAKs for one packet queue one resend. The
  // range is inclusive and may cross the wrap; last must not lie before first.
  for (int32_t n = first;; n = sequence_inc(n)) {
    bool present = false;
    if (f->count > 0) {
      for (int i = f->oldest; i != f->write; i = (i + 1) % SCT_LOSS_FIFO_SLOTS)
        if (f->slot[i] == n) {
          present = true;
          break;
        }
    }
    if (!present) {
      int next = (f->write + 1) % SCT_LOSS_FIFO_SLOTS;
      // One slot stays unused: in a completely filled buffer write would equal oldest, and the
      // search above would see it as empty.
      if (next == f->oldest) break;  // full
      f->slot[f->write] = n;
      f->write = next;
      f->count++;
      ++added;
    }
    if (n == last) break;
  }
  return added;
}

int32_t NAKsendloss_get(const sct_lossfifo *f) { return f->count > 0 ? f->slot[f->oldest] : -1; }

void NAKsendloss_remove(sct_lossfifo *f) {
  if (f->count <= 0) return;
  f->oldest = (f->oldest + 1) % SCT_LOSS_FIFO_SLOTS;
  if (--f->count == 0) f->oldest = f->write = 0;
}

// m is the next number the peer expects, so the walk stops at the first packet not yet covered.
// The cursor is moved up to it first, so that it does not stay on an acknowledged packet.
int freequeuetoack(sctglobal *g, sctsocket *s, int32_t m, int64_t seconds) {
  sctqueue *q = &s->sndq;
  sctpacket *p = q->ring.next;
  while (p != &q->ring && sequence_off(p->seq, m) > 0) p = p->next;
  if (s->cursor != &q->ring && sequence_off(s->cursor->seq, m) > 0) s->cursor = p;
  return freequeuetopoint(g, q, p, seconds);
}

// ---------------------------------------------------------------- sending

int sendstream(sctglobal *g, sctsocket *s, int64_t now) {
  // Reported losses go first, then the next new packet, and only without either the unacknowledged
  // packets again. Returns 0 when idle or waiting, 1 or 2 after a paced step even if its send
  // failed, 3 for a probe or resend, and -1 or -2 after only repairing the cursor or dropping a
  // loss entry; those two leave nextsend alone, so the socket stays due.
  sctpacket *ring = &s->sndq.ring;
  if (s->state != SCT_STATE_CONNECTED && s->state != SCT_STATE_CLOSING) {
    s->nextsend = SCT_IDLE_TIME;
    return 0;
  }
  int result;
  bool pair = false;
  if (s->loss.count > 0) {
    int32_t sq = NAKsendloss_get(&s->loss);
    if (sequence_off(sq, s->highack) > 0) {
      NAKsendloss_remove(&s->loss);
      return -2;
    }
    sctpacket *p = getpacketbyseq(&s->sndq, sq);
    if (!p) {
      NAKsendloss_remove(&s->loss);
      return -2;
    }
    stamp(s, p, now);
    if (sent(g, s, p)) {
      s->lastactivity = now;
      NAKsendloss_remove(&s->loss);
      result = s->loss.count > 0 && (NAKsendloss_get(&s->loss) & 0xF) == 1 ? 2 : 1;
    } else {
      // A failed send keeps the entry for another try, except for the packet at the front: its
      // entry goes, but the packet stays queued.
      if (p == ring->next) NAKsendloss_remove(&s->loss);
      result = 1;
    }
  } else if (s->cursor != ring) {
    // A light ACK moves highack without a check against lastsent. With lastsent 100, a highack of
    // 101 means all is acknowledged; 102 lies beyond that and is pulled back to 99.
    if (sequence_off(s->highack, s->lastsent) < -1) s->highack = sequence_dec(s->lastsent);
    sctpacket *p = s->cursor;
    int32_t want = sequence_inc(s->lastsent);
    // New data must leave in unbroken number order. A cursor standing elsewhere is moved to the
    // packet after lastsent, or parked on the ring when that is not queued.
    if (p->seq != want) {
      sctpacket *q = ring->prev;
      while (q != ring && q->seq != want) q = q->prev;
      s->cursor = q;
      return -1;
    }
    if (window_closed(s, p->seq)) return window_wait(g, s, now);
    s->blocked = 0;
    stamp(s, p, now);
    if (sent(g, s, p)) {
      // These advance only after a full send; a failed one offers the same packet again after the
      // interval.
      s->lastsent = p->seq;
      s->lastactivity = now;
      s->cursor = p->next;
      result = (p->seq & 0xF) == 0 ? 2 : 1;
      // A number divisible by 16, except 0, starts a pair: after packet 32 nextsend becomes now -
      // 1, so 33 is already due.
      pair = result == 2 && p->seq != 0;
    } else {
      result = 1;
    }
  } else {
    if (now - s->lastacktime <= SCT_MS(1000) || s->sndq.count == 0) {
      s->nextsend = SCT_IDLE_TIME;
      return 0;
    }
    sctpacket *p = getpacketbyseq(&s->sndq, s->resendcur);
    if (!p) {
      // The cursor names nothing queued (a light ACK moved the acknowledged
      // point past the queue): walk again from the first queued packet.
      p = ring->next;
      s->resendcur = p->seq;
    }
    senddata(g, s->fd, &s->peeraddr, p);
    // The resend walk runs from resendcur through lastsent, one packet per call, then starts over
    // at highack. Each step waits an extra 40 ms and the end of a round another 340 ms.
    if (sequence_cmp(s->resendcur, s->lastsent) < 0) {
      s->resendcur = sequence_inc(s->resendcur);
    } else {
      s->resendcur = s->highack;
      s->nextsend += (uint64_t)SCT_MS(340);
    }
    result = 3;
  }
  s->nextsend += (uint64_t)s->interval;
  if (pair && (uint64_t)now < s->nextsend) s->nextsend = (uint64_t)(now - 1);
  if (result == 3) s->nextsend += (uint64_t)SCT_MS(40);
  return result;
}

// ---------------------------------------------------------------- queuing

int sct_packets_for(const sctsocket *s, int len) {
  // An mss of 1476 leaves 1432 payload bytes, which with the header make 1448, SCT_MAX_DATAGRAM. A
  // 3000-byte message then takes two full packets and one of 136 bytes.
  int p = s->mss - 44;
  return len / p + (len % p ? 1 : 0);
}

namespace {

// Step shared by both queuing forms: whether the send thread must be told,
// and where the first new packet's number comes from.
bool begin_queue(sctsocket *s, int64_t now) {
  // An empty queue restarts the ACK clock; otherwise the quiet time before this message would
  // count as missing ACKs and set off a slowdown or resends.
  bool kick = idle(s) || s->cursor == &s->sndq.ring;
  if (kick && s->sndq.count == 0) s->lastacktime = now;
  return kick;
}

// With packets queued, lastsent is no guide: those not yet sent have already taken the numbers
// after it.
int32_t next_seq(const sctsocket *s) {
  if (s->sndq.count > 0) return sequence_inc(s->sndq.ring.prev->seq);
  return sequence_inc(s->lastsent);
}

sctpacket *new_data_packet(sctglobal *g, sctsocket *s, int32_t seq, uint32_t flags,
                           int32_t msgno) {
  sctpacket *p = getempytpacket(g);
  if (!p) return nullptr;
  p->seq = seq;
  p->msgno = msgno;
  p->first = (flags & SCT_MSG_FIRST) ? 1 : 0;
  p->dstid = s->peerid;
  p->fd = s->fd;
  p->len = SCT_HEADER_SIZE;
  sct_build_data_header(p->data, seq, flags | (uint32_t)msgno, 0, s->peerid);
  return p;
}

void finish_packet(sctsocket *s, sctpacket *p, bool last) {
  if (last) {
    p->last = 1;
    sct_set_word(p->data, 1, sct_word(p->data, 1) | SCT_MSG_LAST);
  }
  sct_ring_insert_before(&s->sndq.ring, p);
  s->sndq.count++;
}

void end_queue(sctglobal *g, sctsocket *s, int64_t now) {
  s->nextsend = (uint64_t)now;
  sctpacket *ring = &s->sndq.ring;
  int32_t want = sequence_inc(s->lastsent);
  sctpacket *c = s->cursor == ring ? ring->next : s->cursor->next;
  while (c != ring && c->seq != want) c = c->next;
  // The search starts behind the cursor, so a cursor already on the wanted packet is found only by
  // this test.
  if (c == ring && s->cursor != ring && s->cursor->seq == want) c = s->cursor;
  s->cursor = c;
  sl_resortsocket(g, s);
  if (g->io.tick) g->io.tick(g->io.ctx);
}

}  // namespace

// With an mss of 1476, 3000 bytes become payloads of 1432, 1432 and 136, FIRST on the first and
// LAST on the third. Returns the bytes queued, fewer than len when no packet can be had.
int sct_queue_message(sctglobal *g, sctsocket *s, const uint8_t *buf, int len, int64_t now) {
  int per = s->mss - 44;
  bool kick = begin_queue(s, now);
  int32_t seq = next_seq(s);
  int32_t msgno = sct_msgno_inc(s->lastmsgno);
  int done = 0;
  bool whole = true;
  while (done < len) {
    int n = len - done < per ? len - done : per;
    sctpacket *p = new_data_packet(g, s, seq, done == 0 ? SCT_MSG_FIRST : 0, msgno);
    if (!p) {
      whole = false;
      break;
    }
    memcpy(p->data + SCT_HEADER_SIZE, buf + done, (size_t)n);
    p->len = SCT_HEADER_SIZE + n;
    done += n;
    finish_packet(s, p, done == len);
    seq = sequence_inc(seq);
  }
  if (whole) s->lastmsgno = msgno;
  if (kick) end_queue(g, s, now);
  return done;
}

int sct_queue_pieces(sctglobal *g, sctsocket *s, const DiscreteBuf *pieces, int count,
                     int64_t now) {
  // Unlike per in sct_queue_message, this includes the header: an mss of 1476 gives 1416 payload
  // bytes, so two pieces of 1000 fill one packet with 1000 + 416 and leave 584 for the next.
  int room = s->mss - 44;  // datagram length a packet is filled up to
  // The last piece with content is found first, so LAST lands on the packet with the final byte
  // even when empty pieces follow.
  int lastpiece = -1;
  for (int i = 0; i < count; ++i)
    if (pieces[i].data && pieces[i].len >= 1) lastpiece = i;
  bool kick = begin_queue(s, now);
  int32_t seq = next_seq(s);
  int32_t msgno = sct_msgno_inc(s->lastmsgno);
  int total = 0;
  sctpacket *p = nullptr;
  bool firstpkt = true;
  for (int i = 0; i <= lastpiece; ++i) {
    if (!pieces[i].data || pieces[i].len < 1) continue;
    const uint8_t *src = (const uint8_t *)pieces[i].data;
    int left = pieces[i].len;
    while (left > 0) {
      if (!p) {
        p = new_data_packet(g, s, seq, firstpkt ? SCT_MSG_FIRST : 0, msgno);
        if (!p) {
          printf("%s:%d: %s:%d alloc memery error!\n", __func__, __LINE__, __func__, __LINE__);
          return 0;
        }
        firstpkt = false;
        seq = sequence_inc(seq);
      }
      int n = room - p->len < left ? room - p->len : left;
      memcpy(p->data + p->len, src, (size_t)n);
      p->len += n;
      src += n;
      left -= n;
      total += n;
      bool ends = i == lastpiece && left == 0;
      if (p->len >= room || ends) {
        finish_packet(s, p, ends);
        p = nullptr;
      }
    }
  }
  s->lastmsgno = msgno;
  if (kick) end_queue(g, s, now);
  return total;
}

// ---------------------------------------------------------------- control

void sct_on_ack(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  const uint8_t *d = pkt->data;
  int32_t m = (int32_t)(sct_word(d, 4) & 0x7FFFFFFFu);
  if (pkt->len < SCT_ACK_SIZE) {
    if (sequence_cmp(m, s->highack) > 0) {
      s->highack = m;
      s->lastacktime = now;
    }
    if (s->blocked) sct_make_due(g, s, now);
    return;
  }
  int32_t ackno = (int32_t)sct_word(d, 1);
  // At most one ACK2 per 100 ms, and none for a repeated ACK number. Both are noted even when the
  // send fails.
  if (now - s->lastack2time > SCT_MS(100) && ackno != s->lastack2no) {
    uint8_t buf[SCT_SHORT_CTRL_SIZE];
    int len = sct_build_ack2(buf, ackno, s->peerid);
    if (sct_send_ctrl_to_peer(g, s, buf, len)) s->lastactivity = now;
    s->lastack2no = ackno;
    s->lastack2time = now;
  }
  // An ACK for packets never queued or never sent ends the connection,
  // before anything is freed on its word.
  if (s->sndq.count > 0 && sequence_cmp(m, sequence_inc(s->sndq.ring.prev->seq)) > 0) {
    sct_set_closing(s, now);
    return;
  }
  // With lastsent 100, 101 says that everything arrived; 102 ends the connection.
  if (sequence_off(s->lastsent, m) > 1) {
    sct_set_closing(s, now);
    return;
  }
  if (sequence_cmp(m, s->highack) >= 0 && m != s->highack) {
    s->highack = m;
    s->lastacktime = now;
  }
  int win = (int)sct_word(d, 7);
  s->ackwin = win < 2 ? 2 : win;
  if (sequence_cmp(s->resendcur, m) < 0) s->resendcur = m;
  // This comes before the freedto test because an ACK that frees nothing may still bring a larger
  // window.
  if (s->blocked) sct_make_due(g, s, now);
  // freedto is kept apart from highack because light ACKs move highack without freeing; a test
  // against highack would leave those packets queued.
  if (sequence_cmp(m, s->freedto) <= 0) return;
  s->freedto = m;
  freequeuetoack(g, s, m, now / 1000000000LL);
  int r = (int)sct_word(d, 5);
  // rttvar needs the old rtt, so it goes first. With rtt 1000, rttvar 400 and a report of 1800:
  // (800 + 2800) >> 3 = 450, then (1800 + 7000) >> 3 = 1100.
  s->rttvar = (abs(r - s->rtt) + 7 * s->rttvar) >> 3;
  s->rtt = (r + 7 * s->rtt) >> 3;
  if (idle(s)) sct_make_due(g, s, now);
  if (pkt->len > 32) {
    int32_t c = (int32_t)sct_word(d, 9);
    if (c > 0) {
      // The + 7 rounds up, so the average can reach a slightly higher report: 999 and 1000 give
      // 8000 / 8 = 1000, where plain division would stay at 999.
      s->capacity = (int)((7LL * s->capacity + c + 7) / 8);
      if (s->capacity > 4000) s->interval = kMinInterval;
      else if (s->capacity < 27) s->interval = kMaxInterval;
      else s->interval = 1000000000LL / s->capacity;
    }
  }
}

// A plain word is one lost number; a word with the range bit starts a range that the next word
// ends. In the last word the bit is ignored, as no end follows. Entries ahead of a bad one are
// already recorded when it closes the connection.
void sct_on_nak(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  const uint8_t *d = pkt->data;
  int n = (pkt->len - SCT_HEADER_SIZE) / 4;
  bool queued = s->sndq.count > 0;
  int32_t newest = queued ? s->sndq.ring.prev->seq : 0;
  bool error = false;
  for (int i = 0; i < n && !error; ++i) {
    uint32_t w = sct_word(d, 4 + i);
    if (!(w & SCT_NAK_RANGE) || i == n - 1) {
      int32_t x = (int32_t)(w & 0x7FFFFFFFu);
      if (sequence_cmp(x, s->highack) < 0) continue;
      if (queued && sequence_cmp(x, newest) > 0) {
        error = true;
        break;
      }
      add_loss(s, x, x);
    } else {
      int32_t start = (int32_t)(w & 0x7FFFFFFFu);
      int32_t end = (int32_t)(sct_word(d, 4 + i + 1) & 0x7FFFFFFFu);
      ++i;
      if (sequence_cmp(start, end) > 0 || (queued && sequence_cmp(end, newest) > 0)) {
        error = true;
        break;
      }
      // The acknowledged part is cut off: with highack 105, 100..110 becomes 105..110 and 100..104
      // is ignored.
      if (sequence_cmp(start, s->highack) < 0) {
        if (sequence_cmp(end, s->highack) >= 0) add_loss(s, s->highack, end);
      } else {
        add_loss(s, start, end);
      }
    }
  }
  if (error) {
    s->cursor = &s->sndq.ring;
    sct_set_closing(s, now);
  }
  if (idle(s) || s->blocked) sct_make_due(g, s, now);
}

// Acts after 450 ms without ACK progress, at most once per 600 ms. Capacity 1000 becomes 750 and
// an interval of 1000000 becomes 1333333, both a quarter slower.
void sct_slowdown(sctglobal *g, sctsocket *s, int64_t now) {
  if (s->sndq.count == 0) return;
  if (now - s->lastacktime <= SCT_MS(450) || now - s->lastslowdown <= SCT_MS(600)) return;
  s->lastslowdown = now;
  if (s->capacity > 27) {
    s->capacity = s->capacity / 4 * 3;
    s->interval = clamp_interval(s->interval * 4 / 3);
  }
  if (now - s->lastacktime > SCT_MS(1000) && idle(s)) sct_make_due(g, s, now);
}

// The limit matches the one in sendstream's resend branch; a shorter one would wake the socket
// only for it to go idle again.
void sct_noack_check(sctglobal *g, sctsocket *s, int64_t now) {
  if (now - s->lastacktime > SCT_MS(1000) && s->sndq.count > 0 && idle(s))
    sct_make_due(g, s, now);
}

// ---------------------------------------------------------------- sends

int sctsendto(sctglobal *g, int fd, const struct sockaddr_in *to, const uint8_t *d, int len) {
  // A control packet under 20 bytes is refused with 0, distinct from the -1 of a failed or short
  // send.
  if (len < SCT_SHORT_CTRL_SIZE && (sct_word(d, 0) & 0x80000000u)) return 0;
  if (fd <= 0 || !g->io.send) return -1;
  return g->io.send(g->io.ctx, fd, to, d, len) == len ? len : -1;
}

int senddata(sctglobal *g, int fd, const struct sockaddr_in *to, sctpacket *p) {
  if (fd <= 0 || !g->io.send) return -1;
  return g->io.send(g->io.ctx, fd, to, p->data, p->len) == p->len ? p->len : -1;
}

int sendctrl(sctglobal *g, sctpacket *p) { return sctsendto(g, p->fd, &p->addr, p->data, p->len); }

// ---------------------------------------------------------------- dispatch

int processCtrl(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  // Closing counts as live, since packets still queued need their ACKs and NAKs.
  bool live = s->state == SCT_STATE_CONNECTED || s->state == SCT_STATE_CLOSING;
  switch (pkt->ctrltype) {
    case SCT_CTRL_HANDSHAKE:
      sct_handshake_ctrl(g, s, pkt, now);
      break;
    case SCT_CTRL_ACK:
      if (live) sct_on_ack(g, s, pkt, now);
      break;
    case SCT_CTRL_NAK:
      if (live) sct_on_nak(g, s, pkt, now);
      break;
    case SCT_CTRL_ACK2:
      if (live) sct_on_ack2(g, s, pkt, now);
      break;
    case SCT_CTRL_SHUTDOWN:
      // The peer is gone: a socket closing with data waits for it no longer.
      if ((s->state >= SCT_STATE_CONNECTING && s->state <= SCT_STATE_TAKESPACKETS) ||
          s->state == SCT_STATE_CLOSING)
        sct_set_closing(s, now);
      break;
    default:
      break;  // keep-alive and the types without a layout refresh only
  }
  s->lastrecv = now;
  return 1;
}
