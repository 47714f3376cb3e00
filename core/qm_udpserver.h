#ifndef CORE_QM_UDPSERVER_H
#define CORE_QM_UDPSERVER_H

// The SCT listening server: an SCT listening socket on UDP socket 1 of the
// core and one accept thread ("udpserver") that turns every accepted SCT
// connection into a SESSION_TYPE_SCT session of the session manager, or,
// when the manager is full, gives it the too-many-sessions reply and closes
// it. The server owns the life of the SCT engine: udp_server_create starts
// it, and the end of the accept thread (on the destroy flag or the server's
// stop) stops it again, so the engine runs exactly while the thread runs.
//
// UDP socket 1 belongs to the core (kstn_init opens it, kstn_destroy closes
// it after udp_server_destroy has joined the thread and the engine).
//
// The udp_server_* wrappers below are how the session code sends, receives
// and closes on SCT sessions.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/qm_session.h"
#include "sct/sct_api.h"

QM_EXTERN_C_BEGIN

typedef struct UdpServer UdpServer;

// Null when the engine, the listening socket or the thread cannot be set up
// (the engine is then stopped again): the core runs without SCT sessions.
UdpServer *udp_server_create(SessionManager *manager, int udp_fd, uint16_t port);
// Stops and joins the accept thread (which stops the engine) and frees the
// server. Harmless for null.
void udp_server_destroy(UdpServer *server);
// UDP socket 1; 0 for a null server.
int get_udpserver_sockfd(UdpServer *server);
// The UDP port of the listening socket; 0 for a null server.
uint16_t get_udpserver_port(UdpServer *server);
int udp_server_getsendbuffnums(sctsockid id);
// SCTClose on the caller's ID, which is cleared.
int udp_server_close_client(sctsockid *id);
// SCTSendTimeOut / SCTRecvTimeOut; 0 for an ID of 0.
int udp_server_send_timeout(sctsockid id, const void *data, int len, int ms);
int udp_server_recv_timeout(sctsockid id, void *buf, int size, int ms);

// One step of the accept thread: one accept attempt without waiting and the
// admission of what it accepted. Returns the pause before the next step:
// 200 ms after an admitted connection, 500 ms otherwise.
int udp_server_accept_once(UdpServer *server);

QM_EXTERN_C_END

#endif
