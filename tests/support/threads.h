#ifndef P2PTEST_THREADS_H
#define P2PTEST_THREADS_H

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <string>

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

// A new thread names itself first thing, but not before pthread_create
// returns: waits up to 5 s for the count to settle at n.
inline int ThreadsNamedSettled(const std::string &name, int n) {
  int seen = ThreadsNamed(name);
  for (int waited = 0; seen != n && waited < 5000; waited += 5) {
    usleep(5000);
    seen = ThreadsNamed(name);
  }
  return seen;
}

}  // namespace p2ptest

#endif
