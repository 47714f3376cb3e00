// The socket layer against real loopback peers. The binary runs in a network
// namespace of its own: nothing it sends can leave the machine, there is no
// route besides loopback (so a connect to 10.x fails at once), and raw ICMP
// sockets see only this test's echoes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "tests/support/netns.h"
#include "tests/support/wait.h"
#include "tests/support/output_capture.h"

namespace {

// ---------------------------------------------------------------- helpers

using p2ptest::MonoMs;
using p2ptest::ScaledMs;
using p2ptest::WaitUntil;

// Owns one descriptor and closes it at the end of the scope, also when an ASSERT leaves the test
// early. It can be moved but not copied, so that two objects never close the same number. Library
// calls that return 0 or less on failure can be wrapped directly.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  Fd(Fd &&o) noexcept : fd_(o.release()) {}
  Fd &operator=(Fd &&o) noexcept {
    // The source is emptied first, then the descriptor held so far is closed and replaced. A move
    // onto itself keeps the descriptor, because it is released before reset looks at the old
    // value.
    reset(o.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1) {
    // 0 is left alone as well as negative values: it is the library's failure result and also the
    // number of standard input.
    if (fd_ > 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The descriptor number the next open() would get: a call that closes what it
// made leaves it unchanged.
int lowest_free_fd() {
  // open returns the lowest free number. Tests compare it before and after a call to find a leaked
  // descriptor, so nothing else may be opened or closed in between. Tests also use the result as a
  // number known to be closed.
  int fd = open("/dev/null", O_RDONLY);
  close(fd);
  return fd;
}

// A failed query gives -12345, which none of the options compared here can have, so the failure
// shows in the caller's comparison.
int get_int_opt(int fd, int level, int name) {
  int v = -12345;
  socklen_t l = sizeof v;
  if (getsockopt(fd, level, name, &v, &l) != 0) return -12345;
  return v;
}

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// The keepalive values the library gives its TCP sockets: the first probe after 30 seconds of
// silence, then one each 2 seconds, and 2 unanswered probes end the connection. A dead peer is
// thus noticed after about 30 + 2 * 2 = 34 seconds.
void expect_keepalive(int fd, const char *what) {
  EXPECT_EQ(get_int_opt(fd, SOL_SOCKET, SO_KEEPALIVE), 1) << what;
  EXPECT_EQ(get_int_opt(fd, IPPROTO_TCP, TCP_KEEPCNT), 2) << what;
  EXPECT_EQ(get_int_opt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30) << what;
  EXPECT_EQ(get_int_opt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 2) << what;
}

// Port in host byte order. A socket that is not bound yet gives 0, as does a failed query, because
// the address starts zeroed.
int local_port(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  return ntohs(a.sin_port);
}

// A listening TCP socket on 127.0.0.1 with an ephemeral port, made with plain
// socket calls (no keepalive, blocking). rcvbuf, when given, is set before
// listen so that accepted connections take it.
Fd listener(int *port, int backlog = 16, int rcvbuf = 0) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The receive buffer shapes the window agreed in the handshake, so it is set on the listener and
  // not after the accept.
  if (rcvbuf) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
  EXPECT_EQ(listen(fd, backlog), 0);
  *port = local_port(fd);
  return Fd(fd);
}

// A port on 127.0.0.1 where nothing listens while the returned socket lives:
// connects to it are refused.
Fd refusing_port(int *port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound but never listening: the bind keeps others from taking the port, and without a listen
  // the kernel answers a connect with a reset.
  EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof a), 0);
  *port = local_port(fd);
  return Fd(fd);
}

// Waits with plain poll, so the checks do not lean on qm_wait_fd, which is itself under test. It
// is also true for an error or hang-up, which poll reports unasked.
bool wait_fd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, ms) == 1;
}

// Gives -1 instead of hanging when no connection arrives in time.
int accept_within(int lfd, int ms) {
  if (!wait_fd(lfd, POLLIN, ms)) return -1;
  return accept(lfd, nullptr, nullptr);
}

// A connected pair: client from TcpOpen (non-blocking, keepalive), server
// accepted with plain accept() (blocking).
struct Conn {
  Fd client, server;
};

Conn connect_pair(int sndbuf = 0, int rcvbuf = 0) {
  int port;
  // The listener lives until the end of this function; the accepted connection does not need it
  // after that.
  Fd l = listener(&port, 16, rcvbuf);
  Conn c;
  c.client.reset(TcpOpen());
  EXPECT_GT(c.client.get(), 0);
  // Set before the connect, so that the connection starts with the small buffer. Together with a
  // small rcvbuf this lets a test fill the send path quickly.
  if (sndbuf) setsockopt(c.client.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(c.client.get(), (sockaddr *)&a, sizeof a);
  // The client does not block, so a connect still under way reports EINPROGRESS; that is no
  // failure.
  EXPECT_TRUE(rc == 0 || errno == EINPROGRESS);
  c.server.reset(accept_within(l.get(), 5000));
  EXPECT_GT(c.server.get(), 0);
  // The client turns writable when the handshake is done on its side. Without this wait a test's
  // first send could come too early.
  EXPECT_TRUE(wait_fd(c.client.get(), POLLOUT, 5000));
  return c;
}

// Closes fd with a reset instead of a FIN.
void close_with_reset(Fd &fd) {
  // Linger switched on with a time of 0 makes close drop the connection with an RST.
  linger lg{1, 0};
  setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  fd.reset();
}

// Waits until the reset has reached fd (an error is pending).
void await_reset(int fd) {
  for (int i = 0; i < 500; ++i) {
    // With no events asked for, poll still reports errors and hang-ups. Unlike a read of SO_ERROR
    // this leaves the pending error in place for the call under test. 500 rounds of 10 ms give up
    // after about 5 seconds.
    pollfd p{fd, 0, 0};
    if (poll(&p, 1, 10) == 1 && (p.revents & (POLLERR | POLLHUP))) return;
  }
  ADD_FAILURE() << "no reset arrived";
}

// Fills the send path of a connection whose peer does not read; returns the
// bytes that went. Sends until nothing more has gone for 300 ms, so that
// delayed acknowledgements have freed what they will.
size_t fill_send_buffer(int fd) {
  // Offers 64 KiB at a time; the send takes whatever part still fits.
  std::vector<char> chunk(65536, 'f');
  size_t total = 0;
  // Each successful send restarts the 300 ms of quiet, so the loop has no fixed length and ends
  // once the peer's window and the local buffer stay full.
  for (int64_t quiet_since = MonoMs(); MonoMs() - quiet_since < 300;) {
    int n = kesTcpSend(fd, chunk.data(), (int)chunk.size());
    if (n > 0) {
      total += (size_t)n;
      quiet_since = MonoMs();
    } else {
      // -1 means "would block". A 0 here would be a broken connection and fails the test.
      EXPECT_EQ(n, -1);
      usleep(10000);
    }
  }
  return total;
}

// Moves the descriptor to a number of at least 1024 (beyond any fd_set),
// raising RLIMIT_NOFILE when needed; -1 when the limit cannot be raised.
int to_high_fd(Fd &fd, int at_least = 1500) {
  rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  // The limit must lie above the target number; 64 more leave room for descriptors opened later in
  // the test.
  if (rl.rlim_cur < (rlim_t)at_least + 64) {
    rlimit want = rl;
    want.rlim_cur = (rlim_t)at_least + 64;
    // A soft limit may not exceed the hard one, so the hard limit is raised with it. That needs
    // privileges.
    if (want.rlim_max < want.rlim_cur) want.rlim_max = want.rlim_cur;
    if (setrlimit(RLIMIT_NOFILE, &want) != 0) {
      // Without the privilege the old hard limit is put back, which works when it is already high
      // enough: a soft limit of 1024 under a hard limit of 4096 can still go to 1564.
      want.rlim_max = rl.rlim_max;
      if (want.rlim_max < want.rlim_cur || setrlimit(RLIMIT_NOFILE, &want) != 0) return -1;
    }
  }
  // F_DUPFD gives the lowest free number from at_least upwards, referring to the same socket with
  // the same connection and flags. A failure gives -1, caught by the next line.
  int hi = fcntl(fd.get(), F_DUPFD, at_least);
  if (hi < 1024) return -1;
  // Closes the old low number; the socket lives on through the duplicate.
  fd.reset(hi);
  return hi;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself. It changes the descriptor's number, so a copy of the number must be taken
// afterwards.
#define MOVE_HIGH_OR_SKIP(fd)                                               \
  do {                                                                      \
    if (to_high_fd(fd) < 1024) GTEST_SKIP() << "cannot raise RLIMIT_NOFILE"; \
  } while (0)

// ---------------------------------------------------------------- waits

TEST(WaitFd, ReadyTimeOutAndBadDescriptors) {
  // qm_wait_fd gives 1 for ready, 0 for time-out and -1 for a negative descriptor.
  Conn c = connect_pair();
  EXPECT_EQ(qm_wait_fd(c.client.get(), POLLIN, 0), 0);
  int64_t t0 = MonoMs();
  EXPECT_EQ(qm_wait_fd(c.client.get(), POLLIN, 60), 0);
  // The lower bounds on waiting time are 1 ms under the time asked for, to allow for rounding
  // between clocks.
  EXPECT_GE(MonoMs() - t0, 59);
  EXPECT_EQ(qm_wait_fd(c.client.get(), POLLOUT, 1000), 1);
  ASSERT_EQ(send(c.server.get(), "x", 1, 0), 1);
  EXPECT_EQ(qm_wait_fd(c.client.get(), POLLIN, 5000), 1);
  // poll itself skips a negative number and would just time out, so -1 shows that this case is
  // told apart.
  EXPECT_EQ(qm_wait_fd(-1, POLLIN, 10), -1);
  // A closed descriptor number is "ready": the call that follows reports it.
  int gone = lowest_free_fd();
  EXPECT_EQ(qm_wait_fd(gone, POLLIN, 1000), 1);
}

// An fd_set holds numbers below 1024, so a wait built on select cannot handle these sockets. Each
// timed call is run on a number of 1500 or more, on its waiting path and on its ready path.
TEST(HighDescriptors, TimedCallsWorkBeyondFdSetSize) {
  Conn c = connect_pair();
  MOVE_HIGH_OR_SKIP(c.client);
  // Read after the move, because the old number is closed by now.
  const int fd = c.client.get();
  ASSERT_GE(fd, 1024);
  char buf[16];

  int64_t t0 = MonoMs();
  EXPECT_EQ(TcpRecvTimeOut(fd, buf, sizeof buf, 50), -1);
  EXPECT_GE(MonoMs() - t0, 49) << "the wait must really wait on a high descriptor";
  ASSERT_EQ(send(c.server.get(), "hello", 5, 0), 5);
  EXPECT_EQ(TcpRecvTimeOut(fd, buf, sizeof buf, 5000), 5);
  EXPECT_EQ(memcmp(buf, "hello", 5), 0);

  EXPECT_EQ(TcpSendTimeOut(fd, "abc", 3, 1000), 3);
  ASSERT_TRUE(wait_fd(c.server.get(), POLLIN, 5000));
  EXPECT_EQ(recv(c.server.get(), buf, sizeof buf, 0), 3);
  EXPECT_EQ(TcpInquiry(fd), 1);
  EXPECT_EQ(qm_wait_fd(fd, POLLOUT, 0), 1);

  // A full send buffer on the high descriptor: time-out, not a crash.
  int small = 4096;
  // A smaller send buffer, set on the live connection, leaves less to fill before a send must
  // wait.
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  fill_send_buffer(fd);
  t0 = MonoMs();
  EXPECT_EQ(TcpSendTimeOut(fd, "abc", 3, 50), -1);
  EXPECT_GE(MonoMs() - t0, 49);
}

// The same check for accept, connect and the two timed datagram receives. Each is run first with
// nothing to take, so that the wait itself is tried, and then with something there.
TEST(HighDescriptors, AcceptConnectAndDatagrams) {
  int port;
  Fd l = listener(&port);
  MOVE_HIGH_OR_SKIP(l);
  char ip[16] = "";
  int peer_port = 0;
  int64_t t0 = MonoMs();
  // TcpAcceptTimeOut reports a time-out as 0, unlike TcpRecvTimeOut, which gives -1.
  EXPECT_EQ(TcpAcceptTimeOut(l.get(), ip, &peer_port, 50), 0);
  EXPECT_GE(MonoMs() - t0, 49);

  Fd cl(TcpOpen());
  MOVE_HIGH_OR_SKIP(cl);
  EXPECT_EQ(TcpConnectTimeOut(cl.get(), "127.0.0.1", port, 5000), 1);
  Fd acc(TcpAcceptTimeOut(l.get(), ip, &peer_port, 5000));
  EXPECT_GT(acc.get(), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  // The port reported for the peer is the client's own local port, which proves that the outputs
  // belong to this connection.
  EXPECT_EQ(peer_port, local_port(cl.get()));

  Fd rx(UdpOpenAndBind(0));
  MOVE_HIGH_OR_SKIP(rx);
  Fd tx(UdpOpen());
  char buf[32];
  t0 = MonoMs();
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &peer_port, buf, sizeof buf, 50), 0);
  EXPECT_GE(MonoMs() - t0, 49);
  sockaddr_in from{};
  EXPECT_EQ(UdpRecvfromBySockAddrTimeOut(rx.get(), &from, buf, sizeof buf, 30), 0);
  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "dgram", 5), 5);
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &peer_port, buf, sizeof buf, 5000), 5);
  // The sender was never bound by hand; its first send gave it the port that is compared here.
  EXPECT_EQ(peer_port, local_port(tx.get()));
  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "again", 5), 5);
  EXPECT_EQ(UdpRecvfromBySockAddrTimeOut(rx.get(), &from, buf, sizeof buf, 5000), 5);
}

// ---------------------------------------------------------------- creating

TEST(Create, TcpSocketsAreNonBlockingWithKeepalive) {
  Fd a(TcpOpen());
  ASSERT_GT(a.get(), 0);
  EXPECT_TRUE(is_nonblocking(a.get()));
  expect_keepalive(a.get(), "TcpOpen");

  Fd b(TcpOpenAndBind(0));
  ASSERT_GT(b.get(), 0);
  EXPECT_TRUE(is_nonblocking(b.get()));
  expect_keepalive(b.get(), "TcpOpenAndBind");
  // Address reuse is off unless asked for. This keeps a second bind to a busy port a failure, on
  // which BindFailuresCloseTheSocket relies.
  EXPECT_EQ(get_int_opt(b.get(), SOL_SOCKET, SO_REUSEADDR), 0);

  Fd c(TcpOpenSetReuseAndBind(0));
  ASSERT_GT(c.get(), 0);
  EXPECT_TRUE(is_nonblocking(c.get()));
  expect_keepalive(c.get(), "TcpOpenSetReuseAndBind");
  // Compared with "not 0" because the value read back for a switched-on option need not be 1 on
  // each system.
  EXPECT_NE(get_int_opt(c.get(), SOL_SOCKET, SO_REUSEADDR), 0);
}

TEST(Create, UdpSocketsAreNonBlocking) {
  Fd a(UdpOpen());
  ASSERT_GT(a.get(), 0);
  EXPECT_TRUE(is_nonblocking(a.get()));
  EXPECT_EQ(get_int_opt(a.get(), SOL_SOCKET, SO_TYPE), SOCK_DGRAM);
  Fd b(UdpOpenAndBind(0));
  ASSERT_GT(b.get(), 0);
  EXPECT_TRUE(is_nonblocking(b.get()));
  // Port 0 asks for any free port, so the bound socket must show a real one.
  EXPECT_GT(local_port(b.get()), 0);
}

TEST(Create, BindFailuresCloseTheSocket) {
  Fd u(UdpOpenAndBind(0));
  Fd t(TcpOpenAndBind(0));
  ASSERT_GT(u.get(), 0);
  ASSERT_GT(t.get(), 0);
  // Taken while u and t are open, so any number the failing calls below leave open would change
  // it.
  const int free_before = lowest_free_fd();
  // The port is held by u, so the bind fails; the call returns 0 and must close the socket it had
  // made.
  EXPECT_EQ(UdpOpenAndBind(local_port(u.get())), 0);
  EXPECT_EQ(TcpOpenAndBind(local_port(t.get())), 0);
  EXPECT_EQ(lowest_free_fd(), free_before);

  Fd plain(UdpOpen());
  // UdpBind works on the caller's socket and does not close it on failure: the next line binds the
  // same socket with success.
  EXPECT_EQ(UdpBind(plain.get(), local_port(u.get())), 0);
  EXPECT_EQ(UdpBind(plain.get(), 0), 1);
}

TEST(Create, Listen) {
  Fd t(TcpOpenAndBind(0));
  EXPECT_EQ(TcpListen(t.get(), 5), 1);
  Fd u(UdpOpen());
  // A datagram socket cannot listen, so the system call's refusal comes back as 0.
  EXPECT_EQ(TcpListen(u.get(), 5), 0);
  EXPECT_EQ(TcpListen(-1, 5), 0);
}

// ---------------------------------------------------------------- options

TEST(Options, TcpSetAlive) {
  Fd t(socket(AF_INET, SOCK_STREAM, 0));
  // Here 0 is success and -1 failure, the reverse of calls such as TcpListen, where 1 is success.
  EXPECT_EQ(TcpSetAlive(t.get()), 0);
  expect_keepalive(t.get(), "TcpSetAlive");
  // The TCP options do not exist on a datagram socket.
  Fd u(socket(AF_INET, SOCK_DGRAM, 0));
  EXPECT_EQ(TcpSetAlive(u.get()), -1);
  EXPECT_EQ(TcpSetAlive(-1), -1);
}

TEST(Options, NonBlockAndSendBuffer) {
  Fd t(socket(AF_INET, SOCK_STREAM, 0));
  // The socket comes from a plain socket call and blocks at first, so the change below is the work
  // of SetSockNoBlock.
  EXPECT_FALSE(is_nonblocking(t.get()));
  EXPECT_EQ(SetSockNoBlock(t.get()), 0);
  EXPECT_TRUE(is_nonblocking(t.get()));
  // This call reports failure as 1, not as -1.
  EXPECT_EQ(SetSockNoBlock(-1), 1);

  EXPECT_EQ(SetSockSendbuf(t.get(), 250000), 0);
  // SetSockSendbuf also switches off the delay of small packets, besides setting the size.
  EXPECT_NE(get_int_opt(t.get(), IPPROTO_TCP, TCP_NODELAY), 0);
  // Linux reads back twice the size it set, so the check is a lower bound and not an equality.
  EXPECT_GE(get_int_opt(t.get(), SOL_SOCKET, SO_SNDBUF), 250000);
  EXPECT_EQ(SetSockSendbuf(-1, 1000), -1);
}

TEST(Options, AddressReuse) {
  // 0 and negative numbers are refused before any socket is touched; 1 is success for this call.
  EXPECT_EQ(TcpSetReuseAddr(0), 0);
  EXPECT_EQ(TcpSetReuseAddr(-3), 0);
  Fd t(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(TcpSetReuseAddr(t.get()), 1);
  EXPECT_NE(get_int_opt(t.get(), SOL_SOCKET, SO_REUSEADDR), 0);

  Fd u(socket(AF_INET, SOCK_DGRAM, 0));
  p2ptest::OutputCapture capture;
  // For SetSockReuse 0 is success and -1 failure, and a success prints nothing.
  EXPECT_EQ(SetSockReuse(u.get()), 0);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_NE(get_int_opt(u.get(), SOL_SOCKET, SO_REUSEADDR), 0);

  p2ptest::OutputCapture capture2;
  int bad = lowest_free_fd();  // after the capture opened its own file
  EXPECT_EQ(SetSockReuse(bad), -1);
  std::string out = capture2.Stop();
  // The prefix of a log line can vary, so the end of the output is compared and, of the start,
  // just the opening bracket.
  std::string tail = "set socket reuse error value : " + std::to_string(EBADF) + "\n";
  // An ASSERT, because substr with the difference of the sizes and out[0] need an output at least
  // this long.
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  EXPECT_EQ(out[0], '[') << "the line starts with the log-line prefix: " << out;
}

// ---------------------------------------------------------------- accept

TEST(Accept, TimeOutWithNothingPending) {
  int port;
  Fd l = listener(&port);
  // The preset text and -7 show whether the call writes its outputs; on a time-out both must stay.
  char ip[16] = "untouched";
  int p = -7;
  int64_t t0 = MonoMs();
  EXPECT_EQ(TcpAcceptTimeOut(l.get(), ip, &p, 80), 0);
  EXPECT_GE(MonoMs() - t0, 79);
  EXPECT_STREQ(ip, "untouched");
  EXPECT_EQ(p, -7);
  EXPECT_EQ(TcpAcceptTimeOut(l.get(), ip, &p, 0), 0);
}

// The timed accept puts keepalive on the listener, not on the socket it returns, and on Linux an
// accepted socket takes these options from its listener. So two connections are needed: the first
// to bring the options onto the plain listener, the second to show that they are inherited.
TEST(Accept, AcceptedConnectionsInheritTheListenersKeepalive) {
  int port;
  Fd l = listener(&port);  // plain socket: no keepalive yet
  EXPECT_EQ(get_int_opt(l.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

  Fd c1(TcpOpen());
  ASSERT_EQ(TcpConnectTimeOut(c1.get(), "127.0.0.1", port, 5000), 1);
  char ip[16] = "";
  int p = 0;
  Fd a1(TcpAcceptTimeOut(l.get(), ip, &p, 5000));
  ASSERT_GT(a1.get(), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(p, local_port(c1.get()));
  // The accept applied keepalive to the listening socket...
  expect_keepalive(l.get(), "listening socket after an accept");
  // ...and the platform's blocking mode is left on the accepted socket.
  EXPECT_FALSE(is_nonblocking(a1.get()));

  // Connections accepted from now on inherit the settings.
  Fd c2(TcpOpen());
  ASSERT_EQ(TcpConnectTimeOut(c2.get(), "127.0.0.1", port, 5000), 1);
  Fd a2(TcpAcceptTimeOut(l.get(), ip, &p, 5000));
  ASSERT_GT(a2.get(), 0);
  expect_keepalive(a2.get(), "accepted socket");
  EXPECT_EQ(p, local_port(c2.get()));
}

// TcpOpenAndBind sets keepalive before the listen, so here the first accepted connection has it
// already.
TEST(Accept, ListenerFromTheLibraryGivesKeepaliveFromTheFirstConnection) {
  Fd l(TcpOpenAndBind(0));
  ASSERT_GT(l.get(), 0);
  ASSERT_EQ(TcpListen(l.get(), 8), 1);
  Fd c(TcpOpen());
  ASSERT_EQ(TcpConnectTimeOut(c.get(), "127.0.0.1", local_port(l.get()), 5000), 1);
  char ip[16];
  int p;
  Fd a(TcpAcceptTimeOut(l.get(), ip, &p, 5000));
  ASSERT_GT(a.get(), 0);
  expect_keepalive(a.get(), "first accepted socket");
}

TEST(Accept, NonBlockingListenerWithNothingPending) {
  Fd l(TcpOpenAndBind(0));
  ASSERT_EQ(TcpListen(l.get(), 8), 1);
  char ip[16] = "untouched";
  int p = -7;
  // TcpAccept does not wait. With nothing pending it returns 0 and leaves the outputs alone.
  EXPECT_EQ(TcpAccept(l.get(), ip, &p), 0);
  EXPECT_STREQ(ip, "untouched");

  Fd c(TcpOpen());
  ASSERT_EQ(TcpConnectTimeOut(c.get(), "127.0.0.1", local_port(l.get()), 5000), 1);
  // The client can see its connection complete slightly before the listener is readable, so the
  // test waits before the call that does not.
  ASSERT_TRUE(wait_fd(l.get(), POLLIN, 5000));
  Fd a(TcpAccept(l.get(), ip, &p));
  EXPECT_GT(a.get(), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(p, local_port(c.get()));
  expect_keepalive(l.get(), "listener after TcpAccept");
}

// ---------------------------------------------------------------- connect

TEST(Connect, TimeOutConnectsAndLeavesTheSocketNonBlocking) {
  int port;
  Fd l = listener(&port);
  // Starts as a blocking socket, so the non-blocking state found after the connect comes from
  // TcpConnectTimeOut.
  Fd s(socket(AF_INET, SOCK_STREAM, 0));
  ASSERT_FALSE(is_nonblocking(s.get()));
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "127.0.0.1", port, 5000), 1);
  EXPECT_TRUE(is_nonblocking(s.get()));
  Fd a(accept_within(l.get(), 5000));
  EXPECT_GT(a.get(), 0);

  Fd o(TcpOpenConnectTimeOut("127.0.0.1", port, 5000));
  ASSERT_GT(o.get(), 0);
  EXPECT_TRUE(is_nonblocking(o.get()));
  expect_keepalive(o.get(), "TcpOpenConnectTimeOut");
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  // getpeername succeeds for a connected socket and fails otherwise, which makes it an independent
  // check of the returned descriptor.
  EXPECT_EQ(getpeername(o.get(), (sockaddr *)&peer, &pl), 0);
  EXPECT_EQ(ntohs(peer.sin_port), port);
}

TEST(Connect, RefusedGivesZeroBeforeTheDeadline) {
  int port;
  Fd r = refusing_port(&port);
  Fd s(TcpOpen());
  int64_t t0 = MonoMs();
  // The limit is 20 seconds but the refusal comes at once; the call must notice it and not sit out
  // the time.
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "127.0.0.1", port, 20000), 0);
  EXPECT_LT(MonoMs() - t0, ScaledMs(10000));
  // F_GETFD fails on a closed number, so a result above -1 shows that the caller still owns an
  // open socket.
  EXPECT_GT(fcntl(s.get(), F_GETFD), -1) << "a socket passed in is never closed";

  const int free_before = lowest_free_fd();
  t0 = MonoMs();
  EXPECT_EQ(TcpOpenConnectTimeOut("127.0.0.1", port, 20000), 0);
  EXPECT_LT(MonoMs() - t0, ScaledMs(10000));
  // Unlike the call above, this one made the socket itself and returns no descriptor to close.
  EXPECT_EQ(lowest_free_fd(), free_before) << "TcpOpenConnectTimeOut closes its socket";
}

TEST(Connect, ImmediateFailureOfConnectFailsAtOnce) {
  P2P_REQUIRE_NETNS();
  // No route in the namespace: connect() fails with ENETUNREACH itself. A
  // socket whose connect() failed like this reads writable with no pending
  // error, so it must never be taken for a connected one.
  const int free_before = lowest_free_fd();
  int64_t t0 = MonoMs();
  EXPECT_EQ(TcpOpenConnectTimeOut("10.255.255.1", 80, 20000), 0);
  // Well under the 20 second limit: a failure of connect itself must not be followed by a wait.
  EXPECT_LT(MonoMs() - t0, ScaledMs(10000));
  EXPECT_EQ(lowest_free_fd(), free_before);

  Fd s(TcpOpen());
  t0 = MonoMs();
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "10.255.255.1", 80, 20000), 0);
  EXPECT_LT(MonoMs() - t0, ScaledMs(10000));
  EXPECT_NE(TcpInquiry(s.get()), 1);

  Fd n(TcpOpen());
  EXPECT_EQ(TcpConnectNoBlockNoDNS(n.get(), "10.255.255.1", 80), 0);
  EXPECT_EQ(TcpInquiry(n.get()), 0);
  // Asked twice, because a first look can clear a pending error and the second must not read that
  // as connected.
  EXPECT_EQ(TcpInquiry(n.get()), 0);
}

TEST(Connect, ZeroTimeOutGivesZeroAfterStartingTheConnect) {
  int port;
  Fd l = listener(&port);
  Fd s(TcpOpen());
  // 0 means "not connected within the time", not "nothing happened": the handshake goes on in the
  // kernel.
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "127.0.0.1", port, 0), 0);
  // The connect was started: the listener gets it.
  Fd a(accept_within(l.get(), 5000));
  EXPECT_GT(a.get(), 0);
  // By now the socket may be connected, yet a negative time still gives 0.
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "127.0.0.1", port, -5), 0);

  const int free_before = lowest_free_fd();
  // The socket made inside is closed although its connect was started.
  EXPECT_EQ(TcpOpenConnectTimeOut("127.0.0.1", port, 0), 0);
  EXPECT_EQ(lowest_free_fd(), free_before);
}

// A listener whose accept queue is full drops further SYNs: a connect to it
// stays under way until the queue has room again.
struct FullBacklog {
  int port = 0;
  Fd l, queued;
  FullBacklog() {
    // On Linux a backlog of 0 still admits one finished connection to the queue.
    l = listener(&port, 0);
    // This connection takes that single place and stays there, never accepted, so the next one has
    // to wait.
    queued.reset(TcpOpen());
    EXPECT_EQ(TcpConnectTimeOut(queued.get(), "127.0.0.1", port, 5000), 1);
  }
};

TEST(Connect, TimeOutWhileTheConnectIsUnderWay) {
  FullBacklog fb;
  Fd s(TcpOpen());
  int64_t t0 = MonoMs();
  EXPECT_EQ(TcpConnectTimeOut(s.get(), "127.0.0.1", fb.port, 150), 0);
  int64_t took = MonoMs() - t0;
  EXPECT_GE(took, 149);
  // The upper bound, scaled for slow machines, shows that the limit of 150 ms and not the kernel's
  // much longer connect time-out ended the call.
  EXPECT_LT(took, ScaledMs(10000));

  const int free_before = lowest_free_fd();
  t0 = MonoMs();
  EXPECT_EQ(TcpOpenConnectTimeOut("127.0.0.1", fb.port, 150), 0);
  EXPECT_GE(MonoMs() - t0, 149);
  EXPECT_EQ(lowest_free_fd(), free_before);
}

TEST(Connect, UnderWayThenConnected) {
  FullBacklog fb;
  // Written by the thread and read after the join; -1 would mean that the call never returned.
  std::atomic<int> result{-1};
  std::thread t([&] { result = TcpOpenConnectTimeOut("127.0.0.1", fb.port, 20000); });
  // Gives the thread time to start its connect and meet the full queue before room is made.
  usleep(200000);
  // Make room: the retransmitted SYN then gets through.
  Fd first(accept_within(fb.l.get(), 5000));
  EXPECT_GT(first.get(), 0);
  t.join();
  Fd s(result);
  ASSERT_GT(s.get(), 0);
  // The first accept took the connection that filled the queue; this one takes the connection that
  // had been waiting.
  Fd second(accept_within(fb.l.get(), 5000));
  EXPECT_GT(second.get(), 0);
}

// 1 means that the connect is done or under way, so it says nothing yet about success; TcpInquiry
// is the call that tells.
TEST(Connect, NoBlockVariants) {
  int port;
  Fd l = listener(&port);
  Fd a(socket(AF_INET, SOCK_STREAM, 0));
  int keep = fcntl(a.get(), F_GETFL);
  EXPECT_EQ(TcpConnectNoBlockNoDNS(a.get(), "127.0.0.1", port), 1);
  // The mask leaves just a flag that was off before and is on now, so the check proves that the
  // call itself made the socket non-blocking.
  EXPECT_EQ(fcntl(a.get(), F_GETFL) & ~keep & O_NONBLOCK, O_NONBLOCK);
  Fd b(TcpOpen());
  EXPECT_EQ(TcpConnectNoBlock(b.get(), "127.0.0.1", port), 1);
  EXPECT_TRUE(is_nonblocking(b.get()));

  Fd c(TcpOpen());
  // The NoDNS variant takes dotted addresses and refuses other text or null with 0 instead of
  // looking it up.
  EXPECT_EQ(TcpConnectNoBlockNoDNS(c.get(), "not an address", port), 0);
  EXPECT_EQ(TcpConnectNoBlockNoDNS(c.get(), nullptr, port), 0);
  EXPECT_EQ(TcpConnectNoBlock(c.get(), "0.0.0.0", port), 0);
}

// The call waits for the result, 1 or 0, but the socket is non-blocking afterwards in both cases.
// A caller that goes on to use plain recv must expect EAGAIN.
TEST(Connect, BlockingConnectLeavesTheSocketNonBlocking) {
  int port;
  Fd l = listener(&port);
  Fd a(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(TcpConnect(a.get(), "127.0.0.1", port), 1);
  EXPECT_TRUE(is_nonblocking(a.get()));
  sockaddr_in peer{};
  socklen_t pl = sizeof peer;
  EXPECT_EQ(getpeername(a.get(), (sockaddr *)&peer, &pl), 0);

  int rport;
  Fd r = refusing_port(&rport);
  Fd b(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_EQ(TcpConnect(b.get(), "127.0.0.1", rport), 0);
  EXPECT_TRUE(is_nonblocking(b.get()));
}

TEST(Connect, OpenConnectTakesOnlyAnImmediateConnection) {
  int port;
  Fd l = listener(&port);
  const int free_before = lowest_free_fd();
  // On failure this holds 0, which Fd never closes.
  Fd s(TcpOpenConnect("127.0.0.1", port));
  // A non-blocking connect on loopback may finish at once or still be under way, depending on the
  // system. Both branches are valid, so each has its own check.
  if (s.get() > 0) {
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    EXPECT_EQ(getpeername(s.get(), (sockaddr *)&peer, &pl), 0);
  } else {
    EXPECT_EQ(lowest_free_fd(), free_before) << "a connection in progress is closed";
  }
  // Measured anew, because s may have taken a number since the first measurement.
  const int free_now = lowest_free_fd();
  EXPECT_EQ(TcpOpenConnect(nullptr, port), 0);
  EXPECT_EQ(lowest_free_fd(), free_now);
}

// ---------------------------------------------------------------- TcpInquiry

TEST(Inquiry, NotWritableYetThenConnected) {
  FullBacklog fb;
  Fd s(TcpOpen());
  ASSERT_EQ(TcpConnectNoBlockNoDNS(s.get(), "127.0.0.1", fb.port), 1);
  // 255 is the answer while the connect is still under way; 1 is connected and 0 failed.
  EXPECT_EQ(TcpInquiry(s.get()), 255);
  usleep(50000);
  // Asked again after a pause: looking must not change the state of a connect that is still
  // waiting.
  EXPECT_EQ(TcpInquiry(s.get()), 255);
  Fd first(accept_within(fb.l.get(), 5000));
  ASSERT_GT(first.get(), 0);
  int r = 255;
  // The lambda stores each answer in r, so the last one can still be checked when the wait runs
  // out.
  WaitUntil([&] { return (r = TcpInquiry(s.get())) != 255; }, 15000, 20);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(TcpInquiry(s.get()), 1);
}

TEST(Inquiry, PlainLoopbackConnect) {
  int port;
  Fd l = listener(&port);
  Fd s(TcpOpen());
  ASSERT_EQ(TcpConnectNoBlockNoDNS(s.get(), "127.0.0.1", port), 1);
  int r = TcpInquiry(s.get());
  // The handshake may or may not be over at this moment; just a 0 would be wrong.
  EXPECT_TRUE(r == 255 || r == 1) << r;
  WaitUntil([&] { return (r = TcpInquiry(s.get())) != 255; }, 5000, 2);
  EXPECT_EQ(r, 1);
}

// Reading SO_ERROR also clears it, so a refused socket looks free of errors at the second look.
// The answer must stay 0 then, or a caller that polls twice would start to send on a dead socket.
TEST(Inquiry, RefusedConnectNeverReadsConnected) {
  int port;
  Fd rp = refusing_port(&port);
  Fd s(TcpOpen());
  ASSERT_EQ(TcpConnectNoBlockNoDNS(s.get(), "127.0.0.1", port), 1);
  int r = 255;
  WaitUntil([&] { return (r = TcpInquiry(s.get())) != 255; }, 5000, 2);
  EXPECT_EQ(r, 0) << "the first look reads and clears the pending error";
  // Later looks find no pending error on a writable socket; still not 1.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(TcpInquiry(s.get()), 0) << i;
}

TEST(Inquiry, SocketsThatAreNotConnecting) {
  EXPECT_EQ(TcpInquiry(0), 0);
  EXPECT_EQ(TcpInquiry(-1), 0);
  Fd never(TcpOpen());
  // A socket that never tried to connect may give 0 or 255, but never 1.
  EXPECT_NE(TcpInquiry(never.get()), 1);
  Fd high(TcpOpen());
  int port;
  Fd l = listener(&port);
  MOVE_HIGH_OR_SKIP(high);
  ASSERT_EQ(TcpConnectNoBlockNoDNS(high.get(), "127.0.0.1", port), 1);
  int r = 255;
  WaitUntil([&] { return (r = TcpInquiry(high.get())) != 255; }, 5000, 2);
  EXPECT_EQ(r, 1);
}

// ---------------------------------------------------------------- send / recv

TEST(Send, SingleNonBlockingSend) {
  // Small buffers on both sides, so that the send path fills up quickly further down.
  Conn c = connect_pair(4096, 4096);
  // A length of 0 or less returns 0, the same value as a broken connection, so callers have to
  // know their own length to tell the two apart.
  EXPECT_EQ(kesTcpSend(c.client.get(), "abc", 0), 0);
  EXPECT_EQ(kesTcpSend(c.client.get(), "abc", -1), 0);
  EXPECT_EQ(kesTcpSend(c.client.get(), "abcd", 4), 4);
  char buf[8];
  ASSERT_TRUE(wait_fd(c.server.get(), POLLIN, 5000));
  EXPECT_EQ(recv(c.server.get(), buf, sizeof buf, 0), 4);
  fill_send_buffer(c.client.get());
  // The three results of a single send: a byte count, -1 when the buffer is full and a retry makes
  // sense, 0 when the connection or descriptor is unusable.
  EXPECT_EQ(kesTcpSend(c.client.get(), "abcd", 4), -1) << "would block";
  EXPECT_EQ(kesTcpSend(lowest_free_fd(), "abcd", 4), 0) << "bad descriptor";
}

TEST(Send, SingleSendAfterReset) {
  Conn c = connect_pair();
  close_with_reset(c.server);
  await_reset(c.client.get());
  // The first send meets the pending reset and the second finds the connection closed (EPIPE).
  // Both give 0, so a caller that tries once more still sees the end.
  EXPECT_EQ(kesTcpSend(c.client.get(), "abcd", 4), 0);
  EXPECT_EQ(kesTcpSend(c.client.get(), "abcd", 4), 0);
}

TEST(Send, TimedSend) {
  Conn c = connect_pair(4096, 4096);
  // len 0 does not touch the socket.
  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", 0, 1000), 0);
  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", -2, 1000), 0);
  // Nothing arrived, which shows that the calls with length 0 and -2 sent no byte.
  EXPECT_FALSE(wait_fd(c.server.get(), POLLIN, 50));
  EXPECT_EQ(TcpSendTimeOut(0, "xyz", 3, 10), 0);
  EXPECT_EQ(TcpSendTimeOut(-1, "xyz", 3, 10), 0);

  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", 3, 1000), 3);
  char buf[8];
  ASSERT_TRUE(wait_fd(c.server.get(), POLLIN, 5000));
  EXPECT_EQ(recv(c.server.get(), buf, sizeof buf, 0), 3);

  fill_send_buffer(c.client.get());
  int64_t t0 = MonoMs();
  // -1 means that no room came in time and the connection is still good; 0 is kept for errors and
  // unusable arguments.
  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", 3, 60), -1);
  EXPECT_GE(MonoMs() - t0, 59);
  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", 3, 0), -1);
}

TEST(Send, TimedSendWithAPendingError) {
  // Pair c loses its pending error to the check below and pair d keeps it, so the two cover a send
  // with the error pending and one after it was read.
  Conn c = connect_pair();
  close_with_reset(c.server);
  await_reset(c.client.get());
  EXPECT_NE(get_int_opt(c.client.get(), SOL_SOCKET, SO_ERROR), 0) << "set-up";
  // get_int_opt read and cleared it; make a second pair for the real check.
  Conn d = connect_pair();
  close_with_reset(d.server);
  await_reset(d.client.get());
  EXPECT_EQ(TcpSendTimeOut(d.client.get(), "xyz", 3, 1000), 0);
  // Once the error is read the send itself fails (EPIPE): still 0.
  EXPECT_EQ(TcpSendTimeOut(d.client.get(), "xyz", 3, 1000), 0);
  EXPECT_EQ(TcpSendTimeOut(c.client.get(), "xyz", 3, 1000), 0);
}

TEST(Recv, TimedReceiveResults) {
  Conn c = connect_pair();
  char buf[16];
  // A size of 0 or less returns at once with 0, without the 10 ms wait.
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, 0, 10), 0);
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, -1, 10), 0);
  EXPECT_EQ(TcpRecvTimeOut(0, buf, sizeof buf, 10), 0);
  int64_t t0 = MonoMs();
  // -1 is the time-out. It has to differ from 0, which stands for the peer's close, or a caller
  // would hang up on a slow peer.
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 70), -1) << "nothing in time";
  EXPECT_GE(MonoMs() - t0, 69);
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 0), -1);

  ASSERT_EQ(send(c.server.get(), "0123456789", 10, 0), 10);
  // A buffer of 4 takes the first 4 of the 10 bytes; the other 6 stay queued for the next call.
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, 4, 5000), 4);
  EXPECT_EQ(memcmp(buf, "0123", 4), 0);
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 5000), 6);
  EXPECT_EQ(memcmp(buf, "456789", 6), 0);

  c.server.reset();  // FIN
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 5000), 0) << "peer closed";
  // The end of the stream is lasting: a later call gives 0 again and does not wait for its
  // time-out.
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 5000), 0);
}

TEST(Recv, TimedReceiveWithAPendingError) {
  Conn c = connect_pair();
  close_with_reset(c.server);
  await_reset(c.client.get());
  char buf[16];
  // A reset counts as the end of the connection, so it gives 0 like an orderly close, not the -1
  // of a time-out.
  EXPECT_EQ(TcpRecvTimeOut(c.client.get(), buf, sizeof buf, 1000), 0);
}

TEST(Recv, PlainAndPeek) {
  Conn c = connect_pair();
  char buf[16];
  EXPECT_EQ(TcpRecv(c.client.get(), buf, 0), 0);
  EXPECT_EQ(TcpRecvPeek(c.client.get(), buf, 0), 0);
  EXPECT_EQ(TcpRecv(c.client.get(), buf, sizeof buf), -1);
  ASSERT_EQ(send(c.server.get(), "peekaboo", 8, 0), 8);
  // TcpRecv and TcpRecvPeek do not wait, so the bytes must have arrived before they are called.
  ASSERT_TRUE(wait_fd(c.client.get(), POLLIN, 5000));
  // Peeking leaves the bytes in the queue: 8 are seen, then 4 with a smaller buffer, and the
  // receive below still gets the full 8.
  EXPECT_EQ(TcpRecvPeek(c.client.get(), buf, sizeof buf), 8);
  EXPECT_EQ(TcpRecvPeek(c.client.get(), buf, 4), 4);
  EXPECT_EQ(TcpRecv(c.client.get(), buf, sizeof buf), 8);
  EXPECT_EQ(memcmp(buf, "peekaboo", 8), 0);
}

// ---------------------------------------------------------------- gather send

std::string read_exactly(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n && wait_fd(fd, POLLIN, 5000)) {
    // Asks for no more than is missing, so bytes beyond n stay in the socket. A time-out or close
    // returns what came so far, and the caller's comparison then fails.
    ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, (size_t)r);
  }
  return out;
}

TEST(DiscreteSend, TenNullTwenty) {
  Conn c = connect_pair();
  char a[10], b[20];
  memset(a, 'a', sizeof a);
  memset(b, 'b', sizeof b);
  // The middle piece has a length but no data. It is skipped and not counted, so the total is 10 +
  // 20 = 30 and not 37.
  DiscreteBuf pieces[3] = {{a, 10}, {nullptr, 7}, {b, 20}};
  // Values the call would never write: idx and off still at -9 afterwards mean that it did not
  // stop part-way.
  int total = -1, idx = -9, off = -9;
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), pieces, 3, &total, &idx, &off), 30);
  EXPECT_EQ(total, 30);
  EXPECT_EQ(idx, -9) << "written only on a stop";
  EXPECT_EQ(off, -9);
  EXPECT_EQ(read_exactly(c.server.get(), 30), std::string(10, 'a') + std::string(20, 'b'));
}

TEST(DiscreteSend, EmptyCallsAndSkippedPieces) {
  Conn c = connect_pair();
  char a[4] = {'w', 'x', 'y', 'z'};
  int total = -1, idx = -9, off = -9;
  // With no pieces the array may be null. The total is still written, as 0.
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), nullptr, 0, &total, &idx, &off), 0);
  EXPECT_EQ(total, 0);
  total = -1;
  DiscreteBuf one[1] = {{a, 4}};
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), one, -1, &total, &idx, &off), 0);
  EXPECT_EQ(total, 0);
  // Three kinds of skipped piece: data without length, neither, and length without data. Just the
  // last piece is sent.
  DiscreteBuf skipped[4] = {{a, 0}, {nullptr, 0}, {nullptr, 3}, {a, 4}};
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), skipped, 4, &total, &idx, &off), 4);
  EXPECT_EQ(total, 4);
  EXPECT_EQ(idx, -9);
  EXPECT_EQ(read_exactly(c.server.get(), 4), "wxyz");
}

TEST(DiscreteSend, ClosedConnectionEndsAtOnce) {
  Conn c = connect_pair();
  close_with_reset(c.server);
  await_reset(c.client.get());
  char a[10] = {0}, b[20] = {0};
  DiscreteBuf pieces[2] = {{a, 10}, {b, 20}};
  int total = -1, idx = -9, off = -9;
  // 0 alone is ambiguous, since a full send buffer gives it too; what differs is that idx and off
  // stay unwritten here.
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), pieces, 2, &total, &idx, &off), 0);
  EXPECT_EQ(idx, -9) << "a closed connection is told from a stop by the stop outputs";
  EXPECT_EQ(off, -9);
}

TEST(DiscreteSend, WouldBlockOnTheFirstPiece) {
  Conn c = connect_pair(4096, 4096);
  fill_send_buffer(c.client.get());
  char a[100], b[50];
  memset(a, 1, sizeof a);
  memset(b, 2, sizeof b);
  // The skipped piece in the middle adds nothing, so the total is 100 + 50 = 150 although no byte
  // went out.
  DiscreteBuf pieces[3] = {{a, 100}, {nullptr, 0}, {b, 50}};
  int total = -1, idx = -9, off = -9;
  EXPECT_EQ(TcpDiscreteSend(c.client.get(), pieces, 3, &total, &idx, &off), 0);
  EXPECT_EQ(total, 150) << "every piece is counted, also after the stop";
  // Position 0, offset 0: resume with the first byte of the first piece.
  EXPECT_EQ(idx, 0);
  EXPECT_EQ(off, 0);
}

// A peer that stops reading: the gather send stops part-way; resuming from
// the stop outputs delivers exactly the byte stream of the pieces.
TEST(DiscreteSend, PartialSendAndResume) {
  Conn c = connect_pair(4096, 4096);
  // The sizes mix tiny, empty and large pieces, 1055988 bytes in all, far beyond the 4096-byte
  // buffers asked for. This makes stops inside a piece likely. -1 marks the null piece.
  const int sizes[] = {1000, 0, 3000, 7, 20000, -1, 65536, 1, 150000, 4096, 300000, 12345,
                       500000, 3};
  const int n = (int)(sizeof sizes / sizeof sizes[0]);
  // Both vectors get their full size up front and never grow, so the pointers stored in pieces
  // stay valid.
  std::vector<std::string> bufs(n);
  std::vector<DiscreteBuf> pieces(n);
  std::string expected;
  int total_expected = 0;
  unsigned seed = 12345;
  for (int i = 0; i < n; ++i) {
    if (sizes[i] < 0) {  // a null piece with a length: skipped
      pieces[i] = {nullptr, 77};
      continue;
    }
    bufs[i].resize(sizes[i]);
    // A small generator with a fixed seed: unsigned arithmetic wraps without harm, and each run
    // sends the same bytes.
    for (char &ch : bufs[i]) ch = (char)((seed = seed * 1103515245u + 12345u) >> 16);
    pieces[i] = {sizes[i] ? &bufs[i][0] : nullptr, sizes[i]};
    // Points at the bytes of the first piece, which is filled by now; if the length 0 were
    // ignored, wrong bytes would enter the stream.
    if (sizes[i] == 0) pieces[i].data = &bufs[0][0];  // data but no length: skipped
    expected += bufs[i];
    total_expected += sizes[i];
  }

  // First call with nobody reading: must stop.
  int total = -1, idx = -9, off = -9;
  int sent = TcpDiscreteSend(c.client.get(), pieces.data(), n, &total, &idx, &off);
  EXPECT_EQ(total, total_expected);
  ASSERT_LT(sent, total_expected);
  ASSERT_GE(idx, 0);
  ASSERT_LT(idx, n);
  // A stop must name a piece that has something to send, never a skipped one.
  ASSERT_NE(pieces[idx].data, nullptr);
  EXPECT_GE(off, 0);
  EXPECT_LT(off, pieces[idx].len);
  // Sum of the pieces before the stop, without the skipped ones. A stop at idx 2 with off 500
  // means 1000 + 0 + 500 = 1500 bytes sent.
  int prefix = 0;
  for (int i = 0; i < idx; ++i)
    if (pieces[i].data && pieces[i].len) prefix += pieces[i].len;
  EXPECT_EQ(sent, prefix + off) << "the count is every byte before the stop";

  // Now read everything on a thread and resume until all went.
  std::string got;
  // got belongs to this thread until the join below. The server socket blocks, so the loop ends
  // when the client side is closed.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t r = recv(c.server.get(), buf, sizeof buf, 0);
      if (r <= 0) break;
      got.append(buf, (size_t)r);
    }
  });
  int done = sent;
  // The resume point in terms of the original pieces: the index of the piece and the bytes of it
  // that are already sent.
  int start = idx, start_off = off;
  int calls = 1;
  while (done < total_expected) {
    ASSERT_LT(calls, 100000);
    // A fresh copy from the resume point on, since its first piece is shortened next while the
    // originals must stay whole for later rounds.
    std::vector<DiscreteBuf> rest(pieces.begin() + start, pieces.end());
    // The piece at start is never a skipped one, as the checks on idx ensure, so moving its
    // pointer forward is valid.
    rest[0].data = (char *)rest[0].data + start_off;
    rest[0].len -= start_off;
    int remaining = total_expected - done;
    // Waits for room instead of spinning. Its result is not needed, since a call without progress
    // is handled like any other stop.
    qm_wait_fd(c.client.get(), POLLOUT, 5000);
    total = -1;
    idx = -9;
    off = -9;
    int r = TcpDiscreteSend(c.client.get(), rest.data(), (int)rest.size(), &total, &idx, &off);
    ++calls;
    // The total covers what this call was given, so it must equal the bytes still missing and not
    // the full size.
    ASSERT_EQ(total, remaining);
    ASSERT_GE(r, 0);
    ASSERT_LE(r, remaining);
    done += r;
    if (r == remaining) {
      EXPECT_EQ(idx, -9);
      break;
    }
    ASSERT_GE(idx, 0);
    ASSERT_NE(rest[idx].data, nullptr);
    ASSERT_LT(off, rest[idx].len);
    int pre = 0;
    for (int i = 0; i < idx; ++i)
      if (rest[i].data && rest[i].len) pre += rest[i].len;
    ASSERT_EQ(r, pre + off);
    // idx and off count from the shortened list. From piece 2 at offset 500, a stop at idx 0 with
    // off 300 gives piece 2 at 800, while a stop at idx 1 with off 10 gives piece 3 at 10. The old
    // offset counts just while the stop is in the same piece.
    start_off = (idx == 0 ? start_off : 0) + off;
    start += idx;
  }
  EXPECT_EQ(done, total_expected);
  EXPECT_GT(calls, 1);
  // Closing the client ends the reader's last recv with 0. Without it the join would wait for
  // ever.
  c.client.reset();
  reader.join();
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "byte stream differs";
}

// ---------------------------------------------------------------- datagrams

TEST(Udp, SendResults) {
  Fd rx(UdpOpenAndBind(0));
  Fd tx(UdpOpen());
  const int port = local_port(rx.get());
  // A length of 0 or less returns 0, and a null address gives -1.
  EXPECT_EQ(UdpSendto(tx.get(), "127.0.0.1", port, "x", 0), 0);
  EXPECT_EQ(UdpSendto(tx.get(), "127.0.0.1", port, "x", -1), 0);
  EXPECT_EQ(UdpSendto(tx.get(), nullptr, port, "x", 1), -1);
  EXPECT_EQ(UdpSendto(tx.get(), "127.0.0.1", port, "four", 4), 4);
  // This variant takes the address as a number in network byte order, but the port in host order.
  EXPECT_EQ(UdpSendtoV4(tx.get(), htonl(INADDR_LOOPBACK), port, "five!", 5), 5);
  EXPECT_EQ(UdpSendtoV4(tx.get(), htonl(INADDR_LOOPBACK), port, "five!", 0), 0);
  EXPECT_EQ(UdpSendto(lowest_free_fd(), "127.0.0.1", port, "x", 1), -1);
  char buf[16];
  char ip[16];
  int p;
  // The two datagrams come out in the order sent, with 4 and 5 bytes, so the refused calls put no
  // other data in front of them.
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 5000), 4);
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 5000), 5);
}

TEST(Udp, TimedReceive) {
  Fd rx(UdpOpenAndBind(0));
  Fd tx(UdpOpenAndBind(0));
  char buf[64];
  char ip[16] = "untouched";
  int p = -7;
  int64_t t0 = MonoMs();
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 0), 0);
  // The time allowed is generous because it only has to rule out a real wait.
  EXPECT_LT(MonoMs() - t0, ScaledMs(1000)) << "ms 0 does not wait";
  EXPECT_STREQ(ip, "untouched");
  EXPECT_EQ(p, -7);
  t0 = MonoMs();
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 60), 0);
  EXPECT_GE(MonoMs() - t0, 59);
  EXPECT_STREQ(ip, "untouched");
  // A buffer of size 0 gives 0 at once.
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, 0, 10), 0);

  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "datagram", 8), 8);
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 5000), 8);
  EXPECT_EQ(memcmp(buf, "datagram", 8), 0);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(p, local_port(tx.get()));

  // With ms 0 a datagram already waiting is still taken.
  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "now", 3), 3);
  ASSERT_TRUE(wait_fd(rx.get(), POLLIN, 5000));
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 0), 3);
}

TEST(Udp, EmptyDatagramGivesTheUnknownSender) {
  Fd rx(UdpOpenAndBind(0));
  Fd tx(UdpOpenAndBind(0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(local_port(rx.get()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Sent with plain sendto, because UdpSendto returns early for a length of 0.
  ASSERT_EQ(sendto(tx.get(), "", 0, 0, (sockaddr *)&to, sizeof to), 0);
  ASSERT_TRUE(wait_fd(rx.get(), POLLIN, 5000));
  char buf[16];
  char ip[16] = "untouched";
  int p = -7;
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 0), 0);
  EXPECT_STREQ(ip, "0.0.0.0");
  EXPECT_EQ(p, 0);

  // Before the deadline an empty datagram is passed over for the next one.
  ASSERT_EQ(sendto(tx.get(), "", 0, 0, (sockaddr *)&to, sizeof to), 0);
  // The real datagram arrives about 30 ms into the wait, so the call must have gone on waiting
  // after the empty one.
  std::thread later([&] {
    usleep(30000);
    UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "real", 4);
  });
  EXPECT_EQ(UdpRecvfromTimeOut(rx.get(), ip, &p, buf, sizeof buf, 5000), 4);
  // The thread uses tx and rx of this scope, so it must end before they are closed.
  later.join();
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(p, local_port(tx.get()));
}

TEST(Udp, ReceiveWithTheSendersAddressRecord) {
  Fd rx(UdpOpenAndBind(0));
  Fd tx(UdpOpenAndBind(0));
  char buf[32];
  sockaddr_in from{};
  int64_t t0 = MonoMs();
  EXPECT_EQ(UdpRecvfromBySockAddrTimeOut(rx.get(), &from, buf, sizeof buf, 50), 0);
  EXPECT_GE(MonoMs() - t0, 49);
  EXPECT_EQ(UdpRecvfromBySockAddrTimeOut(rx.get(), &from, buf, 0, 50), 0);
  // The variant without a time-out gives -1 when nothing is there, whereas the timed one above
  // gives 0.
  EXPECT_EQ(UdpRecvfromBySockAddr(rx.get(), &from, buf, sizeof buf), -1) << "nothing there";
  EXPECT_EQ(UdpRecvfromBySockAddr(rx.get(), &from, buf, 0), 0);

  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "record", 6), 6);
  EXPECT_EQ(UdpRecvfromBySockAddrTimeOut(rx.get(), &from, buf, sizeof buf, 5000), 6);
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(ntohs(from.sin_port), local_port(tx.get()));
  EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "plain", 5), 5);
  ASSERT_TRUE(wait_fd(rx.get(), POLLIN, 5000));
  EXPECT_EQ(UdpRecvfromBySockAddr(rx.get(), &from, buf, sizeof buf), 5);

  ASSERT_EQ(UdpSendto(tx.get(), "127.0.0.1", local_port(rx.get()), "nosender", 8), 8);
  ASSERT_TRUE(wait_fd(rx.get(), POLLIN, 5000));
  EXPECT_EQ(UdpRecvfrom(rx.get(), "10.0.0.1", 1, buf, sizeof buf), 8);
  EXPECT_EQ(UdpRecvfrom(rx.get(), nullptr, 0, buf, 0), 0);
  EXPECT_EQ(UdpRecvfrom(rx.get(), nullptr, 0, buf, sizeof buf), -1);
}

TEST(Udp, AddressRecordsAndBoundPorts) {
  sockaddr_in a;
  // Filled with 0xee first, so a field the call forgets to write cannot pass as zero.
  memset(&a, 0xee, sizeof a);
  uint32_t w = GetSockAddrByIPAndPort(&a, "192.168.10.20", 8080);
  // The returned word is the address in network byte order, the same value as in the record.
  EXPECT_EQ(w, inet_addr("192.168.10.20"));
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 8080);
  EXPECT_EQ(a.sin_addr.s_addr, w);
  const unsigned char zero[8] = {0};
  EXPECT_EQ(memcmp(a.sin_zero, zero, 8), 0);

  Fd u(UdpOpenAndBind(0));
  int port = -1;
  EXPECT_EQ(GetLocalBindPort(u.get(), &port), 1);
  EXPECT_EQ(port, local_port(u.get()));
  EXPECT_GT(port, 0);
  port = -1;
  EXPECT_EQ(GetLocalBindPort(lowest_free_fd(), &port), 0);
  // On failure the port output keeps its old value.
  EXPECT_EQ(port, -1);
}

// ---------------------------------------------------------------- resolving

struct DottedCase {
  const char *text;
};

class ResolveDotted : public testing::TestWithParam<DottedCase> {};

// Text that is already an address must come back unchanged, with the record filled in. Both
// resolver calls are checked to print nothing on success.
TEST_P(ResolveDotted, GivesTheSameTextWithoutAQuery) {
  const char *text = GetParam().text;
  char ip[16] = "";
  sockaddr_in a;
  memset(&a, 0xee, sizeof a);
  p2ptest::OutputCapture capture(STDERR_FILENO);
  EXPECT_EQ(GetDomainnameInfo(text, 4321, ip, &a), 1);
  EXPECT_EQ(capture.Stop(), "");
  EXPECT_STREQ(ip, text);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(ntohs(a.sin_port), 4321);
  EXPECT_EQ(a.sin_addr.s_addr, inet_addr(text));
  const unsigned char zero[8] = {0};
  EXPECT_EQ(memcmp(a.sin_zero, zero, 8), 0);

  char ip1[16] = "";
  sockaddr_in b{};
  p2ptest::OutputCapture capture2;
  EXPECT_EQ(GetDomainnameInfo1(text, 80, ip1, &b), 1);
  EXPECT_EQ(capture2.Stop(), "");
  EXPECT_STREQ(ip1, text);
  EXPECT_EQ(ntohs(b.sin_port), 80);
}

INSTANTIATE_TEST_SUITE_P(Table, ResolveDotted,
                         testing::Values(DottedCase{"127.0.0.1"}, DottedCase{"10.1.2.3"},
                                         DottedCase{"192.168.100.200"},
                                         DottedCase{"255.255.255.255"}, DottedCase{"1.0.0.0"}));

TEST(Resolve, AnyAddressIsAFailure) {
  char ip[16] = "untouched";
  sockaddr_in a{};
  EXPECT_EQ(GetDomainnameInfo("0.0.0.0", 80, ip, &a), 0);
  EXPECT_STREQ(ip, "untouched");
  p2ptest::OutputCapture capture;
  EXPECT_EQ(GetDomainnameInfo1("0.0.0.0", 80, ip, &a), 0);
  std::string out = capture.Stop();
  // The text holds 1465 here and 1455 for a name that does not resolve, so the two failures can be
  // told apart in the log.
  EXPECT_NE(out.find("GetDomainnameInfo1:1465: getaddrinfo: "), std::string::npos) << out;
  EXPECT_NE(out.find(" to 0.0.0.0\n\n"), std::string::npos) << out;
}

TEST(Resolve, NameThatDoesNotResolve) {
  // .invalid never resolves; inside the namespace no query can leave the
  // machine either.
  P2P_REQUIRE_NETNS();
  const char *host = "no-such-host.invalid";
  char ip[16] = "untouched";
  sockaddr_in a{};
  p2ptest::OutputCapture capture(STDERR_FILENO);
  EXPECT_EQ(GetDomainnameInfo(host, 80, ip, &a), 0);
  std::string err = capture.Stop();
  // rfind with position 0 tests for a prefix: the line on standard error has no log prefix,
  // whereas the other variant's line opens with a bracket.
  EXPECT_EQ(err.rfind("getaddrinfo: ", 0), 0u) << err;
  EXPECT_NE(err.find(std::string(" to ") + host + "\n"), std::string::npos) << err;
  EXPECT_STREQ(ip, "untouched");

  p2ptest::OutputCapture capture2;
  EXPECT_EQ(GetDomainnameInfo1(host, 80, ip, &a), 0);
  std::string out = capture2.Stop();
  EXPECT_EQ(out[0], '[') << out;
  EXPECT_NE(out.find("GetDomainnameInfo1:1455: getaddrinfo: "), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(" to ") + host + "\n\n"), std::string::npos) << out;

  // The connect calls fail the same way.
  Fd s(TcpOpen());
  // Keeps the resolver's messages of the failing calls out of the test output; their text was
  // checked above.
  p2ptest::OutputCapture capture3(STDERR_FILENO);
  EXPECT_EQ(TcpConnectTimeOut(s.get(), host, 80, 1000), 0);
  EXPECT_EQ(TcpConnectNoBlock(s.get(), host, 80), 0);
  EXPECT_EQ(TcpConnect(s.get(), host, 80), 0);
  // Measured while the capture is active, so a file it holds open does not count as a leak.
  const int free_before = lowest_free_fd();
  EXPECT_EQ(TcpOpenConnectTimeOut(host, 80, 1000), 0);
  EXPECT_EQ(lowest_free_fd(), free_before);
  capture3.Stop();
}

TEST(Resolve, NullHost) {
  char ip[16];
  sockaddr_in a{};
  p2ptest::OutputCapture capture(STDERR_FILENO);
  EXPECT_EQ(GetDomainnameInfo(nullptr, 80, ip, &a), 0);
  capture.Stop();
}

// ---------------------------------------------------------------- interface

class InterfaceName : public testing::Test {
 protected:
  // The interface name is shared by the whole process, so it is cleared before and after each
  // test. A name left behind would break NothingSetYet.
  void SetUp() override { qm_test_ifname_reset(); }
  void TearDown() override { qm_test_ifname_reset(); }
};

TEST_F(InterfaceName, NothingSetYet) {
  EXPECT_EQ(getlocalifname(), nullptr);
  char ip[16] = "untouched";
  EXPECT_EQ(GetLocalIPByName(ip), 0);
  EXPECT_STREQ(ip, "untouched");
  EXPECT_EQ(GetLocalSAddr(), 0u);
  Fd u(UdpOpen());
  // With no name set there is nothing to bind to, and the call reports -1.
  EXPECT_EQ(bindtoifname(u.get()), -1);
}

TEST_F(InterfaceName, LoopbackByName) {
  EXPECT_EQ(setlocalifname("lo"), 0);
  ASSERT_NE(getlocalifname(), nullptr);
  EXPECT_STREQ(getlocalifname(), "lo");
  char ip[16] = "";
  EXPECT_EQ(GetLocalIPByName(ip), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  // The address is returned as a number in network byte order; 0 is its "no address" answer.
  EXPECT_EQ(GetLocalSAddr(), htonl(INADDR_LOOPBACK));
}

TEST_F(InterfaceName, EmptyNameKeepsThePreviousOne) {
  setlocalifname("lo");
  // An empty or null name is accepted with 0 but changes nothing, so this call cannot be used to
  // clear the name.
  EXPECT_EQ(setlocalifname(""), 0);
  EXPECT_STREQ(getlocalifname(), "lo");
  EXPECT_EQ(setlocalifname(nullptr), 0);
  EXPECT_STREQ(getlocalifname(), "lo");
  char ip[16] = "";
  EXPECT_EQ(GetLocalIPByName(ip), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST_F(InterfaceName, LastNameWinsAndLongNamesAreCut) {
  setlocalifname("lo");
  setlocalifname("nosuch0");
  EXPECT_STREQ(getlocalifname(), "nosuch0");
  char ip[16] = "untouched";
  EXPECT_EQ(GetLocalIPByName(ip), 0);
  EXPECT_EQ(GetLocalSAddr(), 0u);
  // 40 characters are cut to 31, without an error from the call.
  std::string longname(40, 'n');
  setlocalifname(longname.c_str());
  EXPECT_EQ(std::string(getlocalifname()), std::string(31, 'n'));
  EXPECT_EQ(GetLocalIPByName(ip), 0);
}

TEST_F(InterfaceName, NamedInterfaceQuery) {
  char ip[16] = "";
  EXPECT_EQ(GetLocalIP2(ip, "lo"), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
  EXPECT_EQ(getlocalifname(), nullptr) << "the process-wide name is not touched";
  strcpy(ip, "untouched");
  EXPECT_EQ(GetLocalIP2(ip, "nosuch0"), 0);
  EXPECT_EQ(GetLocalIP2(ip, ""), 0);
  // An unknown, empty or null interface gives 0 and leaves the output buffer as it was.
  EXPECT_EQ(GetLocalIP2(ip, nullptr), 0);
  EXPECT_STREQ(ip, "untouched");
}

TEST_F(InterfaceName, QueriesShareOneSocket) {
  char ip[16];
  setlocalifname("lo");
  // Must come before the count below: the shared socket is made on the first query and would
  // otherwise look like a leak.
  GetLocalIP2(ip, "lo");  // the query socket exists from here on
  const int free_before = lowest_free_fd();
  // Three queries in each of 50 rounds; one socket left open by any of them would move the lowest
  // free number.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(GetLocalIP2(ip, "lo"), 1);
    EXPECT_EQ(GetLocalIPByName(ip), 1);
    EXPECT_NE(GetLocalSAddr(), 0u);
  }
  EXPECT_EQ(lowest_free_fd(), free_before);
}

TEST_F(InterfaceName, BindToDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "SO_BINDTODEVICE needs privileges on older kernels";
  Fd u(UdpOpen());
  EXPECT_EQ(SetSockBindToDevice(u.get(), "lo"), 0);
  Fd v(UdpOpen());
  // An interface that does not exist is the failing case, reported as -1.
  EXPECT_EQ(SetSockBindToDevice(v.get(), "nosuch0"), -1);
  setlocalifname("lo");
  Fd w(UdpOpen());
  EXPECT_EQ(bindtoifname(w.get()), 0);
  // Read back where the platform can (qemu-user does not pass this option's
  // getsockopt through).
  char dev[32] = "";
  socklen_t dl = sizeof dev;
  if (getsockopt(w.get(), SOL_SOCKET, SO_BINDTODEVICE, dev, &dl) == 0) {
    EXPECT_STREQ(dev, "lo");
  }
}

// ---------------------------------------------------------------- release

TEST(Release, SockCloseLocate) {
  struct Case {
    int value;
    int result;
  } kept[] = {{0, 0}, {-1, -1}, {-42, -42}};
  // Values of 0 and below count as "no socket": they are returned as they are and the variable is
  // not changed.
  for (const Case &c : kept) {
    int v = c.value;
    EXPECT_EQ(SockCloseLocate(&v, __func__, __LINE__), c.result);
    EXPECT_EQ(v, c.value);
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GT(fd, 0);
  // A copy, because the call sets the variable to 0 and the number is needed afterwards to prove
  // that it is closed.
  int v = fd;
  EXPECT_EQ(SockCloseLocate(&v, __func__, __LINE__), 0);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  // errno is read directly after the fcntl, before another call can change it.
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(SockCloseLocate(nullptr, nullptr, 0), 0);
}

TEST(Release, FreeBuffer) {
  void *p = malloc(32);
  freebuffer(&p, __func__, __LINE__);
  EXPECT_EQ(p, nullptr);
  // The first call set the pointer to null, which makes a second call on the same variable do
  // nothing.
  freebuffer(&p, __func__, __LINE__);
  EXPECT_EQ(p, nullptr);
  freebuffer(nullptr, nullptr, 0);
  char *typed = (char *)calloc(1, 10);
  QM_FREEBUFFER(typed);
  EXPECT_EQ(typed, nullptr);
}

TEST(Release, Hooks) {
  // Any positive number gives 1, even 1500, which need not be open: the answer depends on the sign
  // and not on the connection.
  for (int fd : {-5, -1, 0, 1, 3, 1500}) EXPECT_EQ(checttcpconnect(fd), fd > 0 ? 1 : 0);
  EXPECT_EQ(SockInit(7), 7);
  EXPECT_EQ(SockInit(0), 0);
  SockExit();
  const char *t = "cmd";
  // The same pointer comes back, not a copy, so there is nothing for the caller to free.
  EXPECT_EQ(GetLinuxCmdLineLog(t), t);
  EXPECT_EQ(GetLinuxCmdLineLog(nullptr), nullptr);
}

// ---------------------------------------------------------------- ICMP echo

// RFC 1071 over len bytes, words as they lie in memory.
uint16_t rfc1071(const unsigned char *p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    uint16_t w;
    // memcpy reads the word without asking for an even address, since the message may start
    // anywhere in the buffer.
    memcpy(&w, p + i, 2);
    sum += w;
  }
  if (len & 1) sum += p[len - 1];  // little-endian odd byte; unused below
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return (uint16_t)~sum;
}

TEST(Icmp, TheTestsOwnChecksumMatchesTheRfcExample) {
  // RFC 1071 section 3: 00 01 f2 03 f4 f5 f6 f7 sums to ddf2 (big-endian).
  const unsigned char b[8] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  uint16_t c = rfc1071(b, sizeof b);
  // The words were added as they lie in memory. Swapping the bytes of the result gives the
  // big-endian sum on either kind of machine, a property of this checksum.
  EXPECT_EQ(ntohs(c), (uint16_t)~0xddf2);
}

TEST(Icmp, BadArgumentsAndNothingPending) {
  Fd raw(RawOpen());
  if (raw.get() <= 0) GTEST_SKIP() << "raw sockets need privileges";
  EXPECT_TRUE(is_nonblocking(raw.get()));
  EXPECT_EQ(PingToIP(raw.get(), nullptr), 0);
  EXPECT_EQ(PingToIP(raw.get(), "not an address"), 0);
  char ip[16] = "untouched";
  // Drain anything (another test's echo), then nothing is pending.
  while (wait_fd(raw.get(), POLLIN, 0)) {
    char buf[256];
    if (recv(raw.get(), buf, sizeof buf, 0) <= 0) break;
  }
  int64_t t0 = MonoMs();
  // The call does not wait: with nothing pending it returns 0 and leaves the address alone.
  EXPECT_EQ(PingRecvFrom(raw.get(), ip), 0);
  EXPECT_LT(MonoMs() - t0, ScaledMs(1000));
  EXPECT_STREQ(ip, "untouched");
}

TEST(Icmp, EchoRequestAndReplyOnLoopback) {
  Fd raw(RawOpen());
  if (raw.get() <= 0) GTEST_SKIP() << "raw sockets need privileges";
  // A second raw socket sees every ICMP message on loopback, our request too.
  Fd capture(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  ASSERT_GT(capture.get(), 0);

  ASSERT_EQ(PingToIP(raw.get(), "127.0.0.1"), 1);

  // The request carries the low 16 bits of the process id, by which it is picked out among other
  // ICMP traffic.
  const uint16_t id = (uint16_t)(getpid() & 0xffff);
  bool seen_request = false;
  for (int64_t t0 = MonoMs(); !seen_request && MonoMs() - t0 < 5000;) {
    // Short waits inside a limit of 5 seconds, so that foreign messages can be passed over without
    // losing the overall deadline.
    if (!wait_fd(capture.get(), POLLIN, 100)) continue;
    unsigned char buf[256];
    ssize_t n = recv(capture.get(), buf, sizeof buf, 0);
    if (n <= 0) continue;
    // A raw socket delivers the IP header too. Its length is in the low 4 bits, counted in words
    // of 4 bytes: 5 gives 20.
    int ihl = (buf[0] & 0x0f) * 4;
    // An echo request has type 8, and the one looked for is 64 bytes long; with a 20-byte header
    // that makes 84 received bytes. The reply has another type and is skipped.
    if (n - ihl != 64 || buf[ihl] != 8) continue;
    const unsigned char *m = buf + ihl;
    uint16_t got_id;
    memcpy(&got_id, m + 4, 2);
    if (got_id != id) continue;  // host byte order, as stored
    seen_request = true;
    EXPECT_EQ(m[1], 0) << "code";
    EXPECT_EQ(m[6], 0) << "sequence";
    EXPECT_EQ(m[7], 0) << "sequence";
    for (int i = 8; i < 64; ++i) EXPECT_EQ(m[i], 0) << "payload byte " << i;
    // The checksum verifies: over the whole message it folds to zero...
    EXPECT_EQ(rfc1071(m, 64), 0);
    // ...and it is the checksum of the message with the field zeroed.
    unsigned char copy[64];
    memcpy(copy, m, 64);
    uint16_t field;
    memcpy(&field, copy + 2, 2);
    // The checksum is defined with its own field as zero, so the field is saved first and then
    // cleared.
    copy[2] = copy[3] = 0;
    EXPECT_EQ(field, rfc1071(copy, 64));
  }
  EXPECT_TRUE(seen_request);

  // The kernel answers; PingRecvFrom reads its own copy of the request (0) and
  // the reply (1).
  int r = 0;
  char ip[16] = "";
  // One read takes one message, and the first may be the copy of the request, so the call is
  // repeated until the reply gives 1.
  WaitUntil([&] { return (r = PingRecvFrom(raw.get(), ip)) == 1; }, 5000);
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(ip, "127.0.0.1");
}

TEST(Icmp, HighRawDescriptor) {
  Fd raw(RawOpen());
  if (raw.get() <= 0) GTEST_SKIP() << "raw sockets need privileges";
  // Moved before the ping, so both the send and the receive run on a number no fd_set can hold.
  MOVE_HIGH_OR_SKIP(raw);
  ASSERT_EQ(PingToIP(raw.get(), "127.0.0.1"), 1);
  int r = 0;
  char ip[16] = "";
  WaitUntil([&] { return (r = PingRecvFrom(raw.get(), ip)) == 1; }, 5000);
  EXPECT_EQ(r, 1);
}

}  // namespace
