// Device services: user checks and password changes, device information,
// pan-tilt-zoom, Wi-Fi, and the GetConfig module operation.

#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

int CHostKestrin::CheckUser(char *, char *) { return 0; }                // not yet built
int CHostKestrin::GetDeviceInfo(_KSTN_V_DeviceInfo *) { return 0; }      // not yet built
int CHostKestrin::ModifyUser(char *, char *, char *) { return 0; }       // not yet built
int CHostKestrin::PTZControl(_KSTN_PTZControlCmd, uint32_t, _KSTN_ControlArgData *) {
  return 0;  // not yet built
}
// The device offers no Wi-Fi scan: no networks, the list pointer untouched.
int CHostKestrin::SearchWifi(char **) { return 0; }
int CHostKestrin::SetWifiConfig(_KSTN_V_WifiConfigRequest *) { return 0; }  // not yet built

}  // namespace pemo_host_platform_kestrin
