// The device services through the real boundary: the plug-in loaded into
// the simulated host, reached the way the core reaches it (its exported
// device callbacks) and, where a whole request shows more, through a real
// client session. Runs in its own network namespace: the core binds ports.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "adapter/host_types.h"
#include "core/kstn_device.h"
#include "tests/adapter/log_line.h"
#include "tests/adapter/plugin_fixture.h"
#include "tests/support/netns.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using p2ptest::kStateWaitMs;

// Goes into the host's module entry as the configured port and is also where LoginClient starts
// looking.
const int kPort = 40300;
const int kReadMs = p2ptest::ScaledMs(5000);

// These types must match the exported callbacks exactly: the symbols are cast to them, so the
// compiler cannot notice a wrong argument list.
typedef int (*PwdAuthFn)(const char *, const char *);
typedef int (*ResetPwdFn)(const char *, const char *, const char *);
typedef int (*DevInfoFn)(_KSTN_V_DeviceInfo *);
typedef int (*PtzFn)(_KSTN_PTZControlCmd, int, _KSTN_ControlArgData *);
typedef int (*WifiFn)(_KSTN_V_WifiConfigRequest *);
typedef int (*SearchWifiFn)(char **);

// Built byte by byte, so neither the alignment of p nor the byte order of the machine matters: 01
// 00 00 00 gives 1.
uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Takes a text that fills its field without a terminator: strnlen stops at n, so the next field is
// not read into it.
std::string Field(const uint8_t *p, size_t n) {
  return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), n));
}

bool AllZero(const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// A test prepares a store, hands it to StartWith, looks up the callbacks by name and calls them,
// then judges the result by what the simulated host recorded: config reads, config writes, control
// calls. Those records pile up across calls, so tests either clear them or compare counts before
// and after. StopStopped ends the session while the plug-in stays loaded.
class ServicesTest : public p2ptest::PluginTest {
 protected:
  void SetUp() override {
    // Checked before the base fixture sets anything up.
    P2P_REQUIRE_NETNS();
    p2ptest::PluginTest::SetUp();
  }

  // The smallest store a test starts from: one module entry with the port as text. Tests add
  // users, raw records or key values to it before StartWith.
  simhost::Store BaseStore() {
    simhost::Store s;
    s.modules = {{PEMO_HOSTMGR_MODULE_TYPE, std::to_string(kPort), "0"}};
    return s;
  }

  // The store must be in place before the plug-in binds and starts. The wrappers are needed
  // because a failed ASSERT inside a helper only leaves that helper; callers wrap StartWith for
  // the same reason.
  void StartWith(const simhost::Store &s) {
    host_.SetStore(s);
    ASSERT_NO_FATAL_FAILURE(BindOrFail());
    ASSERT_NO_FATAL_FAILURE(StartRegistered());
  }

  // A missing symbol is reported but null is still returned, so a test must assert on the result
  // before calling it. The pointer belongs to the loaded copy of the plug-in: after a reload it
  // has to be looked up again.
  template <typename F>
  F Callback(const char *name) {
    F f = reinterpret_cast<F>(host_.Symbol(name));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }

  // The device-service callbacks as the core reaches them.
  struct ServiceFns {
    PwdAuthFn auth;
    ResetPwdFn reset;
    DevInfoFn info;
    PtzFn ptz;
    WifiFn wifi;
    // To be asserted before the first call, because Callback does not stop the test when a symbol
    // is missing.
    bool all() const { return auth && reset && info && ptz && wifi; }
  };
  ServiceFns ServiceCallbacks() {
    // Filled by position in the order of the fields. The five function types differ, so a swapped
    // pair would not compile.
    return {Callback<PwdAuthFn>("KSTN_PwdAuth_Callback"),
            Callback<ResetPwdFn>("KSTN_ResetUsrPsword_Callback"),
            Callback<DevInfoFn>("KSTN_GetDevInfo_Callback"), Callback<PtzFn>("KSTN_PTZCmd_Callback"),
            Callback<WifiFn>("KSTN_WifiConfig_Callback")};
  }

  // Counts since the log was last cleared. The start itself may read the same record, so tests use
  // the difference across one call.
  int Reads(uint32_t id) {
    int n = 0;
    for (const simhost::ConfigCall &c : host_.config_calls())
      if (c.id == id) ++n;
    return n;
  }

  // Goes through the entry table the plug-in gave the host, not through an exported symbol. The
  // tests expect 0 or -1, so the -2 for a missing entry cannot pass for an answer of the plug-in.
  int GetConfig(uint32_t type, void *buffer, uint32_t length, uint32_t *size) {
    EXPECT_NE(host_.entry().GetConfig, nullptr);
    if (!host_.entry().GetConfig) return -2;
    return host_.entry().GetConfig(0x5EED, type, 0, 0, buffer, length, size);
  }

  // A client session on the plug-in's port, logged in (login only).
  bool LoginClient(qmcp::Client *c, const std::string &user, const std::string &password,
                   qmcp::Message *reply) {
    // The core takes the first free port from the configured one up; the
    // port of a core just stopped may still be held for a moment.
    bool connected = false;
    // Tries 40300 to 40331 and stops at the first port that accepts.
    for (int port = kPort; port < kPort + 32 && !connected; ++port)
      connected = c->Connect("127.0.0.1", port);
    if (!connected) {
      ADD_FAILURE() << "no connection to the plug-in's port";
      return false;
    }
    std::string gid;
    // The identity notice comes before the login and has to be taken off the stream first, or
    // NextReply would return it as the login reply.
    if (!c->ReadGidNotice(&gid, nullptr, kReadMs)) {
      ADD_FAILURE() << "no device identity notice";
      return false;
    }
    // No channel, stream mode 3: login only.
    if (!c->Send(qmcp::BuildMessage({{41, qmcp::LoginValue(user, password, -1, 3, 0)}})))
      return false;
    // True means that a reply arrived, not that the login was accepted: LoginResult tells that.
    return NextReply(c, reply);
  }

  // The next message that is not a keep-alive.
  static bool NextReply(qmcp::Client *c, qmcp::Message *m) {
    // Bounded, so a peer that sends nothing but keep-alives ends in a failure after 20 messages
    // instead of an endless loop.
    for (int i = 0; i < 20; ++i) {
      if (c->ReadMessage(m, kReadMs) != qmcp::ReadStatus::kOk) return false;
      // A keep-alive is recognised by its whole length of 12 bytes together with 49 at byte 8; a
      // longer message with the same byte there is returned.
      if (!(m->bytes.size() == 12 && m->bytes[8] == 49)) return true;
    }
    return false;
  }

  // The first match wins. The pointer leads into m, so it is good only until m is read into again
  // or goes away.
  static const qmcp::Tlv *Find(const qmcp::Message &m, uint16_t type) {
    for (const qmcp::Tlv &t : m.tlvs)
      if (t.type == type) return &t;
    return nullptr;
  }

  // A missing or wrongly sized result becomes 0xFFFFFFFF, which is neither 1 (logged in) nor 2
  // (refused), so a malformed reply fails both kinds of case.
  static uint32_t LoginResult(const qmcp::Message &m) {
    const qmcp::Tlv *t = Find(m, 42);
    return t && t->value.size() == 4 ? Le32(t->value.data()) : 0xFFFFFFFFu;
  }
};

// ---------------------------------------------------------------- users

// A users record as the host stores it, with every byte the plug-in must
// keep set to a pattern.
Bytes UsersRecord(const std::vector<std::pair<std::string, std::string>> &users) {
  Bytes r(sizeof(PemoUserConfig));
  // Neighbouring bytes differ (3, 10, 17 and so on, wrapping at 256), so a byte that is cleared or
  // moved shows up when whole records are compared.
  for (size_t i = 0; i < r.size(); ++i) r[i] = (uint8_t)(i * 7 + 3);
  // Runs over all entries, not just the given users: an unused entry must have an empty name and
  // password rather than the pattern. Users beyond the last entry are dropped.
  for (size_t u = 0; u < PEMO_USER_ENTRIES; ++u) {
    // Entries follow a 4-byte head. In each, the name takes bytes 0 to 31 and the password 32 to
    // 63; anything after that keeps the pattern.
    uint8_t *e = &r[4 + u * sizeof(PemoUserEntry)];
    memset(e, 0, 64);
    if (u < users.size()) {
      // A text of 32 bytes or more fills the field and leaves no terminator, which is how the
      // host's record looks for the longest names.
      memcpy(e, users[u].first.data(), users[u].first.size() < 32 ? users[u].first.size() : 32);
      memcpy(e + 32, users[u].second.data(),
             users[u].second.size() < 32 ? users[u].second.size() : 32);
    }
  }
  return r;
}

// Exactly as long as the fields, so these two are stored without a terminator and test that a
// comparison stops at the field's end.
const std::string k32u(32, 'u');
const std::string k32p(32, 'p');

// The order matters: ModifyUserCases names the changed entry by its index here. "dup" stands twice
// with different passwords, so a search that gives up at the first matching name fails.
const std::vector<std::pair<std::string, std::string>> kUsers = {
    {"admin", "admin123"}, {"guest", ""},   {"dup", "one"},  {"dup", "two"},
    {"default", "def"},    {k32u, k32p},    {"Oper", "Pw"},
};

// Calls the login callback directly, which allows names and passwords of the full 32 bytes and the
// count of reads for each call. The store gets the raw record, so the exact bytes are under the
// test's control.
TEST_F(ServicesTest, CheckUserCases) {
  simhost::Store s = BaseStore();
  s.raw[PEMO_CFG_USERS] = UsersRecord(kUsers);
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  PwdAuthFn auth = Callback<PwdAuthFn>("KSTN_PwdAuth_Callback");
  ASSERT_NE(auth, nullptr);

  struct Case {
    const char *what;
    std::string user;
    std::string password;
    int want;
    // Tells a refusal made on the arguments alone from one made after looking at the users; both
    // return 0.
    bool reads;  // the users record is read
  } cases[] = {
      {"exact pair", "admin", "admin123", 1, true},
      {"password case differs", "admin", "ADMIN123", 0, true},
      {"name case differs", "Admin", "admin123", 0, true},
      {"password a prefix", "admin", "admin12", 0, true},
      {"password longer", "admin", "admin1234", 0, true},
      {"empty password of a user that has none", "guest", "", 1, true},
      {"first of two entries with the name", "dup", "one", 1, true},
      {"second of two entries with the name", "dup", "two", 1, true},
      {"neither entry's password", "dup", "three", 0, true},
      {"unknown user", "nobody", "admin123", 0, true},
      {"name and password filling their fields", k32u, k32p, 1, true},
      {"name one longer than its field", k32u + "u", k32p, 0, true},
      {"password one longer than its field", k32u, k32p + "p", 0, true},
      {"the default user is refused unread", "default", "def", 0, false},
      {"an empty name is refused unread", "", "", 0, false},
      {"an empty name with a password", "", "admin123", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A login costs exactly one read of the users, so a changed host user takes effect at the next
    // login with nothing cached.
    int before = Reads(PEMO_CFG_USERS);
    EXPECT_EQ(auth(c.user.c_str(), c.password.c_str()), c.want);
    EXPECT_EQ(Reads(PEMO_CFG_USERS) - before, c.reads ? 1 : 0);
  }
  // Null is refused for either argument, even when the other one is good.
  EXPECT_EQ(auth(nullptr, "x"), 0);
  EXPECT_EQ(auth("admin", nullptr), 0);

  // A failed read of the users refuses every login.
  host_.FailConfig(PEMO_CFG_USERS, true);
  EXPECT_EQ(auth("admin", "admin123"), 0);
  host_.FailConfig(PEMO_CFG_USERS, false);
  // The same pair works again once the read does: a failed read leaves nothing behind that blocks
  // later logins.
  EXPECT_EQ(auth("admin", "admin123"), 1);
  EXPECT_TRUE(host_.services().set_config_calls().empty()) << "a login writes nothing";
  EXPECT_EQ(host_.counters().bad_login_calls, 0);
  StopStopped();
}

// The same check from the other end: the core unpacks the client's login and asks the adapter. The
// fifteen-character password shows that this length survives the login message.
TEST_F(ServicesTest, ClientLoginChecksTheHostUsers) {
  simhost::Store s = BaseStore();
  s.users = {{"admin", "admin123"}, {"viewer", "fifteen-chars!!"}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  struct Case {
    const char *what;
    const char *user;
    const char *password;
    uint32_t want;  // 1 logged in, 2 refused
  } cases[] = {
      {"right pair", "admin", "admin123", 1},
      {"wrong password", "admin", "admin124", 2},
      {"fifteen-character password", "viewer", "fifteen-chars!!", 1},
      {"default user", "default", "", 2},
      {"empty user and password", "", "", 2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each case, so a refused login cannot affect the next one.
    qmcp::Client client;
    qmcp::Message m;
    ASSERT_TRUE(LoginClient(&client, c.user, c.password, &m));
    // Checked before the device information, which is looked for only after an accepted login.
    EXPECT_EQ(LoginResult(m), c.want);
    if (c.want == 1) {
      // The login reply carries the device information the adapter filled.
      const qmcp::Tlv *info = Find(m, 70);
      ASSERT_NE(info, nullptr);
      // The record arrives whole, so the offsets below are those of DeviceInformationBytes: the
      // device name at 32, the date bytes at 64 and a 4 at 68.
      ASSERT_EQ(info->value.size(), 74u);
      EXPECT_EQ(Field(&info->value[32], 16), "SimRecorder");
      EXPECT_EQ(info->value[64], 0xE9);
      EXPECT_EQ(info->value[65], 0x07);
      EXPECT_EQ(info->value[66], 0x0C);
      EXPECT_EQ(info->value[67], 0x1A);
      EXPECT_EQ(info->value[68], 4);
    }
  }
  StopStopped();
}

// Two limits meet here: an old password may fill its 32 bytes, but a new one may have at most 15
// characters, and a longer one is refused before the users are read. Keeping the current password,
// as the guest case does with an empty one, still counts as a change and is written.
TEST_F(ServicesTest, ModifyUserCases) {
  ResetPwdFn reset = nullptr;
  PwdAuthFn auth = nullptr;
  struct Case {
    const char *what;
    std::string user;
    std::string old_password;
    std::string new_password;
    // 1 for changed, 0 for refused, whatever the reason; the next two fields tell the reasons
    // apart.
    int want;
    bool reads;
    int changed;  // index of the entry whose password changes, or -1
  } cases[] = {
      {"third entry's right old password", "dup", "one", "n3w", 1, true, 2},
      {"fourth entry, same name as the third", "dup", "two", "n4w", 1, true, 3},
      {"wrong old password", "admin", "admin12", "x", 0, true, -1},
      {"unknown user", "nobody", "admin123", "x", 0, true, -1},
      {"new password of fifteen characters", "admin", "admin123", "123456789012345", 1, true, 0},
      {"new password of sixteen characters", "admin", "admin123", "1234567890123456", 0, false,
       -1},
      {"new password of thirty-one characters", "admin", "admin123", std::string(31, 'z'), 0,
       false, -1},
      {"empty new password", "guest", "", "", 1, true, 1},
      {"old password filling its field", k32u, k32p, "short", 1, true, 5},
      {"default user", "default", "def", "x", 0, false, -1},
      {"empty user name", "", "", "x", 0, false, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh plug-in and a fresh record, because a successful case rewrites the
    // users the next one relies on.
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s = BaseStore();
    Bytes original = UsersRecord(kUsers);
    s.raw[PEMO_CFG_USERS] = original;
    ASSERT_NO_FATAL_FAILURE(StartWith(s));
    // Looked up inside the loop, since the reload above makes the pointers of the previous case
    // stale.
    reset = Callback<ResetPwdFn>("KSTN_ResetUsrPsword_Callback");
    auth = Callback<PwdAuthFn>("KSTN_PwdAuth_Callback");
    ASSERT_NE(reset, nullptr);
    ASSERT_NE(auth, nullptr);

    int before = Reads(PEMO_CFG_USERS);
    EXPECT_EQ(reset(c.user.c_str(), c.old_password.c_str(), c.new_password.c_str()), c.want);
    // One read serves both the check of the old password and the write that follows.
    EXPECT_EQ(Reads(PEMO_CFG_USERS) - before, c.reads ? 1 : 0);
    // Taken before the logins further down, so it holds just what the change itself wrote.
    std::vector<simhost::SetConfigCall> writes = host_.services().set_config_calls();
    if (c.changed < 0) {
      // A refused change must not write even an unchanged record.
      EXPECT_TRUE(writes.empty());
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].id, (uint32_t)PEMO_CFG_USERS_WRITE);
      EXPECT_EQ(writes[0].channel, 0);
      // The whole record goes back, only that entry's password changed
      // (and padded with zeros: nothing of the old password stays behind).
      Bytes want = original;
      // The password is the second half of the 64 bytes: for index 2 this is 4 + 2 entries + 32.
      uint8_t *pw = &want[4 + (size_t)c.changed * sizeof(PemoUserEntry) + 32];
      memset(pw, 0, 32);
      memcpy(pw, c.new_password.data(), c.new_password.size());
      // Compares the whole record, so the pattern bytes, the other users and the second "dup"
      // entry are all shown to be untouched.
      EXPECT_EQ(writes[0].buffer, want);
      // The host now holds the new password: it logs in, the old one not.
      EXPECT_EQ(auth(c.user.c_str(), c.new_password.c_str()), 1);
      // For the guest both passwords are empty, so the old one rightly still logs in. For "dup"
      // the old password must fail although another entry with that name remains, since that entry
      // has a different one.
      if (c.old_password != c.new_password) {
        EXPECT_EQ(auth(c.user.c_str(), c.old_password.c_str()), 0);
      }
    }
    StopStopped();
    // The stop comes first, so the plug-in is not unloaded while its session runs.
    ASSERT_TRUE(host_.Unload());
    // Drops the recorded writes and the host's service state, or the next case would count this
    // case's write too.
    host_.services().Clear();
  }
}

// Each failure is switched on, tried and switched off again, so one test can follow the host's
// record through all of them and check at the end that it never changed.
TEST_F(ServicesTest, ModifyUserHostFailuresAndNullArguments) {
  simhost::Store s = BaseStore();
  s.users = {{"admin", "admin123"}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  ResetPwdFn reset = Callback<ResetPwdFn>("KSTN_ResetUsrPsword_Callback");
  PwdAuthFn auth = Callback<PwdAuthFn>("KSTN_PwdAuth_Callback");
  ASSERT_NE(reset, nullptr);
  ASSERT_NE(auth, nullptr);

  // Each argument is null once while the other two are good.
  EXPECT_EQ(reset(nullptr, "admin123", "x"), 0);
  EXPECT_EQ(reset("admin", nullptr, "x"), 0);
  EXPECT_EQ(reset("admin", "admin123", nullptr), 0);
  EXPECT_TRUE(host_.services().set_config_calls().empty());

  host_.FailConfig(PEMO_CFG_USERS, true);
  // The read has to succeed before anything is sent back: the write replaces the whole record, so
  // going on with an unread one would destroy every user.
  EXPECT_EQ(reset("admin", "admin123", "new1"), 0);
  EXPECT_TRUE(host_.services().set_config_calls().empty()) << "nothing written unread";
  host_.FailConfig(PEMO_CFG_USERS, false);

  host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, true);
  EXPECT_EQ(reset("admin", "admin123", "new1"), 0) << "a refused write is a failure";
  // The host records the attempt even though it refuses it, which shows that the failure came from
  // the write and not from an earlier check.
  EXPECT_EQ(host_.services().set_config_calls().size(), 1u);
  host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, false);
  // The host kept its record, so the old password stays in force and the new one does not log in.
  EXPECT_EQ(auth("admin", "admin123"), 1);
  EXPECT_EQ(auth("admin", "new1"), 0);
  StopStopped();
}

// The cases build on each other: two refusals leave the first password in force, the third case
// changes it, and the fourth starts from what the third one set. Their order must stay.
TEST_F(ServicesTest, PasswordChangeThroughAClientSession) {
  simhost::Store s = BaseStore();
  s.users = {{"admin", "admin123"}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  struct Case {
    const char *what;
    const char *old_password;
    const char *new_password;
    uint16_t want;  // 1 changed, 30 refused
    const char *password_after;
  } cases[] = {
      {"wrong old password", "nope", "newpass1", 30, "admin123"},
      {"sixteen characters: login could not use it", "admin123", "1234567890123456", 30,
       "admin123"},
      {"right old password", "admin123", "newpass1", 1, "newpass1"},
      {"fifteen characters", "newpass1", "123456789012345", 1, "123456789012345"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Taken from the host and not from the case, because the client has to log in even when the
    // case sends a wrong old password.
    std::string current = host_.store().users[0].password;
    qmcp::Client client;
    qmcp::Message m;
    ASSERT_TRUE(LoginClient(&client, "admin", current, &m));
    ASSERT_EQ(LoginResult(m), 1u);
    // The request has 32 bytes for the name, 16 for the old password and 16 for the new one.
    // Sixteen characters fill the last field to byte 63 with no terminator.
    Bytes v(64, 0);
    memcpy(v.data(), "admin", 5);
    memcpy(v.data() + 32, c.old_password, strlen(c.old_password));
    memcpy(v.data() + 48, c.new_password, strlen(c.new_password));
    ASSERT_TRUE(client.Send(qmcp::BuildMessage({{449, v}})));
    ASSERT_TRUE(NextReply(&client, &m));
    const qmcp::Tlv *r = Find(m, 450);
    ASSERT_NE(r, nullptr);
    // The result is two bytes wide; the size is checked before they are read.
    ASSERT_GE(r->value.size(), 2u);
    EXPECT_EQ(qmcp::GetLe16(r->value.data()), c.want);
    // The reply and the host must agree: a refusal leaves the stored password as it was.
    EXPECT_EQ(host_.store().users[0].password, c.password_after);
    client.Close();
    // Logs in over a new connection, since the first session was accepted with the earlier
    // password.
    qmcp::Client again;
    ASSERT_TRUE(LoginClient(&again, "admin", c.password_after, &m));
    EXPECT_EQ(LoginResult(m), 1u) << "the password in force logs in";
  }
  StopStopped();
}

// ---------------------------------------------------------------- PTZ

struct PtzExpect {
  _KSTN_PTZControlCmd command;
  int32_t argument;
  // When false, the three fields after it are not looked at.
  bool sent;
  uint32_t code;
  uint32_t value;
  uint32_t speed;
};

// Most movements send value 0 and speed 8. Commands 0 and 11 share code 23 and differ only in the
// value, 1 against 0. Commands 16 to 18 pass their argument on as the value with speed 0, and 18
// is sent for -1 but not for 5 or 0.
TEST_F(ServicesTest, PtzCommandTable) {
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  PtzFn ptz = Callback<PtzFn>("KSTN_PTZCmd_Callback");
  ASSERT_NE(ptz, nullptr);
  const PtzExpect cases[] = {
      {0, 0, true, 23, 1, 8},    {1, 0, false, 0, 0, 0},    {2, 0, false, 0, 0, 0},
      {3, 0, false, 0, 0, 0},    {4, 0, false, 0, 0, 0},    {5, 0, true, 12, 0, 8},
      {6, 0, true, 11, 0, 8},    {7, 0, true, 13, 0, 8},    {8, 0, true, 14, 0, 8},
      {9, 0, true, 21, 0, 8},    {10, 0, true, 22, 0, 8},   {11, 0, true, 23, 0, 8},
      {12, 0, true, 24, 0, 8},   {13, 0, true, 15, 0, 8},   {14, 0, true, 16, 0, 8},
      {15, 0, false, 0, 0, 0},   {16, 7, true, 39, 7, 0},   {16, 255, true, 39, 255, 0},
      {17, 3, true, 8, 3, 0},    {18, 5, false, 0, 0, 0},   {18, 0, false, 0, 0, 0},
      {18, -1, true, 9, 0xFFFFFFFFu, 0},                    {19, 0, false, 0, 0, 0},
      {20, 0, false, 0, 0, 0},   {21, 0, true, 25, 0, 8},   {22, 0, true, 27, 0, 8},
      {23, 0, true, 26, 0, 8},   {24, 0, true, 28, 0, 8},   {25, 0, false, 0, 0, 0},
      {100, 0, false, 0, 0, 0},  {255, 0, false, 0, 0, 0},  {-1, 0, false, 0, 0, 0},
      // Commands that take no argument ignore whatever is there.
      {5, 1234, true, 12, 0, 8},
  };
  for (const PtzExpect &c : cases) {
    SCOPED_TRACE("command " + std::to_string(c.command) + " argument " +
                 std::to_string(c.argument));
    // Both logs are cleared, because one PTZ command appears in each: decoded in ptz_calls and raw
    // in control_calls.
    host_.services().Clear();
    host_.ClearControlCalls();
    _KSTN_ControlArgData arg;
    arg.arg = c.argument;
    // The answer is 1 even for a command that is not sent, so the host's log alone tells the two
    // apart.
    EXPECT_EQ(ptz(c.command, 2, &arg), 1);
    std::vector<simhost::PtzCall> calls = host_.services().ptz_calls();
    if (!c.sent) {
      EXPECT_TRUE(calls.empty());
      // The raw log is checked too, so a command the host could not decode would not go unnoticed.
      EXPECT_TRUE(host_.control_calls().empty());
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, c.code);
    EXPECT_EQ(calls[0].value, c.value);
    EXPECT_EQ(calls[0].speed, c.speed);
    // The size and the zero tail matter because the host gets the whole block: stack bytes left in
    // the unused part would reach it.
    EXPECT_EQ(calls[0].size, 28u);
    EXPECT_TRUE(calls[0].tail_zero);
    // The callback counts from 0, so its channel 2 arrives as 3.
    EXPECT_EQ(calls[0].channel, 3) << "the host counts channels from 1";
    EXPECT_EQ(calls[0].sub, 1);
    EXPECT_EQ(calls[0].c, 0);
    EXPECT_EQ(calls[0].d, 0);
    std::vector<simhost::ControlCall> raw = host_.control_calls();
    // One command makes one control call; nothing such as an automatic stop follows it.
    ASSERT_EQ(raw.size(), 1u);
    EXPECT_EQ(raw[0].code, 2u);
    EXPECT_EQ(raw[0].a, 0);
    EXPECT_EQ(raw[0].b, 0);
  }

  // No argument block: refused, nothing sent.
  host_.services().Clear();
  // The block is required even for command 5, which ignores its content.
  EXPECT_EQ(ptz(5, 0, nullptr), 0);
  EXPECT_TRUE(host_.services().ptz_calls().empty());
  // The host's own failure changes nothing for the caller.
  host_.services().FailPtz(true);
  _KSTN_ControlArgData arg{0};
  EXPECT_EQ(ptz(5, 0, &arg), 1);
  EXPECT_EQ(host_.services().ptz_calls().size(), 1u);
  EXPECT_EQ(host_.services().ptz_calls()[0].channel, 1);
  EXPECT_EQ(host_.counters().bad_login_calls, 0);
  StopStopped();
}

TEST_F(ServicesTest, PtzChannelOnAnOldHost) {
  // A host of interface version 0x10000 counts channels one lower: channel 0
  // reaches it as 0 again.
  host_.SetStore(BaseStore());
  // StartWith is spelled out here because the version has to change between the two steps: the
  // table is filled with the old version before it is handed to the plug-in, which picks its
  // channel numbering from it.
  ASSERT_EQ(host_.GetSupportFunctions(), 0);
  host_.ResetTable(PEMO_HOSTMGR_OLD_HOST_VERSION);
  ASSERT_EQ(host_.HandOver(), 0);
  ASSERT_NO_FATAL_FAILURE(StartRegistered());
  PtzFn ptz = Callback<PtzFn>("KSTN_PTZCmd_Callback");
  ASSERT_NE(ptz, nullptr);
  _KSTN_ControlArgData arg{0};
  EXPECT_EQ(ptz(9, 0, &arg), 1);
  std::vector<simhost::PtzCall> calls = host_.services().ptz_calls();
  ASSERT_EQ(calls.size(), 1u);
  // The callback's 0 would be 1 on a newer host; one lower makes it 0 again.
  EXPECT_EQ(calls[0].channel, 0);
  EXPECT_EQ(calls[0].code, 21u);
  StopStopped();
}

// Follows the channel through three numberings: the client's 3 becomes 2 for the callback and 3
// again for the host. The store names no users here, so the login relies on those the simulated
// host has by itself.
TEST_F(ServicesTest, PtzThroughAClientSession) {
  simhost::Store s = BaseStore();
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  qmcp::Client client;
  qmcp::Message m;
  ASSERT_TRUE(LoginClient(&client, "admin", "admin123", &m));
  ASSERT_EQ(LoginResult(m), 1u);
  // Preset 9 of the client's channel 3 (the request counts from 1), then
  // a tilt of channel 1.
  Bytes preset(12, 0);
  // Byte 4 is the channel, byte 5 the command and byte 8 the argument, so this asks for command 16
  // with argument 9.
  preset[4] = 3;
  preset[5] = 16;
  preset[8] = 9;
  Bytes tilt(12, 0);
  tilt[4] = 1;
  tilt[5] = 6;
  ASSERT_TRUE(client.Send(qmcp::BuildMessage({{51, preset}})));
  ASSERT_TRUE(client.Send(qmcp::BuildMessage({{51, tilt}})));
  std::vector<simhost::PtzCall> calls;
  // No reply is awaited for these requests, so the host's log is polled. The lambda stores each
  // snapshot in calls, which leaves the last one for the checks.
  p2ptest::WaitUntil([&] { return (calls = host_.services().ptz_calls()).size() >= 2; }, 10000);
  ASSERT_EQ(calls.size(), 2u);
  // The order is checked as well: the preset was sent first and must arrive first.
  EXPECT_EQ(calls[0].channel, 3);
  EXPECT_EQ(calls[0].code, 39u);
  EXPECT_EQ(calls[0].value, 9u);
  EXPECT_EQ(calls[0].speed, 0u);
  EXPECT_EQ(calls[1].channel, 1);
  // Command 6 gives code 11, as in the table of PtzCommandTable.
  EXPECT_EQ(calls[1].code, 11u);
  EXPECT_EQ(calls[1].speed, 8u);
  StopStopped();
}

// ---------------------------------------------------------------- Wi-Fi

_KSTN_V_WifiConfigRequest WifiRequest(const std::string &ssid, const std::string &key) {
  _KSTN_V_WifiConfigRequest r;
  memset(&r, 0, sizeof r);
  // This field must not reach the host: the tests compare the written record with the network name
  // and key alone.
  memcpy(r.name, "client-name", 11);
  // A text of 32 bytes fills the field and leaves no terminator; shorter ones end in the zeros set
  // above.
  memcpy(r.ssid, ssid.data(), ssid.size() < 32 ? ssid.size() : 32);
  memcpy(r.key, key.data(), key.size() < 32 ? key.size() : 32);
  return r;
}

// The adapter first reads the state and writes the settings only if that read works and the value
// is not 1. The answer reports the read alone: a locked device and a refused write both return 1.
TEST_F(ServicesTest, WifiGuardAndSettingsRecord) {
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  WifiFn wifi = Callback<WifiFn>("KSTN_WifiConfig_Callback");
  ASSERT_NE(wifi, nullptr);
  const std::string long_ssid(32, 'S');
  const std::string long_key(32, 'K');
  struct Case {
    const char *what;
    uint32_t state;
    bool fail_read;
    bool fail_write;
    std::string ssid;
    std::string key;
    int want;
    // Means that a write was attempted, so it is true for the case in which the host refuses it.
    bool written;
  } cases[] = {
      {"free to write", 0, false, false, "home", "secret-key", 1, true},
      {"locked: nothing written", 1, false, false, "home", "secret-key", 1, false},
      {"only the value 1 locks", 2, false, false, "home", "secret-key", 1, true},
      {"guard read fails: nothing written", 0, true, false, "home", "secret-key", 0, false},
      {"name and key filling their fields", 0, false, false, long_ssid, long_key, 1, true},
      {"host refuses the write", 0, false, true, "office", "k", 1, true},
      {"open network", 0, false, false, "cafe", "", 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Starts from the current store and changes only the state. The plug-in keeps running between
    // the cases, which works because it reads the state at each request.
    simhost::Store s = host_.store();
    s.wifi_state = c.state;
    host_.SetStore(s);
    host_.FailConfig(PEMO_CFG_WIFI_STATE, c.fail_read);
    host_.services().FailSetConfig(PEMO_CFG_WIFI_SETTINGS, c.fail_write);
    // Cleared after the set-up and right before the request, so the counts below belong to this
    // one call.
    host_.services().Clear();
    host_.ClearConfigCalls();

    _KSTN_V_WifiConfigRequest req = WifiRequest(c.ssid, c.key);
    EXPECT_EQ(wifi(&req), c.want);
    std::vector<simhost::ConfigCall> reads = host_.config_calls();
    // Holds for the failing read as well: it is not tried again.
    ASSERT_EQ(reads.size(), 1u) << "one guard read";
    EXPECT_EQ(reads[0].id, (uint32_t)PEMO_CFG_WIFI_STATE);
    EXPECT_EQ(reads[0].channel, 1);
    EXPECT_EQ(reads[0].size, 200u);
    std::vector<simhost::SetConfigCall> writes = host_.services().set_config_calls();
    if (!c.written) {
      EXPECT_TRUE(writes.empty());
      continue;
    }
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].id, (uint32_t)PEMO_CFG_WIFI_SETTINGS);
    EXPECT_EQ(writes[0].channel, 1);
    EXPECT_EQ(writes[0].sub, 0);
    const Bytes &b = writes[0].buffer;
    ASSERT_EQ(b.size(), 232u);
    // The name starts at 0, the key at 64 and byte 180 is 1; the rest is zero. An open network
    // differs only in its empty key.
    Bytes want(232, 0);
    memcpy(&want[0], c.ssid.data(), c.ssid.size());
    memcpy(&want[64], c.key.data(), c.key.size());
    want[180] = 1;
    EXPECT_EQ(b, want);
  }
  host_.FailConfig(PEMO_CFG_WIFI_STATE, false);
  host_.services().FailSetConfig(PEMO_CFG_WIFI_SETTINGS, false);

  // Bytes after a name's terminator are not the name.
  host_.services().Clear();
  _KSTN_V_WifiConfigRequest req = WifiRequest("net", "pw");
  // "net" ends at byte 3, so the extra text starts at 4, behind the terminator. Copying the whole
  // field would carry it into the host's record.
  memcpy(req.ssid + 4, "junk", 4);
  memcpy(req.key + 3, "junk", 4);
  EXPECT_EQ(wifi(&req), 1);
  ASSERT_EQ(host_.services().set_config_calls().size(), 1u);
  const Bytes b = host_.services().set_config_calls()[0].buffer;
  // From the end of the name to the key at 64: 3 + 61.
  EXPECT_TRUE(AllZero(&b[3], 61));
  // From the end of the key to the byte at 180: 66 + 114.
  EXPECT_TRUE(AllZero(&b[66], 114));

  // The device offers no scan.
  SearchWifiFn search = Callback<SearchWifiFn>("KSTN_SearchWifi_Callback");
  ASSERT_NE(search, nullptr);
  // Starts as null, so a list handed out together with the 0 would show.
  char *list = nullptr;
  EXPECT_EQ(search(&list), 0);
  EXPECT_EQ(list, nullptr);
  StopStopped();
}

// Shows that the core passes the client's request on whole: the bytes of the structure are the
// payload of the message.
TEST_F(ServicesTest, WifiConfigurationThroughAClientSession) {
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  qmcp::Client client;
  qmcp::Message m;
  ASSERT_TRUE(LoginClient(&client, "admin", "admin123", &m));
  ASSERT_EQ(LoginResult(m), 1u);
  _KSTN_V_WifiConfigRequest req = WifiRequest("homenet", "wpa-passphrase");
  Bytes v(reinterpret_cast<uint8_t *>(&req), reinterpret_cast<uint8_t *>(&req) + sizeof req);
  ASSERT_TRUE(client.Send(qmcp::BuildMessage({{435, v}})));
  ASSERT_TRUE(NextReply(&client, &m));
  // Only the presence of the reply counts here; whether the settings arrived is read from the host
  // below.
  EXPECT_NE(Find(m, 436), nullptr);
  std::vector<simhost::SetConfigCall> writes;
  // The reply does not prove that the write has happened, so the host is polled for it, filtered
  // to the settings record.
  p2ptest::WaitUntil(
      [&] { return !(writes = host_.services().set_config_calls(PEMO_CFG_WIFI_SETTINGS)).empty(); },
      10000);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(Field(&writes[0].buffer[0], 32), "homenet");
  EXPECT_EQ(Field(&writes[0].buffer[64], 32), "wpa-passphrase");
  StopStopped();
}

// ---------------------------------------------------------------- device information

TEST_F(ServicesTest, DeviceInformationBytes) {
  struct Case {
    const char *what;
    uint8_t network_type;
    uint8_t route_index;
    std::string device_name;
    // The upper 16 bits are the number before the dot, the lower 16 the one after it, both in
    // decimal: 0x00020003 gives V2.3. The largest value gives 12 characters and still fits the
    // field of 16.
    uint32_t version;
    bool fail_network_read;  // the host refuses 1062 from the start
    const char *mac;         // the 16 bytes of the MAC field; null: all zero
    const char *name;
    const char *version_text;
  } cases[] = {
      {"interface 0", 0, 0, "SimRecorder", 0x00020003, false, "00:1c:27:10:20:3", "SimRecorder",
       "V2.3"},
      {"default route on interface 2", 0, 2, "Cam", 0xFFFFFFFF, false, "02:a0:b1:c2:d3:e",
       "Cam", "V65535.65535"},
      {"route index beyond the record", 0, 5, "Cam", 0x00010000, false, nullptr, "Cam", "V1.0"},
      {"name longer than the field: 15 characters kept", 0, 0,
       "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", 7, false, "00:1c:27:10:20:3",
       "ABCDEFGHIJKLMNO", "V0.7"},
      {"named route: the MAC still comes from the host", PEMO_NETWORK_TYPE_NAMED_ROUTE, 1,
       "Named", 0x00030001, false, "01:11:22:33:44:5", "Named", "V3.1"},
      {"named route, network record refused", PEMO_NETWORK_TYPE_NAMED_ROUTE, 1, "Named",
       0x00030001, true, nullptr, "Named", "V3.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so nothing read from one store can answer for the next.
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s = BaseStore();
    s.network_type = c.network_type;
    s.route_name = "eth0";
    s.route_index = c.route_index;
    s.device_name = c.device_name;
    s.firmware_version = c.version;
    // The text of a MAC has 17 characters but the field 16, so the last digit is lost: e4 at the
    // end of mac2 shows as "e".
    const uint8_t mac1[6] = {0x01, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t mac2[6] = {0x02, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4};
    memcpy(s.mac[1], mac1, 6);
    memcpy(s.mac[2], mac2, 6);
    // Set before the start, so a value fetched while starting cannot hide the refusal.
    host_.FailConfig(PEMO_CFG_NETWORK, c.fail_network_read);
    ASSERT_NO_FATAL_FAILURE(StartWith(s));
    DevInfoFn info_fn = Callback<DevInfoFn>("KSTN_GetDevInfo_Callback");
    ASSERT_NE(info_fn, nullptr);

    _KSTN_V_DeviceInfo info;
    // The pattern makes an unset byte visible; with zeros a missing padding would go unnoticed.
    memset(&info, 0xAA, sizeof info);
    info_fn(&info);
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&info);
    EXPECT_EQ(Bytes(b, b + 16), Bytes({'Q', 'X', '-', 'O', 'p', 't', 'i', 'c', 's', 0, 0, 0, 0, 0,
                                       0, 0}));
    if (c.mac) {
      // Built with a fixed length, because the MAC fills its field and has no terminator to stop
      // at.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(b + 16), 16), c.mac);
    } else {
      EXPECT_TRUE(AllZero(b + 16, 16));
    }
    // The name field follows the unterminated MAC whole.
    EXPECT_EQ(Field(b + 32, 16), c.name);
    // The name is padded to its end. A name of 15 characters leaves one byte, which must be the
    // terminator.
    EXPECT_TRUE(AllZero(b + 32 + strlen(c.name), 16 - strlen(c.name)));
    EXPECT_EQ(Field(b + 48, 16), c.version_text);
    EXPECT_TRUE(AllZero(b + 48 + strlen(c.version_text), 16 - strlen(c.version_text)));
    // Date word 0x07E90C1A: its high half little-endian, then bits 8-15 and
    // 0-7.
    EXPECT_EQ(b[64], 0xE9);
    EXPECT_EQ(b[65], 0x07);
    EXPECT_EQ(b[66], 0x0C);
    EXPECT_EQ(b[67], 0x1A);
    EXPECT_EQ(b[68], 4);
    // Bytes 69 to 73 close the record of 74.
    EXPECT_TRUE(AllZero(b + 69, 5));

    // A failed read of the device configuration leaves the record alone.
    host_.FailConfig(PEMO_CFG_DEVICE, true);
    memset(&info, 0xAA, sizeof info);
    info_fn(&info);
    Bytes untouched(sizeof info, 0xAA);
    // b still points at info, so this reads the second result. The caller gets no half-filled
    // record when the read fails.
    EXPECT_EQ(Bytes(b, b + sizeof info), untouched);
    host_.FailConfig(PEMO_CFG_DEVICE, false);
    host_.FailConfig(PEMO_CFG_NETWORK, false);
    // A null record is answered with 0 and not written to.
    EXPECT_EQ(info_fn(nullptr), 0);
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

// ---------------------------------------------------------------- GetConfig

TEST_F(ServicesTest, GetConfigTypes) {
  const std::string link1 = "https://store-one.test/app/viewer-1";
  const std::string link2 = "https://store-two.test/details?id=viewer";
  // The plug-in reads its settings when first asked: a fresh copy sees
  // these.
  ASSERT_TRUE(host_.Unload());
  setenv("P2P_CLIENT_STORE_LINK1", link1.c_str(), 1);
  setenv("P2P_CLIENT_STORE_LINK2", link2.c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Reload());
  // Bound but not started: the host can already call GetConfig while no registration exists, which
  // is what the two calls below need.
  host_.SetStore(BaseStore());
  ASSERT_NO_FATAL_FAILURE(BindOrFail());

  char buffer[512];
  uint32_t size = 0;
  EXPECT_EQ(GetConfig(1, buffer, 64, &size), -1) << "before registration";
  EXPECT_EQ(GetConfig(2, buffer, 256, &size), -1) << "before registration";
  ASSERT_NO_FATAL_FAILURE(StartRegistered());

  // The limits differ by type. The device ID needs room for 48 characters and a terminator and
  // does without a size pointer. The store links need 256 bytes and insist on the pointer. Unknown
  // types are refused like bad arguments.
  struct Case {
    const char *what;
    uint32_t type;
    bool null_buffer;
    uint32_t length;
    bool null_size;
    int want;
    std::string text;
  } cases[] = {
      {"device ID, 48 bytes", 1, false, 48, false, -1, ""},
      {"device ID, 49 bytes", 1, false, 49, false, 0, "SIMHOST-0001"},
      {"device ID, no size pointer", 1, false, 64, true, 0, "SIMHOST-0001"},
      {"device ID, no buffer", 1, true, 64, false, -1, ""},
      {"first store, 256 bytes", 2, false, 256, false, 0, link1},
      {"first store, 255 bytes", 2, false, 255, false, -1, ""},
      {"first store, no size pointer", 2, false, 256, true, -1, ""},
      {"first store, no buffer", 2, true, 256, false, -1, ""},
      {"second store", 3, false, 300, false, 0, link2},
      {"type 0", 0, false, 256, false, -1, ""},
      {"type 4", 4, false, 256, false, -1, ""},
      {"type 3010", 3010, false, 256, false, -1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    memset(buffer, 0x5A, sizeof buffer);
    // A value that no text here has as its length, so a size stored by a refused call would show.
    size = 0xDEAD;
    int r = GetConfig(c.type, c.null_buffer ? nullptr : buffer, c.length,
                      c.null_size ? nullptr : &size);
    EXPECT_EQ(r, c.want);
    if (c.want != 0) {
      // A refusal leaves both outputs alone, so a caller cannot take an old buffer for a new
      // answer by its size.
      EXPECT_EQ(size, 0xDEADu);
      if (!c.null_buffer) {
        EXPECT_EQ((uint8_t)buffer[0], 0x5A) << "nothing written";
      }
      continue;
    }
    EXPECT_EQ(std::string(buffer), c.text);
    // The whole given length is zeroed past the text, and nothing beyond.
    EXPECT_TRUE(AllZero(reinterpret_cast<uint8_t *>(buffer) + c.text.size(),
                        c.length - c.text.size()));
    // With length 49 the 12 characters of the ID are followed by zeros up to byte 48, and byte 49
    // keeps the pattern.
    EXPECT_EQ((uint8_t)buffer[c.length], 0x5A);
    if (!c.null_size) {
      // The terminator is not counted.
      EXPECT_EQ(size, c.text.size());
    }
  }
  StopStopped();
  // The ID is given out only while registered: the stop takes back what the start had made
  // available.
  EXPECT_EQ(GetConfig(1, buffer, 64, &size), -1) << "after Stop";
  // The environment belongs to the whole process, so later tests would otherwise see these links.
  unsetenv("P2P_CLIENT_STORE_LINK1");
  unsetenv("P2P_CLIENT_STORE_LINK2");
}

// An ID too long for the buffer is cut, not refused, and the size tells the length kept: the
// smaller of 60 and the buffer length less one for the terminator. 60 bytes keep 59 characters, 61
// keep all 60.
TEST_F(ServicesTest, GetConfigDeviceIdCutToTheBuffer) {
  const std::string long_id(60, 'G');
  simhost::Store s = BaseStore();
  // The ID comes from the host's key list here, which allows one longer than the usual.
  s.key_values = {{"Kestrin_GID", long_id}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  struct Case {
    uint32_t length;
    size_t kept;
  } cases[] = {{49, 48}, {60, 59}, {61, 60}, {128, 60}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    char buffer[256];
    memset(buffer, 0x5A, sizeof buffer);
    uint32_t size = 0;
    ASSERT_EQ(GetConfig(1, buffer, c.length, &size), 0);
    EXPECT_EQ(std::string(buffer), long_id.substr(0, c.kept));
    EXPECT_EQ(size, c.kept);
    EXPECT_EQ((uint8_t)buffer[c.length], 0x5A);
  }
  StopStopped();
}

// A link is treated differently from the device ID: a shortened address would lead elsewhere, so
// 300 characters for 256 bytes give -1 and an untouched buffer. The variable is set between
// unloading and reloading, as the plug-in reads it once.
TEST_F(ServicesTest, GetConfigLinkTooLongForTheBufferIsRefused) {
  ASSERT_TRUE(host_.Unload());
  setenv("P2P_CLIENT_STORE_LINK1", std::string(300, 'L').c_str(), 1);
  ASSERT_NO_FATAL_FAILURE(Reload());
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  char buffer[512];
  memset(buffer, 0x5A, sizeof buffer);
  uint32_t size = 0;
  EXPECT_EQ(GetConfig(2, buffer, 256, &size), -1);
  EXPECT_EQ((uint8_t)buffer[0], 0x5A);
  StopStopped();
  unsetenv("P2P_CLIENT_STORE_LINK1");
}

TEST_F(ServicesTest, GetConfigWhileTheAdapterRegistersAgain) {
  // The host may ask for the device ID on its own thread while a second
  // Start registers again and rewrites it.
  simhost::Store s = BaseStore();
  // Gives the adapter a second possible ID besides the host's own, so a rewrite during
  // registration is a change of text that a reader could catch halfway.
  s.key_values = {{"DravikUuid", "UUID-FROM-KEY-LIST"}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  std::atomic<bool> stop(false);
  std::atomic<int> bad(0);
  std::thread asker([&] {
    while (!stop) {
      char buffer[64];
      uint32_t size = 0;
      // A failed call is fine, since the adapter may be between two registrations. A successful
      // one must give one of the two IDs whole; a mixture counts as bad.
      if (GetConfig(1, buffer, sizeof buffer, &size) == 0 &&
          std::string(buffer) != "UUID-FROM-KEY-LIST" && std::string(buffer) != "SIMHOST-0001")
        ++bad;
      usleep(200);
    }
  });
  ASSERT_EQ(host_.Start(), 0);
  // Waits for the second login first: the registered state left by the first start could otherwise
  // satisfy the wait below at once.
  p2ptest::WaitUntil([&] { return host_.counters().logins >= 2; }, 20000);
  ASSERT_TRUE(host_.WaitState(p2ptest::kStateRegistered, kStateWaitMs));
  stop = true;
  // Joined before bad is read and before the stop, so no request is under way any more.
  asker.join();
  EXPECT_EQ(bad, 0);
  StopStopped();
}

// ---------------------------------------------------------------- not logged in

TEST_F(ServicesTest, WithoutAHostLoginNothingReachesTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  // Looked up while running and used after the stop; the pointers stay good because the plug-in is
  // not unloaded in between.
  const ServiceFns fns = ServiceCallbacks();
  ASSERT_TRUE(fns.all());
  StopStopped();
  // Cleared after the stop, since starting and stopping may call the host themselves.
  host_.ClearConfigCalls();
  host_.ClearControlCalls();

  // After Stop the adapter holds no login: every service fails (PTZ still
  // answers 1, as it does whatever the host says) without calling the host.
  EXPECT_EQ(fns.auth("admin", "admin123"), 0);
  EXPECT_EQ(fns.reset("admin", "admin123", "x"), 0);
  _KSTN_V_DeviceInfo info;
  memset(&info, 0xAA, sizeof info);
  fns.info(&info);
  // The whole record keeps the pattern: without a login the information is not even partly filled.
  EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(&info), reinterpret_cast<uint8_t *>(&info) + 74),
            Bytes(74, 0xAA));
  _KSTN_ControlArgData arg{0};
  EXPECT_EQ(fns.ptz(5, 0, &arg), 1);
  _KSTN_V_WifiConfigRequest req = WifiRequest("net", "key");
  EXPECT_EQ(fns.wifi(&req), 0);
  EXPECT_TRUE(host_.config_calls().empty());
  EXPECT_TRUE(host_.control_calls().empty());
  EXPECT_TRUE(host_.services().set_config_calls().empty());
  // Nothing reached the host with a stale login either.
  EXPECT_EQ(host_.counters().bad_login_calls, 0);
}

// ---------------------------------------------------------------- log lines

TEST_F(ServicesTest, FailuresLogTheirLines) {
  ASSERT_NO_FATAL_FAILURE(StartWith(BaseStore()));
  const ServiceFns fns = ServiceCallbacks();
  ASSERT_TRUE(fns.all());
  // Each action switches its own failure on and off again, so the cases do not depend on their
  // order. Where a line shows an address, the expected text has the format in its place.
  struct Case {
    const char *method;
    const char *line;
    std::function<void()> act;
  } cases[] = {
      {"CheckUser", "Invalid Param", [&] { EXPECT_EQ(fns.auth(nullptr, "x"), 0); }},
      {"CheckUser", "Invalid Param", [&] { EXPECT_EQ(fns.auth("", "x"), 0); }},
      {"CheckUser", "Get UserCfg Error",
       [&] {
         host_.FailConfig(PEMO_CFG_USERS, true);
         EXPECT_EQ(fns.auth("admin", "admin"), 0);
         host_.FailConfig(PEMO_CFG_USERS, false);
       }},
      {"ModifyUser", "Invalid Param", [&] { EXPECT_EQ(fns.reset("admin", nullptr, "x"), 0); }},
      {"ModifyUser", "Get UserCfg Error",
       [&] {
         host_.FailConfig(PEMO_CFG_USERS, true);
         EXPECT_EQ(fns.reset("admin", "admin", "x"), 0);
         host_.FailConfig(PEMO_CFG_USERS, false);
       }},
      {"ModifyUser", "Set UserCfg Error",
       [&] {
         host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, true);
         // The old password has to be right here: with a wrong one the change would be refused
         // before it got to the write.
         EXPECT_EQ(fns.reset("admin", "admin123", "x"), 0);
         host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, false);
       }},
      {"GetDeviceInfo", "Call End(DevInfo[0x%x] Invalid)", [&] { fns.info(nullptr); }},
      {"GetDeviceInfo", "Call End(Get DevCfg Error)",
       [&] {
         _KSTN_V_DeviceInfo info;
         host_.FailConfig(PEMO_CFG_DEVICE, true);
         fns.info(&info);
         host_.FailConfig(PEMO_CFG_DEVICE, false);
       }},
      {"PTZControl", "Invalid Param", [&] { EXPECT_EQ(fns.ptz(5, 0, nullptr), 0); }},
      {"GetConfig",
       "Get Config Error(OutBuffer[0x%x] InSize[48] OutSize[0x%x] DevCfg[0x%x] RegisterStatus[1])",
       [&] {
         char buffer[48];
         // The buffers are one byte short of the limits for their types, 48 against 49 here and
         // 255 against 256 below, so the length is the only thing wrong with the call.
         uint32_t size = 0;
         EXPECT_EQ(GetConfig(1, buffer, sizeof buffer, &size), -1);
       }},
      {"GetConfig", "Get Config Error(OutBuffer[0x%x] InSize[255] OutSize[0x%x] RegisterStatus[1])",
       [&] {
         char buffer[255];
         uint32_t size = 0;
         EXPECT_EQ(GetConfig(3, buffer, sizeof buffer, &size), -1);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::string log;
    {
      // Covers just the action, so the log holds no lines of the start or of another case.
      p2ptest::OutputCapture capture;
      c.act();
      log = capture.Stop();
    }
    EXPECT_TRUE(p2ptest::HasLogLine(log, c.method, c.line)) << log;
  }
  StopStopped();
}

// ---------------------------------------------------------------- secrets

TEST_F(ServicesTest, NoLogLineCarriesAPasswordOrKey) {
  // Five texts that do not contain one another, so a hit in the log points to the one that leaked.
  const char kPassword[] = "Zq7-pass-Word";
  const char kWrong[] = "Wr0ng-Secret";
  const char kNew[] = "N3w-Secret";
  // 18 characters, over the limit of 15, so it takes the path that refuses a new password before
  // the users are read.
  const char kTooLong[] = "T00-Long-Secret-16";
  const char kKey[] = "Wifi-K3y-Secret";
  simhost::Store s = BaseStore();
  s.users = {{"admin", kPassword}};
  ASSERT_NO_FATAL_FAILURE(StartWith(s));
  ResetPwdFn reset = Callback<ResetPwdFn>("KSTN_ResetUsrPsword_Callback");
  PwdAuthFn auth = Callback<PwdAuthFn>("KSTN_PwdAuth_Callback");
  WifiFn wifi = Callback<WifiFn>("KSTN_WifiConfig_Callback");
  ASSERT_TRUE(reset && auth && wifi);

  std::string log;
  {
    p2ptest::OutputCapture capture;
    qmcp::Client client;
    qmcp::Message m;
    // True only says that a reply came; the login itself is refused. It goes through a client so
    // that the core's own lines are captured too.
    EXPECT_TRUE(LoginClient(&client, "admin", kWrong, &m));
    client.Close();
    // From here each call takes a different way out: wrong password, refused user, wrong old
    // password, new one too long, failed write, failed read, then the Wi-Fi request with and
    // without a working guard read.
    EXPECT_EQ(auth("admin", kWrong), 0);
    EXPECT_EQ(auth("default", kWrong), 0);
    EXPECT_EQ(reset("admin", kWrong, kNew), 0);
    EXPECT_EQ(reset("admin", kPassword, kTooLong), 0);
    host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, true);
    EXPECT_EQ(reset("admin", kPassword, kNew), 0);
    host_.services().FailSetConfig(PEMO_CFG_USERS_WRITE, false);
    host_.FailConfig(PEMO_CFG_USERS, true);
    EXPECT_EQ(reset("admin", kPassword, kNew), 0);
    host_.FailConfig(PEMO_CFG_USERS, false);
    _KSTN_V_WifiConfigRequest req = WifiRequest("net", kKey);
    EXPECT_EQ(wifi(&req), 1);
    host_.FailConfig(PEMO_CFG_WIFI_STATE, true);
    EXPECT_EQ(wifi(&req), 0);
    host_.FailConfig(PEMO_CFG_WIFI_STATE, false);
    log = capture.Stop();
  }
  // Guards the search below: with an empty capture no secret would be found and the test would
  // pass without having checked anything.
  EXPECT_NE(log.find("admin"), std::string::npos) << "the refusals name the user";
  for (const char *secret : {kPassword, kWrong, kNew, kTooLong, kKey})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log:\n" << log;
  StopStopped();
}

}  // namespace
