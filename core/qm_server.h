#ifndef CORE_QM_SERVER_H
#define CORE_QM_SERVER_H

// The TCP listening server: one accept thread ("qmserver_start") on the TCP
// listening socket that kstn_init bound. Every accepted connection becomes a
// SESSION_TYPE_TCP session of the session manager, or, when the manager is
// full, gets the too-many-sessions reply and is closed.
//
// The listening socket belongs to the caller (kstn_init opens it and
// kstn_destroy closes it after qmserver_destroy).

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/qm_session.h"

QM_EXTERN_C_BEGIN

typedef struct QMServer QMServer;

// Null when listen_fd is not greater than 0 or memory runs out. Makes the
// listening socket non-blocking and sets its send buffer.
QMServer *qmserver_create(SessionManager *manager, const char *device_id, uint16_t port,
                          int listen_fd);
// Both store n and return the server (null for a null server).
QMServer *qmserver_set_maxsession(QMServer *server, int n);
QMServer *qmserver_set_holestatus(QMServer *server, int n);
// One step of the accept thread: waits up to ms for a connection and admits
// it (or refuses it when the manager is full). 1 when one was accepted.
int qmserver_accept_once(QMServer *server, int ms);
// Listens (backlog 16) and starts the accept thread: 1, or 0 when either failed.
int qmserver_init(QMServer *server);
// Stops and joins the accept thread (when it was started) and frees the server.
void qmserver_destroy(QMServer *server);

QM_EXTERN_C_END

#endif
