// Recorded video of the adapter, by table: recording names printed and
// parsed back, host time conversions, the file-type maps and the control
// map. The adapter archive is linked in directly.

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "adapter/host_kestrin.h"

namespace {

using pemo_host_platform_kestrin::CHostKestrin;

// The braces fill the record by position, so the arguments must stay in the order of its fields.
_tagPemoHostMgrLibTime T(uint32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi, uint32_t s,
                         int32_t zone) {
  return _tagPemoHostMgrLibTime{y, mo, d, h, mi, s, zone};
}

// The zone counts too: the same instant written in two zones is not the same record here.
bool Same(const _tagPemoHostMgrLibTime &a, const _tagPemoHostMgrLibTime &b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.zone == b.zone;
}

std::string Show(const _tagPemoHostMgrLibTime &t) {
  // Wide enough for any field values: six numbers of up to 10 digits, a zone of up to 11
  // characters, 7 separators and the terminator make 79.
  char s[96];
  snprintf(s, sizeof s, "%u-%02u-%02u %02u:%02u:%02u Z%d", t.year, t.month, t.day, t.hour,
           t.minute, t.second, t.zone);
  return s;
}

// A name is "ch", a two-digit channel, the start and the end joined by "_", each as 14 digits, "Z"
// and a signed zone without padding, then ".i8". Channel 3 prints as 03 and zone -5 as Z-5. Start
// and end carry their own zones, as the last case shows with -12 and 14.
TEST(RecordingName, PrintsAndParsesBack) {
  struct Case {
    int channel;
    _tagPemoHostMgrLibTime start, end;
    const char *name;
  } cases[] = {
      {3, T(2000, 3, 1, 10, 0, 0, 8), T(2000, 3, 1, 10, 30, 0, 8),
       "ch0320000301100000Z8_20000301103000Z8.i8"},
      {12, T(2026, 12, 31, 23, 59, 59, -5), T(2027, 1, 1, 0, 0, 9, -5),
       "ch1220261231235959Z-5_20270101000009Z-5.i8"},
      {1, T(1999, 1, 2, 3, 4, 5, 0), T(1999, 1, 2, 3, 4, 6, 0),
       "ch0119990102030405Z0_19990102030406Z0.i8"},
      {64, T(2024, 2, 29, 0, 0, 0, -12), T(2024, 2, 29, 1, 0, 0, 14),
       "ch6420240229000000Z-12_20240229010000Z14.i8"},
  };
  for (const Case &c : cases) {
    char name[260];
    CHostKestrin::PrintRecordingName(name, sizeof name, c.channel, c.start, c.end);
    EXPECT_STREQ(name, c.name);
    int channel = -1;
    _tagPemoHostMgrLibTime a, b;
    // Stops the test on failure, since the lines below would otherwise read records that were not
    // filled.
    ASSERT_TRUE(CHostKestrin::ParseRecordingName(name, &channel, &a, &b)) << name;
    EXPECT_EQ(channel, c.channel) << name;
    EXPECT_TRUE(Same(a, c.start)) << name << ": " << Show(a);
    EXPECT_TRUE(Same(b, c.end)) << name << ": " << Show(b);
  }
}

// Dropping a channel digit shifts the rest: "ch3" followed by 2000... reads as channel 32, with 13
// digits left for a 14-digit time.
TEST(RecordingName, RefusesWhatDoesNotParseCompletely) {
  const std::string good = "ch0320000301100000Z8_20000301103000Z8.i8";
  const std::string cases[] = {
      "",
      "ch",
      "ch03",
      good.substr(0, good.size() - 3),               // no ".i8"
      good.substr(0, good.size() - 1),               // ".i"
      good + "x",                                    // text after the name
      "ch3" + good.substr(4),                        // one channel digit
      "cx" + good.substr(2),
      "ch0320000301100000Z_20000301103000Z8.i8",     // zone without digits
      "ch0320000301100000Z-_20000301103000Z8.i8",
      "ch0320000301100000Z8-20000301103000Z8.i8",    // wrong separator
      "ch03200003011000Z8_20000301103000Z8.i8",      // seconds missing
      "ch032000030110000aZ8_20000301103000Z8.i8",    // a letter in a field
      "ch0320000301100000Z99999999999_20000301103000Z8.i8",  // zone overflows
      "ch0320000301100000Z8_20000301103000Z8.i8" + std::string(300, ' '),
      " ch0320000301100000Z8_20000301103000Z8.i8",
      "manual_ch01_20261201.rec",
  };
  for (const std::string &name : cases) {
    // 77 is not the channel in these names, so a value stored before the refusal would show.
    int channel = 77;
    _tagPemoHostMgrLibTime a = T(1, 1, 1, 1, 1, 1, 1), b = a;
    EXPECT_FALSE(CHostKestrin::ParseRecordingName(name.c_str(), &channel, &a, &b)) << name;
    EXPECT_EQ(channel, 77) << "a refused name changes nothing: " << name;
  }
  int channel = 0;
  _tagPemoHostMgrLibTime a, b;
  EXPECT_FALSE(CHostKestrin::ParseRecordingName(nullptr, &channel, &a, &b));
}

// The zone is the hours added to UTC: 2000-03-01 00:00 in zone 8 is 2000-02-29 16:00 UTC, or
// 951840000. The two 2026 rows are one instant seen from zones 0 and -5.
TEST(HostTime, MakeTimeAndLocalTime) {
  struct Case {
    _tagPemoHostMgrLibTime t;
    uint32_t seconds;
  } cases[] = {
      {T(1970, 1, 1, 0, 0, 0, 0), 0u},
      {T(2000, 3, 1, 0, 0, 0, 8), 951840000u},
      {T(2000, 2, 29, 12, 0, 0, 0), 951825600u},
      {T(2000, 3, 1, 10, 0, 0, 8), 951876000u},
      {T(2026, 12, 26, 9, 46, 39, 0), 1798278399u},
      {T(2026, 12, 26, 4, 46, 39, -5), 1798278399u},
      {T(2038, 1, 19, 3, 14, 8, 0), 2147483648u},  // past 31 bits
      {T(1999, 12, 31, 23, 59, 59, 0), 946684799u},
      {T(2024, 2, 29, 23, 59, 59, 0), 1709251199u},
  };
  for (const Case &c : cases) {
    // MakeTime writes into its argument, so it gets a copy and c.t stays usable for the comparison
    // below.
    _tagPemoHostMgrLibTime copy = c.t;
    EXPECT_EQ(CHostKestrin::MakeTime(&copy), c.seconds) << Show(c.t);
    _tagPemoHostMgrLibTime back;
    // A field that LocalTime leaves unset, the zone included, keeps 0xEEEEEEEE and fails Same.
    memset(&back, 0xEE, sizeof back);
    CHostKestrin::LocalTime(c.seconds, &back, c.t.zone);
    EXPECT_TRUE(Same(back, c.t)) << c.seconds << " gives " << Show(back) << ", not "
                                 << Show(c.t);
  }
}

// Months come back counted from March as 1: January is 1 - 2 + 12 = 11 of the year before, June is
// 6 - 2 = 4 of the same year. A caller that needs the date afterwards must pass a copy.
TEST(HostTime, MakeTimeRewritesTheRecordItIsGiven) {
  _tagPemoHostMgrLibTime jan = T(2001, 1, 15, 0, 0, 0, 0);
  CHostKestrin::MakeTime(&jan);
  EXPECT_EQ(jan.month, 11u);
  EXPECT_EQ(jan.year, 2000u);
  _tagPemoHostMgrLibTime jun = T(2001, 6, 15, 0, 0, 0, 0);
  CHostKestrin::MakeTime(&jun);
  EXPECT_EQ(jun.month, 4u);
  EXPECT_EQ(jun.year, 2001u);
}

TEST(HostTime, LeapYears) {
  struct Case {
    uint16_t year;
    int leap;
  } cases[] = {{1900, 0}, {2000, 1}, {2004, 1}, {2023, 0}, {2024, 1}, {2100, 0}, {2400, 1}};
  // Centuries are leap years only when 400 divides them, hence 2000 and 2400 but not 1900 or 2100.
  for (const Case &c : cases) EXPECT_EQ(CHostKestrin::IsLeap(c.year), c.leap) << c.year;
  // Every day of a leap year and the day after it come back from seconds.
  _tagPemoHostMgrLibTime first = T(2000, 1, 1, 6, 7, 8, 3);
  _tagPemoHostMgrLibTime copy = first;
  uint32_t s = CHostKestrin::MakeTime(&copy);
  int days_seen = 0;
  // 367 steps: the 366 days of 2000, then 1 January 2001, which days_seen leaves out.
  for (int d = 0; d <= 366; ++d) {
    _tagPemoHostMgrLibTime t;
    CHostKestrin::LocalTime((int64_t)s + 86400LL * d, &t, 3);
    _tagPemoHostMgrLibTime again = t;
    ASSERT_EQ(CHostKestrin::MakeTime(&again), s + 86400u * (uint32_t)d) << Show(t);
    if (t.year == 2000) ++days_seen;
    EXPECT_EQ(t.hour, 6u);
  }
  EXPECT_EQ(days_seen, 366);
}

// The two maps are not inverses outside the four paired types: client 255 gives host 0, which
// gives 0xFF, but client 16 also gives host 0. Client 3, the bits of 1 and 2 together, matches no
// single type.
TEST(FileTypes, ClientToHostAndBack) {
  struct ToHost {
    uint32_t client;
    int32_t host;
  } to_host[] = {{1, 3}, {2, 2}, {4, 1}, {8, 7}, {255, 0}, {0, 0}, {3, 0}, {16, 0}};
  for (const ToHost &c : to_host) EXPECT_EQ(CHostKestrin::HostFileType(c.client), c.host) << c.client;

  struct ToClient {
    int32_t host;
    uint8_t client;
  } to_client[] = {{3, 1},    {2, 2}, {1, 4}, {7, 8}, {0, 0xFF}, {4, 0xFF},
                   {5, 0xFF}, {6, 0xFF}, {8, 0}, {9, 0}, {-1, 0}};
  for (const ToClient &c : to_client)
    EXPECT_EQ(CHostKestrin::ClientFileType(c.host), c.client) << c.host;
}

// Operations 0 to 2 drop the value, so 9 goes in and 0 comes out. Operations 3 and 4 share one
// event type and differ in the sign of its value.
TEST(ControlMap, OperationsToReplayEvents) {
  struct Case {
    int operation, value;
    bool queued;
    uint32_t type, event_value;
  } cases[] = {
      {0, 9, true, 0x1002, 0},
      {1, 9, true, 0x1003, 0},
      {2, 9, true, 0x1001, 0},
      {3, 2, true, 0x1005, 2},
      {4, 2, true, 0x1005, (uint32_t)-2},
      {5, 50, true, 0x1004, 50},
      {5, 0, true, 0x1004, 0},
      {5, 100, true, 0x1004, 100},
      {5, 250, true, 0x1004, 100},  // a percentage is at most 100
      {5, -3, true, 0x1004, 0},
      {6, 1, false, 0, 0},
      {-1, 1, false, 0, 0},
  };
  for (const Case &c : cases) {
    uint32_t type = 0, value = 0;
    EXPECT_EQ(CHostKestrin::ControlEvent(c.operation, c.value, &type, &value), c.queued)
        << c.operation;
    // For a refused operation only the return value is checked, not the outputs.
    if (!c.queued) continue;
    EXPECT_EQ(type, c.type) << c.operation;
    EXPECT_EQ(value, c.event_value) << c.operation << " " << c.value;
  }
}

}  // namespace
