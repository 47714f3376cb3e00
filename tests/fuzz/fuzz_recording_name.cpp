// Drives the recording-name parser on arbitrary bytes (a client names the
// recording it wants to play). The input is copied into a heap buffer of
// exactly its length plus the NUL, so AddressSanitizer catches any read past
// it. A name that parses must print back into one that parses to the same
// fields; a name printed from the parsed fields of a canonical name is that
// name again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "adapter/host_kestrin.h"

namespace {

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

using pemo_host_platform_kestrin::CHostKestrin;

bool Same(const _tagPemoHostMgrLibTime &a, const _tagPemoHostMgrLibTime &b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<char[]> name(new char[size + 1]);
  memcpy(name.get(), data, size);
  name[size] = '\0';
  int channel = -7;
  _tagPemoHostMgrLibTime a, b;
  memset(&a, 0x5A, sizeof a);
  memset(&b, 0x5A, sizeof b);
  if (!CHostKestrin::ParseRecordingName(name.get(), &channel, &a, &b)) {
    CHECK(channel == -7);
    return 0;
  }
  CHECK(channel >= 0 && channel <= 99);
  char printed[260];
  CHostKestrin::PrintRecordingName(printed, sizeof printed, channel, a, b);
  int channel2 = -1;
  _tagPemoHostMgrLibTime a2, b2;
  CHECK(CHostKestrin::ParseRecordingName(printed, &channel2, &a2, &b2));
  CHECK(channel2 == channel && Same(a, a2) && Same(b, b2));
  char again[260];
  CHostKestrin::PrintRecordingName(again, sizeof again, channel2, a2, b2);
  CHECK(strcmp(printed, again) == 0);
  // The times of any parsed name convert without fault.
  _tagPemoHostMgrLibTime copy = a;
  uint32_t s = CHostKestrin::MakeTime(&copy);
  _tagPemoHostMgrLibTime back;
  CHostKestrin::LocalTime(s, &back, a.zone);
  return 0;
}
