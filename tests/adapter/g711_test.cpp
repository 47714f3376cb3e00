// G.711 codec of the host adapter. Decoding of all 256 codes of both laws and
// encoding of every 16-bit sample are checked against an independent oracle
// (Python's audioop, or sox when audioop is gone); the A-law <-> mu-law table
// against the G.711 conversion written out here segment by segment and
// against the oracle's decode-and-re-encode; then the edge cases, lengths,
// null pointers, in-place use and concurrent use.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapter/g711.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The codec reads the law through a pointer to an int32_t state. Zero means A-law; the non-zero
// values tried below (2, 1, -1, 7, INT32_MIN) are all expected to behave as mu-law.
constexpr int32_t kALaw = 0;
constexpr int32_t kMuLaw = 2;  // the adapter's state
constexpr int kSamples = 65536;

// --- Oracle ---------------------------------------------------------------

// What the oracle says: the linear value of every code of each law, and the
// code of every 16-bit sample (index: sample + 32768) for each law.
struct Oracle {
  std::string name;
  std::vector<int> ulaw_dec, alaw_dec;
  Bytes ulaw_enc, alaw_enc;
  // Judges an oracle by table sizes alone: a tool that failed, or stopped half way, leaves a
  // vector empty or short. A default-constructed Oracle is therefore incomplete, which is how the
  // builders below report failure.
  bool complete() const {
    return ulaw_dec.size() == 256 && alaw_dec.size() == 256 && ulaw_enc.size() == kSamples &&
           alaw_enc.size() == kSamples;
  }
};

// Returns what the command wrote to standard output. The exit status is dropped and a failed popen
// gives an empty string, so callers must judge success by the text or by the size of the data they
// get back.
std::string run(const std::string &cmd) {
  std::string out;
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Owns one file in /tmp by its path: mkstemp creates it, the descriptor is closed at once, and
// later opens go by name. An empty path means creation failed. Pass it by reference, since the
// destructor of a copy would unlink the file under the original.
struct TempFile {
  TempFile() {
    char tmpl[] = "/tmp/g711_oracle_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) {
      close(fd);
      path = tmpl;
    }
  }
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
  bool write(const Bytes &data) const {
    FILE *f = path.empty() ? nullptr : fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first so that the file is closed even after a short fwrite. Its result counts
    // too, because buffered bytes may reach the disk, and fail to, only here.
    return fclose(f) == 0 && ok;
  }
  // A file that cannot be opened reads as empty, which Oracle::complete() later turns down.
  Bytes read() const {
    Bytes data;
    if (FILE *f = fopen(path.c_str(), "rb")) {
      unsigned char buf[8192];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
      fclose(f);
    }
    return data;
  }
  std::string path;
};

// Every code 0-255, then every sample -32768..32767 as little-endian int16.
Bytes all_codes() {
  Bytes b(256);
  for (int c = 0; c < 256; ++c) b[c] = static_cast<unsigned char>(c);
  return b;
}
Bytes all_samples_le() {
  Bytes b;
  b.reserve(2 * kSamples);
  for (int x = -32768; x <= 32767; ++x) {
    // The conversion to unsigned wraps modulo 65536, so -32768 becomes 0x8000 and is stored as 00
    // 80. Splitting by shift and mask keeps the file little-endian whatever the byte order of the
    // machine.
    uint16_t u = static_cast<uint16_t>(x);
    b.push_back(static_cast<unsigned char>(u & 0xFF));
    b.push_back(static_cast<unsigned char>(u >> 8));
  }
  return b;
}

// The two bytes are joined as unsigned and then reinterpreted as int16_t to recover the sign: 84
// 82 gives 0x8284 = 33412, which becomes 33412 - 65536 = -32124. An odd last byte is ignored.
std::vector<int> le16_values(const Bytes &b) {
  std::vector<int> v;
  for (size_t k = 0; k + 1 < b.size(); k += 2)
    v.push_back(static_cast<int16_t>(static_cast<uint16_t>(b[k] | (b[k + 1] << 8))));
  return v;
}

// Accepts lower-case digits only, the form Python's hex() writes: "d5" gives 13 * 16 + 5 = 213. An
// odd last digit is ignored.
Bytes from_hex(const std::string &h) {
  Bytes b;
  auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t k = 0; k + 1 < h.size(); k += 2)
    b.push_back(static_cast<unsigned char>(nib(h[k]) << 4 | nib(h[k + 1])));
  return b;
}

// One python3 run: the temp file holds the 256 codes and then all samples;
// four lines of hex come back (mu-law and A-law decodes as little-endian
// int16, mu-law and A-law encodes).
Oracle audioop_oracle() {
  Oracle o;
  // Probes for both the interpreter and the module. Any other answer, an empty one included,
  // returns an incomplete Oracle, and oracle() then turns to sox.
  if (run("python3 -W ignore -c 'import audioop; print(\"ok\")' 2>/dev/null") != "ok\n") return o;
  TempFile in;
  Bytes data = all_codes();
  Bytes samples = all_samples_le();
  data.insert(data.end(), samples.begin(), samples.end());
  if (!in.write(data)) return o;
  // audioop works on samples in the machine's own byte order, while the file and the hex lines are
  // little-endian; hence the byteswap on the way in and again in le() on a big-endian machine. The
  // script sits in single shell quotes, so it may use only double quotes itself.
  std::string out = run(
      "python3 -W ignore -c 'import sys, audioop, array\n"
      "d = open(sys.argv[1], \"rb\").read()\n"
      "codes, s = d[:256], array.array(\"h\")\n"
      "s.frombytes(d[256:])\n"
      "if sys.byteorder == \"big\": s.byteswap()\n"
      "def le(b):\n"
      "  a = array.array(\"h\"); a.frombytes(b)\n"
      "  if sys.byteorder == \"big\": a.byteswap()\n"
      "  return a.tobytes().hex()\n"
      "print(le(audioop.ulaw2lin(codes, 2)))\n"
      "print(le(audioop.alaw2lin(codes, 2)))\n"
      "print(audioop.lin2ulaw(s.tobytes(), 2).hex())\n"
      "print(audioop.lin2alaw(s.tobytes(), 2).hex())' " +
      in.path + " 2>/dev/null");
  std::vector<std::string> lines;
  size_t pos = 0, nl;
  // Only text ended by a newline counts as a line. A script that raised an exception part way
  // leaves fewer than four, and the Oracle is returned with no name and no tables.
  while ((nl = out.find('\n', pos)) != std::string::npos) {
    lines.push_back(out.substr(pos, nl - pos));
    pos = nl + 1;
  }
  if (lines.size() != 4) return o;
  o.name = "audioop";
  o.ulaw_dec = le16_values(from_hex(lines[0]));
  o.alaw_dec = le16_values(from_hex(lines[1]));
  o.ulaw_enc = from_hex(lines[2]);
  o.alaw_enc = from_hex(lines[3]);
  return o;
}

// The same four conversions with sox (no dither, raw 8 kHz mono).
Oracle sox_oracle() {
  Oracle o;
  if (run("sox --version 2>/dev/null").find("SoX") == std::string::npos) return o;
  TempFile codes, samples, out;
  if (!codes.write(all_codes()) || !samples.write(all_samples_le()) || out.path.empty()) return o;
  // Raw files carry no header, so rate, channels and encoding must be spelled out for the input
  // and the output alike.
  const std::string raw = " -t raw -r 8000 -c 1 ";
  const std::string pcm = raw + "-e signed-integer -b 16 -L ";
  // sox applies format options to the file name that follows them, so from stands before the
  // source and to before the output. All four conversions write to the same output file, which has
  // to be read back before the next run replaces it. Dither stays off because its noise would
  // change the codes.
  auto sox = [&](const std::string &from, const TempFile &src, const std::string &to) {
    run("sox -D -V0" + from + src.path + to + out.path + " 2>/dev/null");
    return out.read();
  };
  o.name = "sox";
  o.ulaw_dec = le16_values(sox(raw + "-e mu-law -b 8 ", codes, pcm));
  o.alaw_dec = le16_values(sox(raw + "-e a-law -b 8 ", codes, pcm));
  o.ulaw_enc = sox(pcm, samples, raw + "-e mu-law -b 8 ");
  o.alaw_enc = sox(pcm, samples, raw + "-e a-law -b 8 ");
  return o;
}

// The external programs run once per process, on first use, and the result is shared by the oracle
// tests. sox is tried only when audioop gave no complete set; the result may still be incomplete,
// so a test calls REQUIRE_ORACLE before indexing the tables.
const Oracle &oracle() {
  static const Oracle o = [] {
    Oracle a = audioop_oracle();
    return a.complete() ? a : sox_oracle();
  }();
  return o;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which must
// be the test body itself.
#define REQUIRE_ORACLE()                                                           \
  do {                                                                             \
    if (!oracle().complete()) GTEST_SKIP() << "neither audioop nor sox available"; \
  } while (0)

// --- Helpers --------------------------------------------------------------

std::vector<int> decode_all(int32_t law) {
  Bytes codes = all_codes();
  std::vector<int16_t> out(256);
  // EXPECT rather than ASSERT here and in the next helpers: a failing ASSERT does a plain return,
  // which compiles only in a function returning void.
  EXPECT_EQ(qx_g711_decode(&law, out.data(), codes.data(), 256), 256);
  return std::vector<int>(out.begin(), out.end());
}

// Element k is the code of sample k - 32768, the same indexing as the oracle's encode tables, so
// the two can be compared index by index.
Bytes encode_all(int32_t law) {
  std::vector<int16_t> in(kSamples);
  for (int k = 0; k < kSamples; ++k) in[k] = static_cast<int16_t>(k - 32768);
  Bytes out(kSamples);
  EXPECT_EQ(qx_g711_encode(&law, out.data(), in.data(), kSamples), kSamples);
  return out;
}

// Converts a single byte in a call of its own, which serves as the reference for the results of
// longer blocks.
unsigned char transcode1(int32_t law, unsigned char code) {
  unsigned char out = 0;
  EXPECT_EQ(qx_g711_transcode(&law, &out, &code, 1), 1);
  return out;
}

// Magnitude index (0 smallest) of a positive code, and the positive code of a
// magnitude index, for each law.
int mu_index(unsigned char code) { return (code ^ 0xFF) & 0x7F; }
// XOR with the positive code of index 0 undoes the law's bit inversion and the mask removes the
// sign, so a negative code gives its magnitude too: 0xAA ^ 0xD5 = 0x7F is index 127, and for
// mu-law 0xEF ^ 0xFF = 0x10 is index 16.
int a_index(unsigned char code) { return (code ^ 0xD5) & 0x7F; }
// The index must lie in 0 to 127; bit 7 then stays set, which marks a positive code in both laws.
// Index 16 gives 0xEF here and 0xC5 in a_code.
unsigned char mu_code(int index) { return static_cast<unsigned char>(0xFF ^ index); }
unsigned char a_code(int index) { return static_cast<unsigned char>(0xD5 ^ index); }
bool mu_positive(unsigned char code) { return code & 0x80; }
bool a_positive(unsigned char code) { return (code ^ 0x55) & 0x80; }

// --- Decoding -------------------------------------------------------------

struct LawCase {
  const char *name;
  int32_t state;
  bool mu;
};
// Several states stand for mu-law to pin down that the test is for zero, not for the value 2 or
// for the sign.
const LawCase kLawCases[] = {
    {"A-law (state 0)", 0, false},
    {"mu-law (state 2)", 2, true},
    {"mu-law (state 1)", 1, true},
    {"mu-law (state -1)", -1, true},
    {"mu-law (state INT32_MIN)", INT32_MIN, true},
};

TEST(G711Oracle, DecodesEveryCodeOfBothLaws) {
  REQUIRE_ORACLE();
  for (const LawCase &c : kLawCases) {
    SCOPED_TRACE(std::string(c.name) + " against " + oracle().name);
    std::vector<int> got = decode_all(c.state);
    const std::vector<int> &want = c.mu ? oracle().ulaw_dec : oracle().alaw_dec;
    for (int code = 0; code < 256; ++code) EXPECT_EQ(got[code], want[code]) << "code " << code;
  }
}

TEST(G711Decode, RangeOfReconstructionValues) {
  struct {
    int32_t law;
    int lo, hi;
  } cases[] = {{kMuLaw, -32124, 32124}, {kALaw, -32256, 32256}};
  for (const auto &c : cases) {
    std::vector<int> v = decode_all(c.law);
    int lo = INT_MAX, hi = INT_MIN;
    for (int x : v) lo = std::min(lo, x), hi = std::max(hi, x);
    EXPECT_EQ(lo, c.lo) << "law " << c.law;
    EXPECT_EQ(hi, c.hi) << "law " << c.law;
  }
}

// The values can be checked by hand. Mu-law 0x2F inverts to 0xD0: negative, segment 5, step 0, so
// -((132 << 5) - 132) = -4092. A-law 0xC5 ^ 0x55 = 0x90: positive, segment 1, step 0, so 8 + 256 =
// 264.
TEST(G711Decode, KnownCodes) {
  struct {
    int32_t law;
    unsigned char code;
    int value;
  } cases[] = {
      {kMuLaw, 0xFF, 0},     {kMuLaw, 0x7F, 0},      {kMuLaw, 0x80, 32124}, {kMuLaw, 0x00, -32124},
      {kMuLaw, 0xFE, 8},     {kMuLaw, 0x7E, -8},     {kMuLaw, 0xEF, 132},   {kMuLaw, 0x2F, -4092},
      {kALaw, 0xD5, 8},      {kALaw, 0x55, -8},      {kALaw, 0xAA, 32256},  {kALaw, 0x2A, -32256},
      {kALaw, 0xD4, 24},     {kALaw, 0x1A, -4032},   {kALaw, 0x9A, 4032},   {kALaw, 0xC5, 264},
  };
  for (const auto &c : cases) {
    int32_t law = c.law;
    // Starts at a value no case expects, so a decoder that leaves the output untouched fails even
    // for the codes that mean 0.
    int16_t v = 1;
    ASSERT_EQ(qx_g711_decode(&law, &v, &c.code, 1), 1);
    EXPECT_EQ(v, c.value) << "law " << c.law << " code 0x" << std::hex << int(c.code);
  }
}

// --- Encoding -------------------------------------------------------------

TEST(G711Oracle, EncodesEverySampleToALaw) {
  REQUIRE_ORACLE();
  // The comparison stops at the first wrong sample, because an EXPECT could print up to 65536
  // failures for one broken segment rule.
  Bytes got = encode_all(kALaw);
  for (int k = 0; k < kSamples; ++k)
    ASSERT_EQ(got[k], oracle().alaw_enc[k]) << "sample " << k - 32768 << " vs " << oracle().name;
}

// The codec's mu-law is sign-magnitude: a negative sample takes the code of
// its magnitude with the sign bit cleared. The oracle truncates samples to 14
// bits by an arithmetic shift before it encodes, which rounds negative samples
// towards larger magnitudes; it is therefore asked for magnitudes, and agrees
// directly for every non-negative sample and every multiple of 4.
TEST(G711Oracle, EncodesEverySampleToMuLaw) {
  REQUIRE_ORACLE();
  Bytes got = encode_all(kMuLaw);
  const Bytes &o = oracle().ulaw_enc;
  int direct = 0;
  for (int x = -32768; x <= 32767; ++x) {
    // The magnitude of -32768 does not fit in 16 bits, so it is clipped to 32767, which also keeps
    // the index within the table. For x = -3 the oracle is asked for 3 and answers 0xFF, and the
    // flipped sign bit gives 0x7F; asked for -3 directly it would shift to -1 and answer 0x7E.
    int magnitude = std::min(x < 0 ? -x : x, 32767);
    unsigned char want = o[magnitude + 32768];
    if (x < 0) want ^= 0x80;
    ASSERT_EQ(got[x + 32768], want) << "sample " << x << " vs " << oracle().name;
    if (x >= 0 || x % 4 == 0) {
      ASSERT_EQ(got[x + 32768], o[x + 32768]) << "sample " << x;
      ++direct;
    }
  }
  // Confirms that the direct comparison covered what it should: 32768 non-negative samples and the
  // 8192 multiples of 4 from -32768 to -4.
  EXPECT_EQ(direct, 32768 + 8192);
}

// How the boundaries arise: mu-law adds 132, so 123 gives 255, the last step of segment 0, and 124
// gives 256, the first of segment 1. A-law takes a negative sample as -x - 1 before dropping four
// bits, so -16 becomes 15 and stays in step 0 while -17 becomes 16 and moves to step 1.
TEST(G711Encode, KnownSamples) {
  struct {
    int32_t law;
    int16_t sample;
    unsigned char code;
  } cases[] = {
      // The stated edge values.
      {kMuLaw, 0, 0xFF},
      {kMuLaw, 32767, 0x80},
      {kMuLaw, -32768, 0x00},
      {kALaw, 0, 0xD5},
      {kALaw, -1, 0x55},
      // Either side of the mu-law overflow (x + 132 beyond 0x7FFF) and of
      // segment and step boundaries.
      {kMuLaw, 32635, 0x80},
      {kMuLaw, 32636, 0x80},
      {kMuLaw, -32635, 0x00},
      {kMuLaw, -32636, 0x00},
      {kMuLaw, 123, 0xF0},
      {kMuLaw, 124, 0xEF},
      {kMuLaw, -1, 0x7F},
      {kMuLaw, -3, 0x7F},
      {kMuLaw, -4, 0x7E},
      {kMuLaw, 3, 0xFF},
      {kMuLaw, 4, 0xFE},
      {kALaw, 32767, 0xAA},
      {kALaw, -32768, 0x2A},
      {kALaw, 15, 0xD5},
      {kALaw, 16, 0xD4},
      {kALaw, -16, 0x55},
      {kALaw, -17, 0x54},
      {kALaw, 255, 0xDA},
      {kALaw, 256, 0xC5},
      {kALaw, -256, 0x5A},
      {kALaw, -257, 0x45},
  };
  for (const auto &c : cases) {
    int32_t law = c.law;
    // None of the cases expects 0x33, so an output that was never written is noticed.
    unsigned char code = 0x33;
    ASSERT_EQ(qx_g711_encode(&law, &code, &c.sample, 1), 1);
    EXPECT_EQ(code, c.code) << "law " << c.law << " sample " << c.sample;
  }
}

TEST(G711Encode, DecodeThenEncodeRoundTrip) {
  Bytes codes = all_codes();
  for (int32_t law : {kMuLaw, kALaw}) {
    std::vector<int16_t> lin(256);
    Bytes back(256);
    ASSERT_EQ(qx_g711_decode(&law, lin.data(), codes.data(), 256), 256);
    ASSERT_EQ(qx_g711_encode(&law, back.data(), lin.data(), 256), 256);
    for (int c = 0; c < 256; ++c) {
      // Mu-law 0xFF and 0x7F both decode to 0, and 0 encodes to 0xFF. A-law has no zero level, its
      // smallest being 8 and -8, so its codes all come back.
      int want = (law == kMuLaw && c == 0x7F) ? 0xFF : c;  // negative zero comes back positive
      EXPECT_EQ(back[c], want) << "law " << law << " code " << c;
    }
  }
}

// --- A-law <-> mu-law table -----------------------------------------------

// The G.711 conversion on magnitude indices, one row per run in which the
// output index grows by num/den per input index: out = first_out + (in -
// first_in) * num / den.
struct Run {
  // Input bounds are inclusive. The division is an integer one and drops the remainder, so 1/2
  // sends pairs of inputs to one output: in the first mu-law row, inputs 6 and 7 both give 3.
  int first_in, last_in, first_out, num, den;
};
// Two mu-law steps share an A-law step at the bottom; with 2/1 every second output is skipped, so
// 32 to 35 give 24, 26, 28 and 30. The one-entry rows mark single jumps: 48 goes to 45, 49 to 47,
// and 80 to 79 while 81 goes to 81.
const Run kMuToA[] = {
    {0, 15, 0, 1, 2},    {16, 31, 8, 1, 1}, {32, 35, 24, 2, 1}, {36, 47, 32, 1, 1},
    {48, 48, 45, 1, 1},  {49, 49, 47, 1, 1}, {50, 63, 48, 1, 1}, {64, 79, 63, 1, 1},
    {80, 80, 79, 1, 1},  {81, 127, 81, 1, 1},
};
// Not the inverse of the table above: A-law index 0 goes to mu-law 1, although mu-law 0 goes to
// A-law 0. A num of 0 sends both 62 and 63 to 64, and 79 and 80 share output 80.
const Run kAToMu[] = {
    {0, 7, 1, 2, 1},    {8, 23, 16, 1, 1},  {24, 31, 32, 1, 2}, {32, 43, 36, 1, 1},
    {44, 47, 48, 1, 2}, {48, 61, 50, 1, 1}, {62, 63, 64, 0, 1}, {64, 78, 65, 1, 1},
    {79, 79, 80, 1, 1}, {80, 127, 80, 1, 1},
};

// Appends outputs in row order, so a position equals its input index only while the rows start at
// 0 and follow one another without gap or overlap. The callers check just the total of 128; keep
// the rows contiguous when changing them.
std::vector<int> expand(const Run *runs, size_t n) {
  std::vector<int> out;
  for (size_t r = 0; r < n; ++r)
    for (int i = runs[r].first_in; i <= runs[r].last_in; ++i)
      out.push_back(runs[r].first_out + (i - runs[r].first_in) * runs[r].num / runs[r].den);
  return out;
}

TEST(G711Table, MuLawToALawFollowsG711) {
  // Example: index 80 maps to 79, so the positive code 0xAF must give 0xD5 ^ 0x4F = 0x9A, and its
  // negative twin 0x2F must give 0x1A.
  std::vector<int> map = expand(kMuToA, sizeof kMuToA / sizeof kMuToA[0]);
  ASSERT_EQ(map.size(), 128u);
  for (int m = 0; m < 128; ++m) {
    unsigned char pos = mu_code(m), neg = static_cast<unsigned char>(pos ^ 0x80);
    EXPECT_EQ(qx_ulaw_to_alaw(pos), a_code(map[m])) << "mu-law index " << m;
    EXPECT_EQ(qx_ulaw_to_alaw(neg), a_code(map[m]) ^ 0x80) << "mu-law index " << m << " negative";
  }
}

TEST(G711Table, ALawToMuLawFollowsG711) {
  std::vector<int> map = expand(kAToMu, sizeof kAToMu / sizeof kAToMu[0]);
  ASSERT_EQ(map.size(), 128u);
  for (int a = 0; a < 128; ++a) {
    unsigned char pos = a_code(a), neg = static_cast<unsigned char>(pos ^ 0x80);
    EXPECT_EQ(qx_alaw_to_ulaw(pos), mu_code(map[a])) << "A-law index " << a;
    EXPECT_EQ(qx_alaw_to_ulaw(neg), mu_code(map[a]) ^ 0x80) << "A-law index " << a << " negative";
  }
}

// The table against the oracle's decode and re-encode of each positive code:
// they agree except where G.711 aligns the laws by level and lands one index
// higher (mu-law to A-law) or lower (A-law to mu-law); the sign is carried over.
TEST(G711Oracle, TableAgreesWithDecodeAndReencodeOutsideG711Adjustments) {
  REQUIRE_ORACLE();
  const Oracle &o = oracle();
  // Example for index 81: it decodes to ((8 + 132) << 5) - 132 = 4348, which A-law encodes as
  // segment 5, step 0, index 80, whereas the table gives 81. In the other direction A-law index 80
  // decodes to 4224, which encodes to mu-law index 81, whereas the table gives 80.
  auto adjust_mu_to_a = [](int m) {
    return (m == 48 || m == 49 || m == 64 || (m >= 81 && m <= 95)) ? 1 : 0;
  };
  auto adjust_a_to_mu = [](int a) { return (a >= 80 && a <= 95) ? -1 : 0; };
  int adjusted_mu = 0, adjusted_a = 0;
  for (int i = 0; i < 128; ++i) {
    unsigned char via = o.alaw_enc[o.ulaw_dec[mu_code(i)] + 32768];
    // The sign has to be checked separately because a_index masks it off; a negative result would
    // otherwise pass as its positive twin. The same holds for mu_index below.
    ASSERT_TRUE(a_positive(via));
    EXPECT_EQ(a_index(qx_ulaw_to_alaw(mu_code(i))), a_index(via) + adjust_mu_to_a(i)) << "mu " << i;
    adjusted_mu += adjust_mu_to_a(i);

    unsigned char back = o.ulaw_enc[o.alaw_dec[a_code(i)] + 32768];
    ASSERT_TRUE(mu_positive(back));
    EXPECT_EQ(mu_index(qx_alaw_to_ulaw(a_code(i))), mu_index(back) + adjust_a_to_mu(i))
        << "A " << i;
    adjusted_a -= adjust_a_to_mu(i);
  }
  // Ties the number of exceptions to the adjustments above: 48, 49, 64 and the fifteen from 81 to
  // 95 make 18, and 80 to 95 make 16. Widening a lambda to hide a mismatch would show here.
  EXPECT_EQ(adjusted_mu, 18);
  EXPECT_EQ(adjusted_a, 16);
  for (int c = 0; c < 256; ++c) {
    unsigned char code = static_cast<unsigned char>(c);
    EXPECT_EQ(a_positive(qx_ulaw_to_alaw(code)), mu_positive(code)) << "mu code " << c;
    EXPECT_EQ(mu_positive(qx_alaw_to_ulaw(code)), a_positive(code)) << "A code " << c;
  }
}

TEST(G711Table, TranscodeUsesTheTableOfItsLaw) {
  Bytes codes = all_codes();
  for (const LawCase &c : kLawCases) {
    SCOPED_TRACE(c.name);
    Bytes out(256);
    ASSERT_EQ(qx_g711_transcode(&c.state, out.data(), codes.data(), 256), 256);
    for (int k = 0; k < 256; ++k) {
      unsigned char code = static_cast<unsigned char>(k);
      EXPECT_EQ(out[k], c.mu ? qx_ulaw_to_alaw(code) : qx_alaw_to_ulaw(code)) << "code " << k;
    }
  }
}

TEST(G711Table, StatedConversions) {
  int32_t *adapter_state = qx_g711_init(nullptr, 2);
  ASSERT_NE(adapter_state, nullptr);
  int32_t zero = 0;
  struct {
    const int32_t *state;
    unsigned char in, out;
  } cases[] = {
      {adapter_state, 0xFF, 0xD5}, {adapter_state, 0x7F, 0x55}, {adapter_state, 0x2F, 0x1A},
      {adapter_state, 0xAF, 0x9A}, {&zero, 0x1A, 0x2F},         {&zero, 0x9A, 0xAF},
      {&zero, 0xD5, 0xFE},         {&zero, 0x55, 0x7E},
  };
  for (const auto &c : cases) {
    unsigned char got = 0;
    EXPECT_EQ(qx_g711_transcode(c.state, &got, &c.in, 1), 1);
    EXPECT_EQ(got, c.out) << "state " << *c.state << " in 0x" << std::hex << int(c.in);
  }
  EXPECT_EQ(qx_ulaw_to_alaw(0x2F), 0x1A);
  EXPECT_EQ(qx_ulaw_to_alaw(0xAF), 0x9A);
  EXPECT_EQ(qx_alaw_to_ulaw(0x1A), 0x2F);
  EXPECT_EQ(qx_alaw_to_ulaw(0x9A), 0xAF);
  EXPECT_EQ(qx_g711_release(adapter_state), 0);
}

// --- State ----------------------------------------------------------------

TEST(G711State, InitStoresTheLaw) {
  for (int32_t law : {2, 0, 1, -1, INT32_MAX, INT32_MIN}) {
    int32_t *s = qx_g711_init(nullptr, law);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(*s, law);
    // The second call asks for a law different from the stored one, so a call that returned the
    // state without writing it would fail.
    int32_t *again = qx_g711_init(s, law == 0 ? 2 : 0);  // a given state is reused
    EXPECT_EQ(again, s);
    EXPECT_EQ(*s, law == 0 ? 2 : 0);
    EXPECT_EQ(qx_g711_release(s), 0);
  }
  // A state supplied by the caller comes from malloc, and the test does not free it itself but
  // leaves that to qx_g711_release.
  int32_t *own = static_cast<int32_t *>(malloc(sizeof(int32_t)));
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(qx_g711_init(own, 7), own);
  EXPECT_EQ(*own, 7);
  EXPECT_EQ(transcode1(*own, 0xFF), 0xD5);
  EXPECT_EQ(qx_g711_release(own), 0);
  EXPECT_EQ(qx_g711_release(nullptr), 0);
}

// --- Lengths and pointers -------------------------------------------------

constexpr unsigned char kGuard = 0xA5;
// Extra elements behind the expected output, filled with a marker that must survive; a write past
// len shows as a changed marker.
constexpr int kSlack = 16;

// Frame sizes around those the adapter handles: 20 ms and 40 ms of 8 kHz
// audio (160 and 320 bytes, the client's talk pieces), the 640-byte live
// audio buffer, the 2560-byte host talk block, and odd counts.
const int kLengths[] = {1, 2, 3, 7, 159, 160, 161, 319, 320, 321, 639, 640, 641, 2559, 2560, 2561};

// 37 is odd, so k * 37 runs through all 256 byte values before it repeats: a block of 256 bytes or
// more contains each code. The seed only shifts the starting point.
Bytes pattern(int n, unsigned seed) {
  Bytes b(n);
  for (int k = 0; k < n; ++k) b[k] = static_cast<unsigned char>((k * 37 + seed) & 0xFF);
  return b;
}

TEST(G711Lengths, WritesExactlyLenOutputs) {
  for (int len : kLengths) {
    SCOPED_TRACE("len " + std::to_string(len));
    // Inputs on the heap at exactly their size: reading past them is caught.
    std::unique_ptr<unsigned char[]> in(new unsigned char[len]);
    Bytes src = pattern(len, 11);
    memcpy(in.get(), src.data(), len);
    std::unique_ptr<int16_t[]> lin(new int16_t[len]);
    // Keeps the low 16 bits, so the samples sweep the range and wrap: k = 52 gives 31844, and k =
    // 53 gives 32841, stored as -32695.
    for (int k = 0; k < len; ++k) lin[k] = static_cast<int16_t>(k * 997 - 20000);

    for (int32_t law : {kMuLaw, kALaw}) {
      Bytes out(len + kSlack, kGuard);
      ASSERT_EQ(qx_g711_transcode(&law, out.data(), in.get(), len), len);
      // A block must convert exactly as its bytes do one at a time, whatever its length. For
      // decode and encode this test looks at the returned count and the markers; their values are
      // covered by the tests above.
      for (int k = 0; k < len; ++k) EXPECT_EQ(out[k], transcode1(law, src[k]));
      for (int k = len; k < len + kSlack; ++k) ASSERT_EQ(out[k], kGuard) << "transcode";

      std::vector<int16_t> samples(len + kSlack, 0x5A5A);
      ASSERT_EQ(qx_g711_decode(&law, samples.data(), in.get(), len), len);
      for (int k = len; k < len + kSlack; ++k) ASSERT_EQ(samples[k], 0x5A5A) << "decode";

      Bytes enc(len + kSlack, kGuard);
      ASSERT_EQ(qx_g711_encode(&law, enc.data(), lin.get(), len), len);
      for (int k = len; k < len + kSlack; ++k) ASSERT_EQ(enc[k], kGuard) << "encode";
    }
  }
}

TEST(G711Lengths, ZeroAndNegativeLengthsDoNothing) {
  // INT_MIN is included because it has no positive counterpart in int. A negative length must
  // return 0, not the length itself.
  const int lens[] = {0, -1, -2, -320, INT_MIN};
  unsigned char in[4] = {0xFF, 0x7F, 0x2F, 0xAF};
  int16_t lin[4] = {0, 1, -1, 32767};
  for (int len : lens) {
    for (int32_t law : {kMuLaw, kALaw}) {
      unsigned char out[4];
      memset(out, kGuard, sizeof out);
      EXPECT_EQ(qx_g711_transcode(&law, out, in, len), 0) << len;
      EXPECT_EQ(qx_g711_encode(&law, out, lin, len), 0) << len;
      for (unsigned char b : out) EXPECT_EQ(b, kGuard);
      int16_t samples[4] = {0x5A5A, 0x5A5A, 0x5A5A, 0x5A5A};
      EXPECT_EQ(qx_g711_decode(&law, samples, in, len), 0) << len;
      for (int16_t s : samples) EXPECT_EQ(s, 0x5A5A);
    }
  }
}

TEST(G711Lengths, NullPointersAreRefused) {
  int32_t law = kMuLaw;
  unsigned char in[8] = {0xFF, 0x7F, 0, 1, 2, 3, 4, 5};
  int16_t lin[8] = {};
  unsigned char out[8];
  int16_t samples[8];
  memset(out, kGuard, sizeof out);
  // memset fills bytes, so each sample becomes 0xA5A5, which is -23131 as int16_t; that is why the
  // final check casts to uint16_t before comparing.
  memset(samples, kGuard, sizeof samples);
  // The calls run while this array is being initialised, so the buffers checked after the loop
  // have been through every refused call.
  struct {
    const char *what;
    int got;
  } cases[] = {
      {"transcode, no state", qx_g711_transcode(nullptr, out, in, 8)},
      {"transcode, no output", qx_g711_transcode(&law, nullptr, in, 8)},
      {"transcode, no input", qx_g711_transcode(&law, out, nullptr, 8)},
      {"decode, no state", qx_g711_decode(nullptr, samples, in, 8)},
      {"decode, no output", qx_g711_decode(&law, nullptr, in, 8)},
      {"decode, no input", qx_g711_decode(&law, samples, nullptr, 8)},
      {"encode, no state", qx_g711_encode(nullptr, out, lin, 8)},
      {"encode, no output", qx_g711_encode(&law, nullptr, lin, 8)},
      {"encode, no input", qx_g711_encode(&law, out, nullptr, 8)},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, 0) << c.what;
  for (unsigned char b : out) EXPECT_EQ(b, kGuard);
  for (int16_t s : samples) EXPECT_EQ(static_cast<uint16_t>(s), 0xA5A5);
}

TEST(G711Lengths, TranscodeInPlace) {
  for (int len : kLengths) {
    for (int32_t law : {kMuLaw, kALaw}) {
      Bytes src = pattern(len, 3);
      Bytes apart(len);
      ASSERT_EQ(qx_g711_transcode(&law, apart.data(), src.data(), len), len);
      // A copy is converted onto itself, leaving src intact. Transcoding allows this because input
      // and output are both one byte per sample.
      Bytes same = src;
      ASSERT_EQ(qx_g711_transcode(&law, same.data(), same.data(), len), len);
      EXPECT_EQ(same, apart) << "len " << len << " law " << law;
    }
  }
}

// --- Threads --------------------------------------------------------------

// The module keeps no state of its own: threads sharing one state (read only)
// and threads with states of their own all get the single-threaded results.
TEST(G711Threads, ConcurrentUseGivesTheSameResults) {
  int32_t *shared = qx_g711_init(nullptr, 2);
  ASSERT_NE(shared, nullptr);
  Bytes src = pattern(640, 5);
  Bytes want_mu(640), want_a(640);
  int32_t a = 0;
  ASSERT_EQ(qx_g711_transcode(shared, want_mu.data(), src.data(), 640), 640);
  ASSERT_EQ(qx_g711_transcode(&a, want_a.data(), src.data(), 640), 640);

  // One counter per thread, sized before the threads start and read after they are joined, so no
  // lock is needed. Failures are counted here and asserted on the main thread.
  std::vector<int> bad(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      int32_t *own = qx_g711_init(nullptr, t % 2 ? 0 : 2);
      // Threads 0 and 1 share the mu-law state; 2 and 4 use mu-law states of their own, 3 and 5
      // A-law ones. Thread 1 creates an A-law state it does not convert with, which is why the
      // expected result is also chosen by t < 2.
      const int32_t *state = t < 2 ? shared : own;
      const Bytes &want = (t < 2 || t % 2 == 0) ? want_mu : want_a;
      Bytes out(640);
      std::vector<int16_t> lin(640);
      for (int round = 0; round < 200; ++round) {
        qx_g711_transcode(state, out.data(), src.data(), 640);
        if (out != want) ++bad[t];
        // Decoding and encoding run here as concurrent load; the encoded bytes overwrite out,
        // which the next round's transcode fills again before it is compared.
        qx_g711_decode(state, lin.data(), src.data(), 640);
        qx_g711_encode(state, out.data(), lin.data(), 640);
      }
      qx_g711_release(own);
    });
  }
  // The threads hold references to the local buffers and the shared state, so they must all have
  // ended before the counters are read and the state is released.
  for (auto &th : threads) th.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
  qx_g711_release(shared);
}

}  // namespace
