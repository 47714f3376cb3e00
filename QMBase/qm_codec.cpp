// Base64, RC4 and MD5. See qm_codec.h for the contracts.
#include "QMBase/qm_codec.h"

#include <string.h>

// All three fields are made of single bytes, so there is no padding: 256 + 1 + 1 = 258.
static_assert(sizeof(rc4_state) == 258, "rc4_state is S[256], i, j");
// The 32-bit words come before the byte array, so nothing is padded: 8 + 16 + 64 = 88.
static_assert(sizeof(md5_state) == 88, "md5_state is count[2], abcd[4], buf[64]");

const char base64_code[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                              'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
                              'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                              'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                              '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

// ---------------------------------------------------------------- base64

int base64_enc(const unsigned char *in, char *out, int len) {
  int o = 0;
  int k = 0;
  // Three bytes make four 6-bit values, high bits first. "Man" is 77, 97, 110: 77 >> 2 = 19 gives
  // T, (1 << 4) | 6 = 22 gives W, (1 << 2) | 1 = 5 gives F, 110 & 63 = 46 gives u.
  for (; k + 3 <= len; k += 3) {
    unsigned b0 = in[k], b1 = in[k + 1], b2 = in[k + 2];
    out[o++] = base64_code[b0 >> 2];
    out[o++] = base64_code[((b0 & 3) << 4) | (b1 >> 4)];
    out[o++] = base64_code[((b1 & 15) << 2) | (b2 >> 6)];
    out[o++] = base64_code[b2 & 63];
  }
  // A single byte left over fills two characters, the missing low bits being zero: 77 alone gives
  // 19 and 16, "TQ==". For len of 0 or less rest is not positive, so both branches are skipped and
  // just the NUL is written.
  int rest = len - k;
  if (rest == 1) {
    unsigned b0 = in[k];
    out[o++] = base64_code[b0 >> 2];
    out[o++] = base64_code[(b0 & 3) << 4];
    out[o++] = '=';
    out[o++] = '=';
  } else if (rest == 2) {
    unsigned b0 = in[k], b1 = in[k + 1];
    out[o++] = base64_code[b0 >> 2];
    out[o++] = base64_code[((b0 & 3) << 4) | (b1 >> 4)];
    out[o++] = base64_code[(b1 & 15) << 2];
    out[o++] = '=';
  }
  out[o] = '\0';
  return 0;
}

int base64_index(char c) {
  // The offsets 26 and 52 follow the order of base64_code, so looking up the returned value there
  // gives c back.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int base64_dec(const char *text, unsigned char *out, int out_size) {
  if (!text || !out) return -1;
  size_t groups = strlen(text) / 4;
  if (groups == 0) return -1;
  const char *last = text + 4 * (groups - 1);
  // The third character has to be tested first: a one-byte group ends in "==", so its fourth
  // character matches too.
  size_t tail = last[2] == '=' ? 1 : last[3] == '=' ? 2 : 3;
  size_t total = 3 * (groups - 1) + tail;
  // A total equal to out_size is refused as well, because the NUL needs a place: "TWE=" gives 2
  // bytes and takes an out_size of 3. The test comes before the first write, which keeps out
  // untouched on refusal.
  if (out_size <= 0 || total >= static_cast<size_t>(out_size)) return -1;

  size_t o = 0;
  for (size_t g = 0; g < groups; ++g) {
    const char *p = text + 4 * g;
    // A character outside the alphabet reads as all ones (-1); its group's
    // bytes are meaningless but well defined.
    unsigned w = static_cast<unsigned>(base64_index(p[0]));
    unsigned x = static_cast<unsigned>(base64_index(p[1]));
    unsigned y = static_cast<unsigned>(base64_index(p[2]));
    unsigned z = static_cast<unsigned>(base64_index(p[3]));
    // In the last group n stops before the first byte that would need the value of a "=", so the
    // padding does not reach the output.
    size_t n = g + 1 < groups ? 3 : tail;
    // The casts drop the bits that belong to the byte before. "TWFu" reads as 19, 22, 5, 46: 76 |
    // 1 = 77, then 352 | 1 = 353, cut to 97, then 320 | 46 = 366, cut to 110, which is "Man".
    out[o++] = static_cast<unsigned char>((w << 2) | (x >> 4));
    if (n >= 2) out[o++] = static_cast<unsigned char>((x << 4) | (y >> 2));
    if (n >= 3) out[o++] = static_cast<unsigned char>((y << 6) | z);
  }
  out[o] = '\0';
  return static_cast<int>(o);
}

// ---------------------------------------------------------------- RC4

int rc4_init(rc4_state *state, const unsigned char *key, int keylen) {
  if (!state) return -1;
  for (int k = 0; k < 256; ++k) state->S[k] = static_cast<unsigned char>(k);
  state->i = 0;
  state->j = 0;
  // An empty key would divide by zero in the key block; refuse it and leave
  // the identity permutation.
  if (!key || keylen < 1) return -1;
  unsigned j = 0;
  for (int k = 0; k < 256; ++k) {
    // The key repeats when it is shorter than 256 bytes. S is changed by swaps alone, so it keeps
    // holding every value from 0 to 255 once.
    j = (j + state->S[k] + key[k % keylen]) & 0xFF;
    unsigned char t = state->S[k];
    state->S[k] = state->S[j];
    state->S[j] = t;
  }
  return 0;
}

void rc4_crypt(rc4_state *state, const unsigned char *in, unsigned char *out, int len) {
  if (!state || len <= 0) return;
  unsigned char *S = state->S;
  unsigned i = 0, j = 0;
  for (int k = 0; k < len; ++k) {
    i = (i + 1) & 0xFF;
    j = (j + S[i]) & 0xFF;
    unsigned char t = S[i];
    S[i] = S[j];
    S[j] = t;
    // The keystream byte is picked after the swap. in[k] is read before out[k] is written, which
    // is what lets both be one buffer, and since XOR undoes itself the same routine enciphers and
    // deciphers.
    out[k] = static_cast<unsigned char>(in[k] ^ S[(S[i] + S[j]) & 0xFF]);
  }
  state->i = static_cast<unsigned char>(i);
  state->j = static_cast<unsigned char>(j);
}

int rc4_transfer(const char *key, const unsigned char *in, unsigned char *out, int len) {
  if (!key || key[0] == '\0') return -1;
  rc4_state state;
  size_t keylen = strlen(key);
  // The key schedule reads key[k mod keylen] for k below 256 only, so a key
  // longer than that is the same as its first 256 bytes.
  if (rc4_init(&state, reinterpret_cast<const unsigned char *>(key),
               static_cast<int>(keylen > 256 ? 256 : keylen)) != 0)
    return -1;
  rc4_crypt(&state, in, out, len);
  return 0;
}

int rc4base64_encode(const char *text, char *out, int out_size, const char *key) {
  if (!text || !out || !key || key[0] == '\0') return -1;
  size_t len = strlen(text);
  // This limit comes before the size arithmetic and the casts to int: it keeps the text within
  // work and the lengths far from overflow.
  if (len > QM_RC4B64_MAX) return -1;
  // Rounds up to whole groups and adds the NUL: 5 bytes need 4 * (7 / 3) + 1 = 9.
  size_t need = 4 * ((len + 2) / 3) + 1;
  if (out_size <= 0 || need > static_cast<size_t>(out_size)) return -1;
  unsigned char work[QM_RC4B64_MAX];
  // The result needs no test, as the key was found non-empty above. The text is fully read into
  // work before out is written.
  rc4_transfer(key, reinterpret_cast<const unsigned char *>(text), work, static_cast<int>(len));
  base64_enc(work, out, static_cast<int>(len));
  return 0;
}

int base64rc4_decode(const char *b64, char *out, int out_size, const char *key) {
  if (!b64 || !out || !key || key[0] == '\0') return -1;
  // One byte more than the longest text takes the decoder's NUL; anything
  // longer is refused by the decoder itself.
  unsigned char work[QM_RC4B64_MAX + 4];
  int n = base64_dec(b64, work, QM_RC4B64_MAX + 1);
  if (n < 0) return -1;
  // n equal to out_size leaves no room for the NUL. out is first written after this test.
  if (out_size <= 0 || n >= out_size) return -1;
  // Only the decoded bytes are deciphered: the keystream does not depend on
  // how far it runs, and the bytes after the NUL mean nothing.
  rc4_transfer(key, work, reinterpret_cast<unsigned char *>(out), n);
  out[n] = '\0';
  return n;
}

// ---------------------------------------------------------------- MD5

namespace {

// T[k] = floor(2^32 * |sin(k + 1)|), RFC 1321 section 3.4.
const uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Per-round rotation amounts, four per round.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// s must lie in 1 to 31, since a shift by 32 is undefined for a 32-bit value. The amounts in
// kShift run from 4 to 23.
inline uint32_t rotl(uint32_t v, unsigned s) { return (v << s) | (v >> (32 - s)); }

}  // namespace

void Torvane_md5_init(md5_state *state) {
  state->count[0] = 0;
  state->count[1] = 0;
  state->abcd[0] = 0x67452301;
  state->abcd[1] = 0xefcdab89;
  state->abcd[2] = 0x98badcfe;
  state->abcd[3] = 0x10325476;
  memset(state->buf, 0, sizeof state->buf);
}

// Runs 64 steps over a copy of the chaining words and adds the result back at the end. It leaves
// count and buf alone, so the caller keeps the bookkeeping.
void Torvane_md5_process(md5_state *state, const uint8_t *block) {
  uint32_t X[16];
  for (int k = 0; k < 16; ++k) {
    // Words are little-endian whatever the host's byte order.
    X[k] = static_cast<uint32_t>(block[4 * k]) | static_cast<uint32_t>(block[4 * k + 1]) << 8 |
           static_cast<uint32_t>(block[4 * k + 2]) << 16 |
           static_cast<uint32_t>(block[4 * k + 3]) << 24;
  }
  uint32_t a = state->abcd[0], b = state->abcd[1], c = state->abcd[2], d = state->abcd[3];
  for (int k = 0; k < 64; ++k) {
    uint32_t f;
    int g;
    // Four rounds of 16 steps, each with its own mixing function and its own order of reading X.
    // Step 17 reads word (85 + 1) % 16 = 6, step 33 word (99 + 5) % 16 = 8, step 49 word 343 % 16
    // = 7.
    switch (k / 16) {
      case 0:
        f = (b & c) | (~b & d);
        g = k;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * k + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * k + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * k) % 16;
        break;
    }
    uint32_t next = b + rotl(a + f + kT[k] + X[g], kShift[k / 16][k % 4]);
    // The four words move along by one place. next has to be computed first because it uses the
    // old a, b, c and d.
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state->abcd[0] += a;
  state->abcd[1] += b;
  state->abcd[2] += c;
  state->abcd[3] += d;
}

// Counts the new bits, tops up a partial block, compresses whole blocks straight from data and
// keeps the tail in buf. Between calls buf holds fewer than 64 waiting bytes, and their number is
// derived from count.
void Torvane_md5_append(md5_state *state, const uint8_t *data, int len) {
  if (!state || !data || len <= 0) return;
  // Taken before count changes: this is the fill level left by the earlier calls.
  size_t used = (state->count[0] >> 3) & 63;
  // The length in bits may pass 32 bits. For len 2^29 the low part is 0 and len >> 29 adds 1 to
  // the high word; a low sum smaller than what was added shows a carry.
  uint32_t bits_low = static_cast<uint32_t>(len) << 3;
  state->count[1] += static_cast<uint32_t>(len) >> 29;
  state->count[0] += bits_low;
  if (state->count[0] < bits_low) ++state->count[1];

  size_t left = static_cast<size_t>(len);
  if (used) {
    size_t take = 64 - used;
    if (take > left) take = left;
    memcpy(state->buf + used, data, take);
    data += take;
    left -= take;
    if (used + take < 64) return;
    Torvane_md5_process(state, state->buf);
  }
  for (; left >= 64; left -= 64, data += 64) Torvane_md5_process(state, data);
  // buf is empty at this point, so the tail goes to its start.
  if (left) memcpy(state->buf, data, left);
}

// Works on the state itself, so another message needs Torvane_md5_init first.
void Torvane_md5_finish(md5_state *state, uint8_t digest[16]) {
  uint8_t length[8];
  // The length is saved before the padding, because Torvane_md5_append counts the padding bytes
  // too.
  for (int k = 0; k < 8; ++k)
    length[k] = static_cast<uint8_t>(state->count[k / 4] >> (8 * (k % 4)));
  // 0x80, then zeros up to 56 bytes modulo 64, then the 64-bit bit count.
  static const uint8_t pad[64] = {0x80};
  size_t used = (state->count[0] >> 3) & 63;
  // At least one padding byte is needed for the 0x80. With 3 bytes used it takes 53; with 56 used
  // it takes 64, which spills into one more block. The 8 length bytes then complete a block, so
  // nothing stays in buf.
  size_t pad_len = used < 56 ? 56 - used : 120 - used;
  Torvane_md5_append(state, pad, static_cast<int>(pad_len));
  Torvane_md5_append(state, length, 8);
  for (int k = 0; k < 16; ++k)
    digest[k] = static_cast<uint8_t>(state->abcd[k / 4] >> (8 * (k % 4)));
}

char *swap_bytes(char *a, char *b) {
  char t = *a;
  *a = *b;
  *b = t;
  return a;
}
