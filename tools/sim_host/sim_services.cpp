// The simulated host: pan-tilt-zoom capture, Wi-Fi scan and settings, user changes (SetConfig).

#include "tools/sim_host/sim_services.h"

#include "tools/sim_host/sim_host.h"

namespace simhost {

Services::Services(Host &host) : host_(host) {}
Services::~Services() {}

void Services::Install(_tagPemoHostMgrDevFxns &) {}

int Services::OnControl(const ControlCall &) { return 0; }

}  // namespace simhost
