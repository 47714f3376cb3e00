#include "QMBase/qm_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QMBase/qm_time.h"

int qm_wait_fd(int fd, short events, int ms) {
  if (fd < 0) return -1;
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  int rc = poll(&p, 1, ms < 0 ? 0 : ms);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // Errors and hang-ups count as ready: the following call reports them.
  return (p.revents & (events | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
}

int SetSockNoBlock(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 1;
  return 0;
}

int UdpOpen(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd <= 0) return 0;
  SetSockNoBlock(fd);
  return fd;
}

int UdpSendto(int fd, const char *ip_text, int port, const void *data, int len) {
  if (len <= 0) return 0;
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons((uint16_t)port);
  to.sin_addr.s_addr = inet_addr(ip_text ? ip_text : "");
  return (int)sendto(fd, data, (size_t)len, 0, (struct sockaddr *)&to, sizeof to);
}

int UdpRecvfromTimeOut(int fd, char *ip_out, int *port_out, void *buf, int size, int ms) {
  if (size <= 0) return 0;
  int64_t now;
  get64nowtime(&now);
  const int64_t deadline = now + (int64_t)ms * 1000;
  if (qm_wait_fd(fd, POLLIN, ms) != 1) return 0;
  for (;;) {
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    int n = (int)recvfrom(fd, buf, (size_t)size, 0, (struct sockaddr *)&from, &fl);
    if (n > 0) {
      if (port_out) *port_out = ntohs(from.sin_port);
      if (ip_out) inet_ntop(AF_INET, &from.sin_addr, ip_out, 16);
      return n;
    }
    get64nowtime(&now);
    if (now >= deadline) {
      if (port_out) *port_out = 0;
      if (ip_out) strcpy(ip_out, "0.0.0.0");
      return n;
    }
    usleep(5000);
  }
}
