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
