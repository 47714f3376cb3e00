#ifndef SERVICES_RELAY_LBS_H
#define SERVICES_RELAY_LBS_H

// The two short exchanges with the service's servers that the relay link
// makes before it can reach a relay server:
//  - LBS_login asks a balancing server (binary RC4 messages over TCP) which
//    relay server to use;
//  - DevID_Reg makes the device ID known to the registration server (one
//    HTTP GET whose query is the RC4 and base64 of "token|ID").
// Each call opens its own connection, makes one request and reads one reply,
// and closes the connection before it returns. Both block their caller (the
// relay link's thread) and keep no state; every wait ends within
// QMIO_SLICE_MS once the core's destroy flag is set. Name resolution
// (getaddrinfo) cannot be interrupted.
//
// Settings: "lbs.server0" (a dotted address) and "lbs.server1" (a host name),
// the balancing entries the caller's index selects; "lbs.key", the RC4 key of
// the balancing messages; "devreg.host", the registration server; "devreg.key",
// the RC4 key of the registration request.
//
// Wire formats (all numbers little-endian):
//   request  u32 L + 12 | RC4( u16 type, u16 0, u16 L + 4, u16 1, ID[L] )
//   reply    u32 T (whole length) | RC4( T - 4 bytes: u16 -, u16 status,
//            4 bytes -, "first:host:port" )
// A reply is taken only when 12 <= T <= the bytes received <= 2048; it is read
// until T bytes have come (or the deadline).

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

enum {
  LBS_PORT = 48500,           // the balancing servers' port
  LBS_REQUEST_TYPE = 5,       // the relay link's request type
  LBS_REPLY_MAX = 2048,       // receive and plaintext buffers
  LBS_REPLY_MIN = 12,         // length word, 8 bytes of fields, nothing of text
  LBS_ENTRY_SIZE = 32,        // one balancing entry with its NUL
  LBS_ADDR_SIZE = 40,         // the relay address output
  LBS_DEVID_MAX = 31,
  LBS_CONNECT_MS = 20000,
  LBS_CONNECT_POLL_MS = 60,
  LBS_SEND_MS = 2000,
  LBS_RECV_MS = 20000,
  DEVREG_PORT = 80,
  DEVREG_CONNECT_MS = 15000,
  DEVREG_SEND_MS = 2000,
  DEVREG_RECV_MS = 10000,
  DEVREG_PLAIN_MAX = 99,      // "token|ID" at most
  DEVREG_REPLY_MAX = 2048,    // the reply buffer, its terminating NUL included
};

// Asks the balancing entry chosen by *index (0 or 1) for the relay server.
// 1: a relay address was found (dotted text into relay_addr, 40 bytes, port
// into *relay_port; *index unchanged). 2: the balancing server refused
// (*index toggled, outputs untouched). 0: any failure (*index toggled; the
// outputs may hold what the failed steps wrote).
int LBS_login(uint8_t *index, int port, const char *devid, char *relay_addr,
              uint16_t *relay_port, int type);

// Writes the request for devid (at most LBS_DEVID_MAX characters) and type to
// out, which holds at least strlen(devid) + 12 bytes. Returns the length,
// L + 12, or -1 for an ID that is too long or an empty key setting.
int build_LBS_string(char *out, const char *devid, int type);

// RC4 of len bytes of in into out under the balancing key. Returns len (0
// for len of 0 or less; -1 for an empty key setting).
int decode_LBS_string(char *out, const char *in, int len);

// Position of the first ':' among the first len characters of text; -1 when
// there is none or len is 0 or less.
int findcolon(const char *text, int len);

// Reads a whole balancing reply of `received` bytes (no I/O). Returns 1 with
// the host text (between the first two colons, NUL-terminated, at most
// host_size - 1 characters) and the port number after the second colon (its
// leading decimal digits, as atoi reads them but saturated instead of
// overflowing; not range-checked here); 2 for a refusal (status 1); 0 for a
// reply that is too short, whose length word disagrees with it, whose text
// lacks a colon, whose first field is not 1 to 31 characters, or whose host
// does not fit or holds a NUL.
int lbs_parse_reply(const unsigned char *reply, int received, char *host, int host_size,
                    long *port);

// Registers devid with the service under token. The digit 0 to 5 that the
// registration server answers, or -1.
int DevID_Reg(const char *token, const char *devid);

// Writes the registration request to out (out_size bytes). Returns its
// length, or -1 when "token|ID" exceeds DEVREG_PLAIN_MAX characters, the key
// setting is empty or the request does not fit.
int build_devIDreg_string(char *out, int out_size, const char *token, const char *devid);

// Reads a registration reply (no I/O): the character after the first
// "\r\n\r\n" among the first len bytes of raw. Returns its digit 0 to 5, else
// -1. *shown (when not null) gets that character's value minus '0' (the
// value the log line shows), or is left untouched when there is no empty line.
int devreg_parse_reply(const char *raw, int len, int *shown);

QM_EXTERN_C_END

#endif
