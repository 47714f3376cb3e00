/*
 * Finds a relay server through a balancing server and registers a device ID with a second server,
 * each over a TCP connection used once. Both paths build the request as bytes, send it, let a sink
 * judge after each received piece whether the reply is complete, then pass the collected bytes to
 * a parser that does no I/O. The balancing path uses one RC4 helper in both directions, while the
 * registration path encrypts only its request and reads a plain digit. The caller's index links
 * one login to the next: a failed or refused login flips it, so the next call tries the other
 * entry.
 */
#include "services/relay/lbs.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "QMBase/qm_codec.h"
#include "QMBase/qm_http.h"
#include "QMBase/qm_settings.h"
#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_destroyflag.h"

namespace {

// The waits of both calls end once the core is being destroyed.
int destroy_set(void *) { return getdestroystatue(); }

// Writing byte by byte fixes the wire order whatever the CPU's own order or alignment rules: 14
// becomes 0E 00.
void put_u16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
}

void put_u32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)((v >> (8 * i)) & 0xFF);
}

uint32_t get_u32(const unsigned char *p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Closes the socket (if any) and gives the result of a failed login.
int login_failed(int *fd, uint8_t *index) {
  // 0 stands for no socket yet, so the early exits of LBS_login can come through here before
  // anything was opened.
  if (*fd > 0) SockCloseLocate(fd, __func__, __LINE__);
  *index = *index ? 0 : 1;
  return 0;
}

// Collects a balancing reply until its declared length has come.
struct LbsReply {
  unsigned char buf[LBS_REPLY_MAX];
  int received;
};

// Returns 1 to end the wait with a whole reply, 0 to go on and -1 to give up. For a declared
// length of 40 arriving as 3, 20 and 17 bytes, the results are 0 (length word still incomplete), 0
// (23 bytes) and 1.
int lbs_reply_sink(void *user, const char *data, int len) {
  LbsReply *r = static_cast<LbsReply *>(user);
  if (!data) return -1;  // closed before the whole reply came
  int room = LBS_REPLY_MAX - r->received;
  // Bytes beyond the buffer are dropped without loss: an accepted length is at most LBS_REPLY_MAX,
  // so a full buffer already holds the whole reply.
  if (len > room) len = room;
  memcpy(r->buf + r->received, data, (size_t)len);
  r->received += len;
  if (r->received < 4) return 0;
  uint32_t t = get_u32(r->buf);
  if (t < LBS_REPLY_MIN || t > LBS_REPLY_MAX) return -1;
  return r->received >= (int)t ? 1 : 0;
}

// The registration reply as it arrives: parsed as HTTP to know when it is
// complete, and kept raw for the digit after its first empty line.
struct RegReply {
  QMHttpParser parser;
  char raw[DEVREG_REPLY_MAX];
};

int reg_reply_sink(void *user, const char *data, int len) {
  RegReply *r = static_cast<RegReply *>(user);
  // Unlike in lbs_reply_sink, a close counts as success here, because an HTTP/1.0 server may mark
  // the end of its reply by closing.
  if (!data) return 1;  // the server closed: its reply is what came
  qmhttp_feed(&r->parser, data, len);
  if (r->parser.raw_len >= DEVREG_REPLY_MAX - 1) return 1;  // nothing more fits
  if (r->parser.state == QMHTTP_DONE) return 1;
  // A reply that is not HTTP is complete as soon as its digit has come.
  if (r->parser.state == QMHTTP_ERROR) {
    const int n = r->parser.raw_len;
    const char *end = static_cast<const char *>(memmem(r->raw, (size_t)n, "\r\n\r\n", 4));
    // The strict comparison waits for one byte after the empty line; ending at the empty line
    // itself would lose a digit that comes in a later piece.
    if (end && end + 4 < r->raw + n) return 1;
  }
  return 0;
}

}  // namespace

int findcolon(const char *text, int len) {
  if (!text || len <= 0) return -1;
  const void *c = memchr(text, ':', (size_t)len);
  return c ? (int)(static_cast<const char *>(c) - text) : -1;
}

// RC4 is its own inverse, so this one function encrypts requests and decrypts replies. The key is
// read from the settings at each call, so a changed key applies from the next message on.
int decode_LBS_string(char *out, const char *in, int len) {
  if (len <= 0) return 0;
  char key[QMSETTINGS_VALUE_MAX + 1];
  if (qmsettings_get("lbs.key", key, sizeof key) <= 0) return -1;
  if (rc4_transfer(key, reinterpret_cast<const unsigned char *>(in),
                   reinterpret_cast<unsigned char *>(out), len) != 0)
    return -1;
  return len;
}

int build_LBS_string(char *out, const char *devid, int type) {
  if (!out || !devid) return -1;
  const size_t l = strlen(devid);
  if (l > LBS_DEVID_MAX) return -1;
  const int len = (int)l;
  unsigned char plain[8 + LBS_DEVID_MAX];
  put_u16(plain, (unsigned)type & 0xFFFF);
  put_u16(plain + 2, 0);
  // The third field counts the ID and the 4 bytes from this field on. For a 10-character ID it is
  // 14, the plaintext is 18 bytes and the whole message 22.
  put_u16(plain + 4, (unsigned)len + 4);
  put_u16(plain + 6, 1);
  memcpy(plain + 8, devid, l);
  // The length word stays unencrypted and counts itself. It is written before the encryption, so
  // out is already changed when a missing key makes the call return -1.
  put_u32(reinterpret_cast<unsigned char *>(out), (uint32_t)len + 12);
  if (decode_LBS_string(out + 4, reinterpret_cast<const char *>(plain), len + 8) != len + 8)
    return -1;
  return len + 12;
}

int lbs_parse_reply(const unsigned char *reply, int received, char *host, int host_size,
                    long *port) {
  if (!reply || received < LBS_REPLY_MIN || received > LBS_REPLY_MAX || !host || host_size < 1 ||
      !port)
    return 0;
  const uint32_t t = get_u32(reply);
  // Bytes after the declared length are tolerated and ignored; a declared length beyond what came
  // is refused. The minimum of 12 leaves at least 8 decrypted bytes, which the status read and the
  // text offset below depend on.
  if (t < LBS_REPLY_MIN || t > (uint32_t)received) return 0;
  char plain[LBS_REPLY_MAX + 1];
  const int n = (int)t - 4;
  if (decode_LBS_string(plain, reinterpret_cast<const char *>(reply) + 4, n) != n) return 0;
  plain[n] = '\0';
  const unsigned status = (unsigned char)plain[2] | (unsigned)(unsigned char)plain[3] << 8;
  if (status == 1) return 2;
  const char *text = plain + 8;
  const int text_len = n - 8;
  const int c1 = findcolon(text, text_len);
  if (c1 < 1 || c1 > 31) return 0;  // no colon, or a first field of 0 or 32+ characters
  const char *rest = text + c1 + 1;
  const int rest_len = text_len - c1 - 1;
  const int c2 = findcolon(rest, rest_len);
  // An embedded NUL would make the host shorter for string functions than the length checked here,
  // so such a reply is refused.
  if (c2 < 0 || c2 >= host_size || memchr(rest, '\0', (size_t)c2)) return 0;
  memcpy(host, rest, (size_t)c2);
  host[c2] = '\0';
  // strtol saturates where atoi would overflow; the text ends at plain's NUL.
  *port = strtol(rest + c2 + 1, nullptr, 10);
  return 1;
}

int LBS_login(uint8_t *index, int port, const char *devid, char *relay_addr,
              uint16_t *relay_port, int type) {
  int fd = 0;
  // A null argument counts as a failed login and flips the index too, unless the index itself is
  // null.
  if (!index || !devid || !relay_addr || !relay_port) return index ? login_failed(&fd, index) : 0;
  char entry[QMSETTINGS_VALUE_MAX + 1];
  const char *key = *index ? "lbs.server1" : "lbs.server0";
  const int entry_len = qmsettings_get(key, entry, sizeof entry);
  if (entry_len <= 0 || entry_len >= LBS_ENTRY_SIZE) return login_failed(&fd, index);

  // A request that cannot be built is known before any connection is made.
  char request[12 + LBS_DEVID_MAX];
  const int request_len = build_LBS_string(request, devid, type & 0xFF);
  if (request_len <= 0) return login_failed(&fd, index);

  fd = TcpOpen();
  if (fd <= 0) return login_failed(&fd, index);
  char ip[16];
  if (!GetDomainnameInfo(entry, port, ip, nullptr)) return login_failed(&fd, index);
  if (qmio_connect(fd, ip, port, LBS_CONNECT_MS, LBS_CONNECT_POLL_MS, destroy_set, nullptr) !=
      QMIO_DONE)
    return login_failed(&fd, index);

  if (qmio_send_all(fd, request, request_len, LBS_SEND_MS, destroy_set, nullptr) != QMIO_DONE)
    return login_failed(&fd, index);

  LbsReply reply;
  reply.received = 0;
  if (qmio_recv_until(fd, LBS_RECV_MS, lbs_reply_sink, &reply, destroy_set, nullptr) != QMIO_DONE)
    return login_failed(&fd, index);

  // Large enough for any host the parser can find: a reply of 2048 bytes leaves at most 2036 bytes
  // of text.
  char host[LBS_REPLY_MAX];
  long relay_port_value = 0;
  const int r = lbs_parse_reply(reply.buf, reply.received, host, sizeof host, &relay_port_value);
  // A refusal flips the index as a failure does, but closes here because login_failed would return
  // 0 and hide the difference from the caller.
  if (r == 2) {
    SockCloseLocate(&fd, __func__, __LINE__);
    *index = *index ? 0 : 1;
    return 2;
  }
  if (r != 1) return login_failed(&fd, index);
  char relay_ip[16];
  if (!GetDomainnameInfo(host, 0, relay_ip, nullptr)) return login_failed(&fd, index);
  snprintf(relay_addr, LBS_ADDR_SIZE, "%s", relay_ip);
  // This check must precede the cast, which would otherwise wrap: 67536 would turn into 2000.
  // relay_addr is already written at this point.
  if (relay_port_value < 1024 || relay_port_value > 65535) return login_failed(&fd, index);
  *relay_port = (uint16_t)relay_port_value;
  const size_t addr_len = strlen(relay_addr);
  if (addr_len < 7 || addr_len > 15) {
    memset(relay_addr, 0, LBS_ADDR_SIZE);
    *relay_port = 0;
    return login_failed(&fd, index);
  }
  SockCloseLocate(&fd, __func__, __LINE__);
  return 1;
}

int build_devIDreg_string(char *out, int out_size, const char *token, const char *devid) {
  if (!out || out_size <= 0 || !token || !devid) return -1;
  char plain[DEVREG_PLAIN_MAX + 1];
  const int n = qmhttp_format(plain, sizeof plain, "%s|%s", token, devid);
  if (n < 0) return -1;
  char key[QMSETTINGS_VALUE_MAX + 1];
  char host[QMSETTINGS_VALUE_MAX + 1];
  if (qmsettings_get("devreg.key", key, sizeof key) <= 0) return -1;
  qmsettings_get("devreg.host", host, sizeof host);
  unsigned char enc[DEVREG_PLAIN_MAX];
  if (rc4_transfer(key, reinterpret_cast<const unsigned char *>(plain), enc, n) != 0) return -1;
  // Base64 turns each started group of 3 bytes into 4 characters: 99 bytes give 132, plus the NUL.
  char b64[4 * ((DEVREG_PLAIN_MAX + 2) / 3) + 1];
  base64_enc(enc, b64, n);
  // The base64 text goes into the query as it is ('+' and '/' unescaped):
  // that is what the registration server reads.
  return qmhttp_format(out, out_size,
                       "GET /g_regdev.php?c=%s HTTP/1.0\r\nAccept: */*\r\n"
                       "User-Agent: Mozilla/4.0\r\nContent-Length: %d\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nHost: %s\r\n\r\n",
                       b64, 0, host);
}

int devreg_parse_reply(const char *raw, int len, int *shown) {
  if (!raw || len <= 0) return -1;
  const char *mark = static_cast<const char *>(memmem(raw, (size_t)len, "\r\n\r\n", 4));
  if (!mark) return -1;
  const int at = (int)(mark - raw) + 4;
  // A reply ending right at the empty line gives NUL, so shown becomes -48 and the result -1. A
  // '7' is shown as 7 but also returns -1.
  const char c = at < len ? raw[at] : '\0';
  if (shown) *shown = c - '0';
  return (c >= '0' && c <= '5') ? c - '0' : -1;
}

int DevID_Reg(const char *token, const char *devid) {
  char host[QMSETTINGS_VALUE_MAX + 1];
  if (qmsettings_get("devreg.host", host, sizeof host) <= 0) return -1;
  char ip[16];
  if (!GetDomainnameInfo(host, DEVREG_PORT, ip, nullptr)) return -1;
  char request[1024];
  const int request_len = build_devIDreg_string(request, sizeof request, token, devid);
  if (request_len <= 0) return -1;

  int fd = TcpOpen();
  if (fd <= 0) return -1;
  int result = -1;
  RegReply reply;
  // The parser is given the address of reply.raw, so reply must stay in place until the parsing
  // below is done.
  qmhttp_parser_init(&reply.parser, 0, nullptr, nullptr, reply.raw, sizeof reply.raw);
  if (qmio_connect(fd, ip, DEVREG_PORT, DEVREG_CONNECT_MS, 0, destroy_set, nullptr) == QMIO_DONE &&
      qmio_send_all(fd, request, request_len, DEVREG_SEND_MS, destroy_set, nullptr) == QMIO_DONE) {
    const int r =
        qmio_recv_until(fd, DEVREG_RECV_MS, reg_reply_sink, &reply, destroy_set, nullptr);
    // A reply cut short by the deadline is still read; a stop is not.
    if (r != QMIO_STOPPED && reply.parser.raw_len > 0) {
      int shown = INT_MIN;  // stays so when the reply has no empty line
      result = devreg_parse_reply(reply.raw, reply.parser.raw_len, &shown);
      if (shown != INT_MIN) {
        pthreadnameandtime();
        printf("result =%d\n", shown);
      }
    }
  }
  SockCloseLocate(&fd, __func__, __LINE__);
  return result;
}
