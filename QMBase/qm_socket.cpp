/*
 * Wraps IPv4 TCP, UDP and raw ICMP sockets in small calls that open, bind, connect, send, receive
 * and close by descriptor. A descriptor of 0 means "no socket" throughout: the opening calls
 * return 0 on failure, and several others refuse a value of 0 or less. Sockets opened here start
 * non-blocking, so the timed calls first wait in qm_wait_fd, which is built on poll, and then do
 * one socket operation. Connecting resolves the host, starts the connect, waits for writability
 * and then asks the socket how it ended. Two pieces of state are shared by the process, each with
 * its own lock: the chosen interface name and the socket used for interface queries.
 */
#include "QMBase/qm_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QMBase/qm_time.h"

namespace {

// Process-wide interface name; the last byte is never written, so a reader
// racing a writer sees a NUL-terminated text (possibly a mix of the two
// names, never an overrun). Writers and the copying readers take
// g_ifname_lock, so a reader on another thread (LAN discovery watching for
// a switch, the relay link) sees either the old name or the new one whole.
char g_ifname[32];
pthread_mutex_t g_ifname_lock = PTHREAD_MUTEX_INITIALIZER;

// Copies the process-wide name into out (32 bytes); false when it is empty.
bool current_ifname(char *out) {
  // The copy is taken under the lock and used after it is released, so no system call runs while a
  // writer waits.
  pthread_mutex_lock(&g_ifname_lock);
  memcpy(out, g_ifname, sizeof g_ifname);
  pthread_mutex_unlock(&g_ifname_lock);
  out[sizeof g_ifname - 1] = '\0';
  return out[0] != '\0';
}

// Interface-query socket, made on first use and kept for the process's life.
std::atomic<int> g_ipfd{0};
// True until the first open has been tried; read and written only under g_ipfd_lock.
std::atomic<bool> g_ipfd_first{true};
pthread_mutex_t g_ipfd_lock = PTHREAD_MUTEX_INITIALIZER;

// Returns the shared query socket, or 0 when it cannot be opened. Once a descriptor is stored, the
// acquire load finds it and calls skip the lock; while 0 is stored, each call takes the lock and
// tries again.
int get_ip_fd() {
  int fd = g_ipfd.load(std::memory_order_acquire);
  if (fd > 0) return fd;
  pthread_mutex_lock(&g_ipfd_lock);
  if (g_ipfd_first.load(std::memory_order_relaxed)) {
    g_ipfd_first.store(false, std::memory_order_relaxed);
    g_ipfd.store(UdpOpen(), std::memory_order_release);
  }
  // Read again under the lock: a thread that waited here while another opened the socket finds
  // that descriptor and opens no second one.
  fd = g_ipfd.load(std::memory_order_relaxed);
  // Still no socket, either because the open just above failed or because an earlier call left 0
  // behind. It is tried once more and the message is printed.
  if (fd <= 0) {
    fd = UdpOpen();
    g_ipfd.store(fd, std::memory_order_release);
    pthreadnameandtime();
    printf("%s:%d: %s:%d open socket fail!\n\n", "getIpfd", 1207, "getIpfd", 1207);
  }
  pthread_mutex_unlock(&g_ipfd_lock);
  return fd;
}

// SIOCGIFADDR for name (cut to IFNAMSIZ - 1 characters); the address in
// network order, false when the query fails.
bool query_if_addr(const char *name, uint32_t *addr_out) {
  if (!name || !name[0]) return false;
  int fd = get_ip_fd();
  if (fd <= 0) return false;
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  // The structure was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
  // NUL-terminated even when it is cut.
  memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ - 1));
  ifr.ifr_addr.sa_family = AF_INET;
  if (ioctl(fd, SIOCGIFADDR, &ifr) != 0) return false;
  struct sockaddr_in sin;
  // Copied out instead of read through a cast pointer, which keeps clear of aliasing and alignment
  // trouble.
  memcpy(&sin, &ifr.ifr_addr, sizeof sin);
  *addr_out = sin.sin_addr.s_addr;
  return true;
}

void write_ip_text(const struct in_addr &a, char *ip_out) {
  if (!ip_out) return;
  if (!inet_ntop(AF_INET, &a, ip_out, 16)) ip_out[0] = '\0';
}

// ip_net is already in network order and is stored as it is, while port is in host order and
// converted here. Only the low 16 bits of port survive the cast.
void fill_addr(struct sockaddr_in *a, uint32_t ip_net, int port) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  a->sin_addr.s_addr = ip_net;
}

// connect() left the connection under way (or done).
bool connect_started(int rc) {
  // An interrupted connect() goes on asynchronously, like one in progress.
  return rc == 0 || errno == EINPROGRESS || errno == EINTR;
}

// State of a connect once the socket has been seen writable:
// 1 connected, 0 failed (pending error, failed query, or not connected).
// SO_ERROR is cleared by the query that reads it, so a second look at a
// refused socket finds no error; getpeername() tells that socket from a
// connected one.
int connected_after_writable(int fd) {
  int err = 0;
  socklen_t el = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return 0;
  if (err != 0) return 0;
  struct sockaddr_in peer;
  socklen_t pl = sizeof peer;
  if (getpeername(fd, (struct sockaddr *)&peer, &pl) != 0) return 0;
  return 1;
}

// Milliseconds left until deadline_us, rounded up so a wait never ends just
// before the deadline and spins.
int ms_until(int64_t deadline_us, int64_t now_us) {
  int64_t left = deadline_us - now_us;
  if (left <= 0) return 0;
  // Worked example: 1500 us left gives (1500 + 999) / 1000 = 2 ms. Plain division would give 1 ms,
  // and a remainder below 1000 us would give 0, a poll that does not wait at all.
  int64_t ms = (left + 999) / 1000;
  return ms > 0x7fffffff ? 0x7fffffff : (int)ms;
}

// Waits for a connect under way until deadline_us: 1 connected, 0 failed or
// deadline passed. Time-outs and interruptions pause 2 ms and wait again.
int wait_connected(int fd, int64_t deadline_us) {
  int64_t now;
  get64nowtime(&now);
  while (now < deadline_us) {
    // A result of 1 covers errors and hang-ups too, so it only says that the connect is over;
    // connected_after_writable decides how it ended.
    if (qm_wait_fd(fd, POLLOUT, ms_until(deadline_us, now)) == 1)
      return connected_after_writable(fd);
    usleep(2000);
    get64nowtime(&now);
  }
  return 0;
}

// Internet checksum: the ones' complement of the ones' complement sum of the 16-bit words. Words
// are loaded in memory order and the caller stores the result the same way, so no byte swapping is
// needed on either kind of machine.
uint16_t inet_checksum(const void *data, int len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  uint32_t sum = 0;
  while (len > 1) {
    uint16_t w;
    memcpy(&w, p, 2);
    sum += w;
    p += 2;
    len -= 2;
  }
  // An odd last byte is taken as the first byte in memory of a word whose other byte is zero.
  if (len == 1) {
    uint16_t w = 0;
    memcpy(&w, p, 1);
    sum += w;
  }
  // Folds the carries back into the low 16 bits, twice because the first fold can carry again. For
  // sum 0x2fffe: 0x2 + 0xfffe = 0x10000, then adding the carry gives 0x10001, whose low half
  // 0x0001 is inverted to 0xfffe.
  sum = (sum >> 16) + (sum & 0xffff);
  sum += sum >> 16;
  return (uint16_t)~sum;
}

}  // namespace

// ---------------------------------------------------------------- waits

int qm_wait_fd(int fd, short events, int ms) {
  // poll() ignores a negative descriptor and would merely sleep for ms, so it is refused first.
  if (fd < 0) return -1;
  struct pollfd p;
  p.fd = fd;
  p.events = events;
  p.revents = 0;
  // A negative ms would make poll() wait without limit; it is turned into a check that returns at
  // once. An interrupted wait comes back as -1, not as a time-out.
  int rc = poll(&p, 1, ms < 0 ? 0 : ms);
  if (rc < 0) return -1;
  if (rc == 0) return 0;
  // Errors and hang-ups count as ready: the following call reports them.
  return (p.revents & (events | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
}

// ---------------------------------------------------------------- options

int SetSockNoBlock(int fd) {
  // The present flags are read and kept, with O_NONBLOCK added. The result is 0 for success and 1
  // for failure.
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return 1;
  return 0;
}

int TcpSetAlive(int fd) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Probing starts after 30 s of silence, then 2 probes go out 2 s apart, so a vanished peer is
  // noticed after roughly 30 + 2 * 2 = 34 s on an idle connection.
  int cnt = 2, idle = 30, intvl = 2;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0) return -1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl) != 0) return -1;
  return 0;
}

// Also turns off Nagle's delay, so small writes go out without waiting for earlier data to be
// acknowledged. The result, 0 for success, speaks for the buffer size alone.
int SetSockSendbuf(int fd, int size) {
  int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Returns 1 for success, the reverse of SetSockReuse, which hands back setsockopt's 0 for success.
int TcpSetReuseAddr(int fd) {
  if (fd <= 0) return 0;
  int on = 1;
  return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 ? 1 : 0;
}

int SetSockReuse(int fd) {
  int on = 1;
  int rc = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (rc != 0) {
    // errno is saved first because the logging call below may change it.
    int e = errno;
    pthreadnameandtime();
    printf("set socket reuse error value : %d\n", e);
  }
  return rc;
}

int SetSockBindToDevice(int fd, const char *name) {
  char dev[32];
  memset(dev, 0, sizeof dev);
  // At most 16 bytes go into a zeroed buffer of 32, and the kernel is given IFNAMSIZ bytes of it.
  // A null name leaves the device text empty, which on Linux removes an existing binding.
  if (name) memcpy(dev, name, strnlen(name, 16));
  return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev, IFNAMSIZ);
}

int bindtoifname(int fd) {
  char name[32];
  // With no interface chosen this fails with EINVAL; passing the empty name on would unbind the
  // socket instead of reporting the missing choice.
  if (!current_ifname(name)) {
    errno = EINVAL;
    return -1;
  }
  return SetSockBindToDevice(fd, name);
}

// ---------------------------------------------------------------- creating

int TcpOpen(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd <= 0) return 0;
  // The results of both option calls are ignored: a socket without keepalive is still handed out.
  TcpSetAlive(fd);
  SetSockNoBlock(fd);
  return fd;
}

int UdpOpen(void) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd <= 0) return 0;
  SetSockNoBlock(fd);
  return fd;
}

// Binds to all local addresses. Port 0 lets the kernel pick a free port, which GetLocalBindPort
// can then read.
static int bind_any(int fd, int port) {
  struct sockaddr_in a;
  fill_addr(&a, htonl(INADDR_ANY), port);
  return bind(fd, (struct sockaddr *)&a, sizeof a);
}

int TcpOpenAndBind(int port) {
  int fd = TcpOpen();
  if (fd <= 0) return 0;
  if (bind_any(fd, port) != 0) {
    close(fd);
    return 0;
  }
  return fd;
}

// Like TcpOpenAndBind, but SO_REUSEADDR is set before bind(), where it has to be to take effect. A
// restarted server can then take its port again while old connections sit in TIME_WAIT.
int TcpOpenSetReuseAndBind(int port) {
  int fd = TcpOpen();
  if (fd <= 0) return 0;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind_any(fd, port) != 0) {
    close(fd);
    return 0;
  }
  return fd;
}

int UdpBind(int fd, int port) { return bind_any(fd, port) == 0 ? 1 : 0; }

int UdpOpenAndBind(int port) {
  int fd = UdpOpen();
  if (fd <= 0) return 0;
  if (!UdpBind(fd, port)) {
    close(fd);
    return 0;
  }
  return fd;
}

int TcpListen(int fd, int backlog) { return listen(fd, backlog) == 0 ? 1 : 0; }

// Returns the accepted descriptor, or 0 with both outputs untouched. The new socket is not passed
// through SetSockNoBlock, unlike those from TcpOpen.
static int accept_one(int listen_fd, char *ip_out, int *port_out) {
  struct sockaddr_in peer;
  socklen_t pl = sizeof peer;
  memset(&peer, 0, sizeof peer);
  int fd = accept(listen_fd, (struct sockaddr *)&peer, &pl);
  if (fd <= 0) return 0;
  // The listening socket carries the keepalive settings that the connections
  // accepted on it inherit.
  TcpSetAlive(listen_fd);
  write_ip_text(peer.sin_addr, ip_out);
  if (port_out) *port_out = ntohs(peer.sin_port);
  return fd;
}

int TcpAcceptTimeOut(int listen_fd, char *ip_out, int *port_out, int ms) {
  if (qm_wait_fd(listen_fd, POLLIN, ms) != 1) return 0;
  return accept_one(listen_fd, ip_out, port_out);
}

// Does no waiting of its own: on a listening socket made by TcpOpen, which is non-blocking, it
// returns 0 at once when no connection is queued.
int TcpAccept(int listen_fd, char *ip_out, int *port_out) {
  return accept_one(listen_fd, ip_out, port_out);
}

// ---------------------------------------------------------------- resolving

static int resolve(const char *host, int port, char *ip_out, struct sockaddr_in *addr_out,
                   int *gai_rc) {
  *gai_rc = 0;
  if (!host) {
    *gai_rc = EAI_NONAME;
    return -1;
  }
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  // Asking for IPv4 only is what makes the copy of the first result into a sockaddr_in valid.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo *res = nullptr;
  int rc = getaddrinfo(host, nullptr, &hints, &res);
  if (rc != 0 || !res) {
    *gai_rc = rc != 0 ? rc : EAI_NONAME;
    return -1;
  }
  struct sockaddr_in first;
  memcpy(&first, res->ai_addr, sizeof first);
  freeaddrinfo(res);
  if (first.sin_addr.s_addr == htonl(INADDR_ANY)) return 0;
  if (ip_out) write_ip_text(first.sin_addr, ip_out);
  if (addr_out) fill_addr(addr_out, first.sin_addr.s_addr, port);
  return 1;
}

int GetDomainnameInfo(const char *host, int port, char *ip_out, struct sockaddr_in *addr_out) {
  int gai_rc;
  int r = resolve(host, port, ip_out, addr_out, &gai_rc);
  if (r < 0) {
    fprintf(stderr, "getaddrinfo: %s to %s\n", gai_strerror(gai_rc), host ? host : "(null)");
    return 0;
  }
  return r;
}

int GetDomainnameInfo1(const char *host, int port, char *ip_out, struct sockaddr_in *addr_out) {
  int gai_rc;
  int r = resolve(host, port, ip_out, addr_out, &gai_rc);
  if (r == 1) return 1;
  pthreadnameandtime();
  printf("%s:%d: getaddrinfo: %s to %s\n\n", "GetDomainnameInfo1", r < 0 ? 1455 : 1465,
         gai_strerror(gai_rc), host ? host : "(null)");
  return 0;
}

// ---------------------------------------------------------------- connecting

int TcpConnectNoBlockNoDNS(int fd, const char *ip_text, int port) {
  struct in_addr ia;
  if (!ip_text || inet_aton(ip_text, &ia) == 0) return 0;
  struct sockaddr_in a;
  fill_addr(&a, ia.s_addr, port);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  int rc = connect(fd, (struct sockaddr *)&a, sizeof a);
  // 1 means connected or still under way, so the caller follows up with TcpInquiry to learn the
  // outcome.
  return (rc == 0 || errno == EINPROGRESS) ? 1 : 0;
}

int TcpConnectNoBlock(int fd, const char *host, int port) {
  char ip[16];
  struct sockaddr_in a;
  if (!GetDomainnameInfo(host, port, ip, &a)) return 0;
  return TcpConnectNoBlockNoDNS(fd, ip, port);
}

// Looks at a started connect without waiting: 255 while it is still under way, 1 when connected, 0
// when it failed or fd is not a socket number.
int TcpInquiry(int fd) {
  if (fd <= 0) return 0;
  if (qm_wait_fd(fd, POLLOUT, 0) != 1) return 255;
  return connected_after_writable(fd);
}

int TcpConnectTimeOut(int fd, const char *host, int port, int ms) {
  SetSockNoBlock(fd);
  int64_t start;
  get64nowtime(&start);
  // The clock starts before the name lookup, so time spent resolving is taken from ms: with ms
  // 3000 and a lookup of 1 s, 2 s remain for the connect. The lookup itself is not cut short.
  const int64_t deadline = start + (int64_t)ms * 1000;
  struct sockaddr_in a;
  char ip[16];
  if (!GetDomainnameInfo(host, port, ip, &a)) return 0;
  int rc = connect(fd, (struct sockaddr *)&a, sizeof a);
  if (!connect_started(rc)) return 0;
  // With ms of 0 or less the connect has been started but is not waited for, and the result is 0.
  // The descriptor stays open; closing it is the caller's task here on every path.
  if (deadline <= start) return 0;
  return wait_connected(fd, deadline);
}

int TcpOpenConnectTimeOut(const char *host, int port, int ms) {
  int fd = TcpOpen();
  if (fd <= 0) return 0;
  struct sockaddr_in a;
  char ip[16];
  if (!GetDomainnameInfo(host, port, ip, &a)) {
    close(fd);
    return 0;
  }
  int64_t now;
  get64nowtime(&now);
  // Taken after the lookup, unlike in TcpConnectTimeOut, so the connect gets the whole of ms and
  // the call can last longer than ms in total.
  const int64_t deadline = now + (int64_t)ms * 1000;
  int rc = connect(fd, (struct sockaddr *)&a, sizeof a);
  // Refused or unreachable at once: there is nothing to wait for.
  if (!connect_started(rc) || deadline <= now || !wait_connected(fd, deadline)) {
    close(fd);
    return 0;
  }
  return fd;
}

int TcpConnect(int fd, const char *host, int port) {
  char ip[16];
  struct sockaddr_in a;
  if (!GetDomainnameInfo(host, port, ip, &a)) return 0;
  // Clears O_NONBLOCK so that connect() waits for the outcome, for as long as the system's own
  // limit. Non-blocking mode is set again afterwards whether or not it succeeded.
  fcntl(fd, F_SETFL, 0);
  int rc = connect(fd, (struct sockaddr *)&a, sizeof a);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  return rc == -1 ? 0 : 1;
}

int TcpOpenConnect(const char *ip_text, int port) {
  int fd = TcpOpen();
  if (fd <= 0) return 0;
  struct sockaddr_in a;
  fill_addr(&a, inet_addr(ip_text ? ip_text : ""), port);
  if (!ip_text || connect(fd, (struct sockaddr *)&a, sizeof a) == -1) {
    close(fd);
    return 0;
  }
  return fd;
}

// ---------------------------------------------------------------- streams

// Sends never raise SIGPIPE themselves (a reset connection gives EPIPE and the
// result 0), whether or not the embedding process ignores the signal.
#ifdef MSG_NOSIGNAL
#define QM_SEND_FLAGS MSG_NOSIGNAL
#else
#define QM_SEND_FLAGS 0
#endif

// Three kinds of result: the bytes taken, which may be fewer than len; -1 when nothing was sent
// but trying again makes sense; 0 when the connection failed. A len of 0 or less also gives 0, so
// callers must not read that as a lost connection.
int kesTcpSend(int fd, const void *data, int len) {
  if (len <= 0) return 0;
  ssize_t n = send(fd, data, (size_t)len, QM_SEND_FLAGS);
  if (n > 0) return (int)n;
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
  return 0;
}

int TcpSendTimeOut(int fd, const void *data, int len, int ms) {
  if (len <= 0 || fd <= 0) return 0;
  // -1 means that nothing was sent and the connection is not known to be broken; 0 means that it
  // failed or the arguments were unusable.
  if (qm_wait_fd(fd, POLLOUT, ms) != 1) return -1;
  int err = 0;
  socklen_t el = sizeof err;
  // Picks up an error already pending on the socket, since the wait also reports readiness for
  // errors.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno == EINTR ? -1 : 0;
  if (err != 0) return 0;
  ssize_t n = send(fd, data, (size_t)len, QM_SEND_FLAGS);
  if (n > 0) return (int)n;
  if (n < 0 && errno == EINTR) return -1;
  return 0;
}

int TcpRecvTimeOut(int fd, void *buf, int size, int ms) {
  if (size <= 0 || fd <= 0) return 0;
  // Keeps "nothing arrived yet" (-1) apart from "closed or failed" (0). An orderly close by the
  // peer makes the socket readable and recv() then returns 0.
  if (qm_wait_fd(fd, POLLIN, ms) != 1) return -1;
  ssize_t n = recv(fd, buf, (size_t)size, 0);
  if (n > 0) return (int)n;
  if (n < 0 && errno == EINTR) return -1;
  return 0;
}

// Passes recv()'s own result on: 0 for a close by the peer, -1 with errno set for an error,
// including EAGAIN when a non-blocking socket has no data.
int TcpRecv(int fd, void *buf, int size) {
  if (size <= 0) return 0;
  return (int)recv(fd, buf, (size_t)size, 0);
}

// Leaves the bytes in the socket's queue, so the next receive returns them again.
int TcpRecvPeek(int fd, void *buf, int size) {
  if (size <= 0) return 0;
  return (int)recv(fd, buf, (size_t)size, MSG_PEEK);
}

// Sends the pieces in order until one is not taken whole, then tells where to resume. For pieces
// of 100, 50 and 30 bytes with only 20 of the second taken: the result is 120, the total 180, the
// stop index 1 and the stop offset 20. When everything is sent the stop outputs are not written,
// so the caller compares the result with the total.
int TcpDiscreteSend(int fd, const DiscreteBuf *pieces, int n, int *total_out,
                    int *stop_index_out, int *stop_offset_out) {
  if (total_out) *total_out = 0;
  if (n < 1 || !pieces) return 0;
  int sent = 0;
  bool stopped = false;
  for (int i = 0; i < n; ++i) {
    const DiscreteBuf &p = pieces[i];
    // Empty pieces are skipped because kesTcpSend answers 0 for them, which the check below would
    // take for a failed connection.
    if (!p.data || p.len == 0) continue;
    if (total_out) *total_out += p.len;
    // After a stop the loop goes on only to add up the total; sending a later piece would put
    // bytes out of order in the stream.
    if (stopped) continue;
    int r = kesTcpSend(fd, p.data, p.len);
    // A failed connection gives 0 even when earlier pieces were sent, and the total then covers
    // only the pieces up to this one.
    if (r == 0) return 0;
    if (r == p.len) {
      sent += r;
      continue;
    }
    stopped = true;
    if (stop_index_out) *stop_index_out = i;
    if (stop_offset_out) *stop_offset_out = r > 0 ? r : 0;
    if (r > 0) sent += r;
  }
  return sent;
}

// ---------------------------------------------------------------- datagrams

int UdpSendtoV4(int fd, uint32_t ip_net, int port, const void *data, int len) {
  if (len <= 0) return 0;
  struct sockaddr_in to;
  fill_addr(&to, ip_net, port);
  return (int)sendto(fd, data, (size_t)len, 0, (struct sockaddr *)&to, sizeof to);
}

int UdpSendto(int fd, const char *ip_text, int port, const void *data, int len) {
  if (len <= 0) return 0;
  if (!ip_text) {
    errno = EINVAL;
    return -1;
  }
  return UdpSendtoV4(fd, inet_addr(ip_text), port, data, len);
}

int UdpRecvfromTimeOut(int fd, char *ip_out, int *port_out, void *buf, int size, int ms) {
  if (size <= 0) return 0;
  int64_t now;
  get64nowtime(&now);
  const int64_t deadline = now + (int64_t)ms * 1000;
  // Nothing arrived: returns 0 and leaves the sender outputs as they were.
  if (qm_wait_fd(fd, POLLIN, ms) != 1) return 0;
  for (;;) {
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    memset(&from, 0, sizeof from);
    int n = (int)recvfrom(fd, buf, (size_t)size, 0, (struct sockaddr *)&from, &fl);
    if (n > 0) {
      if (port_out) *port_out = ntohs(from.sin_port);
      write_ip_text(from.sin_addr, ip_out);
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

int UdpRecvfrom(int fd, const char *, int, void *buf, int size) {
  if (size <= 0) return 0;
  return (int)recvfrom(fd, buf, (size_t)size, 0, nullptr, nullptr);
}

int UdpRecvfromBySockAddr(int fd, struct sockaddr_in *addr_out, void *buf, int size) {
  if (size <= 0) return 0;
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  memset(&from, 0, sizeof from);
  int n = (int)recvfrom(fd, buf, (size_t)size, 0, (struct sockaddr *)&from, &fl);
  // Copied even when nothing was received; the address is then all zeros unless the system filled
  // it in.
  if (addr_out) *addr_out = from;
  return n;
}

int UdpRecvfromBySockAddrTimeOut(int fd, struct sockaddr_in *addr_out, void *buf, int size,
                                 int ms) {
  if (size <= 0) return 0;
  if (qm_wait_fd(fd, POLLIN, ms) != 1) return 0;
  return UdpRecvfromBySockAddr(fd, addr_out, buf, size);
}

// Returns the address in network order, as inet_addr gives it, whether or not addr_out is null.
uint32_t GetSockAddrByIPAndPort(struct sockaddr_in *addr_out, const char *ip_text, int port) {
  uint32_t ip = inet_addr(ip_text ? ip_text : "");
  if (addr_out) fill_addr(addr_out, ip, port);
  return ip;
}

int GetLocalBindPort(int fd, int *port_out) {
  struct sockaddr_in a;
  socklen_t al = sizeof a;
  memset(&a, 0, sizeof a);
  if (getsockname(fd, (struct sockaddr *)&a, &al) != 0) return 0;
  if (port_out) *port_out = ntohs(a.sin_port);
  return 1;
}

// ---------------------------------------------------------------- interface

int setlocalifname(const char *name) {
  // A null or empty name is ignored and the current one stays.
  if (!name || !name[0]) return 0;
  size_t n = strnlen(name, sizeof g_ifname - 1);
  pthread_mutex_lock(&g_ifname_lock);
  memcpy(g_ifname, name, n);
  // Clears the tail of a longer old name: without this, "eth0" written over "enp3s0" would read
  // "eth0s0".
  memset(g_ifname + n, 0, sizeof g_ifname - n);
  pthread_mutex_unlock(&g_ifname_lock);
  return 0;
}

void qm_test_ifname_reset(void) {
  pthread_mutex_lock(&g_ifname_lock);
  memset(g_ifname, 0, sizeof g_ifname);
  pthread_mutex_unlock(&g_ifname_lock);
}

// Copies the name, cut to size - 1 characters, and returns 1 when one is set. Otherwise out
// becomes the empty text and the result is 0.
int qm_localifname_copy(char *out, int size) {
  if (!out || size <= 0) return 0;
  char name[sizeof g_ifname];
  bool set = current_ifname(name);
  snprintf(out, (size_t)size, "%s", name);
  return set ? 1 : 0;
}

const char *getlocalifname(void) { return g_ifname[0] ? g_ifname : nullptr; }

int GetLocalIPByName(char *ip_out) {
  char name[32];
  uint32_t a;
  if (!current_ifname(name) || !query_if_addr(name, &a)) return 0;
  struct in_addr ia;
  ia.s_addr = a;
  write_ip_text(ia, ip_out);
  return 1;
}

int GetLocalIP2(char *ip_out, const char *ifname) {
  uint32_t a;
  if (!query_if_addr(ifname, &a)) return 0;
  struct in_addr ia;
  ia.s_addr = a;
  write_ip_text(ia, ip_out);
  return 1;
}

// The address is in network order; 0 stands for no interface chosen or no address found.
uint32_t GetLocalSAddr(void) {
  char name[32];
  uint32_t a;
  if (!current_ifname(name) || !query_if_addr(name, &a)) return 0;
  return a;
}

// ---------------------------------------------------------------- release

int SockCloseLocate(int *fd, const char *, int) {
  if (!fd) return 0;
  // 0 marks a socket already closed, so repeating the call closes nothing. Without that mark a
  // second close could hit a descriptor the system has since given to someone else.
  if (*fd <= 0) return *fd;
  int rc = close(*fd);
  *fd = 0;
  return rc;
}

// Frees memory that came from malloc and clears the caller's pointer, so a repeated call does
// nothing.
void freebuffer(void **ptr, const char *, int) {
  if (!ptr || !*ptr) return;
  free(*ptr);
  *ptr = nullptr;
}

// Looks at the number alone and does not ask the system; TcpInquiry examines the socket itself.
int checttcpconnect(int fd) { return fd > 0 ? 1 : 0; }
int SockInit(int x) { return x; }
void SockExit(void) {}
const char *GetLinuxCmdLineLog(const char *text) { return text; }

// ---------------------------------------------------------------- ICMP echo

int RawOpen(void) {
  int fd = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd <= 0) return 0;
  SetSockNoBlock(fd);
  return fd;
}

int PingToIP(int raw_fd, const char *ip_text) {
  if (!ip_text) return 0;
  uint32_t ip = inet_addr(ip_text);
  if (ip == INADDR_NONE) return 0;
  unsigned char msg[64];
  memset(msg, 0, sizeof msg);
  msg[0] = 8;  // echo request, code 0
  uint16_t id = (uint16_t)(getpid() & 0xffff);
  memcpy(msg + 4, &id, 2);  // identifier in host byte order, sequence 0
  // Computed while the checksum field is still zero, as ICMP requires, and only then stored in
  // bytes 2 and 3.
  uint16_t sum = inet_checksum(msg, sizeof msg);
  memcpy(msg + 2, &sum, 2);
  struct sockaddr_in to;
  fill_addr(&to, ip, 0);
  ssize_t n = sendto(raw_fd, msg, sizeof msg, 0, (struct sockaddr *)&to, sizeof to);
  return n > 0 ? 1 : 0;
}

int PingRecvFrom(int raw_fd, char *ip_out) {
  if (qm_wait_fd(raw_fd, POLLIN, 0) != 1) return 0;
  unsigned char buf[128];
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  memset(&from, 0, sizeof from);
  ssize_t n = recvfrom(raw_fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
  if (n <= 0) return 0;
  write_ip_text(from.sin_addr, ip_out);
  // A raw IPv4 socket delivers the IP header too. Its low four bits of the first byte count 32-bit
  // words: 0x45 gives 5 * 4 = 20, so the ICMP type is at buf[20].
  int ihl = (buf[0] & 0x0f) * 4;
  // A packet that ends within its IP header has no type byte to read.
  if (ihl >= n) return 0;
  // Type 0 is an echo reply. For other ICMP messages the result is 0, though ip_out already holds
  // their sender.
  return buf[ihl] == 0 ? 1 : 0;
}
