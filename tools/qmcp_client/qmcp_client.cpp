/*
 * Talks to a device over TCP or SCT in length-prefixed messages that carry type-length-value
 * items. The free functions build and parse the bytes; Client owns one connection, and its sct_fd_
 * flag selects the transport in Receive, Send, QuietFor and Close. Receive is the common base of
 * ReadExact, ReadMessage, ReadGidNotice and WaitClosed, which add deadlines and framing. SCT
 * clients share one counted engine per process, taken in ConnectSct and given back in CloseSct.
 * LogIn shows the required order: connect, read the 44-byte notice, send item 41, then wait for
 * item 42.
 */
#include "tools/qmcp_client/qmcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "sct/sct.h"
#include "sct/sct_api.h"

namespace qmcp {

namespace {

// Monotonic time, so that a change of the wall clock neither shortens nor stretches a deadline.
int64_t MonoMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Gives 1 when something is pending, 0 on time-out and -1 on error. A negative ms polls once,
// because poll itself would take it as "wait for ever". An error or hang-up on the descriptor also
// counts as 1, so the caller must still find out what happened.
int WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int rc = poll(&p, 1, ms < 0 ? 0 : ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc;
  }
}

// Pause between two receive attempts on an SCT socket: SCT has no
// descriptor to wait on, and the time-out forms of its calls sleep in steps
// of 70 ms, far longer than a frame's time.
const int kSctPollMs = 1;
// How long Close waits for a closed SCT socket to leave the engine.
const int kSctLeaveMs = 5000;
// Largest SCT message a send makes: the device reads a byte stream, so a
// long send goes as several messages, each far below any peer's window.
const size_t kSctChunk = 8192;

// nanosleep writes the time left back into ts, so a signal leads to sleeping the rest and not the
// whole time again.
void SleepMs(int ms) {
  timespec ts{ms / 1000, (long)(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The process's SCT engine as the SCT clients use it: counted, and stopped
// by the last client only when a client started it.
std::mutex g_engine_mu;
int g_engine_users = 0;
bool g_engine_ours = false;

// Only the first user asks about the engine; a result of 0 is taken as "none running", and the
// engine is then started. The lock is held throughout, so a second client can't go on before the
// start has returned. Each call needs exactly one EngineRelease.
void EngineAcquire() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  if (g_engine_users++ > 0) return;
  sctglobal *running = nullptr;
  g_engine_ours = SCTGlobalOperate(11, &running) == 0;
  if (g_engine_ours) startup();
}

void EngineRelease() {
  std::lock_guard<std::mutex> lock(g_engine_mu);
  if (--g_engine_users > 0) return;
  if (g_engine_ours) cleanup();
  g_engine_ours = false;
}

}  // namespace

// Only the message length is big-endian; the reserved word and the item headers are little-endian.
// 40 becomes 00 00 00 28.
void PutBe32(std::vector<uint8_t> *out, uint32_t v) {
  out->push_back((uint8_t)(v >> 24));
  out->push_back((uint8_t)(v >> 16));
  out->push_back((uint8_t)(v >> 8));
  out->push_back((uint8_t)v);
}

void PutLe16(std::vector<uint8_t> *out, uint16_t v) {
  out->push_back((uint8_t)v);
  out->push_back((uint8_t)(v >> 8));
}

void PutLe32(std::vector<uint8_t> *out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back((uint8_t)(v >> (8 * i)));
}

// The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow a
// signed int.
uint32_t GetBe32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

uint16_t GetLe16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

uint32_t GetLe32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Writes declared_len as given, without comparing it with the size of value, so the two may
// differ.
std::vector<uint8_t> TlvBytesWithLength(uint16_t type, uint16_t declared_len,
                                        const std::vector<uint8_t> &value) {
  std::vector<uint8_t> out;
  PutLe16(&out, type);
  PutLe16(&out, declared_len);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

// The length field has 16 bits, so value must stay below 65536 bytes.
std::vector<uint8_t> TlvBytes(uint16_t type, const std::vector<uint8_t> &value) {
  return TlvBytesWithLength(type, (uint16_t)value.size(), value);
}

// The length counts the reserved word and the body but not itself. A 68-byte login value makes a
// 72-byte item, a length of 76 and 80 bytes on the wire.
std::vector<uint8_t> MessageFromBody(const std::vector<uint8_t> &body, uint32_t reserved) {
  std::vector<uint8_t> out;
  PutBe32(&out, (uint32_t)body.size() + 4);
  PutLe32(&out, reserved);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Items follow each other without padding. An empty list gives 8 bytes with length 4, the smallest
// length ReadMessage accepts.
std::vector<uint8_t> BuildMessage(const std::vector<Tlv> &tlvs, uint32_t reserved) {
  std::vector<uint8_t> body;
  for (const Tlv &t : tlvs) {
    std::vector<uint8_t> b = TlvBytes(t.type, t.value);
    body.insert(body.end(), b.begin(), b.end());
  }
  return MessageFromBody(body, reserved);
}

// An empty body is valid and gives no items. On false, out keeps the items parsed before the bad
// one.
bool ParseTlvs(const uint8_t *body, size_t len, std::vector<Tlv> *out) {
  out->clear();
  size_t pos = 0;
  while (pos < len) {
    if (len - pos < 4) return false;
    Tlv t;
    t.type = GetLe16(body + pos);
    uint16_t l = GetLe16(body + pos + 2);
    pos += 4;
    // Comparing with what is left, instead of adding l to pos, can't overflow, and it keeps the
    // copy below inside the body.
    if (l > len - pos) return false;
    t.value.assign(body + pos, body + pos + l);
    pos += l;
    out->push_back(std::move(t));
  }
  return true;
}

Client::~Client() { Close(); }

// The source is reset so that its destructor closes nothing. The engine count stays as it is: the
// one use moves along with the socket.
Client::Client(Client &&other) noexcept
    : fd_(other.fd_), sct_(other.sct_), sct_fd_(other.sct_fd_) {
  other.fd_ = -1;
  other.sct_ = 0;
  other.sct_fd_ = false;
}

Client &Client::operator=(Client &&other) noexcept {
  // Without this test, assigning a client to itself would close its own connection.
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    sct_ = other.sct_;
    sct_fd_ = other.sct_fd_;
    other.fd_ = -1;
    other.sct_ = 0;
    other.sct_fd_ = false;
  }
  return *this;
}

// SCT gets 10 seconds to connect; the TCP form uses its own fixed 2-second wait and, with 0, the
// system's receive buffer size.
bool Client::Connect(Transport transport, const std::string &ip, int port,
                     const std::string &local_ip) {
  if (transport == Transport::kSct) return ConnectSct(ip, port, 10000, local_ip);
  return Connect(ip, port, 0, local_ip);
}

bool Client::ConnectSct(const std::string &ip, int port, int timeout_ms,
                        const std::string &local_ip) {
  Close();
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in l;
  memset(&l, 0, sizeof l);
  l.sin_family = AF_INET;
  // With no local_ip the zeroed address binds to any interface, and port 0 lets the system choose.
  if ((!local_ip.empty() && inet_pton(AF_INET, local_ip.c_str(), &l.sin_addr) != 1) ||
      bind(fd, (sockaddr *)&l, sizeof l) != 0) {
    close(fd);
    return false;
  }
  // From here Close() undoes everything, in its order.
  EngineAcquire();
  fd_ = fd;
  // Set before SCTOpen, so that a failure in any later step goes through CloseSct and gives the
  // engine use back.
  sct_fd_ = true;
  sct_ = SCTOpen();
  if (sct_ <= 0 || SCTBind(sct_, fd) != 1 ||
      SCTConnectTimeOut(sct_, ip.c_str(), port, timeout_ms) != 1) {
    Close();
    return false;
  }
  return true;
}

void Client::CloseSct() {
  // The wait below needs the id after SCTClose has been handed a pointer to sct_. An id of 0 or
  // less means the open failed, and there is nothing to wait for.
  int id = sct_;
  if (id > 0) {
    // Gone from the engine once its socket list no longer has it (it has
    // sent what was queued and its shutdown); the engine stopping ends the
    // wait as well. A socket whose connection is already over (SCTClose
    // gives 0) stays listed until the engine discards it, and the engine
    // reads its descriptor until then: closing the descriptor before would
    // hand the number, still registered, to the next socket opened.
    SCTClose(&sct_);
    int state = 0;
    int64_t end = MonoMs() + kSctLeaveMs;
    while (SCTGetOption(id, SCT_OPT_STATE, &state) == 1 && MonoMs() < end) SleepMs(5);
  }
  sct_ = 0;
  close(fd_);
  fd_ = -1;
  sct_fd_ = false;
  // Comes last because it may stop the engine, which the wait above still queries.
  EngineRelease();
}

int Client::local_port() const {
  if (fd_ < 0) return 0;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  socklen_t len = sizeof a;
  if (getsockname(fd_, (sockaddr *)&a, &len) != 0) return 0;
  return ntohs(a.sin_port);
}

// Returns the number of bytes read, 0 when nothing came in time and -1 when the connection is
// over. This differs from recv, where 0 means the peer closed. At least one attempt is made even
// with a time-out of 0.
int Client::Receive(void *buf, size_t len, int timeout_ms) {
  if (fd_ < 0) return -1;
  // Both the SCT call and the return value use int.
  if (len > (size_t)0x7FFFFFFF) len = 0x7FFFFFFF;
  if (sct_fd_) {
    int64_t end = MonoMs() + (timeout_ms < 0 ? 0 : timeout_ms);
    for (;;) {
      int n = SCTRecvTimeOut(sct_, buf, (int)len, 0);
      if (n > 0) return n;
      if (n == 0) return -1;  // the connection is over, or the engine stopped
      int64_t left = end - MonoMs();
      if (left <= 0) return 0;
      SleepMs(left < kSctPollMs ? (int)left : kSctPollMs);
    }
  }
  // A signal ends the wait early (0), so that a caller can look at its flags.
  pollfd p{fd_, POLLIN, 0};
  int w = poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (w < 0) return errno == EINTR ? 0 : -1;
  if (w == 0) return 0;
  ssize_t n = recv(fd_, buf, len, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  if (n <= 0) return -1;
  return (int)n;
}

bool Client::Connect(const std::string &ip, int port, int rcvbuf, const std::string &local_ip) {
  Close();
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Set before connect because TCP settles its window scaling during the handshake.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!local_ip.empty()) {
    sockaddr_in l;
    memset(&l, 0, sizeof l);
    l.sin_family = AF_INET;
    if (inet_pton(AF_INET, local_ip.c_str(), &l.sin_addr) != 1 ||
        bind(fd, (sockaddr *)&l, sizeof l) != 0) {
      close(fd);
      return false;
    }
  }
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) {
    close(fd);
    return false;
  }
  // Non-blocking only for the connect, so that an unreachable peer costs 2 seconds and not the
  // system's much longer limit.
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, (sockaddr *)&a, sizeof a);
  if (rc != 0 && errno != EINPROGRESS) {
    close(fd);
    return false;
  }
  if (rc != 0) {
    if (WaitFor(fd, POLLOUT, 2000) != 1) {
      close(fd);
      return false;
    }
    // A failed connect makes the socket writable too; SO_ERROR tells the two apart.
    int err = 0;
    socklen_t el = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) {
      close(fd);
      return false;
    }
  }
  // Back to blocking: SendAll would take EAGAIN from a full send buffer as a failure. fd_ is set
  // only now, so each failure above leaves the client closed.
  fcntl(fd, F_SETFL, flags);
  fd_ = fd;
  return true;
}

// May be called repeatedly: both paths leave fd_ at -1 and sct_fd_ false, so the destructor finds
// nothing more to do.
void Client::Close() {
  if (sct_fd_) {
    CloseSct();
    return;
  }
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

bool SendAll(int fd, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= (size_t)n;
  }
  return true;
}

bool Client::Send(const void *data, size_t len) {
  if (!sct_fd_) return SendAll(fd_, data, len);
  const uint8_t *p = static_cast<const uint8_t *>(data);
  while (len > 0) {
    // 20000 bytes go as 8192, 8192 and 3616 when each message is accepted whole.
    int n = (int)(len < kSctChunk ? len : kSctChunk);
    // -1: the send queue is full for now; anything else below 1 is final.
    int r = SCTSendTimeOut(sct_, p, n, 70);
    if (r == -1) continue;
    if (r <= 0) return false;
    p += r;
    len -= (size_t)r;
  }
  return true;
}

bool Client::Send(const std::vector<uint8_t> &bytes) { return Send(bytes.data(), bytes.size()); }

// One deadline covers all the pieces. After kTimeout the bytes already read are gone from the
// stream, so the next read would start in the middle of a message.
ReadStatus Client::ReadExact(void *buf, size_t len, int timeout_ms) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  int64_t deadline = MonoMs() + timeout_ms;
  while (len > 0) {
    int left = (int)(deadline - MonoMs());
    if (left < 0) left = 0;
    int n = Receive(p, len, left);
    if (n < 0) return ReadStatus::kClosed;
    // Receive also gives 0 early after a signal, so only the clock decides whether this is a
    // time-out.
    if (n == 0) {
      if (MonoMs() >= deadline) return ReadStatus::kTimeout;
      continue;
    }
    p += n;
    len -= (size_t)n;
  }
  return ReadStatus::kOk;
}

// Reads the 4-byte length, then that many bytes within the time left. A body whose items don't
// parse still returns kOk with tlvs_ok false; the caller has to look at it.
ReadStatus Client::ReadMessage(Message *out, int timeout_ms) {
  int64_t deadline = MonoMs() + timeout_ms;
  uint8_t head[8];
  ReadStatus st = ReadExact(head, 4, timeout_ms);
  if (st != ReadStatus::kOk) return st;
  uint32_t length = GetBe32(head);
  if (length < 4) return ReadStatus::kClosed;  // cannot even hold the reserved word
  out->bytes.assign(head, head + 4);
  out->bytes.resize(4 + (size_t)length);
  int left = (int)(deadline - MonoMs());
  st = ReadExact(out->bytes.data() + 4, length, left < 0 ? 0 : left);
  if (st != ReadStatus::kOk) return st;
  out->length = length;
  out->reserved = GetLe32(out->bytes.data() + 4);
  out->tlvs_ok = ParseTlvs(out->bytes.data() + 8, length - 4, &out->tlvs);
  return ReadStatus::kOk;
}

// Reads a fixed 44 bytes, so it must be the first read on a new connection. A mismatch has
// consumed them all the same. gid ends at the first NUL, while raw gets all 32 bytes; either may
// be null.
bool Client::ReadGidNotice(std::string *gid, std::vector<uint8_t> *raw, int timeout_ms) {
  uint8_t msg[44];
  if (ReadExact(msg, sizeof msg, timeout_ms) != ReadStatus::kOk) return false;
  // length 40, reserved 0, TLV 463 of length 32
  static const uint8_t kHead[12] = {0, 0, 0, 40, 0, 0, 0, 0, 0xCF, 0x01, 32, 0};
  if (memcmp(msg, kHead, sizeof kHead) != 0) return false;
  if (raw) raw->assign(msg + 12, msg + 44);
  if (gid)
    gid->assign(reinterpret_cast<const char *>(msg + 12), strnlen((const char *)msg + 12, 32));
  return true;
}

// Reads and drops data until the peer closes (true) or the time is up (false). The dropped byte
// count is reported in both cases.
bool Client::WaitClosed(int timeout_ms, size_t *discarded) {
  int64_t deadline = MonoMs() + timeout_ms;
  uint8_t buf[4096];
  size_t total = 0;
  for (;;) {
    int left = (int)(deadline - MonoMs());
    if (left < 0) left = 0;
    int n = Receive(buf, sizeof buf, left);
    if (n < 0) {
      if (discarded) *discarded = total;
      return true;  // orderly close, or reset
    }
    if (n == 0) {
      if (MonoMs() >= deadline) break;
      continue;
    }
    total += (size_t)n;
  }
  if (discarded) *discarded = total;
  return false;
}

bool Client::QuietFor(int timeout_ms) {
  // Over TCP a close by the peer also wakes poll, so it counts as not quiet. Neither path consumes
  // data.
  if (!sct_fd_) return WaitFor(fd_, POLLIN, timeout_ms) == 0;
  // Nothing waiting to be read and still connected, all the while.
  int64_t end = MonoMs() + timeout_ms;
  for (;;) {
    int waiting = 0, state = 0;
    if (SCTGetOption(sct_, SCT_OPT_MSGWAITING, &waiting) != 1 || waiting > 0) return false;
    if (SCTGetOption(sct_, SCT_OPT_STATE, &state) != 1 || state != SCT_STATE_CONNECTED) return false;
    int64_t left = end - MonoMs();
    if (left <= 0) return true;
    SleepMs(left < 10 ? (int)left : 10);
  }
}

std::vector<uint8_t> LoginValue(const std::string &user, const std::string &password,
                                int channel, uint8_t mode, uint8_t data_type) {
  std::vector<uint8_t> v(68, 0);
  // At most 31 and 15 characters are copied, so bytes 32 and 48 stay 0 and end the two texts.
  memcpy(&v[1], user.data(), user.size() < 31 ? user.size() : 31);
  memcpy(&v[33], password.data(), password.size() < 15 ? password.size() : 15);
  // One bit selects the channel, in a little-endian mask at byte 60 for 0-31 and at byte 53 for
  // 32-63. Channel 40 gives bit 8, so byte 54 becomes 1. Any other channel leaves both masks 0.
  if (channel >= 0 && channel < 32) {
    uint32_t mask = 1u << channel;
    for (int i = 0; i < 4; ++i) v[60 + (size_t)i] = (uint8_t)(mask >> (8 * i));
  } else if (channel >= 32 && channel < 64) {
    uint32_t mask = 1u << (channel - 32);
    for (int i = 0; i < 4; ++i) v[53 + (size_t)i] = (uint8_t)(mask >> (8 * i));
  }
  v[64] = mode;
  v[65] = data_type;
  return v;
}

// Returns the first item of this type with at least min bytes; messages without one are read and
// dropped. The time-out applies to each message, so the whole wait can last longer while others
// keep arriving.
bool ReadTlv(Client *c, uint16_t type, size_t min, std::vector<uint8_t> *value,
             int timeout_ms) {
  for (;;) {
    Message m;
    if (c->ReadMessage(&m, timeout_ms) != ReadStatus::kOk) return false;
    for (const Tlv &t : m.tlvs) {
      if (t.type != type || t.value.size() < min) continue;
      *value = t.value;
      return true;
    }
  }
}

// Gives -1 when a step fails, otherwise the first four bytes of item 42. The connection isn't
// closed here on failure; that is left to the caller or the destructor. timeout_ms applies to the
// reads, not to the connect.
int LogIn(Client *c, const std::string &ip, int port, const std::vector<uint8_t> &login_value,
          int timeout_ms, const std::string &local_ip, Transport transport) {
  if (!c->Connect(transport, ip, port, local_ip)) return -1;
  if (!c->ReadGidNotice(nullptr, nullptr, timeout_ms)) return -1;
  if (!c->Send(BuildMessage({{41, login_value}}))) return -1;
  std::vector<uint8_t> result;
  // The minimum of 4 guarantees the bytes GetLe32 reads below.
  if (!ReadTlv(c, 42, 4, &result, timeout_ms)) return -1;
  return (int)GetLe32(result.data());
}

}  // namespace qmcp
