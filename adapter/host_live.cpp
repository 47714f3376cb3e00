// Live view: host stream buffers opened and closed for the core, audio
// enable and disable, and the live thread that moves host frames into the
// core.

#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

int CHostKestrin::OpenRealStream(uint8_t, uint8_t, _KSTN_VideoDataFormat *) {
  return 0;  // not yet built
}
int CHostKestrin::CloseRealStream(uint8_t, uint8_t) { return 0; }  // not yet built
int CHostKestrin::EnableAudioStream(uint8_t, _KSTN_AudioDataFormat *) {
  return 0;  // not yet built
}
int CHostKestrin::DisableAudioStream(uint8_t) { return 0; }  // not yet built
// Without live view there is no live thread to start or stop.
int CHostKestrin::StartRealThread() { return -1; }
int CHostKestrin::StopRealThread() { return 0; }

}  // namespace pemo_host_platform_kestrin
