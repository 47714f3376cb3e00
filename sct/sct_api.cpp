// The exported socket calls: the engine's lock, the lookup by ID and the
// time-out forms around the work in sct_ops.cpp.

#include "sct/sct_api.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>

#include "QMBase/qm_time.h"
#include "sct/sct.h"
#include "sct/sct_internal.h"

namespace {

constexpr int kStepMs = 70;

// Runs one call with the engine locked and the socket found: no_engine
// while the engine does not run, no_socket without a socket of that ID.
template <typename F>
int with_socket(sctsockid id, int no_engine, int no_socket, F f) {
  // Null comes back with the mutex already released, so the early return must not unlock.
  sctglobal *g = sct_engine_lock();
  if (!g) return no_engine;
  sctsocket *s = sl_findsocket(g, id);
  // f runs under the engine mutex, so it must not sleep or call another SCT function, which would
  // wait for the same mutex.
  int r = s ? f(g, s) : no_socket;
  sct_engine_unlock();
  return r;
}

// The time-out forms: the call again every 70 ms while it can be retried.
template <typename F>
int retry(int ms, F call) {
  // The first call is made even when ms is 0 or negative. Only -1 leads to another try; 0, a
  // positive result and SCT_MSG_TOO_LARGE are final.
  int r = call();
  int left = ms;
  while (left > 0 && r == -1) {
    // The last sleep is cut to what is left: with 150 ms the sleeps are 70, 70 and 10, with a call
    // after each.
    int d = left < kStepMs ? left : kStepMs;
    sleep_msec((uint32_t)d);
    left -= d;
    r = call();
  }
  return r;
}

// Registers a socket's descriptor as a client and starts its handshake.
int start_connect(sctglobal *g, sctsocket *s, const char *ip, int port) {
  if (!sl_connect(g, s, ip, port, sct_engine_now())) return 0;
  if (!pl_puttoport(g, s->fd, s->localport, nullptr)) return 0;
  // Set only after pl_puttoport counted this socket as a user of the port, since sct_release_port
  // takes one user off when it finds the flag.
  s->registered = 1;
  return 1;
}

}  // namespace

// No memory and no engine look the same to the caller: both give 0, a value id_getsockid never
// hands out.
sctsockid SCTOpen(void) {
  sctglobal *g = sct_engine_lock();
  if (!g) return 0;
  sctsocket *s = newsctsocket(g, sct_engine_now());
  int id = 0;
  if (s) {
    sl_addsocket(g, s);
    id = s->id;
  }
  sct_engine_unlock();
  return id;
}

int SCTBind(sctsockid id, int fd) {
  return with_socket(id, -1, -1, [fd](sctglobal *, sctsocket *s) {
    if (s->state != SCT_STATE_CREATED) return -1;
    int type = 0;
    socklen_t tl = sizeof type;
    if (fd <= 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_DGRAM)
      return -1;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    struct sockaddr_in a;
    socklen_t al = sizeof a;
    memset(&a, 0, sizeof a);
    // A port of 0 means that the caller has not bound the descriptor yet; nothing here binds it.
    if (getsockname(fd, (struct sockaddr *)&a, &al) != 0 || a.sin_family != AF_INET ||
        a.sin_port == 0)
      return -1;
    s->fd = fd;
    s->localaddr = a;
    s->localport = ntohs(a.sin_port);
    setsocketstatus(s, SCT_STATE_BOUND, __LINE__);
    return 1;
  });
}

int SCTListen(sctsockid id, int backlog) {
  return with_socket(id, -1, -1, [backlog](sctglobal *g, sctsocket *s) {
    return sct_api_listen(g, s, backlog);
  });
}

int SCTAccept(sctsockid id, void *addr, int *addrlen) {
  return with_socket(id, 0, 0, [addr, addrlen](sctglobal *g, sctsocket *s) {
    return sct_api_accept(g, s, addr, addrlen);
  });
}

int SCTAcceptTimeOut(sctsockid id, void *addr, int *addrlen, int ms) {
  return retry(ms, [&] { return SCTAccept(id, addr, addrlen); });
}

// The result is -1 in every case, also when the handshake has begun; SCTGetOption with
// SCT_OPT_STATE shows how far it came.
int SCTConnectNoBlock(sctsockid id, const char *ip, int port) {
  with_socket(id, -1, -1, [ip, port](sctglobal *g, sctsocket *s) {
    if (s->state == SCT_STATE_BOUND) start_connect(g, s, ip, port);
    return -1;
  });
  return -1;
}

int SCTConnectTimeOut(sctsockid id, const char *ip, int port, int ms) {
  int64_t deadline = sct_engine_now() + SCT_MS(ms > 0 ? ms : 0);
  // Only a bound socket starts a handshake, and only one under way is waited
  // for: any other state fails at once and is left as it is.
  int r = with_socket(id, -1, -1, [ip, port](sctglobal *g, sctsocket *s) {
    if (s->state == SCT_STATE_BOUND) {
      if (start_connect(g, s, ip, port)) return 1;
      setsocketstatus(s, SCT_STATE_CLOSED, __LINE__);
      return -1;
    }
    return s->state == SCT_STATE_CONNECTING ? 1 : -1;
  });
  if (r != 1) return -1;
  for (;;) {
    // Whole milliseconds, rounded down: with 45.9 ms left it sleeps 45, then passes with a sleep
    // of 0 until the deadline is reached.
    int64_t left_ms = (deadline - sct_engine_now()) / 1000000;
    sleep_msec((uint32_t)(left_ms <= 0 ? 0 : left_ms < kStepMs ? left_ms : kStepMs));
    r = with_socket(id, -1, -1, [deadline](sctglobal *, sctsocket *s) {
      // The deadline is tested before the state, so with ms of 0 or less the first look already
      // closes the socket.
      if (sct_engine_now() >= deadline || s->state > SCT_STATE_CONNECTED) {
        setsocketstatus(s, SCT_STATE_CLOSED, __LINE__);
        return -1;
      }
      // Here 0 means still connecting and keeps the loop going; a socket that vanished meanwhile
      // gives -1 through with_socket and ends it.
      return s->state == SCT_STATE_CONNECTED ? 1 : 0;
    });
    if (r != 0) return r;
  }
}

int SCTSend(sctsockid id, const void *buf, int len) {
  return with_socket(id, 0, 0, [buf, len](sctglobal *g, sctsocket *s) {
    return sct_api_send(g, s, buf, len, sct_engine_now());
  });
}

int SCTSendTimeOut(sctsockid id, const void *buf, int len, int ms) {
  return retry(ms, [&] { return SCTSend(id, buf, len); });
}

int SCTDiscreteSend(sctsockid id, const DiscreteBuf *pieces, int count) {
  return with_socket(id, 0, 0, [pieces, count](sctglobal *g, sctsocket *s) {
    return sct_api_discretesend(g, s, pieces, count, sct_engine_now());
  });
}

int SCTDiscreteSendTimeOut(sctsockid id, const DiscreteBuf *pieces, int count, int ms) {
  return retry(ms, [&] { return SCTDiscreteSend(id, pieces, count); });
}

int SCTRecv(sctsockid id, void *buf, int len) {
  return with_socket(id, 0, 0, [buf, len](sctglobal *g, sctsocket *s) {
    return sct_api_recv(g, s, buf, len, sct_engine_now());
  });
}

int SCTRecvTimeOut(sctsockid id, void *buf, int len, int ms) {
  if (ms < 0) ms = 0;
  // One step comes off the budget before any sleep. With 200 ms, left starts at 130 and two calls
  // are made before the first sleep; with 70 ms or less there is one call and no sleep.
  int left = ms - (ms < kStepMs ? ms : kStepMs);
  int r = SCTRecv(id, buf, len);
  if (r == -1 && left > 0) r = SCTRecv(id, buf, len);
  while (r == -1) {
    int d = left < kStepMs ? left : kStepMs;
    if (d > 0) sleep_msec((uint32_t)d);
    left -= d;
    if (left <= 0) return -1;
    r = SCTRecv(id, buf, len);
  }
  return r;
}

int SCTClose(sctsockid *id) {
  if (!id) return 0;
  int r = with_socket(*id, 0, 0, [](sctglobal *g, sctsocket *s) {
    return sct_api_close(g, s, sct_engine_now());
  });
  // The ID is cleared only on success, so after -1 the caller can try again with it.
  if (r == 1) *id = 0;
  return r;
}

int SCTGetOption(sctsockid id, int option, int *value) {
  if (!value) return 0;
  // with_socket does not fit here: a missing socket also sets the value to 0, while a stopped
  // engine leaves it untouched.
  sctglobal *g = sct_engine_lock();
  if (!g) return 0;
  sctsocket *s = sl_findsocket(g, id);
  int r = 0;
  if (s) r = sct_api_getoption(s, option, value);
  else *value = 0;
  sct_engine_unlock();
  return r;
}

int SCTSetOption(sctsockid id, int option, int value) {
  return with_socket(id, 0, 0, [option, value](sctglobal *, sctsocket *s) {
    return sct_api_setoption(s, option, value);
  });
}

int SCTCheckConnection(uint32_t ip_net, int port) {
  sctglobal *g = sct_engine_lock();
  if (!g) return 0;
  int r = 0;
  for (sctsocket *s = g->socklist->next; s != g->socklist && !r; s = s->next) {
    if (s->state == SCT_STATE_CONNECTED && s->peeraddr.sin_addr.s_addr == ip_net &&
        ntohs(s->peeraddr.sin_port) == port)
      r = 1;
  }
  sct_engine_unlock();
  return r;
}

int SCTRecvMsgByPort(int localport, void *buf, int len, void *addr) {
  sctglobal *g = sct_engine_lock();
  if (!g) return 0;
  // The range is checked before the cast, which keeps 16 bits only: 65616 would otherwise find
  // port 80.
  sctport *p = localport > 0 && localport <= 65535 ? pl_findport(g, (uint16_t)localport) : nullptr;
  int r = p ? sct_api_recvmsgbyport(g, p, buf, len, addr, sct_engine_now()) : 0;
  sct_engine_unlock();
  return r;
}
