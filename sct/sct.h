#ifndef SCT_SCT_H
#define SCT_SCT_H

// SCT: ordered, reliable messages over UDP descriptors that the caller owns.
//
// Model.
//  - A context (sctglobal) owns every SCT socket, the UDP descriptors they
//    use (one sctport each; several sockets may share one), the datagrams
//    that arrive for no SCT socket (queued per port, at most 100), a pool of
//    packet buffers and a trash list of closed sockets waiting to be freed.
//    The engine is one static context driven by three threads; tests and the
//    simulated link make contexts of their own and drive them by hand.
//  - The protocol is sans-I/O: every function below takes a context, a
//    socket record, the bytes that arrived and the current monotonic time
//    `now` (ns), changes the records and hands the packets it wants to send
//    to the context's send callback (sctio.send), whose result it uses where
//    the protocol depends on it (a failed resend keeps its loss entry, the
//    last-activity time moves only when a send went out). It never reads a
//    clock, sleeps, locks or touches a descriptor. What is due next is in
//    the records: a socket's next send time (the socket list is sorted by
//    it, so the first socket is the next one due), and the per-socket timers
//    that the patrol pass (every 100 ms) looks at. When a socket becomes due
//    earlier than the driver expects, the protocol calls sctio.tick.
//  - The engine's threads are thin drivers: recvworker polls the ports'
//    descriptors and hands each datagram to sct_route; sendworker calls
//    sendstream for the first socket while it is due and waits until the
//    next one is; patrolworker runs socketpatrol every 100 ms and frees what
//    the trash and the pool hold too long.
//
// Lock rules.
//  - The engine mutex guards the engine's context and everything it owns.
//    Every socket call (sct_api.h), the receive thread (except in poll), the
//    send thread (except in its wait) and the patrol thread (except in its
//    sleep) hold it; the functions below expect it held (for a context of a
//    test: the caller's own serialisation). It and the engine's start/stop
//    mutex are static and live as long as the process; the run flag is read
//    and written under the engine mutex only.
//  - Lock order: the start/stop mutex, then the engine mutex, then the send
//    thread's wait lock (taken by sendtick, with the engine mutex held), then
//    the allocation mutex (sctmemerydebug), with nothing taken under it.
//    Nothing of another subsystem is called under the engine mutex except
//    the base library's clocks, MD5 and logging and the socket calls.
//  - The send callback is called with the engine mutex held: it only sends.

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>

#include "QMBase/qm_worker.h"
#include "sct/sct_config.h"
#include "sct/sct_wire.h"

// ---------------------------------------------------------------- constants

// Socket states; callers compare them by range.
enum {
  SCT_STATE_LISTHEAD = 26,
  SCT_STATE_CREATED = 27,
  SCT_STATE_BOUND = 28,
  SCT_STATE_LISTENING = 29,
  SCT_STATE_CONNECTING = 30,
  SCT_STATE_CONNECTED = 31,
  SCT_STATE_TAKESPACKETS = 32,  // never set: the bound of the states that still take packets
  SCT_STATE_CLOSING = 33,
  SCT_STATE_CLOSED = 34,
};

// Handshake record states.
enum {
  SCT_BL_HEAD = 8,
  SCT_BL_COOKIE_SENT = 9,
  SCT_HS_PREPARED = 10,
  SCT_HS_REQUESTING = 11,
  SCT_HS_COOKIE_RECEIVED = 12,
  SCT_HS_ESTABLISHED = 13,
};

enum {
  SCT_PORT_QUEUE_MAX = 100,    // foreign datagrams queued per descriptor
  SCT_DEFAULT_PKTLIMIT = 21,   // send packet limit
  SCT_MAX_PKTLIMIT = 7000,     // largest packet limit that may be set
  SCT_FLOW_WINDOW = 1000,      // receive window in packets
  SCT_ACK_HISTORY = 1024,
  SCT_HISTORY_SLOTS = 16,
};

#define SCT_IDLE_TIME ((uint64_t)0x7FFFFFFFFFFFFFFFULL)
#define SCT_MS(x) ((int64_t)(x) * 1000000LL)

// ---------------------------------------------------------------- records

// One packet buffer: this descriptor followed by the datagram. Queue heads
// are descriptors too (sctqueue).
typedef struct sctpacket {
  struct sctpacket *prev, *next;  // ring links
  uint8_t *data;                  // the datagram, in wire order
  uint8_t first, last, control, converted;
  int ctrltype;
  int32_t seq;
  int32_t msgno;
  int32_t dstid;
  int fd;                     // UDP descriptor it came in on / goes out on
  int32_t stamp;              // seconds: when it entered the pool
  int offset;                 // read offset into the payload (SCTRecv)
  int len;                    // whole datagram, header included
  struct sockaddr_in addr;    // source of a received datagram
} sctpacket;

typedef struct sctqueue {
  sctpacket ring;  // ring.next: first packet, ring.prev: last
  int count;
} sctqueue;

// Handshake record: a listener's backlog entry, a listener's backlog head,
// or a client's own handshake block.
typedef struct sctbacklog {
  int state;
  int reqtype;
  uint32_t cookie;
  struct sctbacklog *prev, *next;
  int limit, count;  // in the head of a listener's backlog
  int32_t peerid;
  int32_t isn;
  int mss;
  int peerwin;
  int peermss;  // backlog entry: the MSS the client's handshakes carry
  struct sockaddr_in peeraddr;
  int32_t newid;
  int32_t isn_offered;
  int mss_offered;
  int win_offered;
  struct sockaddr_in localaddr;
  int64_t lastreq;
} sctbacklog;

// Sequence numbers reported lost, oldest first, each at most once.
typedef struct sct_lossfifo {
  int32_t slot[SCT_LOSS_FIFO_SLOTS];
  int count, oldest, write;
} sct_lossfifo;

typedef struct sct_ackentry {
  int32_t ackno;
  int32_t seq;  // next expected sequence number the ACK carried
  int64_t us;   // send time, monotonic microseconds
} sct_ackentry;

typedef struct sct_ackhistory {
  sct_ackentry e[SCT_ACK_HISTORY];
  int write, oldest, size;
} sct_ackhistory;

// Arrival and probe history: the receive speed and the link capacity that
// every ACK carries.
typedef struct PKTHistroty {
  int arrivals[SCT_HISTORY_SLOTS];
  int probes[SCT_HISTORY_SLOTS];
  int work[SCT_HISTORY_SLOTS];
  int probeidx;
  int slotidx;
  int64_t firstpair_us;
  // A pair's gap counts only when its second packet is the very next data
  // packet after its own first: jitter reorders a back-to-back pair, and a
  // gap taken against an older first packet reads as a slow link.
  int32_t firstpair_seq;  // sequence number of that first packet; -1: none
  uint32_t firstpair_no;  // its place in the arrival count below
  uint32_t arrived;       // data packets counted since the reset (wraps)
  int64_t slotstart[SCT_HISTORY_SLOTS];
  int64_t burststart;
  int64_t lastarrival;
  int lastsent;
  int minsendgap;
} PKTHistroty;

typedef struct sctsocket {
  struct sctsocket *prev, *next;  // socket list or trash list
  // identity
  int state;
  int32_t id;
  int32_t peerid;
  int fd;  // 0: none
  uint16_t localport;
  struct sockaddr_in localaddr;
  struct sockaddr_in peeraddr;
  int64_t created;
  int userclosed;
  int registered;     // counted in its port's user count
  int64_t trashsec;   // seconds: when it went to the trash
  int64_t closingsince;  // when it entered state 33
  int drain;          // closed by its user while connected: the shutdown waits
                      // until the peer acknowledged everything queued
  // handshake block
  sctbacklog hs;
  // segment size and limits
  int mss;
  int pktlimit;
  int maxpktlimit;
  int flowwin;
  int32_t isn;
  int peerwin;  // the peer's flow window from the handshake
  // queues
  sctqueue rcvq;
  sctqueue sndq;
  int32_t lastmsgno;   // last message number queued
  sctpacket *cursor;   // first never-sent packet; &sndq.ring: none
  // sender
  sct_lossfifo loss;
  int32_t lastsent;
  int32_t highack;
  int32_t freedto;
  int32_t resendcur;
  uint64_t nextsend;
  int64_t interval;  // ns
  int capacity;      // peer's estimate, packets per second
  int64_t lastacktime;
  int64_t lastslowdown;
  int32_t lastack2no;
  int64_t lastack2time;
  // sender flow control: new data stays within the receiver's window
  int flowctl;        // 1: on (the default); 0: no window, for comparison only
  int ackwin;         // window the last full ACK reported; 0 before one
  int lossvalid;      // a loss report not yet passed by an ACK
  int32_t lossmark;   // highest number reported lost
  int blocked;        // new data waits for the window
  int64_t probetime;  // next window probe while blocked
  // receiver
  int32_t rcvlast;     // L: every packet up to it has arrived
  int msgwaiting;
  int32_t ackno;
  int32_t lastacknext;
  int64_t lastacksent;
  int32_t confirmed;   // highest number confirmed by an ACK2
  sct_ackhistory ackhist;
  PKTHistroty hist;
  int64_t nextack;
  int64_t nextnak;
  // timing
  int rtt, rttvar;  // microseconds
  int64_t lastactivity;
  int64_t lastrecv;
} sctsocket;

typedef struct sctport {
  struct sctport *prev, *next;
  uint16_t port;  // local port number, host order; 0 when unknown
  int users;
  int fd;
  sctqueue msgs;  // datagrams for no SCT socket, exactly as received
  sctsocket *listener;
} sctport;

// What a context does outside itself. Called with the context's lock held.
typedef struct sctio {
  // Sends one datagram from descriptor fd: len when it all went out, else -1.
  int (*send)(void *ctx, int fd, const struct sockaddr_in *to, const void *data, int len);
  // A socket became due earlier than the first one was (the send thread's
  // wake-up). May be null.
  void (*tick)(void *ctx);
  // 32 random bits (socket IDs, initial sequence numbers). Null: getrandom.
  uint32_t (*random)(void *ctx);
  void *ctx;
} sctio;

typedef struct sctglobal {
  int idcounter;
  int count;
  sctsocket *socklist;  // head record (state 26) of a ring sorted by next send time
  sctport ports;        // ring sentinel, ascending descriptor
  sctsocket *trash;     // head record (state 26)
  sctqueue pool;
  int run;
  int64_t lastgcsec;
  int64_t lastidlesec;
  sctio io;
} sctglobal;

// ---------------------------------------------------------------- context

// Sets up an empty context (list heads, an ID counter from io.random) and
// frees everything it holds. 1, or 0 without memory.
int sct_context_init(sctglobal *g, const sctio *io);
void sct_context_free(sctglobal *g);

int setsocketstatus(sctsocket *s, int state, int line);
int32_t id_getsockid(sctglobal *g);
sctsocket *newsctsocket(sctglobal *g, int64_t now);
int removesctsocket(sctglobal *g, sctsocket *s);
void sl_addsocket(sctglobal *g, sctsocket *s);
sctsocket *sl_findsocket(sctglobal *g, int32_t id);
sctsocket *sl_findpeeridsocket(sctglobal *g, int32_t id);
void sl_resortsocket(sctglobal *g, sctsocket *s);
sctsocket *sl_cleansocket(sctglobal *g);
// Makes s due at now (re-sorted, the driver told) when it is not due earlier.
void sct_make_due(sctglobal *g, sctsocket *s, int64_t now);

// Registers a descriptor (port: its local port number, host order).
int pl_puttoport(sctglobal *g, int fd, uint16_t port, sctport **out);
sctport *pl_findport(sctglobal *g, uint16_t port);
sctport *pl_findportfd(sctglobal *g, int fd);
void pl_emptyport(sctglobal *g);
// The descriptor of p is gone (closed by its owner): the port leaves the
// list with its datagrams and every socket on it is over.
void pl_dropport(sctglobal *g, sctport *p);
int processMsg(sctglobal *g, sctport *port, sctpacket *pkt);

sctpacket *getempytpacket(sctglobal *g);
void putusedpacket(sctglobal *g, sctpacket *p, int64_t seconds);
int freequeuetopoint(sctglobal *g, sctqueue *q, sctpacket *point, int64_t seconds);
void freeidlepacket(sctglobal *g, int64_t seconds);
void freeallpacket(sctglobal *g);
void gcs_putchaintotrash(sctglobal *g, sctsocket *ring);
void gcbpatrol(sctglobal *g, int64_t seconds);
void gcs_emptytrash(sctglobal *g, int pause_ms);

// Allocation and release: code 13 allocates size bytes, 14 frees ptr.
void *sctmemerydebug(int code, void *ptr, int size);
// Counts of blocks the module holds (tests: nothing left behind).
long sct_alloc_outstanding(void);

// ---------------------------------------------------------------- receipt

// Takes a datagram just read into pkt (len bytes, truncated when the
// datagram was longer than the buffer): the checks on receipt and the
// header fields. 1 when it passes, 0 when it is dropped.
int sct_take_datagram(sctpacket *pkt, int len, int truncated, int fd,
                      const struct sockaddr_in *from);
// Routes a taken datagram that came in on port: a handshake request, a
// socket's packet, or a datagram for no socket. 1 when the buffer was kept
// (queued), 0 when the caller may reuse it.
int sct_route(sctglobal *g, sctport *port, sctpacket *pkt, int64_t now);

int processData(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);
int processCtrl(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);

// ---------------------------------------------------------------- sending
// The three sends of a socket's packets; each returns the length or -1 (0
// for a control packet shorter than 20 bytes, which is never sent).
int sctsendto(sctglobal *g, int fd, const struct sockaddr_in *to, const uint8_t *d, int len);
int senddata(sctglobal *g, int fd, const struct sockaddr_in *to, sctpacket *p);
int sendctrl(sctglobal *g, sctpacket *p);

// ---------------------------------------------------------------- set-up
uint32_t get_cookie(const struct sockaddr_in *addr);
int sl_connect(sctglobal *g, sctsocket *s, const char *ip, int port, int64_t now);
sctbacklog *newlistenbacklog(sctsocket *listener, const uint8_t *req);
sctbacklog *listenfindbacklog(sctsocket *listener, int32_t peerid);
void sct_free_backlog(sctsocket *listener);
// Sends a client's handshake (request or response by its block state).
int sct_send_handshake(sctglobal *g, sctsocket *s);
// Counters of a new connection from its initial sequence number.
void sct_set_counters(sctsocket *s, int32_t isn, int listener_side);

// ---------------------------------------------------------------- receiver
int checkrcvloss(sctsocket *s, uint8_t *nak, int maxwords, sctpacket **pos, int from_l);
void ACKhistory_store(sct_ackhistory *h, int32_t ackno, int32_t seq, int64_t now_us);
int ACKhistory_acknowledge(sct_ackhistory *h, int32_t ackno, int32_t *seq_out, int64_t now_us);
void ACKhistory_init(sct_ackhistory *h);
// The ACK and NAK timers of one patrol pass; each returns the last send's
// result (1 went out, 0 failed, -1 nothing sent).
int sct_ack_timer(sctglobal *g, sctsocket *s, int64_t now);
int sct_nak_timer(sctglobal *g, sctsocket *s, int64_t now);
// SCTRecv's reading: bytes copied, or -1.
int sct_read_message(sctglobal *g, sctsocket *s, uint8_t *buf, int len, int64_t now);

// ---------------------------------------------------------------- sender
int sendstream(sctglobal *g, sctsocket *s, int64_t now);
// The packet of a queue with that sequence number, or none.
sctpacket *getpacketbyseq(sctqueue *q, int32_t seq);
int NAKsendloss_insert(sct_lossfifo *f, int32_t first, int32_t last);
int32_t NAKsendloss_get(const sct_lossfifo *f);
void NAKsendloss_remove(sct_lossfifo *f);
int freequeuetoack(sctglobal *g, sctsocket *s, int32_t m, int64_t seconds);
// Queues one message; SCTSend's result.
int sct_queue_message(sctglobal *g, sctsocket *s, const uint8_t *buf, int len, int64_t now);
struct DiscreteBuf;
int sct_queue_pieces(sctglobal *g, sctsocket *s, const struct DiscreteBuf *pieces, int count,
                     int64_t now);
void sct_slowdown(sctglobal *g, sctsocket *s, int64_t now);
void sct_noack_check(sctglobal *g, sctsocket *s, int64_t now);
// How many packets a message of len bytes takes at this socket's MSS.
int sct_packets_for(const sctsocket *s, int len);

// ---------------------------------------------------------------- estimation
void PKTHistroty_Init(PKTHistroty *h);
void PKTHistroty_onPktArrival(PKTHistroty *h, const sctpacket *p, int64_t now);
void PKTHistory_AddUpPkt(PKTHistroty *h, int64_t now);
int PKTHistroty_getPktRcvSpeed(PKTHistroty *h, int64_t now);
void PKTHistroty_probe1Arrival(PKTHistroty *h, int32_t seq, int64_t now);
void PKTHistroty_probe2Arrival(PKTHistroty *h, int32_t seq, int64_t now);
int PKTHistroty_getBandwidth(PKTHistroty *h);
void PKTHistroty_onPktSent(PKTHistroty *h, int time);
int stdint_nth_element(int *values, int first, int last, int k);
void partation(int *values, int from, int to);
void swap_int(int *a, int *b);
int stdint_ceil(float x);

// ---------------------------------------------------------------- patrol
// One timer pass over every socket of the context.
void socketpatrol(sctglobal *g, int64_t now);

// ---------------------------------------------------------------- socket calls
// The work of the socket calls on a context (sct_api.h adds the engine's
// lock and the lookup by ID); results as there.
int sct_api_send(sctglobal *g, sctsocket *s, const void *buf, int len, int64_t now);
int sct_api_discretesend(sctglobal *g, sctsocket *s, const struct DiscreteBuf *pieces, int count,
                         int64_t now);
int sct_api_recv(sctglobal *g, sctsocket *s, void *buf, int len, int64_t now);
int sct_api_accept(sctglobal *g, sctsocket *listener, void *addr, int *addrlen);
int sct_api_close(sctglobal *g, sctsocket *s, int64_t now);
int sct_api_listen(sctglobal *g, sctsocket *s, int backlog);
int sct_api_getoption(sctsocket *s, int option, int *value);
int sct_api_setoption(sctsocket *s, int option, int value);
int sct_api_recvmsgbyport(sctglobal *g, sctport *p, void *buf, int len, void *addr,
                          int64_t now);

// ---------------------------------------------------------------- engine
// Reads one datagram from the port's descriptor into pkt without waiting
// and takes it (sct_take_datagram): its length, or -1 when nothing was read
// or it was dropped. A datagram longer than the buffer is dropped whole.
int sctrecvfrom(sctglobal *g, sctport *port, sctpacket *pkt);
// The engine's threads.
void recvworker(QMWorker *w, void *arg);
void sendworker(QMWorker *w, void *arg);
void patrolworker(QMWorker *w, void *arg);
// op 10 starts the engine, 11 yields its context, 12 stops it.
int SCTGlobalOperate(int op, sctglobal **out);
int startup(void);
int cleanup(void);
void sendtick(void);
// code 15 locks, 16 unlocks the mutex.
void sctmutexdebug(int code, pthread_mutex_t *mutex);

#endif
