// Fuzz target: the balancing reply reader, on any bytes as received (the
// length word, then what would be RC4 under the default key).
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "services/relay/lbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > LBS_REPLY_MAX) size = LBS_REPLY_MAX;
  std::vector<unsigned char> in(data, data + size);
  char host[64];
  memset(host, 'Z', sizeof host);
  long port = -7;
  const int r = lbs_parse_reply(in.data(), (int)in.size(), host, sizeof host, &port);
  if (r < 0 || r > 2) __builtin_trap();
  if (r == 1 && memchr(host, '\0', sizeof host) == nullptr) __builtin_trap();
  if (r != 1 && port != -7) __builtin_trap();
  for (int len = -1; len <= (int)size && len < 64; ++len) {
    const int c = findcolon(reinterpret_cast<const char *>(in.data()), len);
    if (c < -1 || c >= (len < 0 ? 0 : len)) __builtin_trap();
  }
  return 0;
}
