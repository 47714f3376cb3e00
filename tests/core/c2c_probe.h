#ifndef P2PTEST_C2C_PROBE_H
#define P2PTEST_C2C_PROBE_H

// Reads of the core's mailbox, under its slot mutex, for the tests that
// watch the slots.

#include <string.h>

#include "core/qm_c2c.h"

namespace c2cprobe {

// Runs f on the mailbox under its slot mutex; false without a mailbox.
template <typename F>
bool WithMailbox(F f) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return false;
  CallToCom_Instance(QM_OP_LOCK, nullptr);
  f(*mb);
  CallToCom_Instance(QM_OP_UNLOCK, nullptr);
  return true;
}

// A copy of the owner's slot (state C2C_FREE when it has none).
inline C2CSlot SlotOf(int owner) {
  C2CSlot out;
  memset(&out, 0, sizeof out);
  WithMailbox([&](const C2CMailbox &mb) {
    for (const C2CSlot &s : mb.slots)
      if (s.state != C2C_FREE && s.owner == owner) out = s;
  });
  return out;
}

// The used count; -1 without a mailbox.
inline int Used() {
  int n = -1;
  WithMailbox([&](const C2CMailbox &mb) { n = mb.used; });
  return n;
}

// Slots whose request the worker has not answered yet (queued or taken);
// -1 without a mailbox.
inline int Pending() {
  int n = -1;
  WithMailbox([&](const C2CMailbox &mb) {
    n = 0;
    for (const C2CSlot &s : mb.slots)
      if (s.state == C2C_QUEUED || s.state == C2C_TAKEN) ++n;
  });
  return n;
}

}  // namespace c2cprobe

#endif
