// Talk-back to the device's speaker, talk audio from the host, and the
// host alarms queued for the core.

#include <string.h>

#include <new>

#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

namespace {

// One block handed to the host: a 24-byte header and 2560 bytes of audio.
const uint32_t kTalkAudioLength = 2560;
const uint32_t kTalkBlockSize = kTalkFillEmpty + kTalkAudioLength;
// Host talk audio enters the core in chunks of this size, after the
// header of each host block.
const uint32_t kTalkChunkSize = 320;
const uint32_t kHostTalkHeaderSize = 24;
// The talk-parameter record handed to the host when a talk starts.
const size_t kTalkParamSize = 12;
// Host time configuration 118: six signed 32-bit fields.
const uint32_t kTimeConfigSize = 24;
// Alarms waiting beyond this many make room by dropping the oldest first.
const size_t kAlarmQueueLimit = 256;

static_assert(kTalkBlockSize <= kTalkBufferSize, "a talk block fits into the talk buffer");

int32_t GetLe32(const uint8_t *p) { return (int32_t)HostGetLe32(p); }

// The push type of a host alarm type; 0 for the types that are not pushed.
int16_t PushTypeOf(int host_type) {
  switch (host_type) {
    case 1:
      return 2;
    case 2:
      return 22;
    case 3:
      return 3;
    case 5:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- talk

int CHostKestrin::OpenTalk(uint32_t channel, _KSTN_AudioDataFormat *format) {
  Lock lock(m_talkMutex);
  if (m_talkId >= 0 || m_talkBlocked) return 0;

  int login = m_loginId;
  // Without a host login (not registered) there is no host to talk to.
  if (login == -1) return 0;
  uint8_t param[kTalkParamSize];
  memset(param, 0, sizeof param);
  int talk = pemo_HostMgr_Dev_StartTalk(login, param);
  if (talk == -1) {
    // The client is told the talk is refused, rather than talking into a
    // device that never hears it.
    KLOG("Channel[%u] StartTalk Failed\r\n", (unsigned)channel);
    return 0;
  }
  m_talkChannel = (uint16_t)channel;
  m_talkFill = kTalkFillEmpty;
  m_talkId = talk;
  pemo_HostMgr_Dev_SetTalkCallback(login, talk, CHostKestrin::TalkCallBack, this);

  // The reserved bytes stay as the core filled them.
  if (format) FixedAudioFields(format);
  m_talkOpen = 1;
  return 1;
}

void CHostKestrin::SendTalkBlock(int login, int talk) {
  uint8_t *b = m_talkBuffer;
  memset(b, 0, kTalkFillEmpty);
  b[0] = 1;
  HostPutLe32(b + 12, kTalkAudioLength);
  pemo_HostMgr_Dev_InputTalkData(login, talk, b, kTalkBlockSize);
  uint32_t beyond = m_talkFill > kTalkBlockSize ? m_talkFill - kTalkBlockSize : 0;
  if (beyond) memmove(b + kTalkFillEmpty, b + kTalkBlockSize, beyond);
  m_talkFill = (uint16_t)(kTalkFillEmpty + beyond);
}

int CHostKestrin::InputOneTalkData(uint16_t channel, const void *data, uint32_t length) {
  Lock lock(m_talkMutex);
  int login = m_loginId;
  int talk = m_talkId;
  if (login == -1 || talk == -1 || channel != m_talkChannel || !data || length == 0) return 1;

  // A block goes to the host once more audio arrives after it is full. The
  // audio is taken in as many parts as the buffer has room for, so one
  // large buffer may complete several blocks; nothing beyond a block is lost.
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (length > 0) {
    if (m_talkFill >= kTalkBlockSize) SendTalkBlock(login, talk);
    uint32_t room = (uint32_t)kTalkBufferSize - m_talkFill;
    uint32_t n = length < room ? length : room;
    memcpy(m_talkBuffer + m_talkFill, p, n);
    m_talkFill = (uint16_t)(m_talkFill + n);
    p += n;
    length -= n;
  }
  return 1;
}

void CHostKestrin::StopHostTalk() {
  int talk = m_talkId;
  if (talk == -1) return;
  // The callback of this talk enters nothing from here on.
  m_talkId = -1;
  m_talkChannel = 0xFFFF;
  m_talkFill = kTalkFillEmpty;
  pemo_HostMgr_Dev_StopTalk(m_loginId, talk);
}

int CHostKestrin::CloseTalk(uint32_t) {
  Lock lock(m_talkMutex);
  StopHostTalk();
  m_talkOpen = 0;
  return 1;
}

int CHostKestrin::TalkCallBack(int login, int talk, void *data, uint32_t size, void *user) {
  if (!user) {
    KestrinLog(__func__, __LINE__, "TalkId[0x%x] Size[%d] User[0x%" PRIxPTR "] Invalid\r\n",
               (unsigned)talk, (int)size, Addr(user));
    return 0;
  }
  return static_cast<CHostKestrin *>(user)->SendOneTalkData(login, talk, data, size);
}

int CHostKestrin::SendOneTalkData(int, int, const void *data, uint32_t size) {
  // A block shorter than its header carries no audio.
  if (!data || size < kHostTalkHeaderSize) return 1;
  // Audio of a talk that has ended has no channel to go to.
  if (m_talkId == -1) return 1;
  uint16_t channel = m_talkChannel;
  if (channel == 0xFFFF) return 1;
  const uint8_t *audio = static_cast<const uint8_t *>(data) + kHostTalkHeaderSize;
  uint32_t chunks = (size - kHostTalkHeaderSize) / kTalkChunkSize;
  for (uint32_t i = 0; i < chunks; ++i)
    kstn_sendaudiodata(channel & 0xFF, audio + kTalkChunkSize * i, (int)kTalkChunkSize);
  return 1;
}

// ---------------------------------------------------------------- alarms

int CHostKestrin::AlarmCallBack(int login, int, int, int type, void *data, uint32_t size,
                                void *user) {
  if (!user) {
    KestrinLog(__func__, __LINE__,
               "AlarmType[0x%x] AlarmSize[%d] User[0x%" PRIxPTR "] Invalid\r\n", (unsigned)type,
               (int)size, Addr(user));
    return 0;
  }
  CHostKestrin *self = static_cast<CHostKestrin *>(user);
  if (self->MatchLoginId(login) == -1) {
    KestrinLog(__func__, __LINE__,
               "AlarmType[0x%x] AlarmSize[%d] User[0x%" PRIxPTR "] MatchLoginId Failed\r\n",
               (unsigned)type, (int)size, Addr(user));
    return 0;
  }
  return self->OnUpLoadAlarm(type, data, size);
}

int CHostKestrin::OnUpLoadAlarm(int type, const void *data, uint32_t size) {
  int16_t push_type = PushTypeOf(type);
  if (push_type == 0 || !data || size < 8) return 0;
  uint32_t round;
  {
    Lock lock(m_alarmMutex);
    if (m_alarmBlocked) return 0;
    round = m_alarmRound;
  }

  _PushAlarm *alarm = new (std::nothrow) _PushAlarm;
  if (!alarm) {
    KLOG("Create Memory Failed\r\n");
    return 0;
  }
  uint8_t time_config[kTimeConfigSize];
  memset(time_config, 0, sizeof time_config);
  uint32_t got = 0;
  if (pemo_HostMgr_Dev_GetConfig(m_loginId, PEMO_CFG_TIME, 0, 0, 0, 0, time_config,
                                 sizeof time_config, &got) < 0) {
    delete alarm;
    KLOG("Get TimeCfg Error\r\n");
    return 0;
  }
  memset(alarm, 0, sizeof *alarm);
  alarm->type = push_type;
  alarm->channel = (int16_t)(GetLe32(static_cast<const uint8_t *>(data) + 4) - 1);
  alarm->year = (int16_t)GetLe32(time_config);
  alarm->month = (int16_t)GetLe32(time_config + 4);
  alarm->day = (uint8_t)GetLe32(time_config + 8);
  alarm->hour = (uint8_t)GetLe32(time_config + 12);
  alarm->minute = (uint8_t)GetLe32(time_config + 16);
  alarm->second = (uint8_t)GetLe32(time_config + 20);

  _PushAlarm *dropped = nullptr;
  bool queued = false;
  {
    // The room is made in the same hold of the mutex as the append, so that
    // alarms arriving together never push the queue beyond its bound, and
    // an alarm that is not queued costs no queued one.
    Lock lock(m_alarmMutex);
    if (m_alarmBlocked || round != m_alarmRound) {
      // An unregistration began since the callback was entered.
      dropped = alarm;
    } else {
      if (m_alarms.size() > kAlarmQueueLimit) {
        dropped = m_alarms.front();
        m_alarms.erase(m_alarms.begin());
      }
      m_alarms.push_back(alarm);
      queued = true;
    }
  }
  delete dropped;
  return queued ? 1 : 0;
}

int CHostKestrin::PushOneAlarm() {
  _PushAlarm *alarm = nullptr;
  {
    Lock lock(m_alarmMutex);
    if (m_alarms.empty()) return 0;
    alarm = m_alarms.front();
    m_alarms.erase(m_alarms.begin());
  }
  kstn_push_alarm(*alarm);
  delete alarm;
  return 1;
}

}  // namespace pemo_host_platform_kestrin
