#ifndef ADAPTER_HOST_KESTRIN_H
#define ADAPTER_HOST_KESTRIN_H

// The host adapter object: one global CHostKestrin, built when the library is
// loaded and destroyed when it is unloaded. Its monitor thread registers the
// plug-in with the host and the core (Start), unregisters it (Stop), watches
// the relay link and the default route, and hands queued alarms to the core.

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include <atomic>
#include <vector>

#include "QMBase/qm_export.h"
#include "QMBase/qm_worker.h"
#include "adapter/host_types.h"
#include "core/kstn.h"
#include "core/kstn_device.h"

namespace pemo_host_platform_kestrin {

// One platform mutex with default attributes.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  int Lock();
  int Unlock();
  // Tries once; the time-out is not used.
  int TryLock(int timeout_ms);

 private:
  pthread_mutex_t mutex_;
};

// Scoped lock of a Mutex.
class Lock {
 public:
  explicit Lock(Mutex &mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~Lock() { mutex_.Unlock(); }
  Lock(const Lock &) = delete;
  Lock &operator=(const Lock &) = delete;

 private:
  Mutex &mutex_;
};

// One host-settable parameter: a describe text and a value text, each at most
// 63 characters.
class CHostKestrinParam {
 public:
  CHostKestrinParam();

  const char *GetValue() const { return value_; }
  void SetValue(const char *value);
  void SetDescribe(const char *describe, uint32_t length);
  // 0 when the describe text and its terminator fit into buffer, else -1.
  int GetDescribe(char *buffer, uint32_t length) const;

 private:
  char describe_[64];
  char value_[64];
};

// A monitor event; data, when present, is released with the event.
struct Event {
  uint32_t type;
  uint8_t *data;
};

enum {
  EVENT_REGISTER = 10,
  EVENT_UNREGISTER = 11,
  EVENT_REREGISTER = 12,
  EVENT_START_REAL_THREAD = 13,
  EVENT_STOP_REAL_THREAD = 14,
};

// Adapter states as OnGetStates reports them.
enum {
  KESTRIN_STATE_NEW = 0,
  KESTRIN_STATE_STOPPED = 2,
  KESTRIN_STATE_REGISTERED = 4,
  KESTRIN_STATE_FAILED = 6,
};

// A queued replay command of the replay thread. It names its playback by
// the playback's handle, so a command that outlives its playback can never
// reach a later one.
struct ReplayEvent {
  uint32_t type;   // REPLAY_EVENT_*
  uint32_t value;  // seek: percentage; speed: signed step
  int handle;
};

enum {
  REPLAY_EVENT_CREATE = 0x1000,
  REPLAY_EVENT_DESTROY = 0x1001,
  REPLAY_EVENT_START = 0x1002,
  REPLAY_EVENT_PAUSE = 0x1003,
  REPLAY_EVENT_SEEK = 0x1004,
  REPLAY_EVENT_SPEED = 0x1005,
};

// One open host live stream buffer; its flags are guarded by the live-list
// mutex.
struct RealStreamParam {
  uint16_t channel;  // as the core counts it, from 0
  uint8_t stream;    // 0 main, 1 sub
  uint8_t keySeen;   // a key frame has been entered; other video waits for it
  uint8_t audio;     // the channel's audio is forwarded from this stream
  uint8_t closed;    // the core has closed it; the live thread releases it
  uint8_t reserved[2];
  int32_t handle;    // the host's stream buffer
};

// One host playback; its fields are guarded by the replay-list mutex.
struct ReplayStreamParam {
  uint16_t target;   // the core's playback slot (0-63)
  uint16_t channel;  // host channel from the recording name
  _tagPemoHostMgrLibTime start;
  _tagPemoHostMgrLibTime end;
  uint8_t streamType;  // 1 main, 2 sub
  uint8_t deleted;
  uint8_t reserved[2];
  int32_t login;     // the playback's own host login, -1 until created
  int32_t play;      // host play handle, -1 until created
  int32_t baseSet;
  int32_t started;
  uint32_t baseTime;  // milliseconds of the first frame
  int32_t handle;     // answered to the core: never 0 or -1, never reused
};

// A host playback to stop once the replay list is unlocked.
struct LoginIdReplayParam {
  int login;
  int play;
};

class CHostKestrin {
 public:
  CHostKestrin();
  ~CHostKestrin();
  CHostKestrin(const CHostKestrin &) = delete;
  CHostKestrin &operator=(const CHostKestrin &) = delete;

  // ------------------------------------------------------------ module operations
  int Start();
  int Stop();
  int OnGetStates();
  void OnSetStates(int state);
  int OnTimer();
  int SetConfig(uint32_t type, int a, int b, void *buffer, uint32_t length);
  int GetConfig(uint32_t type, int a, int b, void *buffer, uint32_t length, uint32_t *size);
  int Control(uint32_t code, int a, int b, void *in, uint32_t in_length, void *out,
              uint32_t out_length);
  int SetParams(int index, char *value);
  int GetParamsDescribe(int index, char *buffer, uint32_t length);

  // ------------------------------------------------------------ monitor
  int SendMessage(uint32_t type, uint8_t *data);
  int Register();
  int UnRegister();
  int MatchLoginId(int id);
  static void Sleep(int ms);
  void GetKestrinState();
  static void MonitorThread(QMWorker *worker, void *arg);
  void MonitorProc();
  static void ReplayStreamThread(QMWorker *worker, void *arg);
  void ReplayStreamProc();

  // ------------------------------------------------------------ device services
  int CheckUser(char *user, char *password);
  int GetDeviceInfo(_KSTN_V_DeviceInfo *info);
  int ModifyUser(char *user, char *old_password, char *new_password);
  int PTZControl(_KSTN_PTZControlCmd command, uint32_t channel, _KSTN_ControlArgData *argument);
  int SearchWifi(char **list);
  int SetWifiConfig(_KSTN_V_WifiConfigRequest *request);

  // ------------------------------------------------------------ live view
  int OpenRealStream(uint8_t channel, uint8_t stream, _KSTN_VideoDataFormat *format);
  int CloseRealStream(uint8_t channel, uint8_t stream);
  int EnableAudioStream(uint8_t channel, _KSTN_AudioDataFormat *format);
  int DisableAudioStream(uint8_t channel);
  int StartRealThread();
  int StopRealThread();
  // Joins the live thread once it has ended by itself (the monitor's answer
  // to its request); a live thread that runs is left alone.
  int JoinEndedRealThread();
  static void RealStreamThread(QMWorker *worker, void *arg);
  void RealStreamProc();
  int OnG711AProc(uint16_t channel, uint8_t stream, const uint8_t *frame, uint32_t length);
  int OnG711UProc(uint16_t channel, uint8_t stream, const uint8_t *frame, uint32_t length);
  static int FindStxCode(const uint8_t *data, int length, const uint8_t *pattern,
                         int pattern_length, int *position);
  static int String2Upper(char *text);

  // ------------------------------------------------------------ talk and alarms
  int OpenTalk(uint32_t channel, _KSTN_AudioDataFormat *format);
  int InputOneTalkData(uint16_t channel, const void *data, uint32_t length);
  int CloseTalk(uint32_t channel);
  int SendOneTalkData(int login, int talk, const void *data, uint32_t size);
  int OnUpLoadAlarm(int type, const void *data, uint32_t size);
  int PushOneAlarm();
  static int AlarmCallBack(int login, int w1, int w2, int type, void *data, uint32_t size,
                           void *user);
  static int TalkCallBack(int login, int talk, void *data, uint32_t size, void *user);

  // ------------------------------------------------------------ recorded video
  int QueryFile(_KSTN_V_SearchFileRequest *request, _KSTN_V_FileInfo **list, int *bytes);
  int OpenHistoryStream(uint8_t target, const char *file_name, int *handle,
                        _KSTN_VideoDataFormat *video, _KSTN_AudioDataFormat *audio,
                        uint8_t *selection, uint8_t *mode, int *duration_ms);
  int ControlHistoryStream(uint8_t target, int operation, int value);
  int CloseHistoryStream(uint8_t target, int handle);
  static int HistoryStreamCallBack(int login, int play, int channel, int stream, void *data,
                                   uint32_t length, void *user);
  int SendReplayMessage(uint32_t type, uint32_t value, int handle);
  // Seconds since 1970-01-01 00:00 UTC of a host time; rewrites the month
  // (and for January and February the year) of the record it is given.
  static uint32_t MakeTime(_tagPemoHostMgrLibTime *time);
  static int IsLeap(uint16_t year);
  static void LocalTime(int64_t seconds, _tagPemoHostMgrLibTime *out, long zone);
  // The recording name of a search result described by its times, and its
  // parse: true only when every field is there and nothing follows.
  static void PrintRecordingName(char *out, size_t size, int channel,
                                 const _tagPemoHostMgrLibTime &start,
                                 const _tagPemoHostMgrLibTime &end);
  static bool ParseRecordingName(const char *name, int *channel, _tagPemoHostMgrLibTime *start,
                                 _tagPemoHostMgrLibTime *end);
  // Client file type to host file type, and a host result's type back.
  static int32_t HostFileType(uint32_t client_type);
  static uint8_t ClientFileType(int32_t host_type);
  // The replay event a control operation queues, and its value; false for
  // an operation that queues nothing.
  static bool ControlEvent(int operation, int value, uint32_t *type, uint32_t *queued);

 private:
  bool StopQueued();
  void ReleaseEvents();
  int LogoutAfterFailure();
  void ReadDeviceId(const PemoDeviceConfig *config);
  void ReadKeyValueList(const PemoKeyValueList *list);
  void ReadModuleList(const PemoModuleList *list);
  void SetInterfaceName(const char *name, size_t length);

  std::atomic<int> m_loginId;
  std::atomic<int> m_talkId;
  std::atomic<int> m_registered;
  std::atomic<int> m_state;
  uint16_t m_talkFill;
  std::atomic<uint16_t> m_talkChannel;
  uint8_t m_netType;
  uint8_t m_routeIndex;
  uint8_t *m_talkBuffer;
  uint8_t *m_audioBuffer;
  char *m_deviceId;
  std::atomic<int> m_talkOpen;
  // Set once the relay link has been seen up since the last registration.
  bool m_linkSeen;
  // The monitor, live and replay threads; a worker's stop flag is the
  // thread's run flag. They ignore the core's destroy flag.
  QMWorker m_monitorWorker;
  QMWorker m_realWorker;
  QMWorker m_replayWorker;
  time_t m_lastRouteCheck;
  int32_t *m_g711;
  KstnInitParam *m_initParam;
  CHostKestrinParam *m_params;
  PemoDeviceConfig *m_devConfig;
  PemoNetworkConfig *m_netConfig;
  char *m_routeName;

  Mutex m_eventMutex;
  Mutex m_replayEventMutex;
  Mutex m_alarmMutex;
  Mutex m_realListMutex;
  Mutex m_replayListMutex;
  Mutex m_realThreadMutex;
  Mutex m_netConfigMutex;
  Mutex m_devConfigMutex;

  std::vector<Event *> m_events;
  std::vector<ReplayEvent *> m_replayEvents;
  std::vector<_PushAlarm *> m_alarms;
  std::vector<RealStreamParam *> m_realStreams;

  // ------------------------------------------------------------ live view
  // Frames of one host audio frame go to the core in pieces; the transcoded
  // ones through m_audioBuffer.
  int SendAudioPieces(uint16_t channel, const uint8_t *frame, uint32_t length, bool transcode);
  // Set while the adapter unregisters: no stream opens and no live thread
  // starts, so that nothing uses the stream records it releases.
  std::atomic<bool> m_realBlocked{false};
  // Under m_realListMutex: the channels whose live audio the core has
  // enabled. A stream opened later inherits its channel's flag, and a
  // channel's audio is entered from one stream only (the first open one
  // with audio on), so that main and sub open together do not enter every
  // audio frame twice and closing one of them does not silence the other.
  bool m_audioChannels[256] = {};
  bool IsAudioSourceLocked(const RealStreamParam *stream) const;
  std::vector<ReplayStreamParam *> m_replayStreams;

  // ------------------------------------------------------------ recorded video
  // Handlers of the replay thread, by playback handle; 1 when it was listed.
  int OnCreate4Replay(int handle, uint32_t value);
  int OnDestroy4Replay(int handle, uint32_t value);
  int OnStart4Replay(int handle, uint32_t value);
  int OnPause4Replay(int handle, uint32_t value);
  int OnSeek4Replay(int handle, uint32_t percent);
  int OnSetSpeed4Replay(int handle, uint32_t step);
  int HistoryStreamProc(int login, int play, int channel, int stream, void *data,
                        uint32_t length);
  int OnG711A4HistoryStreamProc(int login, int play, int channel, int stream, void *data,
                                uint32_t length);
  int OnG711U4HistoryStreamProc(int login, int play, int channel, int stream, void *data,
                                uint32_t length);
  void HistoryAudioWalk(int login, int play, int channel, const uint8_t *data, uint32_t length,
                        bool transcode);
  void FillPlaybackVideoFormat(int login, int channel, bool sub_stream,
                               _KSTN_VideoDataFormat *video);
  // Under m_replayListMutex.
  ReplayStreamParam *FindReplayLocked(int handle);
  ReplayStreamParam *FindReplayByHostLocked(int login, int play, int channel);
  // A copy of the listed record, or false when it is gone.
  bool CopyReplay(int handle, ReplayStreamParam *copy);
  void RemoveReplay(int handle);
  // Offers one frame to the core until it is taken or the playback is
  // deleted; false when the playback went away.
  bool SendPlaybackFrame(int login, int play, int channel, uint16_t target, int key, int kind,
                         const uint8_t *data, uint32_t time, uint32_t length);
  void SendReplayControl(int login, int play, int32_t command, int32_t value, int32_t stream_type,
                         const _tagPemoHostMgrLibTime *time);
  // Stops every host playback and frees every record and queued event
  // (thread exit, unregistration).
  void StopAllReplays();
  // Held by the replay thread while it handles one event, and by
  // StopAllReplays, so that unregistering never races a handler's host and
  // core calls.
  Mutex m_replayWorkMutex;
  // Under m_replayListMutex: the next playback handle.
  int32_t m_nextReplayHandle = 1;

  // ------------------------------------------------------------ talk and alarms
  // Ends the host talk, if one is open, and empties the talk buffer.
  void StopHostTalk();
  // Stamps the block header into the talk buffer and hands the first block to
  // the host; bytes beyond the block move to the start of the next one.
  void SendTalkBlock(int login, int talk);
  // Guards the talk ID, channel, fill and buffer between the session thread
  // (open, close), the core's talk worker (audio in) and the monitor thread
  // (unregistration). The host's talk callback never takes it: a host may
  // stop a talk by waiting for its callback to return.
  Mutex m_talkMutex;
  // Under m_talkMutex: set from the start of unregistration until the next
  // registration, so that no host talk opens under a login being given
  // back.
  bool m_talkBlocked = false;

  // ------------------------------------------------------------ device services
  // Reads the host's users record into users; false on failure (the caller
  // logs it).
  bool ReadUsers(int login, PemoUserConfig *users);
};

// The global adapter object; never null while the library is loaded. An
// entry point of the plug-in, exported under its plain name.
extern "C" QM_EXPORT CHostKestrin *GetKestrinObject();

// Writes one adapter log line to standard output: the prefix
// "\r\n[Ostrel][ERR .<method>.<line>] " and the formatted message.
void KestrinLog(const char *method, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pemo_host_platform_kestrin

#endif
