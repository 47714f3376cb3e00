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

// Starts an adapter thread (unnamed, the adapter's stack size) as a worker
// running body on the adapter object; false when it did not start.
bool StartThread(QMWorker *worker, QMWorkerBody body, CHostKestrin *kestrin);

// Little-endian 32-bit words of host records, byte by byte.
inline void HostPutLe32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}
inline uint32_t HostGetLe32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Stream formats answered to the core (live view and recorded video): the
// video defaults, and the same refined from the host's compression
// configuration and ability for stream 0 (main) or 1 (sub). A frame-rate
// option reading "FULL" asks the host's video standard (148) with login,
// channel and sub-index as given. The audio format is always the same.
void DefaultVideoFormat(_KSTN_VideoDataFormat *format);
void RefineVideoFormat(const PemoCompressionConfig &config, const PemoCompressionAbility &ability,
                       int stream, int login, int channel, int sub,
                       _KSTN_VideoDataFormat *format);
void FixedAudioFormat(_KSTN_AudioDataFormat *format);
// The same values without touching the reserved bytes.
void FixedAudioFields(_KSTN_AudioDataFormat *format);

}  // namespace pemo_host_platform_kestrin

// One adapter log line from a CHostKestrin method.
#define KLOG(fmt, ...) \
  KestrinLog(__func__, __LINE__, "HostKestrin[0x%" PRIxPTR "] " fmt, Addr(this), ##__VA_ARGS__)

#endif
