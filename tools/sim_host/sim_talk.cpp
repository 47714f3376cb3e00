// The simulated host: the talk service (speaker capture, talk audio from the
// host) and host alarms.

#include "tools/sim_host/sim_talk.h"

#include <string.h>

#include <chrono>

#include "tools/sim_host/sim_host.h"

namespace simhost {

namespace {

// Backs the talk entries of the host's device table with in-memory records of talks and speaker
// blocks, and plays the device's part by calling the plug-in back. Table calls pass through free
// functions to the current host's Talk, where a talk must be opened before a callback, speaker
// data or a stop is accepted for it. mutex_ guards the records and is released before outside code
// runs. callback_mutex_ spans each talk callback and is taken before mutex_ where both are needed.
const size_t kTalkParamSize = 12;

// The device table holds plain function pointers, so the object is looked up on each call; with no
// current host the answer is -1.
int SimStartTalk(int login, void *param) {
  Host *host = Host::current();
  return host ? host->talk().DoStartTalk(login, param) : -1;
}

int SimSetTalkCallback(int login, int talk, PemoHostTalkCallback callback, void *user) {
  Host *host = Host::current();
  return host ? host->talk().DoSetTalkCallback(login, talk, callback, user) : -1;
}

int SimInputTalkData(int login, int talk, void *block, uint32_t length) {
  Host *host = Host::current();
  return host ? host->talk().DoInputTalkData(login, talk, block, length) : -1;
}

int SimStopTalk(int login, int talk) {
  Host *host = Host::current();
  return host ? host->talk().DoStopTalk(login, talk) : -1;
}

}  // namespace

Talk::Talk(Host &host) : host_(host) {}

// The pump thread uses this object's members, and destroying a joinable std::thread would
// terminate the process.
Talk::~Talk() { StopAudioPump(); }

void Talk::Install(_tagPemoHostMgrDevFxns &table) {
  table.StartTalk = SimStartTalk;
  table.SetTalkCallback = SimSetTalkCallback;
  table.InputTalkData = SimInputTalkData;
  table.StopTalk = SimStopTalk;
}

void Talk::RefuseTalks(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuse_ = on;
}

TalkCounters Talk::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

std::vector<TalkStart> Talk::starts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return starts_;
}

int Talk::open_talks() {
  std::lock_guard<std::mutex> lock(mutex_);
  return (int)open_.size();
}

std::vector<SpeakerBlock> Talk::speaker() {
  std::lock_guard<std::mutex> lock(mutex_);
  return speaker_;
}

void Talk::ClearSpeaker() {
  std::lock_guard<std::mutex> lock(mutex_);
  speaker_.clear();
}

// Counts the blocks held now, so ClearSpeaker starts the count again; returns at once if n are
// already there.
bool Talk::WaitSpeaker(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return speaker_.size() >= n; });
}

void Talk::SetSpeakerHook(std::function<void(const SpeakerBlock &)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

int Talk::DoStartTalk(int login, void *param) {
  bool live = host_.CheckLogin(login);
  std::lock_guard<std::mutex> lock(mutex_);
  TalkStart start{login, {}, -1};
  if (param) {
    const uint8_t *p = static_cast<const uint8_t *>(param);
    // The record carries no length, so the caller must supply at least 12 readable bytes.
    start.param.assign(p, p + kTalkParamSize);
  }
  // Tested before refuse_, so a dead login or null record counts as a bad call even while talks
  // are refused.
  if (!live || !param) {
    ++counters_.bad_calls;
  } else if (refuse_) {
    ++counters_.refusals;
  } else {
    // IDs are not reused after a stop, so the highest key in open_ is the newest talk.
    start.result = next_talk_++;
    open_[start.result] = Open{login, nullptr, nullptr};
    ++counters_.starts;
  }
  // Failed calls are recorded too, with result -1.
  starts_.push_back(start);
  return start.result;
}

int Talk::DoSetTalkCallback(int login, int talk, PemoHostTalkCallback callback, void *user) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(talk);
  if (it == open_.end() || it->second.login != login) {
    ++counters_.bad_calls;
    return -1;
  }
  it->second.callback = callback;
  it->second.user = user;
  return 0;
}

int Talk::DoInputTalkData(int login, int talk, const void *block, uint32_t length) {
  SpeakerBlock taken;
  std::function<void(const SpeakerBlock &)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = open_.find(talk);
    if (it == open_.end() || it->second.login != login || !block) {
      ++counters_.bad_calls;
      return -1;
    }
    const uint8_t *p = static_cast<const uint8_t *>(block);
    taken = SpeakerBlock{login, talk, std::vector<uint8_t>(p, p + length)};
    speaker_.push_back(taken);
    // Copied so that it can run after the lock is released; a hook may then call speaker() or
    // ClearSpeaker() without deadlock.
    hook = hook_;
  }
  arrived_.notify_all();
  if (hook) hook(taken);
  return 0;
}

int Talk::DoStopTalk(int login, int talk) {
  // Like a device that ends its audio thread: no callback of this talk runs
  // once StopTalk has returned.
  std::lock_guard<std::mutex> callbacks(callback_mutex_);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(talk);
  if (it == open_.end() || it->second.login != login) {
    ++counters_.bad_calls;
    return -1;
  }
  open_.erase(it);
  ++counters_.stops;
  return 0;
}

bool Talk::Deliver(const std::vector<uint8_t> &block) {
  std::lock_guard<std::mutex> callbacks(callback_mutex_);
  Open target{-1, nullptr, nullptr};
  int talk = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Walks from the highest ID down: with talks 0, 1 and 2 open and callbacks on 0 and 1, talk 1
    // gets the block.
    for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
      if (it->second.callback) {
        target = it->second;
        talk = it->first;
        break;
      }
    }
    if (!target.callback) return false;
    ++counters_.callbacks;
  }
  // The callback gets its own writable copy, valid only during the call; an empty block arrives as
  // null with length 0.
  std::vector<uint8_t> copy(block);
  target.callback(target.login, talk, copy.empty() ? nullptr : copy.data(),
                  (uint32_t)copy.size(), target.user);
  return true;
}

bool Talk::SendAudio(const std::vector<uint8_t> &block) {
  bool delivered = false;
  std::thread sender([&] { delivered = Deliver(block); });
  // The join makes delivered and the captured references safe to use, and means the callback has
  // returned before SendAudio does.
  sender.join();
  return delivered;
}

void Talk::StartAudioPump(const std::vector<uint8_t> &block, int interval_ms) {
  // Assigning to a std::thread that is still joinable would terminate the process.
  StopAudioPump();
  std::lock_guard<std::mutex> lock(pump_mutex_);
  pump_run_ = true;
  // block is captured by value because the thread outlives this call. The first block goes out at
  // once, and a failed delivery does not end the loop.
  pump_ = std::thread([this, block, interval_ms] {
    std::unique_lock<std::mutex> pump_lock(pump_mutex_);
    while (pump_run_) {
      pump_lock.unlock();
      Deliver(block);
      pump_lock.lock();
      pump_wake_.wait_for(pump_lock, std::chrono::milliseconds(interval_ms),
                          [this] { return !pump_run_; });
    }
  });
}

void Talk::StopAudioPump() {
  {
    std::lock_guard<std::mutex> lock(pump_mutex_);
    pump_run_ = false;
  }
  pump_wake_.notify_all();
  // Joined without pump_mutex_, which the thread needs to see the flag. Called from a callback on
  // the pump thread, this would make the thread join itself.
  if (pump_.joinable()) pump_.join();
}

std::vector<uint8_t> Talk::AlarmData(int host_channel) {
  std::vector<uint8_t> data(8, 0);
  // Low byte first: channel 258 (0x102) gives 2, 1, 0, 0 in bytes 4 to 7.
  for (int i = 0; i < 4; ++i) data[4 + i] = (uint8_t)((uint32_t)host_channel >> (8 * i));
  return data;
}

bool Talk::FireAlarm(int type, const std::vector<uint8_t> &data) {
  int login = -1;
  if (!host_.AlarmCallback(nullptr, nullptr, &login)) return false;
  return FireAlarmAs(login, type, data);
}

// The given login is passed on unchecked, so an alarm can name one other than the callback's own.
// callback_mutex_ is not taken, so StopTalk does not wait for alarms.
bool Talk::FireAlarmAs(int login, int type, const std::vector<uint8_t> &data) {
  PemoHostAlarmCallback callback = nullptr;
  void *user = nullptr;
  if (!host_.AlarmCallback(&callback, &user, nullptr)) return false;
  std::vector<uint8_t> copy(data);
  std::thread sender([&] {
    callback(login, 0, 0, type, copy.empty() ? nullptr : copy.data(), (uint32_t)copy.size(),
             user);
  });
  sender.join();
  return true;
}

}  // namespace simhost
