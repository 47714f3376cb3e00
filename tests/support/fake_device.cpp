#include "tests/support/fake_device.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace fakedev {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Call> log;
  std::map<std::string, int> results;
  std::map<std::string, int> delays;
  // Calls of each callback running now, and the most that ever ran at once.
  std::map<std::string, int> running;
  std::map<std::string, int> most_running;
  int opens = 0;
  int closes = 0;
  _KSTN_VideoDataFormat video;
  _KSTN_AudioDataFormat audio;
  _KSTN_V_DeviceInfo info;
  std::vector<_KSTN_V_FileInfo> files;
  int playback_handle = 0;
  uint8_t playback_selection = 0;
  uint8_t playback_mode = 0;
  int playback_duration_ms = 0;
  std::vector<std::string> wifi;
  std::string fw[4];
  int download_handle = 0;
  int download_total = -1;  // no scripted recording
  int download_fail_at = -1;
  int download_offset = 0;
  std::string network_record;
  std::string av_record;
  int config_word = 0;
  std::vector<int> chunk_results;
  bool check_credentials = false;
  std::string user;
  std::string password;
  int record_handle = 0;
  std::vector<RecordFrame> record_frames;
  size_t record_next = 0;
};

State &state() {
  static State *s = new State;  // never destroyed: core threads may still call at exit
  return *s;
}

enum Kind { kPlain, kOpen, kClose };

const std::map<std::string, int> &default_results() {
  static const std::map<std::string, int> d = {
      // Served by a real device: success.
      {"KSTN_RTVideoOpen_Callback", 1},
      {"KSTN_RTVideoClose_Callback", 1},
      {"KSTN_AudioEncodeOpen_CallBack", 1},
      {"KSTN_AudioEncodeClose_CallBack", 1},
      {"KSTN_AudioDecodeOpen_CallBack", 1},
      {"KSTN_AudioDecode_CallBack", 1},
      {"KSTN_AudioDecodeClose_CallBack", 1},
      {"KSTN_PwdAuth_Callback", 1},
      {"KSTN_GetDevInfo_Callback", 1},
      {"KSTN_ResetUsrPsword_Callback", 1},
      {"KSTN_PTZCmd_Callback", 1},
      {"KSTN_SearchWifi_Callback", 0},
      {"KSTN_WifiConfig_Callback", 1},
      {"KSTN_VideoFileSearch_CallBack", 1},
      {"KSTN_PlayBackSendStreamOpen_CallBack", 1},
      {"KSTN_PlayBackSendStreamContrl_Callback", 1},
      {"KSTN_PlayBackSendStreamClose_CallBack", 1},
      // Stubs of the main build: their fixed answers.
      {"KSTN_RecordOpen_CallBack", 0},
      {"KSTN_RecordReadFrame_CallBack", 0},
      {"KSTN_RecordClose_CallBack", 0},
      {"KSTN_SetRecordConfigure_Callback", 0},
      {"KSTN_OpenDownLoadRecord_Callback", 0},
      {"KSTN_ReadDownLoadRecord_Callback", 0},
      {"KSTN_CloseDownLoadRecord_Callback", 0},
      {"KSTN_GetVide_AudioConfig_Callback", 0},
      {"KSTN_SetVide_AudioConfig_Callback", 0},
      {"KSTN_GetNetWorkConfig_Callback", 0},
      {"KSTN_SetNetWorkConfig_Callback", 0},
      {"KSTN_DeviceUpDate_Callback", 0},
      {"KSTN_GetVersionFirmware_Callback", 0},
      {"KSTN_PTZOpen_Callback", 1},
      {"KSTN_PTZClose_Callback", 1},
  };
  return d;
}

void reset_locked(State &s) {
  s.log.clear();
  s.results = default_results();
  s.delays.clear();
  s.running.clear();
  s.most_running.clear();
  s.opens = 0;
  s.closes = 0;
  s.video = DefaultVideoFormat();
  s.audio = DefaultAudioFormat();
  s.info = DefaultDeviceInfo();
  s.files.clear();
  s.playback_handle = 0x5A01;
  s.playback_selection = 2;
  s.playback_mode = 2;
  s.playback_duration_ms = 60000;
  s.wifi.clear();
  s.fw[0] = "V1.0.0";
  s.fw[1] = "FAKE";
  s.fw[2] = "2024-01-01";
  s.fw[3] = "HW1";
  s.download_handle = 0;
  s.download_total = -1;
  s.download_fail_at = -1;
  s.download_offset = 0;
  s.network_record.clear();
  s.av_record.clear();
  s.config_word = 0;
  s.chunk_results.clear();
  s.check_credentials = false;
  s.user.clear();
  s.password.clear();
  s.record_handle = 0;
  s.record_frames.clear();
  s.record_next = 0;
}

struct Init {
  Init() {
    State &s = state();
    std::lock_guard<std::mutex> g(s.mu);
    reset_locked(s);
  }
};
Init g_init;

std::string text_of(const char *t) { return t ? std::string(t) : std::string("<null>"); }

std::string bytes_of(const void *p, size_t n) {
  if (!p || n == 0) return std::string();
  return std::string(static_cast<const char *>(p), n);
}

// Logs the call, picks its result (the scripted one, or `forced`) and sleeps
// its delay. An open counts when its result is 1, a close always.
int enter(Call call, Kind kind, int forced = -1000000) {
  State &s = state();
  int delay = 0;
  int result;
  std::string name;
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto r = s.results.find(call.name);
    result = r != s.results.end() ? r->second : 0;
    if (forced != -1000000) result = forced;
    auto d = s.delays.find(call.name);
    if (d != s.delays.end()) delay = d->second;
    if (kind == kOpen && result == 1) ++s.opens;
    if (kind == kClose) ++s.closes;
    call.result = result;
    int &now = s.running[call.name];
    if (++now > s.most_running[call.name]) s.most_running[call.name] = now;
    name = call.name;
    s.log.push_back(std::move(call));
  }
  s.cv.notify_all();
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  {
    std::lock_guard<std::mutex> g(s.mu);
    --s.running[name];
  }
  return result;
}

Call make(const char *name, std::vector<int64_t> args = {}, std::vector<std::string> texts = {},
          std::string data = std::string()) {
  Call c;
  c.name = name;
  c.args = std::move(args);
  c.texts = std::move(texts);
  c.data = std::move(data);
  return c;
}

template <typename T>
T snapshot(T State::*field) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  return s.*field;
}

// The core hands buffers of 20, 20, 20 and 64 bytes.
void copy_text(char *dst, size_t size, const std::string &src) {
  snprintf(dst, size, "%s", src.c_str());
}

}  // namespace

_KSTN_VideoDataFormat DefaultVideoFormat() {
  _KSTN_VideoDataFormat v;
  memset(&v, 0, sizeof v);
  memcpy(&v.codec, "H264", 4);
  v.bitrate = 0x800000;
  v.width = 704;
  v.height = 576;
  v.framerate = 30;
  v.colorDepth = 24;
  v.gop = 30;
  return v;
}

_KSTN_AudioDataFormat DefaultAudioFormat() {
  _KSTN_AudioDataFormat a;
  memset(&a, 0, sizeof a);
  a.samplesRate = 8000;
  a.bitrate = 16;
  a.format = 0x7A25;
  a.channelNumber = 1;
  a.blockAlign = 1;
  a.bitsPerSample = 16;
  a.frameInterval = 40;
  return a;
}

_KSTN_V_DeviceInfo DefaultDeviceInfo() {
  _KSTN_V_DeviceInfo d;
  memset(&d, 0, sizeof d);
  memcpy(d.manufacturer, "QX-Optics", 9);
  memcpy(d.mac, "00:11:22:33:44:5", 16);
  memcpy(d.deviceName, "FakeRecorder", 12);
  memcpy(d.firmwareVersion, "V1.0", 4);
  d.dateHigh = 2024;
  d.dateMid = 1;
  d.dateLow = 15;
  d.channelCount = 4;
  return d;
}

void Reset() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  reset_locked(s);
}

std::vector<Call> Calls() { return snapshot(&State::log); }

std::vector<Call> CallsOf(const std::string &name) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  std::vector<Call> out;
  for (const Call &c : s.log)
    if (c.name == name) out.push_back(c);
  return out;
}

int CountOf(const std::string &name) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  int n = 0;
  for (const Call &c : s.log)
    if (c.name == name) ++n;
  return n;
}

void ClearCalls() {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.log.clear();
}

void SetCredentials(const std::string &user, const std::string &password) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.check_credentials = true;
  s.user = user;
  s.password = password;
}

bool WaitForCalls(const std::string &name, int count, int timeout_ms) {
  State &s = state();
  std::unique_lock<std::mutex> g(s.mu);
  return s.cv.wait_for(g, std::chrono::milliseconds(p2ptest::ScaledMs(timeout_ms)), [&] {
    int n = 0;
    for (const Call &c : s.log)
      if (c.name == name) ++n;
    return n >= count;
  });
}

void SetResult(const std::string &name, int result) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.results[name] = result;
}

void SetDelayMs(const std::string &name, int ms) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.delays[name] = ms;
}

int MostAtOnce(const std::string &name) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  auto m = s.most_running.find(name);
  return m != s.most_running.end() ? m->second : 0;
}

int Opens() { return snapshot(&State::opens); }
int Closes() { return snapshot(&State::closes); }

void SetVideoFormat(const _KSTN_VideoDataFormat &format) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.video = format;
}

void SetAudioFormat(const _KSTN_AudioDataFormat &format) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.audio = format;
}

void SetDeviceInfo(const _KSTN_V_DeviceInfo &info) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.info = info;
}

void SetFileList(const std::vector<_KSTN_V_FileInfo> &files) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.files = files;
}

void SetPlaybackOpen(int handle, uint8_t selection, uint8_t mode, int duration_ms) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.playback_handle = handle;
  s.playback_selection = selection;
  s.playback_mode = mode;
  s.playback_duration_ms = duration_ms;
}

void SetWifiList(const std::vector<std::string> &entries) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.wifi = entries;
}

void SetFirmwareVersion(const std::string &application, const std::string &solution,
                        const std::string &release_time, const std::string &hardware) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.fw[0] = application;
  s.fw[1] = solution;
  s.fw[2] = release_time;
  s.fw[3] = hardware;
}

void SetDownload(int handle, int total_bytes, int fail_at) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.download_handle = handle;
  s.download_total = total_bytes;
  s.download_fail_at = fail_at;
  s.download_offset = 0;
}

uint8_t DownloadByte(int offset) { return (uint8_t)(offset * 7 + offset / 251); }

void SetNetworkRecord(const std::string &record) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.network_record = record;
}

void SetAvRecord(const std::string &record) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.av_record = record;
}

void SetConfigResultWord(int word) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.config_word = word;
}

void SetRecording(int handle, const std::vector<RecordFrame> &frames) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.record_handle = handle;
  s.record_frames = frames;
  s.record_next = 0;
}

void SetUpgradeChunkResults(const std::vector<int> &results) {
  State &s = state();
  std::lock_guard<std::mutex> g(s.mu);
  s.chunk_results = results;
}

}  // namespace fakedev

using fakedev::Call;

// ---------------------------------------------------------------- callbacks

extern "C" {

int KSTN_RTVideoOpen_Callback(int channel, int stream, _KSTN_VideoDataFormat *format) {
  int r = fakedev::enter(fakedev::make(__func__, {channel, stream, format != nullptr}),
                         fakedev::kOpen);
  if (r == 1 && format) *format = fakedev::snapshot(&fakedev::State::video);
  return r;
}

int KSTN_RTVideoClose_Callback(int channel, int stream) {
  return fakedev::enter(fakedev::make(__func__, {channel, stream}), fakedev::kClose);
}

int KSTN_AudioEncodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format) {
  int r = fakedev::enter(fakedev::make(__func__, {channel, format != nullptr}), fakedev::kOpen);
  if (r == 1 && format) *format = fakedev::snapshot(&fakedev::State::audio);
  return r;
}

int KSTN_AudioEncodeClose_CallBack(int channel) {
  return fakedev::enter(fakedev::make(__func__, {channel}), fakedev::kClose);
}

int KSTN_AudioDecodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format) {
  int r = fakedev::enter(fakedev::make(__func__, {channel, format != nullptr}, {},
                                       fakedev::bytes_of(format, sizeof *format)),
                         fakedev::kOpen);
  if (r == 1 && format) *format = fakedev::snapshot(&fakedev::State::audio);
  return r;
}

int KSTN_AudioDecode_CallBack(int channel, const void *data, int len) {
  return fakedev::enter(
      fakedev::make(__func__, {channel, len}, {},
                    fakedev::bytes_of(data, len > 0 ? (size_t)len : 0)),
      fakedev::kPlain);
}

int KSTN_AudioDecodeClose_CallBack(int channel) {
  return fakedev::enter(fakedev::make(__func__, {channel}), fakedev::kClose);
}

int KSTN_PwdAuth_Callback(const char *user, const char *password) {
  int forced = -1000000;
  {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.check_credentials)
      forced = (user && password && s.user == user && s.password == password) ? 1 : 0;
  }
  return fakedev::enter(
      fakedev::make(__func__, {}, {fakedev::text_of(user), fakedev::text_of(password)}),
      fakedev::kPlain, forced);
}

int KSTN_GetDevInfo_Callback(_KSTN_V_DeviceInfo *info) {
  int r = fakedev::enter(fakedev::make(__func__, {info != nullptr}), fakedev::kPlain);
  if (r == 1 && info) *info = fakedev::snapshot(&fakedev::State::info);
  return r;
}

int KSTN_ResetUsrPsword_Callback(const char *user, const char *old_password,
                                 const char *new_password) {
  return fakedev::enter(fakedev::make(__func__, {},
                                      {fakedev::text_of(user), fakedev::text_of(old_password),
                                       fakedev::text_of(new_password)}),
                        fakedev::kPlain);
}

int KSTN_PTZCmd_Callback(_KSTN_PTZControlCmd cmd, int channel, _KSTN_ControlArgData *arg) {
  return fakedev::enter(
      fakedev::make(__func__, {cmd, channel, arg != nullptr, arg ? arg->arg : 0}),
      fakedev::kPlain);
}

int KSTN_SearchWifi_Callback(char **list) {
  int r = fakedev::enter(fakedev::make(__func__, {list != nullptr}), fakedev::kPlain);
  if (!list) return r;
  *list = nullptr;
  if (r > 0) {
    std::vector<std::string> entries = fakedev::snapshot(&fakedev::State::wifi);
    char *p = static_cast<char *>(calloc((size_t)r, 68));
    if (p) {
      for (int i = 0; i < r && i < (int)entries.size(); ++i)
        memcpy(p + i * 68, entries[i].data(), entries[i].size() < 68 ? entries[i].size() : 68);
    }
    *list = p;
  }
  return r;
}

int KSTN_WifiConfig_Callback(_KSTN_V_WifiConfigRequest *request) {
  return fakedev::enter(fakedev::make(__func__, {request != nullptr}, {},
                                      fakedev::bytes_of(request, sizeof *request)),
                        fakedev::kPlain);
}

int KSTN_VideoFileSearch_CallBack(_KSTN_V_SearchFileRequest *request, _KSTN_V_FileInfo **list,
                                  int *bytes) {
  Call c = fakedev::make(__func__, {request != nullptr, list != nullptr, bytes != nullptr}, {},
                         fakedev::bytes_of(request, sizeof *request));
  if (list) *list = nullptr;
  if (bytes) *bytes = 0;
  if (!request || !bytes) return fakedev::enter(std::move(c), fakedev::kPlain, 0);
  int r = fakedev::enter(std::move(c), fakedev::kPlain);
  if (r == 1 && list) {
    std::vector<_KSTN_V_FileInfo> files = fakedev::snapshot(&fakedev::State::files);
    size_t n = files.size() * sizeof(_KSTN_V_FileInfo);
    // An empty result is still a list the core frees.
    _KSTN_V_FileInfo *p = static_cast<_KSTN_V_FileInfo *>(malloc(n ? n : 1));
    if (p && n) memcpy(p, files.data(), n);
    *list = p;
    *bytes = p ? (int)n : 0;
  }
  return r;
}

int KSTN_PlayBackSendStreamOpen_CallBack(const char *file_name, int target, int *handle,
                                         _KSTN_VideoDataFormat *video,
                                         _KSTN_AudioDataFormat *audio, uint8_t *selection,
                                         uint8_t *mode, int *duration_ms) {
  int r = fakedev::enter(fakedev::make(__func__, {target}, {fakedev::text_of(file_name)}),
                         fakedev::kOpen);
  if (r == 1) {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (handle) *handle = s.playback_handle;
    if (video) *video = s.video;
    if (audio) *audio = s.audio;
    if (selection) *selection = s.playback_selection;
    if (mode) *mode = s.playback_mode;
    if (duration_ms) *duration_ms = s.playback_duration_ms;
  }
  return r;
}

int KSTN_PlayBackSendStreamContrl_Callback(int operation, int value, int target) {
  return fakedev::enter(fakedev::make(__func__, {operation, value, target}), fakedev::kPlain);
}

int KSTN_PlayBackSendStreamClose_CallBack(int target, int handle) {
  return fakedev::enter(fakedev::make(__func__, {target, handle}), fakedev::kClose);
}

int KSTN_RecordOpen_CallBack(const char *file_name, int *handle, void *out1, void *out2) {
  int r = fakedev::enter(fakedev::make(__func__, {}, {fakedev::text_of(file_name)}),
                         fakedev::kOpen);
  if (r == 1) {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (handle) *handle = s.record_handle;
    if (out1) memcpy(out1, &s.video, sizeof s.video);
    if (out2) memcpy(out2, &s.audio, sizeof s.audio);
    s.record_next = 0;
  }
  return r;
}

int KSTN_RecordReadFrame_CallBack(int handle, void *out1, void *out2, void *out3, void *out4,
                                  void *out5) {
  int forced = -1000000;
  int64_t index = -1;
  {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.record_next < s.record_frames.size()) {
      const fakedev::RecordFrame &f = s.record_frames[s.record_next];
      index = (int64_t)s.record_next++;
      const void *data = f.data.data();
      int len = (int)f.data.size();
      if (out1) memcpy(out1, &data, sizeof data);
      if (out2) memcpy(out2, &len, sizeof len);
      if (out3) memcpy(out3, &f.kind, sizeof f.kind);
      if (out4) memcpy(out4, &f.key, sizeof f.key);
      if (out5) memcpy(out5, &f.time, sizeof f.time);
      forced = 1;
    }
  }
  return fakedev::enter(fakedev::make(__func__, {handle, index}), fakedev::kPlain, forced);
}

int KSTN_RecordClose_CallBack(int handle) {
  return fakedev::enter(fakedev::make(__func__, {handle}), fakedev::kClose);
}

int KSTN_SetRecordConfigure_Callback(const void *request) {
  return fakedev::enter(
      fakedev::make(__func__, {request != nullptr}, {}, fakedev::bytes_of(request, 16)),
      fakedev::kPlain);
}

int KSTN_OpenDownLoadRecord_Callback(const char *file_name, int *handle, uint8_t req1,
                                     uint8_t req2) {
  int r = fakedev::enter(fakedev::make(__func__, {req1, req2}, {fakedev::text_of(file_name)}),
                         fakedev::kOpen);
  if (r == 1 && handle) {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.download_total >= 0) {
      *handle = s.download_handle;
      s.download_offset = 0;
    }
  }
  return r;
}

int KSTN_ReadDownLoadRecord_Callback(int handle, void *buf, int size, void *out1, void *out2) {
  (void)out2;
  int forced = -1000000;
  {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (s.download_total >= 0) {
      if (s.download_fail_at >= 0 && s.download_offset >= s.download_fail_at) {
        forced = -1;
      } else {
        int n = s.download_total - s.download_offset;
        if (n > size) n = size;
        if (n < 0) n = 0;
        for (int i = 0; i < n && buf; ++i)
          static_cast<uint8_t *>(buf)[i] = fakedev::DownloadByte(s.download_offset + i);
        if (out1) {
          uint32_t word = (uint32_t)s.download_offset;
          memcpy(out1, &word, sizeof word);
        }
        s.download_offset += n;
        forced = n;
      }
    }
  }
  if (forced != -1000000)
    return fakedev::enter(fakedev::make(__func__, {handle, size}), fakedev::kPlain, forced);
  int r = fakedev::enter(fakedev::make(__func__, {handle, size}), fakedev::kPlain);
  if (r > 0 && buf && size > 0) memset(buf, 0xAB, (size_t)(r < size ? r : size));
  return r;
}

int KSTN_CloseDownLoadRecord_Callback(int handle) {
  return fakedev::enter(fakedev::make(__func__, {handle}), fakedev::kClose);
}

int KSTN_GetVide_AudioConfig_Callback(int channel, void *record) {
  int r = fakedev::enter(fakedev::make(__func__, {channel}), fakedev::kPlain);
  fakedev::State &s = fakedev::state();
  std::lock_guard<std::mutex> g(s.mu);
  if (record && !s.av_record.empty())
    memcpy(record, s.av_record.data(), s.av_record.size() < 28 ? s.av_record.size() : 28);
  return r;
}

int KSTN_SetVide_AudioConfig_Callback(int *result, const void *request) {
  int r = fakedev::enter(fakedev::make(__func__, {}, {}, fakedev::bytes_of(request, 28)),
                         fakedev::kPlain);
  if (result) *result = fakedev::snapshot(&fakedev::State::config_word);
  return r;
}

int KSTN_GetNetWorkConfig_Callback(void *record) {
  int r = fakedev::enter(fakedev::make(__func__), fakedev::kPlain);
  fakedev::State &s = fakedev::state();
  std::lock_guard<std::mutex> g(s.mu);
  if (record && !s.network_record.empty())
    memcpy(record, s.network_record.data(),
           s.network_record.size() < 128 ? s.network_record.size() : 128);
  return r;
}

int KSTN_SetNetWorkConfig_Callback(int *result, const void *request) {
  int r = fakedev::enter(fakedev::make(__func__, {}, {}, fakedev::bytes_of(request, 128)),
                         fakedev::kPlain);
  if (result) *result = fakedev::snapshot(&fakedev::State::config_word);
  return r;
}

int KSTN_DeviceUpDate_Callback(int operation, const void *data, int len) {
  int forced = -1000000;
  if (operation == 2) {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (!s.chunk_results.empty()) {
      forced = s.chunk_results.front();
      s.chunk_results.erase(s.chunk_results.begin());
    }
  }
  return fakedev::enter(fakedev::make(__func__, {operation, len}, {},
                                      fakedev::bytes_of(data, len > 0 ? (size_t)len : 0)),
                        fakedev::kPlain, forced);
}

int KSTN_GetVersionFirmware_Callback(char *application, char *solution, char *release_time,
                                     char *hardware) {
  int r = fakedev::enter(fakedev::make(__func__), fakedev::kPlain);
  if (r != 0) {
    fakedev::State &s = fakedev::state();
    std::lock_guard<std::mutex> g(s.mu);
    if (application) fakedev::copy_text(application, 20, s.fw[0]);
    if (solution) fakedev::copy_text(solution, 20, s.fw[1]);
    if (release_time) fakedev::copy_text(release_time, 20, s.fw[2]);
    if (hardware) fakedev::copy_text(hardware, 64, s.fw[3]);
  }
  return r;
}

int KSTN_PTZOpen_Callback(void) { return fakedev::enter(fakedev::make(__func__), fakedev::kPlain); }

int KSTN_PTZClose_Callback(void) {
  return fakedev::enter(fakedev::make(__func__), fakedev::kPlain);
}

}  // extern "C"
