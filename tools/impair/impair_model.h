#ifndef P2P_TOOLS_IMPAIR_MODEL_H
#define P2P_TOOLS_IMPAIR_MODEL_H

// The impairment of one direction of a link: seeded per-packet loss, burst
// loss (Gilbert-Elliott and fixed bursts), duplication, reordering and delay
// with jitter. It does no I/O and reads no clock: the caller hands it each
// packet with the time it arrived and takes back the packets whose release
// time has come, so that it behaves the same on any machine.
//
// Every packet draws the same number of random numbers whatever happens to
// it, so the fate of the k-th packet of a direction depends only on the seed
// and k, not on timing.

#include <stddef.h>
#include <stdint.h>

#include <queue>
#include <string>
#include <vector>

namespace impair {

struct DirectionConfig {
  double loss = 0;            // probability that a packet is lost (0..1)
  // Gilbert-Elliott bursts: good -> bad with ge_enter, bad -> good with
  // ge_leave; in the bad state a packet is lost with ge_bad_loss. Off while
  // ge_enter is 0.
  double ge_enter = 0;
  double ge_leave = 1;
  double ge_bad_loss = 1;
  // Fixed bursts: with burst_start a burst of burst_len packets is lost.
  double burst_start = 0;
  int burst_len = 0;
  double dup = 0;             // probability of a second copy
  double reorder = 0;         // probability that a packet is held back...
  int64_t reorder_gap_ns = 10000000;  // ...by this much more than the rest
  int64_t delay_ns = 0;       // fixed one-way delay
  int64_t jitter_ns = 0;      // plus a uniform 0..jitter
  size_t queue_limit = 20000; // packets in flight; beyond, dropped
};

// Parses "loss=5,delay=50,jitter=2,dup=1,reorder=3,gap=10,ge=1:25:100,
// burst=4@0.5,limit=5000" (percentages and milliseconds) into cfg, on top of
// what it holds. False with why on a malformed or unknown key.
bool ParseDirectionConfig(const std::string &text, DirectionConfig *cfg, std::string *why);

struct Counts {
  uint64_t in = 0;              // packets handed to the model
  uint64_t out = 0;             // packets released (copies included)
  uint64_t dropped_random = 0;  // lost to the per-packet rate
  uint64_t dropped_burst = 0;   // lost in a burst (either model)
  uint64_t overflow = 0;        // lost because the queue was full
  uint64_t duplicated = 0;      // extra copies made
  uint64_t reordered = 0;       // packets held back on purpose
  uint64_t out_of_order = 0;    // originals released after a packet that arrived later
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
  uint64_t dropped() const { return dropped_random + dropped_burst + overflow; }
};

// xoshiro-style generator seeded by splitmix64: the same numbers on every
// platform and word size.
class Rng {
 public:
  explicit Rng(uint64_t seed);
  uint64_t Next();
  double Uniform();  // [0, 1)
 private:
  uint64_t s_[4];
};

struct Packet {
  std::vector<uint8_t> bytes;
  int64_t release_ns = 0;
  uint64_t order = 0;   // arrival index (a copy shares its original's)
  uint64_t tie = 0;     // insertion index: equal release times keep order
  bool copy = false;    // the second copy of a duplicated packet
};

// What became of one packet, for tests and traces.
enum class Fate { kDelivered, kDroppedRandom, kDroppedBurst, kOverflow };

class Direction {
 public:
  Direction(const DirectionConfig &cfg, uint64_t seed);

  // Takes one packet that arrived at now_ns; returns its fate. A delivered
  // packet (and its copy, if one is made) waits for its release time.
  Fate Feed(const uint8_t *data, size_t len, int64_t now_ns);
  // The earliest release time waiting, or -1 when nothing waits.
  int64_t NextRelease() const;
  // Moves the next packet due at now_ns into *out; false when none is due.
  bool PopDue(int64_t now_ns, Packet *out);
  size_t Pending() const { return queue_.size(); }
  const Counts &counts() const { return counts_; }
  const DirectionConfig &config() const { return cfg_; }

 private:
  struct Later {
    bool operator()(const Packet &a, const Packet &b) const {
      return a.release_ns != b.release_ns ? a.release_ns > b.release_ns : a.tie > b.tie;
    }
  };
  void Push(Packet p);

  DirectionConfig cfg_;
  Rng rng_;
  bool ge_bad_ = false;
  int burst_left_ = 0;
  uint64_t arrivals_ = 0;
  uint64_t ties_ = 0;
  uint64_t highest_released_ = 0;
  bool released_any_ = false;
  Counts counts_;
  std::priority_queue<Packet, std::vector<Packet>, Later> queue_;
};

// One JSON object with the counts of a direction; extra (",\"key\":value"
// pairs) goes in before its closing brace.
std::string CountsJson(const Counts &c, size_t pending, const std::string &extra = "");

}  // namespace impair

#endif
