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

// A queued replay command of the replay thread.
struct ReplayEvent {
  uint32_t type;
  uint8_t target;
  int value;
};

// One open host live stream buffer.
struct RealStreamParam {
  int handle;
  uint8_t channel;
  uint8_t stream;
  uint8_t audio;
  uint8_t deleted;
};

// One host playback.
struct ReplayStreamParam {
  int login;
  int play;
  uint8_t target;
  uint8_t deleted;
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
  static void *MonitorThread(void *arg);
  void MonitorProc();
  static void *ReplayThread(void *arg);
  void ReplayProc();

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

  // ------------------------------------------------------------ talk and alarms
  int OpenTalk(uint32_t channel, _KSTN_AudioDataFormat *format);
  int InputOneTalkData(uint16_t channel, const void *data, uint32_t length);
  int CloseTalk(uint32_t channel);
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
  uint16_t m_talkChannel;
  uint8_t m_netType;
  uint8_t m_routeIndex;
  uint8_t *m_talkBuffer;
  uint8_t *m_audioBuffer;
  char *m_deviceId;
  std::atomic<int> m_monitorRun;
  std::atomic<int> m_realRun;
  std::atomic<int> m_replayRun;
  std::atomic<int> m_talkOpen;
  // Set once the relay link has been seen up since the last registration.
  bool m_linkSeen;
  pthread_t m_monitorThread;
  // The live thread's handle; the live view that starts it is not part of
  // this build yet.
  [[maybe_unused]] pthread_t m_realThread;
  pthread_t m_replayThread;
  bool m_monitorStarted;
  bool m_replayStarted;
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
  std::vector<ReplayStreamParam *> m_replayStreams;
};

// The global adapter object; never null while the library is loaded.
CHostKestrin *GetKestrinObject();

// Writes one adapter log line to standard output: the prefix
// "\r\n[Ostrel][ERR .<method>.<line>] " and the formatted message.
void KestrinLog(const char *method, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // namespace pemo_host_platform_kestrin

#endif
