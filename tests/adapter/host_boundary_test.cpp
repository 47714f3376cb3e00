// The plug-in boundary through dlopen of the built plug-in: the entry table,
// the module operations, the device table the host hands over and how the
// plug-in behaves when the host leaves functions out.

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "adapter/host_types.h"
#include "tests/adapter/plugin_fixture.h"

namespace {

using p2ptest::kStateFailed;
using p2ptest::kStateNew;
using p2ptest::kStateRegistered;
using p2ptest::kStateStopped;
using p2ptest::kStateWaitMs;

// The cast from a looked-up symbol to these types is unchecked. If the plug-in's signature
// changes, the code still compiles and only the call itself goes wrong, so the two must be kept in
// step by hand.
typedef int (*GetSupportFn)(void *, uint32_t);
typedef int (*GetFxnsFn)(char *, int *, _tagPemoHostMgrLibFxns *);

class BoundaryTest : public p2ptest::PluginTest {
 protected:
  GetSupportFn GetSupport() {
    return reinterpret_cast<GetSupportFn>(host_.Symbol("pemo_HostMgr_GetSupportFunctions"));
  }
  GetFxnsFn GetFxns() {
    return reinterpret_cast<GetFxnsFn>(host_.Symbol("pemo_HostMgr_Lib_GetFxns"));
  }
  // Calls of GetConfig for one record.
  std::vector<simhost::ConfigCall> CallsFor(uint32_t id) {
    // Matches keep the order in which the host recorded them. The result may be empty, so a caller
    // that loops over it has to check for that first, or its expectations pass without running.
    std::vector<simhost::ConfigCall> out;
    for (const simhost::ConfigCall &c : host_.config_calls())
      if (c.id == id) out.push_back(c);
    return out;
  }
};

// ---------------------------------------------------------------- entry table

TEST_F(BoundaryTest, EntryTableRefusesShortOrNullBuffersAndWritesNothing) {
  GetSupportFn fn = GetSupport();
  ASSERT_NE(fn, nullptr);
  const uint32_t size = sizeof(_tagPemoHostMgrSupportFxns);
  // The 16 extra bytes are a guard zone behind the table. With everything set to 0xCC, a write
  // inside the table or just past it shows up as a changed byte.
  std::vector<uint8_t> buffer(size + 16, 0xCC);
  // One byte short is the nearest length that must be refused; the next test shows that the exact
  // size is accepted.
  EXPECT_EQ(fn(buffer.data(), size - 1), -1);
  EXPECT_EQ(fn(buffer.data(), 0), -1);
  EXPECT_EQ(fn(nullptr, size), -1);
  for (uint8_t b : buffer) ASSERT_EQ(b, 0xCC) << "a refused call wrote into the buffer";
}

TEST_F(BoundaryTest, EntryTableLayout) {
  GetSupportFn fn = GetSupport();
  ASSERT_NE(fn, nullptr);
  const uint32_t size = sizeof(_tagPemoHostMgrSupportFxns);
  std::vector<uint8_t> buffer(size + 16, 0xCC);
  ASSERT_EQ(fn(buffer.data(), size), 0);
  for (size_t i = size; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCC) << "wrote past " << i;

  _tagPemoHostMgrSupportFxns t;
  // The bytes are copied into a real object because the byte buffer holds no object of the table's
  // type to read the fields through.
  memcpy(&t, buffer.data(), sizeof t);
  // The magic is compared on the raw bytes, so it must sit at offset 0 whatever the struct calls
  // its first fields. It is eight characters with no terminator.
  EXPECT_EQ(memcmp(buffer.data(), "PEMOHOTM", 8), 0);
  EXPECT_EQ(t.size, size);
  // The table holds function pointers, so its size depends on the pointer width. The figure 104 is
  // checked only where pointers take 4 bytes.
  if (sizeof(void *) == 4) {
    EXPECT_EQ(t.size, 104u);
  }
  EXPECT_EQ(t.version, 0x20000u);
  EXPECT_EQ(t.one, 1u);
  // Only six letters are copied into a zeroed array, so bytes 6 to 15 are NUL. Comparing all 16
  // also catches leftover bytes behind the name, which a string comparison would miss.
  char name[16] = {0};
  memcpy(name, "Ostrel", 6);
  EXPECT_EQ(memcmp(t.name, name, 16), 0) << "name must be \"Ostrel\", NUL-padded";
  EXPECT_EQ(t.type, 6u);
  for (uint32_t w : t.reserved) EXPECT_EQ(w, 0u);
  // The main build has all nine operations, so every slot is filled.
  EXPECT_NE(t.GetParamsDescribe, nullptr);
  EXPECT_NE(t.SetParams, nullptr);
  EXPECT_NE(t.SetConfig, nullptr);
  EXPECT_NE(t.GetConfig, nullptr);
  EXPECT_NE(t.Control, nullptr);
  EXPECT_NE(t.OnGetStates, nullptr);
  EXPECT_NE(t.Start, nullptr);
  EXPECT_NE(t.Stop, nullptr);
  EXPECT_NE(t.SetHostFxns, nullptr);
  EXPECT_NE(t.OnTimer, nullptr);
}

TEST_F(BoundaryTest, LibGetFxns) {
  GetFxnsFn fn = GetFxns();
  ASSERT_NE(fn, nullptr);
  char name[16];
  // Starts at a value other than the expected 6, so the later check proves that the call wrote it.
  int type = -1;
  _tagPemoHostMgrLibFxns ops;
  // Each refusal has one null pointer and two valid ones, so a missing check on that one argument
  // cannot hide behind another.
  EXPECT_EQ(fn(nullptr, &type, &ops), -1);
  EXPECT_EQ(fn(name, nullptr, &ops), -1);
  EXPECT_EQ(fn(name, &type, nullptr), -1);

  memset(name, 0xCC, sizeof name);
  // A slot the call forgets to fill stays null and fails its check below, instead of passing on
  // stack garbage.
  memset(&ops, 0, sizeof ops);
  ASSERT_EQ(fn(name, &type, &ops), 0);
  // Seven bytes are the six letters and their NUL. Unlike the entry table's 16-byte name field,
  // nothing is padded here, so byte 7 keeps its 0xCC.
  EXPECT_EQ(memcmp(name, "Ostrel", 7), 0);
  EXPECT_EQ((uint8_t)name[7], 0xCC) << "exactly 7 bytes are written";
  EXPECT_EQ(type, 6);
  EXPECT_NE(ops.GetParamsDescribe, nullptr);
  EXPECT_NE(ops.SetParams, nullptr);
  EXPECT_NE(ops.SetConfig, nullptr);
  EXPECT_NE(ops.GetConfig, nullptr);
  EXPECT_NE(ops.Control, nullptr);
  EXPECT_NE(ops.Start, nullptr);
  EXPECT_NE(ops.Stop, nullptr);
  EXPECT_NE(ops.OnTimer, nullptr);
  EXPECT_NE(ops.OnGetStates, nullptr);
}

TEST_F(BoundaryTest, ModuleOperationsThroughTheEntryTable) {
  // No device table is handed over and nothing is started, so the calls below are answered without
  // any host function to fall back on.
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  const _tagPemoHostMgrSupportFxns &t = host_.entry();
  EXPECT_EQ(host_.State(), kStateNew);

  char value[] = "40000";
  EXPECT_EQ(t.SetParams(1, 0, value), 0);
  EXPECT_EQ(t.SetParams(1, 1, value), 0);
  // 2 and -1 are the nearest indices outside the two parameters, which GetParamsDescribe names
  // below.
  EXPECT_EQ(t.SetParams(1, 2, value), -1);
  EXPECT_EQ(t.SetParams(1, -1, value), -1);

  struct Case {
    int index;
    // The length the call is told, not the real buffer size, which is 64 throughout. Both names
    // have 12 letters, so 13 just fits and 12 is refused rather than cut.
    uint32_t length;
    bool null_buffer;
    int result;
    const char *text;
  } cases[] = {
      {0, 64, false, 0, "LocalTCPPort"},
      {1, 64, false, 0, "LocalUDPPort"},
      {1, 13, false, 0, "LocalUDPPort"},  // just room for the terminator
      {0, 12, false, -1, nullptr},        // no room for the terminator
      {0, 0, false, -1, nullptr},
      {0, 64, true, -1, nullptr},
      {2, 64, false, -1, nullptr},
      {-1, 64, false, -1, nullptr},
  };
  for (const Case &c : cases) {
    char buffer[64];
    // The fill has no zero byte, so the string comparison succeeds only if the call wrote its own
    // terminator.
    memset(buffer, 0x7F, sizeof buffer);
    int r = t.GetParamsDescribe(c.index, c.null_buffer ? nullptr : buffer, c.length);
    EXPECT_EQ(r, c.result) << "index " << c.index << " length " << c.length;
    if (c.text) {
      EXPECT_STREQ(buffer, c.text);
    }
  }

  char buffer[64];
  uint32_t size = 0;
  EXPECT_EQ(t.SetConfig(1, 1, 0, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(t.Control(1, 2, 0, 0, buffer, sizeof buffer, buffer, sizeof buffer), -1);
  // Before registration there is no device ID to answer.
  EXPECT_EQ(t.GetConfig(1, 1, 0, 0, buffer, sizeof buffer, &size), -1);
  EXPECT_EQ(t.GetConfig(1, 99, 0, 0, buffer, sizeof buffer, &size), -1);
  t.OnTimer(1, 0);
  // Neither the refused calls nor the timer call may move the module out of its new state.
  EXPECT_EQ(host_.State(), kStateNew);
}

// ---------------------------------------------------------------- device table

TEST_F(BoundaryTest, HostTableRefusals) {
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  struct Case {
    const char *what;
    const char *magic1;
    const char *magic2;
    // The size stated inside the table, as opposed to the length passed beside it. The plug-in has
    // to check both, so the cases spoil one at a time. 344 is the full table on the 32-bit target.
    uint32_t size_word;
    uint32_t length;
    bool null_table;
  } cases[] = {
      {"null table", "PEMO", "HOTM", 344, 344, true},
      {"length 15", "PEMO", "HOTM", 344, 15, false},
      {"length 0", "PEMO", "HOTM", 344, 0, false},
      {"first magic", "PEMX", "HOTM", 344, 344, false},
      {"second magic", "PEMO", "HOTX", 344, 344, false},
      {"magics swapped", "HOTM", "PEMO", 344, 344, false},
      {"size word below the header", "PEMO", "HOTM", 8, 344, false},
  };
  for (const Case &c : cases) {
    host_.ResetTable();
    // A local copy is spoiled, so the host's own table stays intact.
    _tagPemoHostMgrDevFxns table = host_.table();
    memcpy(table.magic1, c.magic1, 4);
    memcpy(table.magic2, c.magic2, 4);
    table.size = c.size_word;
    EXPECT_EQ(host_.HandOver(c.null_table ? nullptr : &table, c.length), -1) << c.what;
  }
  // Nothing was kept: Start finds no login function.
  ASSERT_EQ(host_.Start(), 0);
  // The 0 from Start only means that the work was queued. The missing login function shows later,
  // as the failed state, so the test has to wait for it.
  ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs)) << host_.State();
  EXPECT_EQ(host_.counters().login_v1 + host_.counters().login_v2, 0);
}

TEST_F(BoundaryTest, HeaderOnlyTableLeavesEverySlotMissing) {
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  host_.ResetTable();
  _tagPemoHostMgrDevFxns table = host_.table();
  // 16 bytes are the header without a single slot, and the shortest table accepted: 15 is refused
  // in the test above.
  table.size = 16;
  ASSERT_EQ(host_.HandOver(&table, 16), 0);
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs)) << host_.State();
  simhost::Counters c = host_.counters();
  EXPECT_EQ(c.login_v1 + c.login_v2, 0);
  EXPECT_EQ(c.config_reads, 0);
  StopStopped();
  EXPECT_EQ(host_.counters().alarm_removals, 0);
}

TEST_F(BoundaryTest, LongerTableIsCutAfterItsLastSlot) {
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  host_.ResetTable();
  // 400 bytes on the 32-bit target: 56 bytes more than the plug-in keeps.
  const uint32_t length = (uint32_t)sizeof(_tagPemoHostMgrDevFxns) + 56;
  std::vector<uint8_t> big(length, 0xEE);
  memcpy(big.data(), &host_.table(), sizeof(_tagPemoHostMgrDevFxns));
  // The size word follows the two four-byte magics, hence offset 8. It must claim the longer
  // length too, or the table's own size would already limit the copy and the cut would go
  // untested. The 0xEE tail would act as wild pointers if it were taken for slots.
  memcpy(big.data() + 8, &length, 4);
  ASSERT_EQ(host_.HandOver(big.data(), length), 0);
  StartRegistered();
  StopStopped();
}

TEST_F(BoundaryTest, CopyStopsAtTheTablesOwnSize) {
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  host_.ResetTable();
  // A table that ends after the Logout slot (offset 44 on the 32-bit
  // target), in a heap block of exactly that size, while the host passes
  // the full length: the copy must not read past the block (the sanitizer
  // build sees it) and must keep no GetConfig.
  const uint32_t end = (uint32_t)offsetof(_tagPemoHostMgrDevFxns, GetConfig);
  std::vector<uint8_t> block(end);
  _tagPemoHostMgrDevFxns full = host_.table();
  // Set before the copy, so that the shortened block carries its own true size. The smaller of
  // this and the passed length has to win.
  full.size = end;
  memcpy(block.data(), &full, end);
  ASSERT_EQ(host_.HandOver(block.data(), (uint32_t)sizeof(_tagPemoHostMgrDevFxns)), 0);
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs)) << host_.State();
  simhost::Counters c = host_.counters();
  // Login_V2 is preferred whenever it is present, so a call to Login proves that the other slot
  // was not kept. Registration then fails after the login, for want of GetConfig.
  EXPECT_EQ(c.login_v1, 1) << "Login_V2 lies beyond the kept size";
  EXPECT_EQ(c.login_v2, 0);
  EXPECT_EQ(c.config_reads, 0);
  EXPECT_EQ(c.logouts, 1) << "the failed registration gives its login back";
}

TEST_F(BoundaryTest, SecondTableReplacesTheFirstEntirely) {
  BindOrFail();
  // A shorter second table: Login and Logout only. Nothing of the first one
  // (Login_V2, GetConfig) may stay behind.
  host_.ResetTable();
  const uint32_t end = (uint32_t)offsetof(_tagPemoHostMgrDevFxns, GetConfig);
  _tagPemoHostMgrDevFxns shorter = host_.table();
  shorter.size = end;
  ASSERT_EQ(host_.HandOver(&shorter, end), 0);
  ASSERT_EQ(host_.Start(), 0);
  ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs)) << host_.State();
  simhost::Counters c = host_.counters();
  // A Login_V2 left over from the first table would be chosen over Login and counted here.
  EXPECT_EQ(c.login_v2, 0);
  EXPECT_EQ(c.login_v1, 1);
  EXPECT_EQ(c.config_reads, 0);

  // And a full one again brings everything back.
  host_.ResetTable();
  ASSERT_EQ(host_.HandOver(), 0);
  StartRegistered();
  // The counters run on through the whole test. Login_V2 stood at 0 until now, so this 1 belongs
  // to the last registration.
  EXPECT_EQ(host_.counters().login_v2, 1);
  StopStopped();
}

TEST_F(BoundaryTest, LoginSlotChoice) {
  struct Case {
    const char *what;
    bool v1;
    bool v2;
    int want_v1;
    int want_v2;
    int state;
  } cases[] = {
      {"both: Login_V2 only", true, true, 0, 1, kStateRegistered},
      {"Login only", true, false, 1, 0, kStateRegistered},
      {"Login_V2 only", false, true, 0, 1, kStateRegistered},
      {"neither", false, false, 0, 0, kStateFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy of the plug-in for every case.
    ASSERT_NO_FATAL_FAILURE(Reload());
    ASSERT_EQ(host_.GetSupportFunctions(), 0);
    host_.ResetTable();
    // Slots are cleared after the reset, which would restore them, and before the hand-over, since
    // the plug-in works from the table as it was then.
    if (!c.v1) host_.table().Login = nullptr;
    if (!c.v2) host_.table().Login_V2 = nullptr;
    ASSERT_EQ(host_.HandOver(), 0);
    // Differences are compared, so the result does not depend on whether the counts survive a
    // reload.
    simhost::Counters before = host_.counters();
    const PemoHostHandle handle = 0xABC0 + (PemoHostHandle)c.want_v2;
    ASSERT_EQ(host_.Start(handle), 0);
    ASSERT_TRUE(host_.WaitState(c.state, kStateWaitMs)) << host_.State();
    simhost::Counters after = host_.counters();
    EXPECT_EQ(after.login_v1 - before.login_v1, c.want_v1);
    EXPECT_EQ(after.login_v2 - before.login_v2, c.want_v2);
    if (c.want_v2) {
      EXPECT_EQ(after.last_handle, handle) << "Login_V2 gets the handle Start was given";
    }
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(BoundaryTest, OldHostGetsChannelsOneLower) {
  struct Case {
    uint32_t version;
    // Only version 0x10000 itself lowers the channel, from 0 to -1. 0x10001 and 0 do not, so the
    // plug-in must test for equality and not for "older than 0x20000".
    int channel;
  } cases[] = {{0x20000, 0}, {0x10000, -1}, {0x10001, 0}, {0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.version);
    ASSERT_NO_FATAL_FAILURE(Reload());
    ASSERT_EQ(host_.GetSupportFunctions(), 0);
    host_.ResetTable(c.version);
    ASSERT_EQ(host_.HandOver(), 0);
    // Cleared just before the start, so that only reads made from here on are judged.
    host_.ClearConfigCalls();
    StartRegistered();
    std::vector<simhost::ConfigCall> calls = CallsFor(PEMO_CFG_DEVICE);
    ASSERT_FALSE(calls.empty());
    for (const simhost::ConfigCall &call : calls) EXPECT_EQ(call.channel, c.channel);
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(BoundaryTest, SecondEntryTableCallKeepsTheRunningAdapterBound) {
  BindOrFail();
  StartRegistered();
  // The host asks for the entry table again while the adapter runs.
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  EXPECT_EQ(host_.State(), kStateRegistered);
  StopStopped();
  // The Stop still reached the host: the login went back through the
  // table kept from before.
  simhost::Counters c = host_.counters();
  // A single login shows that the second request for the entry table did not set off a new
  // registration.
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.logouts, 1);
  EXPECT_EQ(c.alarm_removals, 1);
  EXPECT_EQ(host_.live_logins(), 0);
}

TEST_F(BoundaryTest, StartedFlagAndStopWithoutStart) {
  BindOrFail();
  EXPECT_EQ(host_.State(), kStateNew);
  // A Stop on an idle adapter runs the whole unregistration harmlessly.
  StopStopped();
  simhost::Counters c = host_.counters();
  EXPECT_EQ(c.logins, 0);
  // With no login held there is nothing to give back, so Stop must not call the host's logout at
  // all.
  EXPECT_EQ(c.logouts, 0);
  EXPECT_EQ(c.bad_logouts, 0);
}

}  // namespace
