// Talk-back to the device's speaker, talk audio from the host, and the
// host alarms queued for the core.

#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

int CHostKestrin::OpenTalk(uint32_t, _KSTN_AudioDataFormat *) { return 0; }  // not yet built
int CHostKestrin::InputOneTalkData(uint16_t, const void *, uint32_t) {
  return 0;  // not yet built
}
int CHostKestrin::CloseTalk(uint32_t) { return 0; }  // not yet built
int CHostKestrin::AlarmCallBack(int, int, int, int, void *, uint32_t, void *) {
  return -1;  // not yet built: host alarms are not taken
}
int CHostKestrin::TalkCallBack(int, int, void *, uint32_t, void *) {
  return -1;  // not yet built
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
