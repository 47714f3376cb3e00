#include "tools/sctpeer/peer_channel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "sct/sct.h"
#include "sct/sct_api.h"
#include "tools/sctpeer/peer_msg.h"

namespace sctpeer {
namespace {

constexpr int kPayloadPerPacket = 1432;  // SCT payload per packet at the default MSS
// The SCT channel's pause between two tries of a call that could not be
// done yet: short after progress, growing while nothing happens, so that a
// flowing connection is served within a fraction of a packet interval and an
// idle one costs little CPU.
class Backoff {
 public:
  void Wait() {
    usleep(us_);
    if (us_ < 1000) us_ *= 2;
  }

 private:
  useconds_t us_ = 50;
};

std::string Errno(const std::string &what) { return what + ": " + strerror(errno); }

bool Address(const std::string &ip, int port, sockaddr_in *a) {
  memset(a, 0, sizeof *a);
  a->sin_family = AF_INET;
  a->sin_port = htons((uint16_t)port);
  return inet_pton(AF_INET, ip.c_str(), &a->sin_addr) == 1;
}

int MsLeft(int64_t deadline_ns) {
  int64_t left = (deadline_ns - NowNs()) / 1000000;
  return left <= 0 ? 0 : left > 100 ? 100 : (int)left;
}

// A descriptor of type bound to ip:port, or -1 with why.
int BoundSocket(int type, const std::string &ip, int port, int rcvbuf, std::string *why) {
  sockaddr_in a;
  if (!Address(ip, port, &a)) {
    *why = "not an IPv4 address: " + ip;
    return -1;
  }
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *why = Errno("socket");
    return -1;
  }
  int one = 1;
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0) {
    *why = Errno("bind " + ip + ":" + std::to_string(port));
    close(fd);
    return -1;
  }
  return fd;
}

// ------------------------------------------------------------------ SCT

int SctState(sctsockid id) {
  int st = 0;
  return SCTGetOption(id, SCT_OPT_STATE, &st) == 1 ? st : 0;
}

// Sets the send packet limit; the default limit needs no call (the
// transport refuses to set it explicitly).
bool SetSctSendPackets(sctsockid id, int packets, std::string *why) {
  int cur = 0;
  if (packets <= 0 || (SCTGetOption(id, SCT_OPT_SNDBUF, &cur) == 1 &&
                       cur == packets * kPayloadPerPacket))
    return true;
  if (SCTSetOption(id, SCT_OPT_SNDBUF, packets * kPayloadPerPacket) == 1) return true;
  *why = "the transport refuses a send buffer of " + std::to_string(packets) + " packets";
  return false;
}

class SctChannel : public Channel {
 public:
  SctChannel(int fd, sctsockid id, sctsockid listener) : fd_(fd), id_(id), listener_(listener) {}
  ~SctChannel() override {
    sctsockid listener = listener_;
    if (!closed_) {
      sctsockid id = id_;
      SCTClose(&id);
    }
    if (listener_) SCTClose(&listener_);
    // The engine reads the descriptor until its sockets are gone (the closed
    // one sends what is queued and its shutdown first): closing it earlier
    // would let the engine read whatever socket gets the number next.
    const int64_t end = NowNs() + 5 * 1000000000LL;
    int state = 0;
    for (sctsockid gone : {id_, listener}) {
      while (gone > 0 && SCTGetOption(gone, SCT_OPT_STATE, &state) == 1 && NowNs() < end)
        usleep(5000);
    }
    close(fd_);
  }

  int Send(uint8_t *msg, int len, bool stamp, int64_t deadline_ns) override {
    Backoff backoff;
    for (;;) {
      if (stamp) Restamp(msg, (uint64_t)NowNs());
      int r = SCTSend(id_, msg, len);
      if (r == len) return 1;
      if (r == SCT_MSG_TOO_LARGE) {
        why_ = "a message of " + std::to_string(len) +
               " bytes is larger than the peer's receive window";
        return -1;
      }
      if (r == 0) {
        why_ = "the connection is over (state " + std::to_string(SctState(id_)) + ")";
        return -1;
      }
      if (r > 0) {
        why_ = "the transport ran out of packet buffers after " + std::to_string(r) + " bytes";
        return -1;
      }
      if (NowNs() >= deadline_ns) return 0;
      backoff.Wait();
    }
  }

  int Recv(uint8_t *buf, int want, int64_t deadline_ns) override {
    Backoff backoff;
    for (;;) {
      int r = SCTRecv(id_, buf, want);
      if (r > 0) return r;
      if (r == 0) {
        why_ = "the connection is over (state " + std::to_string(SctState(id_)) + ")";
        return -1;
      }
      if (NowNs() >= deadline_ns) return 0;
      backoff.Wait();
    }
  }

  void AwaitPeerClose(int64_t deadline_ns) override {
    // The peer closes once it has our last message; its shutdown puts this
    // socket past the connected state.
    while (NowNs() < deadline_ns) {
      int st = SctState(id_);
      if (st == 0 || st > SCT_STATE_CONNECTED) return;
      usleep(5000);
    }
  }

  void Close(int64_t deadline_ns) override {
    // A closed connection first delivers what is queued and then sends its
    // shutdown; the socket stays visible under its old number until it has
    // done so, and the engine must run until then.
    // The number itself stays as it is: another thread may still be in a
    // call with it, which then sees the connection end.
    sctsockid id = id_;
    if (!closed_.exchange(true)) SCTClose(&id);
    while (NowNs() < deadline_ns) {
      int st = 0;
      if (SCTGetOption(id_, SCT_OPT_STATE, &st) != 1 || st == SCT_STATE_CLOSED) break;
      usleep(5000);
    }
  }

  int SendPackets() const override {
    int bytes = 0;
    return SCTGetOption(id_, SCT_OPT_SNDBUF, &bytes) == 1 ? bytes / kPayloadPerPacket : 0;
  }

 private:
  int fd_;
  const sctsockid id_;
  sctsockid listener_;
  std::atomic<bool> closed_{false};
};

std::unique_ptr<Channel> SctAccept(const ChannelConfig &cfg, const std::string &bind_ip, int port,
                                   int64_t deadline_ns, std::string *why) {
  int fd = BoundSocket(SOCK_DGRAM, bind_ip, port, cfg.rcvbuf_bytes, why);
  if (fd < 0) return nullptr;
  sctsockid l = SCTOpen();
  if (l <= 0 || SCTBind(l, fd) != 1 || !SetSctSendPackets(l, cfg.sndbuf_packets, why) ||
      SCTListen(l, 5) != 1) {
    if (why->empty()) *why = "cannot listen over SCT on " + bind_ip + ":" + std::to_string(port);
    if (l > 0) SCTClose(&l);
    close(fd);
    return nullptr;
  }
  for (;;) {
    sockaddr_in peer;
    int len = (int)sizeof peer;
    sctsockid s = SCTAccept(l, &peer, &len);
    if (s > 0) {
      std::unique_ptr<Channel> ch(new SctChannel(fd, s, l));
      if (!SetSctSendPackets(s, cfg.sndbuf_packets, why)) return nullptr;
      return ch;
    }
    if (s == 0 || NowNs() >= deadline_ns) {
      *why = s == 0 ? "the listening socket is gone" : "no connection before the time-out";
      SCTClose(&l);
      close(fd);
      return nullptr;
    }
    usleep(2000);
  }
}

std::unique_ptr<Channel> SctConnect(const ChannelConfig &cfg, const std::string &ip, int port,
                                    const std::string &bind_ip, int bind_port,
                                    int64_t deadline_ns, std::string *why) {
  int fd = BoundSocket(SOCK_DGRAM, bind_ip, bind_port, cfg.rcvbuf_bytes, why);
  if (fd < 0) return nullptr;
  // The handshake repeats its request every 400 ms and gives up after 30 s
  // of silence; a longer wait takes a new socket on the same descriptor.
  for (;;) {
    sctsockid c = SCTOpen();
    if (c <= 0 || SCTBind(c, fd) != 1 || !SetSctSendPackets(c, cfg.sndbuf_packets, why)) {
      if (why->empty()) *why = "cannot open an SCT socket";
      if (c > 0) SCTClose(&c);
      close(fd);
      return nullptr;
    }
    int ms = (int)std::min<int64_t>((deadline_ns - NowNs()) / 1000000, 25000);
    if (SCTConnectTimeOut(c, ip.c_str(), port, ms > 0 ? ms : 0) == 1)
      return std::unique_ptr<Channel>(new SctChannel(fd, c, 0));
    SCTClose(&c);
    if (NowNs() >= deadline_ns) {
      *why = "no SCT connection to " + ip + ":" + std::to_string(port) + " before the time-out";
      close(fd);
      return nullptr;
    }
  }
}

// ------------------------------------------------------------------ TCP

class TcpChannel : public Channel {
 public:
  explicit TcpChannel(int fd) : fd_(fd) {}
  ~TcpChannel() override {
    if (fd_ >= 0) close(fd_);
  }

  int Send(uint8_t *msg, int len, bool stamp, int64_t deadline_ns) override {
    if (stamp) Restamp(msg, (uint64_t)NowNs());
    int done = 0;
    while (done < len) {
      pollfd p = {fd_, POLLOUT, 0};
      int n = poll(&p, 1, MsLeft(deadline_ns));
      if (n == 0 && NowNs() >= deadline_ns) return 0;
      if (n <= 0) continue;
      ssize_t w = send(fd_, msg + done, (size_t)(len - done), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) {
        why_ = Errno("send");
        return -1;
      }
      done += (int)w;
    }
    return 1;
  }

  int Recv(uint8_t *buf, int want, int64_t deadline_ns) override {
    for (;;) {
      pollfd p = {fd_, POLLIN, 0};
      int n = poll(&p, 1, MsLeft(deadline_ns));
      if (n == 0 && NowNs() >= deadline_ns) return 0;
      if (n <= 0) continue;
      ssize_t r = recv(fd_, buf, (size_t)want, MSG_DONTWAIT);
      if (r > 0) return (int)r;
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      why_ = r == 0 ? "the peer closed the connection" : Errno("recv");
      return -1;
    }
  }

  void AwaitPeerClose(int64_t deadline_ns) override {
    shutdown(fd_, SHUT_WR);
    uint8_t buf[4096];
    while (Recv(buf, sizeof buf, deadline_ns) > 0) {
    }
  }

  // The descriptor stays open until the channel goes, so that another
  // thread still polling it never meets a number reused for something else.
  void Close(int64_t) override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
};

bool TuneTcp(int fd, const ChannelConfig &cfg, std::string *why) {
  int one = 1;
  // Latency is measured per message: no coalescing delay.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (cfg.sndbuf_packets > 0) {
    int bytes = cfg.sndbuf_packets * kPayloadPerPacket;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  if (!cfg.tcp_cc.empty() && setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cfg.tcp_cc.c_str(),
                                        (socklen_t)cfg.tcp_cc.size()) != 0) {
    *why = Errno("TCP congestion control " + cfg.tcp_cc);
    return false;
  }
  return true;
}

std::unique_ptr<Channel> TcpAccept(const ChannelConfig &cfg, const std::string &bind_ip, int port,
                                   int64_t deadline_ns, std::string *why) {
  int lfd = BoundSocket(SOCK_STREAM, bind_ip, port, cfg.rcvbuf_bytes, why);
  if (lfd < 0) return nullptr;
  if (listen(lfd, 1) != 0) {
    *why = Errno("listen");
    close(lfd);
    return nullptr;
  }
  for (;;) {
    pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, MsLeft(deadline_ns)) == 1) {
      int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        close(lfd);
        if (TuneTcp(fd, cfg, why)) return std::unique_ptr<Channel>(new TcpChannel(fd));
        close(fd);
        return nullptr;
      }
    }
    if (NowNs() >= deadline_ns) {
      *why = "no connection before the time-out";
      close(lfd);
      return nullptr;
    }
  }
}

std::unique_ptr<Channel> TcpConnect(const ChannelConfig &cfg, const std::string &ip, int port,
                                    const std::string &bind_ip, int bind_port,
                                    int64_t deadline_ns, std::string *why) {
  sockaddr_in to;
  if (!Address(ip, port, &to)) {
    *why = "not an IPv4 address: " + ip;
    return nullptr;
  }
  for (;;) {
    int fd = BoundSocket(SOCK_STREAM, bind_ip, bind_port, cfg.rcvbuf_bytes, why);
    if (fd < 0) return nullptr;
    if (!TuneTcp(fd, cfg, why)) {
      close(fd);
      return nullptr;
    }
    fcntl(fd, F_SETFL, O_NONBLOCK);
    int r = connect(fd, (sockaddr *)&to, sizeof to);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd p = {fd, POLLOUT, 0};
      while (poll(&p, 1, MsLeft(deadline_ns)) == 0 && NowNs() < deadline_ns) {
      }
      int err = ETIMEDOUT;
      socklen_t l = sizeof err;
      if (p.revents) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l);
      r = err == 0 ? 0 : -1;
      errno = err;
    }
    if (r == 0) return std::unique_ptr<Channel>(new TcpChannel(fd));
    *why = Errno("connect " + ip + ":" + std::to_string(port));
    close(fd);
    // Nobody listens yet: the peer may still be starting.
    if (NowNs() >= deadline_ns) return nullptr;
    usleep(100000);
  }
}

}  // namespace

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

std::unique_ptr<Channel> AcceptOne(const ChannelConfig &cfg, const std::string &bind_ip, int port,
                                   int64_t deadline_ns, std::string *why) {
  return cfg.tcp ? TcpAccept(cfg, bind_ip, port, deadline_ns, why)
                 : SctAccept(cfg, bind_ip, port, deadline_ns, why);
}

std::unique_ptr<Channel> ConnectTo(const ChannelConfig &cfg, const std::string &ip, int port,
                                   const std::string &bind_ip, int bind_port, int64_t deadline_ns,
                                   std::string *why) {
  return cfg.tcp ? TcpConnect(cfg, ip, port, bind_ip, bind_port, deadline_ns, why)
                 : SctConnect(cfg, ip, port, bind_ip, bind_port, deadline_ns, why);
}

SctEngine::SctEngine() { startup(); }
SctEngine::~SctEngine() { cleanup(); }

}  // namespace sctpeer
