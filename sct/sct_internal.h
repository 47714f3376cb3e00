#ifndef SCT_SCT_INTERNAL_H
#define SCT_SCT_INTERNAL_H

// Helpers shared by the transport's own sources.

#include "sct/sct.h"

uint32_t sct_random32(sctglobal *g);
// State 33, noting when the closing began.
void sct_set_closing(sctsocket *s, int64_t now);
// Gives up the socket's share of its port's user count.
void sct_release_port(sctglobal *g, sctsocket *s, int64_t seconds);
// The handshake share of processCtrl.
void sct_handshake_ctrl(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);
// The sender's share of processCtrl (ACK, NAK).
void sct_on_ack(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);
void sct_on_nak(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);
// The receiver's share (ACK2).
void sct_on_ack2(sctglobal *g, sctsocket *s, sctpacket *pkt, int64_t now);
// Sends a control packet of the socket to its peer: 1 went out, 0 not.
int sct_send_ctrl_to_peer(sctglobal *g, sctsocket *s, const uint8_t *d, int len);

// The engine's context with its mutex held, or null (nothing held) while
// the engine does not run; the monotonic time in ns.
sctglobal *sct_engine_lock(void);
void sct_engine_unlock(void);
int64_t sct_engine_now(void);

#endif
