#ifndef P2PTEST_SRV_TEST_UTIL_H
#define P2PTEST_SRV_TEST_UTIL_H

// Helpers of the lifecycle and server tests: plain loopback clients, ports
// held busy, and counts of the process's descriptors, threads and memory.

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/kstn.h"
#include "core/qm_session.h"

#include <string>
#include <vector>

#include "tests/support/kstn_param.h"
#include "tests/support/threads.h"
#include "tests/support/wait.h"

namespace srvtest {

using p2ptest::MonoMs;
using p2ptest::WaitUntil;

// A blocking TCP connection to 127.0.0.1:port; -1 when it fails. A receive
// buffer size above 0 is set before connecting (a small advertised window).
inline int ConnectLoopback(uint16_t port, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

inline uint16_t LocalPort(int fd) {
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  memset(&a, 0, sizeof a);
  if (getsockname(fd, (struct sockaddr *)&a, &l) != 0) return 0;
  return ntohs(a.sin_port);
}

// The UDP port of the running core's SCT listening socket (UDP socket 1);
// 0 when the core runs without it.
inline uint16_t SctPort() {
  int fd = kstn_get_udpserver_sockfd();
  return fd > 0 ? LocalPort(fd) : 0;
}

// Reads exactly n bytes: n, 0 when the peer closed (or reset) first, -1 on
// time-out (timeout_ms scaled for this run). *got (optional) tells how many
// bytes came.
inline int ReadFull(int fd, void *buf, size_t n, int timeout_ms, size_t *got = nullptr) {
  size_t have = 0;
  int64_t deadline = MonoMs() + p2ptest::ScaledMs(timeout_ms);
  int rc = (int)n;
  while (have < n) {
    int64_t left = deadline - MonoMs();
    if (left <= 0) {
      rc = -1;
      break;
    }
    struct pollfd p = {fd, POLLIN, 0};
    int pr = poll(&p, 1, (int)left);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      rc = -1;
      break;
    }
    ssize_t r = recv(fd, static_cast<char *>(buf) + have, n - have, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      rc = 0;
      break;
    }
    have += (size_t)r;
  }
  if (got) *got = have;
  return rc;
}

enum class PeerState { kClosed, kData, kOpen };

// Waits up to timeout_ms (scaled for this run) for the peer to close:
// kClosed (end of stream or reset), kData (bytes arrived instead), kOpen
// (nothing happened).
inline PeerState WaitPeerClose(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  int pr = poll(&p, 1, p2ptest::ScaledMs(timeout_ms));
  if (pr <= 0) return PeerState::kOpen;
  char c;
  ssize_t r = recv(fd, &c, 1, MSG_PEEK);
  if (r > 0) return PeerState::kData;
  return PeerState::kClosed;
}

// The 44-byte device identity notice every admitted client receives first:
// length 40, reserved 0, TLV 463 of length 32, the GID NUL-padded.
inline std::vector<uint8_t> GidNotice(const std::string &gid) {
  std::vector<uint8_t> m = {0, 0, 0, 40, 0, 0, 0, 0, 0xCF, 0x01, 32, 0};
  std::vector<uint8_t> id(32, 0);
  memcpy(id.data(), gid.data(), gid.size() < 32 ? gid.size() : 32);
  m.insert(m.end(), id.begin(), id.end());
  return m;
}

// The too-many-sessions reply: big-endian length 12, the reserved word 1
// (little-endian, like every field but the length), TLV 42 of length 4
// holding the result 5.
inline std::vector<uint8_t> TooManySessionsReply() {
  return {0, 0, 0, 12, 1, 0, 0, 0, 42, 0, 4, 0, 5, 0, 0, 0};
}

// Reads n bytes into a vector; empty when they did not all come in time.
inline std::vector<uint8_t> ReadBytes(int fd, size_t n, int timeout_ms) {
  std::vector<uint8_t> b(n);
  if (ReadFull(fd, b.data(), n, timeout_ms) != (int)n) return {};
  return b;
}

// Records in the session manager's list; -1 without a manager.
inline int LinkedSessions() {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return -1;
  int n = sesmgr_getconnectionnum(m);
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return n;
}

// Marks the session of the loopback client on fd as logged in, as its login
// would: a full manager refuses newcomers only when every session has
// logged in (it gives the place of one that has not to a newcomer).
inline bool MarkLoggedIn(int fd) {
  uint16_t port = LocalPort(fd);
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return false;
  bool found = false;
  for (QMConnection *s = m->head.next; s != &m->head; s = s->next) {
    if (s->port != port) continue;
    s->logged_in = 1;
    found = true;
    break;
  }
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return found;
}

// Raises the soft descriptor limit to at least want (up to the hard limit).
inline bool RaiseFdLimit(rlim_t want) {
  struct rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) want = r.rlim_max;
  r.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &r) == 0;
}

// Holds TCP ports busy (bound on every address and listening) for its life.
class PortBlocker {
 public:
  PortBlocker() = default;
  PortBlocker(const PortBlocker &) = delete;
  PortBlocker &operator=(const PortBlocker &) = delete;
  ~PortBlocker() { Release(); }

  // Blocks first..last (inclusive); false when one of them could not be taken.
  bool Block(int first, int last) {
    for (int p = first; p <= last; ++p) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) return false;
      struct sockaddr_in a;
      memset(&a, 0, sizeof a);
      a.sin_family = AF_INET;
      a.sin_port = htons((uint16_t)p);
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 1) != 0) {
        close(fd);
        return false;
      }
      fds_.push_back(fd);
    }
    return true;
  }

  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

inline int CountDir(const char *path) {
  DIR *d = opendir(path);
  if (!d) return -1;
  int n = 0;
  while (struct dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Open descriptors of this process (the directory's own
// descriptor is counted in every reading alike).
inline int CountFds() { return CountDir("/proc/self/fd"); }
using p2ptest::ThreadCount;

// Resident set size in KiB.
inline long RssKb() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (!f) return -1;
  long size = 0, resident = 0;
  int n = fscanf(f, "%ld %ld", &size, &resident);
  fclose(f);
  if (n != 2) return -1;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

using p2ptest::ThreadsNamed;

}  // namespace srvtest

#endif
