#ifndef TOOLS_SIM_HOST_SIM_TALK_H
#define TOOLS_SIM_HOST_SIM_TALK_H

// Part of the simulated host: the talk service (speaker capture, talk audio from the host) and host alarms.

#include "adapter/host_types.h"

namespace simhost {

class Host;

class Talk {
 public:
  explicit Talk(Host &host);
  ~Talk();
  Talk(const Talk &) = delete;
  Talk &operator=(const Talk &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);

 private:
  [[maybe_unused]] Host &host_;
};

}  // namespace simhost

#endif
