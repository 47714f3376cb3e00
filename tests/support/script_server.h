#ifndef P2PTEST_SCRIPT_SERVER_H
#define P2PTEST_SCRIPT_SERVER_H

// A scripted test server run as a child process (one of the Python servers
// in tests/servers/), driven over JSON lines: the test writes commands to
// its standard input and reads its events, one JSON object a line, from its
// standard output. It runs in the test's network namespace (inherited), so
// it may listen on the service's fixed port.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/wait.h"

extern char **environ;

namespace p2ptest {

class ScriptServer {
 public:
  ScriptServer() = default;
  ~ScriptServer() { Stop(); }
  ScriptServer(const ScriptServer &) = delete;
  ScriptServer &operator=(const ScriptServer &) = delete;

  // Starts `python3 script args...` and waits for its "ready" event.
  bool Start(const std::string &script, const std::vector<std::string> &args,
             std::string *why) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
      *why = "pipe";
      return false;
    }
    std::vector<std::string> argv_s = {"python3", "-u", script};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_s) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    int rc = posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    fcntl(to_, F_SETFD, FD_CLOEXEC);
    fcntl(from_, F_SETFD, FD_CLOEXEC);
    if (rc != 0) {
      pid_ = -1;
      *why = std::string("posix_spawnp python3: ") + strerror(rc);
      return false;
    }
    std::string ready;
    if (!WaitEvent("ready", 20000, &ready)) {
      *why = "no ready event from " + script;
      return false;
    }
    return true;
  }

  void Stop() {
    if (to_ >= 0) {
      close(to_);  // the server ends at the end of its input
      to_ = -1;
    }
    if (pid_ > 0) {
      int status;
      if (!WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5000, 10)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    if (from_ >= 0) {
      close(from_);
      from_ = -1;
    }
  }

  // Sends one command line.
  bool Send(const std::string &json) {
    std::string line = json + "\n";
    return write(to_, line.data(), line.size()) == (ssize_t)line.size();
  }

  // Queues replies for the next connections; waits for the acknowledgement
  // so that a connection made next finds them.
  bool Script(const std::string &replies_json) {
    if (!Send("{\"cmd\":\"script\",\"replies\":" + replies_json + "}")) return false;
    return WaitEvent("scripted", 10000, nullptr);
  }

  // Reads events until one of the named kind comes (its whole line into
  // line) or the scaled deadline passes. Earlier events of other kinds are
  // dropped.
  bool WaitEvent(const std::string &kind, int64_t deadline_ms, std::string *line) {
    const std::string tag = "\"event\":\"" + kind + "\"";
    const int64_t end = MonoMs() + ScaledMs(deadline_ms);
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (l.find(tag) != std::string::npos) {
          if (line) *line = l;
          return true;
        }
      }
      int64_t left = end - MonoMs();
      if (left <= 0 || from_ < 0) return false;
      pollfd p = {from_, POLLIN, 0};
      if (poll(&p, 1, (int)(left > 200 ? 200 : left)) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, (size_t)n);
    }
  }

  // The text value of "key":"..." in an event line (no escapes expected).
  static std::string Field(const std::string &line, const std::string &key) {
    const std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    if (at == std::string::npos) return "";
    at += k.size();
    if (at < line.size() && line[at] == '"') {
      size_t end = line.find('"', at + 1);
      return end == std::string::npos ? "" : line.substr(at + 1, end - at - 1);
    }
    size_t end = line.find_first_of(",}", at);
    return line.substr(at, end - at);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
};

}  // namespace p2ptest

#endif
