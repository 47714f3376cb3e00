// The simulated host: the talk service (speaker capture, talk audio from the host) and host alarms.

#include "tools/sim_host/sim_talk.h"

#include "tools/sim_host/sim_host.h"

namespace simhost {

Talk::Talk(Host &host) : host_(host) {}
Talk::~Talk() {}

void Talk::Install(_tagPemoHostMgrDevFxns &) {}

}  // namespace simhost
