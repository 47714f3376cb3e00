#ifndef P2PTEST_DISCOVERY_CLIENT_H
#define P2PTEST_DISCOVERY_CLIENT_H

// A LAN client of discovery in the peer namespace of a VethPeer: a UDP
// socket that sends on the group 235.10.10.10:1500 from a given interface
// address and receives the unicast answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/services/discovery_wire.h"
#include "tests/support/veth_peer.h"
#include "tests/support/wait.h"

namespace p2ptest {

// A searching client's UDP socket, made in the peer namespace.
class Client {
 public:
  Client(VethPeer *peer, const char *local) {
    peer->InPeer([&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return;
      struct in_addr a;
      inet_pton(AF_INET, local, &a);
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a);
    });
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  bool ok() const { return fd_ >= 0; }

  bool Send(const Bytes &datagram) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(1500);
    inet_pton(AF_INET, "235.10.10.10", &to.sin_addr);
    return sendto(fd_, datagram.data(), datagram.size(), 0, (struct sockaddr *)&to, sizeof to) ==
           (ssize_t)datagram.size();
  }

  // One datagram within ms (0: only what is there), with its source.
  bool Recv(int ms, Bytes *out, struct sockaddr_in *from = nullptr) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    uint8_t buf[512];
    struct sockaddr_in src;
    socklen_t sl = sizeof src;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (struct sockaddr *)&src, &sl);
    if (n < 0) return false;
    out->assign(buf, buf + n);
    if (from) *from = src;
    return true;
  }

 private:
  int fd_ = -1;
};

inline std::string Ip(const struct sockaddr_in &a) {
  char t[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, t, sizeof t);
  return t;
}

// Searches for every device from a fresh socket until one answers; the
// answer, or empty after the deadline.
inline Bytes AwaitAnswer(VethPeer *peer, const char *local, int64_t deadline_ms,
                         struct sockaddr_in *from = nullptr) {
  Client c(peer, local);
  Bytes reply;
  WaitUntil([&] { return c.Send(SearchAll()) && c.Recv(200, &reply, from); }, deadline_ms, 0);
  return reply;
}

}  // namespace p2ptest

#endif
