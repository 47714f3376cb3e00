// The receiving half of a connection: the receive queue in sequence order,
// loss reports (NAK), acknowledgements (ACK) and the round trip from their
// answers (ACK2), and the reading of complete messages.

#include <stdlib.h>
#include <string.h>

#include "sct/sct.h"
#include "sct/sct_internal.h"
#include "sct/sct_ring.h"

// Arriving data packets are linked into one ring sorted by sequence number, and rcvlast marks the
// point up to which nothing is missing. processData moves that point and reports a fresh gap at
// once, while sct_nak_timer repeats the gaps that remain. sct_ack_timer tells the peer the next
// number expected and records when it did so; the peer's answer, handled in sct_on_ack2, yields
// the round trip that later ACKs carry and that spaces the NAKs. sct_read_message takes packets
// off the front, never past rcvlast, and shares the count msgwaiting with processData.
int sct_send_ctrl_to_peer(sctglobal *g, sctsocket *s, const uint8_t *d, int len) {
  return sctsendto(g, s->fd, &s->peeraddr, d, len) == len ? 1 : 0;
}

namespace {

// Loss words for the numbers strictly between a and b (b after a + 1).
int loss_words(uint8_t *out, int32_t a, int32_t b) {
  int32_t lo = sequence_inc(a);
  int32_t hi = sequence_dec(b);
  // A single missing number takes one word, a run takes two: between 5 and 7 the word is 6,
  // between 5 and 9 they are 6 with the range flag, then 8.
  if (lo == hi) {
    sct_put32(out, (uint32_t)lo);
    return 1;
  }
  sct_put32(out, (uint32_t)lo | SCT_NAK_RANGE);
  sct_put32(out + 4, (uint32_t)hi);
  return 2;
}

int64_t ack_period(const sctsocket *s, int speed) {
  int32_t prod = (int32_t)((uint32_t)s->mss * (uint32_t)speed);
  uint32_t q = (uint32_t)prod / 1500u;
  // The 50 prevents a division by zero and caps the period at 140 ms for a slow link. With an mss
  // of 1432 and 10000 packets a second, q is 9546 and the period about 0.73 ms.
  return 7000000000LL / ((int64_t)q + 50);
}

}  // namespace

// A positive result means the ring now holds pkt. On -1 (old, or beyond the window) and 0
// (duplicate) it was not linked and stays with the caller.
int processData(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  PKTHistroty_onPktArrival(&s->hist, pkt, now);
  // Numbers such as 32 and 33 form a probe pair. The arrival must be counted first, because the
  // second probe checks that exactly one packet was counted since the first.
  if ((pkt->seq & 0xF) == 0) PKTHistroty_probe1Arrival(&s->hist, pkt->seq, now);
  else if ((pkt->seq & 0xF) == 1) PKTHistroty_probe2Arrival(&s->hist, pkt->seq, now);

  int32_t d = sequence_off(s->rcvlast, pkt->seq);
  // With rcvlast 500, a flowwin of 100 and 40 packets queued, only 501 to 560 are accepted. Unread
  // packets use up the window too.
  if (d <= 0 || d > s->flowwin - s->rcvq.count) return -1;

  sctqueue *q = &s->rcvq;
  sctpacket *ring = &q->ring;
  sctpacket *at;  // the new packet goes after this one
  if (q->count == 0) {
    at = ring;
  } else if (sequence_len(ring->prev->seq, pkt->seq) > sequence_len(ring->next->seq, pkt->seq)) {
    // Nearer the front: find the first packet that comes after the new one.
    sctpacket *p = ring->next;
    while (p != ring && sequence_cmp(p->seq, pkt->seq) < 0) p = p->next;
    if (p != ring && p->seq == pkt->seq) return 0;
    at = p->prev;
  } else {
    sctpacket *p = ring->prev;
    while (p != ring && sequence_cmp(p->seq, pkt->seq) > 0) p = p->prev;
    if (p != ring && p->seq == pkt->seq) return 0;
    at = p;
  }
  sct_ring_insert_after(at, pkt);
  q->count++;

  bool advanced = false;
  // With rcvlast 10 and 12, 13 and 15 queued, the arrival of 11 moves rcvlast to 13. A message is
  // counted only here, when its last packet falls in order, so a counted message has no holes.
  for (sctpacket *p = pkt; p != ring && p->seq == sequence_inc(s->rcvlast); p = p->next) {
    s->rcvlast = p->seq;
    s->lastactivity = now;
    if (p->last) s->msgwaiting++;
    advanced = true;
  }
  if (advanced) return pkt->len;

  // Beyond a gap: report the gap right before it at once.
  int32_t pred = at == ring ? s->rcvlast : at->seq;
  // With rcvlast 10 and 14 queued, the arrival of 18 reports 15 to 17 only; 11 to 13 were reported
  // when 14 came.
  if (sequence_off(pred, pkt->seq) > 1) {
    if (at != ring && sequence_cmp(pred, s->rcvlast) < 0) pred = s->rcvlast;
    uint8_t nak[SCT_HEADER_SIZE + 8];
    int n = loss_words(nak + SCT_HEADER_SIZE, pred, pkt->seq);
    int len = sct_build_nak_header(nak, s->peerid, n);
    if (sct_send_ctrl_to_peer(g, s, nak, len)) s->lastactivity = now;
  }
  return pkt->len;
}

int checkrcvloss(sctsocket *s, uint8_t *nak, int maxwords, sctpacket **pos, int from_l) {
  sctpacket *ring = &s->rcvq.ring;
  sctpacket *p = *pos;
  uint8_t *w = nak + SCT_HEADER_SIZE;
  int n = 0;
  if (p != ring && from_l) {
    if (sequence_off(s->rcvlast, p->seq) >= 2) n += loss_words(w + 4 * n, s->rcvlast, p->seq);
    p = p->next;
  }
  // The limit is tested before a gap is added, so n can end at maxwords + 1 and the buffer needs
  // that room. The gap before the packet where it stops is picked up by the next call through
  // p->prev.
  while (p != ring && n < maxwords) {
    sctpacket *before = p->prev;
    if (before != ring && sequence_off(before->seq, p->seq) >= 2)
      n += loss_words(w + 4 * n, before->seq, p->seq);
    p = p->next;
  }
  *pos = p;
  return n;
}

void ACKhistory_init(sct_ackhistory *h) {
  memset(h, 0, sizeof *h);
  h->size = SCT_ACK_HISTORY;
}

void ACKhistory_store(sct_ackhistory *h, int32_t ackno, int32_t seq, int64_t now_us) {
  h->e[h->write].ackno = ackno;
  h->e[h->write].seq = seq;
  h->e[h->write].us = now_us;
  h->write = (h->write + 1) % h->size;
  // Equal indexes mean empty, so a full history gives up its oldest entry and holds size - 1.
  if (h->write == h->oldest) h->oldest = (h->oldest + 1) % h->size;
}

int ACKhistory_acknowledge(sct_ackhistory *h, int32_t ackno, int32_t *seq_out, int64_t now_us) {
  for (int i = h->oldest; i != h->write; i = (i + 1) % h->size) {
    if (h->e[i].ackno != ackno) continue;
    if (seq_out) *seq_out = h->e[i].seq;
    int64_t r = now_us - h->e[i].us;
    // Older entries are dropped along with the match: with ACKs 5, 6 and 7 stored, an answer to 6
    // leaves 7, and a late answer to 5 gives -1.
    h->oldest = (i + 1) % h->size;
    if (r > 0x7FFFFFFF) r = 0x7FFFFFFF;
    return (int)r;
  }
  return -1;
}

void sct_on_ack2(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now) {
  (void)g;
  int32_t seq = 0;
  int r = ACKhistory_acknowledge(&s->ackhist, (int32_t)sct_word(pkt->data, 1), &seq, now / 1000);
  if (r <= 0) return;
  // The variance must be updated first, as it needs the old rtt. With rtt 1000, rttvar 200 and r
  // 1800, they become 275 and 1100.
  s->rttvar = (abs(r - s->rtt) + 7 * s->rttvar) >> 3;
  s->rtt = (r + 7 * s->rtt) >> 3;
  if (sequence_cmp(seq, s->confirmed) > 0) s->confirmed = seq;
}

int sct_ack_timer(sctglobal *g, sctsocket *s, int64_t now) {
  if (now <= s->nextack) return -1;
  int speed = PKTHistroty_getPktRcvSpeed(&s->hist, now);
  s->nextack = now + ack_period(s, speed);
  // confirmed is a next-expected number, so it equals rcvlast + 1 once the peer has answered for
  // everything, and no ACK is due. Until then the ACK is repeated each period under a new number.
  if (sequence_off(s->confirmed, s->rcvlast) < 0) return -1;
  s->ackno = sequence_inc(s->ackno);
  s->lastacknext = sequence_inc(s->rcvlast);
  sct_ack_fields f;
  f.ackno = s->ackno;
  f.next = s->lastacknext;
  f.rtt = s->rtt;
  f.rttvar = s->rttvar;
  f.window = s->flowwin - s->rcvq.count;
  if (f.window < 2) f.window = 2;
  f.speed = speed;
  f.capacity = PKTHistroty_getBandwidth(&s->hist);
  uint8_t buf[SCT_ACK_SIZE];
  int len = sct_build_ack(buf, s->peerid, &f);
  int r = sct_send_ctrl_to_peer(g, s, buf, len);
  ACKhistory_store(&s->ackhist, s->ackno, s->lastacknext, now / 1000);
  s->lastacksent = now;
  return r;
}

int sct_nak_timer(sctglobal *g, sctsocket *s, int64_t now) {
  if (now <= s->nextnak) return -1;
  // The figures are in microseconds: rtt 40000 and rttvar 5000 add 25 ms to the 200.
  s->nextnak = now + SCT_MS(200) + ((int64_t)s->rttvar + s->rtt / 2) * 1000;
  sctpacket *ring = &s->rcvq.ring;
  sctpacket *p = ring->next;
  while (p != ring && sequence_off(p->seq, s->rcvlast) > 0) p = p->next;
  if (p == ring) return -1;
  int maxwords = (s->mss - 50) / 4;
  if (maxwords < 2) maxwords = 2;
  // Room for the count and the one range that may pass it.
  uint8_t *nak = (uint8_t *)alloca((size_t)(SCT_HEADER_SIZE + 4 * (maxwords + 2)));
  int last = -1;
  int from_l = 1;
  // Since maxwords is at least 2, each pass moves p on by a packet or more, which ends the loop.
  while (p != ring) {
    int n = checkrcvloss(s, nak, maxwords, &p, from_l);
    // A further NAK goes on from the first gap not yet reported.
    from_l = 0;
    if (n > 0) {
      int len = sct_build_nak_header(nak, s->peerid, n);
      last = sct_send_ctrl_to_peer(g, s, nak, len);
    }
  }
  return last;
}

int sct_read_message(sctglobal *g, sctsocket *s, uint8_t *buf, int len, int64_t now) {
  if (s->msgwaiting <= 0) return -1;
  sctpacket *ring = &s->rcvq.ring;
  int copied = 0;
  int64_t sec = now / 1000000000LL;
  while (ring->next != ring && copied < len) {
    sctpacket *p = ring->next;
    if (sequence_cmp(p->seq, s->rcvlast) > 0) break;  // beyond the in-order point
    int payload = p->len - SCT_HEADER_SIZE;
    int n = payload - p->offset;
    if (n > len - copied) n = len - copied;
    if (n > 0) {
      memcpy(buf + copied, p->data + SCT_HEADER_SIZE + p->offset, (size_t)n);
      copied += n;
      p->offset += n;
    }
    // The offset lets a later call resume inside the packet. With payloads of 1000, 1000 and 500
    // and a len of 1500, the first call returns 1500 and the next the remaining 1000.
    if (p->offset < payload) break;  // the caller's buffer is full
    bool last = p->last;
    freequeuetopoint(g, &s->rcvq, p->next, sec);
    // Stopping here keeps two messages from being joined in one read.
    if (last) {
      s->msgwaiting--;
      break;
    }
  }
  return copied > 0 ? copied : -1;
}
