// The adapter's lifecycle through the real boundary: Start and Stop on the
// monitor thread, registration against the simulated host's records,
// failures and retries, and teardown at dlclose. Runs in its own network
// namespace: the core binds its ports.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/host_types.h"
#include "core/kstn_device.h"
#include "tests/adapter/plugin_fixture.h"
#include "tests/support/netns.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

using p2ptest::kStateFailed;
using p2ptest::kStateNew;
using p2ptest::kStateRegistered;
using p2ptest::kStateStopped;
using p2ptest::kStateWaitMs;
using p2ptest::WaitUntil;

const int kReadMs = p2ptest::ScaledMs(5000);

// Occurrences of text in log.
int CountOf(const std::string &log, const std::string &text) {
  int n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// A TCP listener on 127.0.0.1:port and 0.0.0.0:port is refused while this
// holds the port.
class PortBlocker {
 public:
  explicit PortBlocker(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
          listen(fd_, 4) == 0;
  }
  ~PortBlocker() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class LifecycleTest : public p2ptest::PluginTest {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    p2ptest::PluginTest::SetUp();
  }

  simhost::Store StoreWithPort(int port) {
    simhost::Store s;
    s.modules = {{PEMO_HOSTMGR_MODULE_TYPE, std::to_string(port), "0"}};
    return s;
  }

  // Reads of the network configuration since the last ClearConfigCalls.
  int NetworkReads() {
    int n = 0;
    for (const simhost::ConfigCall &call : host_.config_calls())
      if (call.id == PEMO_CFG_NETWORK) ++n;
    return n;
  }

  // Connects to the plug-in's TCP port and reads the device identity notice.
  std::string GidAt(int port) {
    qmcp::Client c;
    if (!c.Connect("127.0.0.1", port)) return "<no connection>";
    std::string gid;
    if (!c.ReadGidNotice(&gid, nullptr, kReadMs)) return "<no notice>";
    return gid;
  }
};

TEST_F(LifecycleTest, StartRegistersAndStopUnregisters) {
  host_.SetStore(StoreWithPort(40100));
  BindOrFail();
  // Start only queues the work for the monitor thread: with the host's
  // login held, Start still comes back, and nothing is registered yet.
  host_.HoldLogins(true);
  ASSERT_EQ(host_.Start(), 0);
  WaitUntil([&] { return host_.held_logins() != 0; }, 20000);
  EXPECT_EQ(host_.held_logins(), 1) << "the monitor thread logs in";
  EXPECT_EQ(host_.State(), kStateNew);
  EXPECT_EQ(host_.counters().logins, 0);
  host_.HoldLogins(false);
  ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs)) << host_.State();
  simhost::Counters c = host_.counters();
  EXPECT_EQ(c.logins, 1);
  EXPECT_EQ(c.alarm_installs, 1);
  EXPECT_EQ(host_.live_logins(), 1);
  EXPECT_EQ(c.bad_login_calls, 0) << "every host call used the live login";

  EXPECT_EQ(GidAt(40100), "SIMHOST-0001");
  StopStopped();
  qmcp::Client gone;
  EXPECT_FALSE(gone.Connect("127.0.0.1", 40100)) << "the core still listens after Stop";
  c = host_.counters();
  EXPECT_EQ(c.logouts, 1);
  EXPECT_EQ(c.alarm_removals, 1);
  EXPECT_EQ(host_.live_logins(), 0);

  // And again: a stopped adapter starts anew.
  StartRegistered();
  StopStopped();
  EXPECT_EQ(host_.counters().logins, 2);
  EXPECT_EQ(host_.counters().logouts, 2);
}

TEST_F(LifecycleTest, RegistrationFailures) {
  struct Case {
    const char *what;
    bool fail_login;
    uint8_t network_type;
    uint32_t fail_id;
    int logins;
    const char *log;  // the failure's own line, after the object's address
  } cases[] = {
      {"login refused", true, 0, 0, 0, "] LoginId[0xffffffff] Error\r\n"},
      {"device configuration", false, 0, PEMO_CFG_DEVICE, 1, "] Get DevCfg Error\r\n"},
      {"network configuration", false, 0, PEMO_CFG_NETWORK, 1, "] Get NetCfg Error\r\n"},
      {"default route name", false, PEMO_NETWORK_TYPE_NAMED_ROUTE, PEMO_CFG_DEFAULT_ROUTE, 1,
       "] Get DefaultRouteName Error\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s = StoreWithPort(40110);
    s.network_type = c.network_type;
    host_.SetStore(s);
    host_.FailLogins(c.fail_login);
    if (c.fail_id) host_.FailConfig(c.fail_id, true);
    simhost::Counters before = host_.counters();
    BindOrFail();
    std::string text;
    {
      p2ptest::OutputCapture capture;
      ASSERT_EQ(host_.Start(), 0);
      ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs)) << host_.State();
      text = capture.Stop();
    }
    EXPECT_NE(text.find("\r\n[Ostrel][ERR .Register."), std::string::npos) << text;
    EXPECT_NE(text.find(c.log), std::string::npos) << text;
    simhost::Counters after = host_.counters();
    EXPECT_EQ(after.logins - before.logins, c.logins);
    EXPECT_EQ(host_.live_logins(), 0) << "a failed registration gives its login back";

    // With the fault gone, the next Start registers.
    host_.FailLogins(false);
    if (c.fail_id) host_.FailConfig(c.fail_id, false);
    StartRegistered();
    EXPECT_EQ(GidAt(40110), "SIMHOST-0001");
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(LifecycleTest, FailingCoreStartIsRetriedAndAStopEndsTheRetries) {
  // The core tries the configured TCP port and the ones above it; from
  // 65535 there is none above, so a held port makes every kstn_init fail.
  PortBlocker blocker(65535);
  ASSERT_TRUE(blocker.ok());
  host_.SetStore(StoreWithPort(65535));
  BindOrFail();
  std::string text;
  {
    p2ptest::OutputCapture capture;
    ASSERT_EQ(host_.Start(), 0);
    // Retries every second: the state stays new while they go on.
    WaitUntil([&] { return CountOf(capture.Text(), "] Kestrin Init Failed[-") >= 3; }, 30000);
    text = capture.Stop();
  }
  EXPECT_GE(CountOf(text, "] Kestrin Init Failed[-"), 3) << text;
  EXPECT_EQ(host_.State(), kStateNew);
  // Each failed try is logged with the core's result.
  EXPECT_NE(text.find("\r\n[Ostrel][ERR .Register."), std::string::npos) << text;
  EXPECT_NE(text.find("] Kestrin Init Failed[-"), std::string::npos) << text;
  EXPECT_EQ(host_.live_logins(), 1);
  StopStopped();
  EXPECT_EQ(host_.live_logins(), 0);

  // A retry that finds the port free again succeeds.
  {
    p2ptest::OutputCapture capture;
    ASSERT_EQ(host_.Start(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return CountOf(capture.Text(), "] Kestrin Init Failed[-") >= 1; }, 20000));
  }
  EXPECT_EQ(host_.State(), kStateStopped);
  blocker.Release();
  ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs)) << host_.State();
  EXPECT_EQ(GidAt(65535), "SIMHOST-0001");
  StopStopped();
}

TEST_F(LifecycleTest, SecondStartWhileRegisteredDoesNotLeakTheFirstLogin) {
  host_.SetStore(StoreWithPort(40120));
  BindOrFail();
  StartRegistered();
  ASSERT_EQ(host_.Start(), 0);
  // The second registration logs in again; the core is rebuilt.
  WaitUntil([&] { return host_.counters().logins >= 2; }, 20000);
  ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs));
  EXPECT_EQ(host_.counters().logins, 2);
  EXPECT_EQ(host_.live_logins(), 1);
  WaitUntil([&] { return GidAt(40120) == "SIMHOST-0001"; }, 10000, 20);
  EXPECT_EQ(GidAt(40120), "SIMHOST-0001");
  StopStopped();
  EXPECT_EQ(host_.live_logins(), 0);
}

TEST_F(LifecycleTest, SecondStartEndsWhatTheFirstLoginHeld) {
  // A talk open under the first login, then a Start while registered: the
  // talk is stopped under the login that opened it and the first login's
  // alarm callback is removed before that login goes back to the host.
  host_.SetStore(StoreWithPort(40125));
  BindOrFail();
  StartRegistered();
  typedef int (*TalkOpenFn)(int, _KSTN_AudioDataFormat *);
  TalkOpenFn open = reinterpret_cast<TalkOpenFn>(host_.Symbol("KSTN_AudioDecodeOpen_CallBack"));
  ASSERT_NE(open, nullptr);
  _KSTN_AudioDataFormat format;
  memset(&format, 0, sizeof format);
  ASSERT_EQ(open(0, &format), 1);
  ASSERT_EQ(host_.talk().open_talks(), 1);

  ASSERT_EQ(host_.Start(), 0);
  WaitUntil([&] { return host_.counters().logins >= 2; }, 20000);
  ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs));
  EXPECT_EQ(host_.talk().open_talks(), 0) << "the first login's talk is left open on the host";
  EXPECT_EQ(host_.talk().counters().stops, 1);
  EXPECT_EQ(host_.talk().counters().bad_calls, 0) << "a talk call named a foreign login";
  simhost::Counters c = host_.counters();
  EXPECT_EQ(c.logins, 2);
  EXPECT_EQ(c.alarm_installs, 2);
  EXPECT_EQ(c.alarm_removals, 1) << "the first login's alarm callback stays installed";
  EXPECT_EQ(c.bad_login_calls, 0);
  EXPECT_EQ(host_.live_logins(), 1);
  StopStopped();
  EXPECT_EQ(host_.live_logins(), 0);
  EXPECT_EQ(host_.counters().alarm_removals, 2);
}

TEST_F(LifecycleTest, UnloadWhileRegisteredGivesEverythingBack) {
  ASSERT_TRUE(host_.Unload());
  const int before = p2ptest::ThreadCount();
  ASSERT_NO_FATAL_FAILURE(Reload());
  host_.SetStore(StoreWithPort(40130));
  BindOrFail();
  StartRegistered();
  EXPECT_GT(p2ptest::ThreadCount(), before);
  // No Stop: the unload itself unregisters and joins every thread.
  ASSERT_TRUE(host_.Unload());
  EXPECT_EQ(host_.live_logins(), 0);
  EXPECT_EQ(host_.counters().alarm_removals, 1);
  EXPECT_LE(p2ptest::ThreadCountSettled(before), before);
}

TEST_F(LifecycleTest, NoThreadLeftAfterUnload) {
  ASSERT_TRUE(host_.Unload());
  const int before = p2ptest::ThreadCount();
  struct Case {
    const char *what;
    bool start;
    bool stop;
  } cases[] = {
      {"loaded only", false, false},
      {"started and stopped", true, true},
      {"stopped without a start", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    ASSERT_TRUE(host_.Load(P2P_PLUGIN_PATH, &why)) << why;
    host_.SetStore(StoreWithPort(40140));
    BindOrFail();
    if (c.start) StartRegistered();
    if (c.stop) StopStopped();
    ASSERT_TRUE(host_.Unload());
    EXPECT_LE(p2ptest::ThreadCountSettled(before), before);
  }
}

TEST_F(LifecycleTest, ClientReceivesTheHostsDeviceId) {
  struct Case {
    const char *what;
    std::string device_id;
    std::vector<simhost::KeyValue> kv;
    std::string want;
  } cases[] = {
      {"device configuration", "SIMDEV-42", {}, "SIMDEV-42"},
      {"Kestrin_GID value", "SIMDEV-42", {{"Other", "x"}, {"Kestrin_GID", "KGID-7"}}, "KGID-7"},
      {"DravikUuid value", "SIMDEV-42", {{"DravikUuid", "DUUID-9"}}, "DUUID-9"},
      {"first key's empty value wins", "SIMDEV-42",
       {{"Kestrin_GID", ""}, {"DravikUuid", "LATER"}}, "SIMDEV-42"},
      {"key prefix is no match", "SIMDEV-42", {{"Kestrin_GIDX", "NO"}}, "SIMDEV-42"},
      // A field filled to its end without a terminator is read within it;
      // the core's record keeps 31 characters.
      {"unterminated 48-byte ID", std::string(48, 'A'), {}, std::string(31, 'A')},
      {"unterminated key and value", "SIMDEV-42",
       {{"DravikUuid", std::string(256, 'V')}}, std::string(31, 'V')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s = StoreWithPort(40150);
    s.device_id = c.device_id;
    s.key_values = c.kv;
    host_.SetStore(s);
    BindOrFail();
    StartRegistered();
    EXPECT_EQ(GidAt(40150), c.want);
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(LifecycleTest, PortsFromTheModuleList) {
  struct Case {
    const char *what;
    std::vector<simhost::Module> modules;
    int port;  // where the plug-in listens
  } cases[] = {
      {"type-6 entry", {{6, "40160", "0"}}, 40160},
      {"first type-6 entry", {{5, "40161", "0"}, {6, "40162", "0"}, {6, "40163", "0"}}, 40162},
      {"empty text: 38800", {{6, "", ""}}, 38800},
      {"zero: 38800", {{6, "0", "0"}}, 38800},
      {"out of range: 38800", {{6, "70000", "0"}}, 38800},
      {"far out of range: 38800", {{6, "99999999999999999999", "0"}}, 38800},
      // Without a type-6 entry the record's port stays 0 and the core
      // takes its own default.
      {"no type-6 entry", {{5, "40164", "0"}}, 15961},
      {"unterminated text", {{6, std::string(32, '4'), "0"}}, 38800},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s;
    s.modules = c.modules;
    host_.SetStore(s);
    BindOrFail();
    StartRegistered();
    EXPECT_EQ(GidAt(c.port), "SIMHOST-0001");
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(LifecycleTest, LanSessionSurvivesWhileTheRelayLinkIsDown) {
  // The relay link is not up, and the watch runs on every idle pass: a LAN
  // session must not be cut by a re-registration.
  host_.SetStore(StoreWithPort(40170));
  BindOrFail();
  StartRegistered();
  qmcp::Client c;
  ASSERT_TRUE(c.Connect("127.0.0.1", 40170));
  std::string gid;
  ASSERT_TRUE(c.ReadGidNotice(&gid, nullptr, kReadMs));
  EXPECT_EQ(gid, "SIMHOST-0001");
  EXPECT_TRUE(c.QuietFor(1500)) << "the session was closed";
  EXPECT_EQ(host_.State(), kStateRegistered);
  EXPECT_EQ(host_.counters().logins, 1) << "no re-registration";
  StopStopped();
}

TEST_F(LifecycleTest, NamedDefaultRoute) {
  struct Case {
    const char *what;
    std::string route;
  } cases[] = {
      {"short name", "wlan0"},
      {"name longer than the record's field", "verylongif0"},
      {"unterminated 16-byte name", std::string(16, 'r')},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Reload());
    simhost::Store s = StoreWithPort(40180);
    s.network_type = PEMO_NETWORK_TYPE_NAMED_ROUTE;
    s.route_name = c.route;
    host_.SetStore(s);
    host_.ClearConfigCalls();
    BindOrFail();
    StartRegistered();
    bool read_route = false, read_network = false;
    for (const simhost::ConfigCall &call : host_.config_calls()) {
      if (call.id == PEMO_CFG_DEFAULT_ROUTE) read_route = true;
      if (call.id == PEMO_CFG_NETWORK) read_network = true;
    }
    EXPECT_TRUE(read_route);
    EXPECT_FALSE(read_network);
    EXPECT_EQ(GidAt(40180), "SIMHOST-0001");
    StopStopped();
    ASSERT_TRUE(host_.Unload());
  }
}

TEST_F(LifecycleTest, DefaultRouteIndexBeyondTheRecord) {
  simhost::Store s = StoreWithPort(40190);
  s.route_index = 200;
  host_.SetStore(s);
  BindOrFail();
  StartRegistered();
  EXPECT_EQ(GidAt(40190), "SIMHOST-0001");
  StopStopped();
}

}  // namespace

namespace {

TEST_F(LifecycleTest, UnloadDuringCoreStartRetries) {
  ASSERT_TRUE(host_.Unload());
  const int before = p2ptest::ThreadCount();
  ASSERT_NO_FATAL_FAILURE(Reload());
  PortBlocker blocker(65535);
  ASSERT_TRUE(blocker.ok());
  host_.SetStore(StoreWithPort(65535));
  BindOrFail();
  {
    p2ptest::OutputCapture capture;
    ASSERT_EQ(host_.Start(), 0);
    EXPECT_TRUE(WaitUntil(
        [&] { return CountOf(capture.Text(), "] Kestrin Init Failed[-") >= 2; }, 20000));
  }
  EXPECT_EQ(host_.live_logins(), 1);
  // The teardown ends the retries, then unregisters on the unloading thread.
  ASSERT_TRUE(host_.Unload());
  EXPECT_EQ(host_.live_logins(), 0);
  EXPECT_LE(p2ptest::ThreadCountSettled(before), before);
}

TEST_F(LifecycleTest, RouteWatch) {
  // The watch re-reads the network configuration about every 10 s.
  simhost::Store s = StoreWithPort(40200);
  s.route_index = 2;
  host_.SetStore(s);
  BindOrFail();
  StartRegistered();
  qmcp::Client c;
  ASSERT_TRUE(c.Connect("127.0.0.1", 40200));
  ASSERT_TRUE(c.ReadGidNotice(nullptr, nullptr, kReadMs));

  // A failed read keeps the route known so far: no re-registration, the
  // session stays. The monitor thread handles one thing at a time, so by
  // the watch's second read whatever the first one brought about is done.
  host_.ClearConfigCalls();
  host_.FailConfig(PEMO_CFG_NETWORK, true);
  EXPECT_TRUE(WaitUntil([&] { return NetworkReads() >= 2; }, 40000, 20))
      << NetworkReads() << " reads of the network configuration";
  EXPECT_TRUE(c.QuietFor(100)) << "the session was closed";
  EXPECT_EQ(host_.counters().logins, 1);
  EXPECT_EQ(host_.State(), kStateRegistered);

  // A changed default route is noticed at the next check and registers
  // once more; then the watch is quiet again. (The client leaves first, so
  // that the rebuilt core finds its port free.)
  c.Close();
  host_.FailConfig(PEMO_CFG_NETWORK, false);
  s.route_index = 1;
  std::string text;
  {
    p2ptest::OutputCapture capture;
    host_.SetStore(s);
    WaitUntil([&] { return host_.counters().logins >= 2; }, 40000);
    text = capture.Stop();
  }
  EXPECT_EQ(host_.counters().logins, 2);
  // The watch says why: the core's link answer, the route now and before.
  EXPECT_NE(text.find("\r\n[Ostrel][ERR .GetKestrinState."), std::string::npos) << text;
  EXPECT_NE(text.find("] StateCode["), std::string::npos) << text;
  EXPECT_NE(text.find("] CurDefaultRoute[1] PreDefaultRoute[2]\r\n"), std::string::npos) << text;
  ASSERT_TRUE(host_.WaitState(kStateRegistered, kStateWaitMs));
  // Quiet again: the next check of the watch registers no more.
  host_.ClearConfigCalls();
  EXPECT_TRUE(WaitUntil([&] { return NetworkReads() >= 1; }, 40000, 20));
  EXPECT_EQ(host_.counters().logins, 2);
  EXPECT_EQ(host_.live_logins(), 1);
  EXPECT_EQ(GidAt(40200), "SIMHOST-0001");
  StopStopped();
}

}  // namespace

#ifdef P2P_SIM_HOST_TOOL
namespace {

TEST(SimHostTool, LoadsStartsStopsAndUnloadsThePlugin) {
  P2P_REQUIRE_NETNS();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, 1);
    execl(P2P_SIM_HOST_TOOL, "sim_host", P2P_PLUGIN_PATH, "1", "--tcp-port", "40310",
          "--device-id", "TOOLDEV-1", static_cast<char *>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // 0: registered, stopped, unloaded, every login given back, no trap hit.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
#endif

namespace {

TEST_F(LifecycleTest, LogLines) {
  simhost::Store s = StoreWithPort(40210);
  s.network_type = PEMO_NETWORK_TYPE_NAMED_ROUTE;
  s.route_name = "verylongif0";
  s.users = {{"admin", "S3cretPw!"}};
  s.modules = {{PEMO_HOSTMGR_MODULE_TYPE, "70000", "0"}};
  host_.SetStore(s);
  BindOrFail();
  std::string text;
  {
    p2ptest::OutputCapture capture;
    StartRegistered();
    StopStopped();
    host_.FailConfig(PEMO_CFG_DEVICE, true);
    ASSERT_EQ(host_.Start(), 0);
    ASSERT_TRUE(host_.WaitState(kStateFailed, kStateWaitMs));
    text = capture.Stop();
  }
  // The adapter's prefix, the method and its address, and the message.
  EXPECT_NE(text.find("\r\n[Ostrel][ERR .Register."), std::string::npos) << text;
  EXPECT_NE(text.find("] HostKestrin[0x"), std::string::npos);
  EXPECT_NE(text.find("Get DevCfg Error\r\n"), std::string::npos);
  // A name cut to fit the core's record is said so.
  EXPECT_NE(text.find("Interface Name[verylongif0]"), std::string::npos);
  EXPECT_NE(text.find("TCP Port[70000] Out Of Range"), std::string::npos);
  EXPECT_EQ(text.find("S3cretPw!"), std::string::npos) << "a password reached the log";
}

}  // namespace
