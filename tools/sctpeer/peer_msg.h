#ifndef P2P_TOOLS_SCTPEER_PEER_MSG_H
#define P2P_TOOLS_SCTPEER_PEER_MSG_H

// The messages that two sctpeer processes exchange, and the tally that
// checks a stream of them.
//
// Every message starts with a 28-byte header, all fields little-endian:
//
//   0  u32 magic 0x72655073 ("sPer" on the wire)
//   4  u8  kind: 1 data, 2 end (seq = number of data messages sent),
//          3 done (the receiver's verdict, body below)
//   5  u8  flags: bit 0 on a data message asks the listener to send it back
//   6  u16 0
//   8  u32 seq: the data message's number, counted from 0
//  12  u32 length of the whole message, header included
//  16  u64 send time: CLOCK_MONOTONIC in ns when the sender queued it
//  24  u32 CRC-32 (IEEE) of the whole message with these four bytes left out
//
// A data message's payload is a pattern drawn from its number, so that a
// payload that ends up under another message's header fails the CRC too.
// The done message's body is five u32: duplicates, missing, out of order,
// corrupt, and 1 when the receiver judged the run a pass.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace sctpeer {

constexpr uint32_t kMagic = 0x72655073;
constexpr int kHeaderSize = 28;
constexpr int kDoneSize = kHeaderSize + 20;
// Largest message either end takes; a header claiming more ends the stream.
constexpr int kMaxMessage = 16 << 20;

enum Kind : uint8_t { kData = 1, kEnd = 2, kDone = 3 };
enum Flags : uint8_t { kEchoRequested = 1 };

struct Header {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t length = 0;
  uint64_t sent_ns = 0;
};

uint32_t Crc32(const uint8_t *p, size_t n, uint32_t crc = 0);

// Writes a complete message of h.length bytes (at least kHeaderSize) into
// out: the header, the payload (the data pattern for seq, or body for the
// other kinds, zero-padded), and the CRC.
void Build(const Header &h, const uint8_t *body, size_t body_len, uint8_t *out);
// Restamps a built message with a new send time and CRC.
void Restamp(uint8_t *msg, uint64_t sent_ns);

// Reads the header of a message's first kHeaderSize bytes; false when the
// magic or the length cannot be a message of ours (the stream is broken).
bool ParseHeader(const uint8_t *p, Header *h);
// True when a whole message's CRC holds.
bool Intact(const uint8_t *msg, size_t len);

struct Verdict {
  uint32_t received = 0, duplicates = 0, missing = 0, out_of_order = 0, corrupt = 0;
  bool pass = false;
};
void BuildDone(const Verdict &v, uint8_t *out);  // kDoneSize bytes
bool ParseDone(const uint8_t *msg, size_t len, Verdict *v);

// What a receiver saw of a stream of data messages.
class Tally {
 public:
  // A data message that arrived whole at now_ns; latency is now_ns less the
  // send time it carries.
  void Data(const Header &h, int64_t now_ns);
  // A message that failed its CRC or pattern.
  void Corrupt() { corrupt_++; }
  // The end message: total is the number of data messages sent.
  void End(uint32_t total);

  bool ended() const { return ended_; }
  uint64_t unique() const { return unique_; }
  uint64_t bytes() const { return bytes_; }
  uint64_t duplicates() const { return duplicates_; }
  uint64_t out_of_order() const { return out_of_order_; }
  // Failed checks, and numbers the sender never used.
  uint64_t corrupt() const { return corrupt_ + beyond_; }
  uint64_t missing() const { return missing_; }
  uint32_t expected() const { return expected_; }
  int64_t first_ns() const { return first_ns_; }
  int64_t last_ns() const { return last_ns_; }
  // Bytes per second after the first second of arrivals, when the pace of a
  // new connection has settled; 0 for a shorter run.
  double SteadyBytesPerSecond() const;
  // Every message once, intact, in order, and the end seen.
  bool Pass() const;
  Verdict verdict() const;
  // Latency percentile (0..100) in microseconds over every first copy; 0
  // without samples.
  int64_t LatencyUs(double pct) const;
  size_t samples() const { return latency_us_.size(); }

 private:
  std::vector<uint8_t> seen_;  // one bit per number
  std::vector<int64_t> latency_us_;
  uint64_t unique_ = 0, bytes_ = 0, duplicates_ = 0, out_of_order_ = 0, corrupt_ = 0;
  uint64_t missing_ = 0, beyond_ = 0;
  uint32_t next_ = 0, expected_ = 0;
  bool ended_ = false;
  int64_t first_ns_ = 0, last_ns_ = 0;
  int64_t settled_ns_ = 0;
  uint64_t settled_bytes_ = 0;
};

}  // namespace sctpeer

#endif
