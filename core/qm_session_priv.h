#ifndef CORE_QM_SESSION_PRIV_H
#define CORE_QM_SESSION_PRIV_H

// Shared by the session manager's own sources only.

#include <stdint.h>
#include <stdio.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"

// One log line with the usual prefix; the text follows printf.
#define QMCP_LOG(...)     \
  do {                    \
    pthreadnameandtime(); \
    printf(__VA_ARGS__);  \
  } while (0)

// Transports the session I/O can serve. An SCT session (type 14) needs the
// SCT listening server's udp_server_* wrappers; until they exist it is
// served as a transport of unknown type (see qmcp_session_transport).
enum { QMCP_TRANSPORT_NONE = 0, QMCP_TRANSPORT_TCP = 1 };
int qmcp_session_transport(int type);

struct QMConnection;
// Keeps len bytes as the session's unsent remainder (there must be none yet).
// Returns 1, or 0 without memory.
int qmcp_session_keep_remainder(struct QMConnection *session, const uint8_t *data, int len);
// Keeps pieces[from_index] from from_offset on and all pieces behind it,
// one after the other, as the session's unsent remainder (there must be
// none yet). Returns 1, or 0 without memory.
int qmcp_session_keep_pieces(struct QMConnection *session, const DiscreteBuf *pieces, int count,
                             int from_index, int from_offset);

#endif
