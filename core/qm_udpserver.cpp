#include "core/qm_udpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "QMBase/qm_worker.h"
#include "core/kstn_destroyflag.h"
#include "sct/sct.h"

struct UdpServer {
  sctsockid listen_id;       // the SCT listening socket; 0 once closed
  QMWorker worker;           // "udpserver"; its stop flag is the server's
  SessionManager *manager;
  int udp_fd;                // UDP socket 1, owned by the core
  uint16_t port;             // UDP port 1
};

namespace {

const int kRecvBufferBytes = 250000;
const int kListenBacklog = 5;
const int kAfterAdmitMs = 200;
const int kIdleMs = 500;

void udpserver(QMWorker *worker, void *arg) {
  UdpServer *server = static_cast<UdpServer *>(arg);
  SockInit(0);
  while (qm_worker_should_run(worker)) {
    int pause = udp_server_accept_once(server);
    if (qm_worker_wait(worker, pause) == QM_WORKER_END) break;
  }
  SCTClose(&server->listen_id);
  // The engine ends with this thread: its three threads are joined and
  // every SCT socket, port and packet is freed.
  cleanup();
  threadend(0);
}

}  // namespace

UdpServer *udp_server_create(SessionManager *manager, int udp_fd, uint16_t port) {
  UdpServer *server = static_cast<UdpServer *>(calloc(1, sizeof(UdpServer)));
  if (!server) return nullptr;
  server->manager = manager;
  server->udp_fd = udp_fd;
  server->port = port;
  int rcvbuf = kRecvBufferBytes;
  if (setsockopt(udp_fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    // Without its receive buffer the socket would drop datagrams under any
    // load: the core goes on without SCT rather than with a lossy listener.
    pthreadnameandtime();
    printf("%s:%d: SO_RCVBUF failed\n", "udp_server_create", __LINE__);
    free(server);
    return nullptr;
  }
  startup();
  server->listen_id = SCTOpen();
  if (server->listen_id > 0) SCTBind(server->listen_id, udp_fd);
  if (server->listen_id > 0 && SCTListen(server->listen_id, kListenBacklog) == 1) {
    QMWorkerConfig config = {"udpserver", nullptr, getdestroystatue, 0};
    if (qm_worker_start(&server->worker, &config, udpserver, server)) return server;
  }
  if (server->listen_id != 0) SCTClose(&server->listen_id);
  cleanup();
  free(server);
  return nullptr;
}

void udp_server_destroy(UdpServer *server) {
  if (!server) return;
  qm_worker_stop_join(&server->worker);
  SockExit();
  free(server);
}

int get_udpserver_sockfd(UdpServer *server) { return server ? server->udp_fd : 0; }

uint16_t get_udpserver_port(UdpServer *server) { return server ? server->port : 0; }

int udp_server_getsendbuffnums(sctsockid) { return 0; }

int udp_server_close_client(sctsockid *id) { return SCTClose(id); }

int udp_server_send_timeout(sctsockid id, const void *data, int len, int ms) {
  if (id == 0) return 0;
  return SCTSendTimeOut(id, data, len, ms);
}

int udp_server_recv_timeout(sctsockid id, void *buf, int size, int ms) {
  if (id == 0) return 0;
  return SCTRecvTimeOut(id, buf, size, ms);
}

int udp_server_accept_once(UdpServer *server) {
  if (!server) return kIdleMs;
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  int addr_len = (int)sizeof addr;
  int id = SCTAcceptTimeOut(server->listen_id, &addr, &addr_len, 0);
  if (id <= 0) return kIdleMs;
  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  info.type = SESSION_TYPE_SCT;
  inet_ntop(AF_INET, &addr.sin_addr, info.ip, sizeof info.ip);
  info.port = ntohs(addr.sin_port);
  info.handle = id;
  switch (sesmgr_admit(server->manager, info)) {
    case 1: return kAfterAdmitMs;
    case 0: return kIdleMs;
    default: return 0;  // no session record: the connection was closed; go on at once
  }
}
