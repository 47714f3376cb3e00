#ifndef SCT_SCT_API_H
#define SCT_SCT_API_H

// The SCT socket calls. Each works on the engine (sct.h): it gives its
// no-engine result while the engine does not run, else takes the engine
// mutex, finds the socket by its ID, does its work and releases the mutex
// before it returns. Only the time-out forms wait, sleeping with the mutex
// released in steps of at most 70 ms. Calls may come from any thread and
// nothing calls back into the caller.
//
// Results: a positive value for success (1, a byte count or a socket ID);
// -1 when the call cannot be done now or in the socket's present state and
// may be retried; 0 when the engine does not run, the socket does not exist
// or the connection is over. SCTSend and SCTDiscreteSend also give
// SCT_MSG_TOO_LARGE for a message the peer could never hold whole (more
// packets than its flow window less one): retrying it cannot succeed, and
// the time-out forms give it back at once.

#include <netinet/in.h>

#include "QMBase/qm_export.h"
#include "QMBase/qm_socket.h"

QM_EXTERN_C_BEGIN

typedef int sctsockid;

// Options.
enum {
  SCT_OPT_SNDBUF = 1,      // send buffer in bytes (packet limit x payload per packet)
  SCT_OPT_PKTSIZE = 3,     // MSS + 14; set in states 27 and 28 only, 201..1447
  SCT_OPT_STATE = 4,       // the socket's state (read only)
  SCT_OPT_MSGWAITING = 5,  // complete received messages waiting (read only)
  SCT_OPT_SNDFILL = 6,     // packets queued x 100 / packet limit (read only)
};

#define SCT_MSG_TOO_LARGE (-2)

QM_EXPORT sctsockid SCTOpen(void);
QM_EXPORT int SCTBind(sctsockid id, int fd);
QM_EXPORT int SCTListen(sctsockid id, int backlog);
// addrlen: on entry the size of the caller's address buffer (at most 16
// bytes are written), on return 16.
QM_EXPORT int SCTAccept(sctsockid id, void *addr, int *addrlen);
QM_EXPORT int SCTAcceptTimeOut(sctsockid id, void *addr, int *addrlen, int ms);
QM_EXPORT int SCTConnectNoBlock(sctsockid id, const char *ip, int port);
QM_EXPORT int SCTConnectTimeOut(sctsockid id, const char *ip, int port, int ms);
QM_EXPORT int SCTSend(sctsockid id, const void *buf, int len);
QM_EXPORT int SCTSendTimeOut(sctsockid id, const void *buf, int len, int ms);
QM_EXPORT int SCTDiscreteSend(sctsockid id, const DiscreteBuf *pieces, int count);
QM_EXPORT int SCTDiscreteSendTimeOut(sctsockid id, const DiscreteBuf *pieces, int count, int ms);
QM_EXPORT int SCTRecv(sctsockid id, void *buf, int len);
QM_EXPORT int SCTRecvTimeOut(sctsockid id, void *buf, int len, int ms);
QM_EXPORT int SCTClose(sctsockid *id);
QM_EXPORT int SCTGetOption(sctsockid id, int option, int *value);
QM_EXPORT int SCTSetOption(sctsockid id, int option, int value);
// ip_net: IPv4 address in network byte order; port in host order.
QM_EXPORT int SCTCheckConnection(uint32_t ip_net, int port);
QM_EXPORT int SCTRecvMsgByPort(int localport, void *buf, int len, void *addr);

QM_EXTERN_C_END

#endif
