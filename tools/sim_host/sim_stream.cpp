// The simulated host: live stream buffers delivering synthetic or
// file-backed frames and audio, the records that describe the streams, and
// scripted frame faults.

#include "tools/sim_host/sim_stream.h"

#include <string.h>
#include <time.h>

#include <fstream>
#include <iterator>

#include "tools/sim_host/sim_host.h"

namespace simhost {

namespace {

// Live streams are kept as buffers looked up by handle, from create through read and release to
// destroy. A read works out from the time since creation whether a video or an audio frame is due,
// builds it in the buffer's own storage and hands out a pointer to it, which holds until a later
// read builds another frame or the buffer is destroyed. Options, scripted faults and counters are
// shared by all buffers under mutex_, and the private helpers expect that lock to be held already.
// Separate builders turn the store's settings into the byte records that describe the streams.
const size_t kHeader = sizeof(_tagPemoHostMgrFrameHeader);
const uint8_t kStart[4] = {0x00, 0x00, 0x01, 0xAB};
const uint32_t kUnknownFrameType = 77;

void PutU32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t GetU32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A frame header at p (host memory is the host's own byte order; the
// simulated host is little-endian like the target).
void PutHeader(uint8_t *p, uint32_t type, uint64_t now_ns, uint32_t length, uint8_t codec) {
  memset(p, 0, kHeader);
  memcpy(p, kStart, sizeof kStart);
  _tagPemoHostMgrFrameHeader h;
  memset(&h, 0, sizeof h);
  memcpy(h.start_code, kStart, sizeof kStart);
  h.type = type;
  // The time is split into whole seconds and the rest in microseconds: 2345678901 ns becomes 2 and
  // 345678.
  h.seconds = (uint32_t)(now_ns / 1000000000u);
  h.microseconds = (uint32_t)(now_ns / 1000u % 1000000u);
  h.length = length;
  h.audio_codec = codec;
  memcpy(p, &h, sizeof h);
}

// Both factors are odd, so with the other argument fixed, two sequences or two offsets share a
// byte only when they differ by a multiple of 256. Sequence 2 at offset 24 gives 62 + 168 + 1 =
// 231.
uint8_t PatternByte(uint32_t sequence, size_t i) { return (uint8_t)(sequence * 31u + i * 7u + 1u); }

int Sim(Host **host) {
  *host = Host::current();
  return *host ? 0 : -1;
}

int SimCreate(int login, int channel, int stream) {
  Host *h;
  return Sim(&h) == 0 ? h->streams().DoCreate(login, channel, stream) : -1;
}
int SimEnableAudio(int handle, int on) {
  Host *h;
  return Sim(&h) == 0 ? h->streams().DoEnableAudio(handle, on) : -1;
}
// The four unnamed pointers only complete the slot's signature; nothing is written through them.
int SimRead(int handle, void *frame, void *length, void *, void *, void *, void *) {
  Host *h;
  return Sim(&h) == 0 ? h->streams().DoRead(handle, frame, length) : -1;
}
void SimRelease(int handle) {
  Host *h;
  if (Sim(&h) == 0) h->streams().DoRelease(handle);
}
int SimDestroy(int handle) {
  Host *h;
  return Sim(&h) == 0 ? h->streams().DoDestroy(handle) : -1;
}

}  // namespace

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// ---------------------------------------------------------------- records

std::vector<AbilityEntrySpec> DefaultAbilities() {
  // Ids are not positions: the third main bitrate has id 5. declared_options stays at -1, so the
  // record gets the real option counts.
  return {
      {PEMO_ABILITY_MAIN_RESOLUTION,
       {{1, "CIF", 352, 288}, {2, "D1", 704, 576}, {3, "1080P", 1920, 1080}}},
      {PEMO_ABILITY_MAIN_BITRATE, {{1, "512000", 0, 0}, {2, "1024000", 0, 0}, {5, "4096000", 0, 0}}},
      {PEMO_ABILITY_MAIN_FRAME_RATE, {{1, "15", 0, 0}, {2, "25", 0, 0}, {3, "Full", 0, 0}}},
      {PEMO_ABILITY_SUB_RESOLUTION, {{1, "CIF", 352, 288}, {2, "VGA", 640, 480}}},
      {PEMO_ABILITY_SUB_BITRATE, {{1, "256000", 0, 0}, {2, "512000", 0, 0}}},
      {PEMO_ABILITY_SUB_FRAME_RATE, {{1, "15", 0, 0}, {2, "full", 0, 0}}},
  };
}

std::vector<uint8_t> BuildCompressionRecord(const Store &store) {
  PemoCompressionConfig r;
  // The struct is copied out byte for byte, so fields not set below, and padding, have to be zero
  // first.
  memset(&r, 0, sizeof r);
  PemoCompressionStream *streams[2] = {&r.main, &r.sub};
  for (int i = 0; i < 2; ++i) {
    const CompressionSettings &c = store.compression[i];
    streams[i]->resolution = c.resolution;
    streams[i]->bitrate = c.bitrate;
    streams[i]->frame_rate = c.frame_rate;
    streams[i]->gop = c.gop;
    streams[i]->codec = c.codec;
  }
  const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
  return std::vector<uint8_t>(p, p + sizeof r);
}

std::vector<uint8_t> BuildVideoStandardRecord(const Store &store) {
  std::vector<uint8_t> r(4, 0);
  PutU32(r.data(), store.video_standard);
  return r;
}

std::vector<uint8_t> BuildCompressionAbility(const Store &store) {
  std::vector<uint8_t> bytes(sizeof(PemoCompressionAbility), 0);
  PemoCompressionAbility *a = reinterpret_cast<PemoCompressionAbility *>(bytes.data());
  // n limits what is written to the record's capacity, while the declared count below may be
  // scripted to anything. Six entries declared as 100 still write six.
  size_t n = store.abilities.size() < PEMO_ABILITY_ENTRIES ? store.abilities.size()
                                                           : PEMO_ABILITY_ENTRIES;
  a->entries = store.ability_declared_entries >= 0 ? (uint32_t)store.ability_declared_entries
                                                   : (uint32_t)store.abilities.size();
  for (size_t i = 0; i < n; ++i) {
    const AbilityEntrySpec &spec = store.abilities[i];
    PemoAbilityEntry &e = a->entry[i];
    e.type = spec.type;
    e.options = spec.declared_options >= 0 ? (uint32_t)spec.declared_options
                                           : (uint32_t)spec.options.size();
    // Options past the record's capacity are left out, although e.options still counts them.
    for (size_t k = 0; k < spec.options.size() && k < PEMO_ABILITY_OPTIONS; ++k) {
      const AbilityOptionSpec &o = spec.options[k];
      e.option[k].id = o.id;
      // A text as long as the field or longer fills it without a terminating zero; a shorter one
      // is followed by the zeros the record started with.
      memcpy(e.option[k].text, o.text.data(),
             o.text.size() < sizeof e.option[k].text ? o.text.size() : sizeof e.option[k].text);
      e.option[k].width = o.width;
      e.option[k].height = o.height;
    }
  }
  return bytes;
}

// ---------------------------------------------------------------- payloads

bool CheckVideoPayload(const uint8_t *payload, size_t length, VideoStamp *stamp) {
  // The length is checked first because the comparison and the stamp reads below need the first 24
  // bytes.
  if (!payload || length < kVideoStampSize || memcmp(payload, "SIMV", 4) != 0) return false;
  VideoStamp s;
  s.channel = GetU32(payload + 4);
  s.stream = GetU32(payload + 8);
  s.sequence = GetU32(payload + 12);
  s.made_ns = (uint64_t)GetU32(payload + 16) | ((uint64_t)GetU32(payload + 20) << 32);
  // The offset counts from the start of the payload, not from the end of the stamp, just as
  // MakeVideo fills it. *stamp is written only once the whole pattern has matched.
  for (size_t i = kVideoStampSize; i < length; ++i)
    if (payload[i] != PatternByte(s.sequence, i)) return false;
  if (stamp) *stamp = s;
  return true;
}

// Equal arguments give equal bytes, so a received piece can be compared with a fresh call.
// Sequence 1 starts with 16, 21, 26.
std::vector<uint8_t> AudioPiece(uint32_t sequence, size_t size) {
  std::vector<uint8_t> codes(size);
  for (size_t i = 0; i < size; ++i) codes[i] = (uint8_t)(sequence * 13u + i * 5u + 3u);
  return codes;
}

// ---------------------------------------------------------------- streams

Streams::Streams(Host &host) : host_(host) {}
Streams::~Streams() {}

void Streams::Install(_tagPemoHostMgrDevFxns &table) {
  table.CreateRealStreamBuffer = SimCreate;
  table.RealStreamBufferEnableAudio = SimEnableAudio;
  table.ReadRealOneFrame = SimRead;
  table.ReleaseRealOneFrame = SimRelease;
  table.DestroyRealStreamBuffer = SimDestroy;
}

void Streams::SetOptions(const StreamOptions &options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  // These three values are used as divisors when frames are timed and key frames chosen, so zero
  // must not get through. options() returns the corrected values.
  if (options_.fps <= 0) options_.fps = 1;
  if (options_.key_every <= 0) options_.key_every = 1;
  if (options_.audio_pieces <= 0) options_.audio_pieces = 1;
}

StreamOptions Streams::options() {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void Streams::ScriptFault(FrameFault fault, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({fault, count});
}

void Streams::FailCreates(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_creates_ = on;
}

void Streams::HoldReads(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_reads_ = on;
  // Every waiting read has to wake, since several buffers may be read at once.
  if (!on) release_reads_.notify_all();
}

int Streams::held_reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_reads_;
}

int Streams::reads_on_last() {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_on_last_;
}

StreamCounters Streams::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::map<std::pair<int, int>, int> Streams::open_per_stream() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<std::pair<int, int>, int> out;
  // A stream opened twice and closed once shows 1; one that is fully closed stays in the map with
  // 0.
  for (const auto &b : balance_) out[b.first] = b.second.first - b.second.second;
  return out;
}

std::map<std::pair<int, int>, std::pair<int, int>> Streams::balance() {
  std::lock_guard<std::mutex> lock(mutex_);
  return balance_;
}

int Streams::open_buffers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return (int)buffers_.size();
}

std::vector<uint32_t> Streams::faulted_sequences() {
  std::lock_guard<std::mutex> lock(mutex_);
  return faulted_;
}

bool Streams::LoadFile() {
  if (options_.h264_file.empty()) return false;
  // The file is parsed once per path. One that gave no units is remembered as well, so callers go
  // on with synthetic video without reading it again on each frame.
  if (loaded_file_ == options_.h264_file) return !units_.empty();
  loaded_file_ = options_.h264_file;
  units_.clear();
  std::ifstream in(options_.h264_file, std::ios::binary);
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // NAL units start after 00 00 01; an access unit ends with its first
  // slice (type 1, or 5 for an IDR picture, which makes it a key frame).
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 <= data.size(); ++i)
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) starts.push_back(i);
  std::vector<uint8_t> unit;
  bool key = false;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t begin = starts[k];
    // The search finds 00 00 01 inside 00 00 00 01, one byte late. The extra zero is taken into
    // this unit here and removed from the end of the unit before it below, so it is copied once.
    if (begin > 0 && data[begin - 1] == 0) --begin;  // four-byte start code
    size_t end = k + 1 < starts.size() ? starts[k + 1] : data.size();
    if (k + 1 < starts.size() && end > 0 && data[end - 1] == 0 && end - 1 > starts[k]) --end;
    if (starts[k] + 3 >= data.size()) break;
    // The low five bits hold the NAL type: 0x67 gives 7, 0x65 gives 5 and 0x41 gives 1.
    uint8_t type = data[starts[k] + 3] & 0x1F;
    unit.insert(unit.end(), data.begin() + (long)begin, data.begin() + (long)end);
    if (type == 5) key = true;
    // Units of other types, such as parameter sets, collect in front of the next slice and are
    // delivered with it. What follows the last slice is not kept.
    if (type == 1 || type == 5) {
      units_.push_back({unit, key});
      unit.clear();
      key = false;
    }
  }
  return !units_.empty();
}

int Streams::DoCreate(int login, int channel, int stream) {
  if (!host_.CheckLogin(login)) return -1;
  // The host is asked before mutex_ is taken, so this class does not call into Host while holding
  // its own lock.
  int channels = host_.store().channels;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_creates_ || channel < 1 || channel > channels || stream < 1 || stream > 2) {
    ++counters_.create_failures;
    return -1;
  }
  int handle = next_handle_;
  // Handles run 5000, 5003, 5006 and are not given out again, so a call with a destroyed one is
  // counted in bad_handles.
  next_handle_ += 3;
  Buffer b;
  b.channel = channel;
  b.stream = stream;
  // All due times of this buffer are measured from here.
  b.start_ns = MonotonicNs();
  buffers_[handle] = b;
  last_handle_ = handle;
  reads_on_last_ = 0;
  ++counters_.creates;
  ++balance_[{channel, stream}].first;
  return handle;
}

int Streams::DoEnableAudio(int handle, int on) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) {
    ++counters_.bad_handles;
    return -1;
  }
  ++counters_.enable_audio;
  it->second.audio = on != 0;
  return 0;
}

// Tells whether the frame about to be made is a key frame, from counters MakeVideo has yet to
// advance. With first_key 10 and key_every 25, synthetic sequences 10, 35 and 60 are key frames.
bool Streams::NextIsKey(const Buffer &b) {
  if (LoadFile()) return units_[b.file_pos % units_.size()].second;
  int seq = (int)b.video_sequence;
  return seq >= options_.first_key && (seq - options_.first_key) % options_.key_every == 0;
}

void Streams::MakeVideo(Buffer &b, uint64_t now, const FrameFault *fault) {
  // This must come before the sequence and file position move on, or it would describe the
  // following frame.
  bool key = NextIsKey(b);
  uint32_t seq = b.video_sequence++;
  std::vector<uint8_t> payload;
  if (LoadFile()) {
    payload = units_[b.file_pos++ % units_.size()].first;
  } else {
    payload.resize(key ? options_.key_bytes : options_.other_bytes);
    // The stamp always has to fit, however small the configured frame size is.
    if (payload.size() < kVideoStampSize) payload.resize(kVideoStampSize);
    memcpy(payload.data(), "SIMV", 4);
    PutU32(&payload[4], (uint32_t)b.channel);
    PutU32(&payload[8], (uint32_t)b.stream);
    PutU32(&payload[12], seq);
    PutU32(&payload[16], (uint32_t)now);
    PutU32(&payload[20], (uint32_t)(now >> 32));
    for (size_t i = kVideoStampSize; i < payload.size(); ++i) payload[i] = PatternByte(seq, i);
  }
  bool odd = options_.alt_types && (seq & 1);
  uint32_t type = key ? (odd ? PEMO_FRAME_KEY_ALT : PEMO_FRAME_KEY)
                      : (odd ? PEMO_FRAME_OTHER_ALT : PEMO_FRAME_OTHER);
  uint32_t declared = (uint32_t)payload.size();
  if (fault) {
    faulted_.push_back(seq);
    if (*fault == FrameFault::kUnknownType) type = kUnknownFrameType;
    // Only the header's length grows; the frame itself still ends with the real payload.
    if (*fault == FrameFault::kPayloadBeyond) declared += 1000;
  }
  b.frame.assign(kHeader + payload.size(), 0);
  PutHeader(b.frame.data(), type, now, declared, 0);
  memcpy(b.frame.data() + kHeader, payload.data(), payload.size());
  // With a 36-byte header this leaves 20 bytes, too few to hold even the header.
  if (fault && *fault == FrameFault::kShortFrame) b.frame.resize(kHeader - 16);
}

void Streams::MakeAudio(Buffer &b, bool beyond) {
  // The fault needs a whole piece in front of the damaged one, so a frame of one piece is raised
  // to two.
  int pieces = beyond && options_.audio_pieces < 2 ? 2 : options_.audio_pieces;
  size_t n = options_.audio_piece_bytes;
  b.frame.clear();
  uint64_t now = MonotonicNs();
  for (int k = 0; k < pieces; ++k) {
    // The position is kept as an index because the resize may move the storage.
    size_t at = b.frame.size();
    b.frame.resize(at + kHeader + n);
    uint32_t declared = (uint32_t)n;
    if (beyond && k == pieces - 1) declared += 64;
    PutHeader(&b.frame[at], PEMO_FRAME_AUDIO, now, declared, options_.audio_codec);
    std::vector<uint8_t> codes = AudioPiece(b.audio_sequence++, n);
    memcpy(&b.frame[at + kHeader], codes.data(), n);
  }
}

int Streams::DoRead(int handle, void *frame_out, void *length_out) {
  std::unique_lock<std::mutex> lock(mutex_);
  ++held_reads_;
  // Waiting releases mutex_, so other calls go on and held_reads() can show that this read has
  // arrived. The handle is looked up only afterwards, as the buffer may have been destroyed
  // meanwhile.
  release_reads_.wait(lock, [this] { return !hold_reads_; });
  --held_reads_;
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) {
    ++counters_.bad_handles;
    return -1;
  }
  Buffer &b = it->second;
  uint64_t now = MonotonicNs();
  // At 25 fps, sequence 50 is due 2 seconds after creation. A late reader gets the overdue frames
  // one after another until it has caught up.
  uint64_t video_due = b.start_ns + (uint64_t)b.video_sequence * 1000000000u / (uint64_t)options_.fps;
  bool audio_on = b.audio && options_.audio;
  // One code at 8000 per second lasts 125000 ns, so a frame of one 320-byte piece covers 40 ms.
  uint64_t audio_step_ns = (uint64_t)options_.audio_pieces * options_.audio_piece_bytes * 125000u;
  // audio_sequence counts pieces, so it is first divided down to whole frames: with two pieces per
  // frame, sequence 4 means frame 2.
  uint64_t audio_due = b.start_ns + (uint64_t)b.audio_sequence / (uint64_t)options_.audio_pieces *
                                        audio_step_ns;
  // When both kinds are due, the earlier one goes first, and video wins a tie.
  bool video = video_due <= now && (!audio_on || video_due <= audio_due || audio_due > now);
  bool audio = !video && audio_on && audio_due <= now;
  // With nothing due, the read answers at once instead of waiting, and no scripted fault is used
  // up.
  if (!video && !audio) return -1;
  if (b.held) ++counters_.unreleased;

  // A scripted fault, if one waits for this kind of frame; key frames stay
  // whole so that the stream can always start.
  FrameFault fault = FrameFault::kUnknownType;
  bool faulty = false;
  if (audio || !NextIsKey(b)) {
    for (auto f = faults_.begin(); f != faults_.end(); ++f) {
      bool for_audio = f->first == FrameFault::kAudioBeyond;
      // A fault for the other kind of frame stays queued and does not block those behind it.
      if (for_audio != audio) continue;
      fault = f->first;
      faulty = true;
      // The fault was copied above because erasing invalidates f; the loop must end right after
      // it.
      if (--f->second <= 0) faults_.erase(f);
      break;
    }
  }

  if (video) {
    MakeVideo(b, now, faulty ? &fault : nullptr);
    ++counters_.video_frames;
  } else {
    MakeAudio(b, faulty);
    ++counters_.audio_frames;
  }
  if (faulty) ++counters_.faults_served;
  // The frame has already been built and its sequence used, so the client sees a gap. It is not
  // counted in reads, and the held flag stays as it was.
  if (faulty && fault == FrameFault::kNegativeRead) return -2;

  uint8_t **frame = static_cast<uint8_t **>(frame_out);
  int *length = static_cast<int *>(length_out);
  if (frame) *frame = faulty && fault == FrameFault::kNullFrame ? nullptr : b.frame.data();
  if (length) *length = faulty && fault == FrameFault::kNegativeLength ? -5 : (int)b.frame.size();
  b.held = true;
  ++counters_.reads;
  if (handle == last_handle_) ++reads_on_last_;
  return 0;
}

void Streams::DoRelease(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) {
    ++counters_.bad_handles;
    return;
  }
  ++counters_.releases;
  // Only the flag changes; the bytes stay in the buffer until a later read replaces them.
  it->second.held = false;
}

int Streams::DoDestroy(int handle) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = buffers_.find(handle);
  if (it == buffers_.end()) {
    ++counters_.bad_handles;
    return -1;
  }
  ++counters_.destroys;
  // The balance needs the buffer's channel and stream, so it is updated before the erase.
  ++balance_[{it->second.channel, it->second.stream}].second;
  buffers_.erase(it);
  return 0;
}

}  // namespace simhost
