/*
 * Builds and parses messages that carry one TLV, on top of small byte-order helpers that hold no
 * state. packetIOCtrl writes the head and value with the put helpers. unpacketIOCtrl reads the
 * lengths with the get helpers, checks them against the buffers, and only then copies the value or
 * hands a login request to parse_login_request.
 */
#include "core/qm_protocol.h"

#include <string.h>

const uint8_t KEEPALIVEHEADER[12] = {0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                                     0x00, 0x00, 0x31, 0x00, 0x00, 0x00};

const uint8_t GIDNOTIFYHEADER[12] = {0x00, 0x00, 0x00, 0x28, 0x00, 0x00,
                                     0x00, 0x00, 0xCF, 0x01, 0x20, 0x00};

void qmcp_put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}

uint32_t qmcp_get_be32(const uint8_t *p) {
  // The casts come before the shifts because a byte of 0x80 or more, promoted to int, would
  // overflow when shifted by 24.
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void qmcp_put_le16(uint8_t *p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

uint16_t qmcp_get_le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

void qmcp_put_le32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)(v >> 16);
  p[3] = (uint8_t)(v >> 24);
}

uint32_t qmcp_get_le32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// A negative length counts as 0. With a null value and a positive length, the value bytes in out
// stay as they were but are still counted in the result.
int packetIOCtrl(uint16_t type, const void *value, int value_len, uint8_t *out) {
  if (value_len < 0) value_len = 0;
  qmcp_put_be32(out, (uint32_t)value_len + 8);
  // The reserved word is written in the device's own (little-endian) order.
  qmcp_put_le32(out + 4, 1);
  qmcp_put_le16(out + 8, type);
  qmcp_put_le16(out + 10, (uint16_t)value_len);
  if (value_len > 0 && value) memcpy(out + 12, value, (size_t)value_len);
  return value_len + 12;
}

namespace {

// Needs 68 readable bytes at v, which the caller's length check ensures. Wire bytes 32 and 48 are
// skipped, and NULs take their place so that both texts end.
void parse_login_request(const uint8_t *v, QMCPLoginRequest *out) {
  memset(out, 0, sizeof *out);
  out->kind = v[0];
  memcpy(out->user, v + 1, sizeof out->user);
  out->user_end = '\0';
  memcpy(out->password, v + 33, sizeof out->password);
  out->password_end = '\0';
  memcpy(out->unread1, v + 49, sizeof out->unread1);
  out->channel_mask_hi = qmcp_get_le32(v + 53);
  memcpy(out->unread2, v + 57, sizeof out->unread2);
  out->channel_mask_lo = qmcp_get_le32(v + 60);
  out->stream_mode = v[64];
  out->data_type = v[65];
  memcpy(out->unread3, v + 66, sizeof out->unread3);
}

}  // namespace

int unpacketIOCtrl(const uint8_t *msg, int msg_len, uint16_t *type, uint16_t *length, void *value,
                   int value_size) {
  if (!msg || msg_len < QMCP_HEADER_LEN + QMCP_TLV_HEADER_LEN || value_size < 0) return 0;
  // Neither length field is trusted: the message must hold the TLV, and the
  // bytes at hand must hold the message as far as the TLV reaches.
  uint32_t message_len = qmcp_get_be32(msg);
  if (message_len < 4 + QMCP_TLV_HEADER_LEN) return 0;  // the reserved word and a TLV header
  uint16_t t = qmcp_get_le16(msg + QMCP_HEADER_LEN);
  uint16_t n = qmcp_get_le16(msg + QMCP_HEADER_LEN + 2);
  const int end = QMCP_HEADER_LEN + QMCP_TLV_HEADER_LEN + n;
  // For a login, n = 68 gives end = 80, so the length word must be at least 76 and msg_len at
  // least 80. The sum is 64-bit so that a length word near the u32 maximum cannot wrap.
  if ((uint64_t)end > (uint64_t)message_len + 4 || end > msg_len) return 0;
  if (n > 0 && (!value || n > value_size)) return 0;
  const uint8_t *v = msg + QMCP_HEADER_LEN + QMCP_TLV_HEADER_LEN;
  if (t == QMCP_TLV_LOGIN) {
    // With the value_size check above, this also proves that value can hold the whole struct.
    if (n != QMCP_LOGIN_REQUEST_LEN) return 0;
    parse_login_request(v, static_cast<QMCPLoginRequest *>(value));
  } else if (n > 0) {
    memcpy(value, v, n);
  }
  // Either pointer may be null when the caller does not need that field.
  if (type) *type = t;
  if (length) *length = n;
  return end;
}
