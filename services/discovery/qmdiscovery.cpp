#include "services/discovery/qmdiscovery.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_destroyflag.h"
#include "services/discovery/qm_packet.h"

static_assert(sizeof(qmdiscoveryreply) == 68, "the reply body is 68 bytes on the wire");
static_assert(sizeof(qmdiscoveryparam) == 44, "two ports, 32 bytes of ID, 8 of interface");

namespace {

const int kSetupWaitMs = 200;
const int kRetryWaitMs = 2000;
const int kPollMs = 50;
const size_t kSearchTextSize = 32;   // a search's ID text is cut to this
const size_t kAnyDeviceMax = 2;      // texts this short ask every device

// Zero from load on: the worker record needs no other first-use set-up.
qmdiscoveryctx g_ctx;

void put_u16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)(v & 0xFF);
  p[1] = (uint8_t)(v >> 8);
}

void log_errno(const char *fmt) {
  int e = errno;
  pthreadnameandtime();
  printf(fmt, e);
}

void log_errno_text(const char *prefix) {
  int e = errno;
  pthreadnameandtime();
  printf("%scode=%d, description=%s\n", prefix, e, strerror(e));
}

bool device_id_usable(const qmdiscoveryctx *ctx) {
  size_t n = strnlen(ctx->device_id, sizeof ctx->device_id);
  return n >= 1 && n <= 31;
}

// One wait of the thread: false when it is asked to end.
bool pause_ms(qmdiscoveryctx *ctx, int ms) {
  return qm_worker_wait(&ctx->worker, ms) == QM_WORKER_GO_ON;
}

// Options and membership of a fresh or kept multicast socket on the stored
// local address; false after a failure (printed).
bool join_group(qmdiscoveryctx *ctx) {
  struct in_addr local;
  if (inet_pton(AF_INET, ctx->local_ip, &local) != 1) {
    pthreadnameandtime();
    printf("qmdiscovery convert locaddr address error! %s\n", ctx->local_ip);
    log_errno_text("");
    return false;
  }
  if (setsockopt(ctx->sock, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) {
    log_errno_text("set multicast i/f error!\n");
    return false;
  }
  struct ip_mreq mreq;
  memset(&mreq, 0, sizeof mreq);
  if (inet_pton(AF_INET, QMDISCOVERY_GROUP, &mreq.imr_multiaddr) != 1) {
    pthreadnameandtime();
    printf("invalid multicast address!\n");
    return false;
  }
  mreq.imr_interface = local;
  if (setsockopt(ctx->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    pthreadnameandtime();
    printf("add multicast group member error!\n");
    return false;
  }
  return true;
}

// A new multicast socket bound to port 1500; false after a failure
// (printed; the socket, if any, stays in ctx->sock for the caller to close).
bool open_multicast(qmdiscoveryctx *ctx) {
  ctx->sock = UdpOpen();
  if (ctx->sock <= 0) {
    ctx->sock = 0;
    pthreadnameandtime();
    printf("qmdiscovery socket creation failure!\n");
    return false;
  }
  int on = 1;
  if (setsockopt(ctx->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    log_errno("set socket reuse error value : %d\n");
    return false;
  }
  if (!UdpBind(ctx->sock, QMDISCOVERY_PORT)) {
    log_errno("qmdiscovery bind error value :%d\n");
    return false;
  }
  return true;
}

enum SetupResult { SETUP_DONE, SETUP_END };

// Sets the multicast socket up on the process-wide interface and opens the
// reply socket into *reply_fd; SETUP_END when the thread is to end (asked
// to, or a device ID it cannot answer for).
SetupResult set_up(qmdiscoveryctx *ctx, int *reply_fd) {
  while (qm_worker_should_run(&ctx->worker) && device_id_usable(ctx)) {
    if (!pause_ms(ctx, kSetupWaitMs)) break;
    // An interface without an IPv4 address, or no interface name at all,
    // is waited out like any other failed step.
    char ip[32];
    memset(ip, 0, sizeof ip);
    if (!GetLocalIPByName(ip)) {
      if (!pause_ms(ctx, kRetryWaitMs)) break;
      continue;
    }
    memset(ctx->local_ip, 0, sizeof ctx->local_ip);
    memcpy(ctx->local_ip, ip, strnlen(ip, sizeof ctx->local_ip - 1));
    if (!pause_ms(ctx, kSetupWaitMs)) break;

    bool ok = true;
    if (ctx->sock == 0) {
      ok = open_multicast(ctx);
      // No socket at all waits twice (4 s) before the next try.
      if (!ok && ctx->sock == 0 && !pause_ms(ctx, kRetryWaitMs)) break;
    }
    if (ok) ok = join_group(ctx);
    if (ok) {
      // A reply socket that could not be had is a failed set-up like the
      // others: a descriptor of 0 would send the replies into whatever the
      // process has open there.
      *reply_fd = UdpOpen();
      if (*reply_fd > 0) return SETUP_DONE;
      *reply_fd = 0;
      log_errno_text("qmdiscovery reply socket creation failure!\n");
      ok = false;
    }
    SockCloseLocate(&ctx->sock, "qmdiscovery_create", __LINE__);
    if (!pause_ms(ctx, kRetryWaitMs)) break;
  }
  return SETUP_END;
}

// Receives one waiting datagram, if any, and answers it.
void serve_one(qmdiscoveryctx *ctx, int reply_fd) {
  if (qm_wait_fd(ctx->sock, POLLIN, 0) != 1) return;
  uint8_t buf[QMDISCOVERY_RECV_SIZE];
  struct sockaddr_in from;
  int n = UdpRecvfromBySockAddr(ctx->sock, &from, buf, sizeof buf);
  if (n <= 0) return;
  uint8_t reply[QMDISCOVERY_REPLY_SIZE];
  int len = handlePacket(ctx, buf, n, reply, sizeof reply);
  if (len <= 0) return;
  if (UdpSendtoV4(reply_fd, from.sin_addr.s_addr, ntohs(from.sin_port), reply, len) < 0) {
    pthreadnameandtime();
    printf("send error....\n");
  }
}

// Serves until the thread is asked to end or the interface name changes
// (the new name is then stored).
void serve(qmdiscoveryctx *ctx, int reply_fd) {
  while (qm_worker_should_run(&ctx->worker)) {
    char name[sizeof ctx->ifname];
    qm_localifname_copy(name, sizeof name);
    if (strncmp(name, ctx->ifname, sizeof ctx->ifname) != 0) {
      memcpy(ctx->ifname, name, sizeof ctx->ifname);
      return;
    }
    serve_one(ctx, reply_fd);
    if (!pause_ms(ctx, kPollMs)) return;
  }
}

void qmdiscovery_create(QMWorker *worker, void *arg) {
  (void)worker;
  qmdiscoveryctx *ctx = static_cast<qmdiscoveryctx *>(arg);
  ctx->sock = 0;
  for (;;) {
    int reply_fd = 0;
    if (set_up(ctx, &reply_fd) == SETUP_END) break;
    serve(ctx, reply_fd);
    SockCloseLocate(&reply_fd, "qmdiscovery_create", __LINE__);
    pthreadnameandtime();
    printf("out of loop!\n");
    SockCloseLocate(&ctx->sock, "qmdiscovery_create", __LINE__);
  }
  SockCloseLocate(&ctx->sock, "qmdiscovery_create", __LINE__);
}

}  // namespace

QM_EXTERN_C_BEGIN

int qmdiscovery_match(const char *device_id, const void *datagram, int count) {
  PacketHeader h;
  if (!device_id || count < PACKET_HEADER_SIZE ||
      unpackPacketHeader(datagram, (unsigned)count, &h) != PACKET_HEADER_SIZE ||
      h.command != DISCOVERY_MSG_SEARCH || h.length == 0)
    return -1;
  // The length field is the sender's word: only the bytes received count,
  // and at most 32 of them.
  size_t avail = (size_t)count - PACKET_HEADER_SIZE;
  size_t take = h.length < avail ? h.length : avail;
  if (take > kSearchTextSize) take = kSearchTextSize;
  char text[kSearchTextSize + 1];
  memset(text, 0, sizeof text);
  if (take > 0 &&
      unpackPacketBody(static_cast<const uint8_t *>(datagram) + PACKET_HEADER_SIZE, (int)take,
                       text, (int)kSearchTextSize) != 0)
    return -1;
  if (strlen(text) > kAnyDeviceMax && strcmp(text, device_id) != 0) return 0;
  return 1;
}

int qmdiscovery_build_reply(const char *device_id, uint16_t udp_port, uint16_t tcp_port,
                            const char *local_ip, void *out, int out_size) {
  if (!device_id || !local_ip) return -1;
  uint8_t body[sizeof(qmdiscoveryreply)];
  memset(body, 0, sizeof body);
  memcpy(body, device_id, strnlen(device_id, 31));
  put_u16(body + 32, udp_port);
  put_u16(body + 34, tcp_port);
  memcpy(body + 36, local_ip, strnlen(local_ip, 31));
  return packPacket(DISCOVERY_MSG_REPLY, body, (int)sizeof body, out, out_size);
}

int handlePacket(qmdiscoveryctx *ctx, const void *datagram, int count, void *reply,
                 int reply_size) {
  if (!ctx || !datagram || !reply) return -1;
  int m = qmdiscovery_match(ctx->device_id, datagram, count);
  if (m <= 0) return m;
  char ip[32];
  memset(ip, 0, sizeof ip);
  GetLocalIPByName(ip);
  return qmdiscovery_build_reply(ctx->device_id, ctx->udp_port, ctx->tcp_port, ip, reply,
                                 reply_size);
}

qmdiscoveryctx *qmdiscovery_init(qmdiscoveryparam param) {
  qmdiscoveryctx *ctx = &g_ctx;
  // A thread left from an earlier start is ended before its context is
  // written again.
  qm_worker_stop_join(&ctx->worker);
  ctx->tcp_port = param.tcp_port;
  ctx->udp_port = param.udp_port;
  memset(ctx->device_id, 0, sizeof ctx->device_id);
  memcpy(ctx->device_id, param.device_id, sizeof param.device_id);
  memset(ctx->ifname, 0, sizeof ctx->ifname);
  memcpy(ctx->ifname, param.ifname, strnlen(param.ifname, sizeof param.ifname));
  memset(ctx->local_ip, 0, sizeof ctx->local_ip);
  ctx->sock = 0;
  QMWorkerConfig config = {"qmdiscovery_create", nullptr, getdestroystatue, 0};
  if (!qm_worker_start(&ctx->worker, &config, qmdiscovery_create, ctx)) {
    pthreadnameandtime();
    printf("thread creation error!\n");
  }
  return ctx;
}

void qmdiscovery_stop(qmdiscoveryctx *ctx) {
  if (ctx) qm_worker_stop(&ctx->worker);
}

int qmdiscovery_destroy(qmdiscoveryctx *ctx) {
  if (!ctx) return 0;
  qm_worker_stop_join(&ctx->worker);
  return 1;
}

int qmdiscovery_uint_test(void) {
  setlocalifname("ra0");
  qmdiscoveryparam p;
  memset(&p, 0, sizeof p);
  p.tcp_port = 1501;
  p.udp_port = 0;
  snprintf(p.device_id, sizeof p.device_id, "%s", "5555555555QRTORVANE03c5de19b72f");
  snprintf(p.ifname, sizeof p.ifname, "%s", "eth0");
  qmdiscoveryctx *ctx = qmdiscovery_init(p);
  qm_worker_join(&ctx->worker);
  return ctx ? 1 : 0;
}

QM_EXTERN_C_END
