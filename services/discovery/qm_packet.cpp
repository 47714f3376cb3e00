/*
 * Converts between a command with its body and the framed message, byte by byte for the header and
 * by memmove for the body. A receiver calls unpackPacketHeader first and passes a checked length
 * to unpackPacketBody.
 */
#include "services/discovery/qm_packet.h"

#include <string.h>

static_assert(sizeof(PacketHeader) == PACKET_HEADER_SIZE, "the header is 4 bytes on the wire");

QM_EXTERN_C_BEGIN

int packPacket(uint16_t command, const void *body, int body_len, void *out, int out_size) {
  if (!body || !out || body_len <= 0 || body_len > PACKET_BODY_MAX) return -1;
  // out_size is compared with the header size first, so the subtraction cannot go negative: a
  // 10-byte body needs an out_size of at least 14.
  if (out_size < PACKET_HEADER_SIZE || body_len > out_size - PACKET_HEADER_SIZE) return -1;
  uint8_t *o = static_cast<uint8_t *>(out);
  o[0] = (uint8_t)(command & 0xFF);
  o[1] = (uint8_t)(command >> 8);
  o[2] = (uint8_t)(body_len & 0xFF);
  o[3] = (uint8_t)((unsigned)body_len >> 8);
  memmove(o + PACKET_HEADER_SIZE, body, (size_t)body_len);
  return body_len + PACKET_HEADER_SIZE;
}

int unpackPacketHeader(const void *buf, unsigned count, PacketHeader *out) {
  if (!buf || !out || count < PACKET_HEADER_SIZE) return -1;
  const uint8_t *b = static_cast<const uint8_t *>(buf);
  out->command = (uint16_t)(b[0] | (b[1] << 8));
  out->length = (uint16_t)(b[2] | (b[3] << 8));
  return PACKET_HEADER_SIZE;
}

int unpackPacketBody(const void *body, int length, void *out, int out_size) {
  if (!body || !out || length <= 0 || length > out_size) return -1;
  memmove(out, body, (size_t)length);
  return 0;
}

QM_EXTERN_C_END
