// The core's lifecycle and its exported kstn_* entries.
//
// kstn_init builds the core and the services in a fixed order, each component
// starting its own thread; kstn_destroy stops every component, then destroys
// them, then closes the sockets they used. Components that are not part of
// this build yet are marked at the one place where each is created, stopped
// and destroyed.

#include "core/kstn.h"

#include <netdb.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_internal.h"
#include "core/qm_c2c.h"
#include "core/qm_server.h"
#include "core/qm_session.h"
#include "core/qm_sharebuffer.h"
#include "core/qm_talkqueue.h"

namespace {

const int kVersion = 0x15010222;

const int kPortTries = 1000;         // random tries per UDP socket, ports per TCP search
const int kUdpPortBase = 20000;
const int kUdpPortSpan = 45535;      // UDP ports 20000 .. 65534
const uint16_t kDefaultTcpPort = 15961;
const uint16_t kDefaultUdpPort = 59613;
const int kMaxSessions = 16;
const int kSctServerMaxOffset = 9;   // the SCT listening server needs tcp_port + k, k <= 9

// The core's static state. The destroy flag and the fields that other
// threads may read are atomic; everything else is written only by
// kstn_init / kstn_stop / kstn_destroy, which run on one thread at a time.
struct KstnContext {
  std::atomic<uint8_t> destroy{0};

  void *relay = nullptr;       // relay link (TSInterflow), not built yet
  QMServer *tcp_server = nullptr;
  void *upnp = nullptr;        // UPnP manager, not built yet
  void *discovery = nullptr;   // LAN discovery, not built yet
  void *push = nullptr;        // push client, not built yet
  void *udp_server = nullptr;  // SCT listening server, not built yet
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
  g_ctx.max_sessions.store(kMaxSessions, std::memory_order_relaxed);
  g_ctx.first_upnp = 0;
  g_ctx.upnp_mapped = 0;
  g_ctx.initialised.store(0, std::memory_order_relaxed);
}

bool stopping() { return g_ctx.destroy.load(std::memory_order_acquire) != 0; }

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

// kstn_init's failure path after the core has been marked initialised.
int fail(int code) {
  kstn_destroy();
  return code;
}

void tell_relay_upnp(const struct upnpentry *entry, const char *external_ip, int usable) {
  (void)entry;
  (void)external_ip;
  (void)usable;
  // Relay link: TSInterflow_setUPnP(usable, entry's external port, 0,
  // external_ip) comes here once the relay link is part of the build.
}

}  // namespace

QM_EXTERN_C_BEGIN

int getdestroystatue(void) { return stopping() ? 1 : 0; }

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
  g_ctx.destroy.store(0, std::memory_order_release);
  signal(SIGPIPE, SIG_IGN);
  setlocalifname(g_param.ifname);

  if (!qmsharebuffer_init(g_param.channel_count, g_param.flag, g_param.max_sessions)) {
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_MEMORY);
  }

  g_ctx.manager = QMCPcreate(g_param.max_sessions, g_param.device_id);
  if (!g_ctx.manager) {
    // Without a session manager (or its service thread) no session could
    // ever be served: fail rather than run a core that accepts nothing.
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_MEMORY);
  }

  g_ctx.udp_fd1 = open_random_udp(&g_ctx.udp_port1);
  if (g_ctx.udp_fd1 <= 0) {
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_PORT);
  }
  g_ctx.udp_fd2 = open_random_udp(&g_ctx.udp_port2);
  if (g_ctx.udp_fd2 <= 0) {
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_PORT);
  }

  int offset = 0;
  g_ctx.tcp_fd = open_tcp_listen(g_param.tcp_port, &g_ctx.tcp_port, &offset);
  if (g_ctx.tcp_fd <= 0) {
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_PORT);
  }

  if (offset <= kSctServerMaxOffset) {
    // SCT listening server: udp_server_create(manager, UDP socket 1, UDP
    // port 1) comes here, stored without a test (it also starts the SCT
    // engine). With an offset above 9 the core runs without it.
  }

  // Relay link: TSInterflow_create with {manager, &g_param (ifname),
  // g_param.device_id, relay TCP port 28622, TCP port, UDP port 1, UDP port 2,
  // UDP socket 1, UDP socket 2} comes here, stored without a test.

  pthreadnameandtime();
  printf("local port = %d\n", g_ctx.tcp_port);

  int result = 0;
  g_ctx.tcp_server =
      qmserver_create(g_ctx.manager, g_param.device_id, g_ctx.tcp_port, g_ctx.tcp_fd);
  if (!g_ctx.tcp_server) {
    log_line("kstn_init", __LINE__);
    return fail(KSTN_ERR_NO_MEMORY);
  }
  qmserver_set_maxsession(g_ctx.tcp_server, g_ctx.max_sessions.load(std::memory_order_relaxed));
  if (!qmserver_init(g_ctx.tcp_server)) {
    log_line("kstn_init", __LINE__);
    result = KSTN_ERR_TCP_SERVER;
  }

  // UPnP manager: upnp_create() comes here (null: log, -263).

  // LAN discovery: qmdiscovery_init with a zeroed qmdiscoveryparam holding
  // the TCP port, UDP port 1, the device ID and ifname comes here, stored
  // without a test.

  if (strlen(g_param.device_id) > 4) {
    GetLocalIPByName(g_ctx.local_ip);
    g_ctx.first_upnp = 1;
    g_ctx.upnp_mapped = 0;
    // UPnP mapping: an upnpentry {"TCP", device ID, TCP port, TCP port}
    // (-263 without memory) handed to upnp_execute(manager, entry, 1) comes
    // here.

    // Push client: trpush_create with {device ID, "Kestrin", the push
    // server's host setting, port 80} comes here.

    CreateCircleHandlePthread(g_param.device_id);

    // Upgrade checker: QMUpdate_Create() comes here.
  }

  CallToCom_Init();

  if (result != 0) return fail(result);
  pthreadnameandtime();
  printf("kstn_init end!\n");
  return 0;
}

int kstn_stop(void) {
  g_ctx.destroy.store(1, std::memory_order_release);
  // Relay link: TSInterflow_stop() comes here.
  QMCPstop();
  // Push client: trpush_stop() comes here.
  pthreadnameandtime();
  printf("%s!\n", "kstn_stop");
  return 1;
}

int kstn_destroy(void) {
  pthreadnameandtime();
  printf("%s:%d: destroy  begin!\n", "kstn_destroy", __LINE__);
  g_ctx.destroy.store(1, std::memory_order_release);

  // Stop every component before any is destroyed.
  // Relay link: TSInterflow_stop() comes here.
  QMCPstop();
  // Push client: trpush_stop() comes here.
  // Upgrade checker: QMUpdate_Stop() comes here.
  CircleHandlestop();
  // LAN discovery: qmdiscovery_stop() (when it exists) comes here.

  // Push client: trpush_destroy() (handle cleared) comes here.
  // UPnP manager: upnp_destroy() (handle cleared) comes here.
  // SCT listening server: udp_server_destroy() (handle cleared) comes here.
  if (g_ctx.tcp_server) {
    qmserver_destroy(g_ctx.tcp_server);
    g_ctx.tcp_server = nullptr;
  }
  SockCloseLocate(&g_ctx.tcp_fd, "kstn_destroy", __LINE__);
  // LAN discovery: qmdiscovery_destroy() (handle cleared) comes here.
  // Relay link: TSInterflow_destroy() (handle cleared) comes here.

  QMCPdestroy();
  g_ctx.manager = nullptr;
  // Upgrade checker: QMUpdate_Destroy() comes here.
  destoryCircleHandlePthread();
  // Relay link: TSInterflow_destroy() once more comes here.
  qmsharebuffer_destroy();
  CallToCom_Destory();

  // The UDP sockets go last: the SCT listening server and the relay link use
  // them until they are joined, and a descriptor closed under a live thread
  // could be reused by another socket in the meantime.
  SockCloseLocate(&g_ctx.udp_fd1, "kstn_destroy", __LINE__);
  SockCloseLocate(&g_ctx.udp_fd2, "kstn_destroy", __LINE__);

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

int kstn_get_udpserver_sockfd(void) {
  // SCT listening server: get_udpserver_sockfd(server) comes here; without
  // it there is no socket to report.
  return 0;
}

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
