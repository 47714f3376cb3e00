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

// The transport of a session type: the one switch of the session I/O. TCP
// (direct and forwarded sessions) goes through the base library's socket
// calls, SCT through the SCT listening server's udp_server_* wrappers;
// other types read and write nothing.
enum { QMCP_TRANSPORT_NONE = 0, QMCP_TRANSPORT_TCP = 1, QMCP_TRANSPORT_SCT = 2 };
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
