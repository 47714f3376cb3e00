// Clock readers, time texts, sleeps, the log-line prefix, thread names, the
// hex dump and the monotonic condition-variable waits.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_time.h"
#include "tests/support/test_clock.h"
#include "tests/support/output_capture.h"
#include "tests/support/wait.h"

namespace {

// Reads the kernel clock directly rather than through the library's readers, so time moved by a
// TestClock does not show here and the tests have an independent reference. The cast makes the
// multiplication 64-bit whatever the width of time_t.
int64_t raw_mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t raw_mono_ms() { return raw_mono_ns() / 1000000; }

// PR_GET_NAME fills in at most 16 bytes, NUL included, for the calling thread. Call it on the
// thread whose name is wanted.
std::string current_thread_name() {
  char name[16] = {0};
  prctl(PR_GET_NAME, name, 0, 0, 0);
  name[15] = '\0';
  return name;
}

// The kernel's id of the calling thread. It equals the process id on the main thread alone, so a
// reading must be taken on the thread under test.
int kernel_tid() { return (int)syscall(SYS_gettid); }

// True when text has the shape of pattern: '#' stands for one decimal digit,
// every other character for itself.
bool shaped_like(const std::string &text, const std::string &pattern) {
  // Equal lengths are settled first, so pattern[i] is in range for each i of the loop.
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters because isdigit is undefined for a negative char other than EOF.
    if (pattern[i] == '#' ? !isdigit((unsigned char)text[i]) : text[i] != pattern[i])
      return false;
  }
  return true;
}

// 18 characters with the trailing space. The tests use this length both as the expected size and
// as the offset where the thread part of a prefix begins.
const char kTimeShape[] = "[##:##:##.######] ";

// Runs fn on a new thread and returns what it printed to standard output.
template <class Fn>
std::string stdout_of_thread(Fn fn) {
  // The capture is in place before the thread starts and is stopped after the join, so the whole
  // output of fn falls inside it.
  p2ptest::OutputCapture capture;
  std::thread t(fn);
  t.join();
  return capture.Stop();
}

// Like stdout_of_thread, but fn runs on the caller's thread. The flush pushes text still held in
// the stdio buffer out before the capture stops.
template <class Fn>
std::string stdout_of(Fn fn) {
  p2ptest::OutputCapture capture;
  fn();
  fflush(stdout);
  return capture.Stop();
}

// UTC time of 2024-03-05 at h:m:s, seconds since the epoch.
time_t utc(int h, int m, int s) {
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March. timegm reads the fields as UTC,
  // whereas mktime would make the result depend on the time zone of the machine.
  tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return timegm(&t);
}

// ---------------------------------------------------------------- prefix

struct DebugTimeCase {
  // The input fields are in UTC; shown is the expected text, eight hours later and without a date.
  int h, m, s;
  long usec;
  const char *shown;
};

class DebugTimeFormat : public testing::TestWithParam<DebugTimeCase> {};

// The buffer is filled with 'x' first, so a missing NUL would make the string comparison fail. The
// return value is the text length without the NUL.
TEST_P(DebugTimeFormat, ShowsUtcPlusEightHoursOnly) {
  const DebugTimeCase &c = GetParam();
  timeval tv;
  tv.tv_sec = utc(c.h, c.m, c.s);
  tv.tv_usec = c.usec;
  char buf[40];
  memset(buf, 'x', sizeof buf);
  int n = qm_format_debugtime(&tv, buf, sizeof buf);
  EXPECT_STREQ(buf, c.shown);
  EXPECT_EQ(n, (int)strlen(c.shown));
  EXPECT_EQ(n, 18);
}

// The rows sit around the day change: 15:59:59 UTC gives 23:59:59, while 16:00:00 plus eight hours
// is 24:00:00 and must show as 00:00:00. Microseconds are padded to six digits, so 42 appears as
// 000042.
INSTANTIATE_TEST_SUITE_P(
    Table, DebugTimeFormat,
    testing::Values(DebugTimeCase{16, 30, 5, 42, "[00:30:05.000042] "},
                    DebugTimeCase{15, 59, 59, 0, "[23:59:59.000000] "},
                    DebugTimeCase{15, 59, 59, 999999, "[23:59:59.999999] "},
                    DebugTimeCase{0, 0, 0, 0, "[08:00:00.000000] "},
                    DebugTimeCase{23, 59, 59, 123456, "[07:59:59.123456] "},
                    DebugTimeCase{16, 0, 0, 1, "[00:00:00.000001] "},
                    DebugTimeCase{9, 7, 3, 500000, "[17:07:03.500000] "}));

TEST(DebugTimer, PrintsTheCurrentTimeInTheFormat) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  std::string out = stdout_of([] { EXPECT_EQ(debugtimer(), 0); });
  gettimeofday(&after, nullptr);
  ASSERT_TRUE(shaped_like(out, kTimeShape)) << out;
  // The hour and minute shown are those of a wall-clock reading taken just
  // before or just after (a minute may turn between them).
  char b[40], a[40];
  qm_format_debugtime(&before, b, sizeof b);
  qm_format_debugtime(&after, a, sizeof a);
  // Six characters are "[hh:mm". Seconds are left out because they may differ between the two
  // readings and the printed one.
  std::string hm = out.substr(0, 6);
  EXPECT_TRUE(hm == std::string(b).substr(0, 6) || hm == std::string(a).substr(0, 6))
      << out << " vs " << b << " / " << a;
}

// Naming, reading the tid and printing all happen on one new thread, because the prefix describes
// the thread that prints it. The tid is kept in a local of the test and read after the join.
TEST(PthreadName, PrintsKernelTidAndTheThreadName) {
  int tid = 0;
  std::string out = stdout_of_thread([&] {
    ASSERT_EQ(threadstart("prefixcheck"), 0);
    tid = kernel_tid();
    EXPECT_EQ(pthreadname(), 0);
  });
  EXPECT_EQ(out, "[" + std::to_string(tid) + "][prefixcheck] ");
  EXPECT_NE(tid, kernel_tid()) << "the tid is the thread's own, not the process's";
}

TEST(PthreadName, WholePrefixIsTimeThenThread) {
  int tid = 0;
  std::string out = stdout_of_thread([&] {
    threadstart("sendworker");
    tid = kernel_tid();
    EXPECT_EQ(pthreadnameandtime(), 0);
  });
  const std::string thread_part = "[" + std::to_string(tid) + "][sendworker] ";
  // This has to be an ASSERT placed before the substr calls: substr throws when its start lies
  // beyond the end of the text.
  ASSERT_EQ(out.size(), strlen(kTimeShape) + thread_part.size()) << out;
  EXPECT_TRUE(shaped_like(out.substr(0, strlen(kTimeShape)), kTimeShape)) << out;
  EXPECT_EQ(out.substr(strlen(kTimeShape)), thread_part);
}

// Linux keeps a thread name in 16 bytes including the NUL, so kept is at most the first 15
// characters of given.
struct NameCase {
  const char *given;
  const char *kept;
};

class ThreadNames : public testing::TestWithParam<NameCase> {};

// The name is checked twice, as the kernel holds it and as pthreadname prints it, so a cut made in
// just one of the two places would be noticed.
TEST_P(ThreadNames, CutToFifteenCharacters) {
  const NameCase &c = GetParam();
  std::string seen, printed;
  int tid = 0;
  printed = stdout_of_thread([&] {
    EXPECT_EQ(threadstart(c.given), 0);
    seen = current_thread_name();
    tid = kernel_tid();
    pthreadname();
  });
  EXPECT_EQ(seen, c.kept);
  EXPECT_LE(seen.size(), 15u);
  EXPECT_EQ(printed, "[" + std::to_string(tid) + "][" + c.kept + "] ");
}

// The rows cover both sides of the limit: "exactly15chars_" survives whole, while
// "sixteen_chars_16" loses its last character. The empty name is accepted too and prints as
// "[tid][] ".
INSTANTIATE_TEST_SUITE_P(
    Table, ThreadNames,
    testing::Values(NameCase{"QMConnectionProStartChange", "QMConnectionPro"},
                    NameCase{"udpserver", "udpserver"},
                    NameCase{"CircleHandlePthread", "CircleHandlePth"},
                    NameCase{"exactly15chars_", "exactly15chars_"},
                    NameCase{"sixteen_chars_16", "sixteen_chars_1"},
                    NameCase{"a", "a"},
                    NameCase{"", ""}));

// A new Linux thread starts with a copy of its creator's name. Here threadstart runs in the parent
// alone, so the child must show the parent's name next to its own tid. Both results are written by
// the child and read after the two joins.
TEST(ThreadNames, UnnamedThreadInheritsItsCreatorsName) {
  std::string child_name, printed;
  int child_tid = 0;
  std::thread parent([&] {
    threadstart("TSI_start");
    std::thread child([&] {
      child_name = current_thread_name();
      child_tid = kernel_tid();
      // The capture sits inside the child, around the single call whose output is compared.
      p2ptest::OutputCapture capture;
      pthreadname();
      fflush(stdout);
      printed = capture.Stop();
    });
    child.join();
  });
  parent.join();
  EXPECT_EQ(child_name, "TSI_start");
  EXPECT_EQ(printed, "[" + std::to_string(child_tid) + "][TSI_start] ");
}

// The hooks are given plausible arguments, a real buffer with its length and a title, and must
// still print nothing.
TEST(Hooks, DoNothing) {
  std::string out = stdout_of([] {
    const unsigned char b[3] = {1, 2, 3};
    showpacket(b, 3, "title");
    threadend(5);
    debugthreadinit();
  });
  EXPECT_EQ(out, "");
}

// ---------------------------------------------------------------- hex dump

std::string hex_line(int from, int to) {  // bytes from..to-1 of the pattern i & 0xff
  // Builds the expected digits of a dump line without its tabs and line feed. A space follows each
  // complete group of four, counted from index 0 of the data and not of the line; this works for
  // later lines because they start at multiples of 64. Thus (0, 4) gives "00010203 " and (64, 65)
  // gives "40" with no space.
  std::string s;
  char b[8];
  for (int i = from; i < to; ++i) {
    snprintf(b, sizeof b, "%02X", i & 0xff);
    s += b;
    if ((i + 1) % 4 == 0) s += ' ';
  }
  return s;
}

// The label becomes part of the test's name; expected is the complete output, control characters
// included.
struct DumpCase {
  const char *label;
  int len;
  const char *title;
  std::string expected;
};

class HexDump : public testing::TestWithParam<DumpCase> {};

TEST_P(HexDump, PrintsAsSpecified) {
  const DumpCase &c = GetParam();
  // At least one byte is allocated, so data() points at real storage for a zero length, and a
  // negative length is not turned into a huge vector size. The call still receives the original
  // len.
  std::vector<unsigned char> data(c.len > 0 ? c.len : 1);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (unsigned char)(i & 0xff);
  std::string out = stdout_of([&] { showpacket1(data.data(), c.len, c.title); });
  EXPECT_EQ(out, c.expected);
}

// GoogleTest requires these names to be unique and made of letters and digits, so labels must not
// contain spaces or hyphens.
std::string name_of(const testing::TestParamInfo<DumpCase> &i) { return i.param.label; }

// A dump line is two tabs, up to 64 bytes and a line feed. Exactly 64 bytes must not start an
// empty second line, while 65 put a lone "40" on one. A title is followed by a carriage return
// instead of a line feed, and with a length of zero or less nothing comes after it.
INSTANTIATE_TEST_SUITE_P(
    Table, HexDump,
    testing::Values(
        DumpCase{"FiveBytes", 5, nullptr, "\t\t00010203 04\n"},
        DumpCase{"FourBytes", 4, nullptr, "\t\t00010203 \n"},
        DumpCase{"OneByte", 1, nullptr, "\t\t00\n"},
        DumpCase{"SixtyFourBytes", 64, nullptr, "\t\t" + hex_line(0, 64) + "\n"},
        DumpCase{"SixtyFiveBytes", 65, nullptr,
                 "\t\t" + hex_line(0, 64) + "\n\t\t" + hex_line(64, 65) + "\n"},
        DumpCase{"HundredTwentyEightBytes", 128, nullptr,
                 "\t\t" + hex_line(0, 64) + "\n\t\t" + hex_line(64, 128) + "\n"},
        DumpCase{"UpperCaseHex", 256, nullptr,
                 "\t\t" + hex_line(0, 64) + "\n\t\t" + hex_line(64, 128) + "\n\t\t" +
                     hex_line(128, 192) + "\n\t\t" + hex_line(192, 256) + "\n"},
        DumpCase{"TitleWithCarriageReturn", 3, "pkt", "pkt\r\t\t000102\n"},
        DumpCase{"TitleAndLenZero", 0, "pkt", "pkt\r"},
        DumpCase{"TitleAndNegativeLen", -4, "pkt", "pkt\r"},
        DumpCase{"NullTitleLenZero", 0, nullptr, ""}),
    name_of);

// Spells out the expected text without hex_line, as a check independent of that helper: 64 / 4 =
// 16 groups, the last one also followed by its space. Bytes of 0x80 and above must print as two
// digits; a sign-extended 0xab would come out as FFFFFFAB.
TEST(HexDump, SixtyFourBytesAreSixteenGroupsAndOneLineFeed) {
  std::vector<unsigned char> d(64, 0xab);
  std::string out = stdout_of([&] { showpacket1(d.data(), 64, nullptr); });
  std::string expected = "\t\t";
  for (int g = 0; g < 16; ++g) expected += "ABABABAB ";
  expected += "\n";
  EXPECT_EQ(out, expected);
}

// ---------------------------------------------------------------- clocks

TEST(MonotonicReaders, AgreeWithEachOtherAndTheClock) {
  // Each round encloses the four library readings between two raw ones. The order of the calls is
  // part of the test, since the last comparisons expect each reader to be no earlier than the one
  // called before it.
  for (int round = 0; round < 100; ++round) {
    int64_t before = raw_mono_ns();
    int64_t ns, us;
    timeval tv;
    timespec ts;
    get64systime(&ns);
    get64nowtime(&us);
    getsystimeofday(&tv);
    ASSERT_EQ(getsystimespec(&ts), 0);
    int64_t after = raw_mono_ns();

    EXPECT_GE(ns, before);
    EXPECT_LE(ns, after);
    // Truncation to microseconds may put a reading up to 1 us before.
    EXPECT_GE(us * 1000, before - 1000);
    EXPECT_LE(us * 1000, after);
    // Brought to nanoseconds for the comparison with the raw readings. The part below a
    // microsecond is lost: a time of 5999 ns comes back as 5000, which can lie below a raw reading
    // of 5900, hence the 1000 ns allowance on the lower bound and none on the upper.
    int64_t tv_ns = ((int64_t)tv.tv_sec * 1000000 + tv.tv_usec) * 1000;
    EXPECT_GE(tv_ns, before - 1000);
    EXPECT_LE(tv_ns, after);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    int64_t ts_ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    EXPECT_GE(ts_ns, before);
    EXPECT_LE(ts_ns, after);
    EXPECT_GE(ts.tv_nsec, 0);
    EXPECT_LT(ts.tv_nsec, 1000000000L);
    // Read in this order, each is at or after the one before.
    EXPECT_LE(ns / 1000, us);
    EXPECT_LE(us, (int64_t)tv.tv_sec * 1000000 + tv.tv_usec);
    EXPECT_LE((int64_t)tv.tv_sec * 1000000 + tv.tv_usec, ts_ns / 1000);
  }
}

// Each reader is compared with its own previous value, in its own unit. The checks are ASSERTs, so
// the first step back ends the test instead of flooding the log from the remaining rounds.
TEST(MonotonicReaders, NeverGoBackwards) {
  int64_t last_ns = 0, last_us = 0, last_tv = 0, last_ts = 0;
  for (int i = 0; i < 20000; ++i) {
    int64_t ns, us;
    timeval tv;
    timespec ts;
    get64systime(&ns);
    get64nowtime(&us);
    getsystimeofday(&tv);
    getsystimespec(&ts);
    int64_t tvu = (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
    int64_t tsn = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    ASSERT_GE(ns, last_ns);
    ASSERT_GE(us, last_us);
    ASSERT_GE(tvu, last_tv);
    ASSERT_GE(tsn, last_ts);
    last_ns = ns;
    last_us = us;
    last_tv = tvu;
    last_ts = tsn;
  }
}

TEST(MonotonicReaders, NotTheEpoch) {
  // The monotonic origin is not the epoch: the reading differs from the wall
  // clock by far more than a test runs.
  int64_t us;
  get64nowtime(&us);
  // Holds on a machine whose wall clock is set, where the time since 1970 far exceeds the
  // monotonic reading.
  EXPECT_GT(get_real_time_usec() - us, 0);
  EXPECT_NE(get_real_time_usec() / 1000000, us / 1000000);
}

TEST(MonotonicReaders, TestOffsetsKeepTheFieldsNormalised) {
  p2ptest::TestClock clock;
  int64_t offset_ns = 0;
  // The steps add up to offsets of 1999, 2000, 2999, 86402999, 86402998, 86401999, -2 and -3 ms.
  // They pass through whole seconds, a full day and negative totals, so both a carry and a borrow
  // between seconds and fraction can occur. With -3 ms, for instance, 100 s and 1000000 ns must
  // become 99 s and 998000000 ns.
  for (int64_t step : {1999LL, 1LL, 999LL, 86400000LL, -1LL, -999LL, -86402001LL, -1LL}) {
    clock.AdvanceMs(step);
    offset_ns += step * 1000000;
    // The raw clock does not move with test time, so the accumulated offset is added to both of
    // its readings below.
    int64_t before = raw_mono_ns();
    timespec ts;
    timeval tv;
    int64_t ns, us;
    getsystimespec(&ts);
    getsystimeofday(&tv);
    get64systime(&ns);
    get64nowtime(&us);
    int64_t after = raw_mono_ns();
    EXPECT_GE(ts.tv_nsec, 0) << step;
    EXPECT_LT(ts.tv_nsec, 1000000000L) << step;
    EXPECT_GE(tv.tv_usec, 0) << step;
    EXPECT_LT(tv.tv_usec, 1000000) << step;
    int64_t ts_ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    int64_t tv_ns = ((int64_t)tv.tv_sec * 1000000 + tv.tv_usec) * 1000;
    for (int64_t v : {ts_ns, tv_ns, ns, us * 1000}) {
      EXPECT_GE(v, before + offset_ns - 1000) << step;
      EXPECT_LE(v, after + offset_ns) << step;
    }
  }
}

// Uses the two nanosecond readers, which lose no digits, so the bounds need no allowance for
// truncation. With a net offset of -999 ms, a fraction below 0.999 s has to borrow from the
// seconds.
TEST(MonotonicReaders, TestOffsetMovesAllReadersByTheSameAmount) {
  p2ptest::TestClock clock;
  clock.AdvanceMs(-1500);  // crosses a second boundary backwards
  clock.AdvanceMs(501);    // net -999 ms: the nanoseconds borrow nearly always
  int64_t raw0 = raw_mono_ns();
  int64_t ns;
  timespec ts;
  get64systime(&ns);
  getsystimespec(&ts);
  int64_t raw1 = raw_mono_ns();
  EXPECT_GE(ns, raw0 - 999000000LL);
  EXPECT_LE(ns, raw1 - 999000000LL);
  int64_t ts_ns = (int64_t)ts.tv_sec * 1000000000LL + ts.tv_nsec;
  EXPECT_GE(ts_ns, raw0 - 999000000LL);
  EXPECT_LE(ts_ns, raw1 - 999000000LL);
  EXPECT_GE(ts.tv_nsec, 0);
  EXPECT_LT(ts.tv_nsec, 1000000000L);
}

// The four wall-clock readings lie between two gettimeofday calls. The test assumes that the
// system clock is not set back while it runs.
TEST(WallClockReaders, AgreeWithTheWallClock) {
  timeval before, after;
  gettimeofday(&before, nullptr);
  timespec rt;
  ASSERT_EQ(getrealtimespec(&rt), 0);
  int64_t r64;
  get64realtime(&r64);
  int64_t ms = get_real_time_msec();
  int64_t us = get_real_time_usec();
  gettimeofday(&after, nullptr);
  int64_t b = (int64_t)before.tv_sec * 1000000 + before.tv_usec;
  int64_t a = (int64_t)after.tv_sec * 1000000 + after.tv_usec;
  // Reduced to microseconds to match the two outer readings; one microsecond of slack on each side
  // covers rounding between the two system interfaces.
  int64_t rt_us = (int64_t)rt.tv_sec * 1000000 + rt.tv_nsec / 1000;
  EXPECT_GE(rt_us, b - 1);
  EXPECT_LE(rt_us, a + 1);
  EXPECT_GE(r64, b);
  EXPECT_LE(r64, a);
  EXPECT_GE(ms, b / 1000);
  EXPECT_LE(ms, a / 1000);
  EXPECT_GE(us, b);
  EXPECT_LE(us, a);
}

// The offset of 3600 s is far larger than the 5 s tolerance, so test time leaking into the wall
// clock could not pass as a slow run.
TEST(WallClockReaders, UntouchedByTestTime) {
  p2ptest::TestClock clock;
  clock.AdvanceSeconds(3600);
  int64_t us = get_real_time_usec();
  timeval tv;
  gettimeofday(&tv, nullptr);
  EXPECT_LT(std::llabs(us - ((int64_t)tv.tv_sec * 1000000 + tv.tv_usec)), 5000000LL);
}

// ---------------------------------------------------------------- texts

// Both texts of the current UTC time, checked against the time read just
// before and just after the call.
struct TimeTextCase {
  // fn writes its text into the caller's buffer and returns the length. with_year must agree with
  // format, because it decides whether five or six fields are passed to snprintf.
  const char *name;
  int (*fn)(char *);
  int length;
  const char *shape;
  const char *format;  // printf form of the same fields
  bool with_year;
};

TEST(TimeTexts, MatchTheCurrentUtcTime) {
  const TimeTextCase cases[] = {
      {"get_time_mdhms", get_time_mdhms, 14, "##-##-##_##_##", "%02d-%02d-%02d_%02d_%02d", false},
      {"get_common_time", get_common_time, 19, "####-##-## ##:##:##",
       "%04d-%02d-%02d %02d:%02d:%02d", true},
  };
  for (const TimeTextCase &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[32];
    memset(buf, 'x', sizeof buf);
    time_t t0 = time(nullptr);
    int n = c.fn(buf);
    time_t t1 = time(nullptr);
    EXPECT_EQ(n, c.length);
    EXPECT_EQ(strlen(buf), (size_t)c.length);
    EXPECT_TRUE(shaped_like(buf, c.shape)) << buf;
    bool matches = false;
    // The second may turn during the call, so the text may match the time on either side of it.
    for (time_t t : {t0, t1}) {
      tm tm;
      gmtime_r(&t, &tm);
      char exp[96];
      // struct tm stores years since 1900 and months from 0, so both are adjusted to calendar
      // numbers before printing.
      if (c.with_year)
        snprintf(exp, sizeof exp, c.format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
      else
        snprintf(exp, sizeof exp, c.format, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
      matches = matches || strcmp(exp, buf) == 0;
    }
    EXPECT_TRUE(matches) << buf;
  }
}

// ---------------------------------------------------------------- sleeps

TEST(Sleeps, LastAtLeastTheTimeGiven) {
  // The amounts of 1050 ms and 1002000 us exceed one second, where a sleep has to split its time
  // into seconds and a remainder. The lower bound is the real check; the upper one is wide, to
  // tolerate a loaded machine.
  struct Case {
    bool msec;
    uint32_t amount;
    int64_t min_ms;
  } cases[] = {{true, 0, 0},      {true, 1, 1},          {true, 30, 29},
               {true, 1050, 1049}, {false, 0, 0},        {false, 20000, 19},
               {false, 1002000, 1001}};
  for (const Case &c : cases) {
    int64_t t0 = raw_mono_ms();
    int rc = c.msec ? sleep_msec(c.amount) : sleep_usec(c.amount);
    int64_t took = raw_mono_ms() - t0;
    EXPECT_EQ(rc, 0) << c.amount;
    EXPECT_GE(took, c.min_ms) << (c.msec ? "ms " : "us ") << c.amount;
    EXPECT_LT(took, c.min_ms + p2ptest::ScaledMs(5000)) << (c.msec ? "ms " : "us ") << c.amount;
  }
}

// An empty handler is enough to interrupt a sleep. Without one, the default action of SIGUSR1
// would end the process, and an ignored signal would not wake the sleeper.
void on_alarm(int) {}

TEST(Sleeps, ASignalEndsThemEarly) {
  struct sigaction sa{}, old{};
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  for (bool msec : {true, false}) {
    // The two flags are polled while the thread runs and must be atomic. rc, err and took are
    // plain variables, read after the join.
    std::atomic<bool> sleeping{false}, done{false};
    int rc = 0;
    int err = 0;
    int64_t took = 0;
    pthread_t self_handle;
    std::thread sleeper([&] {
      int64_t t0 = raw_mono_ms();
      sleeping = true;
      rc = msec ? sleep_msec(60000) : sleep_usec(60000000u);
      // errno belongs to this thread and is saved at once, before another call can change it.
      err = errno;
      took = raw_mono_ms() - t0;
      done = true;
    });
    self_handle = sleeper.native_handle();
    while (!sleeping) usleep(1000);
    // Signal until the sleeper returns (the first one may come before it
    // entered the wait).
    while (!done) {
      usleep(50000);
      // The handle stays valid because the thread has not been joined yet, even if it has just
      // finished. A signal arriving after the sleep merely runs the empty handler.
      pthread_kill(self_handle, SIGUSR1);
    }
    sleeper.join();
    EXPECT_EQ(rc, -1) << (msec ? "sleep_msec" : "sleep_usec");
    EXPECT_EQ(err, EINTR);
    // Far below the minute it was asked to sleep, however slow this run.
    EXPECT_LT(took, 50000);
  }
  // Signal handlers are shared by the whole process, so the earlier one is put back for the tests
  // that follow.
  sigaction(SIGUSR1, &old, nullptr);
}

// ---------------------------------------------------------------- waits

struct CondPair {
  // The condition variable comes from qm_cond_init and not from the static initializer, whose
  // default clock is CLOCK_REALTIME, while the deadlines in these tests are on the monotonic
  // clock. Before the destructor runs, the mutex must be unlocked and no thread may still be
  // waiting.
  pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cv;
  CondPair() { EXPECT_EQ(qm_cond_init(&cv), 0); }
  ~CondPair() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mu);
  }
};

TEST(CondWait, TimesOutAfterRoughlyTheTime) {
  CondPair c;
  for (int64_t ms : {0LL, 1LL, 80LL, 250LL}) {
    pthread_mutex_lock(&c.mu);
    int64_t t0 = raw_mono_ms();
    int rc;
    // A spurious wake-up may come early; wait again for what is left.
    do {
      // The time already spent is subtracted, so repeated waits do not stretch the total: woken
      // after 30 of 80 ms, the next wait gets 50. Once nothing is left the wait is given 0.
      int64_t left = ms - (raw_mono_ms() - t0);
      rc = qm_cond_timedwait_ms(&c.cv, &c.mu, left < 0 ? 0 : left);
    } while (rc == 0);
    int64_t took = raw_mono_ms() - t0;
    pthread_mutex_unlock(&c.mu);
    EXPECT_EQ(rc, ETIMEDOUT) << ms;
    EXPECT_GE(took, ms - 1) << ms;
    EXPECT_LT(took, ms + p2ptest::ScaledMs(5000)) << ms;
  }
}

// A time-out returns with the mutex held again, as any condition wait does, so the unlock at the
// end is still required.
TEST(CondWait, NegativeTimeIsAnImmediateTimeOut) {
  CondPair c;
  pthread_mutex_lock(&c.mu);
  int64_t t0 = raw_mono_ms();
  EXPECT_EQ(qm_cond_timedwait_ms(&c.cv, &c.mu, -50), ETIMEDOUT);
  EXPECT_LT(raw_mono_ms() - t0, p2ptest::ScaledMs(5000));
  pthread_mutex_unlock(&c.mu);
}

// No wake-up can be lost: the waiter raises waiting with the mutex already held, and the signaller
// needs that mutex to set flag. It can get it no earlier than when the wait releases it, so the
// signal finds the waiter waiting or flag is already visible.
TEST(CondWait, WakesOnSignal) {
  CondPair c;
  bool flag = false;
  std::atomic<bool> waiting{false};
  std::thread signaller([&] {
    while (!waiting) usleep(1000);
    usleep(20000);
    pthread_mutex_lock(&c.mu);
    flag = true;
    pthread_cond_signal(&c.cv);
    pthread_mutex_unlock(&c.mu);
  });
  pthread_mutex_lock(&c.mu);
  waiting = true;
  int64_t t0 = raw_mono_ms();
  // The loop tests flag as well as rc, so a spurious wake-up leads to another wait instead of a
  // false success.
  int rc = 0;
  while (!flag && rc == 0) rc = qm_cond_timedwait_ms(&c.cv, &c.mu, 60000);
  int64_t took = raw_mono_ms() - t0;
  pthread_mutex_unlock(&c.mu);
  // The mutex is released before the join, since the signaller has to take it in order to finish.
  signaller.join();
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(flag);
  EXPECT_LT(took, 50000) << "woken by the signal, not by the 60 s time-out";
}

// The deadline is an absolute time computed once, so waiting again after a spurious wake-up does
// not extend the total of 120 ms.
TEST(CondWait, UntilOneDeadlineAcrossSeveralWaits) {
  CondPair c;
  timespec deadline;
  qm_cond_deadline_ms(&deadline, 120);
  EXPECT_GE(deadline.tv_nsec, 0);
  EXPECT_LT(deadline.tv_nsec, 1000000000L);
  // Taken slightly after the deadline was computed, so the time measured from here can fall just
  // short of 120 ms; the final check therefore asks for 119.
  int64_t t0 = raw_mono_ms();
  pthread_mutex_lock(&c.mu);
  int rc;
  while ((rc = qm_cond_timedwait_until(&c.cv, &c.mu, &deadline)) == 0) {
  }
  pthread_mutex_unlock(&c.mu);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(raw_mono_ms() - t0, 119);
}

TEST(CondWait, DeadlinesAreOnTheRawMonotonicClock) {
  // Test time moves the readers, not the condition-variable deadlines: an
  // advanced clock must not make a wait end at once or last a day.
  p2ptest::TestClock clock;
  clock.AdvanceSeconds(86400);
  // 999, 1000 and 1001 ms lie around a whole second, where adding to the current fraction may
  // carry: 5.6 s plus 999 ms must give 6 s and 599000000 ns. The bounds come from the raw clock,
  // so a deadline that included the test offset would miss them by a day.
  for (int64_t ms : {0LL, 999LL, 1000LL, 1001LL, 123456LL}) {
    int64_t before = raw_mono_ns();
    timespec d;
    qm_cond_deadline_ms(&d, ms);
    int64_t after = raw_mono_ns();
    int64_t dn = (int64_t)d.tv_sec * 1000000000LL + d.tv_nsec;
    EXPECT_GE(dn, before + ms * 1000000) << ms;
    EXPECT_LE(dn, after + ms * 1000000) << ms;
    EXPECT_GE(d.tv_nsec, 0);
    EXPECT_LT(d.tv_nsec, 1000000000L);
  }
  CondPair c;
  pthread_mutex_lock(&c.mu);
  int64_t t0 = raw_mono_ms();
  int rc;
  // Repeats after a spurious wake-up with the full 60 ms each time, which can lengthen the total
  // but not shorten it, so the lower bound below still holds.
  do {
    rc = qm_cond_timedwait_ms(&c.cv, &c.mu, 60);
  } while (rc == 0);
  pthread_mutex_unlock(&c.mu);
  int64_t took = raw_mono_ms() - t0;
  EXPECT_GE(took, 59);
  EXPECT_LT(took, p2ptest::ScaledMs(5000));
}

}  // namespace
