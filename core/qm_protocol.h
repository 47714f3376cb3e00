#ifndef CORE_QM_PROTOCOL_H
#define CORE_QM_PROTOCOL_H

// Framing of the client protocol: every message is an 8-byte header
// {big-endian u32 length of what follows, u32 reserved} followed by TLVs
// {little-endian u16 type, little-endian u16 length, value}. Multi-byte wire
// fields are always read and written byte by byte, never through a cast of a
// packed record, so alignment and host byte order never matter.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

enum {
  QMCP_HEADER_LEN = 8,  // length word + reserved word
  QMCP_TLV_HEADER_LEN = 4,
};

// TLV codes the session layer itself sends or serves.
enum {
  QMCP_TLV_VERSION = 40,
  QMCP_TLV_LOGIN = 41,
  QMCP_TLV_RESULT = 42,
  QMCP_TLV_KEEPALIVE = 49,
  QMCP_TLV_TALK_AUDIO = 98,
  QMCP_TLV_CUSTOM = 437,
  QMCP_TLV_CUSTOM2 = 438,
  QMCP_TLV_CHUNK_HEADER = 455,
  QMCP_TLV_CHUNK_DATA = 456,
  QMCP_TLV_GID = 463,
  QMCP_TLV_FIRMWARE_END = 467,
  QMCP_TLV_UPGRADING = 468,
};

// Result code of TLV 42 sent to a connection refused because the session
// manager is full.
enum { QMCP_RESULT_TOO_MANY_SESSIONS = 5 };

// Keep-alive: length 8, reserved 0, TLV 49 of length 0.
extern const uint8_t KEEPALIVEHEADER[12];
// Head of the device identity notice: length 40, reserved 0, TLV 463 of
// length 32; the 32-byte device ID follows.
extern const uint8_t GIDNOTIFYHEADER[12];

void qmcp_put_be32(uint8_t *p, uint32_t v);
uint32_t qmcp_get_be32(const uint8_t *p);
void qmcp_put_le16(uint8_t *p, uint16_t v);
uint16_t qmcp_get_le16(const uint8_t *p);
void qmcp_put_le32(uint8_t *p, uint32_t v);
uint32_t qmcp_get_le32(const uint8_t *p);

// One message of one TLV: header length = value length + 8, reserved 1.
// Writes value length + 12 bytes to out and returns that count; out must
// hold them.
int packetIOCtrl(uint16_t type, const void *value, int value_len, uint8_t *out);

// The login request, the value of TLV 41: exactly 68 bytes on the wire, in
// this layout; the channel masks hold host-order values once parsed.
#pragma pack(push, 1)
typedef struct QMCPLoginRequest {
  uint8_t kind;          // not read
  char user[31];         // not terminated on the wire
  uint8_t user_end;      // a NUL once parsed
  char password[15];     // not terminated on the wire
  uint8_t password_end;  // a NUL once parsed
  uint8_t unread1[4];
  uint32_t channel_mask_hi;  // channels 32-63: bit j selects channel 32 + j
  uint8_t unread2[3];
  uint32_t channel_mask_lo;  // channels 0-31: bit k selects channel k
  uint8_t stream_mode;       // 0 main, 1 sub, 2 playback only, 3 login only
  uint8_t data_type;         // 0 video, 1 refused, 2 video and audio
  uint8_t unread3[2];
} QMCPLoginRequest;
#pragma pack(pop)
enum { QMCP_LOGIN_REQUEST_LEN = 68 };

// The inverse of packetIOCtrl: parses the first TLV of the message in
// msg[0, msg_len) into its type, its length and a copy of its value in
// value (value_size bytes). The TLV must lie inside both the message as its
// length word gives it and the msg_len bytes at hand, and its value must fit
// in value_size (value may be null for an empty one). A TLV 41 must be
// exactly QMCP_LOGIN_REQUEST_LEN bytes long; value is then a
// QMCPLoginRequest, filled field by field, with a NUL at the ends of the
// user name and the password. Returns the bytes read (value length + 12),
// or 0 when the message is refused; type, length and value are written
// only when it is not.
int unpacketIOCtrl(const uint8_t *msg, int msg_len, uint16_t *type, uint16_t *length, void *value,
                   int value_size);

QM_EXTERN_C_END

static_assert(sizeof(QMCPLoginRequest) == QMCP_LOGIN_REQUEST_LEN, "login request is 68 bytes");

#endif
