/*
 * Runs the impairer as a child, takes the two namespaces and addresses from its ready line, and
 * runs commands or functions inside them. Requests go out through to_fd_; ReadLine cuts the
 * replies into lines for Start, Stats and Stop and keeps the remainder in buffered_. Start has to
 * succeed before Spawn, RunBoth or InNetns, which use the namespace descriptors it opens. A
 * spawned command is a LinkProcess that writes to a temporary file and is killed and reaped by its
 * destructor.
 */
#include "tests/support/impaired_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/support/wait.h"

namespace p2ptest {
namespace {

// The pointers borrow the strings of argv, which has to outlive the result unchanged.
std::vector<char *> CArgv(const std::vector<std::string> &argv) {
  std::vector<char *> out;
  for (const std::string &a : argv) out.push_back(const_cast<char *>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// The leading space stops key from matching the tail of a longer name. p counts in the padded
// copy, hence the -1: for ns_a in "ready ns_a=/x", p is 6 and k has 6 characters, so the value
// starts at 11.
std::string Field(const std::string &line, const std::string &key) {
  std::string k = " " + key + "=";
  size_t p = (" " + line).find(k);
  if (p == std::string::npos) return "";
  size_t start = p + k.size() - 1;
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

LinkProcess::~LinkProcess() {
  if (pid_ > 0) {
    Kill(SIGKILL);
    Wait(10000);
  }
  if (!out_path_.empty()) unlink(out_path_.c_str());
}

bool LinkProcess::Running() {
  if (pid_ <= 0) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r != pid_) return true;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  // Once reaped, the number may be reused by the kernel, so it is cleared before Kill could signal
  // a stranger. A command ended by SIGKILL (9) has status 137.
  pid_ = -1;
  return false;
}

bool LinkProcess::Wait(int64_t deadline_ms) {
  return WaitUntil([this] { return !Running(); }, deadline_ms, 5);
}

void LinkProcess::Kill(int sig) {
  if (pid_ > 0) kill(-pid_, sig);
}

std::string LinkProcess::Output() const {
  std::string out;
  FILE *f = fopen(out_path_.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

ImpairedLink::~ImpairedLink() { Stop(); }

bool ImpairedLink::ReadLine(std::string *line, int64_t deadline_ms) {
  const int64_t end = MonoMs() + ScaledMs(deadline_ms);
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      *line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return true;
    }
    int64_t left = end - MonoMs();
    if (left <= 0 || from_fd_ < 0) return false;
    pollfd p = {from_fd_, POLLIN, 0};
    // A time-out or an interrupted poll goes round again; the check of left above ends the loop.
    if (poll(&p, 1, (int)std::min<int64_t>(left, 1000)) <= 0) continue;
    char buf[4096];
    ssize_t n = read(from_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    buffered_.append(buf, (size_t)n);
  }
}

bool ImpairedLink::Start(const std::vector<std::string> &tool,
                         const std::vector<std::string> &args, std::string *why,
                         bool *unavailable) {
  *unavailable = false;
  std::vector<std::string> argv = tool;
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--hold");
  std::vector<char *> cargv = CArgv(argv);
  int in[2], out[2];
  // Close-on-exec keeps the write end of the impairer's input out of commands spawned later; a
  // copy there would hide the end of input that Stop relies on. dup2 clears the flag on 0 and 1.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  // With the child's ends closed here, ReadLine sees end of file once the impairer is gone, also
  // after a failed exec.
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    *why = std::string("fork: ") + strerror(errno);
    return false;
  }
  pid_ = pid;
  to_fd_ = in[1];
  from_fd_ = out[0];
  std::string line;
  if (!ReadLine(&line, 20000)) {
    *why = "the impairer gave no ready line";
    Stop();
    return false;
  }
  if (line.compare(0, 5, "skip ") == 0) {
    *unavailable = true;
    *why = "no impaired link on this machine: " + line.substr(5);
    Stop();
    return false;
  }
  if (line.compare(0, 6, "ready ") != 0) {
    *why = "unexpected line from the impairer: " + line;
    Stop();
    return false;
  }
  const char *keys[2][2] = {{"ns_a", "addr_a"}, {"ns_b", "addr_b"}};
  for (int s = 0; s < 2; ++s) {
    std::string path = Field(line, keys[s][0]);
    ns_fd_[s] = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    addr_[s] = Field(line, keys[s][1]);
    if (ns_fd_[s] < 0 || addr_[s].empty()) {
      *why = "cannot open the namespace " + path + ": " + strerror(errno);
      Stop();
      return false;
    }
  }
  return true;
}

std::string ImpairedLink::NetnsId(Side s) const {
  char path[64], buf[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", ns_fd_[s]);
  ssize_t n = readlink(path, buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, (size_t)n) : std::string();
}

bool ImpairedLink::InNetns(Side s, const std::function<void()> &fn) {
  bool entered = false;
  // setns moves just the calling thread, so a short-lived one leaves the caller in its own
  // namespace. The join lets fn use the caller's locals.
  std::thread t([&] {
    if (setns(ns_fd_[s], CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  t.join();
  return entered;
}

std::unique_ptr<LinkProcess> ImpairedLink::Spawn(Side s, const std::vector<std::string> &argv) {
  std::unique_ptr<LinkProcess> p(new LinkProcess);
  char tmpl[] = "/tmp/impaired_link_XXXXXX";
  int out = mkstemp(tmpl);
  if (out < 0) return p;
  p->out_path_ = tmpl;
  std::vector<char *> cargv = CArgv(argv);
  int ns = ns_fd_[s];
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    if (setns(ns, CLONE_NEWNET) != 0) _exit(126);
    dup2(out, 1);
    dup2(out, 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(out);
  // Parent and child both set the group, so it exists whichever runs first and Kill can signal the
  // command together with its children in that group.
  if (pid > 0) setpgid(pid, pid);
  p->pid_ = pid;
  return p;
}

ImpairedLink::Both ImpairedLink::RunBoth(const std::vector<std::string> &argv_a,
                                         const std::vector<std::string> &argv_b,
                                         int64_t deadline_ms) {
  Both r;
  std::unique_ptr<LinkProcess> b = Spawn(kB, argv_b);
  std::unique_ptr<LinkProcess> a = Spawn(kA, argv_a);
  r.a_ended = a->Wait(deadline_ms);
  // B's deadline starts when the wait for A is over, so both waits can take twice deadline_ms. A
  // command killed below keeps its ended flag false.
  r.b_ended = b->Wait(deadline_ms);
  for (LinkProcess *p : {a.get(), b.get()}) {
    if (p->Running()) {
      p->Kill(SIGKILL);
      p->Wait(10000);
    }
  }
  r.status_a = a->status();
  r.status_b = b->status();
  r.out_a = a->Output();
  r.out_b = b->Output();
  return r;
}

std::string ImpairedLink::Stats() {
  if (to_fd_ < 0) return "";
  if (write(to_fd_, "stats\n", 6) != 6) return "";
  std::string line;
  while (ReadLine(&line, 10000)) {
    if (line.compare(0, 6, "stats ") == 0) return line.substr(6);
  }
  return "";
}

std::string ImpairedLink::Stop() {
  std::string report;
  if (to_fd_ >= 0) {
    close(to_fd_);
    to_fd_ = -1;
    std::string line;
    // Reading on to end of file before the wait keeps the impairer from blocking on a full pipe.
    // The last line that starts with '{' is the report; a second Stop finds to_fd_ at -1 and
    // returns an empty one.
    while (ReadLine(&line, 10000)) {
      if (!line.empty() && line[0] == '{') report = line;
    }
  }
  if (pid_ > 0) {
    int st;
    bool ended = WaitUntil([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10000, 5);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }
  if (from_fd_ >= 0) close(from_fd_);
  from_fd_ = -1;
  for (int &fd : ns_fd_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  buffered_.clear();
  return report;
}

// For "ab.dropped" the search runs from "ab":{ to the next '}', so a direction has to be a flat
// object. A path without a dot takes the first match in the whole text, nested ones included. The
// 3 skips two quotes and the colon.
bool ImpairedLink::Number(const std::string &json, const std::string &path, uint64_t *out) {
  size_t dot = path.find('.');
  size_t from = 0, to = json.size();
  std::string key = path;
  if (dot != std::string::npos) {
    size_t p = json.find("\"" + path.substr(0, dot) + "\":{");
    if (p == std::string::npos) return false;
    from = p;
    to = json.find('}', p);
    key = path.substr(dot + 1);
  }
  size_t k = json.find("\"" + key + "\":", from);
  if (k == std::string::npos || k >= to) return false;
  const char *v = json.c_str() + k + key.size() + 3;
  char *end = nullptr;
  long long n = strtoll(v, &end, 10);
  if (end == v) return false;
  *out = (uint64_t)n;
  return true;
}

}  // namespace p2ptest
