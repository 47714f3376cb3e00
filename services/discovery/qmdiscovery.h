#ifndef SERVICES_DISCOVERY_QMDISCOVERY_H
#define SERVICES_DISCOVERY_QMDISCOVERY_H

// LAN discovery: clients on the LAN send a search to the multicast group
// 235.10.10.10, UDP port 1500; the device answers each search that asks for
// every device or for its own ID with its ID, the port of its TCP server,
// the port of the first UDP socket (the SCT listening server) and its local
// address, unicast to the search's source. The client then connects
// directly.
//
// Messages (a PacketHeader, then the body):
//   search 0xA007  body: a device ID as text; 0 to 2 characters ask every
//                  device, a longer text the device with exactly that ID
//   reply  0xA008  body: qmdiscoveryreply, 68 bytes, ports little-endian
//
// Model. The answer to a datagram is a function of bytes:
// qmdiscovery_match decides, qmdiscovery_build_reply writes the reply;
// handlePacket adds the one outside read, the local address at reply time.
// The thread qmdiscovery_create is a thin driver around them, on the worker
// idiom (QMBase/qm_worker.h): it sets up the multicast socket on the
// process-wide interface's address (joined there, that address as its
// multicast interface), opens a separate unbound socket for the replies,
// then every 50 ms looks for one datagram and answers it. When the
// process-wide interface name changes (kstn_set_ifname) it leaves that
// set-up and sets up again on the new interface. A failed step of the
// set-up (no address, no socket, a refused option or join, no reply socket)
// closes what was made and tries again after 2 s.
//
// The thread ends when it is stopped (qmdiscovery_stop, qmdiscovery_destroy),
// when the core's destroy flag is set, and at once when the device ID is
// empty or has 32 characters or more.
//
// Locks: none of its own beyond the worker's wait lock; the context is
// written by qmdiscovery_init before the thread starts and then only by the
// thread. The process-wide interface name is read as a whole copy.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "QMBase/qm_worker.h"

QM_EXTERN_C_BEGIN

#define DISCOVERY_MSG_SEARCH 0xA007
#define DISCOVERY_MSG_REPLY 0xA008
#define QMDISCOVERY_GROUP "235.10.10.10"
#define QMDISCOVERY_PORT 1500
#define QMDISCOVERY_RECV_SIZE 128       // receive buffer of one datagram
#define QMDISCOVERY_REPLY_SIZE 72       // header and qmdiscoveryreply

// What kstn_init hands over, by value.
typedef struct qmdiscoveryparam {
  uint16_t tcp_port;     // the TCP server's listening port
  uint16_t udp_port;     // the port of the first UDP socket
  char device_id[32];
  char ifname[8];
} qmdiscoveryparam;

// The reply's body as the bytes go on the wire (ports little-endian).
typedef struct qmdiscoveryreply {
  char device_id[32];    // the stored ID, zero-padded
  uint16_t udp_port;
  uint16_t tcp_port;
  char local_ip[32];     // NUL-terminated, the rest zero
} qmdiscoveryreply;

// The one context of LAN discovery in the process.
typedef struct qmdiscoveryctx {
  int sock;              // multicast socket, 0 = none
  uint16_t tcp_port;
  uint16_t udp_port;
  char device_id[40];    // up to 31 characters
  char local_ip[16];     // the address the socket was set up on
  char ifname[40];       // the interface name the thread serves under
  QMWorker worker;
} qmdiscoveryctx;

// Stores the parameters in the context (zeroed at its first use) and starts
// the thread; prints "thread creation error!" when it does not start.
// Returns the context in any case.
qmdiscoveryctx *qmdiscovery_init(qmdiscoveryparam param);
// Asks the thread to end; returns at once.
void qmdiscovery_stop(qmdiscoveryctx *ctx);
// Asks the thread to end and joins it: 0 for a null context, else 1.
int qmdiscovery_destroy(qmdiscoveryctx *ctx);

// The answer to one received datagram of count bytes: the reply's length
// (72) written into reply (reply_size bytes), 0 when the search names
// another device, -1 when the datagram is not a valid search (or the reply
// does not fit). The local address is read now.
int handlePacket(qmdiscoveryctx *ctx, const void *datagram, int count, void *reply,
                 int reply_size);

// Whether a datagram is a search this device answers: 1 yes, 0 it names
// another device, -1 not a valid search.
int qmdiscovery_match(const char *device_id, const void *datagram, int count);
// Writes the reply message (header and body) into out: 72, or -1 when it
// does not fit.
int qmdiscovery_build_reply(const char *device_id, uint16_t udp_port, uint16_t tcp_port,
                            const char *local_ip, void *out, int out_size);

// Test entry for an embedding application: interface "ra0", TCP port 1501,
// UDP port 0, a fixed device ID, waits for the thread to end; 1 when the
// context exists.
QM_EXPORT int qmdiscovery_uint_test(void);

QM_EXTERN_C_END

#endif
