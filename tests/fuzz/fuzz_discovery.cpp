// Fuzz target: the answer to a datagram received on the discovery group,
// for a device whose ID is a fixed text. The device reads at most 128 bytes
// of a datagram; each input is given whole, then cut to 3 bytes and to its
// header, as exact-size copies so that any read past the bytes is caught.
// An answered search must give exactly the 72-byte reply, nothing beyond
// the reply buffer written. The packet-header readers get the same bytes.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "services/discovery/qm_packet.h"
#include "services/discovery/qmdiscovery.h"

namespace {

const char kId[] = "KSTNFUZZ00001";

void One(const uint8_t *data, size_t size) {
  std::vector<uint8_t> d(data, data + size);
  const uint8_t *p = d.empty() ? nullptr : d.data();
  const int m = qmdiscovery_match(kId, p, (int)size);
  if (m < -1 || m > 1) __builtin_trap();
  if (m == 1) {
    uint8_t reply[QMDISCOVERY_REPLY_SIZE + 8];
    memset(reply, 0xEE, sizeof reply);
    if (qmdiscovery_build_reply(kId, 1, 2, "10.0.0.1", reply, QMDISCOVERY_REPLY_SIZE) != 72)
      __builtin_trap();
    if (reply[72] != 0xEE) __builtin_trap();
  }
  PacketHeader h;
  if (unpackPacketHeader(p, (unsigned)size, &h) == 4 && size > 4) {
    // A reader given the header's length and its own buffer copies only
    // what fits; the caller bounds the length by what it received.
    uint8_t body[64];
    int len = h.length < size - 4 ? h.length : (int)(size - 4);
    int r = unpackPacketBody(p + 4, len, body, sizeof body);
    if (r != 0 && r != -1) __builtin_trap();
    if (r == 0 && len > (int)sizeof body) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > QMDISCOVERY_RECV_SIZE) size = QMDISCOVERY_RECV_SIZE;
  One(data, size);
  if (size > 3) One(data, 3);
  if (size > 4) One(data, 4);
  return 0;
}
