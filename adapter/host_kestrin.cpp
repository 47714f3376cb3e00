// The host adapter object: construction at load, the module operations, the
// monitor thread with registration, unregistration and the link and route
// watch, and teardown at unload.

#include "adapter/host_kestrin.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include <new>

#include "adapter/g711.h"
#include "adapter/host_boundary.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

namespace {

const char kModuleTag[] = "Ostrel";
const char kDefaultTcpPort[] = "38800";
const char kDefaultUdpPort[] = "59614";
const int kRouteCheckSeconds = 9;
const int kInitRetryMs = 1000;
const size_t kDeviceIdSize = 64;
const size_t kRouteNameSize = 16;

CHostKestrin *g_kestrin = nullptr;

bool TextEquals(const char *field, size_t field_size, const char *text) {
  size_t n = strnlen(field, field_size);
  return n == strlen(text) && memcmp(field, text, n) == 0;
}

// A port from the decimal text of a host record: the text's leading digits
// (none gives 0); a value above 65535 is refused (-1).
long ParsePortText(const char *field, size_t field_size) {
  size_t n = strnlen(field, field_size);
  size_t i = 0;
  while (i < n && (field[i] == ' ' || field[i] == '\t')) ++i;
  long value = 0;
  for (; i < n && field[i] >= '0' && field[i] <= '9'; ++i) {
    value = value * 10 + (field[i] - '0');
    if (value > 65535) return -1;
  }
  return value;
}

}  // namespace


void KestrinLog(const char *method, int line, const char *format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  vsnprintf(message, sizeof message, format, args);
  va_end(args);
  printf("\r\n[%s][ERR .%s.%d] %s", kModuleTag, method, line, message);
  fflush(stdout);
}

// ---------------------------------------------------------------- Mutex

Mutex::Mutex() { pthread_mutex_init(&mutex_, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }
int Mutex::Lock() { return pthread_mutex_lock(&mutex_); }
int Mutex::Unlock() { return pthread_mutex_unlock(&mutex_); }
int Mutex::TryLock(int) { return pthread_mutex_trylock(&mutex_); }

// ---------------------------------------------------------------- CHostKestrinParam

CHostKestrinParam::CHostKestrinParam() {
  memset(describe_, 0, sizeof describe_);
  memset(value_, 0, sizeof value_);
}

void CHostKestrinParam::SetValue(const char *value) {
  if (!value) return;
  size_t n = strnlen(value, sizeof value_ - 1);
  memcpy(value_, value, n);
  value_[n] = '\0';
}

void CHostKestrinParam::SetDescribe(const char *describe, uint32_t length) {
  if (!describe || length > sizeof describe_) return;
  size_t n = strnlen(describe, sizeof describe_ - 1);
  memcpy(describe_, describe, n);
  describe_[n] = '\0';
}

int CHostKestrinParam::GetDescribe(char *buffer, uint32_t length) const {
  size_t n = strlen(describe_);
  if (!buffer || length <= n) return -1;
  memcpy(buffer, describe_, n + 1);
  return 0;
}

// ---------------------------------------------------------------- construction

CHostKestrin::CHostKestrin()
    : m_loginId(-1),
      m_talkId(-1),
      m_registered(0),
      m_state(KESTRIN_STATE_NEW),
      m_talkFill(0),
      m_talkChannel(0xFFFF),
      m_netType(0),
      m_routeIndex(0),
      m_talkBuffer(nullptr),
      m_audioBuffer(nullptr),
      m_deviceId(nullptr),
      m_talkOpen(0),
      m_linkSeen(false),
      m_monitorWorker(),
      m_realWorker(),
      m_replayWorker(),
      m_lastRouteCheck(0),
      m_g711(nullptr),
      m_initParam(nullptr),
      m_params(nullptr),
      m_devConfig(nullptr),
      m_netConfig(nullptr),
      m_routeName(nullptr) {
  m_g711 = qx_g711_init(nullptr, 2);
  m_talkBuffer = new uint8_t[kTalkBufferSize]();
  m_audioBuffer = new uint8_t[kAudioBufferSize]();
  m_deviceId = new char[kDeviceIdSize]();
  m_initParam = new KstnInitParam();
  m_params = new CHostKestrinParam[2];
  m_netConfig = new PemoNetworkConfig();
  m_devConfig = new PemoDeviceConfig();
  m_routeName = new char[kRouteNameSize]();

  m_params[0].SetDescribe("LocalTCPPort", sizeof "LocalTCPPort");
  m_params[1].SetDescribe("LocalUDPPort", sizeof "LocalUDPPort");
  m_state = KESTRIN_STATE_NEW;

  bool monitor = StartThread(&m_monitorWorker, MonitorThread, this);
  bool replay = StartThread(&m_replayWorker, ReplayStreamThread, this);
  if (!monitor || !replay) {
    KLOG("Create Monitor Thread[0x%x] Replay Thread[0x%x]\r\n", monitor ? 1u : 0u,
         replay ? 1u : 0u);
  }
}

CHostKestrin::~CHostKestrin() {
  // The monitor thread is stopped and joined first, so that its Register or
  // UnRegister never runs at the same time as the teardown's UnRegister
  // (kstn_init and kstn_destroy stay on one thread at a time).
  qm_worker_stop_join(&m_monitorWorker);

  UnRegister();
  m_state = KESTRIN_STATE_STOPPED;

  qm_worker_stop_join(&m_replayWorker);

  ReleaseEvents();
  delete[] m_routeName;
  delete m_netConfig;
  delete m_devConfig;
  delete m_initParam;
  delete[] m_params;
  delete[] m_audioBuffer;
  delete[] m_talkBuffer;
  delete[] m_deviceId;
  qx_g711_release(m_g711);
}

extern "C" CHostKestrin *GetKestrinObject() { return g_kestrin; }

// ---------------------------------------------------------------- module operations

int CHostKestrin::Start() { return SendMessage(EVENT_REGISTER, nullptr); }
int CHostKestrin::Stop() { return SendMessage(EVENT_UNREGISTER, nullptr); }
int CHostKestrin::OnGetStates() { return m_state; }
void CHostKestrin::OnSetStates(int state) { m_state = state; }
int CHostKestrin::OnTimer() { return 0; }
int CHostKestrin::SetConfig(uint32_t, int, int, void *, uint32_t) { return -1; }
int CHostKestrin::Control(uint32_t, int, int, void *, uint32_t, void *, uint32_t) { return -1; }

int CHostKestrin::SetParams(int index, char *value) {
  if (index != 0 && index != 1) return -1;
  m_params[index].SetValue(value);
  return 0;
}

int CHostKestrin::GetParamsDescribe(int index, char *buffer, uint32_t length) {
  if (index != 0 && index != 1) return -1;
  // A buffer that cannot take the text is a failure, not an answer.
  return m_params[index].GetDescribe(buffer, length);
}

// GetConfig (the device ID and the client-application links) is with the
// device services.

// ---------------------------------------------------------------- events

int CHostKestrin::SendMessage(uint32_t type, uint8_t *data) {
  Event *event = new (std::nothrow) Event;
  if (!event) {
    KLOG("Create Event Error\r\n");
    return -1;
  }
  event->type = type;
  event->data = data;
  Lock lock(m_eventMutex);
  m_events.push_back(event);
  return 0;
}

bool CHostKestrin::StopQueued() {
  Lock lock(m_eventMutex);
  for (Event *event : m_events)
    if (event->type == EVENT_UNREGISTER) return true;
  return false;
}

void CHostKestrin::ReleaseEvents() {
  Lock lock(m_eventMutex);
  for (Event *event : m_events) {
    delete[] event->data;
    delete event;
  }
  m_events.clear();
}

void CHostKestrin::Sleep(int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  select(0, nullptr, nullptr, nullptr, &tv);
}

void CHostKestrin::MonitorThread(QMWorker *, void *arg) {
  static_cast<CHostKestrin *>(arg)->MonitorProc();
}

void CHostKestrin::MonitorProc() {
  while (qm_worker_should_run(&m_monitorWorker)) {
    Event *event = nullptr;
    {
      Lock lock(m_eventMutex);
      if (!m_events.empty()) {
        event = m_events.front();
        m_events.erase(m_events.begin());
      }
    }
    if (!event) {
      PushOneAlarm();
      GetKestrinState();
      qm_worker_wait(&m_monitorWorker, kIdlePassMs);
      continue;
    }
    switch (event->type) {
      case EVENT_REGISTER:
        m_state = Register() == 0 ? KESTRIN_STATE_REGISTERED : KESTRIN_STATE_FAILED;
        break;
      case EVENT_UNREGISTER:
        UnRegister();
        m_state = KESTRIN_STATE_STOPPED;
        break;
      case EVENT_REREGISTER:
        UnRegister();
        m_state = KESTRIN_STATE_STOPPED;
        m_state = Register() == 0 ? KESTRIN_STATE_REGISTERED : KESTRIN_STATE_FAILED;
        break;
      case EVENT_START_REAL_THREAD:
        StartRealThread();
        break;
      case EVENT_STOP_REAL_THREAD:
        // The live thread asked for this when it found no stream left; a
        // thread started since by a new open must go on serving it.
        JoinEndedRealThread();
        break;
      default:
        break;
    }
    delete[] event->data;
    delete event;
    PushOneAlarm();
  }
  ReleaseEvents();
}

// ---------------------------------------------------------------- registration

int CHostKestrin::MatchLoginId(int id) {
  int login = m_loginId;
  return (id == login && login != -1) ? 0 : -1;
}

int CHostKestrin::LogoutAfterFailure() {
  int login = m_loginId.exchange(-1);
  if (login != -1) pemo_HostMgr_Dev_Logout(login);
  return -1;
}

void CHostKestrin::ReadDeviceId(const PemoDeviceConfig *config) {
  size_t n = strnlen(config->device_id, sizeof config->device_id);
  if (n > kDeviceIdSize - 1) n = kDeviceIdSize - 1;
  memset(m_deviceId, 0, kDeviceIdSize);
  memcpy(m_deviceId, config->device_id, n);
}

void CHostKestrin::SetInterfaceName(const char *name, size_t length) {
  size_t room = sizeof m_initParam->ifname - 1;
  if (length > room) {
    KLOG("Interface Name[%.*s] Longer Than %u Characters, Cut\r\n", (int)length, name,
         (unsigned)room);
    length = room;
  }
  memset(m_initParam->ifname, 0, sizeof m_initParam->ifname);
  memcpy(m_initParam->ifname, name, length);
}

void CHostKestrin::ReadKeyValueList(const PemoKeyValueList *list) {
  for (const PemoKeyValueEntry &entry : list->entries) {
    if (!TextEquals(entry.key, sizeof entry.key, "DravikUuid") &&
        !TextEquals(entry.key, sizeof entry.key, "Kestrin_GID"))
      continue;
    // Only the first matching key counts, even when its value is empty.
    size_t n = strnlen(entry.value, sizeof entry.value);
    if (n > 0) {
      if (n > kDeviceIdSize - 1) n = kDeviceIdSize - 1;
      memset(m_deviceId, 0, kDeviceIdSize);
      memcpy(m_deviceId, entry.value, n);
    }
    return;
  }
}

void CHostKestrin::ReadModuleList(const PemoModuleList *list) {
  for (const PemoModuleEntry &entry : list->entries) {
    if (entry.type != PEMO_HOSTMGR_MODULE_TYPE) continue;
    long tcp = ParsePortText(entry.tcp_port, sizeof entry.tcp_port);
    long udp = ParsePortText(entry.udp_port, sizeof entry.udp_port);
    if (tcp < 0) {
      KLOG("TCP Port[%.*s] Out Of Range\r\n", (int)strnlen(entry.tcp_port, sizeof entry.tcp_port),
           entry.tcp_port);
      tcp = 0;
    }
    if (udp < 0) {
      KLOG("UDP Port[%.*s] Out Of Range\r\n", (int)strnlen(entry.udp_port, sizeof entry.udp_port),
           entry.udp_port);
      udp = 0;
    }
    if (tcp == 0) tcp = ParsePortText(kDefaultTcpPort, sizeof kDefaultTcpPort);
    if (udp == 0) udp = ParsePortText(kDefaultUdpPort, sizeof kDefaultUdpPort);
    m_initParam->tcp_port = (uint16_t)tcp;
    m_initParam->udp_port = (uint16_t)udp;
    return;
  }
}

int CHostKestrin::Register() {
  // A Start while registered logs in afresh. What the earlier login holds
  // (its talk, its alarm callback, the live buffers and the core built on
  // it) is ended first under that login, as a Stop would, rather than left
  // open on the host or ended later under the new login.
  if (m_loginId != -1) UnRegister();

  memset(m_initParam, 0, sizeof *m_initParam);

  int login = pemo_HostMgr_Dev_Login(nullptr, 0, 0);
  if (login == -1) {
    KLOG("LoginId[0x%x] Error\r\n", (unsigned)login);
    return -1;
  }
  m_loginId = login;

  pemo_HostMgr_Dev_SetAlarmCallback(login, 0, 0, CHostKestrin::AlarmCallBack, this);

  uint32_t got = 0;
  {
    Lock lock(m_devConfigMutex);
    memset(m_devConfig, 0, sizeof *m_devConfig);
    if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_DEVICE, 0, 0, 0, 0, m_devConfig,
                                   sizeof *m_devConfig, &got) < 0) {
      LogoutAfterFailure();
      KLOG("Get DevCfg Error\r\n");
      return -1;
    }
    m_netType = m_devConfig->network_type;
    ReadDeviceId(m_devConfig);
    m_initParam->channel_count = m_devConfig->channel_count;
  }

  if (m_netType == PEMO_NETWORK_TYPE_NAMED_ROUTE) {
    memset(m_routeName, 0, kRouteNameSize);
    if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_DEFAULT_ROUTE, 0, 0, 0, 0, m_routeName,
                                   kRouteNameSize, &got) < 0) {
      LogoutAfterFailure();
      KLOG("Get DefaultRouteName Error\r\n");
      return -1;
    }
    SetInterfaceName(m_routeName, strnlen(m_routeName, kRouteNameSize));
  } else {
    Lock lock(m_netConfigMutex);
    memset(m_netConfig, 0, sizeof *m_netConfig);
    if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_NETWORK, 0, 0, 0, 0, m_netConfig,
                                   sizeof *m_netConfig, &got) < 0) {
      LogoutAfterFailure();
      KLOG("Get NetCfg Error\r\n");
      return -1;
    }
    m_routeIndex = m_netConfig->default_route;
    unsigned index = m_routeIndex;
    if (index >= PEMO_NET_INTERFACES) {
      // The record holds interfaces 0 to 4 only.
      KLOG("DefaultRoute[%u] Out Of Range, Interface 0 Used\r\n", index);
      index = 0;
    }
    char name[16];
    int n = snprintf(name, sizeof name, "eth%d", *PemoNetInterfaceNumber(m_netConfig, index));
    SetInterfaceName(name, (size_t)n);
  }

  PemoKeyValueList *kv = new (std::nothrow) PemoKeyValueList;
  PemoModuleList *modules = new (std::nothrow) PemoModuleList;
  if (!kv || !modules) {
    LogoutAfterFailure();
    delete kv;
    delete modules;
    KLOG("Create Memory Error\r\n");
    return -1;
  }
  memset(kv, 0, sizeof *kv);
  pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_KEY_VALUE, 0, 0, 0, 0, kv, sizeof *kv, &got);
  {
    // GetConfig reads the device ID on the host's threads.
    Lock lock(m_devConfigMutex);
    ReadKeyValueList(kv);
  }
  memset(modules, 0, sizeof *modules);
  pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_MODULE_LIST, 0, 0, 0, 0, modules, sizeof *modules,
                             &got);
  ReadModuleList(modules);
  delete kv;
  delete modules;

  size_t n = strnlen(m_deviceId, kDeviceIdSize);
  if (n > sizeof m_initParam->device_id - 1) n = sizeof m_initParam->device_id - 1;
  memcpy(m_initParam->device_id, m_deviceId, n);
  m_initParam->flag = 1;
  m_initParam->max_sessions = 255;
  {
    // Talks may open again from the first session of the new core on.
    Lock lock(m_talkMutex);
    m_talkBlocked = false;
  }

  if (qm_worker_should_run(&m_monitorWorker)) {
    int result = kstn_init(m_initParam);
    while (result != 0) {
      KLOG("Kestrin Init Failed[%d]\r\n", result);
      // Wait for the next try in idle steps, so that a Stop or the
      // teardown does not wait behind the retries.
      for (int waited = 0; waited < kInitRetryMs && !StopQueued() &&
                           qm_worker_wait(&m_monitorWorker, kIdlePassMs) == QM_WORKER_GO_ON;
           waited += kIdlePassMs) {
      }
      if (!qm_worker_should_run(&m_monitorWorker)) break;
      if (StopQueued()) {
        // The Stop that waits behind this registration is carried out next.
        KLOG("Kestrin Init Given Up For Stop\r\n");
        return LogoutAfterFailure();
      }
      result = kstn_init(m_initParam);
    }
  }

  m_lastRouteCheck = time(nullptr);
  m_linkSeen = false;
  m_registered = 1;
  return 0;
}

int CHostKestrin::UnRegister() {
  m_registered = 0;
  // A late open from the core while it is torn down must neither add a
  // stream nor start a live thread that would use the records released
  // below.
  m_realBlocked = true;
  StopRealThread();
  int login = m_loginId;
  pemo_HostMgr_Dev_SetAlarmCallback(login, 0, 0, nullptr, nullptr);
  {
    // Under the talk mutex, so that the core's talk worker does not hand
    // audio to the talk being stopped, and no new talk opens under the
    // login that is given back below.
    Lock lock(m_talkMutex);
    m_talkBlocked = true;
    StopHostTalk();
  }

  // Host playbacks end before the core goes, so that no frame callback or
  // replay command reaches a destroyed core.
  StopAllReplays();

  kstn_destroy();

  {
    Lock lock(m_alarmMutex);
    for (_PushAlarm *alarm : m_alarms) delete alarm;
    m_alarms.clear();
  }
  {
    Lock lock(m_realListMutex);
    for (RealStreamParam *stream : m_realStreams) {
      pemo_HostMgr_Dev_DestroyRealStreamBuffer(stream->handle);
      delete stream;
    }
    m_realStreams.clear();
    memset(m_audioChannels, 0, sizeof m_audioChannels);
  }

  // Without a login there is nothing to give back to the host.
  login = m_loginId.exchange(-1);
  if (login != -1) pemo_HostMgr_Dev_Logout(login);
  m_talkOpen = 0;
  m_realBlocked = false;
  return 0;
}

// ---------------------------------------------------------------- link and route watch

void CHostKestrin::GetKestrinState() {
  int login = m_loginId;
  if (login == -1) return;

  time_t now = time(nullptr);
  bool due = now - m_lastRouteCheck > kRouteCheckSeconds;
  int current = 0;
  bool route_same;
  uint32_t got = 0;
  if (m_netType == PEMO_NETWORK_TYPE_NAMED_ROUTE) {
    char copy[kRouteNameSize];
    memcpy(copy, m_routeName, sizeof copy);
    if (due) {
      char fresh[kRouteNameSize];
      memset(fresh, 0, sizeof fresh);
      // A failed read keeps the name known so far.
      if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_DEFAULT_ROUTE, 0, 0, 0, 0, fresh,
                                     sizeof fresh, &got) >= 0)
        memcpy(copy, fresh, sizeof copy);
      m_lastRouteCheck = now;
    }
    route_same = strncmp(copy, m_routeName, sizeof copy) == 0;
  } else {
    current = m_routeIndex;
    if (due) {
      PemoNetworkConfig *fresh = new (std::nothrow) PemoNetworkConfig;
      if (fresh) {
        memset(fresh, 0, sizeof *fresh);
        Lock lock(m_netConfigMutex);
        // A failed read keeps the copy and the index known so far.
        if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_NETWORK, 0, 0, 0, 0, fresh, sizeof *fresh,
                                       &got) >= 0) {
          memcpy(m_netConfig, fresh, sizeof *fresh);
          current = fresh->default_route;
        }
      }
      delete fresh;
      m_lastRouteCheck = now;
    }
    route_same = current == m_routeIndex;
  }

  int link = kstn_get_state_to_server();
  if (link != 0) m_linkSeen = true;
  // Only a link that was up and has gone calls for a new registration: a
  // core whose relay link never came up keeps its LAN sessions.
  bool link_lost = link == 0 && m_linkSeen;
  if (route_same && !link_lost) return;

  KLOG("StateCode[%d] CurDefaultRoute[%d] PreDefaultRoute[%d]\r\n", link, current,
       (int)m_routeIndex);
  m_linkSeen = false;
  SendMessage(EVENT_REREGISTER, nullptr);
}

// ---------------------------------------------------------------- threads

bool StartThread(QMWorker *worker, QMWorkerBody body, CHostKestrin *kestrin) {
  QMWorkerConfig config = {nullptr, nullptr, nullptr, kStackSize};
  return qm_worker_start(worker, &config, body, kestrin) == 1;
}

// ---------------------------------------------------------------- load and unload

namespace {

__attribute__((constructor)) void InitKestrinObject() {
  if (!g_kestrin) g_kestrin = new CHostKestrin;
}

__attribute__((destructor)) void ExitKestrinObject() {
  // The core may still call the device callbacks while the teardown
  // destroys it, so the object stays reachable until it is gone.
  delete g_kestrin;
  g_kestrin = nullptr;
}

}  // namespace

}  // namespace pemo_host_platform_kestrin
