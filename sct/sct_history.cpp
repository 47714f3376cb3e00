// Receive speed and link capacity: the two figures every ACK carries, from
// a fixed history of arrivals in 100 ms slots and of packet-pair gaps.

#include <string.h>

#include "sct/sct.h"

void PKTHistroty_Init(PKTHistroty *h) {
  memset(h, 0, sizeof *h);
  for (int i = 0; i < SCT_HISTORY_SLOTS; ++i) h->probes[i] = 1000;
  h->minsendgap = 1000000;
  h->firstpair_seq = -1;
}

void PKTHistroty_onPktArrival(PKTHistroty *h, const sctpacket *p, int64_t now) {
  (void)p;
  if (h->arrivals[h->slotidx] == 0) h->slotstart[h->slotidx] = now;
  h->arrivals[h->slotidx]++;
  h->arrived++;
  if (now - h->lastarrival > SCT_MS(500)) h->burststart = now;
  h->lastarrival = now;
}

void PKTHistory_AddUpPkt(PKTHistroty *h, int64_t now) {
  if (h->burststart == 0 || h->lastarrival == 0) return;
  h->slotidx = (h->slotidx + 1) % SCT_HISTORY_SLOTS;
  h->arrivals[h->slotidx] = 0;
  h->slotstart[h->slotidx] = now;
}

int PKTHistroty_getPktRcvSpeed(PKTHistroty *h, int64_t now) {
  // Before the first packet there is no burst to measure.
  if (h->burststart == 0) return 1;
  int n = 0;
  int64_t sum = 0;
  uint64_t earliest = 0;
  for (int i = 0; i < SCT_HISTORY_SLOTS; ++i) {
    if ((uint64_t)h->slotstart[i] < (uint64_t)h->burststart) continue;
    if (n == 0 || (uint64_t)h->slotstart[i] < earliest) earliest = (uint64_t)h->slotstart[i];
    ++n;
    sum += h->arrivals[i];
  }
  if (n <= 1) return 1;
  if ((uint64_t)now == earliest) return (int)(sum * 10 / n);
  return (int)(sum * 1000000000LL / (int64_t)((uint64_t)now - earliest));
}

void PKTHistroty_probe1Arrival(PKTHistroty *h, int32_t seq, int64_t now) {
  h->firstpair_us = now / 1000;
  h->firstpair_seq = seq;
  h->firstpair_no = h->arrived;
}

void PKTHistroty_probe2Arrival(PKTHistroty *h, int32_t seq, int64_t now) {
  // Only a pair that arrived as it left, its first packet the data packet
  // counted just before this one, measures the link. Against an older first
  // packet (this pair's was lost, or came after its second) the gap spans
  // many send intervals; the capacity falls, the sender slows down and the
  // next such gaps grow longer still.
  if (h->firstpair_seq != sequence_dec(seq) || h->arrived - h->firstpair_no != 1) return;
  int32_t gap = (int32_t)((uint32_t)(now / 1000) - (uint32_t)h->firstpair_us);
  // Both in the same microsecond says nothing about the link.
  if (gap <= 0) return;
  h->probes[h->probeidx] = gap;
  h->probeidx = (h->probeidx + 1) % SCT_HISTORY_SLOTS;
}

void swap_int(int *a, int *b) {
  int t = *a;
  *a = *b;
  *b = t;
}

void partation(int *values, int from, int to) {
  int v = values[from];
  if (from < to) {
    memmove(values + from, values + from + 1, sizeof(int) * (size_t)(to - from));
  } else if (from > to) {
    memmove(values + to + 1, values + to, sizeof(int) * (size_t)(from - to));
  }
  values[to] = v;
}

int stdint_nth_element(int *v, int first, int last, int k) {
  while (first <= last) {
    int p = k;
    int j = last;
    if (first < k) {
      int i = first;
      while (i < p) {
        if (v[i] > v[p]) {
          while (j > k && !(v[j] < v[p])) --j;
          if (j > k) {
            swap_int(&v[i], &v[j]);
            --j;
          } else {
            partation(v, i, p);
            --p;
            continue;
          }
        }
        ++i;
      }
    }
    if (j > k || first >= k) {
      while (j > p) {
        if (v[j] >= v[p]) {
          --j;
        } else {
          partation(v, j, p);
          ++p;
        }
      }
    }
    if (p > k) last = p - 1;
    else if (p < k) first = p + 1;
    else break;
  }
  return 1;
}

int stdint_ceil(float x) {
  int i = (int)x;
  return x > (float)i ? i + 1 : i;
}

int PKTHistroty_getBandwidth(PKTHistroty *h) {
  memcpy(h->work, h->probes, sizeof h->work);
  stdint_nth_element(h->work, 0, SCT_HISTORY_SLOTS - 1, SCT_HISTORY_SLOTS / 2);
  int m = h->work[SCT_HISTORY_SLOTS / 2];
  int lo = m / 8;
  int hi = m * 8;
  int64_t sum = 0;
  for (int i = 0; i < SCT_HISTORY_SLOTS; ++i) {
    int g = h->probes[i];
    if (g < lo) g = lo;
    if (g > hi) g = hi;
    sum += g;
  }
  int64_t mean = sum / SCT_HISTORY_SLOTS;
  // No finite capacity from a zero mean: 0, which a sender ignores.
  if (mean <= 0) return 0;
  return stdint_ceil((float)(1000000.0 / (double)mean));
}

void PKTHistroty_onPktSent(PKTHistroty *h, int time) {
  int d = time - h->lastsent;
  if (h->lastsent != 0 && d > 0 && d < h->minsendgap) h->minsendgap = d;
  h->lastsent = time;
}
