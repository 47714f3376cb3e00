#ifndef P2PTEST_KSTN_PARAM_H
#define P2PTEST_KSTN_PARAM_H

// The core's start parameters as the tests and benchmarks start it: on the
// loopback interface, with the configured TCP port, a device ID, four
// channels and sixteen sessions unless given otherwise.

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/kstn.h"

namespace p2ptest {

inline KstnInitParam KstnParam(uint16_t tcp_port, const char *device_id,
                               uint8_t max_sessions = 16, uint8_t channel_count = 4) {
  KstnInitParam p;
  memset(&p, 0, sizeof p);
  snprintf(p.ifname, sizeof p.ifname, "lo");
  p.tcp_port = tcp_port;
  p.udp_port = 59614;
  snprintf(p.device_id, sizeof p.device_id, "%s", device_id);
  p.channel_count = channel_count;
  p.flag = 0;
  p.max_sessions = max_sessions;
  return p;
}

}  // namespace p2ptest

#endif
