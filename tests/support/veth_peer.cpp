/*
 * Runs external commands and keeps a second network namespace open through a descriptor. Start
 * comes first: a short-lived thread makes the namespace and stores the descriptor that AddPair and
 * InPeer depend on. Namespace membership belongs to a thread, so each switch happens on a thread
 * that ends afterwards and the caller stays where it was. Commands inherit the namespace of the
 * thread that forks them.
 */
#include "tests/support/veth_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace p2ptest {

int RunCommand(const std::vector<std::string> &argv, std::string *out) {
  if (argv.empty()) return -1;
  char tmpl[] = "/tmp/p2ptest_cmdXXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return -1;
  // Built before the fork: in a process with several threads the child must not allocate, as
  // another thread may have held the heap lock.
  std::vector<char *> cargv;
  for (const std::string &a : argv) cargv.push_back(const_cast<char *>(a.c_str()));
  cargv.push_back(nullptr);
  // The child starts in the calling thread's network namespace.
  pid_t pid = fork();
  if (pid == 0) {
    // Only system calls from here to exec.
    dup2(fd, 1);
    dup2(fd, 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(fd);
  int status = -1;
  if (pid > 0) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its own code and a signal 128 plus its number, so SIGKILL (9) reads as
    // 137. A failed exec reads as 127.
    status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  }
  if (out) {
    std::ifstream in(tmpl);
    std::stringstream s;
    s << in.rdbuf();
    *out = s.str();
  }
  unlink(tmpl);
  return status;
}

namespace {

bool Run(const std::vector<std::string> &argv, std::string *why) {
  std::string out;
  int st = RunCommand(argv, &out);
  if (st == 0) return true;
  std::string line;
  for (const std::string &a : argv) line += a + " ";
  *why = line + "failed (" + std::to_string(st) + "): " + out;
  return false;
}

}  // namespace

VethPeer::~VethPeer() {
  for (const std::string &name : local_ends_) RunCommand({"ip", "link", "del", name});
  if (ns_fd_ >= 0) close(ns_fd_);
}

bool VethPeer::Start(std::string *why) {
  int err = 0;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    // Inherited by the commands that move a veth end into the namespace,
    // which name it as /proc/self/fd/N.
    ns_fd_ = open("/proc/thread-self/ns/net", O_RDONLY);
    if (ns_fd_ < 0) err = errno;
  });
  t.join();
  if (ns_fd_ < 0) {
    *why = std::string("cannot make the peer namespace: ") + strerror(err);
    return false;
  }
  return RunInPeer({"ip", "link", "set", "lo", "up"}) == 0 ||
         (*why = "cannot bring up the peer's loopback", false);
}

bool VethPeer::AddPair(const std::string &local, const std::string &local_cidr,
                       const std::string &peer, const std::string &peer_cidr, std::string *why) {
  if (ns_fd_ < 0) return *why = "no peer namespace", false;
  std::string ns_path = "/proc/self/fd/" + std::to_string(ns_fd_);
  // The local name is recorded inside the condition, right after the pair exists, so the
  // destructor deletes the pair even when a later step fails. The comma expression yields false to
  // let the chain go on.
  if (!Run({"ip", "link", "add", local, "type", "veth", "peer", "name", peer}, why) ||
      (local_ends_.push_back(local), false) ||
      !Run({"ip", "link", "set", peer, "netns", ns_path}, why) ||
      !Run({"ip", "addr", "add", local_cidr, "dev", local}, why) ||
      !Run({"ip", "link", "set", local, "up"}, why))
    return false;
  bool ok = false;
  InPeer([&] {
    ok = Run({"ip", "addr", "add", peer_cidr, "dev", peer}, why) &&
         Run({"ip", "link", "set", peer, "up"}, why);
  });
  return ok;
}

bool VethPeer::InPeer(const std::function<void()> &fn) {
  bool entered = false;
  std::thread t([&] {
    if (ns_fd_ < 0 || setns(ns_fd_, CLONE_NEWNET) != 0) return;
    entered = true;
    fn();
  });
  // The join makes the call synchronous, so fn may capture the caller's locals by reference.
  t.join();
  return entered;
}

int VethPeer::RunInPeer(const std::vector<std::string> &argv, std::string *out) {
  int st = -1;
  if (!InPeer([&] { st = RunCommand(argv, out); })) return -1;
  return st;
}

}  // namespace p2ptest
