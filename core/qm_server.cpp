#include "core/qm_server.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <new>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn.h"

struct QMServer {
  char device_id[32];
  uint16_t port;
  std::atomic<uint16_t> stop;  // read by the accept thread
  int listen_fd;               // not owned: kstn_destroy closes it
  int max_sessions;            // admission asks the session manager instead
  int hole_status;             // kept for the relay link; nothing reads it
  pthread_t thread;
  bool started;                // the accept thread exists and must be joined
  SessionManager *manager;
  pthread_cond_t cond;
  pthread_mutex_t mutex;
};

namespace {

// Hands one accepted connection to the session manager, or refuses it.
void admit(QMServer *server, const char *ip, int port, int fd) {
  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  info.type = SESSION_TYPE_TCP;
  snprintf(info.ip, sizeof info.ip, "%s", ip);
  info.port = port;
  info.handle = fd;
  SetSockNoBlock(fd);

  if (!sesmgr_can_add_session(server->manager)) {
    session_full_process(info);
    return;
  }
  QMConnection *session = session_create(info);
  if (!session) {
    SockCloseLocate(&fd, __func__, __LINE__);
    return;
  }
  // The manager checks its limit again under its own lock. A session refused
  // there (another acceptor took the last place, or the manager is going
  // away) is released here rather than leaked; its socket is taken out of
  // the record first and gets the same reply as any refused connection.
  if (!sesmgr_addsession(server->manager, session)) {
    session->handle = 0;
    session_close(session);
    session_free(session);
    session_full_process(info);
  }
}

void *qmserver_start(void *arg) {
  QMServer *server = static_cast<QMServer *>(arg);
  threadstart("qmserver_start");

  // The mutex stays locked for the thread's life except inside the timed
  // waits, so qmserver_destroy's signal can only arrive while the thread
  // waits for it.
  pthread_mutex_lock(&server->mutex);
  while (server->stop.load(std::memory_order_acquire) == 0 && getdestroystatue() == 0) {
    char ip[16];
    int port = 0;
    memset(ip, 0, sizeof ip);
    int fd = TcpAcceptTimeOut(server->listen_fd, ip, &port, 200);
    if (fd <= 0) {
      if (server->stop.load(std::memory_order_acquire) != 0) break;
      qm_cond_timedwait_ms(&server->cond, &server->mutex, 200);
      continue;
    }
    admit(server, ip, port, fd);
  }
  pthread_mutex_unlock(&server->mutex);

  pthreadnameandtime();
  printf("TCP server destroy=%d, istop=%d\n", getdestroystatue(),
         (int)server->stop.load(std::memory_order_acquire));
  threadend(0);
  return nullptr;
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
  new (&server->stop) std::atomic<uint16_t>(0);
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
  qm_cond_init(&server->cond);
  pthread_mutex_init(&server->mutex, nullptr);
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

int qmserver_init(QMServer *server) {
  if (!server) return 0;
  if (server->started) return 1;
  if (!TcpListen(server->listen_fd, 2)) return 0;
  int rc = pthread_create(&server->thread, nullptr, qmserver_start, server);
  if (rc != 0) {
    pthreadnameandtime();
    printf("Create thread error! errno=%d\n", rc);
    return 0;
  }
  server->started = true;
  return 1;
}

void qmserver_destroy(QMServer *server) {
  if (!server) return;
  server->stop.store(1, std::memory_order_release);
  if (server->started) {
    // Wakes the accept wait at once instead of after its 200 ms: a shut-down
    // listening socket polls readable and accepts nothing. The socket is
    // closed by its owner right after this call anyway.
    shutdown(server->listen_fd, SHUT_RDWR);
    pthread_mutex_lock(&server->mutex);
    pthread_cond_signal(&server->cond);
    pthread_mutex_unlock(&server->mutex);
    pthread_join(server->thread, nullptr);
    server->started = false;
  }
  pthread_cond_destroy(&server->cond);
  pthread_mutex_destroy(&server->mutex);
  server->stop.~atomic();
  free(server);
}
