/*
 * Lays out and checks the messages exchanged by two peers, and scores how well a numbered stream
 * of them arrived. A built message carries little-endian header fields, a payload, and a CRC
 * written last because it covers both. On the receiving side the header parse gives the length to
 * read, and the integrity check then needs the whole message. The tally takes data messages one at
 * a time, can pass only once it has been ended with the sender's total, and its verdict travels
 * back as a message of its own.
 */
#include "tools/sctpeer/peer_msg.h"

#include <string.h>

#include <algorithm>

namespace sctpeer {
namespace {

void Put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
void Put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t Get32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t Get64(const uint8_t *p) { return (uint64_t)Get32(p) | (uint64_t)Get32(p + 4) << 32; }

struct CrcTable {
  uint32_t t[256];
  CrcTable() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};

// The CRC of a message: everything but the CRC field itself.
uint32_t MessageCrc(const uint8_t *msg, size_t len) {
  uint32_t c = Crc32(msg, 24);
  // The first result seeds the second call: the inversions at exit and entry cancel, so this
  // equals one CRC over the joined ranges. A len below kHeaderSize would wrap the subtraction.
  return Crc32(msg + kHeaderSize, len - kHeaderSize, c);
}

}  // namespace

uint32_t Crc32(const uint8_t *p, size_t n, uint32_t crc) {
  static const CrcTable table;
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table.t[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// out must hold h.length bytes, and h.length must be at least kHeaderSize, or n wraps.
void Build(const Header &h, const uint8_t *body, size_t body_len, uint8_t *out) {
  Put32(out, kMagic);
  out[4] = h.kind;
  out[5] = h.flags;
  out[6] = out[7] = 0;
  Put32(out + 8, h.seq);
  Put32(out + 12, h.length);
  Put64(out + 16, h.sent_ns);
  uint8_t *payload = out + kHeaderSize;
  size_t n = h.length - kHeaderSize;
  if (h.kind == kData) {
    // A cheap generator seeded by the number: every message differs.
    uint32_t x = h.seq * 2654435761u + 0x9E3779B9u;
    // The generator steps once per four bytes, which are then taken from x lowest first.
    for (size_t i = 0; i < n; ++i) {
      if ((i & 3) == 0) x = x * 1664525u + 1013904223u;
      payload[i] = (uint8_t)(x >> (8 * (i & 3)));
    }
  } else {
    size_t copy = std::min(n, body_len);
    if (copy) memcpy(payload, body, copy);
    memset(payload + copy, 0, n - copy);
  }
  Put32(out + 24, MessageCrc(out, h.length));
}

// Takes the length from the message itself, so msg must already be fully built.
void Restamp(uint8_t *msg, uint64_t sent_ns) {
  Put64(msg + 16, sent_ns);
  Put32(msg + 24, MessageCrc(msg, Get32(msg + 12)));
}

// Judges only magic and length range, not the CRC; h may be filled even when the result is false.
bool ParseHeader(const uint8_t *p, Header *h) {
  if (Get32(p) != kMagic) return false;
  h->kind = p[4];
  h->flags = p[5];
  h->seq = Get32(p + 8);
  h->length = Get32(p + 12);
  h->sent_ns = Get64(p + 16);
  return h->length >= (uint32_t)kHeaderSize && h->length <= (uint32_t)kMaxMessage;
}

bool Intact(const uint8_t *msg, size_t len) {
  return len >= (size_t)kHeaderSize && Get32(msg + 12) == len &&
         MessageCrc(msg, len) == Get32(msg + 24);
}

void BuildDone(const Verdict &v, uint8_t *out) {
  uint8_t body[20];
  Put32(body, v.duplicates);
  Put32(body + 4, v.missing);
  Put32(body + 8, v.out_of_order);
  Put32(body + 12, v.corrupt);
  Put32(body + 16, v.pass ? 1 : 0);
  Header h;
  h.kind = kDone;
  // The received count travels in the sequence field; the body has no slot for it.
  h.seq = v.received;
  h.length = kDoneSize;
  Build(h, body, sizeof body, out);
}

bool ParseDone(const uint8_t *msg, size_t len, Verdict *v) {
  Header h;
  if (len != (size_t)kDoneSize || !ParseHeader(msg, &h) || h.kind != kDone || !Intact(msg, len))
    return false;
  const uint8_t *b = msg + kHeaderSize;
  v->received = h.seq;
  v->duplicates = Get32(b);
  v->missing = Get32(b + 4);
  v->out_of_order = Get32(b + 8);
  v->corrupt = Get32(b + 12);
  v->pass = Get32(b + 16) == 1;
  return true;
}

void Tally::Data(const Header &h, int64_t now_ns) {
  // One bit per number: 10 is bit 2 of byte 1.
  size_t byte = h.seq / 8;
  uint8_t bit = (uint8_t)(1u << (h.seq % 8));
  if (seen_.size() <= byte) seen_.resize(std::max(byte + 1, seen_.size() * 2), 0);
  if (seen_[byte] & bit) {
    duplicates_++;
    return;
  }
  seen_[byte] |= bit;
  // Judged on first copies: the next number expected is one past the
  // highest seen, so a gap counts once where it opens and a late message
  // once where it lands.
  if (h.seq != next_) out_of_order_++;
  // Never moves back: with 1 expected, arrivals 2, 1, 3 count two out of order, and 3 matches
  // again.
  if (h.seq >= next_) next_ = h.seq + 1;
  unique_++;
  bytes_ += h.length;
  if (first_ns_ == 0) first_ns_ = now_ns;
  // The first second is left out of the steady rate, as are the bytes of the message that ends it.
  if (settled_ns_ == 0 && now_ns - first_ns_ >= 1000000000) {
    settled_ns_ = now_ns;
    settled_bytes_ = bytes_;
  }
  last_ns_ = now_ns;
  // Meaningful only when both ends read the same clock.
  latency_us_.push_back((now_ns - (int64_t)h.sent_ns) / 1000);
}

void Tally::End(uint32_t total) {
  ended_ = true;
  expected_ = total;
  // With total 5 and 0, 1, 3, 7 seen, below is 3, missing 2 and beyond 1.
  uint64_t below = 0;
  for (uint32_t i = 0; i < total; ++i) {
    size_t byte = i / 8;
    if (byte < seen_.size() && (seen_[byte] >> (i % 8)) & 1) below++;
  }
  missing_ = total - below;
  // Numbers the sender never used cannot have come from it.
  beyond_ = unique_ - below;
}

bool Tally::Pass() const {
  return ended_ && missing_ == 0 && beyond_ == 0 && duplicates_ == 0 && out_of_order_ == 0 &&
         corrupt_ == 0 && unique_ == expected_;
}

Verdict Tally::verdict() const {
  Verdict v;
  v.received = (uint32_t)unique_;
  v.duplicates = (uint32_t)duplicates_;
  v.missing = (uint32_t)missing_;
  v.out_of_order = (uint32_t)out_of_order_;
  v.corrupt = (uint32_t)corrupt();
  v.pass = Pass();
  return v;
}

double Tally::SteadyBytesPerSecond() const {
  if (settled_ns_ == 0 || last_ns_ <= settled_ns_) return 0;
  return (double)(bytes_ - settled_bytes_) / ((double)(last_ns_ - settled_ns_) / 1e9);
}

int64_t Tally::LatencyUs(double pct) const {
  if (latency_us_.empty()) return 0;
  // Works on a copy because nth_element reorders. For pct 50 of four samples, k is 2, the third
  // smallest; pct must stay within 0 to 100.
  std::vector<int64_t> v = latency_us_;
  size_t k = (size_t)(pct / 100.0 * (double)(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + (long)k, v.end());
  return v[k];
}

}  // namespace sctpeer
