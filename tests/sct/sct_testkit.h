#ifndef P2PTEST_SCT_TESTKIT_H
#define P2PTEST_SCT_TESTKIT_H

// Driving the sans-I/O transport without the engine: a context whose sends
// are captured (Capture), and two contexts joined by a simulated link with
// an explicit clock (Sim), seeded loss, bursts, reordering, duplication,
// delay, jitter and a link rate. Everything runs on the calling thread.

#include <arpa/inet.h>
#include <string.h>

#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <vector>

#include "sct/sct.h"
#include "sct/sct_api.h"

namespace scttest {

constexpr int64_t kStart = 1000LL * 1000000000LL;  // protocol clock at 1000 s
inline int64_t Ms(int64_t ms) { return ms * 1000000LL; }

inline sockaddr_in Addr(const char *ip, int port) {
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

typedef std::vector<uint8_t> Bytes;

struct Sent {
  int fd;
  sockaddr_in to;
  Bytes d;
};

// A context whose datagrams go to a list. Random numbers come from a list
// when one is given (then 12345).
class Capture {
 public:
  // init false: the caller sets randoms first, then calls Init.
  explicit Capture(bool init = true) {
    memset(&g, 0, sizeof g);
    if (init) Init();
  }
  void Init() {
    sctio io;
    memset(&io, 0, sizeof io);
    io.send = &Capture::SendCb;
    io.tick = &Capture::TickCb;
    io.random = &Capture::RandomCb;
    io.ctx = this;
    sct_context_init(&g, &io);
  }
  ~Capture() { sct_context_free(&g); }
  Capture(const Capture &) = delete;
  Capture &operator=(const Capture &) = delete;

  sctglobal g;
  std::vector<Sent> sent;
  bool fail = false;  // every send fails
  int ticks = 0;
  std::deque<uint32_t> randoms;

  // A socket bound to a descriptor number and port (no real descriptor).
  sctsocket *Bound(int fd, int port, const char *ip = "127.0.0.1") {
    sctsocket *s = newsctsocket(&g, kStart);
    sl_addsocket(&g, s);
    s->fd = fd;
    s->localaddr = Addr(ip, port);
    s->localport = (uint16_t)port;
    setsocketstatus(s, SCT_STATE_BOUND, __LINE__);
    return s;
  }

  sctsocket *Listener(int fd, int port, int backlog = 5) {
    sctsocket *s = Bound(fd, port);
    sct_api_listen(&g, s, backlog);
    return s;
  }

  // A connected socket as after a handshake, peer at peer_ip:peer_port.
  sctsocket *Connected(int32_t isn, int32_t peerid = 777, int fd = 3, int port = 5000,
                       const char *peer_ip = "127.0.0.2", int peer_port = 6000,
                       bool listener_side = false) {
    sctsocket *s = Bound(fd, port);
    sctport *p = nullptr;
    pl_puttoport(&g, fd, (uint16_t)port, &p);
    s->registered = 1;
    s->peerid = peerid;
    s->peeraddr = Addr(peer_ip, peer_port);
    s->peerwin = SCT_FLOW_WINDOW;
    s->hs.state = SCT_HS_ESTABLISHED;
    sct_set_counters(s, isn, listener_side ? 1 : 0);
    setsocketstatus(s, SCT_STATE_CONNECTED, __LINE__);
    return s;
  }

  // Hands a datagram to the context as the receive thread does: 1 when it
  // was taken (dropped datagrams give 0), *kept when the buffer was kept.
  int Deliver(const Bytes &d, const sockaddr_in &from, int64_t now, int fd = 3,
              bool truncated = false, bool *kept = nullptr) {
    sctport *port = pl_findportfd(&g, fd);
    if (!port) return 0;
    sctpacket *p = getempytpacket(&g);
    size_t n = d.size() < (size_t)SCT_MAX_DATAGRAM ? d.size() : (size_t)SCT_MAX_DATAGRAM;
    if (n > 0) memcpy(p->data, d.data(), n);
    if (!sct_take_datagram(p, (int)n, truncated || d.size() > n, fd, &from)) {
      putusedpacket(&g, p, 0);
      return 0;
    }
    bool k = sct_route(&g, port, p, now) != 0;
    if (!k) putusedpacket(&g, p, 0);
    if (kept) *kept = k;
    return 1;
  }

  std::vector<Sent> Take() {
    std::vector<Sent> out;
    out.swap(sent);
    return out;
  }

 private:
  static int SendCb(void *ctx, int fd, const sockaddr_in *to, const void *d, int len) {
    Capture *c = (Capture *)ctx;
    if (c->fail) return -1;
    const uint8_t *b = (const uint8_t *)d;
    c->sent.push_back(Sent{fd, *to, Bytes(b, b + len)});
    return len;
  }
  static void TickCb(void *ctx) { ((Capture *)ctx)->ticks++; }
  static uint32_t RandomCb(void *ctx) {
    Capture *c = (Capture *)ctx;
    if (c->randoms.empty()) return 12345;
    uint32_t v = c->randoms.front();
    c->randoms.pop_front();
    return v;
  }
};

// ---------------------------------------------------------------- packets

inline void Put32(Bytes &b, uint32_t v) {
  b.push_back((uint8_t)(v >> 24));
  b.push_back((uint8_t)(v >> 16));
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}

inline uint32_t Word(const Bytes &b, int i) { return sct_get32(b.data() + 4 * i); }

inline Bytes DataPacket(int32_t seq, int32_t msgno, bool first, bool last, int32_t dst,
                        const Bytes &payload = Bytes{'x'}) {
  Bytes b;
  Put32(b, (uint32_t)seq & 0x7FFFFFFF);
  Put32(b, (first ? SCT_MSG_FIRST : 0) | (last ? SCT_MSG_LAST : 0) | (uint32_t)msgno);
  Put32(b, 0);
  Put32(b, (uint32_t)dst);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline Bytes Ctrl(int type, uint32_t word1, int32_t dst, std::vector<uint32_t> body) {
  Bytes b;
  Put32(b, 0x80000000u | (uint32_t)type << 16);
  Put32(b, word1);
  Put32(b, 0);
  Put32(b, (uint32_t)dst);
  for (uint32_t w : body) Put32(b, w);
  return b;
}

inline Bytes Ack(int32_t ackno, int32_t dst, int32_t next, int32_t rtt = 1000, int32_t var = 100,
                 int32_t win = 1000, int32_t speed = 100, int32_t cap = 0) {
  return Ctrl(SCT_CTRL_ACK, (uint32_t)ackno, dst,
              {(uint32_t)next, (uint32_t)rtt, (uint32_t)var, (uint32_t)win, (uint32_t)speed,
               (uint32_t)cap});
}

inline Bytes Nak(int32_t dst, std::vector<uint32_t> words) {
  return Ctrl(SCT_CTRL_NAK, 0, dst, words);
}

inline Bytes Handshake(int32_t dst, int32_t isn, int32_t mss, int32_t win, int32_t reqtype,
                       int32_t sockid, uint32_t cookie, uint32_t version = 4) {
  return Ctrl(SCT_CTRL_HANDSHAKE, 0, dst,
              {version, 1, (uint32_t)isn, (uint32_t)mss, (uint32_t)win, (uint32_t)reqtype,
               (uint32_t)sockid, cookie, 0, 0, 0, 0});
}

// ---------------------------------------------------------------- link

struct LinkConfig {
  double loss = 0;          // independent loss probability
  double burst_enter = 0;   // Gilbert: probability good -> bad per packet
  double burst_leave = 0.3; // bad -> good; every packet is lost while bad
  double reorder = 0;       // probability a packet is held back by 1-5 ms
  int64_t jitter = 0;       // extra delay per packet, uniform in [0, jitter) ns:
                            // packets closer together than that may swap
  double dup = 0;           // probability a packet is delivered twice
  int64_t delay = 0;        // one-way delay, ns
  int64_t rate_bps = 40000000;  // link rate (serialisation delay), 0: none
  bool cut = false;         // nothing gets through
};

// Two endpoints, each a context with one descriptor, joined by a link.
class Sim {
 public:
  struct End {
    Sim *sim;
    int index;
    sctglobal g;
    int fd;
    sockaddr_in addr;
    int64_t nextpatrol;
    int64_t linkfree;  // the link towards the other end is busy until then
    bool bad;          // burst state of that direction
  };

  explicit Sim(uint64_t seed, LinkConfig cfg = LinkConfig()) : cfg_(cfg), rng_(seed) {
    for (int i = 0; i < 2; ++i) {
      End &e = end_[i];
      e.sim = this;
      e.index = i;
      e.fd = 3 + i;
      e.addr = Addr("127.0.0.1", 40001 + i);
      e.nextpatrol = kStart + Ms(100) + Ms(37) * i;
      e.linkfree = 0;
      e.bad = false;
      sctio io;
      memset(&io, 0, sizeof io);
      io.send = &Sim::SendCb;
      io.random = &Sim::RandomCb;
      io.ctx = &e;
      sct_context_init(&e.g, &io);
    }
  }
  ~Sim() {
    for (End &e : end_) sct_context_free(&e.g);
  }
  Sim(const Sim &) = delete;
  Sim &operator=(const Sim &) = delete;

  LinkConfig &link() { return cfg_; }
  sctglobal *ctx(int i) { return &end_[i].g; }
  int64_t now() const { return now_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t transmitted() const { return transmitted_; }
  // Data packets end i put on the link (first sends and resends).
  uint64_t data_sent(int i) const { return data_sent_[i]; }
  // The next initial sequence number a client draws (0: random).
  void SetIsn(int32_t isn) { isn_ = isn; }

  sctsocket *Bound(int i) {
    End &e = end_[i];
    sctsocket *s = newsctsocket(&e.g, now_);
    sl_addsocket(&e.g, s);
    s->fd = e.fd;
    s->localaddr = e.addr;
    s->localport = ntohs(e.addr.sin_port);
    setsocketstatus(s, SCT_STATE_BOUND, __LINE__);
    return s;
  }

  // Listener on end 1, client on end 0; runs until the client is connected
  // and the listener's connection accepted (or max_ms of protocol time).
  bool Connect(sctsocket **client, sctsocket **server, int64_t max_ms = 5000,
               int pktlimit = 0) {
    sctsocket *l = Bound(1);
    if (pktlimit) l->pktlimit = pktlimit;
    sct_api_listen(&end_[1].g, l, 5);
    sctsocket *c = Bound(0);
    if (pktlimit) c->pktlimit = pktlimit;
    char ip[32];
    inet_ntop(AF_INET, &end_[1].addr.sin_addr, ip, sizeof ip);
    if (!sl_connect(&end_[0].g, c, ip, ntohs(end_[1].addr.sin_port), now_)) return false;
    pl_puttoport(&end_[0].g, c->fd, c->localport, nullptr);
    c->registered = 1;
    int32_t id = -1;
    RunUntil([&] {
      if (id <= 0) id = sct_api_accept(&end_[1].g, l, nullptr, nullptr);
      return c->state == SCT_STATE_CONNECTED && id > 0;
    }, max_ms);
    listener_ = l;
    *client = c;
    *server = id > 0 ? sl_findsocket(&end_[1].g, id) : nullptr;
    return *server && c->state == SCT_STATE_CONNECTED;
  }

  sctsocket *listener() const { return listener_; }

  // Advances to the next event and handles everything due then.
  void Step() {
    int64_t t = INT64_MAX;
    if (!queue_.empty()) t = queue_.top().at;
    for (End &e : end_) {
      if (e.nextpatrol < t) t = e.nextpatrol;
      sctsocket *f = e.g.socklist->next;
      if (f != e.g.socklist && f->nextsend != SCT_IDLE_TIME && (int64_t)f->nextsend + 1 < t)
        t = (int64_t)f->nextsend + 1;
    }
    if (t > now_) now_ = t;
    while (!queue_.empty() && queue_.top().at <= now_) {
      Datagram d = queue_.top();
      queue_.pop();
      Receive(d);
    }
    for (End &e : end_) {
      for (int guard = 0; guard < 100000; ++guard) {
        sctsocket *f = e.g.socklist->next;
        if (f == e.g.socklist || f->nextsend >= (uint64_t)now_) break;
        if (sendstream(&e.g, f, now_) != -2) sl_resortsocket(&e.g, f);
      }
      if (e.nextpatrol <= now_) {
        socketpatrol(&e.g, now_);
        e.nextpatrol += Ms(100);
      }
    }
    if (after_step_) after_step_();
  }

  // Steps until cond holds or max_ms of protocol time passed; cond's result.
  bool RunUntil(const std::function<bool()> &cond, int64_t max_ms) {
    int64_t end = now_ + Ms(max_ms);
    while (!cond()) {
      if (now_ >= end) return false;
      Step();
    }
    return true;
  }

  void OnStep(std::function<void()> f) { after_step_ = std::move(f); }

 private:
  struct Datagram {
    int64_t at;
    uint64_t order;
    int to;
    Bytes d;
    sockaddr_in from;
  };
  struct Later {
    bool operator()(const Datagram &a, const Datagram &b) const {
      return a.at != b.at ? a.at > b.at : a.order > b.order;
    }
  };

  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }

  void Transmit(int from, const void *d, int len) {
    End &e = end_[from];
    transmitted_++;
    if (len > 0 && !(((const uint8_t *)d)[0] & 0x80)) data_sent_[from]++;
    if (cfg_.cut) return;
    int64_t depart = now_;
    if (cfg_.rate_bps > 0) {
      int64_t ser = (int64_t)len * 8 * 1000000000LL / cfg_.rate_bps;
      depart = (e.linkfree > now_ ? e.linkfree : now_) + ser;
      e.linkfree = depart;
    }
    if (cfg_.burst_enter > 0) {
      if (e.bad) e.bad = Uniform() >= cfg_.burst_leave;
      else e.bad = Uniform() < cfg_.burst_enter;
      if (e.bad) return;
    }
    if (cfg_.loss > 0 && Uniform() < cfg_.loss) return;
    Datagram dg;
    dg.at = depart + cfg_.delay;
    if (cfg_.reorder > 0 && Uniform() < cfg_.reorder) dg.at += Ms(1) + (int64_t)(Uniform() * Ms(4));
    if (cfg_.jitter > 0) dg.at += (int64_t)(Uniform() * (double)cfg_.jitter);
    dg.order = order_++;
    dg.to = 1 - from;
    const uint8_t *b = (const uint8_t *)d;
    dg.d.assign(b, b + len);
    dg.from = e.addr;
    if (cfg_.dup > 0 && Uniform() < cfg_.dup) {
      Datagram copy = dg;
      copy.order = order_++;
      copy.at += Ms(1);
      queue_.push(copy);
    }
    queue_.push(dg);
  }

  void Receive(const Datagram &d) {
    End &e = end_[d.to];
    sctport *port = pl_findportfd(&e.g, e.fd);
    if (!port) return;
    sctpacket *p = getempytpacket(&e.g);
    if (!p) return;
    memcpy(p->data, d.d.data(), d.d.size());
    delivered_++;
    if (!sct_take_datagram(p, (int)d.d.size(), 0, e.fd, &d.from) ||
        !sct_route(&e.g, port, p, now_))
      putusedpacket(&e.g, p, now_ / 1000000000LL);
  }

  static int SendCb(void *ctx, int fd, const sockaddr_in *to, const void *d, int len) {
    (void)fd;
    (void)to;
    End *e = (End *)ctx;
    e->sim->Transmit(e->index, d, len);
    return len;
  }
  static uint32_t RandomCb(void *ctx) {
    End *e = (End *)ctx;
    Sim *s = e->sim;
    if (s->isn_ != 0) {
      uint32_t v = (uint32_t)s->isn_;
      s->isn_ = 0;
      return v;
    }
    return (uint32_t)s->rng_();
  }

  LinkConfig cfg_;
  std::mt19937_64 rng_;
  End end_[2];
  int64_t now_ = kStart;
  uint64_t order_ = 0;
  uint64_t delivered_ = 0;
  uint64_t transmitted_ = 0;
  uint64_t data_sent_[2] = {0, 0};
  int32_t isn_ = 0;
  sctsocket *listener_ = nullptr;
  std::priority_queue<Datagram, std::vector<Datagram>, Later> queue_;
  std::function<void()> after_step_;
};

// ---------------------------------------------------------------- messages

// Message i of a run: its size (1 byte to four packets) and its bytes follow
// from i and the seed alone, so the receiver checks each one exactly.
inline uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

inline Bytes Message(uint64_t seed, uint64_t i, int maxlen = 4 * 1432) {
  uint64_t h = Mix(seed * 1000003 + i);
  int len;
  switch (h % 10) {
    case 0: case 1: case 2: case 3:
      len = 1 + (int)((h >> 8) % 200);
      break;
    case 4: case 5: case 6:
      len = 200 + (int)((h >> 8) % 1233);
      break;
    default:
      len = 1433 + (int)((h >> 8) % (uint64_t)(maxlen - 1432));
  }
  Bytes b((size_t)len);
  uint64_t x = h;
  for (int j = 0; j < len; ++j) {
    if (j % 8 == 0) x = Mix(x);
    b[(size_t)j] = (uint8_t)(x >> (8 * (j % 8)));
  }
  return b;
}

}  // namespace scttest

#endif
