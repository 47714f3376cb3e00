// The simulated host: the recording catalogue, its search results and the host playbacks with their frame threads.

#include "tools/sim_host/sim_replay.h"

#include "tools/sim_host/sim_host.h"

namespace simhost {

Replay::Replay(Host &host) : host_(host) {}
Replay::~Replay() {}

void Replay::Install(_tagPemoHostMgrDevFxns &) {}

bool Replay::OnControl(const ControlCall &, int *) { return false; }

}  // namespace simhost
