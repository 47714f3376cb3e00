// The simulated host: the recording catalogue, its search results and the
// host playbacks with their frame threads.

#include "tools/sim_host/sim_replay.h"

#include <string.h>

#include <chrono>

#include "tools/sim_host/sim_host.h"

namespace simhost {

namespace {

// Calendar time of a host time record as a sortable number (zone ignored,
// as a host compares its own local times).
uint64_t SortKey(const _tagPemoHostMgrLibTime &t) {
  // Two decimal digits per field below the year, so comparing numbers compares times: 2026-12-01
  // 10:00:00 becomes 20261201100000.
  return ((((uint64_t)t.year * 100 + t.month) * 100 + t.day) * 100 + t.hour) * 10000 +
         (uint64_t)t.minute * 100 + t.second;
}

// Days from 1970-01-01 in the Gregorian calendar. January and February count as months of the year
// before, which puts the leap day at the end of the counted year; 1970-01-01 itself gives 719468 -
// 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to land in the era below
  // it.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March: 1 March gives 0, 1 January gives 306.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Seconds since 1970 (UTC) of a host time record.
int64_t Seconds(const _tagPemoHostMgrLibTime &t) {
  // The zone is in hours ahead of UTC: 10:00 in zone 8 counts as 02:00.
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + (int64_t)t.hour * 3600 +
         (int64_t)t.minute * 60 + t.second - (int64_t)t.zone * 3600;
}

// Inverse of Seconds. The zone shift comes before the split into days, so a time can fall on
// another date than in UTC.
_tagPemoHostMgrLibTime FromSeconds(int64_t s, int32_t zone) {
  s += (int64_t)zone * 3600;
  int64_t days = s / 86400, rest = s % 86400;
  // Keeps the time of day within 0..86399 before 1970: s = -1 gives day -1 and second 86399.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Civil from days.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year of the era,
  // 0..399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0..11; values 10 and 11 are January and February, which is why the
  // year gets one added back below.
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  _tagPemoHostMgrLibTime t;
  t.year = (uint32_t)y;
  t.month = (uint32_t)m;
  t.day = (uint32_t)d;
  t.hour = (uint32_t)(rest / 3600);
  t.minute = (uint32_t)(rest % 3600 / 60);
  t.second = (uint32_t)(rest % 60);
  t.zone = zone;
  return t;
}

// Writes byte by byte, so the result is little-endian whatever the machine's own order.
void PutLe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

// One header in front of a payload of length bytes.
void PutHeader(uint8_t *p, uint32_t type, uint32_t time_ms, uint32_t length, uint8_t codec) {
  // The caller provides at least 36 bytes; those not set below stay zero.
  memset(p, 0, 36);
  p[2] = 0x01;
  p[3] = 0xAB;
  PutLe32(p + 4, type);
  PutLe32(p + 12, time_ms / 1000);
  // The remainder goes out in microseconds: 1040 ms is stored as 1 and 40000.
  PutLe32(p + 16, time_ms % 1000 * 1000);
  // Length of the payload alone, without the 36 header bytes.
  PutLe32(p + 20, length);
  p[24] = codec;
}

// Null while no host is current; the device functions below then answer -1.
Replay *CurrentReplay() {
  Host *host = Host::current();
  return host ? &host->replay() : nullptr;
}

int SimQueryFile(int login, int channel, void *condition) {
  Replay *r = CurrentReplay();
  return r ? r->DoQueryFile(login, channel, condition) : -1;
}

// The channel argument is ignored, since results are kept per login.
int SimGetQueryFileResult(int login, int, void *results, int count) {
  Replay *r = CurrentReplay();
  return r ? r->DoGetQueryFileResult(login, results, count) : -1;
}

int SimQueryRelease(int login) {
  Replay *r = CurrentReplay();
  return r ? r->DoQueryRelease(login) : -1;
}

int SimStartHistoryPlayV2(int login, int channel, int, void *start, void *end,
                          PemoHostHistoryStreamCallback callback, void *user) {
  Replay *r = CurrentReplay();
  return r ? r->DoStartHistoryPlay(login, channel, start, end, callback, user) : -1;
}

int SimStopHistoryPlay(int login, int play) {
  Replay *r = CurrentReplay();
  return r ? r->DoStopHistoryPlay(login, play) : -1;
}

}  // namespace

// State of one playback, shared by its thread and the control calls under Replay's mutex_. The
// thread holds a plain pointer to it, so whoever takes it out of playbacks_ must join the thread
// before freeing it.
struct Replay::Playback {
  int login = 0;
  int play = 0;
  int channel = 0;
  _tagPemoHostMgrLibTime start{};
  _tagPemoHostMgrLibTime end{};
  PemoHostHistoryStreamCallback callback = nullptr;
  void *user = nullptr;
  PlaybackOptions options;
  // Handed to the callback with each frame; a non-zero options.stream_type fixes it for the whole
  // playback.
  int stream_type = 1;
  bool playing = false;
  bool paused = false;
  bool stop = false;
  int speed = 0;  // step: x2 per step up, /2 per step down
  // Index of the next frame to send, 0..total; equal to total means the end is reached. A seek
  // moves it.
  int64_t next = 0;
  int64_t total = 0;
  std::condition_variable cv;
  std::thread thread;
  PlaybackReport report;
};

// Default catalogue: channel 1 has three 10 s recordings back to back from 10:00:00 to 10:00:30,
// channel 2 has two of motion type, and channel 1 also has one found by name, without times.
Replay::Replay(Host &host) : host_(host) {
  _tagPemoHostMgrLibTime t{2026, 12, 1, 10, 0, 0, 8};
  catalogue_ = Consecutive(1, 3, t, 10);
  std::vector<Recording> two = Consecutive(2, 2, t, 10, PEMO_FILE_MOTION);
  catalogue_.insert(catalogue_.end(), two.begin(), two.end());
  Recording named;
  named.channel = 1;
  named.type = PEMO_FILE_MANUAL;
  named.kind = PEMO_QUERY_KIND_NAME;
  named.name = "manual_ch01_20261201.rec";
  named.size = 123456;
  catalogue_.push_back(named);
}

// Stops what is still running. The playbacks are moved out under the lock but joined after it is
// released, because Run needs mutex_ to see stop and to return from a callback.
Replay::~Replay() {
  std::vector<std::unique_ptr<Playback>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto &p : playbacks_) {
      p.second->stop = true;
      p.second->cv.notify_all();
      left.push_back(std::move(p.second));
    }
    playbacks_.clear();
  }
  for (auto &p : left)
    if (p->thread.joinable()) p->thread.join();
}

void Replay::Install(_tagPemoHostMgrDevFxns &table) {
  table.QueryFile = SimQueryFile;
  table.GetQueryFileResult = SimGetQueryFileResult;
  table.QueryRelease = SimQueryRelease;
  table.StartHistoryPlayV2 = SimStartHistoryPlayV2;
  table.StopHistoryPlay = SimStopHistoryPlay;
}

// Each recording starts at the second the one before ends. Going through seconds lets minutes,
// days and months carry over.
std::vector<Recording> Replay::Consecutive(int channel, int count,
                                           const _tagPemoHostMgrLibTime &start, int seconds,
                                           int32_t type) {
  std::vector<Recording> out;
  int64_t s = Seconds(start);
  for (int i = 0; i < count; ++i) {
    Recording r;
    r.channel = channel;
    r.type = type;
    r.kind = PEMO_QUERY_KIND_TIMES;
    r.start = FromSeconds(s + (int64_t)i * seconds, start.zone);
    r.end = FromSeconds(s + (int64_t)(i + 1) * seconds, start.zone);
    // 250000 per second of length, so 10 s give 2500000.
    r.size = (uint32_t)seconds * 250000u;
    out.push_back(r);
  }
  return out;
}

// Affects later queries; results already gathered for a login stay as they were.
void Replay::SetCatalogue(const std::vector<Recording> &recordings) {
  std::lock_guard<std::mutex> lock(mutex_);
  catalogue_ = recordings;
}

std::vector<Recording> Replay::catalogue() {
  std::lock_guard<std::mutex> lock(mutex_);
  return catalogue_;
}

// Copied into a playback when it starts, so running playbacks keep their old options.
void Replay::SetOptions(const PlaybackOptions &options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
}

PlaybackOptions Replay::options() {
  std::lock_guard<std::mutex> lock(mutex_);
  return options_;
}

void Replay::FailStart(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_start_ = on;
}

// Releasing wakes the calls waiting in OnControl; they take mutex_ themselves, so it is let go
// before the notify.
void Replay::HoldCommands(bool on) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = on;
  }
  released_.notify_all();
}

std::vector<int> Replay::queried_channels() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queried_;
}

int Replay::query_releases() {
  std::lock_guard<std::mutex> lock(mutex_);
  return releases_;
}

void Replay::ClearQueries() {
  std::lock_guard<std::mutex> lock(mutex_);
  queried_.clear();
  releases_ = 0;
}

std::vector<PlaybackCommand> Replay::commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void Replay::ClearCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
}

int Replay::playbacks_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

int Replay::playbacks_stopped() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

// Includes playbacks whose thread is still being joined, so the number drops after the thread has
// ended. One that has played to its end still counts until it is stopped.
int Replay::playbacks_running() {
  std::lock_guard<std::mutex> lock(mutex_);
  return (int)playbacks_.size() + stopping_;
}

// Stopped playbacks first, then those still open with their counts so far.
std::vector<PlaybackReport> Replay::reports() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<PlaybackReport> out = finished_;
  for (auto &p : playbacks_) out.push_back(p.second->report);
  return out;
}

// ---------------------------------------------------------------- search

int Replay::DoQueryFile(int login, int channel, const void *condition) {
  if (!host_.CheckLogin(login) || !condition) return -1;
  _tagPemoHostMgrQueryFileCond cond;
  memcpy(&cond, condition, sizeof cond);
  std::lock_guard<std::mutex> lock(mutex_);
  queried_.push_back(channel);
  // One result list per login: a new query replaces the results of the last one.
  std::vector<_tagPemoHostMgrQueryFileResult> &out = pending_[login];
  out.clear();
  const uint64_t from = SortKey(cond.start), to = SortKey(cond.end);
  for (const Recording &r : catalogue_) {
    if (r.channel != channel) continue;
    if (cond.type != PEMO_FILE_ALL && r.type != cond.type) continue;
    // Both ends of the window are inclusive: with the default catalogue, 10:00:10 to 10:00:20 on
    // channel 1 matches all three timed recordings. Recordings found by name skip this test.
    if (r.kind == PEMO_QUERY_KIND_TIMES && (SortKey(r.end) < from || SortKey(r.start) > to))
      continue;
    _tagPemoHostMgrQueryFileResult result;
    // Leaves zeros behind a name shorter than its field.
    memset(&result, 0, sizeof result);
    result.channel = r.channel;
    result.type = r.type;
    result.kind = r.kind;
    if (r.kind == PEMO_QUERY_KIND_TIMES) {
      result.u.times.start = r.start;
      result.u.times.end = r.end;
    } else {
      // Copied as far as the field holds, unterminated when it is full.
      memcpy(result.u.name, r.name.data(),
             r.name.size() < sizeof result.u.name ? r.name.size() : sizeof result.u.name);
    }
    result.size = r.size;
    out.push_back(result);
  }
  return (int)out.size();
}

int Replay::DoGetQueryFileResult(int login, void *results, int count) {
  if (!host_.CheckLogin(login) || !results || count <= 0) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<_tagPemoHostMgrQueryFileResult> &in = pending_[login];
  // Copies from the first result on each call and consumes nothing. A login without a query gets
  // 0.
  size_t n = in.size() < (size_t)count ? in.size() : (size_t)count;
  if (n) memcpy(results, in.data(), n * sizeof in[0]);
  return (int)n;
}

int Replay::DoQueryRelease(int login) {
  if (!host_.CheckLogin(login)) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  pending_.erase(login);
  ++releases_;
  return 0;
}

// ---------------------------------------------------------------- playbacks

int Replay::DoStartHistoryPlay(int login, int channel, const void *start, const void *end,
                               PemoHostHistoryStreamCallback callback, void *user) {
  if (!host_.CheckLogin(login) || !start || !end || !callback) return -1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fail_start_) return -1;
  std::unique_ptr<Playback> p(new Playback);
  p->login = login;
  p->play = next_play_;
  // Handles go up in steps of 3, so the numbers between them name no playback.
  next_play_ += 3;
  p->channel = channel;
  memcpy(&p->start, start, sizeof p->start);
  memcpy(&p->end, end, sizeof p->end);
  p->callback = callback;
  p->user = user;
  p->options = options_;
  if (p->options.stream_type) p->stream_type = p->options.stream_type;
  int fps = p->options.fps > 0 ? p->options.fps : 25;
  int64_t seconds = Seconds(p->end) - Seconds(p->start);
  // A positive max_frames overrides the time span. Otherwise 30 s at 25 fps give 750 frames, and
  // an end at or before the start gives 0, so the playback ends as soon as it is played.
  p->total = p->options.max_frames > 0 ? p->options.max_frames : (seconds > 0 ? seconds * fps : 0);
  p->report.play = p->play;
  p->report.channel = channel;
  Playback *raw = p.get();
  int play = p->play;
  playbacks_[play] = std::move(p);
  ++started_;
  // mutex_ is still held, so Run waits at its first lock until the playback is fully registered.
  // Moving the unique_ptr into the map left the object where raw points. No frame goes out before
  // a play command.
  raw->thread = std::thread([this, raw] { Run(raw); });
  return play;
}

// Must not be called from the playback's own callback: the thread would have to join itself.
int Replay::DoStopHistoryPlay(int login, int play) {
  if (!host_.CheckLogin(login)) return -1;
  std::unique_ptr<Playback> p;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = playbacks_.find(play);
    if (it == playbacks_.end() || it->second->login != login) return -1;
    // Set under the lock, so Run sees it at its next wait. The lock is then released before the
    // join, as Run takes it again after a callback.
    it->second->stop = true;
    it->second->cv.notify_all();
    p = std::move(it->second);
    playbacks_.erase(it);
    ++stopping_;
  }
  // The thread may be inside the plug-in's callback: the plug-in returns
  // from it once it has marked the playback deleted.
  if (p->thread.joinable()) p->thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied after the join, when the thread can no longer change the counts.
  finished_.push_back(p->report);
  --stopping_;
  ++stopped_;
  return 0;
}

// Returns whether the call was a replay command at all; the answer to the plug-in goes into
// result, which stays -1 unless the playback exists and belongs to the login.
bool Replay::OnControl(const ControlCall &call, int *result) {
  if (call.code != PEMO_CONTROL_REPLAY) return false;
  *result = -1;
  if (call.buffer.size() < sizeof(_tagPemoHostMgrReplayCtrl)) return true;
  _tagPemoHostMgrReplayCtrl c;
  memcpy(&c, call.buffer.data(), sizeof c);
  std::unique_lock<std::mutex> lock(mutex_);
  // Waiting gives up mutex_, so a playback may be stopped meanwhile. The lookup therefore comes
  // afterwards, and the command is recorded even when it finds nothing.
  released_.wait(lock, [this] { return !hold_; });
  PlaybackCommand cmd;
  cmd.login = call.login;
  cmd.play = c.play;
  cmd.command = c.command;
  cmd.value = c.value;
  cmd.stream_type = c.stream_type;
  cmd.time = c.time;
  commands_.push_back(cmd);
  auto it = playbacks_.find(c.play);
  if (it == playbacks_.end() || it->second->login != call.login) return true;
  Playback &p = *it->second;
  switch (c.command) {
    case PEMO_REPLAY_PLAY:
      // Value 0 starts playing; another value sets the speed step and does not start a playback.
      if (c.value == 0)
        p.playing = true;
      else
        p.speed = c.value;
      break;
    case PEMO_REPLAY_PAUSE:
      p.paused = c.value == 1;
      break;
    case PEMO_REPLAY_SEEK: {
      int fps = p.options.fps > 0 ? p.options.fps : 25;
      // Frame index of the wanted time: 12 s after the start at 25 fps is frame 300. Clamped to
      // 0..total, where total means straight to the end.
      int64_t at = (Seconds(c.time) - Seconds(p.start)) * fps;
      if (at < 0) at = 0;
      if (at > p.total) at = p.total;
      p.next = at;
      break;
    }
    case PEMO_REPLAY_STREAM_TYPE:
      if (!p.options.stream_type) p.stream_type = c.stream_type;
      break;
    default:
      break;
  }
  // Run may be waiting for play, for the end of a pause or for a seek back from the end.
  p.cv.notify_all();
  *result = 0;
  return true;
}

// Body of the playback thread. It holds mutex_ except during callbacks, so the plug-in can send
// replay commands from inside one.
void Replay::Run(Playback *p) {
  std::vector<uint8_t> video, audio;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    p->cv.wait(lock, [p] { return p->stop || (p->playing && !p->paused); });
    if (p->stop) break;
    // The end is reported once, as a null frame of length 0. The thread then stays until a stop or
    // a seek back; after such a seek frames flow again, but the end is not reported a second time.
    if (p->next >= p->total) {
      if (!p->report.ended) {
        p->report.ended = true;
        p->report.in_callback = true;
        lock.unlock();
        p->callback(p->login, p->play, p->channel, p->stream_type, nullptr, 0, p->user);
        lock.lock();
        p->report.in_callback = false;
      }
      p->cv.wait(lock, [p] { return p->stop || p->next < p->total; });
      continue;
    }
    // Advanced before the lock is released, so a seek made during the callback is not overwritten.
    const int64_t i = p->next++;
    const PlaybackOptions o = p->options;
    const int fps = o.fps > 0 ? o.fps : 25;
    const int stream_type = p->stream_type;
    // Computed from the index, so rounding does not add up: at 30 fps frame 1 is at 33 ms and
    // frame 3 at 100 ms.
    const uint32_t t = o.first_time_ms + (uint32_t)(i * 1000 / fps);

    video.assign(36 + o.video_bytes, 0);
    // Depends on the index, not on where playing began: with gop 25, a seek to frame 30 meets its
    // first key frame at 50.
    bool key = o.gop <= 1 || i % o.gop == 0;
    PutHeader(video.data(), key ? o.key_type : o.other_type, t, o.video_bytes, 0);
    for (uint32_t k = 0; k < o.video_bytes; ++k) video[36 + k] = (uint8_t)(i + k);
    // Frame number and channel replace the start of the pattern, so a receiver can tell which
    // frame it got.
    if (o.video_bytes >= 8) {
      PutLe32(&video[36], (uint32_t)i);
      PutLe32(&video[40], (uint32_t)p->channel);
    }
    audio.clear();
    // All pieces share one buffer, each with its own header and a time 20 ms after the one before.
    for (int k = 0; k < o.audio_pieces; ++k) {
      size_t at = audio.size();
      audio.resize(at + 36 + o.audio_piece_bytes);
      PutHeader(&audio[at], PEMO_FRAME_AUDIO, t + (uint32_t)k * 20, o.audio_piece_bytes,
                o.audio_codec);
      for (uint32_t b = 0; b < o.audio_piece_bytes; ++b)
        audio[at + 36 + b] = (uint8_t)(i * 7 + k + b);
    }
    // Cuts bytes off the tail while the last header keeps its full length. A cut as long as the
    // buffer leaves it empty, and no audio is sent.
    audio.resize(o.audio_cut < audio.size() ? audio.size() - o.audio_cut : 0);
    p->report.in_callback = true;
    lock.unlock();
    p->callback(p->login, p->play, p->channel, stream_type, video.data(), (uint32_t)video.size(),
                p->user);
    if (!audio.empty())
      p->callback(p->login, p->play, p->channel, stream_type, audio.data(),
                  (uint32_t)audio.size(), p->user);
    lock.lock();
    p->report.in_callback = false;
    // Counted once the callbacks have returned; audio counts buffers, not pieces.
    ++p->report.video_frames;
    if (!audio.empty()) ++p->report.audio_frames;
    if (o.paced) {
      int64_t us = 1000000 / fps;
      int step = p->speed;
      if (step > 4) step = 4;
      if (step < -4) step = -4;
      // At 25 fps the gap is 40000 us: step 1 makes it 20000, step -2 makes it 160000. The clamp
      // limits this to 16 times either way.
      us = step >= 0 ? us >> step : us << -step;
      // A stop cuts the wait short; a pause or seek takes effect when the gap is over.
      p->cv.wait_for(lock, std::chrono::microseconds(us), [p] { return p->stop; });
    }
  }
}

}  // namespace simhost
