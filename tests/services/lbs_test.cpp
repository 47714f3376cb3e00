// Balancing login and device-ID registration against our own stand-ins of
// the two servers (tests/servers/service_servers.py), each on its fixed port
// inside this binary's network namespace: balancing A on 127.0.0.1:48500,
// balancing B on 127.0.0.2:48500, registration on 127.0.0.3:80.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "QMBase/qm_codec.h"
#include "QMBase/qm_settings.h"
#include "core/kstn_destroyflag.h"
#include "services/relay/lbs.h"
#include "tests/support/netns.h"
#include "tests/support/script_server.h"
#include "tests/support/wait.h"

using p2ptest::ScriptServer;

namespace {

const char kScript[] = P2P_SOURCE_DIR "/tests/servers/service_servers.py";
const char kDevId[] = "TESTDEV-000123";
const char kToken[] = "P2PSERVICETOKEN";

// These stay null when the suite runs outside a private network namespace. Otherwise
// SetUpTestSuite creates them and the tests share them, so a script or expectation set in one test
// stays with the server until it is used or replaced.
ScriptServer *g_lbs_a = nullptr;
ScriptServer *g_lbs_b = nullptr;
ScriptServer *g_reg = nullptr;

// Host names that the device resolves through the ordinary resolver: the
// test gives its process a mount namespace of its own with a hosts file of
// its own over /etc/hosts, so nothing outside the process is touched.
const char kHosts[] =
    "127.0.0.1 localhost\n"
    "127.0.0.2 lbs-b.lbs.test\n"
    "127.0.0.9 relay-a.lbs.test\n"
    "127.100.100.100 relay-long.lbs.test\n";
// The outcome of PrivateHostsFile is kept rather than asserted, so a system that forbids mount
// namespaces only skips the tests that look up these names. REQUIRE_NAME prints the reason.
bool g_private_hosts = false;
std::string g_hosts_why;

// Must run while the process has one thread (a mount namespace cannot be
// left by one thread of several).
bool PrivateHostsFile(std::string *why) {
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/lbs_test_hosts.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return *why = "mkstemp", false;
  // The size less one keeps the literal's terminating NUL out of the file.
  bool ok = write(fd, kHosts, sizeof kHosts - 1) == (ssize_t)sizeof kHosts - 1;
  close(fd);
  // From here a step runs only if the ones before it succeeded, and a failing step records its own
  // name in *why through the comma expression.
  if (ok && unshare(CLONE_NEWNS) != 0) ok = false, *why = "unshare(CLONE_NEWNS)";
  // Mounts under a shared "/" propagate to the namespace this one was copied from. Without this
  // step the bind mount below could replace /etc/hosts for the rest of the system.
  if (ok && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    ok = false, *why = "making / private";
  if (ok && mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    ok = false, *why = "bind-mounting over /etc/hosts";
  unlink(path);  // the mount keeps the file
  return ok;
}

// The servers last for the whole suite, while the settings and the destroy flag, which are
// process-wide, are put back before and after each test.
class LbsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!p2ptest::InPrivateNetns()) return;
    std::string why;
    g_lbs_a = new ScriptServer;
    g_lbs_b = new ScriptServer;
    g_reg = new ScriptServer;
    // A failed ASSERT leaves SetUpTestSuite at once, so the servers after it are not started and
    // the hosts file is not put in place.
    ASSERT_TRUE(g_lbs_a->Start(kScript, {"balancing", "--host", "127.0.0.1"}, &why)) << why;
    ASSERT_TRUE(g_lbs_b->Start(kScript, {"balancing", "--host", "127.0.0.2"}, &why)) << why;
    // This server is told which token and device ID to expect. A test that registers with another
    // token has to change that expectation and restore it afterwards.
    ASSERT_TRUE(g_reg->Start(kScript,
                             {"registration", "--host", "127.0.0.3", "--reg-host", "127.0.0.3",
                              "--token", kToken, "--devid", kDevId},
                             &why))
        << why;
    g_private_hosts = PrivateHostsFile(&g_hosts_why);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also covers the early return in
    // SetUpTestSuite.
    delete g_lbs_a;
    delete g_lbs_b;
    delete g_reg;
    g_lbs_a = g_lbs_b = g_reg = nullptr;
  }
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    // The reset comes before the three overrides, since it would otherwise wipe them out. It also
    // drops what an earlier test set, such as a replaced lbs.server1.
    qmsettings_reset();
    qmsettings_set("lbs.server0", "127.0.0.1");
    qmsettings_set("lbs.server1", "127.0.0.2");
    qmsettings_set("devreg.host", "127.0.0.3");
    kstn_set_destroyflag(0);
  }
  void TearDown() override {
    // A test that leaves early on a failed ASSERT may still have the flag set, and with it set
    // both calls fail before they reach a server.
    kstn_set_destroyflag(0);
    qmsettings_reset();
  }

  // One login through entry `index`; the request must reach `server` intact.
  int Login(uint8_t *index, ScriptServer *server, char *addr, uint16_t *port,
            const char *devid = kDevId) {
    int r = LBS_login(index, LBS_PORT, devid, addr, port, LBS_REQUEST_TYPE);
    std::string ev;
    // LBS_login has already returned here, so this picks up the server's record of the request.
    // The checks are EXPECT because ASSERT needs a function returning void.
    EXPECT_TRUE(server->WaitEvent("request", 10000, &ev));
    EXPECT_EQ(ScriptServer::Field(ev, "ok"), "true") << ev;
    EXPECT_EQ(ScriptServer::Field(ev, "type"), "5") << ev;
    EXPECT_EQ(ScriptServer::Field(ev, "devid"), devid) << ev;
    return r;
  }
};

// Nothing is escaped, so s must not contain a quote or a backslash. Text("r:a:1") gives
// {"text":"r:a:1"}, and callers add the square brackets of the reply list that Script takes.
std::string Text(const std::string &s) { return "{\"text\":\"" + s + "\"}"; }

// The address the test itself resolves a name to, as the device should.
std::string Resolve(const char *name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  // A failed lookup gives an empty string, which matches no expected address, so REQUIRE_NAME
  // skips the test instead of failing it.
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return "";
  // The longest IPv4 text has 15 characters, and the sixteenth byte holds the NUL.
  char ip[16];
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);
  return ip;
}

// Rows with a result other than 1 carry nullptr and 0 for the address and port, which the loop
// then does not read.
struct ReplyCase {
  const char *name;
  std::string reply;  // the server's scripted reply
  int result;
  const char *addr;   // expected relay address when result is 1
  int port;
};

TEST_F(LbsTest, RepliesAsTableOfCases) {
  const std::string f31(31, 'f'), f32(32, 'f');
  // An 8-byte reply: a length word of 8 and 4 bytes.
  const std::string eight = "{\"raw_hex\":\"0800000001000000\"}";
  // Limits are tested in pairs: a first field of 31 or 32 characters, ports 1023 and 1024, ports
  // 65535 and 65536. The 20-digit port does not fit even in 64 bits, so it must be refused rather
  // than wrapped into range. "declared" replaces the true length: a 17-character text declared as
  // 60 leaves the client short of bytes when the server is done.
  const ReplyCase cases[] = {
      {"address", Text("relay:127.0.0.9:28622"), 1, "127.0.0.9", 28622},
      {"first field of 31", Text(f31 + ":127.0.0.9:28622"), 1, "127.0.0.9", 28622},
      {"first field of 32", Text(f32 + ":127.0.0.9:28622"), 0, nullptr, 0},
      {"empty first field", Text(":127.0.0.9:28622"), 0, nullptr, 0},
      {"no colon", Text("relay127.0.0.9"), 0, nullptr, 0},
      {"one colon", Text("relay:127.0.0.9"), 0, nullptr, 0},
      {"port 1023", Text("r:127.0.0.9:1023"), 0, nullptr, 0},
      {"port 1024", Text("r:127.0.0.9:1024"), 1, "127.0.0.9", 1024},
      {"port 65535", Text("r:127.0.0.9:65535"), 1, "127.0.0.9", 65535},
      {"port 65536", Text("r:127.0.0.9:65536"), 0, nullptr, 0},
      {"port far out of range", Text("r:127.0.0.9:99999999999999999999"), 0, nullptr, 0},
      {"8-byte reply", eight, 0, nullptr, 0},
      {"declared longer than sent",
       "{\"text\":\"r:127.0.0.9:28622\",\"declared\":60}", 0, nullptr, 0},
      {"declared below 12", "{\"text\":\"\",\"declared\":11}", 0, nullptr, 0},
      {"declared above 2048", "{\"text\":\"r:127.0.0.9:28622\",\"declared\":4000}", 0, nullptr,
       0},
      {"split over several writes",
       "{\"text\":\"relay:127.0.0.9:28622\",\"splits\":[1,2,3,5,8]}", 1, "127.0.0.9", 28622},
      {"unresolvable host", Text("r:no-such-host.invalid:28622"), 0, nullptr, 0},
      {"closed without a reply", "{\"raw_hex\":\"\"}", 0, nullptr, 0},
  };
  for (const ReplyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // The reply must be in place before the login connects. One entry is enough, as a row makes
    // one request.
    ASSERT_TRUE(g_lbs_a->Script("[" + c.reply + "]"));
    // The index starts at 0 in every row. If it were carried over, the toggle after a failing row
    // would send the next login to server B, which has no script.
    uint8_t index = 0;
    char addr[LBS_ADDR_SIZE];
    memset(addr, 0, sizeof addr);
    uint16_t port = 0;
    EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), c.result);
    if (c.result == 1) {
      EXPECT_STREQ(addr, c.addr);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(index, 0) << "a success keeps the index";
    } else {
      EXPECT_EQ(index, 1) << "a failure toggles the index";
    }
  }
}

TEST_F(LbsTest, RefusalGivesTwoAndLeavesTheOutputs) {
  // The text is one that would succeed with a status of 0 elsewhere in the table, so the result 2
  // can only come from the status.
  ASSERT_TRUE(g_lbs_a->Script("[{\"text\":\"r:127.0.0.9:28622\",\"status\":1}]"));
  uint8_t index = 0;
  // Neither "untouched" nor 7 occurs in the reply, so a write to an output would show.
  char addr[LBS_ADDR_SIZE] = "untouched";
  uint16_t port = 7;
  EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), 2);
  EXPECT_STREQ(addr, "untouched");
  EXPECT_EQ(port, 7);
  EXPECT_EQ(index, 1);
}

// This has to be a macro, because GTEST_SKIP returns from the function it stands in, and that must
// be the test body. The message tells a hosts file that is in place but not used by the resolver
// from one that could not be mounted.
#define REQUIRE_NAME(name, ip)                                                       \
  do {                                                                              \
    if (Resolve(name) != (ip))                                                      \
      GTEST_SKIP() << name << " does not resolve to " << (ip) << " here ("          \
                   << (g_private_hosts ? "hosts file in place" : g_hosts_why) << ")"; \
  } while (0)

TEST_F(LbsTest, HostNameBetweenTheColonsIsResolved) {
  REQUIRE_NAME("relay-a.lbs.test", "127.0.0.9");
  REQUIRE_NAME("relay-long.lbs.test", "127.100.100.100");
  struct {
    const char *text;
    const char *addr;
    int port;
  } cases[] = {
      {"r:relay-a.lbs.test:28622", "127.0.0.9", 28622},
      {"r:relay-long.lbs.test:65535", "127.100.100.100", 65535},  // 15 characters
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(g_lbs_a->Script("[" + Text(c.text) + "]"));
    uint8_t index = 0;
    char addr[LBS_ADDR_SIZE] = {0};
    uint16_t port = 0;
    // The caller gets the resolved address in numeric form, not the host name that stood in the
    // reply.
    EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), 1);
    EXPECT_STREQ(addr, c.addr);
    EXPECT_EQ(port, c.port);
  }
}

// Entry 1 is a host name, as the service's own is.
TEST_F(LbsTest, BalancingEntryByHostName) {
  REQUIRE_NAME("lbs-b.lbs.test", "127.0.0.2");
  // This replaces the numeric entry from SetUp. Server B listens on the address the name stands
  // for, so its seeing the request shows that the entry was resolved.
  qmsettings_set("lbs.server1", "lbs-b.lbs.test");
  ASSERT_TRUE(g_lbs_b->Script("[" + Text("r:127.0.0.9:28622") + "]"));
  uint8_t index = 1;
  char addr[LBS_ADDR_SIZE] = {0};
  uint16_t port = 0;
  EXPECT_EQ(Login(&index, g_lbs_b, addr, &port), 1);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(addr, "127.0.0.9");
}

TEST_F(LbsTest, FailuresUseBothEntriesInTurnAndSuccessKeepsTheIndex) {
  // One index runs through all five logins: 0 fails at A, 1 fails at B, 0 is refused at A, 1
  // succeeds at B, and the index stays 1 for a second success at B.
  uint8_t index = 0;
  char addr[LBS_ADDR_SIZE] = {0};
  uint16_t port = 0;
  ASSERT_TRUE(g_lbs_a->Script("[" + Text("nocolon") + "]"));
  EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), 0);
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(g_lbs_b->Script("[" + Text("nocolon") + "]"));
  EXPECT_EQ(Login(&index, g_lbs_b, addr, &port), 0);
  EXPECT_EQ(index, 0);
  ASSERT_TRUE(g_lbs_a->Script("[{\"text\":\"r:127.0.0.9:28622\",\"status\":1}]"));
  EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), 2);
  EXPECT_EQ(index, 1);
  ASSERT_TRUE(g_lbs_b->Script("[" + Text("r:127.0.0.8:30000") + "]"));
  EXPECT_EQ(Login(&index, g_lbs_b, addr, &port), 1);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(addr, "127.0.0.8");
  EXPECT_EQ(port, 30000);
  // The port differs from the previous 30000, so a stale output cannot pass for a new one.
  ASSERT_TRUE(g_lbs_b->Script("[" + Text("r:127.0.0.8:30001") + "]"));
  EXPECT_EQ(Login(&index, g_lbs_b, addr, &port), 1);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(port, 30001);
}

TEST_F(LbsTest, UnusableEntriesFailAndToggle) {
  char addr[LBS_ADDR_SIZE] = {0};
  uint16_t port = 0;
  // Nothing listens on 127.0.0.4: refused at once.
  qmsettings_set("lbs.server0", "127.0.0.4");
  uint8_t index = 0;
  // LBS_login is called directly here, because no server gets a request and Login would wait in
  // vain for its event.
  EXPECT_EQ(LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE), 0);
  EXPECT_EQ(index, 1);
  // An entry longer than its 31 characters is not used.
  qmsettings_set("lbs.server1", std::string(32, 'a').c_str());
  // The previous failure left the index at 1, so this call takes the 32-character entry just set.
  EXPECT_EQ(LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE), 0);
  EXPECT_EQ(index, 0);
  // A device ID longer than 31 characters is not sent.
  qmsettings_set("lbs.server0", "127.0.0.1");
  // Entry 0 is usable again and the index is back at 0, which leaves the 32-character ID as the
  // only cause of failure. The index toggles even so.
  EXPECT_EQ(LBS_login(&index, LBS_PORT, std::string(32, 'd').c_str(), addr, &port,
                      LBS_REQUEST_TYPE),
            0);
  EXPECT_EQ(index, 1);
}

// The call runs on a thread of its own while the server holds the connection
// without answering; once the server has the request the destroy flag is set,
// and the call must return (far below its time-out, scaled for slow runs)
// with its failure result.
template <typename Call>
void ExpectDestroyEndsTheWait(ScriptServer *server, Call call, int failure) {
  ASSERT_TRUE(server->Script("[{\"silence\":true}]"));
  // -7 stands for "not returned yet". It must differ from anything the call can return, or the
  // wait below would end early or not at all.
  std::atomic<int> result{-7};
  std::thread t([&] { result = call(); });
  // Waiting for the request first puts the call into its reply wait. A flag set earlier would test
  // the check before connecting, which DestroyFlagSetBeforeTheCalls covers.
  EXPECT_TRUE(server->WaitEvent("request", 10000, nullptr));
  kstn_set_destroyflag(1);
  EXPECT_TRUE(p2ptest::WaitUntil([&] { return result.load() != -7; }, 5000));
  // The thread uses result and call by reference, so it must be joined before this frame ends,
  // even if the wait above has failed.
  t.join();
  EXPECT_EQ(result.load(), failure);
}

TEST_F(LbsTest, DestroyFlagEndsTheReplyWait) {
  ExpectDestroyEndsTheWait(g_lbs_a, [] {
    uint8_t index = 0;
    char addr[LBS_ADDR_SIZE] = {0};
    uint16_t port = 0;
    return LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE);
  }, 0);
}

// With the flag already set neither call gets as far as the server.
TEST_F(LbsTest, DestroyFlagSetBeforeTheCalls) {
  kstn_set_destroyflag(1);
  uint8_t index = 0;
  char addr[LBS_ADDR_SIZE] = {0};
  uint16_t port = 0;
  EXPECT_EQ(LBS_login(&index, LBS_PORT, kDevId, addr, &port, LBS_REQUEST_TYPE), 0);
  // The index toggles although nothing was sent.
  EXPECT_EQ(index, 1);
  EXPECT_EQ(DevID_Reg(kToken, kDevId), -1);
  kstn_set_destroyflag(0);
  // Cleared again, both calls work as before.
  ASSERT_TRUE(g_lbs_a->Script("[" + Text("r:127.0.0.9:28622") + "]"));
  // The failed call left the index at 1, but the script was given to server A.
  index = 0;
  EXPECT_EQ(Login(&index, g_lbs_a, addr, &port), 1);
  ASSERT_TRUE(g_reg->Script("[{\"body\":\"2\"}]"));
  EXPECT_EQ(DevID_Reg(kToken, kDevId), 2);
}

// ------------------------------------------------------------ registration

struct RegCase {
  const char *name;
  std::string reply;
  int result;
};

TEST_F(LbsTest, RegistrationRepliesAsTableOfCases) {
  // The result is the first character after the empty line if it is a digit from 0 to 5, otherwise
  // -1. So "3 registered" gives 3, and a chunked "3" gives 1, because its size line comes first.
  // The rows that keep the connection open check that the call returns without waiting for a
  // close, and the NUL row that the search for the empty line does not stop at a NUL.
  const RegCase cases[] = {
      {"0", "{\"body\":\"0\"}", 0},
      {"1", "{\"body\":\"1\"}", 1},
      {"2", "{\"body\":\"2\"}", 2},
      {"3", "{\"body\":\"3\"}", 3},
      {"4", "{\"body\":\"4\"}", 4},
      {"5", "{\"body\":\"5\"}", 5},
      {"6", "{\"body\":\"6\"}", -1},
      {"letter", "{\"body\":\"x\"}", -1},
      {"longer body", "{\"body\":\"3 registered\"}", 3},
      {"empty body", "{\"body\":\"\"}", -1},
      {"close-delimited body", "{\"body\":\"4\",\"framing\":\"close\"}", 4},
      // The first raw character after the empty line is the chunk size's.
      {"chunked body", "{\"body\":\"3\",\"framing\":\"chunked\"}", 1},
      {"no empty line", "{\"raw\":\"HTTP/1.0 200 OK\\r\\nContent-Type: text/html\\r\\n\"}", -1},
      {"not HTTP", "{\"raw\":\"hello\\r\\n\\r\\n2\"}", 2},
      {"split over writes", "{\"body\":\"5\",\"splits\":[3,9,20,7]}", 5},
      {"complete while the server keeps the connection", "{\"body\":\"3\",\"close\":false}",
       3},
      {"not HTTP, kept open", "{\"raw\":\"x\\r\\n\\r\\n4\",\"close\":false}", 4},
      {"not HTTP with a NUL, kept open",
       "{\"raw\":\"x\\u0000y\\r\\n\\r\\n5\",\"close\":false}", 5},
      {"closed without a reply", "{\"raw\":\"\"}", -1},
  };
  for (const RegCase &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(g_reg->Script("[" + c.reply + "]"));
    EXPECT_EQ(DevID_Reg(kToken, kDevId), c.result);
    std::string ev;
    EXPECT_TRUE(g_reg->WaitEvent("request", 10000, &ev));
    // This is checked for the failing rows too, so a result of -1 is known to come from the reply
    // and not from a bad request.
    EXPECT_EQ(ScriptServer::Field(ev, "ok"), "true") << ev;
  }
}

TEST_F(LbsTest, RegistrationQueryKeepsBase64Unescaped) {
  // Find a token whose request carries '+' and '/' in its query: RC4 is a
  // stream cipher, so every character of the token is drawn anew.
  std::string token;
  char req[1024];
  // The fixed seed makes the search try the same tokens in every run.
  uint32_t seed = 12345;
  for (int i = 0; i < 100000 && token.empty(); ++i) {
    char cand[16];
    for (int k = 0; k < 15; ++k) {
      seed = seed * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so the upper ones are used.
      // The remainder picks one of 26 letters and 10 digits.
      cand[k] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"[(seed >> 16) % 36];
    }
    cand[15] = '\0';
    // The plain text is 15 + 1 + 14 = 30 characters, well under the limit of 99, so a failure here
    // is not a matter of length.
    ASSERT_GT(build_devIDreg_string(req, sizeof req, cand, kDevId), 0);
    const std::string line(req, strchr(req, '\r'));
    // 20 is the length of "GET /g_regdev.php?c=", and the query runs from there to the space
    // before "HTTP".
    const std::string query = line.substr(20, line.find(" HTTP") - 20);
    if (query.find('+') != std::string::npos && query.find('/') != std::string::npos)
      token = cand;
  }
  ASSERT_FALSE(token.empty());
  auto expect = [&](const std::string &t) {
    ASSERT_TRUE(g_reg->Send("{\"cmd\":\"expect\",\"token\":\"" + t + "\",\"devid\":\"" +
                            kDevId + "\"}"));
    // The server must have confirmed the new token before a request goes out, or it could still
    // compare with the old one.
    ASSERT_TRUE(g_reg->WaitEvent("expecting", 10000, nullptr));
  };
  expect(token);
  ASSERT_TRUE(g_reg->Script("[{\"body\":\"3\"}]"));
  EXPECT_EQ(DevID_Reg(token.c_str(), kDevId), 3);
  std::string ev;
  EXPECT_TRUE(g_reg->WaitEvent("request", 10000, &ev));
  EXPECT_EQ(ScriptServer::Field(ev, "ok"), "true") << ev;
  // An escaping client would have sent %2B here, so a '+' in the query as received shows that it
  // went out as it was.
  EXPECT_NE(ScriptServer::Field(ev, "query").find('+'), std::string::npos) << ev;
  // The server is shared by the suite, and the other tests register with kToken.
  expect(kToken);
}

TEST_F(LbsTest, RegistrationServerUnreachableOrUnknown) {
  qmsettings_set("devreg.host", "127.0.0.4");  // nothing listens there
  EXPECT_EQ(DevID_Reg(kToken, kDevId), -1);
  qmsettings_set("devreg.host", "no-such-host.invalid");
  EXPECT_EQ(DevID_Reg(kToken, kDevId), -1);
  // "token|ID" beyond 99 characters is not sent.
  qmsettings_set("devreg.host", "127.0.0.3");
  // 90 + 1 + 14 = 105 characters. The host is the working one again, so only the length can cause
  // the failure.
  EXPECT_EQ(DevID_Reg(std::string(90, 't').c_str(), kDevId), -1);
}

TEST_F(LbsTest, DestroyFlagEndsTheRegistrationWait) {
  // Registration reports failure as -1, since 0 is one of the server's own answers.
  ExpectDestroyEndsTheWait(g_reg, [] { return DevID_Reg(kToken, kDevId); }, -1);
}

// ------------------------------------------------------- no network needed

TEST(LbsPieces, FindColon) {
  struct {
    const char *text;
    int len;
    int want;
  } cases[] = {
      {"abc:def", 7, 3}, {":x", 2, 0},  {"abc", 3, -1}, {"abc:", 3, -1},
      {"a:b", 0, -1},    {"a:b", -2, -1}, {"ab\0:c", 5, 3},
  };
  // The length bounds the search, not a NUL: "abc:" with length 3 gives -1 because the colon is at
  // index 3, while "ab\0:c" with length 5 finds it there, behind the NUL. A length of zero or less
  // gives -1.
  for (const auto &c : cases) EXPECT_EQ(findcolon(c.text, c.len), c.want) << c.text;
}

TEST(LbsPieces, RequestLayoutAndCipher) {
  // These tests have no fixture, so they reset the process-wide settings themselves at both ends.
  qmsettings_reset();
  char out[64];
  // 17 is a 4-byte length word plus a 13-byte body, which is 8 bytes of header and the 5
  // characters of the ID.
  ASSERT_EQ(build_LBS_string(out, "ABCDE", 0x105), 17);
  // The length word counts itself (0x11 is 17) and is not encrypted, so decoding starts at out +
  // 4.
  EXPECT_EQ(memcmp(out, "\x11\0\0\0", 4), 0);
  char plain[16];
  ASSERT_EQ(decode_LBS_string(plain, out + 4, 13), 13);
  // The type 0x105 comes first with its low byte in front, as 05 01 00 00. A value above 255 shows
  // that more than one byte of it is written.
  EXPECT_EQ(memcmp(plain, "\x05\x01\0\0\x09\0\x01\0" "ABCDE", 13), 0);
  EXPECT_EQ(build_LBS_string(out, std::string(32, 'x').c_str(), 5), -1);
  // The key is a setting.
  qmsettings_set("lbs.key", "");
  EXPECT_EQ(build_LBS_string(out, "ABCDE", 5), -1);
  qmsettings_reset();
}

TEST(LbsPieces, RegistrationRequestText) {
  qmsettings_reset();
  // This setting also supplies the Host header compared at the end.
  qmsettings_set("devreg.host", "reg.example.com");
  char out[1024];
  const int n = build_devIDreg_string(out, sizeof out, "TOKEN", "ID1");
  ASSERT_GT(n, 0);
  EXPECT_EQ((int)strlen(out), n);
  // RC4("TOKEN|ID1") under the key, then base64, checked by decoding.
  std::string text(out);
  const std::string pre = "GET /g_regdev.php?c=";
  ASSERT_EQ(text.compare(0, pre.size(), pre), 0);
  std::string q = text.substr(pre.size(), text.find(' ', pre.size()) - pre.size());
  unsigned char dec[64];
  int m = base64_dec(q.c_str(), dec, sizeof dec);
  // "TOKEN|ID1" has 5 + 1 + 3 = 9 bytes.
  ASSERT_EQ(m, 9);
  unsigned char back[16];
  // RC4 combines the data with a key stream by XOR, so the same call that encrypts also decrypts.
  rc4_transfer("TRMevrast73", dec, back, m);
  EXPECT_EQ(memcmp(back, "TOKEN|ID1", 9), 0);
  EXPECT_EQ(text.substr(pre.size() + q.size()),
            " HTTP/1.0\r\nAccept: */*\r\nUser-Agent: Mozilla/4.0\r\nContent-Length: 0\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nHost: reg.example.com\r\n\r\n");
  // Limits: the 99-character plain text and the caller's buffer.
  EXPECT_GT(build_devIDreg_string(out, sizeof out, std::string(94, 't').c_str(), "ID1"), 0);
  EXPECT_EQ(build_devIDreg_string(out, sizeof out, std::string(96, 't').c_str(), "ID1"), -1);
  // The text before the query alone takes 20 of these 40 bytes, so the request cannot fit and must
  // be refused rather than cut short.
  EXPECT_EQ(build_devIDreg_string(out, 40, "TOKEN", "ID1"), -1);
  qmsettings_reset();
}

}  // namespace
