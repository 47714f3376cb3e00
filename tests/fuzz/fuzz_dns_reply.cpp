// Fuzz target: the DNS client's reply parser on arbitrary datagrams. The
// request's ID is 0x12 0x34 on the wire, as in the seed replies, so that most
// inputs get past the ID test into the question and record walk.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "QMBase/qm_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The client reads at most 512 bytes of a datagram.
  if (size > 512) size = 512;
  // An exact-size copy, so that any read past the datagram is caught.
  std::vector<unsigned char> buf(data, data + size);
  TRDNSRequest req;
  memset(&req, 0, sizeof req);
  memcpy(&req.id, "\x12\x34", 2);
  for (int first_only = 0; first_only <= 1; ++first_only) {
    unsigned char ip4[4] = {0, 0, 0, 0};
    int off = -7, rdlen = -7;
    const int r = TRDNSParseReply(&req, buf.data(), (int)buf.size(), first_only, ip4, &off,
                                  &rdlen);
    if (r < TRDNS_REPLY_REJECT || r > TRDNS_REPLY_OVERRUN) __builtin_trap();
    if (off < 0 || off > (int)size || rdlen < 0 || rdlen > 0xFFFF) __builtin_trap();
    if (r == TRDNS_REPLY_OVERRUN && off >= (int)size) __builtin_trap();
  }
  return 0;
}
