// The core's lifecycle and its exported kstn_* entries.
//
// The core is composed from one table of components (kComponents below):
// each row says when and how its component is built, stopped and destroyed,
// and what a failure to build it means. kstn_init builds the rows in their
// create order, kstn_stop and kstn_destroy stop them in their stop order,
// and kstn_destroy then destroys them in their destroy order. A new
// component is a new row.

#include "core/kstn.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_destroyflag.h"
#include "core/kstn_internal.h"
#include "core/qm_c2c.h"
#include "core/qm_server.h"
#include "core/qm_session.h"
#include "core/qm_sharebuffer.h"
#include "core/qm_talkqueue.h"
#include "core/qm_udpserver.h"
#include "services/discovery/qmdiscovery.h"

namespace {

const int kVersion = 0x15010222;

const int kPortTries = 1000;         // random tries per UDP socket, ports per TCP search
const int kUdpPortBase = 20000;
const int kUdpPortSpan = 45535;      // UDP ports 20000 .. 65534
const uint16_t kDefaultTcpPort = 15961;
const uint16_t kDefaultUdpPort = 59613;
const int kMaxSessions = 16;
const int kSctServerMaxOffset = 9;   // the SCT listening server needs tcp_port + k, k <= 9
const size_t kCloudMinDeviceId = 5;  // the cloud services need a device ID this long

// The core's static state (the destroy flag stands apart, in
// kstn_destroyflag). The fields that other threads may read are atomic;
// everything else is written only by kstn_init / kstn_stop / kstn_destroy,
// which run on one thread at a time.
struct KstnContext {
  void *relay = nullptr;       // relay link (TSInterflow), not built yet
  QMServer *tcp_server = nullptr;
  void *upnp = nullptr;        // UPnP manager, not built yet
  qmdiscoveryctx *discovery = nullptr;
  void *push = nullptr;        // push client, not built yet
  // Read by kstn_get_udpserver_sockfd on any thread.
  std::atomic<UdpServer *> udp_server{nullptr};
  SessionManager *manager = nullptr;

  char local_ip[16] = {0};
  char server_addr[256] = {0};
  uint16_t server_port = 0;

  uint16_t udp_port1 = 0;
  uint16_t udp_port2 = 0;
  uint16_t tcp_port = 0;
  int udp_fd1 = 0;
  int udp_fd2 = 0;
  int tcp_fd = 0;
  int tcp_offset = 0;          // k of the bound TCP port, tcp_port + k

  std::atomic<int> max_sessions{kMaxSessions};

  uint8_t first_upnp = 0;
  uint8_t upnp_mapped = 0;
  std::atomic<uint8_t> initialised{0};
};

KstnContext g_ctx;
// The core's copy of the caller's record; a running relay link reads it, so
// it is written only while no core runs.
KstnInitParam g_param;
// Last UPnP result; kept beside the context, so kstn_destroy leaves it alone.
int g_last_upnp = -1;

void log_line(const char *func, int line) {
  pthreadnameandtime();
  printf("%s:%d: \n", func, line);
}

// Everything but the destroy flag back to its state at load.
void context_reset() {
  g_ctx.relay = nullptr;
  g_ctx.tcp_server = nullptr;
  g_ctx.upnp = nullptr;
  g_ctx.discovery = nullptr;
  g_ctx.push = nullptr;
  g_ctx.udp_server = nullptr;
  g_ctx.manager = nullptr;
  memset(g_ctx.local_ip, 0, sizeof g_ctx.local_ip);
  memset(g_ctx.server_addr, 0, sizeof g_ctx.server_addr);
  g_ctx.server_port = 0;
  g_ctx.udp_port1 = 0;
  g_ctx.udp_port2 = 0;
  g_ctx.tcp_port = 0;
  g_ctx.udp_fd1 = 0;
  g_ctx.udp_fd2 = 0;
  g_ctx.tcp_fd = 0;
  g_ctx.tcp_offset = 0;
  g_ctx.max_sessions.store(kMaxSessions, std::memory_order_relaxed);
  g_ctx.first_upnp = 0;
  g_ctx.upnp_mapped = 0;
  g_ctx.initialised.store(0, std::memory_order_relaxed);
}

bool stopping() { return getdestroystatue() != 0; }

void clamp_param(KstnInitParam *p) {
  // The record's texts need not be terminated; the core's copy always is.
  p->ifname[sizeof p->ifname - 1] = '\0';
  p->device_id[sizeof p->device_id - 1] = '\0';
  if (p->tcp_port < 1024) p->tcp_port = kDefaultTcpPort;
  if (p->udp_port < 1024 || p->udp_port > 65500) p->udp_port = kDefaultUdpPort;
  if (p->channel_count > 64) p->channel_count = 1;
  if (p->flag > 1) p->flag = 0;
  if (p->max_sessions > kMaxSessions) p->max_sessions = kMaxSessions;
}

// A UDP socket on 20000 + a random number below 45535; 0 when none of the
// tries binds.
int open_random_udp(uint16_t *port_out) {
  for (int i = 0; i < kPortTries; ++i) {
    int port = kUdpPortBase + rand() % kUdpPortSpan;
    int fd = UdpOpenAndBind(port);
    if (fd > 0) {
      SetSockNoBlock(fd);
      *port_out = (uint16_t)port;
      return fd;
    }
  }
  return 0;
}

// The TCP listening socket on tcp_port + k for the first k below 1000 that
// binds. The search ends at 65535: port 0 would bind an arbitrary port, and
// the ports below the configured one are not what the caller asked for.
int open_tcp_listen(uint16_t base, uint16_t *port_out, int *offset_out) {
  for (int k = 0; k < kPortTries; ++k) {
    int port = (int)base + k;
    if (port > 65535) break;
    int fd = TcpOpenAndBind(port);
    if (fd > 0) {
      *port_out = (uint16_t)port;
      *offset_out = k;
      return fd;
    }
  }
  return 0;
}

void tell_relay_upnp(const struct upnpentry *entry, const char *external_ip, int usable) {
  (void)entry;
  (void)external_ip;
  (void)usable;
  // Relay link: TSInterflow_setUPnP(usable, entry's external port, 0,
  // external_ip) comes here once the relay link is part of the build.
}

// ---------------------------------------------------------------- components

// The steps of the rows. A create step returns true when its component
// exists afterwards; stop and destroy steps do nothing for a component that
// does not exist, so that a teardown may run in any state and more than once.

bool create_share_buffer() {
  return qmsharebuffer_init(g_param.channel_count, g_param.flag, g_param.max_sessions) != 0;
}
void destroy_share_buffer() { qmsharebuffer_destroy(); }

bool create_session_manager() {
  g_ctx.manager = QMCPcreate(g_param.max_sessions, g_param.device_id);
  return g_ctx.manager != nullptr;
}
void stop_session_manager() { QMCPstop(); }
void destroy_session_manager() {
  QMCPdestroy();
  g_ctx.manager = nullptr;
}

bool create_udp_socket1() {
  g_ctx.udp_fd1 = open_random_udp(&g_ctx.udp_port1);
  return g_ctx.udp_fd1 > 0;
}
bool create_udp_socket2() {
  g_ctx.udp_fd2 = open_random_udp(&g_ctx.udp_port2);
  return g_ctx.udp_fd2 > 0;
}
void close_udp_socket1() { SockCloseLocate(&g_ctx.udp_fd1, "kstn_destroy", __LINE__); }
void close_udp_socket2() { SockCloseLocate(&g_ctx.udp_fd2, "kstn_destroy", __LINE__); }

bool create_tcp_socket() {
  g_ctx.tcp_fd = open_tcp_listen(g_param.tcp_port, &g_ctx.tcp_port, &g_ctx.tcp_offset);
  return g_ctx.tcp_fd > 0;
}
void close_tcp_socket() { SockCloseLocate(&g_ctx.tcp_fd, "kstn_destroy", __LINE__); }

// Without it the core runs with TCP and forwarded TCP sessions only.
bool create_sct_server() {
  g_ctx.udp_server = udp_server_create(g_ctx.manager, g_ctx.udp_fd1, g_ctx.udp_port1);
  return g_ctx.udp_server.load() != nullptr;
}
void destroy_sct_server() { udp_server_destroy(g_ctx.udp_server.exchange(nullptr)); }

bool create_tcp_server() {
  pthreadnameandtime();
  printf("local port = %d\n", g_ctx.tcp_port);
  g_ctx.tcp_server =
      qmserver_create(g_ctx.manager, g_param.device_id, g_ctx.tcp_port, g_ctx.tcp_fd);
  if (!g_ctx.tcp_server) return false;
  qmserver_set_maxsession(g_ctx.tcp_server, g_ctx.max_sessions.load(std::memory_order_relaxed));
  return true;
}
bool start_tcp_server() { return qmserver_init(g_ctx.tcp_server) != 0; }
void destroy_tcp_server() {
  if (!g_ctx.tcp_server) return;
  qmserver_destroy(g_ctx.tcp_server);
  g_ctx.tcp_server = nullptr;
}

bool create_upnp_mapping() {
  GetLocalIPByName(g_ctx.local_ip);
  g_ctx.first_upnp = 1;
  g_ctx.upnp_mapped = 0;
  // UPnP mapping: an upnpentry {"TCP", device ID, TCP port, TCP port} (false
  // without memory) handed to upnp_execute(manager, entry, 1) comes here.
  return true;
}

// LAN discovery answers searches with the bound TCP port and the port of
// UDP socket 1, on the record's interface.
bool create_discovery() {
  qmdiscoveryparam p;
  memset(&p, 0, sizeof p);
  p.tcp_port = g_ctx.tcp_port;
  p.udp_port = g_ctx.udp_port1;
  memcpy(p.device_id, g_param.device_id, strnlen(g_param.device_id, sizeof p.device_id - 1));
  memcpy(p.ifname, g_param.ifname, sizeof p.ifname);
  g_ctx.discovery = qmdiscovery_init(p);
  return g_ctx.discovery != nullptr;
}
void stop_discovery() { qmdiscovery_stop(g_ctx.discovery); }
void destroy_discovery() {
  qmdiscovery_destroy(g_ctx.discovery);
  g_ctx.discovery = nullptr;
}

bool create_circle_handle() { return CreateCircleHandlePthread(g_param.device_id) != 0; }
void stop_circle_handle() { CircleHandlestop(); }
void destroy_circle_handle() { destoryCircleHandlePthread(); }

bool create_c2c() { return CallToCom_Init() != 0; }
void destroy_c2c() { CallToCom_Destory(); }

// When a row is built.
enum KstnWhen {
  KSTN_ALWAYS,
  KSTN_WITH_SCT,    // the TCP port is the configured one plus at most 9
  KSTN_WITH_CLOUD,  // the device ID is longer than 4 characters
};

// What kstn_init does when a row's create step fails.
enum KstnOnFailure {
  KSTN_ABSENT,      // nothing: the component is simply absent
  KSTN_FAIL,        // tear everything down and return the row's code
  KSTN_FAIL_LATER,  // build the remaining rows, then tear down and return it
};

struct KstnComponent {
  const char *name;
  int create_rank;             // order of kstn_init
  int stop_rank;               // order of the stop step; 0: no stop step
  int destroy_rank;            // order of the destroy step; 0: none
  bool stopped_by_kstn_stop;   // kstn_stop stops it too
  KstnWhen when;
  int error;                   // kstn_init's result when create fails
  KstnOnFailure on_failure;
  bool (*create)();
  void (*stop)();
  void (*destroy)();
};

// The core and its services. The UDP sockets are closed after every
// component that uses them has been joined: a descriptor closed under a
// running thread could be handed to another socket in the meantime.
//
// The SCT listening server has no stop step of its own: its thread ends on
// the destroy flag, and its destroy joins it (and so the SCT engine).
//
// Rows still to come, at their ranks: the relay link (create next; stopped by kstn_stop first; destroyed after
// LAN discovery), the UPnP manager (after the TCP server, before LAN
// discovery, -263), and with the cloud rows the push client (stopped by
// kstn_stop; destroyed first) and the upgrade checker.
const KstnComponent kComponents[] = {
    // name               create stop destroy kstn_stop when       error                  on failure
    {"share buffer",          1,   0,  12, false, KSTN_ALWAYS,     KSTN_ERR_NO_MEMORY,   KSTN_FAIL,
     create_share_buffer, nullptr, destroy_share_buffer},
    // Without a session manager (or its service thread) no session could
    // ever be served: the core fails rather than run accepting nothing.
    {"session manager",       2,   2,   8, true,  KSTN_ALWAYS,     KSTN_ERR_NO_MEMORY,   KSTN_FAIL,
     create_session_manager, stop_session_manager, destroy_session_manager},
    {"UDP socket 1",          3,   0,  14, false, KSTN_ALWAYS,     KSTN_ERR_NO_PORT,     KSTN_FAIL,
     create_udp_socket1, nullptr, close_udp_socket1},
    {"UDP socket 2",          4,   0,  15, false, KSTN_ALWAYS,     KSTN_ERR_NO_PORT,     KSTN_FAIL,
     create_udp_socket2, nullptr, close_udp_socket2},
    {"TCP listening socket",  5,   0,   5, false, KSTN_ALWAYS,     KSTN_ERR_NO_PORT,     KSTN_FAIL,
     create_tcp_socket, nullptr, close_tcp_socket},
    {"SCT listening server",  6,   0,   3, false, KSTN_WITH_SCT,   0,                    KSTN_ABSENT,
     create_sct_server, nullptr, destroy_sct_server},
    {"TCP server",            8,   0,   4, false, KSTN_ALWAYS,     KSTN_ERR_NO_MEMORY,   KSTN_FAIL,
     create_tcp_server, nullptr, destroy_tcp_server},
    {"TCP server thread",     9,   0,   0, false, KSTN_ALWAYS,     KSTN_ERR_TCP_SERVER,  KSTN_FAIL_LATER,
     start_tcp_server, nullptr, nullptr},
    // Stopped last and destroyed after the TCP server's socket is closed.
    {"LAN discovery",        11,   6,   6, false, KSTN_ALWAYS,     0,                    KSTN_ABSENT,
     create_discovery, stop_discovery, destroy_discovery},
    {"UPnP mapping",         13,   0,   0, false, KSTN_WITH_CLOUD, KSTN_ERR_NO_MEMORY,   KSTN_FAIL,
     create_upnp_mapping, nullptr, nullptr},
    {"circle-handle worker", 15,   5,  10, false, KSTN_WITH_CLOUD, 0,                    KSTN_ABSENT,
     create_circle_handle, stop_circle_handle, destroy_circle_handle},
    {"C2C mailbox",          17,   0,  13, false, KSTN_ALWAYS,     0,                    KSTN_ABSENT,
     create_c2c, nullptr, destroy_c2c},
};
const int kComponentCount = (int)(sizeof kComponents / sizeof kComponents[0]);

// The rows in the order of one of their ranks (rows without that step left
// out).
int order_by(int KstnComponent::*rank, const KstnComponent **out) {
  int n = 0;
  for (const KstnComponent &c : kComponents)
    if (c.*rank > 0) out[n++] = &c;
  std::stable_sort(out, out + n, [rank](const KstnComponent *a, const KstnComponent *b) {
    return a->*rank < b->*rank;
  });
  return n;
}

bool wanted(const KstnComponent &c) {
  switch (c.when) {
    case KSTN_WITH_SCT: return g_ctx.tcp_offset <= kSctServerMaxOffset;
    case KSTN_WITH_CLOUD: return strlen(g_param.device_id) >= kCloudMinDeviceId;
    default: return true;
  }
}

// Builds every row in create order: 0, or the code of the row that failed
// (the caller tears down).
int build_components() {
  const KstnComponent *order[kComponentCount];
  int n = order_by(&KstnComponent::create_rank, order);
  int later = 0;
  for (int i = 0; i < n; ++i) {
    const KstnComponent &c = *order[i];
    if (!wanted(c) || c.create()) continue;
    if (c.on_failure == KSTN_ABSENT) continue;
    log_line("kstn_init", __LINE__);
    if (c.on_failure == KSTN_FAIL) return c.error;
    if (later == 0) later = c.error;
  }
  return later;
}

void stop_components(bool kstn_stop_only) {
  const KstnComponent *order[kComponentCount];
  int n = order_by(&KstnComponent::stop_rank, order);
  for (int i = 0; i < n; ++i)
    if (!kstn_stop_only || order[i]->stopped_by_kstn_stop) order[i]->stop();
}

void destroy_components() {
  const KstnComponent *order[kComponentCount];
  int n = order_by(&KstnComponent::destroy_rank, order);
  for (int i = 0; i < n; ++i) order[i]->destroy();
}

}  // namespace

QM_EXTERN_C_BEGIN

void THREADEXIT(void) { exit(0); }

int kstn_init(const KstnInitParam *param) {
  if (!param) return KSTN_ERR_ARGUMENT;

  debugthreadinit();
  int64_t ns = 0;
  get64systime(&ns);
  srand((unsigned)((ns / 1024) % 1024));

  // A running core (its relay link among others) reads the record copy, so
  // it is torn down before anything of the new record is taken.
  if (g_ctx.initialised.load(std::memory_order_relaxed)) {
    kstn_destroy();
    return KSTN_ERR_RUNNING;
  }
  memcpy(&g_param, param, sizeof g_param);

  g_ctx.initialised.store(1, std::memory_order_relaxed);
  clamp_param(&g_param);
  g_ctx.max_sessions.store(g_param.max_sessions, std::memory_order_relaxed);
  kstn_set_destroyflag(0);
  signal(SIGPIPE, SIG_IGN);
  setlocalifname(g_param.ifname);

  int result = build_components();
  if (result != 0) {
    kstn_destroy();
    return result;
  }
  pthreadnameandtime();
  printf("kstn_init end!\n");
  return 0;
}

int kstn_stop(void) {
  kstn_set_destroyflag(1);
  stop_components(true);
  pthreadnameandtime();
  printf("%s!\n", "kstn_stop");
  return 1;
}

int kstn_destroy(void) {
  pthreadnameandtime();
  printf("%s:%d: destroy  begin!\n", "kstn_destroy", __LINE__);
  kstn_set_destroyflag(1);
  // Every component is stopped before any is destroyed.
  stop_components(false);
  destroy_components();
  context_reset();
  pthreadnameandtime();
  printf("%s:%d: after kstn_destroy!\n", "kstn_destroy", __LINE__);
  return 0;
}

int kstn_get_version(void) { return kVersion; }

int kstn_get_state_to_server(void) {
  // Relay link: get_tsinfterflow_state() comes here; without a relay link
  // there is no connection to report.
  return 0;
}

int kstn_get_udpserver_sockfd(void) { return get_udpserver_sockfd(g_ctx.udp_server.load()); }

int kstn_push_alarm(_PushAlarm alarm) {
  (void)alarm;
  // Push client: InsertAlarmList(alarm) comes here; without a push client
  // nothing is queued.
  return 0;
}

int kstn_push_alarm2(const char *subdev, int code, int tag) {
  (void)subdev;
  (void)code;
  (void)tag;
  // Push client: TRAlarmDev_PushDevAlarm(subdev, code, tag) > 0 comes here.
  return 0;
}

int kstn_upload_Control(int type) {
  if (type == 1 || type == 2) {
    // Upgrade checker: QMUpdate_Config(type, null) comes here.
  }
  return 1;
}

int kstn_set_ifname(const char *name) {
  if (!name) {
    pthreadnameandtime();
    printf("ifname pointer is NULL!\n");
    return 0;
  }
  if (strnlen(name, 32) >= 32) {
    pthreadnameandtime();
    printf("ifname is too long!\n");
    return 0;
  }
  char ip[32];
  memset(ip, 0, sizeof ip);
  if (!GetLocalIP2(ip, name)) {
    pthreadnameandtime();
    printf("Can not get the IP addr of this ifname!\n");
    return 0;
  }
  if (strlen(ip) < 7) {
    pthreadnameandtime();
    printf("Can not get the IP addr of this ifname! %s\n", ip);
    return 0;
  }
  pthreadnameandtime();
  printf("Change ifname succeed! %s\n", ip);
  setlocalifname(name);
  return 1;
}

int kstn_set_serveraddr_and_port(const char *host, int port) {
  if (g_ctx.initialised.load(std::memory_order_relaxed)) return 0;
  if (port == 0 || !host || !host[0]) return 1;
  struct hostent he;
  struct hostent *res = nullptr;
  char buf[1024];
  int err = 0;
  if (gethostbyname_r(host, &he, buf, sizeof buf, &res, &err) != 0 || !res ||
      res->h_addrtype != AF_INET || !res->h_addr_list[0]) {
    return 0;
  }
  struct in_addr a;
  memcpy(&a, res->h_addr_list[0], sizeof a);
  char text[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, &a, text, sizeof text)) return 0;
  snprintf(g_ctx.server_addr, sizeof g_ctx.server_addr, "%s", text);
  g_ctx.server_port = (uint16_t)port;
  return 1;
}

void kstn_set_max_ses_allowed(unsigned n) {
  if (n != 0) g_ctx.max_sessions.store((int)n, std::memory_order_relaxed);
}

void kstn_print_sessions(void) {}

int kstn_ses_read(int id, void *buf, int size, int timeout_ms) {
  if (stopping()) return KSTN_ERR_STOPPING;
  if (id == 0 || !buf || size <= 0) return KSTN_ERR_ARGUMENT;
  return session_recvbycom(id, buf, size, timeout_ms);
}

int kstn_ses_write(int id, const void *data, int len, int timeout_ms) {
  if (stopping()) return KSTN_ERR_STOPPING;
  // The data goes out as the value of one TLV, whose length field has 16 bits.
  if (id == 0 || !data || len <= 0 || len > 65535) return KSTN_ERR_ARGUMENT;
  return session_sendbycom(id, data, len, timeout_ms);
}

int kstn_pemo_send(int id, uint32_t command, const void *data, int len, int timeout_ms) {
  if (stopping()) {
    pthreadnameandtime();
    printf("%s:%d: core is stopping\n", "kstn_pemo_send", __LINE__);
    return KSTN_ERR_STOPPING;
  }
  // The command word and the data share one TLV value.
  if (id == 0 || !data || len <= 0 || len > 65535 - 4) return KSTN_ERR_ARGUMENT;
  unsigned char *block = static_cast<unsigned char *>(malloc((size_t)len + 4));
  if (!block) {
    pthreadnameandtime();
    printf("%s:%d: malloc failed\n", "kstn_pemo_send", __LINE__);
    return KSTN_ERR_NO_MEMORY;
  }
  block[0] = (unsigned char)(command & 0xFF);
  block[1] = (unsigned char)((command >> 8) & 0xFF);
  block[2] = (unsigned char)((command >> 16) & 0xFF);
  block[3] = (unsigned char)((command >> 24) & 0xFF);
  memcpy(block + 4, data, (size_t)len);
  int ret = session_sendbycom(id, block, len + 4, timeout_ms);
  pthreadnameandtime();
  printf("%s:%d: ret=%d\n", "kstn_pemo_send", __LINE__, ret);
  free(block);
  return ret;
}

int kstn_pemo_recv(int id, uint32_t *command, void *buf, int size, int timeout_ms) {
  if (stopping()) return 0;
  if (id == 0 || !command || !buf || size <= 0) return KSTN_ERR_ARGUMENT;
  return session_recvbypemo(id, command, buf, size, timeout_ms);
}

int kstn_ses_clearbuf(int id) {
  if (stopping()) return KSTN_ERR_STOPPING;
  session_clearbufbycom(id);
  return 0;
}

int kstn_ses_check(int id, int *capacity) {
  if (stopping()) return KSTN_ERR_STOPPING;
  if (!capacity) return KSTN_ERR_ARGUMENT;
  return session_checkbycom(id, capacity);
}

int kstn_ses_poll(int timeout_ms) {
  if (stopping()) return KSTN_ERR_STOPPING;
  return sesmgr_poll(timeout_ms);
}

int kstn_ses_close(int id) {
  if (stopping()) return KSTN_ERR_STOPPING;
  if (id == 0) return KSTN_ERR_ARGUMENT;
  return session_closebycom(id);
}

int kstn_upnp_report(int result) {
  bool mapped = result >= 0 && result <= 9;
  if (g_ctx.first_upnp) {
    g_ctx.first_upnp = 0;
    if (!mapped) return -1;
    g_ctx.upnp_mapped = 1;
    g_last_upnp = result;
    return 1;
  }
  if (result >= 1 && result <= 9) {
    g_last_upnp = result;
    return 1;
  }
  if (result == 0) {
    if (g_last_upnp < 0) {
      g_last_upnp = 0;
      return 1;
    }
    return -1;
  }
  if (result >= 10) {
    g_last_upnp = -1;
    return 0;
  }
  // Negative: the same failure as last time changes nothing.
  if (result == g_last_upnp) return -1;
  g_last_upnp = -1;
  return 0;
}

void upnp_callback_func(const struct upnpentry *entry, const char *external_ip, int result) {
  int usable = kstn_upnp_report(result);
  if (usable >= 0) tell_relay_upnp(entry, external_ip, usable);
}

const KstnInitParam *kstn_param_copy(void) { return &g_param; }

uint16_t kstn_bound_tcp_port(void) { return g_ctx.tcp_port; }

uint16_t kstn_bound_udp_port(int which) {
  return which == 1 ? g_ctx.udp_port1 : which == 2 ? g_ctx.udp_port2 : 0;
}

QM_EXTERN_C_END
