// URL-safe base64 encoder and decoder.
#include "QMBase/urlsafe_b64.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Encodes in two passes: a null destination asks for the size, then the same arguments write into
// a buffer offered as exactly that size. The return code must be 0 both times and the two sizes
// must agree. With the default flags the text has no line breaks, which other tests use as their
// reference.
std::string encode(const Bytes &in, unsigned flags = URLSAFE_B64_F_NO_LINE_BREAKS,
                   int line_len = 0) {
  int rc = -1;
  size_t need = urlsafe_b64_encode2(in.data(), in.size(), nullptr, 0, flags, line_len, &rc);
  EXPECT_EQ(rc, 0);
  // One character more than is offered to the encoder. It acts as a guard, and it also keeps the
  // pointer non-null for empty input, so the second call is a real encode and not another size
  // query.
  std::string out(need + 1, '#');
  size_t n = urlsafe_b64_encode2(in.data(), in.size(), &out[0], need, flags, line_len, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(n, need);
  EXPECT_EQ(out[need], '#');  // no NUL, nothing past the size
  out.resize(n);
  return out;
}

// Decodes into a guarded buffer and hands the return code and the reported position back through
// the optional outputs. It does not check the code itself, so a test that cares must pass rc_out;
// a call that returns 0 simply gives an empty vector.
Bytes decode(const std::string &text, unsigned flags = 0, int *rc_out = nullptr,
             const char **bad_out = nullptr) {
  // Room for three bytes per started group of four characters, plus one guard byte. Nine
  // characters give 3 * 3 + 1 = 10 bytes, of which 9 are offered.
  Bytes out(3 * ((text.size() + 3) / 4) + 1, 0xEE);
  int rc = -1;
  // Starts non-null so that a null seen by the caller must have been written by the decoder.
  const char *bad = text.data();
  size_t n =
      urlsafe_b64_decode2(text.data(), text.size(), out.data(), out.size() - 1, flags, &bad, &rc);
  EXPECT_EQ(out.back(), 0xEE);
  if (rc_out) *rc_out = rc;
  if (bad_out) *bad_out = bad;
  out.resize(n);
  return out;
}

// The generator's sequence is fixed by the standard, so a given seed yields the same bytes on each
// run and a failure can be reproduced. The cast keeps the low eight bits of each draw.
Bytes random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<unsigned char>(rng());
  return b;
}

// ---------------------------------------------------------------- alphabet

TEST(UrlsafeB64, AlphabetAndDecodingTable) {
  EXPECT_STREQ(b64_chars, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
  for (int k = 0; k < 64; ++k) {
    SCOPED_TRACE(b64_chars[k]);
    // 'A' has value 0, so the group's 24 bits hold just the value of the last character, which
    // lands in the third byte: 'C' at index 2 gives 00 00 02.
    std::string text = std::string("AAA") + b64_chars[k];
    Bytes out = decode(text);
    // Must be an ASSERT, because the next line indexes the third byte.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[2], k);
  }
  // The standard alphabet's two characters decode too.
  EXPECT_EQ(decode("AAA+"), decode("AAA-"));
  EXPECT_EQ(decode("AAA/"), decode("AAA_"));
}

// ---------------------------------------------------------------- encoding

TEST(UrlsafeB64Encode, Values) {
  // The rows cover each remainder of the length modulo 3. In the first row FB FF FE splits into
  // the six-bit values 62, 63, 63, 62, so both URL-safe characters appear. The row 41 00 shows
  // that a zero byte is encoded as data and does not end the input.
  struct Case {
    Bytes in;
    const char *text;
  } cases[] = {
      {{0xFB, 0xFF, 0xFE}, "-__-"},  // standard base64 gives +//+
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0x41, 0x00}, "QQA="},
      {{0xFF}, "_w=="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The longest text here has 8 characters, so dest[n] below stays inside the array.
    char dest[16];
    memset(dest, '#', sizeof dest);
    size_t n = urlsafe_b64_encode(c.in.data(), c.in.size(), dest, sizeof dest);
    EXPECT_EQ(std::string(dest, n), c.text);
    EXPECT_EQ(dest[n], '#');  // no NUL
  }
}

TEST(UrlsafeB64Encode, SizeQueryWithNullDest) {
  struct Case {
    // The size is four characters per started group of three bytes: 7 bytes make 3 groups, hence
    // 12.
    size_t src_len, size;
  } cases[] = {{0, 0}, {1, 4}, {2, 4}, {3, 4}, {4, 8}, {5, 8}, {6, 8}, {7, 12}, {96, 128}};
  unsigned char src[96] = {0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src_len);
    EXPECT_EQ(urlsafe_b64_encode(src, c.src_len, nullptr, 0), c.size);
    // The source is not read for a size query.
    EXPECT_EQ(urlsafe_b64_encode(nullptr, c.src_len, nullptr, 0), c.size);
  }
}

TEST(UrlsafeB64Encode, TooSmallDestinationIsUntouched) {
  struct Case {
    // 97 bytes make 33 groups, or 132 characters, which no longer fit into 128; 95 bytes still
    // make 32 groups and fit exactly.
    size_t src_len, dest_len, result;
    int rc;
  } cases[] = {
      {1, 3, 0, 1},    {1, 4, 4, 0},      {96, 128, 128, 0},  // the uploader's key buffer
      {97, 128, 0, 1}, {95, 128, 128, 0}, {4, 7, 0, 1},      {0, 0, 0, 0},
  };
  Bytes src = random_bytes(100, 1);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.src_len << " into " << c.dest_len);
    // The extra element guards the end and keeps dest.data() non-null when dest_len is 0, so that
    // the 0 into 0 row is not taken for a size query.
    std::vector<char> dest(c.dest_len + 1, '#');
    int rc = -1;
    size_t n = urlsafe_b64_encode2(src.data(), c.src_len, dest.data(), c.dest_len,
                                   URLSAFE_B64_F_NO_LINE_BREAKS, 0, &rc);
    EXPECT_EQ(n, c.result);
    EXPECT_EQ(rc, c.rc);
    // After a failure the whole buffer must still hold the fill; after a success only the part
    // behind the written text must.
    size_t untouched_from = c.rc == 0 ? n : 0;
    for (size_t k = untouched_from; k < dest.size(); ++k) ASSERT_EQ(dest[k], '#') << k;
    EXPECT_EQ(urlsafe_b64_encode(src.data(), c.src_len, dest.data(), c.dest_len), c.result);
  }
}

TEST(UrlsafeB64Encode, LineBreaks) {
  struct Case {
    unsigned flags;
    int line_len;
    size_t src_len;
    // Counts the breaks too, two characters each. 97 bytes give 132 characters plus two breaks,
    // 136 in all.
    size_t size;
    // Offsets are in the finished text, so earlier breaks shift later ones: with lines of 64 the
    // second is at 64 + 2 + 64 = 130. Breaks stand only between lines, so 48 bytes, which fill one
    // line of 64 exactly, get none.
    std::vector<size_t> breaks;  // offsets of "\r\n"
  } cases[] = {
      {URLSAFE_B64_F_LINE_LEN_64, 0, 48, 64, {}},
      {URLSAFE_B64_F_LINE_LEN_64, 0, 49, 70, {64}},
      {URLSAFE_B64_F_LINE_LEN_64, 0, 96, 130, {64}},
      {URLSAFE_B64_F_LINE_LEN_64, 0, 97, 136, {64, 130}},
      {URLSAFE_B64_F_LINE_LEN_76, 0, 57, 76, {}},
      {URLSAFE_B64_F_LINE_LEN_76, 0, 58, 82, {76}},
      {URLSAFE_B64_F_LINE_LEN_76, 12345, 58, 82, {76}},  // line_len only for selector 0
      {URLSAFE_B64_F_NO_LINE_BREAKS, 0, 200, 268, {}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 8, 7, 14, {8}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 8, 12, 18, {8}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 8, 13, 24, {8, 18}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 4, 6, 10, {4}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 0, 100, 136, {}},
      {URLSAFE_B64_F_LINE_LEN_USE_PARAM, -1, 49, 70, {64}},  // negative: 64
      {URLSAFE_B64_F_LINE_LEN_64, 0, 0, 0, {}},
      // Only the low four bits select; higher flag bits are ignored.
      {0x0100 | URLSAFE_B64_F_LINE_LEN_64, 0, 49, 70, {64}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "flags " << c.flags << " line " << c.line_len << " src " << c.src_len);
    Bytes src = random_bytes(c.src_len, 2);
    std::string text = encode(src, c.flags, c.line_len);
    ASSERT_EQ(text.size(), c.size);
    std::vector<size_t> breaks;
    // Written as k + 1 < size because size() - 1 would wrap around for the row with empty text.
    for (size_t k = 0; k + 1 < text.size(); ++k)
      if (text[k] == '\r') {
        EXPECT_EQ(text[k + 1], '\n');
        breaks.push_back(k);
      }
    EXPECT_EQ(breaks, c.breaks);
    // Without its breaks the text is the unbroken encoding.
    std::string joined;
    for (char ch : text)
      if (ch != '\r' && ch != '\n') joined += ch;
    EXPECT_EQ(joined, encode(src));
    EXPECT_EQ(decode(text), src);
  }
}

TEST(UrlsafeB64Encode, InvalidArgumentsGiveCode2) {
  Bytes src = random_bytes(10, 3);
  char dest[64];
  struct Case {
    const char *what;
    unsigned flags;
    int line_len;
  } cases[] = {
      {"line length not a multiple of 4", URLSAFE_B64_F_LINE_LEN_USE_PARAM, 6},
      {"line length 1", URLSAFE_B64_F_LINE_LEN_USE_PARAM, 1},
      {"selector 4", 4, 0},
      {"selector 15", 15, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Refilled for each row, so the check at the end of the loop covers this row's calls alone.
    memset(dest, '#', sizeof dest);
    int rc = -1;
    EXPECT_EQ(
        urlsafe_b64_encode2(src.data(), src.size(), dest, sizeof dest, c.flags, c.line_len, &rc),
        0u);
    EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
    // A size query validates the flags and line length as well, so bad arguments do not yield a
    // size.
    EXPECT_EQ(urlsafe_b64_encode2(src.data(), src.size(), nullptr, 0, c.flags, c.line_len, &rc),
              0u);
    EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
    // Without an error output the call still returns.
    EXPECT_EQ(urlsafe_b64_encode2(src.data(), src.size(), dest, sizeof dest, c.flags, c.line_len,
                                  nullptr),
              0u);
    for (char ch : dest) ASSERT_EQ(ch, '#');
  }

  int rc = -1;
  // The core with a line length that is not a multiple of 4, or no error output.
  EXPECT_EQ(urlsafe_b64_encode_(src.data(), src.size(), dest, sizeof dest, 10, &rc), 0u);
  EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
  // The core insists on the error output, whereas urlsafe_b64_encode2 accepted a null one above.
  EXPECT_EQ(urlsafe_b64_encode_(src.data(), src.size(), dest, sizeof dest, 0, nullptr), 0u);
  // A null source with bytes to encode.
  rc = -1;
  EXPECT_EQ(urlsafe_b64_encode_(nullptr, 10, dest, sizeof dest, 0, &rc), 0u);
  EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
  // The plain encoder has no error output, so its 0 looks the same as the result for empty input.
  EXPECT_EQ(urlsafe_b64_encode(nullptr, 10, dest, sizeof dest), 0u);
  for (char ch : dest) ASSERT_EQ(ch, '#');
  // A length whose encoding size cannot be represented.
  rc = -1;
  // Four characters per three bytes would exceed the range of size_t. The huge length is harmless
  // for the ten-byte source because a null destination makes this a size query.
  EXPECT_EQ(urlsafe_b64_encode_(src.data(), SIZE_MAX - 1, nullptr, 0, 0, &rc), 0u);
  EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
}

TEST(UrlsafeB64Encode, CoreWithLineLengthZeroHasNoBreaks) {
  Bytes src = random_bytes(200, 4);
  std::string dest(400, '#');
  int rc = -1;
  // 200 bytes make 67 groups, so 268 characters are written into the 400 offered.
  size_t n = urlsafe_b64_encode_(src.data(), src.size(), &dest[0], dest.size(), 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(n, 268u);
  EXPECT_EQ(dest.substr(0, n), encode(src));
}

// ---------------------------------------------------------------- decoding

TEST(UrlsafeB64Decode, Values) {
  // In "Z===" the 'Z' is 25, binary 011001; padded with zero bits it fills one byte as 01100100,
  // or 0x64. An unfinished group without pads is treated differently: "Zm9vYmE" loses its last
  // three characters and the call still succeeds with code 0.
  struct Case {
    std::string text;
    Bytes bytes;
  } cases[] = {
      {"-__-", {0xFB, 0xFF, 0xFE}},
      {"+//+", {0xFB, 0xFF, 0xFE}},  // standard alphabet
      {"Zg==", {'f'}},
      {"Zm8=", {'f', 'o'}},
      {"Zm9vYmFy", {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9vYmE", {'f', 'o', 'o'}},  // an unfinished group is dropped
      {"Zm9vY", {'f', 'o', 'o'}},
      {"Zg==Zm9v", {'f'}},  // decoding ends at the padded group
      {"Zm8=Zm9v", {'f', 'o'}},
      {"Zg===", {'f'}},
      {"Z===", {0x64}},  // two or more pads: one byte
      {"Zm9\nv", {'f', 'o', 'o'}},
      {"Z m 9 v", {'f', 'o', 'o'}},  // skipped without flags
      {"Zm*9v", {'f', 'o', 'o'}},
      {"", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    int rc = -1;
    EXPECT_EQ(decode(c.text, 0, &rc), c.bytes);
    EXPECT_EQ(rc, 0);
    // The text length plus 3 is at least three bytes per started group of four, and it keeps the
    // buffer non-empty for the empty text.
    Bytes out(c.text.size() + 3);
    size_t n = urlsafe_b64_decode(c.text.data(), c.text.size(), out.data(), out.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.bytes);
  }
}

TEST(UrlsafeB64Decode, TextAfterThePaddedGroupIsNotRead) {
  // With "stop on unknown characters" the "*" after the padded group would
  // stop the call if it were read.
  int rc = -1;
  const char *bad = nullptr;
  EXPECT_EQ(decode("Zg==*", URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, &rc, &bad), Bytes{'f'});
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(bad, nullptr);
}

TEST(UrlsafeB64Decode, SizeQueryAndTooSmallDestination) {
  struct Case {
    // The query returns an upper bound computed from the length alone, three bytes per started
    // group: 5 characters give 6, although they would decode to only 3 bytes.
    size_t src_len, max;
  } cases[] = {{0, 0}, {1, 3}, {4, 3}, {5, 6}, {8, 6}, {9, 9}, {100, 75}};
  std::string text(100, 'A');
  for (const Case &c : cases) {
    SCOPED_TRACE(c.src_len);
    int rc = -1;
    const char *bad = text.data();
    EXPECT_EQ(urlsafe_b64_decode2(text.data(), c.src_len, nullptr, 0, 0, &bad, &rc), c.max);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(bad, nullptr);
    // With a maximum of 0, c.max - 1 below would wrap to a huge destination size.
    if (c.max == 0) continue;
    Bytes dest(c.max, 0xEE);
    // The destination is checked against the upper bound and not the real output. For 5 characters
    // a buffer of 5 bytes is refused, though the decoded data would need 3.
    EXPECT_EQ(urlsafe_b64_decode2(text.data(), c.src_len, dest.data(), c.max - 1, 0, &bad, &rc),
              0u);
    EXPECT_EQ(rc, URLSAFE_B64_RC_INSUFFICIENT_BUFFER);
    for (unsigned char b : dest) ASSERT_EQ(b, 0xEE);
    EXPECT_EQ(urlsafe_b64_decode(text.data(), c.src_len, dest.data(), c.max - 1), 0u);
  }
}

TEST(UrlsafeB64Decode, LineBreaksEvery76AreSkipped) {
  Bytes src = random_bytes(300, 5);
  // 300 bytes make 400 characters, so the text has five breaks, each after 19 whole groups.
  std::string broken = encode(src, URLSAFE_B64_F_LINE_LEN_76);
  ASSERT_NE(broken.find("\r\n"), std::string::npos);
  EXPECT_EQ(broken.find("\r\n"), 76u);
  int rc = -1;
  // CR and LF never stop the call, whatever the flags.
  EXPECT_EQ(
      decode(broken, URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE, &rc),
      src);
  EXPECT_EQ(rc, 0);
  // Bare LF breaks as well.
  std::string lf;
  for (char ch : broken)
    if (ch != '\r') lf += ch;
  EXPECT_EQ(decode(lf), src);
}

TEST(UrlsafeB64Decode, StopFlags) {
  struct Case {
    std::string text;
    // The rows fix which characters belong to which flag. Space, tab, vertical tab and backspace
    // count as whitespace; form feed and bytes above 0x7F count as unknown.
    unsigned flags;
    int rc;
    // With both flags set, the first offending character in the text is the one reported,
    // whichever kind it is. For a multi-byte character that is its first byte.
    int bad_at;   // offset of the reported character, -1 for none
    Bytes bytes;  // result when not stopped
  } cases[] = {
      {"Zm9v YmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 3, 4, {}},
      {"Zm9v\tYmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 3, 4, {}},
      {"Zm9v\vYmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 3, 4, {}},
      {"Zm9v\bYmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 3, 4, {}},
      {"Zm9v*YmFy", URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, 3, 4, {}},
      {"Zm*9v YmFy",
       URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE,
       3,
       2,
       {}},
      {"Zm 9v*YmFy",
       URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE,
       3,
       2,
       {}},
      {"Zm9v\xc3\xa9YmFy", URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, 3, 4, {}},
      {"Zm9v\fYmFy", URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, 3, 4, {}},  // form feed is no blank
      // Each flag stops only at its own kind of character.
      {"Zm9v*YmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 0, -1, {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9v YmFy", URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR, 0, -1, {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9v\fYmFy", URLSAFE_B64_F_STOP_ON_WHITESPACE, 0, -1, {'f', 'o', 'o', 'b', 'a', 'r'}},
      {"Zm9v\r\nYmFy",
       URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR | URLSAFE_B64_F_STOP_ON_WHITESPACE,
       0,
       -1,
       {'f', 'o', 'o', 'b', 'a', 'r'}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " flags " << c.flags);
    Bytes out(c.text.size() + 3, 0);
    int rc = -1;
    const char *bad = nullptr;
    size_t n = urlsafe_b64_decode2(c.text.data(), c.text.size(), out.data(), out.size(), c.flags,
                                   &bad, &rc);
    EXPECT_EQ(rc, c.rc);
    if (c.bad_at < 0) {
      EXPECT_EQ(bad, nullptr);
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)), c.bytes);
    } else {
      // The result is 0 even where the complete group "Zm9v" came before the stop, so bytes
      // decoded earlier are not counted.
      EXPECT_EQ(n, 0u);
      // The reported pointer points into the caller's own text, so it is usable only while that
      // text lives.
      EXPECT_EQ(bad, c.text.data() + c.bad_at);
    }
    // The plain decoder has no stop flags.
    n = urlsafe_b64_decode(c.text.data(), c.text.size(), out.data(), out.size());
    // One expected value serves all rows, since each text is "Zm9vYmFy" once its extra characters
    // are skipped.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(n)),
              (Bytes{'f', 'o', 'o', 'b', 'a', 'r'}));
  }
}

TEST(UrlsafeB64Decode, OptionalAndRequiredOutputs) {
  const char text[] = "Zm9v*";
  unsigned char out[8];
  // decode2 takes null outputs.
  EXPECT_EQ(urlsafe_b64_decode2(text, 5, out, sizeof out, URLSAFE_B64_F_STOP_ON_UNKNOWN_CHAR,
                                nullptr, nullptr),
            0u);
  // Without flags the '*' is skipped and "Zm9v" gives its 3 bytes. The five characters need room
  // for 6, which the 8-byte buffer has.
  EXPECT_EQ(urlsafe_b64_decode2(text, 5, out, sizeof out, 0, nullptr, nullptr), 3u);
  // The core needs both; missing one is an invalid argument.
  int rc = -1;
  EXPECT_EQ(urlsafe_b64_decode_(text, 5, out, sizeof out, 0, nullptr, &rc), 0u);
  EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
  // Set to a non-null value first, to show that the core clears the position even when it refuses
  // the call for the missing return code.
  const char *bad = text;
  EXPECT_EQ(urlsafe_b64_decode_(text, 5, out, sizeof out, 0, &bad, nullptr), 0u);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(urlsafe_b64_decode_(text, 5, out, sizeof out, 0, nullptr, nullptr), 0u);
  // A null source with characters to read.
  rc = -1;
  // Earlier calls have written to this buffer, so it is refilled before checking that a null
  // source leaves it alone.
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(urlsafe_b64_decode_(nullptr, 8, out, sizeof out, 0, &bad, &rc), 0u);
  EXPECT_EQ(rc, URLSAFE_B64_RC_INVALID_ARGUMENT);
  EXPECT_EQ(urlsafe_b64_decode(nullptr, 8, out, sizeof out), 0u);
  for (unsigned char b : out) ASSERT_EQ(b, 0xEE);
  // ... but the size query does not read the source.
  EXPECT_EQ(urlsafe_b64_decode(nullptr, 8, nullptr, 0), 6u);
}

TEST(UrlsafeB64, RoundTripsWithEveryLineLayout) {
  const struct {
    unsigned flags;
    int line_len;
  } layouts[] = {{URLSAFE_B64_F_NO_LINE_BREAKS, 0},      {URLSAFE_B64_F_LINE_LEN_64, 0},
                 {URLSAFE_B64_F_LINE_LEN_76, 0},         {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 4},
                 {URLSAFE_B64_F_LINE_LEN_USE_PARAM, 12}, {URLSAFE_B64_F_LINE_LEN_USE_PARAM, -8}};
  // Steps of 7 go through the remainders 0, 1, 2 modulo 3 in turn, so unpadded, double-padded and
  // single-padded endings are each combined with every layout. The length also serves as the seed.
  for (size_t n = 0; n < 200; n += 7) {
    Bytes src = random_bytes(n, static_cast<unsigned>(n));
    for (const auto &l : layouts) {
      SCOPED_TRACE(testing::Message()
                   << n << " bytes, flags " << l.flags << " line " << l.line_len);
      // Relies on decoding with flags 0, which skips the inserted CR and LF, so one expectation
      // holds for every layout.
      EXPECT_EQ(decode(encode(src, l.flags, l.line_len)), src);
    }
  }
}

}  // namespace
