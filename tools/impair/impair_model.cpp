/*
 * Decides each packet's fate on arrival and holds the survivors in a queue ordered by release
 * time. A spec text becomes a DirectionConfig, which Direction copies at construction together
 * with a seed for its own generator. Feed then draws the random numbers, drops the packet or
 * queues it, and the caller drains the queue with NextRelease and PopDue. Both ends update the
 * same counters, which CountsJson prints, and nothing here locks, so calls on one Direction must
 * not overlap.
 */
#include "tools/impair/impair_model.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace impair {
namespace {

uint64_t SplitMix(uint64_t *x) {
  uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// k must be 1 to 63: a k of 0 would shift by 64, which is undefined for a 64-bit value.
uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

bool ParseNumber(const std::string &s, double *out) {
  if (s.empty()) return false;
  char *end = nullptr;
  // strtod leaves errno alone on success, so an old error would otherwise reject a good number.
  errno = 0;
  double v = strtod(s.c_str(), &end);
  if (errno != 0 || end != s.c_str() + s.size() || v < 0) return false;
  *out = v;
  return true;
}

bool ParsePercent(const std::string &s, double *out) {
  double v;
  if (!ParseNumber(s, &v) || v > 100) return false;
  *out = v / 100.0;
  return true;
}

bool ParseMs(const std::string &s, int64_t *out) {
  double v;
  // More than 3600e3 ms (one hour) is refused; 2.5 ms becomes 2500000 ns.
  if (!ParseNumber(s, &v) || v > 3600e3) return false;
  *out = (int64_t)(v * 1e6);
  return true;
}

// Keeps empty pieces, so a trailing comma yields an empty item, which the config parser rejects as
// an unknown key.
std::vector<std::string> Split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

}  // namespace

// Items apply from left to right, so a repeated key takes its last value. On failure, the items
// before the bad one stay written in cfg.
bool ParseDirectionConfig(const std::string &text, DirectionConfig *cfg, std::string *why) {
  if (text.empty()) return true;
  for (const std::string &item : Split(text, ',')) {
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string val = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ok = false;
    if (key == "loss") {
      ok = ParsePercent(val, &cfg->loss);
    } else if (key == "dup") {
      ok = ParsePercent(val, &cfg->dup);
    } else if (key == "reorder") {
      ok = ParsePercent(val, &cfg->reorder);
    } else if (key == "gap") {
      ok = ParseMs(val, &cfg->reorder_gap_ns);
    } else if (key == "delay") {
      ok = ParseMs(val, &cfg->delay_ns);
    } else if (key == "jitter") {
      ok = ParseMs(val, &cfg->jitter_ns);
    } else if (key == "ge") {
      // enter:leave[:bad-loss], percentages.
      std::vector<std::string> p = Split(val, ':');
      // "1:25" gives 0.01, 0.25 and a bad-state loss reset to 1, even if an earlier item had set
      // another.
      ok = (p.size() == 2 || p.size() == 3) && ParsePercent(p[0], &cfg->ge_enter) &&
           ParsePercent(p[1], &cfg->ge_leave) &&
           (p.size() == 2 ? (cfg->ge_bad_loss = 1, true) : ParsePercent(p[2], &cfg->ge_bad_loss));
    } else if (key == "burst") {
      // length@start-percent.
      size_t at = val.find('@');
      double len = 0;
      ok = at != std::string::npos && ParseNumber(val.substr(0, at), &len) && len >= 1 &&
           len <= 100000 && ParsePercent(val.substr(at + 1), &cfg->burst_start);
      if (ok) cfg->burst_len = (int)len;
    } else if (key == "limit") {
      double v = 0;
      ok = ParseNumber(val, &v) && v >= 1 && v <= 10000000;
      if (ok) cfg->queue_limit = (size_t)v;
    }
    if (!ok) {
      if (why) *why = "bad impairment '" + item + "'";
      return false;
    }
  }
  return true;
}

Rng::Rng(uint64_t seed) {
  uint64_t x = seed;
  // SplitMix maps distinct states to distinct outputs, so the four words can't all be zero, a
  // state this generator would never leave.
  for (uint64_t &s : s_) s = SplitMix(&x);
}

uint64_t Rng::Next() {
  const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
  // Saved before s_[1] changes below; the step needs the old value.
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = Rotl(s_[3], 45);
  return result;
}

// Keeps the top 53 bits and divides by 2^53, so the result stays below 1: with a "<" test,
// probability 0 never hits and 1 always does.
double Rng::Uniform() { return (double)(Next() >> 11) * (1.0 / 9007199254740992.0); }

Direction::Direction(const DirectionConfig &cfg, uint64_t seed) : cfg_(cfg), rng_(seed) {}

Fate Direction::Feed(const uint8_t *data, size_t len, int64_t now_ns) {
  // A fixed number of draws per packet, whatever its fate.
  const double u_loss = rng_.Uniform();
  const double u_ge_move = rng_.Uniform();
  const double u_ge_loss = rng_.Uniform();
  const double u_burst = rng_.Uniform();
  const double u_dup = rng_.Uniform();
  const double u_reorder = rng_.Uniform();
  const double u_jitter = rng_.Uniform();
  const double u_dup_jitter = rng_.Uniform();

  const uint64_t order = arrivals_++;
  counts_.in++;
  counts_.bytes_in += len;

  // The state moves before the loss test, so the packet that enters the bad state can already be
  // lost.
  if (cfg_.ge_enter > 0) ge_bad_ = ge_bad_ ? !(u_ge_move < cfg_.ge_leave) : u_ge_move < cfg_.ge_enter;
  bool burst = false;
  if (burst_left_ > 0) {
    burst_left_--;
    burst = true;
  } else if (cfg_.burst_len > 0 && u_burst < cfg_.burst_start) {
    // The triggering packet is the first of the burst: with burst_len 4, three more follow.
    burst_left_ = cfg_.burst_len - 1;
    burst = true;
  }
  if (!burst && ge_bad_ && u_ge_loss < cfg_.ge_bad_loss) burst = true;
  if (burst) {
    counts_.dropped_burst++;
    return Fate::kDroppedBurst;
  }
  if (u_loss < cfg_.loss) {
    counts_.dropped_random++;
    return Fate::kDroppedRandom;
  }
  if (queue_.size() >= cfg_.queue_limit) {
    counts_.overflow++;
    return Fate::kOverflow;
  }

  Packet p;
  p.bytes.assign(data, data + len);
  p.order = order;
  p.release_ns = now_ns + cfg_.delay_ns + (int64_t)(u_jitter * (double)cfg_.jitter_ns);
  if (u_reorder < cfg_.reorder) {
    p.release_ns += cfg_.reorder_gap_ns;
    counts_.reordered++;
  }
  // Needs room for both: at 19999 queued of 20000, the original is kept and no copy is made.
  if (u_dup < cfg_.dup && queue_.size() + 1 < cfg_.queue_limit) {
    Packet copy = p;
    copy.copy = true;
    // The copy follows within a millisecond (or the jitter, when larger).
    int64_t spread = cfg_.jitter_ns > 1000000 ? cfg_.jitter_ns : 1000000;
    // The copy is pushed first, so the extra 1 ns keeps it behind its original even when the draw
    // is 0.
    copy.release_ns += 1 + (int64_t)(u_dup_jitter * (double)spread);
    counts_.duplicated++;
    Push(std::move(copy));
  }
  Push(std::move(p));
  return Fate::kDelivered;
}

void Direction::Push(Packet p) {
  p.tie = ties_++;
  queue_.push(std::move(p));
}

int64_t Direction::NextRelease() const { return queue_.empty() ? -1 : queue_.top().release_ns; }

bool Direction::PopDue(int64_t now_ns, Packet *out) {
  if (queue_.empty() || queue_.top().release_ns > now_ns) return false;
  *out = queue_.top();
  queue_.pop();
  counts_.out++;
  counts_.bytes_out += out->bytes.size();
  if (!out->copy) {
    // Releasing arrivals 0, 2, 1 counts one, because 1 is below the highest so far, 2. Copies are
    // left out, since they share their original's number.
    if (released_any_ && out->order < highest_released_) counts_.out_of_order++;
    if (!released_any_ || out->order > highest_released_) highest_released_ = out->order;
    released_any_ = true;
  }
  return true;
}

std::string CountsJson(const Counts &c, size_t pending, const std::string &extra) {
  // Twelve numbers of up to 20 digits plus about 150 characters of labels fit without truncation.
  char buf[512];
  snprintf(buf, sizeof buf,
           "{\"in\":%" PRIu64 ",\"out\":%" PRIu64 ",\"dropped\":%" PRIu64
           ",\"dropped_random\":%" PRIu64 ",\"dropped_burst\":%" PRIu64 ",\"overflow\":%" PRIu64
           ",\"duplicated\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"out_of_order\":%" PRIu64
           ",\"bytes_in\":%" PRIu64 ",\"bytes_out\":%" PRIu64 ",\"pending\":%zu",
           c.in, c.out, c.dropped(), c.dropped_random, c.dropped_burst, c.overflow, c.duplicated,
           c.reordered, c.out_of_order, c.bytes_in, c.bytes_out, pending);
  return std::string(buf) + extra + "}";
}

}  // namespace impair
