#ifndef P2PTEST_IMPAIRED_LINK_H
#define P2PTEST_IMPAIRED_LINK_H

// Two network namespaces joined by an impaired link (tools/impair/netimpair),
// for tests and benchmarks that send real UDP and TCP between two ends:
//
//   p2ptest::ImpairedLink link;
//   std::string why;
//   bool unavailable = false;
//   if (!link.Start(tool_argv, {"--seed", "7", "--both", "loss=5,delay=50"}, &why,
//                   &unavailable))
//     unavailable ? GTEST_SKIP() << why : FAIL() << why;
//   auto r = link.RunBoth({"server", "--listen", ...}, {"client", link.Addr(kB), ...}, 60000);
//   std::string report = link.Stop();
//   uint64_t lost = 0;
//   p2ptest::ImpairedLink::Number(report, "ab.dropped", &lost);
//
// Side A has address Addr(kA) (10.201.0.1), side B Addr(kB) (10.201.0.2);
// "ab" in the counts is the direction from A to B. Besides whole commands, a
// test can run code of its own in a namespace (InNetns): sockets made there
// stay in that namespace. Everything the link started ends with it, also
// when the test fails or the process dies (the impairer sees its standard
// input close, the commands get SIGKILL with their parent).

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace p2ptest {

// A command started in one of the link's namespaces; its standard output and
// error go to one temporary file.
class LinkProcess {
 public:
  ~LinkProcess();
  // Waits up to the scaled deadline for the process to end; true when it did.
  bool Wait(int64_t deadline_ms);
  bool Running();
  void Kill(int sig);
  // Exit status, 128 + signal, or -1 while it runs.
  int status() const { return status_; }
  std::string Output() const;
  pid_t pid() const { return pid_; }

 private:
  friend class ImpairedLink;
  pid_t pid_ = -1;
  int status_ = -1;
  std::string out_path_;
};

class ImpairedLink {
 public:
  enum Side { kA = 0, kB = 1 };

  ImpairedLink() = default;
  ~ImpairedLink();
  ImpairedLink(const ImpairedLink &) = delete;
  ImpairedLink &operator=(const ImpairedLink &) = delete;

  // Starts the impairer: tool is the command that runs it (an emulator and
  // its arguments first, when the build needs one), args its options
  // without --hold. False with why on failure; *unavailable is set when the
  // machine cannot make such a link (no TUN device, no right to make
  // namespaces), which a test reports as a skip.
  bool Start(const std::vector<std::string> &tool, const std::vector<std::string> &args,
             std::string *why, bool *unavailable);

  const std::string &Addr(Side s) const { return addr_[s]; }
  int NetnsFd(Side s) const { return ns_fd_[s]; }
  // "net:[inode]" of a side's namespace.
  std::string NetnsId(Side s) const;
  pid_t ImpairerPid() const { return pid_; }

  // Runs fn on a thread of this process that has entered the side's
  // namespace; false when it could not enter it.
  bool InNetns(Side s, const std::function<void()> &fn);

  // Starts argv in the side's namespace (argv[0] looked up on PATH).
  std::unique_ptr<LinkProcess> Spawn(Side s, const std::vector<std::string> &argv);

  struct Both {
    int status_a = -1, status_b = -1;
    bool a_ended = false, b_ended = false;  // by themselves, within the deadline
    std::string out_a, out_b;
  };
  // Starts argv_b in B, then argv_a in A; waits for A, then for B, each up
  // to the scaled deadline_ms; what has not ended by then is killed.
  Both RunBoth(const std::vector<std::string> &argv_a, const std::vector<std::string> &argv_b,
               int64_t deadline_ms);

  // The counts so far: {"ab":{...},"ba":{...}}; empty on failure.
  std::string Stats();
  // Ends the impairer and returns its final report (empty when it gave
  // none); the namespaces go once nothing else holds them. Also done by the
  // destructor.
  std::string Stop();

  // A number from a report or stats line by "direction.key", e.g.
  // "ab.dropped", or by a top-level key ("a_status").
  static bool Number(const std::string &json, const std::string &path, uint64_t *out);

 private:
  bool ReadLine(std::string *line, int64_t deadline_ms);

  pid_t pid_ = -1;
  int to_fd_ = -1, from_fd_ = -1;
  int ns_fd_[2] = {-1, -1};
  std::string addr_[2];
  std::string buffered_;
};

}  // namespace p2ptest

#endif
