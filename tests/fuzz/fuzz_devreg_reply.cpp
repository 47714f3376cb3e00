// Fuzz target: the registration reply reader, and the HTTP parser that
// decides when such a reply is complete, on any bytes.
#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "QMBase/qm_http.h"
#include "services/relay/lbs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > DEVREG_REPLY_MAX - 1) size = DEVREG_REPLY_MAX - 1;
  std::vector<char> in(data, data + size);
  int shown = 1000;
  const int r = devreg_parse_reply(in.data(), (int)in.size(), &shown);
  if (r < -1 || r > 5) __builtin_trap();
  if (r >= 0 && shown != r) __builtin_trap();
  QMHttpParser p;
  std::vector<char> raw(DEVREG_REPLY_MAX);
  qmhttp_parser_init(&p, 0, nullptr, nullptr, raw.data(), (int)raw.size());
  for (size_t i = 0; i < in.size(); i += 7)
    qmhttp_feed(&p, in.data() + i, (int)(in.size() - i < 7 ? in.size() - i : 7));
  qmhttp_finish(&p);
  // The raw copy reads as the input does.
  if (devreg_parse_reply(raw.data(), p.raw_len, nullptr) != r) __builtin_trap();
  return 0;
}
