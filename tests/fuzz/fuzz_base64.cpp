// Drives both base64 decoders (and the RC4 + base64 decoder) on arbitrary
// bytes with output buffers of exactly the size passed, and checks that
// encoding then decoding gives the input back for both alphabets and every
// line layout. The first byte, when there is one, picks the flag bits and the
// line layout; the whole input is the data.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "QMBase/qm_codec.h"
#include "QMBase/urlsafe_b64.h"

namespace {

#define CHECK(cond)                \
  do {                             \
    if (!(cond)) __builtin_trap(); \
  } while (0)

// Heap buffer of exactly n bytes (at least one), filled with a marker.
struct Buf {
  explicit Buf(size_t size) : n(size ? size : 1), p(new unsigned char[n]) {
    memset(p.get(), 0xA5, n);
  }
  unsigned char *get() const { return p.get(); }
  char *text() const { return reinterpret_cast<char *>(p.get()); }
  bool untouched() const {
    for (size_t k = 0; k < n; ++k)
      if (p[k] != 0xA5) return false;
    return true;
  }
  size_t n;
  std::unique_ptr<unsigned char[]> p;
};

void standard_decoders(const uint8_t *data, size_t size) {
  // The input as NUL-terminated text in a buffer of exactly its size.
  Buf text(size + 1);
  memcpy(text.get(), data, size);
  text.get()[size] = 0;
  size_t len = strlen(text.text());

  Buf big(len + 1);
  int n = base64_dec(text.text(), big.get(), static_cast<int>(len + 1));
  CHECK(n >= -1 && (n < 0) == (len < 4));
  if (n < 0) {
    CHECK(len < 4 && big.untouched());
  } else {
    CHECK(len >= 4 && static_cast<size_t>(n) <= len / 4 * 3 && big.get()[n] == 0);
    Buf exact(static_cast<size_t>(n) + 1);
    CHECK(base64_dec(text.text(), exact.get(), n + 1) == n);
    CHECK(memcmp(exact.get(), big.get(), static_cast<size_t>(n) + 1) == 0);
    Buf shortby1(static_cast<size_t>(n));
    CHECK(base64_dec(text.text(), shortby1.get(), n) == -1 && shortby1.untouched());
  }

  // RC4 + base64: separate buffer of the exact size, then in place.
  const char *key = "fuzz-key";
  Buf plain(len + 1);
  int m = base64rc4_decode(text.text(), plain.text(), static_cast<int>(len + 1), key);
  CHECK(m == (n > QM_RC4B64_MAX ? -1 : n));
  if (m >= 0) {
    Buf exact(static_cast<size_t>(m) + 1);
    CHECK(base64rc4_decode(text.text(), exact.text(), m + 1, key) == m);
    CHECK(memcmp(exact.get(), plain.get(), static_cast<size_t>(m) + 1) == 0);
    Buf shortby1(static_cast<size_t>(m));
    CHECK(base64rc4_decode(text.text(), shortby1.text(), m, key) == -1 && shortby1.untouched());
    Buf inplace(len + 1);
    memcpy(inplace.get(), text.get(), len + 1);
    CHECK(base64rc4_decode(inplace.text(), inplace.text(), static_cast<int>(len + 1), key) == m);
    CHECK(memcmp(inplace.get(), plain.get(), static_cast<size_t>(m) + 1) == 0);
  }
}

void urlsafe_decoder(const uint8_t *data, size_t size, unsigned extra_flags) {
  // The raw bytes in a buffer of exactly their size (the decoder takes a length).
  std::unique_ptr<char[]> src(new char[size ? size : 1]);
  memcpy(src.get(), data, size);
  const unsigned flag_sets[] = {
      0, URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, URLSAFE_B64_F_STOP_ON_WHITESPACE,
      URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE, extra_flags};
  for (unsigned flags : flag_sets) {
    int rc = -1;
    const char *bad = src.get();
    size_t max = urlsafe_b64_decode2(src.get(), size, nullptr, 0, flags, &bad, &rc);
    CHECK(rc == 0 && bad == nullptr && max == 3 * ((size + 3) / 4));
    Buf dest(max);
    size_t got = urlsafe_b64_decode2(src.get(), size, dest.get(), max, flags, &bad, &rc);
    CHECK(rc == 0 || rc == 3);
    CHECK(got <= max);
    if (rc == 3) {
      CHECK(got == 0 && bad >= src.get() && bad < src.get() + size);
      CHECK(flags & (URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE));
    } else {
      CHECK(bad == nullptr);
    }
    if (max > 0) {
      Buf small(max - 1);
      CHECK(urlsafe_b64_decode2(src.get(), size, small.get(), max - 1, flags, nullptr, &rc) == 0);
      CHECK(rc == 1 && small.untouched());
    }
    (void)urlsafe_b64_decode2(src.get(), size, dest.get(), max, flags, nullptr, nullptr);
  }
}

void round_trips(const uint8_t *data, size_t size, unsigned layout) {
  // Standard alphabet.
  Buf text(4 * ((size + 2) / 3) + 1);
  CHECK(base64_enc(data, text.text(), static_cast<int>(size)) == 0);
  CHECK(strlen(text.text()) == text.n - 1);
  if (size > 0) {
    Buf back(size + 1);
    CHECK(base64_dec(text.text(), back.get(), static_cast<int>(size + 1)) ==
          static_cast<int>(size));
    CHECK(memcmp(back.get(), data, size) == 0);
  }

  // URL-safe alphabet with the chosen line layout.
  unsigned flags = layout % 4;
  int line_len = static_cast<int>(layout / 4 % 32) * 4;  // 0 .. 124, multiples of 4
  int rc = -1;
  size_t need = urlsafe_b64_encode2(data, size, nullptr, 0, flags, line_len, &rc);
  CHECK(rc == 0);
  Buf enc(need);
  if (need > 0) {
    Buf small(need - 1);
    CHECK(urlsafe_b64_encode2(data, size, small.text(), need - 1, flags, line_len, &rc) == 0);
    CHECK(rc == 1 && small.untouched());
  }
  CHECK(urlsafe_b64_encode2(data, size, enc.text(), need, flags, line_len, &rc) == need);
  CHECK(rc == 0);
  size_t max = 3 * ((need + 3) / 4);
  Buf back(max);
  const char *bad = nullptr;
  size_t got = urlsafe_b64_decode2(
      enc.text(), need, back.get(), max,
      URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE, &bad, &rc);
  CHECK(rc == 0 && got == size && memcmp(back.get(), data, size) == 0);

  // RC4 + base64 of the text up to the first NUL.
  size_t tlen = strnlen(reinterpret_cast<const char *>(data), size);
  if (tlen > 0 && tlen <= QM_RC4B64_MAX) {
    std::string plain(reinterpret_cast<const char *>(data), tlen);
    Buf b64(4 * ((tlen + 2) / 3) + 1);
    CHECK(rc4base64_encode(plain.c_str(), b64.text(), static_cast<int>(b64.n), "k") == 0);
    Buf out(tlen + 1);
    CHECK(base64rc4_decode(b64.text(), out.text(), static_cast<int>(tlen + 1), "k") ==
          static_cast<int>(tlen));
    CHECK(memcmp(out.get(), plain.c_str(), tlen + 1) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned pick = size ? data[0] : 0;
  standard_decoders(data, size);
  urlsafe_decoder(data, size, pick << 4);  // flag bits beyond the two stop flags too
  round_trips(data, size, pick);
  return 0;
}
