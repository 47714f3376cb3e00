// A host that calls exit() without Stop. A child process loads the plug-in
// into the simulated host, Starts it, keeps it busy (live clients, a
// playback, logins, host alarms and host record reads, each from threads of
// its own that go on running) and calls exit(0) while all of that runs. The
// child must end with status 0 and without a sanitizer report: no thread
// of the plug-in, and no host call into it, may meet an object that exit()
// has already destroyed. Each scenario runs several times.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tools/qmcp_client/qmcp_client.h"
#include "tests/support/wait.h"
#include "tools/sim_host/sim_host.h"

namespace {

const int kStateRegistered = 4;
const int kWaitMs = 20000;
const int kRuns = 3;
const char kUser[] = "admin";
const char kPassword[] = "admin123";
// The first recording of the simulated host's catalogue.
const char kRecording[] = "ch0120261201100000Z8_20261201100010Z8.i8";

// Exit statuses of a child that could not set its scenario up.
enum {
  kNotLoaded = 10,
  kNotRegistered = 11,
  kNoLiveFrames = 12,
  kNoPlayback = 13,
  kNothingRan = 14,
};

template <typename P>
bool WaitFor(P done) {
  return p2ptest::WaitUntil(done, kWaitMs);
}

struct Scenario {
  const char *what;
  bool registered;  // wait for the registered state before the activity
  bool busy;        // clients, playback, logins, alarms and record reads
};

// Counts of what the child's threads got done, so that it exits only while
// all of them are under way.
struct Activity {
  std::atomic<int> alarms{0};
  std::atomic<int> reads{0};
  std::atomic<int> logins{0};
  std::atomic<int> messages{0};
};

bool StartPlayback(qmcp::Client *c, int port) {
  if (qmcp::LogIn(c, "127.0.0.1", port, qmcp::LoginValue(kUser, kPassword, 0, 2, 0), kWaitMs) != 1)
    return false;
  std::vector<uint8_t> open(4, 0);
  open.insert(open.end(), kRecording, kRecording + sizeof kRecording);
  std::vector<uint8_t> reply;
  if (!c->Send(qmcp::BuildMessage({{336, open}})) || !qmcp::ReadTlv(c, 1000, 1, &reply, kWaitMs) ||
      reply[0] != 1)
    return false;
  std::vector<uint8_t> start(16, 0);
  start[0] = 1;
  start[1] = 2;
  for (int i = 0; i < 4; ++i) start[12 + i] = (uint8_t)(0x7FFFFFFFu >> (8 * i));
  return c->Send(qmcp::BuildMessage({{1001, start}}));
}

// The child: nothing here is destroyed before exit(), as in a host that
// simply ends; its threads are left running into exit().
[[noreturn]] void RunAndExit(const Scenario &s, int port) {
  simhost::Host *host = new simhost::Host;
  simhost::Store store;
  store.modules[0].tcp_port = std::to_string(port);
  host->SetStore(store);
  std::string why;
  if (!host->Load(P2P_PLUGIN_PATH, &why) || !host->Bind(&why)) _exit(kNotLoaded);
  if (host->Start() != 0) _exit(kNotLoaded);
  if (!s.registered) exit(0);
  if (!host->WaitState(kStateRegistered, kWaitMs)) _exit(kNotRegistered);
  if (!s.busy) exit(0);

  Activity *done = new Activity;
  std::vector<qmcp::Client *> *viewers = new std::vector<qmcp::Client *>;
  for (int channel = 0; channel < 2; ++channel) {
    qmcp::Client *c = new qmcp::Client;
    if (qmcp::LogIn(c, "127.0.0.1", port, qmcp::LoginValue(kUser, kPassword, channel, 0, 2),
                    kWaitMs) != 1)
      _exit(kNoLiveFrames);
    std::vector<uint8_t> frame;
    if (!qmcp::ReadTlv(c, 99, 1, &frame, kWaitMs)) _exit(kNoLiveFrames);
    viewers->push_back(c);
  }
  qmcp::Client *player = new qmcp::Client;
  if (!StartPlayback(player, port)) _exit(kNoPlayback);
  viewers->push_back(player);

  // The clients take what they are sent, so that their sessions stay busy.
  std::thread([viewers, done] {
    for (;;) {
      for (qmcp::Client *c : *viewers) {
        qmcp::Message m;
        if (c->ReadMessage(&m, 5) == qmcp::ReadStatus::kOk) ++done->messages;
      }
    }
  }).detach();
  // New sessions log in (their replies carry a setting).
  std::thread([port, done] {
    for (;;) {
      qmcp::Client c;
      if (qmcp::LogIn(&c, "127.0.0.1", port, qmcp::LoginValue(kUser, kPassword, 0, 2, 0), 2000) ==
          1)
        ++done->logins;
      c.Close();
      usleep(2000);
    }
  }).detach();
  // Host alarms, while the alarm callback is installed.
  std::thread([host, done] {
    for (;;) {
      if (host->talk().FireAlarm(1, simhost::Talk::AlarmData(1))) ++done->alarms;
      usleep(1000);
    }
  }).detach();
  // The host reads a client-application link (a setting) through the
  // plug-in's GetConfig.
  std::thread([host, done] {
    for (;;) {
      char link[512];
      uint32_t size = 0;
      if (host->entry().GetConfig(0x5EED, 2, 0, 0, link, sizeof link, &size) >= 0) ++done->reads;
      sched_yield();
    }
  }).detach();

  if (!WaitFor([done] {
        return done->alarms >= 3 && done->reads >= 3 && done->logins >= 2 && done->messages >= 20;
      }))
    _exit(kNothingRan);
  exit(0);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ExitWithoutStop, EndsCleanly) {
  P2P_REQUIRE_NETNS();
  const Scenario scenarios[] = {
      {"busy: live clients, a playback, logins, alarms and record reads", true, true},
      {"registered and idle", true, false},
      {"still registering", false, false},
  };
  int port = 41200;
  for (const Scenario &s : scenarios) {
    for (int run = 1; run <= kRuns; ++run) {
      SCOPED_TRACE(std::string(s.what) + ", run " + std::to_string(run));
      char path[] = "/tmp/p2p_exit_stderrXXXXXX";
      int err = mkstemp(path);
      ASSERT_GE(err, 0);
      port += 10;
      fflush(stdout);
      fflush(stderr);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0) dup2(null_fd, 1);
        dup2(err, 2);
        RunAndExit(s, port);
      }
      close(err);
      int status = 0;
      pid_t ended = 0;
      p2ptest::WaitUntil([&] { return (ended = waitpid(pid, &status, WNOHANG)) != 0; }, 30000, 10);
      if (ended == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
      }
      std::string report = ReadFile(path);
      unlink(path);
      std::string end = ended == 0           ? "did not end"
                        : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                              : "exit status " + std::to_string(WEXITSTATUS(status));
      bool reported = report.find("Sanitizer") != std::string::npos ||
                      report.find("runtime error") != std::string::npos;
      EXPECT_TRUE(ended != 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && !reported)
          << end << "\n" << report;
    }
  }
}

}  // namespace
