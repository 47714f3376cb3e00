#include "core/qm_server.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "QMBase/qm_worker.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"

struct QMServer {
  char device_id[32];
  uint16_t port;
  int listen_fd;               // not owned: kstn_destroy closes it
  int max_sessions;            // admission asks the session manager instead
  int hole_status;             // kept for the relay link; nothing reads it
  SessionManager *manager;
  QMWorker worker;             // the accept thread "qmserver_start"
};

namespace {

const int kListenBacklog = 16;

// Hands one accepted connection to the session manager, or refuses it.
void admit(QMServer *server, const char *ip, int port, int fd) {
  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  info.type = SESSION_TYPE_TCP;
  snprintf(info.ip, sizeof info.ip, "%s", ip);
  info.port = port;
  info.handle = fd;
  SetSockNoBlock(fd);
  sesmgr_admit(server->manager, info);
}

void qmserver_start(QMWorker *worker, void *arg) {
  QMServer *server = static_cast<QMServer *>(arg);
  while (qm_worker_should_run(worker)) {
    // A quiet listening socket: the accept wait, then a pause that a stop
    // cuts short.
    if (!qmserver_accept_once(server, 200) && qm_worker_wait(worker, 200) == QM_WORKER_END)
      break;
  }
  pthreadnameandtime();
  printf("TCP server destroy=%d, istop=%d\n", getdestroystatue(),
         worker->stop.load(std::memory_order_acquire));
}

}  // namespace

QMServer *qmserver_create(SessionManager *manager, const char *device_id, uint16_t port,
                          int listen_fd) {
  QMServer *server = static_cast<QMServer *>(calloc(1, sizeof(QMServer)));
  if (!server) {
    pthreadnameandtime();
    printf("%s:%d: \n", "qmserver_create", __LINE__);
    return nullptr;
  }
  // The caller's text may be shorter than the field: copy at most 31
  // characters and keep the field terminated.
  if (device_id) strncpy(server->device_id, device_id, sizeof server->device_id - 1);
  server->port = port;
  server->max_sessions = 16;
  server->hole_status = 0;
  server->manager = manager;
  if (listen_fd <= 0) {
    pthreadnameandtime();
    printf("%s:%d: \n", "qmserver_create", __LINE__);
    free(server);
    return nullptr;
  }
  server->listen_fd = listen_fd;
  SetSockNoBlock(listen_fd);
  SetSockSendbuf(listen_fd, 251071);
  return server;
}

QMServer *qmserver_set_maxsession(QMServer *server, int n) {
  if (server) server->max_sessions = n;
  return server;
}

QMServer *qmserver_set_holestatus(QMServer *server, int n) {
  if (server) server->hole_status = n;
  return server;
}

int qmserver_accept_once(QMServer *server, int ms) {
  if (!server) return 0;
  char ip[16];
  int port = 0;
  memset(ip, 0, sizeof ip);
  int fd = TcpAcceptTimeOut(server->listen_fd, ip, &port, ms);
  if (fd <= 0) return 0;
  admit(server, ip, port, fd);
  return 1;
}

int qmserver_init(QMServer *server) {
  if (!server) return 0;
  if (qm_worker_started(&server->worker)) return 1;
  // Connections wait in the kernel's accept queue whenever the accept thread
  // is not in its accept wait: in its 200 ms pause, behind the service
  // thread's pass (admission takes the manager lock) or in a refusal's
  // pause. A queue of 2 dropped the handshake of the next client that came
  // then, which only got in after a retransmission 1 or 3 s later; a queue
  // as long as the session limit lets that many connect at once.
  if (!TcpListen(server->listen_fd, kListenBacklog)) return 0;
  QMWorkerConfig config = {"qmserver_start", nullptr, getdestroystatue, 0};
  if (!qm_worker_start(&server->worker, &config, qmserver_start, server)) {
    pthreadnameandtime();
    printf("Create thread error!\n");
    return 0;
  }
  return 1;
}

void qmserver_destroy(QMServer *server) {
  if (!server) return;
  if (qm_worker_started(&server->worker)) {
    // Wakes the accept wait at once instead of after its 200 ms: a shut-down
    // listening socket polls readable and accepts nothing. The socket is
    // closed by its owner right after this call anyway.
    shutdown(server->listen_fd, SHUT_RDWR);
  }
  qm_worker_stop_join(&server->worker);
  free(server);
}
