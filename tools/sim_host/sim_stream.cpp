// The simulated host: live stream buffers delivering synthetic or file-backed frames and audio.

#include "tools/sim_host/sim_stream.h"

#include "tools/sim_host/sim_host.h"

namespace simhost {

Streams::Streams(Host &host) : host_(host) {}
Streams::~Streams() {}

void Streams::Install(_tagPemoHostMgrDevFxns &) {}

}  // namespace simhost
