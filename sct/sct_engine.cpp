// The engine: one static context, its mutex and three threads that drive
// the sans-I/O protocol of sct.h on real descriptors.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "QMBase/qm_time.h"
#include "sct/sct.h"
#include "sct/sct_internal.h"

namespace {

sctglobal G;
// Both live as long as the process: a call that races with a stop always
// finds a valid mutex, and the run flag under it says whether to go on.
pthread_mutex_t g_engine = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t g_life = PTHREAD_MUTEX_INITIALIZER;
QMWorker g_recvw, g_sendw, g_patrolw;

int64_t mono_now() {
  int64_t ns = 0;
  get64systime(&ns);
  return ns;
}

int engine_send(void *, int fd, const struct sockaddr_in *to, const void *d, int len) {
  ssize_t r = sendto(fd, d, (size_t)len, MSG_NOSIGNAL | MSG_DONTWAIT,
                     (const struct sockaddr *)to, sizeof *to);
  return r == (ssize_t)len ? len : -1;
}

void engine_tick(void *) { qm_worker_wake(&g_sendw); }

void lock() { sctmutexdebug(15, &g_engine); }
void unlock() { sctmutexdebug(16, &g_engine); }

int engine_start() {
  pthread_mutex_lock(&g_life);
  lock();
  if (G.run) {
    unlock();
    pthread_mutex_unlock(&g_life);
    return 0;
  }
  sctio io;
  memset(&io, 0, sizeof io);
  io.send = engine_send;
  io.tick = engine_tick;
  if (!sct_context_init(&G, &io)) {
    unlock();
    pthread_mutex_unlock(&g_life);
    return 0;
  }
  G.run = 1;
  // Started with the mutex held: a socket call that wakes the send thread
  // comes after its worker record is complete, and each thread's first step
  // waits for the mutex.
  QMWorkerConfig c;
  memset(&c, 0, sizeof c);
  c.name = "recvworker";
  qm_worker_start(&g_recvw, &c, recvworker, &G);
  c.name = "sendworker";
  qm_worker_start(&g_sendw, &c, sendworker, &G);
  c.name = "patrolworker";
  qm_worker_start(&g_patrolw, &c, patrolworker, &G);
  unlock();
  pthread_mutex_unlock(&g_life);
  return 1;
}

int engine_stop() {
  pthread_mutex_lock(&g_life);
  lock();
  if (!G.run) {
    unlock();
    pthread_mutex_unlock(&g_life);
    return 0;
  }
  G.run = 0;
  unlock();
  // From here no thread wakes the send thread (every caller reads the run
  // flag first); it is joined last all the same.
  qm_worker_stop(&g_patrolw);
  qm_worker_stop(&g_recvw);
  qm_worker_stop(&g_sendw);
  qm_worker_join(&g_patrolw);
  qm_worker_join(&g_recvw);
  qm_worker_join(&g_sendw);
  lock();
  sct_context_free(&G);
  unlock();
  pthread_mutex_unlock(&g_life);
  return 1;
}

bool running(QMWorker *w) { return G.run && qm_worker_should_run(w); }

}  // namespace

void sctmutexdebug(int code, pthread_mutex_t *mutex) {
  if (code == 15) pthread_mutex_lock(mutex);
  else if (code == 16) pthread_mutex_unlock(mutex);
}

int SCTGlobalOperate(int op, sctglobal **out) {
  switch (op) {
    case 10:
      return engine_start();
    case 11: {
      lock();
      int r = G.run && out ? 1 : 0;
      if (r) *out = &G;
      unlock();
      return r;
    }
    case 12:
      return engine_stop();
    default:
      return 0;
  }
}

int startup(void) {
  SCTGlobalOperate(10, nullptr);
  return 1;
}

int cleanup(void) {
  SCTGlobalOperate(12, nullptr);
  return 1;
}

void sendtick(void) { qm_worker_wake(&g_sendw); }

// The engine's lock and context for the socket calls: null (and nothing
// held) while the engine does not run.
sctglobal *sct_engine_lock(void) {
  lock();
  if (!G.run) {
    unlock();
    return nullptr;
  }
  return &G;
}

void sct_engine_unlock(void) { unlock(); }

int64_t sct_engine_now(void) { return mono_now(); }

int sctrecvfrom(sctglobal *g, sctport *port, sctpacket *pkt) {
  (void)g;
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  memset(&from, 0, sizeof from);
  ssize_t n = recvfrom(port->fd, pkt->data, SCT_MAX_DATAGRAM, MSG_TRUNC | MSG_DONTWAIT,
                       (struct sockaddr *)&from, &fl);
  if (n < 0) return -1;
  int truncated = n > SCT_MAX_DATAGRAM;
  int len = truncated ? SCT_MAX_DATAGRAM : (int)n;
  if (!sct_take_datagram(pkt, len, truncated, port->fd, &from)) return -1;
  return len;
}

void recvworker(QMWorker *w, void *arg) {
  sctglobal *g = (sctglobal *)arg;
  sctpacket *buf = nullptr;
  std::vector<struct pollfd> fds;
  lock();
  while (running(w)) {
    fds.clear();
    for (sctport *p = g->ports.next; p != &g->ports; p = p->next) {
      struct pollfd e;
      e.fd = p->fd;
      e.events = POLLIN;
      e.revents = 0;
      fds.push_back(e);
    }
    int n = (int)fds.size();
    if (n > 0 && !buf) {
      buf = getempytpacket(g);
      if (!buf) printf("%s:%d: alloc memery fail!\n", __func__, __LINE__);
    }
    unlock();
    if (n == 0 || !buf) {
      qm_worker_wait(w, 100);
      lock();
      continue;
    }
    int r = poll(fds.data(), (nfds_t)n, 100);
    lock();
    if (!running(w) || r <= 0) continue;
    // A descriptor its owner closed is dropped with its port, or poll
    // would report it at once for ever.
    for (int i = 0; i < n; ++i) {
      if (!(fds[i].revents & POLLNVAL)) continue;
      sctport *p = pl_findportfd(g, fds[i].fd);
      if (p) pl_dropport(g, p);
    }
    sctport *ready = nullptr;
    for (sctport *p = g->ports.next; p != &g->ports && !ready; p = p->next) {
      for (int i = 0; i < n; ++i)
        if (fds[i].fd == p->fd && (fds[i].revents & (POLLIN | POLLERR))) ready = p;
    }
    while (ready) {
      if (!buf) {
        buf = getempytpacket(g);
        if (!buf) {
          printf("%s:%d: alloc memery fail!\n", __func__, __LINE__);
          break;
        }
      }
      errno = 0;
      if (sctrecvfrom(g, ready, buf) < 0) {
        if (errno == EBADF || errno == ENOTSOCK) pl_dropport(g, ready);
        break;
      }
      if (sct_route(g, ready, buf, mono_now())) buf = nullptr;
    }
  }
  if (buf) putusedpacket(g, buf, mono_now() / 1000000000LL);
  unlock();
}

void sendworker(QMWorker *w, void *arg) {
  sctglobal *g = (sctglobal *)arg;
  lock();
  while (running(w)) {
    int64_t now = mono_now();
    sctsocket *f = g->socklist->next;
    int64_t wait_ms;
    if (f == g->socklist || f->nextsend == SCT_IDLE_TIME) {
      wait_ms = 300;
    } else {
      int64_t d = (int64_t)f->nextsend - now;
      wait_ms = d <= 0 ? 0 : (d + 999999) / 1000000;
    }
    if (wait_ms > 0) {
      unlock();
      int r = qm_worker_wait(w, wait_ms);
      lock();
      if (r == QM_WORKER_END || !running(w)) break;
      now = mono_now();
    }
    for (;;) {
      f = g->socklist->next;
      if (f == g->socklist || f->nextsend >= (uint64_t)now) break;
      int r = sendstream(g, f, now);
      if (r == -2) break;
      sl_resortsocket(g, f);
    }
  }
  unlock();
}

void patrolworker(QMWorker *w, void *arg) {
  sctglobal *g = (sctglobal *)arg;
  lock();
  while (running(w)) {
    unlock();
    int r = qm_worker_wait(w, 100);
    lock();
    if (r == QM_WORKER_END || !running(w)) break;
    // The time is read with the mutex held again, never before the sleep.
    socketpatrol(g, mono_now());
  }
  unlock();
}
