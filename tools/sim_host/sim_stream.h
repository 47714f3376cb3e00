#ifndef TOOLS_SIM_HOST_SIM_STREAM_H
#define TOOLS_SIM_HOST_SIM_STREAM_H

// Part of the simulated host: live stream buffers delivering synthetic or
// file-backed frames and audio at a configured rate, the compression
// configuration and ability records they are described by, and scripted
// faults.
//
// Synthetic video payloads start with a 24-byte stamp that a client can
// check: "SIMV", u32 host channel, u32 host stream, u32 sequence (all
// little-endian), u64 monotonic nanoseconds at which the host made the
// frame; the rest is a pattern of the sequence and the offset. Audio pieces
// carry G.711 codes whose pattern names the piece's sequence.

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "adapter/host_types.h"

namespace simhost {

class Host;
struct Store;

// One stream's part of the compression configuration (106).
struct CompressionSettings {
  uint8_t resolution;  // option id of the resolution ability
  int32_t bitrate;     // option id, or negative: the bitrate in the low 31 bits
  int32_t frame_rate;  // option id
  int16_t gop;
  int8_t codec;
};

struct AbilityOptionSpec {
  uint32_t id;
  std::string text;
  uint16_t width;
  uint16_t height;
};

struct AbilityEntrySpec {
  uint32_t type;
  std::vector<AbilityOptionSpec> options;
  // Option count as written into the record; -1: the real count.
  int64_t declared_options = -1;
};

// A plausible compression ability: resolutions, bitrates and frame rates of
// both streams.
std::vector<AbilityEntrySpec> DefaultAbilities();
std::vector<uint8_t> BuildCompressionRecord(const Store &store);
std::vector<uint8_t> BuildVideoStandardRecord(const Store &store);
std::vector<uint8_t> BuildCompressionAbility(const Store &store);

const size_t kVideoStampSize = 24;

// The stamp of a synthetic video payload; false when the payload is not
// one or its pattern is damaged.
struct VideoStamp {
  uint32_t channel = 0;
  uint32_t stream = 0;
  uint32_t sequence = 0;
  uint64_t made_ns = 0;
};
bool CheckVideoPayload(const uint8_t *payload, size_t length, VideoStamp *stamp);
// The G.711 codes of audio piece `sequence` of the given size.
std::vector<uint8_t> AudioPiece(uint32_t sequence, size_t size);
// Monotonic nanoseconds, as the stamps carry them.
uint64_t MonotonicNs();

struct StreamOptions {
  int fps = 25;
  int key_every = 25;      // one key frame every this many frames
  int first_key = 0;       // frames before this sequence are not key frames
  bool alt_types = false;  // key frames as type 18 and others as 19 on odd sequences
  size_t key_bytes = 16000;
  size_t other_bytes = 4000;
  // When not empty: an H.264 elementary stream (Annex B) played in a loop
  // in place of the synthetic video.
  std::string h264_file;
  // Audio, once enabled by the plug-in: frames of `audio_pieces` pieces of
  // `audio_piece_bytes` codes each, at 8000 codes per second.
  bool audio = true;
  uint8_t audio_codec = PEMO_AUDIO_ULAW;
  int audio_pieces = 1;
  size_t audio_piece_bytes = 320;
};

// Scripted faults of the next frames read.
enum class FrameFault {
  kShortFrame,      // frame length below the 36-byte header
  kPayloadBeyond,   // header's payload length beyond the frame
  kNegativeRead,    // the read returns -2 (no frame)
  kNegativeLength,  // the read succeeds with a negative frame length
  kNullFrame,       // the read succeeds with a null frame pointer
  kUnknownType,     // a frame of type 77
  kAudioBeyond,     // an audio frame whose second piece runs past it
};

struct StreamCounters {
  int creates = 0;
  int destroys = 0;
  int create_failures = 0;
  int enable_audio = 0;
  int reads = 0;        // reads that delivered a frame
  int releases = 0;
  int unreleased = 0;   // reads while the previous frame was still held
  int bad_handles = 0;  // calls with a handle that is not open
  int video_frames = 0;
  int audio_frames = 0;
  int faults_served = 0;
};

class Streams {
 public:
  explicit Streams(Host &host);
  ~Streams();
  Streams(const Streams &) = delete;
  Streams &operator=(const Streams &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);

  void SetOptions(const StreamOptions &options);
  StreamOptions options();
  // The next `count` video frames of any stream (audio frames for
  // kAudioBeyond) come with the fault.
  void ScriptFault(FrameFault fault, int count);
  // Creates of stream buffers fail while on.
  void FailCreates(bool on);
  // While held, a frame read waits inside the host until released.
  void HoldReads(bool on);
  int held_reads();
  // Frames delivered from the buffer created last.
  int reads_on_last();

  StreamCounters counters();
  // Creates minus destroys per (host channel, host stream).
  std::map<std::pair<int, int>, int> open_per_stream();
  // Creates and destroys per (host channel, host stream).
  std::map<std::pair<int, int>, std::pair<int, int>> balance();
  int open_buffers();
  // Sequence numbers of the video frames served with a fault.
  std::vector<uint32_t> faulted_sequences();

  // Device functions.
  int DoCreate(int login, int channel, int stream);
  int DoEnableAudio(int handle, int on);
  int DoRead(int handle, void *frame_out, void *length_out);
  void DoRelease(int handle);
  int DoDestroy(int handle);

 private:
  struct Buffer {
    int channel = 0;
    int stream = 0;
    bool audio = false;
    uint64_t start_ns = 0;
    uint32_t video_sequence = 0;
    uint32_t audio_sequence = 0;
    size_t file_pos = 0;
    bool held = false;
    std::vector<uint8_t> frame;
  };

  bool NextIsKey(const Buffer &b);
  void MakeVideo(Buffer &b, uint64_t now, const FrameFault *fault);
  void MakeAudio(Buffer &b, bool beyond);
  bool LoadFile();

  Host &host_;
  std::mutex mutex_;
  StreamOptions options_;
  std::map<int, Buffer> buffers_;
  int next_handle_ = 5000;
  bool fail_creates_ = false;
  bool hold_reads_ = false;
  int held_reads_ = 0;
  std::condition_variable release_reads_;
  int last_handle_ = -1;
  int reads_on_last_ = 0;
  std::vector<std::pair<FrameFault, int>> faults_;
  std::vector<uint32_t> faulted_;
  StreamCounters counters_;
  std::map<std::pair<int, int>, std::pair<int, int>> balance_;
  // Access units of the H.264 file: bytes and whether one is a key frame.
  std::string loaded_file_;
  std::vector<std::pair<std::vector<uint8_t>, bool>> units_;
};

}  // namespace simhost

#endif
