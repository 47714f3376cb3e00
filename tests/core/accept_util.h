#ifndef P2PTEST_ACCEPT_UTIL_H
#define P2PTEST_ACCEPT_UTIL_H

// Tests that play the TCP server: take a connection off a listening socket
// the way the server does, for a session record of their own, and fill its
// end of the connection.

#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "QMBase/qm_socket.h"
#include "core/qm_session.h"

namespace p2ptest {

// Accepts the next connection on listen_fd within 2 s, makes it
// non-blocking (and sets its send buffer when server_sndbuf is above 0) and
// returns its peer record; the handle is 0 or less when none came.
inline SessionPeerInfo AcceptLikeTheServer(int listen_fd, int server_sndbuf = 0) {
  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  char ip[16] = {0};
  int port = 0;
  int fd = TcpAcceptTimeOut(listen_fd, ip, &port, 2000);
  if (fd > 0) {
    SetSockNoBlock(fd);
    if (server_sndbuf > 0) SetSockSendbuf(fd, server_sndbuf);
  }
  info.type = SESSION_TYPE_TCP;
  memcpy(info.ip, ip, sizeof info.ip);
  info.port = port;
  info.handle = fd;
  return info;
}

// Writes bytes of the given value to the non-blocking socket fd until it
// takes no more; returns how many it took.
inline size_t FillUntilFull(int fd, uint8_t value) {
  std::vector<uint8_t> junk(4096, value);
  size_t queued = 0;
  for (;;) {
    ssize_t n = send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n <= 0) return queued;
    queued += (size_t)n;
  }
}

}  // namespace p2ptest

#endif
