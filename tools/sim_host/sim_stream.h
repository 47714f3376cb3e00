#ifndef TOOLS_SIM_HOST_SIM_STREAM_H
#define TOOLS_SIM_HOST_SIM_STREAM_H

// Part of the simulated host: live stream buffers delivering synthetic or file-backed frames and audio.

#include "adapter/host_types.h"

namespace simhost {

class Host;

class Streams {
 public:
  explicit Streams(Host &host);
  ~Streams();
  Streams(const Streams &) = delete;
  Streams &operator=(const Streams &) = delete;

  // Puts this part's device functions into a fresh table.
  void Install(_tagPemoHostMgrDevFxns &table);

 private:
  [[maybe_unused]] Host &host_;
};

}  // namespace simhost

#endif
