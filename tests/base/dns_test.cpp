// The poll-driven DNS client against dnsmasq and against scripted servers,
// all on loopback addresses of the test's own network namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_dns.h"
#include "QMBase/qm_settings.h"
#include "QMBase/qm_socket.h"
#include "tests/support/netns.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Tests bind port 53 on these two addresses themselves, or let dnsmasq take the first, so at any
// moment one socket may own each.
const char kResolver1[] = "127.0.0.53";
const char kResolver2[] = "127.0.0.54";
const char kName[] = "cam.example.test";
// This is also the address that StartDnsmasq hands to dnsmasq for kName, so both groups of tests
// can compare against it. kBad marks data that must not get through: if it shows up in a result, a
// rejected reply was used.
const Bytes kGood = {127, 1, 2, 3};
const Bytes kBad = {127, 66, 66, 66};
const int kLongWaitMs = p2ptest::ScaledMs(5000);  // only ever reached when a test fails

sockaddr_in Addr(const char *ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

bool WaitReadable(int fd, int ms) {
  // poll gives 0 on a timeout and -1 on an error, and both count as not readable. With ms 0 the
  // call is a plain probe, which the tests use to see whether a datagram was consumed or left
  // queued.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t l = sizeof a;
  // The -1 cannot equal a port parsed from the kernel's table, so RxQueue simply finds no row when
  // this fails.
  if (getsockname(fd, (sockaddr *)&a, &l) != 0) return -1;
  return ntohs(a.sin_port);
}

// Receive memory the kernel holds for a UDP socket's queue (rx_queue of
// /proc/net/udp); it grows with every datagram queued. -1 when not found.
long RxQueue(int fd) {
  const int port = LocalPort(fd);
  FILE *f = std::fopen("/proc/net/udp", "r");
  if (!f) return -1;
  char line[512];
  long found = -1;
  if (!std::fgets(line, sizeof line, f)) line[0] = '\0';   // header
  while (found < 0 && std::fgets(line, sizeof line, f)) {
    unsigned lip, lport, rip, rport, st;
    unsigned long tx, rx;
    // Ports in this table are hexadecimal, hence %X, and %*d skips the slot number without
    // counting as a conversion, which leaves seven. Rows are matched by local port alone and the
    // first match ends the loop, so the socket asked about needs a port that no other UDP socket
    // in the namespace uses.
    if (std::sscanf(line, " %*d: %X:%X %X:%X %X %lX:%lX", &lip, &lport, &rip, &rport, &st, &tx,
                    &rx) == 7 &&
        (int)lport == port)
      found = (long)rx;
  }
  std::fclose(f);
  return found;
}

// Waits until fd's queue holds more than it did when `before` was read, so
// that a test knows a second datagram sits behind the first.
bool WaitQueueGrows(int fd, long before) {
  // The caller must read `before` once the first datagram is known to be readable. Read earlier,
  // the first arrival alone would make the queue grow and the wait would end with nothing behind
  // it.
  return p2ptest::WaitUntil([&] { return RxQueue(fd) > before; }, 5000, 1);
}

// DNS wire pieces.
Bytes Name(const std::string &n) {
  Bytes b;
  size_t start = 0;
  // Each label is written as a length byte and its text, and a zero byte closes the name.
  // "cam.example.test" gives 3 cam 7 example 4 test 0, so 16 characters become 18 bytes; without
  // empty labels the result is two bytes longer than the text. Label lengths are not checked here,
  // so callers pass labels of at most 63 characters.
  while (start <= n.size()) {
    size_t dot = n.find('.', start);
    if (dot == std::string::npos) dot = n.size();
    b.push_back((unsigned char)(dot - start));
    b.insert(b.end(), n.begin() + start, n.begin() + dot);
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}

void Put16(Bytes *b, int v) {
  // High byte first, as DNS wants it: 0x8180 goes out as 0x81, 0x80.
  b->push_back((unsigned char)(v >> 8));
  b->push_back((unsigned char)v);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes Header(const unsigned char *id, int flags, int ancount) {
  // The two ID bytes are copied as they stand, so a test can pass a pointer to the start of a
  // received query and get a matching reply. The question count is fixed at 1 and the last two
  // counts at 0, which makes 12 bytes in all.
  Bytes b(id, id + 2);
  Put16(&b, flags);
  Put16(&b, 1);
  Put16(&b, ancount);
  Put16(&b, 0);
  Put16(&b, 0);
  return b;
}

// Type A and class IN follow the name. For kName that is 18 + 4 = 22 bytes, so the first answer
// record starts at offset 12 + 22 = 34.
Bytes Question(const std::string &n) { return Cat({Name(n), {0, 1, 0, 1}}); }

Bytes Record(const Bytes &owner, int type, const Bytes &rdata) {
  // The length field is taken from rdata, so a record built with 2 or 5 address bytes is
  // consistent in itself and wrong only for its type. With a two-byte pointer as owner, the fixed
  // part is 12 bytes long and the data follows; 60 is the time to live in seconds.
  Bytes b = owner;
  Put16(&b, type);
  Put16(&b, 1);
  b.insert(b.end(), {0, 0, 0, 60});
  Put16(&b, (int)rdata.size());
  b.insert(b.end(), rdata.begin(), rdata.end());
  return b;
}

// The two top bits mark a compression pointer and the remaining bits give the offset, here 12,
// just behind the header.
const Bytes kPtrQuestion = {0xC0, 0x0C};   // the question's name
const int kFlagsAnswer = 0x8180;           // QR, RD, RA, no error

Bytes AReply(const unsigned char *id, const Bytes &addr) {
  // For kName this is 50 bytes: 12 of header, 22 of question and 16 of record. The truncated
  // replies further down are cut from this layout.
  return Cat({Header(id, kFlagsAnswer, 1), Question(kName), Record(kPtrQuestion, 1, addr)});
}

Bytes Cut(Bytes b, size_t drop) {
  // drop must not exceed the size, or the subtraction wraps around to a huge length.
  b.resize(b.size() - drop);
  return b;
}

Bytes Head(const Bytes &b, size_t n) { return Bytes(b.begin(), b.begin() + n); }

std::string Text(const Bytes &ip) {
  // Sixteen bytes hold the longest dotted form, 15 characters, and its terminator. ip must have at
  // least four bytes.
  char t[16];
  inet_ntop(AF_INET, ip.data(), t, sizeof t);
  return t;
}

struct Datagram {
  Bytes data;
  sockaddr_in from{};
};

// A UDP peer bound to ip:port whose every move the test scripts.
class Peer {
 public:
  // Declaring the copy constructor suppresses the implicit default one, so it is asked for here.
  // Copying is deleted because a Peer owns its descriptor and two copies would both close it.
  Peer() = default;
  Peer(const Peer &) = delete;
  Peer &operator=(const Peer &) = delete;
  ~Peer() {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(const char *ip, int port = 53) {
    // Call this once per Peer, since a second call would overwrite the descriptor without closing
    // it. The address is kept because CountQueries sends its marker there. If bind fails, the
    // destructor still closes the socket.
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    addr_ = Addr(ip, port);
    return fd_ >= 0 && bind(fd_, (sockaddr *)&addr_, sizeof addr_) == 0;
  }
  bool Recv(Datagram *d, int ms) {
    if (!WaitReadable(fd_, ms)) return false;
    unsigned char buf[2048];
    socklen_t l = sizeof d->from;
    // The sender's address is recorded together with the data, since tests answer to exactly the
    // socket the query came from. d is refilled as a whole, so one Datagram can serve a loop of
    // calls.
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, (sockaddr *)&d->from, &l);
    if (n < 0) return false;
    d->data.assign(buf, buf + n);
    return true;
  }
  void SendTo(const sockaddr_in &to, const Bytes &b) {
    // ASSERT needs a function returning void and leaves just this one on failure; the caller runs
    // on with the failure recorded.
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, (const sockaddr *)&to, sizeof to),
              (ssize_t)b.size());
  }
  const sockaddr_in &addr() const { return addr_; }

 private:
  int fd_ = -1;
  sockaddr_in addr_{};
};

// Counts the queries from socket `client` that reached `peer`: waits for the
// expected number, then sends a marker from the client behind them and reads
// up to it, so that a surplus shows too without sleeping.
int CountQueries(Peer &peer, int client, int expected, std::vector<Datagram> *got = nullptr) {
  static const Bytes kMarker = {'-', 'm', 'a', 'r', 'k', '-'};
  int n = 0;
  Datagram d;
  // With expected 0 this loop is skipped, so checking that nothing was sent costs no waiting.
  // Received queries are appended to `got`, not put in place of its contents, so repeated calls
  // with one vector collect all rounds.
  while (n < expected && peer.Recv(&d, kLongWaitMs)) {
    ++n;
    if (got) got->push_back(d);
  }
  const sockaddr_in to = peer.addr();
  // The marker must leave from the same socket as the queries, because the count relies on it
  // queueing behind them at the peer. At six bytes it is shorter than a DNS header and cannot be
  // mistaken for a query.
  sendto(client, kMarker.data(), kMarker.size(), 0, (const sockaddr *)&to, sizeof to);
  while (peer.Recv(&d, kLongWaitMs)) {
    if (d.data == kMarker) return n;
    // A query read here is one more than expected, so the result exceeds `expected` and the
    // caller's comparison fails.
    ++n;
    if (got) got->push_back(d);
  }
  ADD_FAILURE() << "the marker never reached the peer";
  return n;
}

// Polls a request the way a service thread does, until it gives an address
// or 5 s of real time (scaled for this run) have passed.
int CheckUntil(TRDNSRequest *req, char *text, unsigned char *ip4) {
  bool done = p2ptest::WaitUntil(
      [&] {
        if (TRDNSCheck(req, text, ip4) == 1) return true;
        // Sleeping on the request's own socket lets a reply trigger the next check at once, while
        // the 50 ms limit keeps checks coming when nothing arrives. The result does not matter, as
        // the check runs again either way.
        WaitReadable(req->sock, 50);
        return false;
      },
      5000, 0);
  return done ? 1 : 0;
}

// Every test points both resolvers at loopback before its first query.
class DnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P2P_REQUIRE_NETNS();
    ASSERT_EQ(qmsettings_set("dns.resolver1", kResolver1), 1);
    ASSERT_EQ(qmsettings_set("dns.resolver2", kResolver2), 1);
    client_ = UdpOpen();
    // A client_ of 0 stands for no socket, and TearDown relies on that when it decides whether to
    // close.
    ASSERT_GT(client_, 0);
  }
  void TearDown() override {
    // Tests that keep their lookup in req_ may leave it for this call, and a null req_ is accepted
    // as well. The settings are put back below because a test may have changed them.
    TRDNSFree(&req_);
    if (client_ > 0) close(client_);
    qmsettings_set("dns.resolver1", kResolver1);
    qmsettings_set("dns.resolver2", kResolver2);
  }
  int client_ = 0;
  TRDNSRequest *req_ = nullptr;
};

// ---------------------------------------------------------------------------
// Against dnsmasq.

pid_t StartDnsmasq(const std::string &pidfile) {
  // dnsmasq is started for the whole suite, before any test's SetUp can check the namespace, so
  // the check is repeated here.
  if (!p2ptest::InPrivateNetns()) return -1;
  std::vector<std::string> args = {"/usr/sbin/dnsmasq",
                                   "--keep-in-foreground",
                                   "--conf-file=/dev/null",
                                   "--no-resolv",
                                   "--no-hosts",
                                   std::string("--listen-address=") + kResolver1,
                                   "--bind-interfaces",
                                   "--port=53",
                                   "--user=root",
                                   "--group=root",
                                   "--pid-file=" + pidfile,
                                   "--log-facility=/dev/null",
                                   "--host-record=cam.example.test,127.1.2.3",
                                   "--cname=alias.example.test,cam.example.test"};
  // The pointers refer into the strings of args, which must therefore stay unchanged until execv.
  // The list needs the closing null pointer to mark its end.
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);   // never outlive a crashed test
    // execv returns only when it fails. _exit then ends the child without running the exit
    // handlers and buffer flushes inherited from the test program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Ready once it answers a query.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const unsigned char id[2] = {0xBE, 0xEF};
  const Bytes q = Cat({Header(id, 0x0100, 0), Question(kName)});
  const sockaddr_in to = Addr(kResolver1, 53);
  // The query is repeated each round because one sent before dnsmasq has bound its port is lost.
  // One hundred rounds of 100 ms give it about ten seconds. Any datagram coming back counts as
  // ready; its content is not read.
  for (int i = 0; i < 100; ++i) {
    sendto(fd, q.data(), q.size(), 0, (const sockaddr *)&to, sizeof to);
    if (WaitReadable(fd, 100)) {
      close(fd);
      return pid;
    }
    // Notices a child that has already ended, for instance with 127 after a failed execv, and
    // reaps it instead of waiting out the remaining rounds.
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      close(fd);
      return -1;
    }
  }
  close(fd);
  kill(pid, SIGKILL);
  // Reaps the killed child so that it does not stay behind as a zombie.
  waitpid(pid, nullptr, 0);
  return -1;
}

class DnsmasqTest : public DnsTest {
 protected:
  static void SetUpTestSuite() {
    pidfile_ = "/tmp/dns_test_dnsmasq." + std::to_string(getpid()) + ".pid";
    // A failed start leaves -1 here, which SetUp then reports in every test of the suite.
    pid_ = StartDnsmasq(pidfile_);
  }
  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting for the exit matters beyond reaping: the scripted tests bind the same address and
      // port, which dnsmasq holds until it is gone.
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    unlink(pidfile_.c_str());
  }
  void SetUp() override {
    DnsTest::SetUp();
    // A failed ASSERT inside the base SetUp returns from that function alone, so the failure has
    // to be checked here before going on.
    if (HasFatalFailure()) return;
    ASSERT_GT(pid_, 0) << "dnsmasq did not come up";
    // The second resolver only counts what reaches it.
    ASSERT_TRUE(counter_.Open(kResolver2));
  }
  static pid_t pid_;
  static std::string pidfile_;
  Peer counter_;
};
pid_t DnsmasqTest::pid_ = -1;
std::string DnsmasqTest::pidfile_;

TEST_F(DnsmasqTest, ResolvesHostRecordsAndCnameChains) {
  struct Case {
    const char *name;
    const char *want;
  } cases[] = {
      {"cam.example.test", "127.1.2.3"},
      {"alias.example.test", "127.1.2.3"},   // CNAME first, then the A record
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own socket, so a late reply to one lookup cannot be read by the next.
    const int fd = UdpOpen();
    ASSERT_GT(fd, 0);
    TRDNSRequest *req = nullptr;
    // With an interval of 60 seconds no repeat falls due during the test, so exactly one copy
    // should reach the second resolver.
    ASSERT_EQ(TRDNSInit(c.name, &req, nullptr, fd, 60000), 1);
    ASSERT_NE(req, nullptr);
    std::vector<Datagram> got;
    EXPECT_EQ(CountQueries(counter_, fd, 1, &got), 1);
    char text[16] = "";
    unsigned char ip4[4] = {0, 0, 0, 0};
    EXPECT_EQ(CheckUntil(req, text, ip4), 1);
    EXPECT_STREQ(text, c.want);
    EXPECT_EQ(Text(Bytes(ip4, ip4 + 4)), c.want);
    EXPECT_EQ(TRDNSFree(&req), -1);
    EXPECT_EQ(req, nullptr);
    close(fd);
  }
}

TEST_F(DnsmasqTest, WritesOnlyTheOutputsGiven) {
  ASSERT_EQ(TRDNSInit(kName, &req_, nullptr, client_, 60000), 1);
  // The reply has to be in the queue before the next check. Otherwise a result of 0 would merely
  // show that nothing had arrived yet.
  ASSERT_TRUE(WaitReadable(client_, kLongWaitMs));
  // Without any output the poll does nothing, and the reply stays queued.
  EXPECT_EQ(TRDNSCheck(req_, nullptr, nullptr), 0);
  EXPECT_TRUE(WaitReadable(client_, 0));
  char text[16] = "";
  EXPECT_EQ(TRDNSCheck(req_, text, nullptr), 1);
  EXPECT_STREQ(text, "127.1.2.3");
  TRDNSFree(&req_);

  ASSERT_EQ(TRDNSInit(kName, &req_, nullptr, client_, 60000), 1);
  unsigned char ip4[4] = {0, 0, 0, 0};
  EXPECT_EQ(CheckUntil(req_, nullptr, ip4), 1);
  EXPECT_EQ(Bytes(ip4, ip4 + 4), kGood);
  EXPECT_EQ(TRDNSCheck(nullptr, text, ip4), 0);
}

TEST_F(DnsmasqTest, UnknownNameNeverResolvesAndResendsOnlyAfterTheInterval) {
  p2ptest::TestClock clock;
  ASSERT_EQ(TRDNSInit("nope.example.test", &req_, nullptr, client_, 2000), 1);
  EXPECT_EQ(CountQueries(counter_, client_, 1), 1);
  char text[16] = "untouched";
  // dnsmasq's refusal comes back and yields nothing.
  ASSERT_TRUE(WaitReadable(client_, kLongWaitMs));
  EXPECT_EQ(TRDNSCheck(req_, text, nullptr), 0);
  EXPECT_FALSE(WaitReadable(client_, 0));
  EXPECT_EQ(CountQueries(counter_, client_, 0), 0);
  // With an interval of 2000 ms, the copy sent in the first round leaves at 2500. The second round
  // checks at 4000, which is twice the interval from the start but 1500 after that copy, so
  // nothing may go out; at 5000 it is 2500 after it and a copy is due. Timing counted from the
  // first query would fail here.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    clock.AdvanceMs(1500);
    EXPECT_EQ(TRDNSCheck(req_, text, nullptr), 0);
    EXPECT_EQ(CountQueries(counter_, client_, 0), 0);
    clock.AdvanceMs(1000);
    EXPECT_EQ(TRDNSCheck(req_, text, nullptr), 0);
    EXPECT_EQ(CountQueries(counter_, client_, 1), 1);
    // The interval now counts from the copy just sent.
    EXPECT_EQ(TRDNSCheck(req_, text, nullptr), 0);
    EXPECT_EQ(CountQueries(counter_, client_, 0), 0);
  }
  EXPECT_STREQ(text, "untouched");
}

// ---------------------------------------------------------------------------
// Against scripted servers.

class ScriptedDnsTest : public DnsTest {
 protected:
  void SetUp() override {
    DnsTest::SetUp();
    if (HasFatalFailure()) return;
    // Both sockets must be bound before a lookup starts, or its copies would have nowhere to go.
    ASSERT_TRUE(r1_.Open(kResolver1));
    ASSERT_TRUE(r2_.Open(kResolver2));
  }
  // Starts a lookup of kName on fd and takes its two copies at the resolvers.
  void Start(int fd, TRDNSRequest **req, Datagram *q) {
    ASSERT_EQ(TRDNSInit(kName, req, nullptr, fd, 60000), 1);
    // q keeps the copy from the first resolver: its data begins with the ID to answer with and its
    // `from` is the address to answer to. Reading the second copy as well leaves both queues empty
    // for the next case.
    ASSERT_TRUE(r1_.Recv(q, kLongWaitMs));
    Datagram copy;
    ASSERT_TRUE(r2_.Recv(&copy, kLongWaitMs));
    ASSERT_EQ(copy.data, q->data);
  }
  Peer r1_, r2_;
};

TEST_F(ScriptedDnsTest, QueryGoesToBothResolversInWireForm) {
  ASSERT_EQ(TRDNSInit(kName, &req_, "127.0.0.9", client_, 60000), 1);
  std::vector<Datagram> q1, q2;
  EXPECT_EQ(CountQueries(r1_, client_, 1, &q1), 1);
  EXPECT_EQ(CountQueries(r2_, client_, 1, &q2), 1);
  ASSERT_EQ(q1.size(), 1u);
  ASSERT_EQ(q2.size(), 1u);
  unsigned char id[2];
  // The ID is compared in memory order, so it is expected on the wire as stored, without a byte
  // swap. The flags 0x0100 ask for recursion, and the counts say one question and nothing else.
  std::memcpy(id, &req_->id, 2);
  const Bytes want = Cat({{id[0], id[1], 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0},
                          Name(kName),
                          {0, 1, 0, 1}});
  EXPECT_EQ(q1[0].data, want);
  EXPECT_EQ(q2[0].data, want);
  EXPECT_EQ(ntohs(q1[0].from.sin_port), LocalPort(client_));
  EXPECT_STREQ(req_->name, kName);
  EXPECT_EQ((size_t)req_->namelen, std::strlen(kName));
  EXPECT_STREQ(req_->server, "127.0.0.9");
  // The interval is given in milliseconds and kept in nanoseconds. 60000 ms become 60,000,000,000,
  // which does not fit 32 bits, hence the LL.
  EXPECT_EQ(req_->interval, 60000LL * 1000000);
  EXPECT_NE(req_->lastsend, 0u);

  // IDs are random, not one fixed or short sequence.
  std::set<uint16_t> ids;
  for (int i = 0; i < 16; ++i) {
    TRDNSRequest *r = nullptr;
    ASSERT_EQ(TRDNSInit(kName, &r, nullptr, client_, 60000), 1);
    ids.insert(r->id);
    TRDNSFree(&r);
  }
  EXPECT_EQ(CountQueries(r1_, client_, 16), 16);
  EXPECT_EQ(CountQueries(r2_, client_, 16), 16);
  // Random 16-bit IDs may repeat, so a few duplicates among the sixteen are tolerated.
  EXPECT_GE(ids.size(), 12u);
}

TEST_F(ScriptedDnsTest, NamesAreCheckedBeforeAnythingIsSent) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // 7 labels of 63, one of 46 and 7 dots: 494 bytes, a query of exactly 512.
  std::string fits;
  for (int i = 0; i < 7; ++i) fits += l63 + ".";
  // Built while `fits` still holds just the seven full labels and their dots, 448 characters. With
  // 47 more it has 495, and its query would be 513 bytes, one over the limit; the next line then
  // completes `fits` with 46.
  const std::string too_long = fits + std::string(47, 'b');
  fits += std::string(46, 'b');
  ASSERT_EQ(fits.size(), 494u);

  const char *refused[] = {nullptr, "localhost", "a..example", ".example.test", "example.test.",
                           "example.", ".", "a.b..c"};
  const std::string refused_long[] = {l64 + ".test", "test." + l64, too_long};
  std::vector<const char *> bad(std::begin(refused), std::end(refused));
  for (const std::string &s : refused_long) bad.push_back(s.c_str());
  // A refused name must leave the caller's pointer as it was, and pointing it at this object makes
  // any write visible. A lookup that fails because nothing could be sent behaves differently and
  // sets the pointer to null.
  TRDNSRequest sentinel;
  for (const char *name : bad) {
    SCOPED_TRACE(name ? std::string(name).substr(0, 40) : "(null)");
    TRDNSRequest *req = &sentinel;
    EXPECT_EQ(TRDNSInit(name, &req, nullptr, client_, 500), -1);
    EXPECT_EQ(req, &sentinel);
  }
  EXPECT_EQ(CountQueries(r1_, client_, 0), 0);
  EXPECT_EQ(CountQueries(r2_, client_, 0), 0);
  EXPECT_EQ(TRDNSInit(kName, nullptr, nullptr, client_, 500), -1);

  const std::string accepted[] = {l63 + ".test", "a.b", fits};
  for (const std::string &name : accepted) {
    SCOPED_TRACE(name.substr(0, 40));
    TRDNSRequest *req = nullptr;
    EXPECT_EQ(TRDNSInit(name.c_str(), &req, nullptr, client_, 500), 1);
    std::vector<Datagram> got;
    EXPECT_EQ(CountQueries(r1_, client_, 1, &got), 1);
    EXPECT_EQ(CountQueries(r2_, client_, 1), 1);
    ASSERT_EQ(got.size(), 1u);
    // The 18 bytes are 12 of header, 2 that the wire form adds to the name and 4 of type and
    // class. "a.b" therefore makes a query of 21 bytes.
    EXPECT_EQ(got[0].data.size(), 18 + name.size());
    EXPECT_EQ(Bytes(got[0].data.begin() + 12, got[0].data.end() - 4), Name(name));
    TRDNSFree(&req);
  }
}

TEST_F(ScriptedDnsTest, DottedAddressIsAnsweredWithoutAQuery) {
  ASSERT_EQ(TRDNSInit("127.9.8.7", &req_, nullptr, client_, 500), 1);
  ASSERT_NE(req_, nullptr);
  p2ptest::TestClock clock;
  for (int i = 0; i < 3; ++i) {
    char text[16] = "";
    unsigned char ip4[4] = {0, 0, 0, 0};
    EXPECT_EQ(TRDNSCheck(req_, text, ip4), 1);
    EXPECT_STREQ(text, "127.9.8.7");
    EXPECT_EQ(Bytes(ip4, ip4 + 4), Bytes({127, 9, 8, 7}));
    // Ten seconds is twenty times the interval of 500 ms, so an ordinary lookup would have sent
    // another copy by the next check.
    clock.AdvanceSeconds(10);   // no re-send either
  }
  unsigned char ip4[4] = {0, 0, 0, 0};
  EXPECT_EQ(TRDNSCheck(req_, nullptr, ip4), 1);
  EXPECT_EQ(Bytes(ip4, ip4 + 4), Bytes({127, 9, 8, 7}));
  EXPECT_EQ(CountQueries(r1_, client_, 0), 0);
  EXPECT_EQ(CountQueries(r2_, client_, 0), 0);
}

TEST_F(ScriptedDnsTest, FreeClearsThePointerAndAlwaysGivesMinusOne) {
  EXPECT_EQ(TRDNSFree(nullptr), -1);
  TRDNSRequest *req = nullptr;
  EXPECT_EQ(TRDNSFree(&req), -1);
  EXPECT_EQ(req, nullptr);
  ASSERT_EQ(TRDNSInit(kName, &req, nullptr, client_, 500), 1);
  EXPECT_EQ(TRDNSFree(&req), -1);
  EXPECT_EQ(req, nullptr);
}

TEST_F(ScriptedDnsTest, FailsWhenNoCopyGoesOut) {
  // A resolver setting that is no address is skipped; the other still works.
  qmsettings_set("dns.resolver1", "not-an-address");
  TRDNSRequest *req = nullptr;
  ASSERT_EQ(TRDNSInit(kName, &req, nullptr, client_, 500), 1);
  EXPECT_EQ(CountQueries(r1_, client_, 0), 0);
  EXPECT_EQ(CountQueries(r2_, client_, 1), 1);
  TRDNSFree(&req);

  qmsettings_set("dns.resolver2", "");
  TRDNSRequest sentinel;
  req = &sentinel;
  EXPECT_EQ(TRDNSInit(kName, &req, nullptr, client_, 500), -1);
  // Here the pointer is cleared, in contrast to a refused name, so the caller is not left holding
  // a request that was given up.
  EXPECT_EQ(req, nullptr);
  EXPECT_EQ(CountQueries(r1_, client_, 0), 0);
  EXPECT_EQ(CountQueries(r2_, client_, 0), 0);
}

TEST_F(ScriptedDnsTest, TakesTheAddressOfAnyWellFormedAnswer) {
  struct Case {
    const char *what;
    std::function<Bytes(const unsigned char *)> make;
    bool from_second;
  } cases[] = {
      {"A record", [](const unsigned char *id) { return AReply(id, kGood); }, false},
      {"from the second resolver", [](const unsigned char *id) { return AReply(id, kGood); },
       true},
      {"uncompressed answer name",
       [](const unsigned char *id) {
         // The owner is spelled out in full, 18 bytes instead of a 2-byte pointer, so the record's
         // fields must be found by walking the name.
         return Cat({Header(id, kFlagsAnswer, 1), Question(kName), Record(Name(kName), 1, kGood)});
       },
       false},
      {"CNAME then A",
       [](const unsigned char *id) {
         // The A record's name points into the CNAME's data (offset 48).
         return Cat({Header(id, kFlagsAnswer, 2), Question("alias.example.test"),
                     Record(kPtrQuestion, 5, Name(kName)), Record({0xC0, 48}, 1, kGood)});
       },
       false},
      {"A behind a TXT and an A of wrong length",
       [](const unsigned char *id) {
         // The right address comes third, so each earlier record must be stepped over by its own
         // length: 4 bytes for the TXT, 5 for the A record that is one byte too long. Taking the
         // first four bytes of that one would give 127.66.66.66.
         return Cat({Header(id, kFlagsAnswer, 3), Question(kName),
                     Record(kPtrQuestion, 16, {3, 'a', 'b', 'c'}),
                     Record(kPtrQuestion, 1, {127, 66, 66, 66, 66}),
                     Record(kPtrQuestion, 1, kGood)});
       },
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = UdpOpen();
    TRDNSRequest *req = nullptr;
    Datagram q;
    // The assertions in Start leave only Start, so this wrapper is what stops the test when the
    // lookup did not get going.
    ASSERT_NO_FATAL_FAILURE(Start(fd, &req, &q));
    (c.from_second ? r2_ : r1_).SendTo(q.from, c.make(q.data.data()));
    char text[16] = "";
    unsigned char ip4[4] = {0, 0, 0, 0};
    EXPECT_EQ(CheckUntil(req, text, ip4), 1);
    EXPECT_EQ(text, Text(kGood));
    EXPECT_EQ(Bytes(ip4, ip4 + 4), kGood);
    TRDNSFree(&req);
    close(fd);
  }
}

// Says who sends the spoilt reply. kOtherPort uses the first resolver's own address, so just the
// port gives it away.
enum class From { kResolver, kOtherAddress, kOtherPort };

TEST_F(ScriptedDnsTest, MalformedOrForeignRepliesNeverYieldAnAddress) {
  Peer other_addr, other_port;
  ASSERT_TRUE(other_addr.Open("127.0.0.99", 53));
  ASSERT_TRUE(other_port.Open(kResolver1, 5353));
  const Bytes q = Question(kName);
  // The cuts are taken from a reply of 50 bytes. Dropping 2 leaves half the address, dropping 8
  // ends the record inside its time to live, and keeping 12 + 18 + 3 leaves the question one byte
  // short. Keeping 22 breaks off within the label "example".
  struct Case {
    const char *what;
    std::function<Bytes(const unsigned char *)> make;
    From from;
    bool ends_poll;   // the spoilt datagram ends the poll; the good one waits for the next
  } cases[] = {
      {"wrong ID",
       [](const unsigned char *id) {
         // One flipped bit makes the smallest possible difference in the ID.
         const unsigned char other[2] = {id[0], (unsigned char)(id[1] ^ 1)};
         return AReply(other, kBad);
       },
       From::kResolver, true},
      {"QR bit clear",
       [&](const unsigned char *id) {
         // 0x0180 is kFlagsAnswer without its top bit, the one that marks a message as a response.
         return Cat({Header(id, 0x0180, 1), q, Record(kPtrQuestion, 1, kBad)});
       },
       From::kResolver, true},
      {"exactly 20 bytes", [](const unsigned char *id) { return Head(AReply(id, kBad), 20); },
       From::kResolver, false},
      {"one byte", [](const unsigned char *) { return Bytes{0x81}; }, From::kResolver, false},
      {"question cut in its name",
       [](const unsigned char *id) { return Head(AReply(id, kBad), 22); }, From::kResolver, true},
      {"question cut before QCLASS",
       [](const unsigned char *id) { return Head(AReply(id, kBad), 12 + 18 + 3); },
       From::kResolver, true},
      {"question label past the end",
       [](const unsigned char *id) {
         // The first label claims 40 bytes but 9 follow. The datagram is 22 bytes long, as in the
         // case cut within the name, so the label is at fault and not a shorter message.
         return Cat({Header(id, kFlagsAnswer, 1), {40, 'c', 'a', 'm', 7, 'e', 'x', 'a', 'm', 'p'}});
       },
       From::kResolver, true},
      {"record cut in its data", [](const unsigned char *id) { return Cut(AReply(id, kBad), 2); },
       From::kResolver, false},
      {"record cut in its fixed part",
       [](const unsigned char *id) { return Cut(AReply(id, kBad), 8); }, From::kResolver, false},
      {"A record with RDLENGTH 2",
       [&](const unsigned char *id) {
         return Cat({Header(id, kFlagsAnswer, 1), q, Record(kPtrQuestion, 1, {127, 66})});
       },
       From::kResolver, false},
      {"A record with RDLENGTH 5",
       [&](const unsigned char *id) {
         return Cat({Header(id, kFlagsAnswer, 1), q,
                     Record(kPtrQuestion, 1, {127, 66, 66, 66, 66})});
       },
       From::kResolver, false},
      {"CNAME whose data runs past the end",
       [&](const unsigned char *id) {
         // Uncut, this is 80 bytes: the CNAME starts at 34, its 18 bytes of data at 46, and the A
         // record at 64. Dropping 20 removes the A record and the last 4 bytes of the CNAME's
         // data.
         return Cut(Cat({Header(id, kFlagsAnswer, 2), q, Record(kPtrQuestion, 5, Name(kName)),
                         Record({0xC0, 46}, 1, kBad)}),
                    20);
       },
       From::kResolver, false},
      {"answer label past the end",
       [&](const unsigned char *id) {
         // The owner's label claims 30 bytes with 7 left, so the walk over the name must stop
         // before it reaches the fixed fields.
         return Cat({Header(id, kFlagsAnswer, 1), q, {30, 'c', 'a', 'm', 0, 1, 0, 1}});
       },
       From::kResolver, false},
      {"answer name with a reserved label type",
       [&](const unsigned char *id) {
         // The top bits of 0x40 are 01, which is neither a plain label (00) nor a pointer (11).
         return Cat({Header(id, kFlagsAnswer, 1), q, Record({0x40, 0x0C}, 1, kBad)});
       },
       From::kResolver, false},
      {"compression pointer cut",
       [&](const unsigned char *id) { return Cat({Header(id, kFlagsAnswer, 1), q, {0xC0}}); },
       From::kResolver, false},
      {"no answer at all",
       [&](const unsigned char *id) { return Cat({Header(id, 0x8183, 0), q}); },
       From::kResolver, false},
      {"good reply from an address never asked",
       [](const unsigned char *id) { return AReply(id, kBad); }, From::kOtherAddress, false},
      {"good reply from a resolver's address, port 5353",
       [](const unsigned char *id) { return AReply(id, kBad); }, From::kOtherPort, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = UdpOpen();
    ASSERT_GT(fd, 0);
    TRDNSRequest *req = nullptr;
    Datagram query;
    ASSERT_NO_FATAL_FAILURE(Start(fd, &req, &query));
    // Points into query.data, so query must stay untouched while this case runs.
    const unsigned char *id = query.data.data();
    Peer &sender = c.from == From::kResolver      ? r1_
                   : c.from == From::kOtherAddress ? other_addr
                                                   : other_port;
    const Bytes bad = c.make(id);

    // Alone, it yields nothing and is consumed.
    sender.SendTo(query.from, bad);
    ASSERT_TRUE(WaitReadable(fd, kLongWaitMs));
    // The outputs start with recognisable values, so a check that returns 0 but writes to them is
    // caught too.
    char text[16] = "untouched";
    unsigned char ip4[4] = {9, 9, 9, 9};
    EXPECT_EQ(TRDNSCheck(req, text, ip4), 0);
    EXPECT_STREQ(text, "untouched");
    EXPECT_EQ(Bytes(ip4, ip4 + 4), Bytes({9, 9, 9, 9}));
    // An empty queue shows that the rejected datagram was taken off. Left in place, it would hold
    // up whatever came after it.
    EXPECT_FALSE(WaitReadable(fd, 0));

    // Queued in front of a good reply.
    sender.SendTo(query.from, bad);
    ASSERT_TRUE(WaitReadable(fd, kLongWaitMs));
    // Measured while the bad reply is alone in the queue, so that growth beyond this value can
    // only come from the good one behind it.
    const long one = RxQueue(fd);
    ASSERT_GT(one, 0);
    r1_.SendTo(query.from, AReply(id, kGood));
    ASSERT_TRUE(WaitQueueGrows(fd, one));
    // For these cases the bad reply uses up one whole check. For the others the check below reads
    // past it and returns the good address in the same call.
    if (c.ends_poll) {
      EXPECT_EQ(TRDNSCheck(req, text, ip4), 0);
      EXPECT_STREQ(text, "untouched");
      EXPECT_TRUE(WaitReadable(fd, 0)) << "the good reply must stay queued";
    }
    EXPECT_EQ(TRDNSCheck(req, text, ip4), 1);
    EXPECT_EQ(text, Text(kGood));
    EXPECT_EQ(Bytes(ip4, ip4 + 4), kGood);
    TRDNSFree(&req);
    close(fd);
  }
}

TEST_F(ScriptedDnsTest, OnceFoundLaterRepliesCountByTheirFirstRecordOnly) {
  const Bytes first = {127, 1, 1, 1}, later = {127, 3, 3, 3}, last = {127, 4, 4, 4};
  struct Case {
    const char *what;
    std::function<Bytes(const unsigned char *)> make;
    Bytes want;
    bool rest_queued;   // a third reply, queued behind, waits for the next poll
  } cases[] = {
      {"an A record first replaces the address",
       [&](const unsigned char *id) { return AReply(id, later); }, later, false},
      {"a CNAME first keeps it",
       [&](const unsigned char *id) {
         // Offset 48 is where the CNAME's data starts: 12 of header, 24 for the longer question
         // and 12 for the record's fixed part. The A record behind it carries `later`, yet the
         // address already found must stand, because the CNAME comes first.
         return Cat({Header(id, kFlagsAnswer, 2), Question("alias.example.test"),
                     Record(kPtrQuestion, 5, Name(kName)), Record({0xC0, 48}, 1, later)});
       },
       first, false},
      {"a wrong ID ends the poll with the address found",
       [&](const unsigned char *id) {
         const unsigned char other[2] = {(unsigned char)(id[0] ^ 0x80), id[1]};
         return AReply(other, later);
       },
       first, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = UdpOpen();
    TRDNSRequest *req = nullptr;
    Datagram query;
    ASSERT_NO_FATAL_FAILURE(Start(fd, &req, &query));
    const unsigned char *id = query.data.data();
    r1_.SendTo(query.from, AReply(id, first));
    ASSERT_TRUE(WaitReadable(fd, kLongWaitMs));
    // The first reply must be in the queue before this reading and before the next one is sent,
    // since the test depends on the order in which a single check meets them.
    long queued = RxQueue(fd);
    r1_.SendTo(query.from, c.make(id));
    ASSERT_TRUE(WaitQueueGrows(fd, queued));
    if (c.rest_queued) {
      // Measured again, as the queue now holds two replies and the third must show as growth
      // beyond both.
      queued = RxQueue(fd);
      r2_.SendTo(query.from, AReply(id, last));
      ASSERT_TRUE(WaitQueueGrows(fd, queued));
    }
    char text[16] = "";
    unsigned char ip4[4] = {0, 0, 0, 0};
    EXPECT_EQ(TRDNSCheck(req, text, ip4), 1);
    EXPECT_EQ(text, Text(c.want));
    EXPECT_EQ(Bytes(ip4, ip4 + 4), c.want);
    EXPECT_EQ(WaitReadable(fd, 0), c.rest_queued);
    if (c.rest_queued) {
      // The reply left behind is for the same lookup and has the right ID, so the next check takes
      // it and replaces the address returned before.
      EXPECT_EQ(TRDNSCheck(req, text, ip4), 1);
      EXPECT_EQ(text, Text(last));
      EXPECT_EQ(Bytes(ip4, ip4 + 4), last);
    }
    TRDNSFree(&req);
    close(fd);
  }
}

// ---------------------------------------------------------------------------
// Default gateways.

TEST_F(DnsTest, NamespaceRouteTableHasNoGateways) {
  char out[256];
  // The filler shows whether the call wrote anything, which the returned count alone would not.
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(GetGatewayList(out, sizeof out), 0);
  EXPECT_EQ(out[0], 'Z');
}

// A fake `route` first on PATH prints a route table that the test writes and
// notes how it was called.
class GatewayTest : public DnsTest {
 protected:
  void SetUp() override {
    // PATH is saved before anything can fail, because TearDown runs even after a failed SetUp and
    // would otherwise remove the variable.
    const char *path = getenv("PATH");
    had_path_ = path != nullptr;
    old_path_ = path ? path : "";
    DnsTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/dns_test_route.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Each run appends a line with the locale and the arguments, so "C|-n" means that LC_ALL was C
    // and the one argument was -n. The paths are absolute, so the caller's working directory does
    // not matter.
    const std::string script = "#!/bin/sh\necho \"$LC_ALL|$*\" >> " + dir_ + "/args\ncat " +
                               dir_ + "/table\n";
    WriteFile("route", script);
    ASSERT_EQ(chmod((dir_ + "/route").c_str(), 0755), 0);
    WriteTable({"0.0.0.0         127.0.0.61      0.0.0.0         UG    0      0        0 lo",
                "127.0.0.0       0.0.0.0         255.0.0.0       U     0      0        0 lo",
                "0.0.0.0         127.0.0.62      0.0.0.0         UG    100    0        0 lo",
                "127.5.0.0       127.0.0.63      255.255.0.0     UGH   0      0        0 lo"});
    // The old entries stay behind the new directory because the script still needs to find cat.
    setenv("PATH", (dir_ + ":" + (had_path_ ? old_path_ : "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override {
    if (had_path_)
      setenv("PATH", old_path_.c_str(), 1);
    else
      unsetenv("PATH");
    // An empty dir_ means that SetUp stopped before making the directory. The files go first, as
    // rmdir removes only an empty directory.
    if (!dir_.empty()) {
      unlink((dir_ + "/route").c_str());
      unlink((dir_ + "/table").c_str());
      unlink((dir_ + "/args").c_str());
      rmdir(dir_.c_str());
    }
    DnsTest::TearDown();
  }
  void WriteFile(const char *name, const std::string &text) {
    FILE *f = std::fopen((dir_ + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  void WriteTable(const std::vector<std::string> &routes) {
    std::string t =
        "Kernel IP routing table\n"
        "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n";
    for (const std::string &r : routes) t += r + "\n";
    WriteFile("table", t);
  }
  // How the fake route was called, one line per run; and forgets it.
  std::string TakeCalls() {
    std::string s;
    FILE *f = std::fopen((dir_ + "/args").c_str(), "r");
    if (!f) return s;
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) s += buf;
    std::fclose(f);
    // Removing the log makes the next call report just the runs since this one.
    unlink((dir_ + "/args").c_str());
    return s;
  }
  std::string dir_;
  std::string old_path_;
  bool had_path_ = false;
};

TEST_F(GatewayTest, ListsTheGatewaysOfDefaultRoutesInSlotsOfSixteen) {
  struct Case {
    int size;
    int want;
  } cases[] = {{256, 3}, {48, 3}, {47, 2}, {32, 2}, {31, 1}, {16, 1}, {15, 0}, {0, 0}, {-16, 0}};
  const char *gw[] = {"127.0.0.61", "127.0.0.62", "127.0.0.63"};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    char out[256 + 16];
    std::memset(out, 'Z', sizeof out);
    EXPECT_EQ(GetGatewayList(out, c.size), c.want);
    for (int i = 0; i < c.want; ++i) EXPECT_STREQ(out + 16 * i, gw[i]);
    EXPECT_EQ(out[16 * c.want], 'Z');   // nothing written past what was stored
    // Without room for a single slot, the route command must not be run at all.
    EXPECT_EQ(TakeCalls(), c.size >= 16 ? "C|-n\n" : "");
  }
}

TEST_F(GatewayTest, StopsAtTheLastSlotAndSkipsWhatIsNoAddress) {
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    many.push_back("0.0.0.0         127.0.1." + std::to_string(i) +
                   "       0.0.0.0         UG    0      0        0 lo");
  WriteTable(many);
  char out[256];
  EXPECT_EQ(GetGatewayList(out, sizeof out), 16);
  // Sixteen slots fill the 256 bytes, so the list ends with row 15, stored at offset 240, and rows
  // 16 to 19 are dropped.
  EXPECT_STREQ(out + 15 * 16, "127.0.1.15");

  // A gateway text that cannot fit a slot is not stored (it would leave the
  // slot unterminated); a line too long to read ends the list.
  WriteTable({"0.0.0.0         127.000.000.0610  0.0.0.0         UG    0      0        0 lo",
              "0.0.0.0         127.0.0.61      0.0.0.0         UG    0      0        0 lo",
              "0.0.0.0         " + std::string(40, '7') + " 0.0.0.0  UG    0      0        0 lo",
              "0.0.0.0         127.0.0.62      0.0.0.0         UG    0      0        0 lo"});
  std::memset(out, 'Z', sizeof out);
  EXPECT_EQ(GetGatewayList(out, sizeof out), 1);
  EXPECT_STREQ(out, "127.0.0.61");
  EXPECT_EQ(out[16], 'Z');
}

TEST_F(GatewayTest, EachQueryGoesToBothResolversAndEveryGateway) {
  const char *addrs[] = {kResolver1, kResolver2, "127.0.0.61", "127.0.0.62", "127.0.0.63"};
  std::unique_ptr<Peer> peers[5];
  for (int i = 0; i < 5; ++i) {
    peers[i].reset(new Peer);
    ASSERT_TRUE(peers[i]->Open(addrs[i])) << addrs[i];
  }
  p2ptest::TestClock clock;
  ASSERT_EQ(TRDNSInit(kName, &req_, nullptr, client_, 1000), 1);
  std::vector<Datagram> got[5];
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(CountQueries(*peers[i], client_, 1, &got[i]), 1);
  }
  EXPECT_EQ(TakeCalls(), "C|-n\n");
  clock.AdvanceMs(1500);
  unsigned char ip4[4] = {0, 0, 0, 0};
  // The interval of 1000 ms has passed, so this check sends a second copy to all five. It returns
  // 0 because nobody has answered.
  EXPECT_EQ(TRDNSCheck(req_, nullptr, ip4), 0);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(CountQueries(*peers[i], client_, 1, &got[i]), 1);
    ASSERT_EQ(got[i].size(), 2u);
    EXPECT_EQ(got[i][0].data, got[0][0].data);
    // The repeated copy is identical, ID included, so an answer to either copy fits the lookup.
    EXPECT_EQ(got[i][1].data, got[0][0].data);
  }
  // A second run of the command shows that the gateways are read afresh for the repeat, not
  // remembered from the first sending.
  EXPECT_EQ(TakeCalls(), "C|-n\n");

  // A gateway's answer counts like a resolver's.
  peers[3]->SendTo(got[3][0].from, AReply(got[3][0].data.data(), kGood));
  char text[16] = "";
  EXPECT_EQ(CheckUntil(req_, text, nullptr), 1);
  EXPECT_EQ(text, Text(kGood));
}

}  // namespace
