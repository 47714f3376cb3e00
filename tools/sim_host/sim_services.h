#ifndef TOOLS_SIM_HOST_SIM_SERVICES_H
#define TOOLS_SIM_HOST_SIM_SERVICES_H

// Part of the simulated host: pan-tilt-zoom capture, Wi-Fi settings and user
// changes (the SetConfig slot). Every write is captured with its bytes so a
// test can check exactly what the plug-in handed the host; failures can be
// scripted per configuration ID and for the PTZ control.

#include <stdint.h>

#include <mutex>
#include <set>
#include <vector>

#include "adapter/host_types.h"

namespace simhost {

class Host;
struct ControlCall;

// One call of the SetConfig slot, its buffer copied.
struct SetConfigCall {
  int login;
  uint32_t id;
  int channel;  // as the host receives it (after any lowering)
  int sub;
  int a;
  int b;
  std::vector<uint8_t> buffer;
};

// One PTZ control as the host received it, its record taken apart.
struct PtzCall {
  int login;
  int channel;
  int sub;
  uint32_t size;   // bytes of the record
  uint32_t code;   // host PTZ code
  uint32_t value;
  uint32_t speed;
  bool tail_zero;  // the 16 bytes after the three words are all 0
  int c;
  int d;
};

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
  // The SetConfig slot. A users record (125) that the host accepts becomes
  // the users the host serves from then on.
  int DoSetConfig(int login, uint32_t id, int channel, int sub, int a, int b, const void *buffer,
                  uint32_t size);

  // Scripted failures: SetConfig of id answers -1; the PTZ control answers
  // -1.
  void FailSetConfig(uint32_t id, bool on);
  void FailPtz(bool on);

  std::vector<SetConfigCall> set_config_calls();
  // The SetConfig calls of one configuration ID.
  std::vector<SetConfigCall> set_config_calls(uint32_t id);
  std::vector<PtzCall> ptz_calls();
  void Clear();

 private:
  void ApplyUsers(const std::vector<uint8_t> &record);

  Host &host_;
  std::mutex mutex_;
  std::set<uint32_t> fail_set_;
  bool fail_ptz_ = false;
  std::vector<SetConfigCall> set_calls_;
  std::vector<PtzCall> ptz_calls_;
};

}  // namespace simhost

#endif
