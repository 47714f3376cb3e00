#ifndef TOOLS_SIM_HOST_SIM_TALK_H
#define TOOLS_SIM_HOST_SIM_TALK_H

// Part of the simulated host: the talk service (speaker capture, talk audio
// from the host) and host alarms.
//
// The speaker keeps every block the plug-in hands to an open talk. Talk
// audio and alarms go to the plug-in from a thread of the host's own, as a
// device would send them. Talk IDs count from 0, so that a plug-in that
// takes 0 for "no talk" shows it.

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "adapter/host_types.h"

namespace simhost {

class Host;

// One block handed to the speaker.
struct SpeakerBlock {
  int login;
  int talk;
  std::vector<uint8_t> bytes;
};

// One StartTalk call.
struct TalkStart {
  int login;
  std::vector<uint8_t> param;  // the talk-parameter record (12 bytes)
  int result;                  // the talk ID, or -1
};

struct TalkCounters {
  int starts = 0;       // talks opened
  int refusals = 0;     // StartTalk calls refused on demand
  int stops = 0;        // StopTalk of an open talk
  int bad_calls = 0;    // calls naming no open talk, a foreign login or a null block
  int callbacks = 0;    // talk audio blocks delivered through the callback
};

class Talk {
 public:
  explicit Talk(Host &host);
  ~Talk();
  Talk(const Talk &) = delete;
  Talk &operator=(const Talk &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);

  // While on, StartTalk answers -1.
  void RefuseTalks(bool on);
  TalkCounters counters();
  std::vector<TalkStart> starts();
  int open_talks();

  // The speaker: blocks in arrival order.
  std::vector<SpeakerBlock> speaker();
  void ClearSpeaker();
  // Waits until at least n blocks have arrived; false after timeout_ms.
  bool WaitSpeaker(size_t n, int timeout_ms);
  // Called, on the plug-in's thread, for every block the speaker takes.
  void SetSpeakerHook(std::function<void(const SpeakerBlock &)> hook);

  // Hands one talk audio block (header and audio, exactly as given) to the
  // callback of the open talk, from a host thread; false when no talk has a
  // callback installed.
  bool SendAudio(const std::vector<uint8_t> &block);
  // A host thread that sends block every interval_ms while a talk has a
  // callback, until StopAudioPump.
  void StartAudioPump(const std::vector<uint8_t> &block, int interval_ms);
  void StopAudioPump();

  // Fires one alarm through the installed alarm callback from a host
  // thread: type, then data of size bytes. The login is the one the
  // callback was installed under unless given. False when no callback is
  // installed.
  bool FireAlarm(int type, const std::vector<uint8_t> &data);
  bool FireAlarmAs(int login, int type, const std::vector<uint8_t> &data);
  // The alarm data block of a channel in host numbering (from 1): 8 bytes,
  // the channel word at byte 4.
  static std::vector<uint8_t> AlarmData(int host_channel);

  // Device functions.
  int DoStartTalk(int login, void *param);
  int DoSetTalkCallback(int login, int talk, PemoHostTalkCallback callback, void *user);
  int DoInputTalkData(int login, int talk, const void *block, uint32_t length);
  int DoStopTalk(int login, int talk);

 private:
  struct Open {
    int login;
    PemoHostTalkCallback callback;
    void *user;
  };
  // Calls the callback of the newest open talk that has one; under
  // callback_mutex_, so that a StopTalk returns only after its callback.
  bool Deliver(const std::vector<uint8_t> &block);

  Host &host_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  bool refuse_ = false;
  int next_talk_ = 0;
  std::map<int, Open> open_;
  std::vector<TalkStart> starts_;
  std::vector<SpeakerBlock> speaker_;
  TalkCounters counters_;
  std::function<void(const SpeakerBlock &)> hook_;

  std::mutex callback_mutex_;

  std::mutex pump_mutex_;
  std::condition_variable pump_wake_;
  bool pump_run_ = false;
  std::thread pump_;
};

}  // namespace simhost

#endif
