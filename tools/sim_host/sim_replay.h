#ifndef TOOLS_SIM_HOST_SIM_REPLAY_H
#define TOOLS_SIM_HOST_SIM_REPLAY_H

// Part of the simulated host: the recording catalogue, its search results
// and the host playbacks with their frame threads.
//
// A search is served from the catalogue channel by channel, as the host's
// file query does it. A playback started by the plug-in gets a thread of
// its own that delivers frames through the plug-in's frame callback, each
// behind the 36-byte host frame header: video frames (a key frame every
// gop frames) and, after each, one audio frame holding several audio
// pieces. The thread waits for the first play command, obeys pause,
// resume, speed and seek, and ends the recording with the callback's empty
// frame. Every playback command is captured with its values.

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "adapter/host_types.h"

namespace simhost {

class Host;
struct ControlCall;

// One recording of the catalogue.
struct Recording {
  int channel = 1;
  int32_t type = PEMO_FILE_TIMED;
  int32_t kind = PEMO_QUERY_KIND_TIMES;
  std::string name;  // kind 1: the host's file name
  _tagPemoHostMgrLibTime start{};
  _tagPemoHostMgrLibTime end{};
  uint32_t size = 0;
};

// How playbacks deliver their frames.
struct PlaybackOptions {
  int fps = 25;
  int gop = 25;
  uint32_t video_bytes = 4000;  // payload of each video frame
  // Video frame types used: key and other.
  uint32_t key_type = PEMO_FRAME_KEY;
  uint32_t other_type = PEMO_FRAME_OTHER;
  // Audio after every video frame: pieces of piece_bytes in one host frame,
  // with this codec byte; 0 pieces for no audio.
  int audio_pieces = 2;
  uint32_t audio_piece_bytes = 320;
  uint8_t audio_codec = PEMO_AUDIO_ULAW;
  // Bytes cut off the end of every audio frame (a truncated last piece).
  uint32_t audio_cut = 0;
  // The header time of the first frame (milliseconds), so that relative
  // times can be told from the host's own.
  uint32_t first_time_ms = 3600000;
  // Frames are paced in real time (divided by the speed); off, they follow
  // one another as fast as the plug-in takes them.
  bool paced = true;
  // At most this many video frames; 0: the recording's length at fps.
  int max_frames = 0;
  // The stream type the frames are delivered with; 0: the one the plug-in
  // set with its stream-type command (1 when none).
  int stream_type = 0;
};

// One playback command (Control code 20) as the host received it.
struct PlaybackCommand {
  int login = 0;
  int play = 0;
  int32_t command = 0;
  int32_t value = 0;
  int32_t stream_type = 0;
  _tagPemoHostMgrLibTime time{};
};

// What a playback thread delivered, for the tests.
struct PlaybackReport {
  int play = 0;
  int channel = 0;
  int video_frames = 0;
  int audio_frames = 0;
  bool ended = false;  // the empty end-of-recording frame was delivered
  bool in_callback = false;
};

class Replay {
 public:
  explicit Replay(Host &host);
  ~Replay();
  Replay(const Replay &) = delete;
  Replay &operator=(const Replay &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);
  // True when the Control call is a playback command, with the host's
  // result in *result.
  bool OnControl(const ControlCall &call, int *result);

  // The catalogue (a few recordings on channels 1 and 2 to begin with).
  void SetCatalogue(const std::vector<Recording> &recordings);
  std::vector<Recording> catalogue();
  // count recordings of seconds each on channel, one after the other from
  // start, in zone.
  static std::vector<Recording> Consecutive(int channel, int count, const _tagPemoHostMgrLibTime &start,
                                            int seconds, int32_t type = PEMO_FILE_TIMED);

  void SetOptions(const PlaybackOptions &options);
  PlaybackOptions options();
  // Host failures on demand.
  void FailStart(bool on);
  // While on, a playback command waits in the host's Control until it is
  // turned off again (a host that is slow to answer its commands).
  void HoldCommands(bool on);

  // Channels queried, in order, and the number of query releases.
  std::vector<int> queried_channels();
  int query_releases();
  void ClearQueries();
  std::vector<PlaybackCommand> commands();
  void ClearCommands();
  int playbacks_started();
  int playbacks_stopped();
  // Host playbacks started and not yet stopped to the end (a stop that is
  // still joining its playback thread counts as running).
  int playbacks_running();
  std::vector<PlaybackReport> reports();

  // Device functions (public so the table can name them).
  int DoQueryFile(int login, int channel, const void *condition);
  int DoGetQueryFileResult(int login, void *results, int count);
  int DoQueryRelease(int login);
  int DoStartHistoryPlay(int login, int channel, const void *start, const void *end,
                         PemoHostHistoryStreamCallback callback, void *user);
  int DoStopHistoryPlay(int login, int play);

 private:
  struct Playback;
  void Run(Playback *p);

  Host &host_;
  std::mutex mutex_;
  std::vector<Recording> catalogue_;
  PlaybackOptions options_;
  bool fail_start_ = false;
  bool hold_ = false;
  std::condition_variable released_;
  std::map<int, std::vector<_tagPemoHostMgrQueryFileResult>> pending_;
  std::vector<int> queried_;
  int releases_ = 0;
  std::vector<PlaybackCommand> commands_;
  std::map<int, std::unique_ptr<Playback>> playbacks_;
  std::vector<PlaybackReport> finished_;
  int next_play_ = 500;
  int started_ = 0;
  int stopped_ = 0;
  // Playbacks taken out of the list whose thread is still being joined: they
  // count as running until their report is among the finished ones.
  int stopping_ = 0;
};

}  // namespace simhost

#endif
