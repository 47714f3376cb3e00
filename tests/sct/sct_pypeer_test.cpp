// The scripted Python peer (tools/sctpy/sct_peer.py, written from the wire
// format alone) against the real engine: a listener on loopback whose owner
// accepts every connection and echoes each message, driven case by case
// through the handshake validation table, then crafted ACKs and NAKs on
// connected sockets. After every case the listener must still be listening
// and a client of our own must connect to it and get a message of several
// packets echoed whole.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sct/sct.h"
#include "sct/sct_api.h"
#include "sct/sct_wire.h"
#include "tests/sct/sct_testkit.h"
#include "tests/support/wait.h"

using p2ptest::ScaledMs;
using p2ptest::WaitUntil;
using scttest::Bytes;

namespace {

int UdpOn(const char *ip, int *port_out) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = scttest::Addr(ip, 0);
  if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  *port_out = ntohs(a.sin_port);
  return fd;
}

int State(sctsockid id) {
  int v = -1;
  SCTGetOption(id, SCT_OPT_STATE, &v);
  return v;
}

// A listener whose owner accepts every connection and echoes what arrives.
// Its descriptor stays open after Stop: the closed sockets on it still send
// their shutdowns, so the owner closes it only once the engine stopped.
class EchoListener {
 public:
  ~EchoListener() { Stop(); }

  bool Start(int backlog, int pktsize = 0) {
    fd_ = UdpOn("127.0.0.1", &port_);
    id_ = SCTOpen();
    if (fd_ < 0 || id_ <= 0 || SCTBind(id_, fd_) != 1) return false;
    if (pktsize && SCTSetOption(id_, SCT_OPT_PKTSIZE, pktsize) != 1) return false;
    if (SCTListen(id_, backlog) != 1) return false;
    run_ = true;
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      run_ = false;
      thread_.join();
    }
    for (sctsockid &c : conns_) SCTClose(&c);
    conns_.clear();
    if (id_ > 0) SCTClose(&id_);
  }

  int fd() const { return fd_; }
  int port() const { return port_; }
  sctsockid id() const { return id_; }
  int accepted() const { return accepted_; }

 private:
  void Loop() {
    std::vector<uint8_t> buf(70000);
    while (run_) {
      sockaddr_in peer;
      int len = (int)sizeof peer;
      sctsockid n;
      while ((n = SCTAccept(id_, &peer, &len)) > 0) {
        conns_.push_back(n);
        ++accepted_;
      }
      bool busy = false;
      for (size_t i = 0; i < conns_.size();) {
        int r = SCTRecv(conns_[i], buf.data(), (int)buf.size());
        if (r > 0) {
          busy = true;
          SCTSendTimeOut(conns_[i], buf.data(), r, ScaledMs(2000));
        }
        if (r == 0) {
          SCTClose(&conns_[i]);
          conns_.erase(conns_.begin() + (long)i);
          continue;
        }
        ++i;
      }
      if (!busy) usleep(2000);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  sctsockid id_ = 0;
  std::vector<sctsockid> conns_;  // the echo thread's own
  std::atomic<bool> run_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// One line per case from the peer: {"case":"NAME","ok":true|false,...}.
struct PeerRun {
  int status = -1;
  std::vector<std::string> lines;

  std::string Line(const std::string &name) const {
    std::string head = "{\"case\":\"" + name + "\"";
    for (const std::string &l : lines)
      if (l.compare(0, head.size(), head) == 0) return l;
    return std::string();
  }
  bool Ok(const std::string &name) const {
    return Line(name).find("{\"case\":\"" + name + "\",\"ok\":true,") == 0;
  }
};

// Every run draws new socket IDs and initial sequence numbers (a client ID
// that is the peer of a live connection reaches that connection, not the
// listener).
PeerRun RunPeer(int port, const std::string &cases, const std::string &extra = "") {
  static int runs = 0;
  // The peer runs natively even when this test runs emulated; only the
  // listener side is slower, so the quiet period that stands for "no
  // answer" grows with the run's time scale, within bounds.
  int quiet = ScaledMs(1000);
  if (quiet > 2500) quiet = 2500;
  std::string cmd = std::string("python3 -B ") + P2P_SOURCE_DIR + "/tools/sctpy/sct_peer.py" +
                    " --target 127.0.0.1:" + std::to_string(port) + " --cases " + cases +
                    " --quiet-ms " + std::to_string(quiet) + " --timeout-ms " +
                    std::to_string(ScaledMs(5000)) + " --seed " + std::to_string(port * 1000 + ++runs) + " " +
                    extra + " 2>&1";
  PeerRun run;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return run;
  char line[65536];
  while (fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    run.lines.push_back(s);
  }
  int st = pclose(p);
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

class PyPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("python3 -c 'import hashlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
    ASSERT_EQ(startup(), 1);
    // A backlog that the cases' unconfirmed entries (30 s each) cannot fill.
    ASSERT_TRUE(l_.Start(64));
  }
  void TearDown() override {
    l_.Stop();
    cleanup();
    // Only now: a descriptor closed while an SCT socket still used it could
    // be reused under the engine by the next one opened.
    for (int fd : fds_) close(fd);
    if (l_.fd() >= 0) close(l_.fd());
  }

  // The listener still listens, and a client of ours connects and gets a
  // message of several packets echoed whole.
  void ExpectHealthy(const EchoListener &l) {
    EXPECT_EQ(State(l.id()), SCT_STATE_LISTENING);
    int cport = 0;
    int fd = UdpOn("127.0.0.1", &cport);
    ASSERT_GE(fd, 0);
    sctsockid c = SCTOpen();
    ASSERT_EQ(SCTBind(c, fd), 1);
    ASSERT_EQ(SCTConnectTimeOut(c, "127.0.0.1", l.port(), ScaledMs(5000)), 1);
    Bytes msg(5000);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = (uint8_t)(i * 13 + 7);
    EXPECT_EQ(SCTSendTimeOut(c, msg.data(), (int)msg.size(), ScaledMs(5000)), (int)msg.size());
    Bytes got(msg.size() + 100);
    int r = -1;
    WaitUntil([&] { return (r = SCTRecv(c, got.data(), (int)got.size())) != -1; }, 10000);
    EXPECT_EQ(r, (int)msg.size());
    if (r > 0) {
      got.resize((size_t)r);
      EXPECT_TRUE(got == msg);
    }
    SCTClose(&c);
    fds_.push_back(fd);
  }

  // Runs each case on its own, then checks the listener.
  void RunEach(const EchoListener &l, const std::vector<std::string> &cases,
               const std::string &extra = "") {
    for (const std::string &name : cases) {
      SCOPED_TRACE(name);
      PeerRun run = RunPeer(l.port(), name, extra);
      std::string all;
      for (const std::string &s : run.lines) all += s + "\n";
      EXPECT_TRUE(run.Ok(name)) << all;
      EXPECT_EQ(run.status, 0) << all;
      ExpectHealthy(l);
    }
  }

  EchoListener l_;
  std::vector<int> fds_;  // closed after the engine stopped
};

// Every row of the listener's validation table: requests refused without
// an answer, the smallest accepted ones, responses that must match the
// request and the cookie, repeats and handshakes aimed at sockets that are
// not connecting.
TEST_F(PyPeer, HandshakeValidationTable) {
  RunEach(l_, {"connect", "version_3", "version_5", "isn_zero", "mss_100", "window_10",
               "socket_id_zero", "cookie_nonzero", "request_type_0", "request_type_2",
               "destination_nonzero", "smallest_accepted", "response_without_request",
               "duplicate_request", "bad_cookie", "response_mismatch", "response_repeat",
               "request_after_connect", "handshake_to_connected", "mss_above"});
}

// The cookie: not the plain digest of the address (an independent MD5 in
// the peer says so), yet the right echo connects, a wrong one is dropped
// (bad_cookie above) and repeated requests get the same cookie.
TEST_F(PyPeer, CookieIsKeyedButStableWithinTheRun) {
  PeerRun run = RunPeer(l_.port(), "connect,duplicate_request");
  std::string line = run.Line("connect");
  EXPECT_TRUE(run.Ok("connect")) << line;
  EXPECT_NE(line.find("\"cookie_plain_form\":false"), std::string::npos) << line;
  EXPECT_TRUE(run.Ok("duplicate_request")) << run.Line("duplicate_request");
  // With the plain form required the peer must refuse it.
  PeerRun strict = RunPeer(l_.port(), "connect", "--check-cookie");
  EXPECT_FALSE(strict.Ok("connect")) << strict.Line("connect");
  EXPECT_NE(strict.status, 0);
  ExpectHealthy(l_);
}

// A listener with a smaller MSS (option 3 at 1447: MSS 1433) answers the
// smaller MSS, and a connection made that way carries messages.
TEST_F(PyPeer, ListenerWithASmallerMss) {
  EchoListener small;
  ASSERT_TRUE(small.Start(64, 1447));
  RunEach(small, {"connect", "mss_above", "messages"}, "--listener-mss 1433");
  small.Stop();
  fds_.push_back(small.fd());
}

// Connected sockets: messages both ways, across the sequence wrap, and the
// crafted control packets: a light ACK, ACKs naming packets never sent, a
// NAK naming a range beyond what was sent, a NAK for packets already freed,
// and a shutdown. The crafted ones that name what was never sent end only
// that connection.
TEST_F(PyPeer, ConnectedCasesAndCraftedControlPackets) {
  RunEach(l_, {"messages", "across_wrap", "receive", "light_ack", "ack_beyond", "ack_far_beyond",
               "nak_beyond", "nak_freed", "shutdown"});
}

// With its backlog's slots taken by pending first requests, a listener
// answers the next client nothing, while a pending client still connects.
TEST_F(PyPeer, BacklogFull) {
  EchoListener fresh;
  ASSERT_TRUE(fresh.Start(5));
  PeerRun run = RunPeer(fresh.port(), "backlog_full", "--backlog 5");
  std::string line = run.Line("backlog_full");
  EXPECT_TRUE(run.Ok("backlog_full")) << line;
  EXPECT_NE(line.find("\"pending_client_completes\":true"), std::string::npos) << line;
  fresh.Stop();
  fds_.push_back(fresh.fd());
  ExpectHealthy(l_);
}

// A client that starts its connect again under the same socket ID with a
// new initial sequence number before the first attempt completed connects
// with the new values, as a client repeating its request every 400 ms
// would, long before the old entry could expire.
TEST_F(PyPeer, RestartedConnectWithNewValuesConnects) {
  int cport = 0;
  int fd = UdpOn("127.0.0.1", &cport);
  ASSERT_GE(fd, 0);
  timeval tv{0, 50000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to = scttest::Addr("127.0.0.1", l_.port());
  const int32_t id = 0x2345678;
  // Sends h every 400 ms until a handshake of the wanted request type
  // comes back; its words, or nothing.
  auto exchange = [&](const sct_hs_fields &h, int32_t want) -> Bytes {
    uint8_t out[SCT_HANDSHAKE_SIZE];
    sct_build_handshake(out, &h);
    Bytes got;
    int64_t next = 0;
    WaitUntil(
        [&] {
          if (p2ptest::MonoMs() >= next) {
            sendto(fd, out, sizeof out, 0, (sockaddr *)&to, sizeof to);
            next = p2ptest::MonoMs() + 400;
          }
          uint8_t in[2048];
          ssize_t n = recv(fd, in, sizeof in, 0);
          if (n == SCT_HANDSHAKE_SIZE && (int32_t)sct_word(in, 3) == id &&
              (int32_t)sct_word(in, 9) == want) {
            got.assign(in, in + n);
            return true;
          }
          return false;
        },
        5000, 10);
    return got;
  };
  sct_hs_fields h{};
  h.isn = 1111;
  h.mss = 1476;
  h.window = 1000;
  h.reqtype = SCT_HS_REQUEST;
  h.sockid = id;
  h.ip_net = to.sin_addr.s_addr;
  ASSERT_FALSE(exchange(h, SCT_HS_REQUEST).empty());
  // The connect starts again: new initial sequence number and window.
  h.isn = 2222;
  h.window = 800;
  Bytes cookie = exchange(h, SCT_HS_REQUEST);
  ASSERT_FALSE(cookie.empty());
  h.reqtype = SCT_HS_RESPONSE;
  h.cookie = sct_word(cookie.data(), 11);
  Bytes fin = exchange(h, SCT_HS_RESPONSE);
  ASSERT_FALSE(fin.empty());
  EXPECT_EQ((int32_t)sct_word(fin.data(), 6), 2222);
  EXPECT_NE(sct_word(fin.data(), 10), 0u);
  EXPECT_TRUE(WaitUntil([&] { return l_.accepted() >= 1; }, 5000));
  fds_.push_back(fd);
  ExpectHealthy(l_);
}

}  // namespace
