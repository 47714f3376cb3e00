#ifndef ADAPTER_HOST_KESTRIN_PRIV_H
#define ADAPTER_HOST_KESTRIN_PRIV_H

// What the adapter's source files share and nobody outside the adapter uses.

#include <inttypes.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "adapter/host_kestrin.h"

namespace pemo_host_platform_kestrin {

// One pass of the monitor and replay threads while idle.
const int kIdlePassMs = 40;
// Stack of every adapter thread.
const size_t kStackSize = 1024 * 1024;
// The talk block under construction: 24-byte header, then the samples.
const size_t kTalkBufferSize = 5120;
const uint16_t kTalkFillEmpty = 24;
// Work buffer of the live audio transcoding.
const size_t kAudioBufferSize = 640;

// The object's address as the log lines show it, whole on every build.
inline uintptr_t Addr(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// A joinable thread with the adapter's stack size; false when it did not start.
bool StartThread(pthread_t *thread, void *(*entry)(void *), void *arg);

}  // namespace pemo_host_platform_kestrin

// One adapter log line from a CHostKestrin method.
#define KLOG(fmt, ...) \
  KestrinLog(__func__, __LINE__, "HostKestrin[0x%" PRIxPTR "] " fmt, Addr(this), ##__VA_ARGS__)

#endif
