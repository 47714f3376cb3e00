#ifndef P2PTEST_THREADS_H
#define P2PTEST_THREADS_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/wait.h"

namespace p2ptest {

// Number of this process's threads whose kernel name is name.
inline int ThreadsNamed(const std::string &name) {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (struct dirent *e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// Number of this process's threads.
inline int ThreadCount() {
  int n = 0;
  DIR *dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (struct dirent *e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// A new thread names itself first thing, but not before pthread_create
// returns, and a joined one can still show in /proc for a moment: waits (10 s,
// scaled) for the count to settle at n and returns the last count seen.
inline int ThreadsNamedSettled(const std::string &name, int n) {
  int seen = -1;
  WaitUntil([&] { return (seen = ThreadsNamed(name)) == n; }, 10000);
  return seen;
}

// Waits the same way for the process's thread count to come down to n. A
// count taken as the baseline may still hold a thread that was joined a
// moment before (the emulator keeps them a while), so callers compare the
// result with "at most n".
inline int ThreadCountSettled(int n) {
  int seen = -1;
  WaitUntil([&] { return (seen = ThreadCount()) <= n; }, 10000);
  return seen;
}

}  // namespace p2ptest

#endif
