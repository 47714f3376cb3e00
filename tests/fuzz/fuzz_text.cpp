// Drives every text extractor on arbitrary bytes. The input is split at NUL
// bytes into fields (text, key or tag, a byte that picks a small size); each
// field is copied into a heap buffer of exactly its length plus the NUL, and
// every output buffer is exactly as large as the size passed with it, so
// AddressSanitizer catches any read or write past them. Results are checked
// for consistency: what fits in a large buffer must fit in one of exactly its
// length plus the NUL and be refused with one byte less.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "QMBase/qm_text.h"

namespace {

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// A NUL-terminated heap copy of exactly the text's length plus one.
struct Text {
  explicit Text(const std::string &s) : n(s.size()), p(new char[s.size() + 1]) {
    memcpy(p.get(), s.data(), s.size());
    p[n] = '\0';
  }
  char *get() const { return p.get(); }
  int size() const { return static_cast<int>(n + 1); }
  size_t n;
  std::unique_ptr<char[]> p;
};

// An output buffer of exactly size bytes (one byte when size is below 1, so
// that a write through a refused size is still caught), filled with a marker.
struct Out {
  explicit Out(int size) : n(size > 0 ? static_cast<size_t>(size) : 1), p(new char[n]) {
    memset(p.get(), 0x5A, n);
  }
  char *get() const { return p.get(); }
  bool untouched() const { return untouched_from(0); }
  bool untouched_from(size_t from) const {
    for (size_t k = from; k < n; ++k)
      if (p[k] != 0x5A) return false;
    return true;
  }
  size_t n;
  std::unique_ptr<char[]> p;
};

// Runs call(out, size) with a large buffer, then with buffers of exactly the
// result's size, one byte short, and a few small sizes.
template <typename Call>
void bounded(int large, int small, Call call) {
  Out big(large);
  int rc = call(big.get(), large);
  CHECK(rc == 1 || rc == -1);
  if (rc == 1) {
    size_t len = strlen(big.get());
    CHECK(len < static_cast<size_t>(large));
    int exact = static_cast<int>(len + 1);
    Out fit(exact);
    CHECK(call(fit.get(), exact) == 1);
    CHECK(strcmp(fit.get(), big.get()) == 0);
    Out shortby1(exact - 1);
    CHECK(call(shortby1.get(), exact - 1) == -1);
    CHECK(shortby1.untouched());
  } else {
    CHECK(big.untouched());
  }
  for (int size : {0, 1, 2, small}) {
    Out o(size);
    int r = call(o.get(), size);
    CHECK(r == 1 || r == -1);
    if (r == 1) CHECK(rc == 1 && strcmp(o.get(), big.get()) == 0);
    if (r == -1) CHECK(o.untouched());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t k = 0; k <= size; ++k) {
    if (k == size || data[k] == 0) {
      fields.emplace_back(reinterpret_cast<const char *>(data) + start, k - start);
      start = k + 1;
    }
  }
  while (fields.size() < 3) fields.emplace_back();
  Text text(fields[0]), key(fields[1]);
  const int small = fields[2].empty() ? 3 : static_cast<unsigned char>(fields[2][0]) % 32;
  const int large = text.size();  // every extracted value is a part of the text

  // Body line, into a separate buffer and in place.
  int len_out = -1;
  bounded(large, small, [&](char *out, int n) {
    int len = -7;
    int rc = TRGetHTTPContent(text.get(), out, n, &len);
    if (rc == 1) CHECK(len == static_cast<int>(strlen(out)));
    if (rc == -1) CHECK(len == -7);
    if (rc == 1) len_out = len;
    return rc;
  });
  {
    Text inplace(fields[0]);
    int len = -7;
    int rc = TRGetHTTPContent(inplace.get(), inplace.get(), inplace.size(), &len);
    CHECK((rc == 1) == (len_out >= 0));
    if (rc == 1) CHECK(len == len_out);
  }

  bounded(large, small,
          [&](char *out, int n) { return TRGetJasonValue(text.get(), key.get(), out, n); });
  bounded(large, small,
          [&](char *out, int n) { return TRGetXmlValue(text.get(), key.get(), out, n); });

  // Member removal into a separate buffer (json must stay as it is), then in
  // place with the exact size of the text.
  bounded(large, small, [&](char *out, int n) {
    Text json(fields[0]);
    int rc = TRRemoveJasonValue(json.get(), out, key.get(), n);
    CHECK(json.n == fields[0].size() && memcmp(json.get(), fields[0].data(), json.n) == 0);
    return rc;
  });
  {
    Text json(fields[0]);
    Out separate(json.size());
    int rc_sep = TRRemoveJasonValue(text.get(), separate.get(), key.get(), json.size());
    int rc = TRRemoveJasonValue(json.get(), json.get(), key.get(), json.size());
    CHECK(rc == rc_sep);
    if (rc == 1) CHECK(strcmp(json.get(), separate.get()) == 0 && strlen(json.get()) < json.n);
    if (rc == -1) CHECK(memcmp(json.get(), fields[0].data(), json.n) == 0);
  }

  // Address split: never a byte past either 256-byte output, both parts
  // terminated, and nothing written on a refusal.
  {
    Out host(TR_URL_PART_SIZE + 1), path(TR_URL_PART_SIZE + 1);
    int rc = TRLinkURLToDomainAndReq(text.get(), host.get(), path.get());
    CHECK(rc == 1 || rc == -1);
    CHECK(host.untouched_from(TR_URL_PART_SIZE) && path.untouched_from(TR_URL_PART_SIZE));
    if (rc == 1) {
      CHECK(strnlen(host.get(), TR_URL_PART_SIZE) < TR_URL_PART_SIZE);
      CHECK(strnlen(path.get(), TR_URL_PART_SIZE) < TR_URL_PART_SIZE);
    } else {
      CHECK(host.untouched() && path.untouched());
    }
  }

  // Character search over the raw bytes, NULs included.
  if (size > 0) {
    std::unique_ptr<char[]> raw(new char[size]);
    memcpy(raw.get(), data, size);
    int c = static_cast<signed char>(data[size - 1]);  // negative for bytes >= 0x80
    const char *found = TRStrFindChar(c, raw.get(), raw.get() + size);
    CHECK(found == memchr(raw.get(), c, size));
    CHECK(TRStrFindChar(c, raw.get() + size, raw.get()) == nullptr);
  }

  (void)TRAscToInt(text.get());
  (void)TRAscToInt(key.get());
  (void)TRIPv4StrToInt(text.get());
  (void)TRIPv4StrToInt(key.get());
  return 0;
}
