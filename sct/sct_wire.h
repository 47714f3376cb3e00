#ifndef SCT_SCT_WIRE_H
#define SCT_SCT_WIRE_H

// Bytes on the wire and the arithmetic on sequence, ACK and message numbers.
//
// Every datagram starts with a 16-byte header of four 32-bit words; header
// words and every word of a control packet's body travel big-endian, the
// payload of a data packet byte for byte. Packets are built here straight in
// wire order and kept that way: a retransmission or an answer built in a
// received buffer goes out byte for byte as before (only a data packet's time
// stamp, word 2, is written anew when it is sent as new data or from the
// loss FIFO). Nothing here allocates, locks or does I/O.

#include <stdint.h>

enum {
  SCT_HEADER_SIZE = 16,
  SCT_MAX_DATAGRAM = 1448,  // largest datagram taken; a longer one is dropped
  SCT_DEFAULT_MSS = 1476,
  SCT_HANDSHAKE_SIZE = 64,
  SCT_SHORT_CTRL_SIZE = 20,  // keep-alive, shutdown, ACK2, light ACK
  SCT_ACK_SIZE = 40,
  SCT_VERSION = 4,
  SCT_SOCKET_TYPE = 1,
};

// Control types (word 0 bits 16-30).
enum {
  SCT_CTRL_HANDSHAKE = 0,
  SCT_CTRL_KEEPALIVE = 1,
  SCT_CTRL_ACK = 2,
  SCT_CTRL_NAK = 3,
  SCT_CTRL_SHUTDOWN = 5,
  SCT_CTRL_ACK2 = 6,
  SCT_CTRL_MAXTYPE = 10,  // types above are dropped on receipt
};

// Handshake request types (word 9).
enum { SCT_HS_REQUEST = 1, SCT_HS_RESPONSE = -1 };

#define SCT_SEQ_MAX 0x7FFFFFFF
#define SCT_SEQ_THRESHOLD 0x3FFFFFFF
#define SCT_MSGNO_MAX 0x1FFFFFFE
#define SCT_MSG_FIRST 0x80000000u
#define SCT_MSG_LAST 0x40000000u
#define SCT_MSGNO_MASK 0x1FFFFFFFu
#define SCT_NAK_RANGE 0x80000000u

// ---------------------------------------------------------------- numbers
int32_t sequence_inc(int32_t s);
int32_t sequence_dec(int32_t s);
int32_t sequence_incN(int32_t s, int32_t n);
// Only the sign is meaningful: positive when a comes after b.
int32_t sequence_cmp(int32_t a, int32_t b);
// Signed number of steps from a to b.
int32_t sequence_off(int32_t a, int32_t b);
// Numbers from a to b inclusive going forward.
int32_t sequence_len(int32_t a, int32_t b);
// Message numbers run 1..0x1FFFFFFE.
int32_t sct_msgno_inc(int32_t m);

// Helpers nothing in the transport calls.
int intsqrt(int a);
int speedadjust(int a);
int isthesame(const void *a, const void *b, int len);
uint64_t sctdebugunited(const void *p, int n);
uint64_t sctdebugpsock(const void *p, int n);

// ---------------------------------------------------------------- words
uint32_t sct_get32(const uint8_t *p);
void sct_put32(uint8_t *p, uint32_t v);
// Word i of a datagram (0 is the first header word).
static inline uint32_t sct_word(const uint8_t *d, int i) { return sct_get32(d + 4 * i); }
static inline void sct_set_word(uint8_t *d, int i, uint32_t v) { sct_put32(d + 4 * i, v); }

// ---------------------------------------------------------------- builders
// Each writes a complete control packet into out (room for its length) and
// returns that length.
int sct_build_ctrl(uint8_t *out, int type, uint32_t word1, int32_t dst, int len);
int sct_build_keepalive(uint8_t *out, int32_t dst);
int sct_build_shutdown(uint8_t *out, int32_t dst);
int sct_build_ack2(uint8_t *out, int32_t ackno, int32_t dst);
typedef struct sct_ack_fields {
  int32_t ackno;
  int32_t next;  // next expected sequence number
  int32_t rtt, rttvar, window, speed, capacity;
} sct_ack_fields;
int sct_build_ack(uint8_t *out, int32_t dst, const sct_ack_fields *f);
typedef struct sct_hs_fields {
  int32_t dst;
  int32_t isn;
  int32_t mss;
  int32_t window;
  int32_t reqtype;
  int32_t sockid;
  uint32_t cookie;
  uint32_t ip_net;  // IPv4 address in network byte order (word 12 reverses it)
} sct_hs_fields;
int sct_build_handshake(uint8_t *out, const sct_hs_fields *f);
// Word 12's value for an address in network byte order: first octet in the
// least significant byte.
uint32_t sct_hs_ipword(uint32_t ip_net);
// NAK: header, then the words already in out + 16; n words.
int sct_build_nak_header(uint8_t *out, int32_t dst, int nwords);
// Data header: sequence, message word (flags | number), stamp, destination.
void sct_build_data_header(uint8_t *out, int32_t seq, uint32_t msgword, uint32_t stamp,
                           int32_t dst);

// ---------------------------------------------------------------- receipt
// What a datagram's header says, once it passed the checks on receipt.
typedef struct sct_header {
  int control;    // 1 control packet, 0 data packet
  int type;       // control type
  int32_t seq;    // data: sequence number
  int32_t msgno;  // data: message number
  int first, last;
  uint32_t word1;
  int32_t dst;
} sct_header;

// Checks on receipt, in order: at least a header; data packets need a
// message number and a destination; control types above 10 are dropped;
// control packets shorter than their type's layout are dropped (the 20-byte
// light ACK excepted). truncated: the datagram was longer than what was read
// (always dropped). 1 with *h filled, or 0 when dropped.
int sct_check_datagram(const uint8_t *d, int len, int truncated, sct_header *h);

#endif
