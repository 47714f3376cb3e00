// Recorded video: recording search, host playbacks opened, controlled and
// closed for the core, and the replay thread that carries their commands.

#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

void *CHostKestrin::ReplayThread(void *arg) {
  static_cast<CHostKestrin *>(arg)->ReplayProc();
  return nullptr;
}

// Playback commands are not part of this build yet: the thread only idles
// and releases whatever is queued.
void CHostKestrin::ReplayProc() {
  while (m_replayRun == 1) Sleep(kIdlePassMs);
  Lock lock(m_replayEventMutex);
  for (ReplayEvent *event : m_replayEvents) delete event;
  m_replayEvents.clear();
}

int CHostKestrin::QueryFile(_KSTN_V_SearchFileRequest *, _KSTN_V_FileInfo **list, int *bytes) {
  // not yet built: a failed search with no list
  if (list) *list = nullptr;
  if (bytes) *bytes = 0;
  return 0;
}
int CHostKestrin::OpenHistoryStream(uint8_t, const char *, int *, _KSTN_VideoDataFormat *,
                                    _KSTN_AudioDataFormat *, uint8_t *, uint8_t *, int *) {
  return 0;  // not yet built
}
int CHostKestrin::ControlHistoryStream(uint8_t, int, int) { return 0; }  // not yet built
int CHostKestrin::CloseHistoryStream(uint8_t, int) { return 0; }         // not yet built
int CHostKestrin::HistoryStreamCallBack(int, int, int, int, void *, uint32_t, void *) {
  return -1;  // not yet built
}

}  // namespace pemo_host_platform_kestrin
