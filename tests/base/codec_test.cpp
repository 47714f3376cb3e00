// Standard base64, RC4 and MD5; base64 of both alphabets and MD5 against
// Python as an independent oracle.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "QMBase/qm_codec.h"
#include "QMBase/urlsafe_b64.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Two lower-case digits per byte, high half first, so 0xBB becomes "bb". The digests and
// ciphertexts in the cases below are written the same way and compared as text.
std::string to_hex(const unsigned char *p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t k = 0; k < n; ++k) {
    s += digits[p[k] >> 4];
    s += digits[p[k] & 15];
  }
  return s;
}

// Takes the characters alone, without a terminating NUL: "abc" gives 3 bytes and "" gives an empty
// vector.
Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

// The buffer has exactly the encoded length and the NUL: 4 characters for every started group of 3
// bytes, so 4 input bytes need 4 * (6 / 3) + 1 = 9.
std::string enc(const Bytes &in) {
  std::vector<char> out(4 * ((in.size() + 2) / 3) + 1, '#');
  EXPECT_EQ(base64_enc(in.data(), out.data(), static_cast<int>(in.size())), 0);
  // The last element began as '#', so this holds only if the encoder put its terminator at exactly
  // the computed place.
  EXPECT_EQ(out.back(), '\0');
  return std::string(out.data());
}

// Hashes the whole input in one append. The tests that feed the same data in pieces use this
// digest as their reference.
std::string md5_hex(const Bytes &in) {
  md5_state st;
  Torvane_md5_init(&st);
  Torvane_md5_append(&st, in.data(), static_cast<int>(in.size()));
  uint8_t d[16];
  Torvane_md5_finish(&st, d);
  return to_hex(d, 16);
}

// Textbook RC4 (key schedule, then the keystream over one run), written out
// here independently of the library.
Bytes textbook_rc4(const Bytes &key, const Bytes &data) {
  // The key must not be empty, because its size is a divisor below. The key index wraps for short
  // keys, and of a key longer than 256 bytes only the first 256 take part.
  unsigned char S[256];
  for (int k = 0; k < 256; ++k) S[k] = static_cast<unsigned char>(k);
  for (int k = 0, j = 0; k < 256; ++k) {
    j = (j + S[k] + key[k % key.size()]) % 256;
    std::swap(S[k], S[j]);
  }
  Bytes out;
  // Both indices start at 0 and i moves before it is used, so the first keystream byte comes from
  // a swap with S[1].
  for (size_t n = 0, i = 0, j = 0; n < data.size(); ++n) {
    i = (i + 1) % 256;
    j = (j + S[i]) % 256;
    std::swap(S[i], S[j]);
    out.push_back(static_cast<unsigned char>(data[n] ^ S[(S[i] + S[j]) % 256]));
  }
  return out;
}

// Sets up a fresh state on each call, so the keystream starts from the beginning. A caller that
// needs a second run on the same state has to call rc4_crypt itself.
Bytes rc4_once(const Bytes &key, const Bytes &data) {
  rc4_state st;
  EXPECT_EQ(rc4_init(&st, key.data(), static_cast<int>(key.size())), 0);
  Bytes out(data.size());
  rc4_crypt(&st, data.data(), out.data(), static_cast<int>(data.size()));
  return out;
}

// ---------------------------------------------------------------- layouts and table

TEST(CodecLayout, RecordsHaveTheirFixedLayout) {
  // 256 bytes of S and one byte each for i and j make 258, so the record has no padding. Other
  // tests rely on that when they compare whole states with memcmp.
  EXPECT_EQ(sizeof(rc4_state), 258u);
  EXPECT_EQ(offsetof(rc4_state, S), 0u);
  EXPECT_EQ(offsetof(rc4_state, i), 256u);
  EXPECT_EQ(offsetof(rc4_state, j), 257u);
  // The sizes add up as 8 bytes of count, 16 of abcd and a 64-byte block in buf: 8 + 16 + 64 = 88.
  EXPECT_EQ(sizeof(md5_state), 88u);
  EXPECT_EQ(offsetof(md5_state, count), 0u);
  EXPECT_EQ(offsetof(md5_state, abcd), 8u);
  EXPECT_EQ(offsetof(md5_state, buf), 24u);
}

TEST(Base64, AlphabetAndIndex) {
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // A size of 64 means the table carries no terminating NUL, so it must be compared by length and
  // never treated as a C string.
  EXPECT_EQ(sizeof base64_code, 64u);
  EXPECT_EQ(0, memcmp(base64_code, alphabet, 64));
  int valid = 0;
  for (int c = 0; c < 256; ++c) {
    // Where char is signed, the cast turns 128 to 255 into negative values, so the lookup is also
    // tried with negative characters.
    int v = base64_index(static_cast<char>(c));
    const char *at = static_cast<const char *>(memchr(alphabet, c, 64));
    if (at && c != 0) {
      // The position in the alphabet is the expected value, for example 26 for 'a' and 63 for '/'.
      EXPECT_EQ(v, at - alphabet) << c;
      ++valid;
    } else {
      EXPECT_EQ(v, -1) << c;
    }
  }
  EXPECT_EQ(valid, 64);
}

// ---------------------------------------------------------------- base64

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char *plain, *b64;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(enc(bytes_of(c.plain)), c.b64);
    // The empty text encodes to nothing, and the decoder answers -1 for input shorter than one
    // group, so there is no round trip to check.
    if (!*c.b64) continue;
    unsigned char out[16];
    memset(out, '#', sizeof out);
    ASSERT_EQ(base64_dec(c.b64, out, sizeof out), static_cast<int>(strlen(c.plain)));
    EXPECT_EQ(0, memcmp(out, c.plain, strlen(c.plain) + 1));  // with the NUL
  }
}

TEST(Base64, EncodeEdgeCases) {
  EXPECT_EQ(enc(bytes_of("abc")), "YWJj");
  EXPECT_EQ(enc(bytes_of("ab")), "YWI=");
  EXPECT_EQ(enc(bytes_of("a")), "YQ==");
  EXPECT_EQ(enc(Bytes{0x41, 0x00}), "QQA=");  // third character A, not a pad
  EXPECT_EQ(enc(Bytes{0x00}), "AA==");
  // The bits regroup as 111110 111111 111111 111110, that is 62, 63, 63, 62, which covers the two
  // alphabet characters that are neither letters nor digits.
  EXPECT_EQ(enc(Bytes{0xFB, 0xFF, 0xFE}), "+//+");
  // The first three bytes give "////". The fourth is left alone and splits into 63 and 48, which
  // are '/' and 'w', followed by two pads.
  EXPECT_EQ(enc(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), "/////w==");
  char out[4] = {'#', '#', '#', '#'};
  // A length of zero or less is not an error: the encoder needs no input pointer, returns 0 and
  // still terminates the output. The mark is put back so that the second call has to write the NUL
  // itself.
  EXPECT_EQ(base64_enc(nullptr, out, 0), 0);
  EXPECT_EQ(out[0], '\0');
  out[0] = '#';
  EXPECT_EQ(base64_enc(nullptr, out, -3), 0);
  EXPECT_EQ(out[0], '\0');
}

TEST(Base64, DecodeCases) {
  struct Case {
    const char *text;
    // The number of decoded bytes, or -1 when the text is refused.
    int rc;
    const char *hex;  // decoded bytes
  } cases[] = {
      {"YWI=", 2, "6162"},     {"YQ==", 1, "61"},
      {"YWJj\n", 3, "616263"},                     // the fifth character is ignored
      {"YWJjZA", 3, "616263"},                     // so is an unfinished group
      {"QQA=", 2, "4100"},     {"QQ=A", 1, "41"},  // a "=" third gives one byte
      {"+//+", 3, "fbfffe"},   {"////", 3, "ffffff"},
      {"AAAA", 3, "000000"},   {"", -1, ""},  // shorter than one group
      {"Y", -1, ""},           {"YWJ", -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char out[16];
    memset(out, '#', sizeof out);
    ASSERT_EQ(base64_dec(c.text, out, sizeof out), c.rc);
    if (c.rc < 0) {
      // A refused text must leave the output alone. The loop moves on here because -1 can serve
      // neither as a length nor as an index below.
      EXPECT_EQ(out[0], '#');
      continue;
    }
    EXPECT_EQ(to_hex(out, static_cast<size_t>(c.rc)), std::string(c.hex).substr(0, 2 * c.rc));
    // The NUL comes after the counted bytes. Decoded data may hold zero bytes of its own, as
    // "QQA=" does, so only the return value tells the length.
    EXPECT_EQ(out[c.rc], '\0');
  }
}

TEST(Base64, PadsCountOnlyInTheLastGroup) {
  // The pads of the first group make its bytes meaningless, not fewer.
  unsigned char out[8];
  // The first group still takes up three bytes, so the second begins at out + 3. Comparing four
  // bytes there includes the NUL after "abc".
  ASSERT_EQ(base64_dec("YQ==YWJj", out, sizeof out), 6);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(0, memcmp(out + 3, "abc", 4));
}

TEST(Base64, DecodeOfForeignCharactersStaysInBounds) {
  // Characters outside the alphabet give meaningless bytes but the count and
  // the bounds hold.
  const char *texts[] = {"Y*Jj", "****", "\xff\xfe\xfd\xfc", "====", "=AAA====", "-_-_"};
  for (const char *t : texts) {
    SCOPED_TRACE(t);
    size_t groups = strlen(t) / 4;
    const char *last = t + 4 * (groups - 1);
    // Only the last group decides how many bytes are missing, and a pad in third place outranks
    // the fourth. "=AAA====" has two groups and gives 3 + 1 = 4, while "Y*Jj" gives 3.
    int want = static_cast<int>(3 * (groups - 1) + (last[2] == '=' ? 1 : last[3] == '=' ? 2 : 3));
    // Sized to the byte, so a write past the NUL would leave the vector, where a memory checker
    // can see it.
    std::vector<unsigned char> out(static_cast<size_t>(want) + 1);
    EXPECT_EQ(base64_dec(t, out.data(), static_cast<int>(out.size())), want);
    EXPECT_EQ(out.back(), '\0');
  }
}

TEST(Base64, DecodeOutputSizeBounds) {
  // "Zm9vYmE=" decodes to 5 bytes and needs 6 with the NUL.
  struct Case {
    int size;
    int rc;
  } cases[] = {{6, 5}, {7, 5}, {5, -1}, {1, -1}, {0, -1}, {-1, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    // At least one element is allocated even for sizes 0 and -1, so that the refusal comes from
    // the size passed and not from a null pointer.
    std::vector<unsigned char> out(c.size > 0 ? static_cast<size_t>(c.size) : 1, '#');
    EXPECT_EQ(base64_dec("Zm9vYmE=", out.data(), c.size), c.rc);
    if (c.rc < 0) {
      // Too small a size is refused as a whole. At size 5 the five bytes would fit without their
      // NUL, yet nothing may be written.
      for (unsigned char b : out) EXPECT_EQ(b, '#');
    } else {
      EXPECT_EQ(0, memcmp(out.data(), "fooba", 6));
    }
  }
  unsigned char out[8];
  EXPECT_EQ(base64_dec(nullptr, out, 8), -1);
  EXPECT_EQ(base64_dec("Zm9v", nullptr, 8), -1);
}

TEST(Base64, RoundTripOfEveryByteValue) {
  Bytes all(256);
  for (int k = 0; k < 256; ++k) all[k] = static_cast<unsigned char>(k);
  // The lengths run 1, 18, 35 and so on up to 256. They leave remainders 1, 0 and 2 when divided
  // by 3, so each padding form occurs, and the last length holds every byte value.
  for (size_t n = 1; n <= all.size(); n += 17) {
    SCOPED_TRACE(n);
    Bytes in(all.begin(), all.begin() + static_cast<long>(n));
    std::string text = enc(in);
    Bytes out(n + 1);
    ASSERT_EQ(base64_dec(text.c_str(), out.data(), static_cast<int>(out.size())),
              static_cast<int>(n));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), in);
  }
}

// ---------------------------------------------------------------- RC4

TEST(Rc4, PublishedVectors) {
  struct Case {
    const char *key, *plain, *cipher_hex;
  } cases[] = {
      {"Key", "Plaintext", "bbf316e8d940af0ad3"},
      {"Wiki", "pedia", "1021bf0420"},
      {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key);
    // The plaintext goes in without its NUL, so "pedia" gives 5 bytes and 10 hex digits.
    Bytes out = rc4_once(bytes_of(c.key), bytes_of(c.plain));
    EXPECT_EQ(to_hex(out.data(), out.size()), c.cipher_hex);
    // rc4_transfer is the same one-shot RC4 with a text key.
    Bytes out2(strlen(c.plain));
    EXPECT_EQ(rc4_transfer(c.key, reinterpret_cast<const unsigned char *>(c.plain), out2.data(),
                           static_cast<int>(out2.size())),
              0);
    EXPECT_EQ(out2, out);
  }
}

TEST(Rc4, Rfc6229FortyBitKey) {
  // Keystream of key 0x0102030405 at the offsets of RFC 6229's table.
  struct Case {
    size_t offset;
    const char *hex;
  } cases[] = {
      {0, "b2396305f03dc027ccc3524a0a1118a8"},    {16, "6982944f18fc82d589c403a47a0d0919"},
      {240, "28cb1132c96ce286421dcaadb8b69eae"},  {256, "1cfcf62b03eddb641d77dfcf7f8d8c93"},
      {4080, "068326a2118416d21f9d04b2cd1ca050"}, {4096, "ff25b58995996707e51fbdf08b34d875"},
  };
  // Enciphering zeros yields the keystream itself, since x ^ 0 is x. The length 4112 is 4096 + 16,
  // just enough for the last row.
  Bytes zeros(4112, 0);
  Bytes ks = rc4_once(Bytes{1, 2, 3, 4, 5}, zeros);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(to_hex(ks.data() + c.offset, 16), c.hex);
  }
}

TEST(Rc4, InPlaceAndZeroLength) {
  Bytes key = bytes_of("Key");
  rc4_state st;
  ASSERT_EQ(rc4_init(&st, key.data(), 3), 0);
  unsigned char buf[] = "Plaintext";
  // Input and output are the same buffer, so each byte must be read before it is overwritten. The
  // length 9 leaves out the NUL of the literal.
  rc4_crypt(&st, buf, buf, 9);
  EXPECT_EQ(to_hex(buf, 9), "bbf316e8d940af0ad3");

  ASSERT_EQ(rc4_init(&st, key.data(), 3), 0);
  // A copy of the whole state, to show that a length of zero or less neither writes output nor
  // moves the keystream on.
  rc4_state before = st;
  unsigned char out = '#';
  rc4_crypt(&st, buf, &out, 0);
  rc4_crypt(&st, buf, &out, -4);
  EXPECT_EQ(out, '#');
  EXPECT_EQ(0, memcmp(&before, &st, sizeof st));
}

// Each rc4_crypt call starts i and j at 0 but goes on with the permutation the last call left. A
// message split over two calls therefore differs from the same message in one call, and both ends
// must split it alike.
TEST(Rc4, SecondCallRestartsIAndJButKeepsS) {
  Bytes key = bytes_of("Key");
  rc4_state st;
  ASSERT_EQ(rc4_init(&st, key.data(), 3), 0);
  Bytes zeros(16, 0), first(16), second(16);
  rc4_crypt(&st, zeros.data(), first.data(), 16);
  rc4_crypt(&st, zeros.data(), second.data(), 16);

  Bytes standard = textbook_rc4(key, Bytes(32, 0));
  EXPECT_EQ(first, Bytes(standard.begin(), standard.begin() + 16));
  // A state that carried on as standard RC4 does would give exactly these bytes, so the inequality
  // pins the restart.
  EXPECT_NE(second, Bytes(standard.begin() + 16, standard.end()));

  // Model: the permutation left by the first run, with i and j from 0.
  unsigned char S[256];
  for (int k = 0; k < 256; ++k) S[k] = static_cast<unsigned char>(k);
  for (int k = 0, j = 0; k < 256; ++k) {
    j = (j + S[k] + key[k % 3]) % 256;
    std::swap(S[k], S[j]);
  }
  Bytes model;
  // S lives outside this loop and carries over, while i and j are declared inside it and begin
  // again at 0 in the second run.
  for (int run = 0; run < 2; ++run) {
    for (int n = 0, i = 0, j = 0; n < 16; ++n) {
      i = (i + 1) % 256;
      j = (j + S[i]) % 256;
      std::swap(S[i], S[j]);
      model.push_back(S[(S[i] + S[j]) % 256]);
    }
  }
  // The model's first 16 bytes belong to the first run and are skipped.
  EXPECT_EQ(second, Bytes(model.begin() + 16, model.end()));
}

TEST(Rc4, EmptyKeyIsRefused) {
  unsigned char key[1] = {7};
  struct Case {
    const unsigned char *key;
    int keylen;
  } cases[] = {{key, 0}, {key, -1}, {nullptr, 5}, {nullptr, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.keylen);
    rc4_state st;
    // The fill makes sure that the values checked below were written by the refused call. Even
    // then rc4_init leaves a defined state: S in ascending order, with i and j at 0.
    memset(&st, 0xAA, sizeof st);
    EXPECT_EQ(rc4_init(&st, c.key, c.keylen), -1);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(st.S[k], k);
    EXPECT_EQ(st.i, 0);
    EXPECT_EQ(st.j, 0);
  }
  EXPECT_EQ(rc4_init(nullptr, key, 1), -1);

  // The output starts as 9s, so a refusal that had already written something would show.
  unsigned char in[4] = {1, 2, 3, 4}, out[4] = {9, 9, 9, 9};
  EXPECT_EQ(rc4_transfer("", in, out, 4), -1);
  EXPECT_EQ(rc4_transfer(nullptr, in, out, 4), -1);
  for (unsigned char b : out) EXPECT_EQ(b, 9);
}

TEST(Rc4, MatchesTextbookRc4OnRandomInput) {
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // comes back on the next run.
  std::mt19937 rng(4321);
  for (int round = 0; round < 200; ++round) {
    // Keys have 1 to 300 bytes: never empty, which rc4_init refuses, and sometimes longer than the
    // 256 steps of the key schedule. The data may be empty.
    Bytes key(1 + rng() % 300), data(rng() % 600);
    for (auto &b : key) b = static_cast<unsigned char>(rng());
    for (auto &b : data) b = static_cast<unsigned char>(rng());
    ASSERT_EQ(rc4_once(key, data), textbook_rc4(key, data)) << "round " << round;
  }
}

// ---------------------------------------------------------------- RC4 + base64

TEST(Rc4Base64, EncodeKnownValueAndDecodeInPlace) {
  char out[32];
  ASSERT_EQ(rc4base64_encode("Plaintext", out, sizeof out, "Key"), 0);
  // base64 of bb f3 16 e8 d9 40 af 0a d3
  EXPECT_STREQ(out, "u/MW6NlArwrT");
  // The one caller decodes in place.
  EXPECT_EQ(base64rc4_decode(out, out, sizeof out, "Key"), 9);
  EXPECT_STREQ(out, "Plaintext");
}

TEST(Rc4Base64, RoundTripsUpToTheWorkBufferSize) {
  std::mt19937 rng(99);
  // 4096 is the longest text accepted. 4095 is 3 * 1365 and ends on a full group, while 4096
  // leaves one byte over and needs 4 * 1366 + 1 = 5465 characters with the NUL.
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{100}, size_t{4095}, size_t{4096}}) {
    SCOPED_TRACE(n);
    std::string text(n, 'x');
    // The characters run from '!' (33) to 'z' (122), so no NUL can cut the text short when it is
    // passed as a C string.
    for (auto &ch : text) ch = static_cast<char>('!' + rng() % 90);
    size_t b64_size = 4 * ((n + 2) / 3) + 1;
    std::vector<char> b64(b64_size, '#');
    ASSERT_EQ(rc4base64_encode(text.c_str(), b64.data(), static_cast<int>(b64_size), "k3y"), 0);
    EXPECT_EQ(strlen(b64.data()), b64_size - 1);
    if (n == 0) continue;  // the empty text has no group to decode
    std::vector<char> back(n + 1, '#');
    ASSERT_EQ(base64rc4_decode(b64.data(), back.data(), static_cast<int>(n + 1), "k3y"),
              static_cast<int>(n));
    EXPECT_EQ(std::string(back.data()), text);
  }
}

TEST(Rc4Base64, EncodeRefusals) {
  std::string too_long(4097, 'a');
  // 4097 bytes would need 5465 characters with the NUL, which fits in 8192, so the refusal comes
  // from the length of the text and not from the output size.
  std::vector<char> big(8192, '#');
  EXPECT_EQ(rc4base64_encode(too_long.c_str(), big.data(), 8192, "k"), -1);
  EXPECT_EQ(big[0], '#');
  // "abcd" needs 8 characters and the NUL.
  char out[9];
  memset(out, '#', sizeof out);
  EXPECT_EQ(rc4base64_encode("abcd", out, 8, "k"), -1);
  EXPECT_EQ(out[0], '#');
  EXPECT_EQ(rc4base64_encode("abcd", out, 9, ""), -1);
  EXPECT_EQ(rc4base64_encode("abcd", out, 9, nullptr), -1);
  EXPECT_EQ(rc4base64_encode(nullptr, out, 9, "k"), -1);
  EXPECT_EQ(out[0], '#');
  // The same text and size now succeed, which shows that the refusals above came from the bad key
  // or the null text.
  EXPECT_EQ(rc4base64_encode("abcd", out, 9, "k"), 0);
}

TEST(Rc4Base64, DecodeRefusals) {
  char enc5[16];
  ASSERT_EQ(rc4base64_encode("hello", enc5, sizeof enc5, "k"), 0);
  struct Case {
    const char *b64;
    int out_size;
    const char *key;
    int rc;
  } cases[] = {
      {enc5, 6, "k", 5},   // exact: 5 bytes and the NUL
      {enc5, 5, "k", -1},  // one short
      {enc5, 0, "k", -1},     {enc5, 6, "", -1},
      {enc5, 6, nullptr, -1}, {"abc", 6, "k", -1},  // shorter than a group
      {"", 6, "k", -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.b64 << " size " << c.out_size);
    // The vector always holds 8 bytes, whatever size the case passes, so the whole of it can be
    // checked after a refusal.
    std::vector<char> out(8, '#');
    EXPECT_EQ(base64rc4_decode(c.b64, out.data(), c.out_size, c.key), c.rc);
    if (c.rc < 0)
      for (char b : out) EXPECT_EQ(b, '#');
    else
      EXPECT_STREQ(out.data(), "hello");
  }
}

TEST(Rc4Base64, DecodeRefusesMoreThanTheWorkBuffer) {
  // 4097 decoded bytes: base64 of 4097 zero bytes.
  Bytes zeros(4097, 0);
  std::string b64 = enc(zeros);
  std::vector<char> out(8192, '#');
  EXPECT_EQ(base64rc4_decode(b64.c_str(), out.data(), 8192, "k"), -1);
  EXPECT_EQ(out[0], '#');
  // 4096 decoded bytes fit, and the deciphered bytes are RC4 of the decoded ones.
  Bytes ones(4096, 0x31);
  std::string b64b = enc(ones);
  // The size passed is an exact fit of 4096 bytes and the NUL, although the vector is larger, so a
  // write past the limit can be seen at index 4097.
  ASSERT_EQ(base64rc4_decode(b64b.c_str(), out.data(), 4097, "k"), 4096);
  // RC4 enciphers and deciphers by the same XOR, so the textbook routine gives the expected
  // plaintext directly.
  Bytes want = textbook_rc4(bytes_of("k"), ones);
  EXPECT_EQ(0, memcmp(out.data(), want.data(), 4096));
  EXPECT_EQ(out[4096], '\0');
  EXPECT_EQ(out[4097], '#');  // nothing beyond the NUL is written
}

// ---------------------------------------------------------------- MD5

const struct {
  // Used twice: hashed whole, and split at every position in the pieces test.
  const char *text, *digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321TestSuite) {
  for (const auto &c : kRfc1321) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(md5_hex(bytes_of(c.text)), c.digest);
  }
}

TEST(Md5, MillionAs) {
  // A million is 15625 * 64, so the data ends exactly on a block boundary and the padding needs a
  // block of its own.
  Bytes a(1000000, 'a');
  EXPECT_EQ(md5_hex(a), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(Md5, PiecesOfAnySizeGiveTheSameDigest) {
  std::mt19937 rng(7);
  Bytes data(1000);
  for (auto &b : data) b = static_cast<unsigned char>(rng());
  const std::string whole = md5_hex(data);
  // The sizes lie around the edges of MD5: 56, from where the 8-byte length no longer fits into
  // the same block, 64, one block, and 128, two blocks. With 999 a single byte is left for the
  // second piece.
  const int piece_sizes[] = {1, 2, 3, 7, 55, 56, 57, 63, 64, 65, 127, 128, 129, 999};
  for (int piece : piece_sizes) {
    SCOPED_TRACE(piece);
    md5_state st;
    Torvane_md5_init(&st);
    for (size_t at = 0; at < data.size(); at += static_cast<size_t>(piece)) {
      // The last piece may be short: pieces of 7 cover 994 of the 1000 bytes and leave 6.
      int n = static_cast<int>(std::min(data.size() - at, static_cast<size_t>(piece)));
      Torvane_md5_append(&st, data.data() + at, n);
      Torvane_md5_append(&st, data.data(), 0);  // empty appends change nothing
      Torvane_md5_append(&st, data.data(), -5);
    }
    uint8_t d[16];
    Torvane_md5_finish(&st, d);
    EXPECT_EQ(to_hex(d, 16), whole);
  }
  // Random piece sizes, and every RFC text split at every point.
  for (int round = 0; round < 20; ++round) {
    md5_state st;
    Torvane_md5_init(&st);
    for (size_t at = 0; at < data.size();) {
      // The draw may be 0, which makes an empty append and leaves the position where it is; a
      // later draw moves it on.
      size_t n = std::min(data.size() - at, static_cast<size_t>(rng() % 150));
      Torvane_md5_append(&st, data.data() + at, static_cast<int>(n));
      at += n;
    }
    uint8_t d[16];
    Torvane_md5_finish(&st, d);
    EXPECT_EQ(to_hex(d, 16), whole) << "round " << round;
  }
  for (const auto &c : kRfc1321) {
    size_t len = strlen(c.text);
    // Both ends are included, so the first or the second part is empty at the outer cuts.
    for (size_t cut = 0; cut <= len; ++cut) {
      md5_state st;
      Torvane_md5_init(&st);
      Torvane_md5_append(&st, reinterpret_cast<const uint8_t *>(c.text), static_cast<int>(cut));
      Torvane_md5_append(&st, reinterpret_cast<const uint8_t *>(c.text) + cut,
                         static_cast<int>(len - cut));
      uint8_t d[16];
      Torvane_md5_finish(&st, d);
      EXPECT_EQ(to_hex(d, 16), c.digest) << c.text << " cut at " << cut;
    }
  }
}

TEST(Md5, BitCountCarriesIntoTheHighWord) {
  md5_state st;
  Torvane_md5_init(&st);
  uint8_t byte = 'x';
  Torvane_md5_append(&st, &byte, 1);
  // The count is in bits with the low word first, so one byte adds 8.
  EXPECT_EQ(st.count[0], 8u);
  EXPECT_EQ(st.count[1], 0u);
  st.count[0] = 0xFFFFFFF8u;  // as if 2^29 - 1 bytes had gone through
  Torvane_md5_append(&st, &byte, 1);
  // 0xFFFFFFF8 + 8 wraps to 0 in 32 bits, and the carry has to reach the high word.
  EXPECT_EQ(st.count[0], 0u);
  EXPECT_EQ(st.count[1], 1u);
}

TEST(SwapBytes, ExchangesAndReturnsTheFirst) {
  char a = 'a', b = 'b';
  EXPECT_EQ(swap_bytes(&a, &b), &a);
  EXPECT_EQ(a, 'b');
  EXPECT_EQ(b, 'a');
  // With both pointers on the same byte the value must survive; an exchange by XOR would turn it
  // into 0.
  EXPECT_EQ(swap_bytes(&a, &a), &a);
  EXPECT_EQ(a, 'b');
}

// ---------------------------------------------------------------- Python oracle

bool python_available() {
  // Asks for a known line of output, because popen succeeds as long as the shell starts, even when
  // there is no python3 to run.
  FILE *p = popen("python3 -c 'print(12345)' 2>/dev/null", "r");
  if (!p) return false;
  char line[32] = {0};
  bool ok = fgets(line, sizeof line, p) && strncmp(line, "12345", 5) == 0;
  pclose(p);
  return ok;
}

// Runs Python over every input (one hex line each) in a single call and
// returns its lines: "std_b64,urlsafe_b64,md5hex".
std::vector<std::string> python_oracle(const std::vector<Bytes> &inputs) {
  char path[] = "/tmp/codec_oracle_XXXXXX";
  // mkstemp replaces the X's in place, so path must be a writable array. From here on it holds the
  // real name, which the command and the unlink both use.
  int fd = mkstemp(path);
  if (fd < 0) return {};
  std::string body;
  // An empty input becomes an empty line, which Python reads back as zero bytes, so answer k
  // always belongs to input k.
  for (const Bytes &in : inputs) body += to_hex(in.data(), in.size()) + "\n";
  // A short write counts as a failure. The function then returns no lines, and the caller's
  // comparison of the counts fails.
  bool wrote = write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  close(fd);
  std::vector<std::string> lines;
  if (wrote) {
    // The script stands in single quotes for the shell, so it uses only double quotes itself, and
    // its line breaks reach Python unchanged. The file name follows as argv[1].
    std::string cmd =
        "python3 -c 'import sys,base64,hashlib\n"
        "for l in open(sys.argv[1]):\n"
        "  b=bytes.fromhex(l.strip())\n"
        "  print(base64.b64encode(b).decode()+\",\"+base64.urlsafe_b64encode(b).decode()+\",\"+"
        "hashlib.md5(b).hexdigest())' ";
    cmd += path;
    if (FILE *p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      std::string out;
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
      std::istringstream ss(out);
      std::string line;
      while (std::getline(ss, line)) lines.push_back(line);
    }
  }
  // Reached whether or not Python ran, so no temporary file stays behind.
  unlink(path);
  return lines;
}

TEST(CodecOracle, Base64BothAlphabetsAndMd5MatchPython) {
  if (!python_available()) GTEST_SKIP() << "python3 not found";
  std::mt19937 rng(20240601);
  std::vector<Bytes> inputs;
  // These entries are only zero bytes of the right length; the loop after the next fills them with
  // random values.
  for (size_t n = 0; n <= 130; ++n) inputs.emplace_back(n);  // every MD5 padding case
  for (int k = 0; k < 250; ++k) inputs.emplace_back(rng() % 400);
  for (Bytes &in : inputs)
    for (auto &b : in) b = static_cast<unsigned char>(rng());

  std::vector<std::string> lines = python_oracle(inputs);
  // Must stop the test here, because the loop below indexes both lists with the same k. A Python
  // that is present but fails ends up here as a failure, not as a skip.
  ASSERT_EQ(lines.size(), inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    const Bytes &in = inputs[k];
    SCOPED_TRACE(testing::Message() << "input " << k << " of " << in.size() << " bytes");
    // Neither base64 alphabet nor hex contains a comma, so the three fields split without doubt.
    size_t c1 = lines[k].find(','), c2 = lines[k].find(',', c1 + 1);
    // One check covers both commas: if the first is missing, c1 + 1 wraps to 0 and the second
    // search finds nothing either.
    ASSERT_NE(c2, std::string::npos);
    std::string std_b64 = lines[k].substr(0, c1);
    std::string url_b64 = lines[k].substr(c1 + 1, c2 - c1 - 1);
    std::string md5 = lines[k].substr(c2 + 1);

    EXPECT_EQ(enc(in), std_b64);
    EXPECT_EQ(md5_hex(in), md5);

    std::vector<char> url(url_b64.size() + 1, '#');
    // Starts as -1, so the 0 expected below must have been stored by the call.
    int rc = -1;
    size_t n = urlsafe_b64_encode2(in.data(), in.size(), url.data(), url.size(),
                                   URLSAFE_B64_F_NO_LINE_BREAKS, 0, &rc);
    EXPECT_EQ(rc, 0);
    // Python's text has pads and no line breaks, so equality over the n returned characters
    // requires the same of the encoder.
    EXPECT_EQ(std::string(url.data(), n), url_b64);

    // Python's texts decode back to the input with both decoders.
    Bytes back(in.size() + 3);
    // The buffer has three bytes more than the input, which also leaves room for the NUL that
    // base64_dec adds below.
    size_t m = urlsafe_b64_decode(url_b64.data(), url_b64.size(), back.data(), back.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + static_cast<long>(m)), in);
    // base64_dec answers -1 for the empty text, so only the url-safe decoder is checked with it.
    if (!in.empty()) {
      int d = base64_dec(std_b64.c_str(), back.data(), static_cast<int>(back.size()));
      ASSERT_EQ(d, static_cast<int>(in.size()));
      EXPECT_EQ(Bytes(back.begin(), back.begin() + d), in);
    }
  }
}

}  // namespace
