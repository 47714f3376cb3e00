#ifndef TOOLS_SIM_HOST_SIM_REPLAY_H
#define TOOLS_SIM_HOST_SIM_REPLAY_H

// Part of the simulated host: the recording catalogue, its search results and the host playbacks with their frame threads.

#include "adapter/host_types.h"

namespace simhost {

class Host;
struct ControlCall;

class Replay {
 public:
  explicit Replay(Host &host);
  ~Replay();
  Replay(const Replay &) = delete;
  Replay &operator=(const Replay &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);
  // True when the Control call is a playback command, with the host's
  // result in *result.
  bool OnControl(const ControlCall &call, int *result);

 private:
  [[maybe_unused]] Host &host_;
};

}  // namespace simhost

#endif
