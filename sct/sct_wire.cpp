/*
 * Does arithmetic on 31-bit circular sequence numbers, reads and writes big-endian words, builds
 * packets and checks received ones. The fixed-size control packets go through sct_build_ctrl,
 * which clears the buffer before the body words are set; the NAK and data builders write only the
 * header, so a body already in place survives. On receipt, sct_check_datagram tests the length
 * before it reads a word and splits the header into an sct_header. The functions share no state,
 * only the word layout.
 */
#include "sct/sct_wire.h"

#include <string.h>

int32_t sequence_inc(int32_t s) { return s == SCT_SEQ_MAX ? 0 : s + 1; }

int32_t sequence_dec(int32_t s) { return s == 0 ? SCT_SEQ_MAX : s - 1; }

// From 0x7FFFFFFE, adding 3 gives 0x80000001, past the maximum, so 2^31 is taken off and the
// result is 1.
int32_t sequence_incN(int32_t s, int32_t n) {
  int64_t v = (int64_t)s + n;
  if ((int64_t)SCT_SEQ_MAX - s < n) v -= 0x80000000LL;
  return (int32_t)v;
}

// Numbers more than half the circle apart are taken to have wrapped, and the sign is turned round:
// 2 against 0x7FFFFFFF gives a positive result, so 2 is the later one.
int32_t sequence_cmp(int32_t a, int32_t b) {
  int64_t d = (int64_t)a - b;
  if (d < SCT_SEQ_THRESHOLD && d > -SCT_SEQ_THRESHOLD) return (int32_t)d;
  return (int32_t)((int64_t)b - a);
}

// Across the wrap, adding 2^31 in unsigned arithmetic corrects both directions: from 0x7FFFFFFF to
// 2 is 3, and from 2 back to 0x7FFFFFFF is -3.
int32_t sequence_off(int32_t a, int32_t b) {
  int64_t d = (int64_t)b - a;
  if (d < SCT_SEQ_THRESHOLD && d > -SCT_SEQ_THRESHOLD) return (int32_t)d;
  return (int32_t)(uint32_t)((uint32_t)b - (uint32_t)a + 0x80000000u);
}

// A b below a is read as a range over the wrap: 0x7FFFFFFF to 1 holds 3 numbers.
int32_t sequence_len(int32_t a, int32_t b) {
  if (a <= b) return b - a + 1;
  return (int32_t)((int64_t)b - a + 1 + 0x80000000LL);
}

// 0 is skipped because sct_check_datagram drops data packets with message number 0.
int32_t sct_msgno_inc(int32_t m) { return m >= SCT_MSGNO_MAX || m < 0 ? 1 : m + 1; }

// Newton's method from above, stopping when the estimate no longer falls: 10 starts at 5, goes to
// 3, stays there and returns 3. Below 4, negatives included, the result is 1, so speedadjust never
// divides by zero.
int intsqrt(int a) {
  if (a < 4) return 1;
  int x = a / 2;
  for (;;) {
    int y = (x + a / x) / 2;
    if (y >= x) return x;
    x = y;
  }
}

int speedadjust(int a) { return 200 / intsqrt(a + 10) - 6; }

int isthesame(const void *a, const void *b, int len) {
  if (len < 1) return len == 0 ? 1 : 0;
  return memcmp(a, b, (size_t)len) == 0 ? 1 : 0;
}

uint64_t sctdebugunited(const void *p, int n) {
  return (uint64_t)(uint32_t)(uintptr_t)p | ((uint64_t)(uint32_t)n << 32);
}

uint64_t sctdebugpsock(const void *p, int n) { return sctdebugunited(p, n); }

uint32_t sct_get32(const uint8_t *p) {
  // The casts come before the shifts: a byte promotes to int, and a high first byte shifted by 24
  // would overflow it.
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void sct_put32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

// len must cover the 16 header bytes. Type 3 gives a word 0 of 0x80030000.
int sct_build_ctrl(uint8_t *out, int type, uint32_t word1, int32_t dst, int len) {
  memset(out, 0, (size_t)len);
  sct_set_word(out, 0, 0x80000000u | ((uint32_t)type & 0x7FFF) << 16);
  sct_set_word(out, 1, word1);
  sct_set_word(out, 3, (uint32_t)dst);
  return len;
}

int sct_build_keepalive(uint8_t *out, int32_t dst) {
  return sct_build_ctrl(out, SCT_CTRL_KEEPALIVE, 0, dst, SCT_SHORT_CTRL_SIZE);
}

int sct_build_shutdown(uint8_t *out, int32_t dst) {
  return sct_build_ctrl(out, SCT_CTRL_SHUTDOWN, 0, dst, SCT_SHORT_CTRL_SIZE);
}

int sct_build_ack2(uint8_t *out, int32_t ackno, int32_t dst) {
  return sct_build_ctrl(out, SCT_CTRL_ACK2, (uint32_t)ackno, dst, SCT_SHORT_CTRL_SIZE);
}

int sct_build_ack(uint8_t *out, int32_t dst, const sct_ack_fields *f) {
  sct_build_ctrl(out, SCT_CTRL_ACK, (uint32_t)f->ackno, dst, SCT_ACK_SIZE);
  sct_set_word(out, 4, (uint32_t)f->next);
  sct_set_word(out, 5, (uint32_t)f->rtt);
  sct_set_word(out, 6, (uint32_t)f->rttvar);
  sct_set_word(out, 7, (uint32_t)f->window);
  sct_set_word(out, 8, (uint32_t)f->speed);
  sct_set_word(out, 9, (uint32_t)f->capacity);
  return SCT_ACK_SIZE;
}

uint32_t sct_hs_ipword(uint32_t ip_net) {
  const uint8_t *o = (const uint8_t *)&ip_net;  // octets in address order
  return (uint32_t)o[0] | (uint32_t)o[1] << 8 | (uint32_t)o[2] << 16 | (uint32_t)o[3] << 24;
}

int sct_build_handshake(uint8_t *out, const sct_hs_fields *f) {
  sct_build_ctrl(out, SCT_CTRL_HANDSHAKE, 0, f->dst, SCT_HANDSHAKE_SIZE);
  sct_set_word(out, 4, SCT_VERSION);
  sct_set_word(out, 5, SCT_SOCKET_TYPE);
  sct_set_word(out, 6, (uint32_t)f->isn);
  sct_set_word(out, 7, (uint32_t)f->mss);
  sct_set_word(out, 8, (uint32_t)f->window);
  sct_set_word(out, 9, (uint32_t)f->reqtype);
  sct_set_word(out, 10, (uint32_t)f->sockid);
  sct_set_word(out, 11, f->cookie);
  sct_set_word(out, 12, sct_hs_ipword(f->ip_net));
  return SCT_HANDSHAKE_SIZE;
}

int sct_build_nak_header(uint8_t *out, int32_t dst, int nwords) {
  int len = SCT_HEADER_SIZE + 4 * nwords;
  sct_set_word(out, 0, 0x80000000u | (uint32_t)SCT_CTRL_NAK << 16);
  sct_set_word(out, 1, 0);
  sct_set_word(out, 2, 0);
  sct_set_word(out, 3, (uint32_t)dst);
  return len;
}

void sct_build_data_header(uint8_t *out, int32_t seq, uint32_t msgword, uint32_t stamp,
                           int32_t dst) {
  sct_set_word(out, 0, (uint32_t)seq & 0x7FFFFFFFu);
  // Bit 29 belongs neither to the two flags nor to the number mask, so it is sent as 0.
  sct_set_word(out, 1, msgword & ~0x20000000u);
  sct_set_word(out, 2, stamp);
  sct_set_word(out, 3, (uint32_t)dst);
}

namespace {

// Shortest datagram each control type's layout needs; an ACK is either the
// 20-byte light form or the full 40 bytes.
bool ctrl_length_ok(int type, int len) {
  switch (type) {
    case SCT_CTRL_HANDSHAKE:
      return len >= SCT_HANDSHAKE_SIZE;
    case SCT_CTRL_ACK:
      return len == SCT_SHORT_CTRL_SIZE || len >= SCT_ACK_SIZE;
    case SCT_CTRL_KEEPALIVE:
    case SCT_CTRL_NAK:
    case SCT_CTRL_SHUTDOWN:
    case SCT_CTRL_ACK2:
      return len >= SCT_SHORT_CTRL_SIZE;
    default:
      return true;  // no layout: nothing of the body is read
  }
}

}  // namespace

int sct_check_datagram(const uint8_t *d, int len, int truncated, sct_header *h) {
  if (truncated || len < SCT_HEADER_SIZE || len > SCT_MAX_DATAGRAM) return 0;
  uint32_t w0 = sct_word(d, 0);
  uint32_t w1 = sct_word(d, 1);
  // h is cleared and partly filled before the later checks, so its content counts only when 1 is
  // returned.
  memset(h, 0, sizeof *h);
  h->word1 = w1;
  h->dst = (int32_t)sct_word(d, 3);
  if (w0 & 0x80000000u) {
    h->control = 1;
    h->type = (int)((w0 >> 16) & 0x7FFF);
    if (h->type > SCT_CTRL_MAXTYPE) return 0;
    return ctrl_length_ok(h->type, len) ? 1 : 0;
  }
  // Sequence number 0 is a number like any other: the sender numbers through
  // the wrap without skipping it.
  h->seq = (int32_t)(w0 & 0x7FFFFFFFu);
  h->msgno = (int32_t)(w1 & SCT_MSGNO_MASK);
  h->first = (w1 & SCT_MSG_FIRST) ? 1 : 0;
  h->last = (w1 & SCT_MSG_LAST) ? 1 : 0;
  if (h->msgno == 0 || h->dst == 0) return 0;
  return 1;
}
