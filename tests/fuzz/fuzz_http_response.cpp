// Fuzz target: the shared HTTP response parser. The first input byte picks
// where the rest is cut into two feeds and whether the connection then
// closes; the body goes through the block collector in small blocks.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "QMBase/qm_http.h"

namespace {

struct Count {
  int64_t bytes = 0;
};

int count_block(void *user, const char *, int len) {
  if (len <= 0 || len > 64) __builtin_trap();
  static_cast<Count *>(user)->bytes += len;
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const unsigned ctl = data[0];
  std::vector<char> in(data + 1, data + size);  // exact size: overreads are caught
  const int n = (int)in.size();
  const int cut = n ? (int)((ctl >> 1) % (unsigned)(n + 1)) : 0;
  char block[64];
  Count count;
  QMHttpBlocks blocks;
  qmhttp_blocks_init(&blocks, block, sizeof block, count_block, &count);
  char raw[128];
  QMHttpParser p;
  qmhttp_parser_init(&p, (ctl & 0x40) ? 64 : 0, qmhttp_blocks_add, &blocks, raw, sizeof raw);
  int taken = qmhttp_feed(&p, in.data(), cut);
  taken += qmhttp_feed(&p, in.data() + cut, n - cut);
  if (taken < 0 || taken > n) __builtin_trap();
  if (taken < n && p.state != QMHTTP_DONE) __builtin_trap();
  if (ctl & 1) qmhttp_finish(&p);
  qmhttp_blocks_flush(&blocks);
  if (count.bytes != p.body_bytes) __builtin_trap();
  if (p.raw_len < 0 || p.raw_len > (int)sizeof raw - 1 || raw[p.raw_len] != '\0') __builtin_trap();
  if (p.state == QMHTTP_DONE && p.content_length >= 0 && !p.chunked && p.status >= 200 &&
      p.status != 204 && p.status != 304 && p.body_bytes != p.content_length)
    __builtin_trap();
  return 0;
}
