#ifndef SERVICES_DISCOVERY_QM_PACKET_H
#define SERVICES_DISCOVERY_QM_PACKET_H

// The 4-byte header in front of every message of the relay protocol, of the
// LAN-discovery messages and of the upload-token messages:
//
//   0  u16 command       little-endian
//   2  u16 body length   little-endian, the bytes that follow the header
//
// The bytes are written and read one by one, so the layout is the same on
// every host. The calls copy between caller buffers only; they keep no
// state and take no lock. Every call is told the size of each buffer it
// writes and refuses (-1, nothing written) what would not fit.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

#define PACKET_HEADER_SIZE 4
#define PACKET_BODY_MAX 65535  // what the 16-bit length field can say

typedef struct PacketHeader {
  uint16_t command;
  uint16_t length;
} PacketHeader;

// Writes the header and copies the body after it into out (out_size bytes):
// body_len + 4, or -1 with nothing written when body_len is 0 or less or
// more than the length field holds, a pointer is null, or the message does
// not fit into out.
int packPacket(uint16_t command, const void *body, int body_len, void *out, int out_size);

// Reads the header from the first 4 of count bytes: 4, or -1 when count is
// below 4 or a pointer is null.
int unpackPacketHeader(const void *buf, unsigned count, PacketHeader *out);

// Copies length bytes of a body into out (out_size bytes): 0, or -1 with
// nothing written when length is 0 or less, a pointer is null or the body
// does not fit into out. The caller has checked length against the bytes it
// received (a header's length field is the sender's word, not a count).
int unpackPacketBody(const void *body, int length, void *out, int out_size);

QM_EXTERN_C_END

#endif
