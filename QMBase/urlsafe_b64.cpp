// URL-safe base64. See urlsafe_b64.h for the contracts.
#include "QMBase/urlsafe_b64.h"

#include <stdint.h>

const char b64_chars[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

namespace {

// Decoding table: the value of each alphabet character, "+" and "/" as the
// standard alphabet has them, -1 for every other byte ("=" included).
struct DecodeTable {
  // Indexed by the unsigned byte value; signed char is named outright because plain char may be
  // unsigned, and then -1 would read as 255.
  signed char v[256];
  constexpr DecodeTable() : v() {
    for (int k = 0; k < 256; ++k) v[k] = -1;
    for (int k = 0; k < 26; ++k) {
      v['A' + k] = static_cast<signed char>(k);
      v['a' + k] = static_cast<signed char>(26 + k);
    }
    for (int k = 0; k < 10; ++k) v['0' + k] = static_cast<signed char>(52 + k);
    v[int{'-'}] = 62;
    v[int{'_'}] = 63;
    v[int{'+'}] = 62;
    v[int{'/'}] = 63;
  }
};
constexpr DecodeTable kDecode;

// Lengths beyond this could wrap the size computation around (breaks
// included, the output is at most 1.5 times 4/3 of the source).
constexpr size_t kMaxEncodeSource = SIZE_MAX / 8 * 3;

// Rounds up without forming a + b - 1, which could wrap for a large a: ceil_div(7, 3) is 2 + 1 =
// 3, and ceil_div(0, 3) is 0.
inline size_t ceil_div(size_t a, size_t b) { return a / b + (a % b != 0); }

inline void set_rc(int *rc_out, int rc) {
  if (rc_out) *rc_out = rc;
}

}  // namespace

size_t urlsafe_b64_encode_(const void *src, size_t src_len, char *dest, size_t dest_len,
                           int line_len, int *rc_out) {
  if (!rc_out) return 0;
  if (line_len % 4 != 0 || src_len > kMaxEncodeSource) {
    *rc_out = URLSAFE_B64_RC_INVALID_ARGUMENT;
    return 0;
  }
  // A negative multiple of 4 passes the check above and ends up here as 0, so it means no breaks.
  size_t L = line_len > 0 ? static_cast<size_t>(line_len) : 0;
  size_t size = 4 * ceil_div(src_len, 3);
  // Breaks stand between lines, so there is one fewer than there are lines: 100 source bytes give
  // 136 characters, which fill 3 lines of 64 and take 2 breaks, 140 characters in all.
  if (L > 0 && size > 0) size += 2 * (ceil_div(size, L) - 1);

  *rc_out = URLSAFE_B64_RC_OK;
  if (!dest) return size;
  if (dest_len < size) {
    *rc_out = URLSAFE_B64_RC_INSUFFICIENT_BUFFER;
    return 0;
  }
  // Tested before the null check, so an empty source may be a null pointer.
  if (src_len == 0) return 0;
  if (!src) {
    *rc_out = URLSAFE_B64_RC_INVALID_ARGUMENT;
    return 0;
  }

  const unsigned char *in = static_cast<const unsigned char *>(src);
  size_t o = 0, line = 0, k = 0;
  for (; k + 3 <= src_len; k += 3) {
    unsigned b0 = in[k], b1 = in[k + 1], b2 = in[k + 2];
    dest[o++] = b64_chars[b0 >> 2];
    dest[o++] = b64_chars[((b0 & 3) << 4) | (b1 >> 4)];
    dest[o++] = b64_chars[((b1 & 15) << 2) | (b2 >> 6)];
    dest[o++] = b64_chars[b2 & 63];
    line += 4;
    // The test against size drops the break after the last group: 48 bytes fill exactly one line
    // of 64 and get none.
    if (L > 0 && line >= L && o < size) {
      dest[o++] = '\r';
      dest[o++] = '\n';
      line = 0;
    }
  }
  size_t rest = src_len - k;
  if (rest) {
    // One byte left gives two characters and "==", two bytes give three and "=". The single byte
    // 65 splits into 16 and 16 and becomes "QQ==".
    unsigned b0 = in[k], b1 = rest == 2 ? in[k + 1] : 0;
    dest[o++] = b64_chars[b0 >> 2];
    dest[o++] = b64_chars[((b0 & 3) << 4) | (b1 >> 4)];
    dest[o++] = rest == 2 ? b64_chars[(b1 & 15) << 2] : '=';
    dest[o++] = '=';
  }
  // Equal to o here, so a length query with a null dest and the real run agree.
  return size;
}

size_t urlsafe_b64_encode(const void *src, size_t src_len, char *dest, size_t dest_len) {
  int rc;
  return urlsafe_b64_encode_(src, src_len, dest, dest_len, 0, &rc);
}

size_t urlsafe_b64_encode2(const void *src, size_t src_len, char *dest, size_t dest_len,
                           unsigned flags, int line_len, int *rc_out) {
  int rc;
  int *rcp = rc_out ? rc_out : &rc;
  // Only the low four bits count; the fixed selectors override whatever line_len the caller
  // passed.
  switch (flags & 0x0F) {
    case URLSAFE_B64_F_LINE_LEN_USE_PARAM:
      if (line_len < 0) line_len = 64;
      break;
    case URLSAFE_B64_F_NO_LINE_BREAKS:
      line_len = 0;
      break;
    case URLSAFE_B64_F_LINE_LEN_64:
      line_len = 64;
      break;
    case URLSAFE_B64_F_LINE_LEN_76:
      line_len = 76;
      break;
    default:
      *rcp = URLSAFE_B64_RC_INVALID_ARGUMENT;
      return 0;
  }
  return urlsafe_b64_encode_(src, src_len, dest, dest_len, line_len, rcp);
}

size_t urlsafe_b64_decode_(const char *src, size_t src_len, void *dest, size_t dest_size,
                           unsigned flags, const char **bad_char_out, int *rc_out) {
  // Cleared before any check, so a non-null value afterwards always points at a forbidden
  // character.
  if (bad_char_out) *bad_char_out = nullptr;
  if (!bad_char_out || !rc_out) {
    set_rc(rc_out, URLSAFE_B64_RC_INVALID_ARGUMENT);
    return 0;
  }
  *rc_out = URLSAFE_B64_RC_OK;
  // Counts every source character, skipped ones too, so it is an upper bound: "QUJD" with a line
  // break after it is 6 characters and needs room for 6 bytes, though 3 are written.
  size_t max = 3 * ceil_div(src_len, 4);
  if (!dest) return max;
  if (dest_size < max) {
    *rc_out = URLSAFE_B64_RC_INSUFFICIENT_BUFFER;
    return 0;
  }
  if (src_len == 0) return 0;
  if (!src) {
    *rc_out = URLSAFE_B64_RC_INVALID_ARGUMENT;
    return 0;
  }

  unsigned char *out = static_cast<unsigned char *>(dest);
  unsigned vals[4];
  int nv = 0;
  int pads = 0;  // "=" since the last alphabet character
  size_t o = 0;
  for (const char *p = src; p < src + src_len; ++p) {
    // Without the cast, a byte above 127 could become a negative table index where char is signed.
    unsigned char ch = static_cast<unsigned char>(*p);
    int v = kDecode.v[ch];
    if (v >= 0) {
      vals[nv++] = static_cast<unsigned>(v);
      // Only "=" at the end of a group shortens it; one followed by an alphabet character merely
      // supplies six zero bits.
      pads = 0;
    } else if (ch == '=') {
      vals[nv++] = 0;
      ++pads;
    } else if (ch == '\r' || ch == '\n') {
      continue;
    } else if (ch == '\b' || ch == '\t' || ch == '\v' || ch == ' ') {
      if (flags & URLSAFE_B64_F_STOP_ON_WHITESPACE) {
        *bad_char_out = p;
        *rc_out = URLSAFE_B64_RC_DATA_ERROR;
        return 0;
      }
      continue;
    } else {
      if (flags & URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR) {
        *bad_char_out = p;
        *rc_out = URLSAFE_B64_RC_DATA_ERROR;
        return 0;
      }
      continue;
    }
    // Values short of a full group stay unwritten at the end of the source: "QQ" yields no byte,
    // "QQ==" yields one.
    if (nv < 4) continue;
    nv = 0;
    int n = pads == 0 ? 3 : pads == 1 ? 2 : 1;
    // The four 6-bit values are packed into up to three bytes, and the cast drops the bits shifted
    // above the eighth. For "QQ==" the values 16 and 16 give 64 | 1 = 65, and n = 1 stops there.
    out[o++] = static_cast<unsigned char>((vals[0] << 2) | (vals[1] >> 4));
    if (n >= 2) out[o++] = static_cast<unsigned char>((vals[1] << 4) | (vals[2] >> 2));
    if (n >= 3) out[o++] = static_cast<unsigned char>((vals[2] << 6) | vals[3]);
    if (pads) break;
  }
  return o;
}

size_t urlsafe_b64_decode(const char *src, size_t src_len, void *dest, size_t dest_size) {
  const char *bad;
  int rc;
  return urlsafe_b64_decode_(src, src_len, dest, dest_size, 0, &bad, &rc);
}

size_t urlsafe_b64_decode2(const char *src, size_t src_len, void *dest, size_t dest_size,
                           unsigned flags, const char **bad_char_out, int *rc_out) {
  const char *bad;
  int rc;
  return urlsafe_b64_decode_(src, src_len, dest, dest_size, flags,
                             bad_char_out ? bad_char_out : &bad, rc_out ? rc_out : &rc);
}
