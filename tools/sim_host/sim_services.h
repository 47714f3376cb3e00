#ifndef TOOLS_SIM_HOST_SIM_SERVICES_H
#define TOOLS_SIM_HOST_SIM_SERVICES_H

// Part of the simulated host: pan-tilt-zoom capture, Wi-Fi scan and settings, user changes (SetConfig).

#include "adapter/host_types.h"

namespace simhost {

class Host;
struct ControlCall;

class Services {
 public:
  explicit Services(Host &host);
  ~Services();
  Services(const Services &) = delete;
  Services &operator=(const Services &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);
  // A Control call that no other part claimed; its result is the host's.
  int OnControl(const ControlCall &call);

 private:
  [[maybe_unused]] Host &host_;
};

}  // namespace simhost

#endif
