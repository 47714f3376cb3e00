// Poll-driven DNS client: A queries over the caller's UDP socket to the two
// public resolvers and every default gateway, answered by polling.
#include "QMBase/qm_dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "QMBase/qm_settings.h"
#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"

namespace {

const int kDnsPort = 53;
const int kQueryBufSize = 512;   // the classic UDP DNS message limit
const int kReplyBufSize = 512;
const int kMaxLabel = 63;
const int kSlot = 16;            // one dotted IPv4 text with its NUL
const int kMaxGateways = 16;     // a 256-byte gateway list
const int kMaxServers = 2 + kMaxGateways;

// The addresses the query copies went to, kept in the request's block after
// the name. Replies from anywhere else are not answers to this query.
struct SentTo {
  uint32_t count;
  uint32_t addr[kMaxServers];   // network order
};

size_t sent_to_offset(size_t namelen) {
  size_t off = sizeof(TRDNSRequest) + namelen + 1;
  const size_t align = alignof(SentTo);
  return (off + align - 1) / align * align;
}

SentTo *sent_to(TRDNSRequest *r) {
  return reinterpret_cast<SentTo *>(reinterpret_cast<unsigned char *>(r) +
                                    sent_to_offset(r->namelen));
}

const SentTo *sent_to(const TRDNSRequest *r) {
  return reinterpret_cast<const SentTo *>(reinterpret_cast<const unsigned char *>(r) +
                                          sent_to_offset(r->namelen));
}

bool is_dotted_ipv4(const char *name, struct in_addr *out) {
  return inet_pton(AF_INET, name, out) == 1;
}

// Query IDs are what keeps a forged reply from being accepted, so they come
// from the kernel's random source. getrandom without GRND_NONBLOCK would block
// until the pool is seeded, which early after boot on a device can take long;
// /dev/urandom never blocks.
uint16_t random_id() {
  uint16_t id = 0;
#ifdef SYS_getrandom
  if (syscall(SYS_getrandom, &id, sizeof id, 0x0001 /* GRND_NONBLOCK */) == (long)sizeof id)
    return id;
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ssize_t n = read(fd, &id, sizeof id);
    close(fd);
    if (n == (ssize_t)sizeof id) return id;
  }
  // No kernel source at all: the clock's low bits are the best left.
  int64_t ns = 0;
  get64systime(&ns);
  return (uint16_t)(ns ^ (ns >> 16) ^ (ns >> 32));
}

// Builds the A query for name into buf (kQueryBufSize bytes, zeroed by the
// caller). Gives its length, or -1 when the name is not a plain host name
// (labels of 1 to 63 bytes separated by single dots) or the query would not
// fit the buffer.
int build_query(const char *name, size_t namelen, uint16_t id, unsigned char *buf) {
  if (namelen == 0 || 18 + namelen > (size_t)kQueryBufSize) return -1;
  memcpy(buf, &id, 2);   // the ID's bytes in the device's own order
  buf[2] = 0x01;         // standard query, recursion desired
  buf[3] = 0x00;
  buf[5] = 1;            // QDCOUNT 1
  size_t out = 12;
  size_t start = 0;
  for (size_t i = 0; i <= namelen; ++i) {
    if (i < namelen && name[i] != '.') continue;
    const size_t label = i - start;
    if (label == 0 || label > (size_t)kMaxLabel) return -1;
    buf[out++] = (unsigned char)label;
    memcpy(buf + out, name + start, label);
    out += label;
    start = i + 1;
  }
  buf[out++] = 0;        // root
  buf[out++] = 0;
  buf[out++] = 1;        // QTYPE A
  buf[out++] = 0;
  buf[out++] = 1;        // QCLASS IN
  return (int)out;
}

void write_outputs(const char *text, const unsigned char ip4[4], char *ip_text_out,
                   unsigned char *ip4_out) {
  if (ip_text_out) {
    const size_t n = strnlen(text, kSlot - 1);
    memcpy(ip_text_out, text, n);
    ip_text_out[n] = '\0';
  }
  if (ip4_out) memcpy(ip4_out, ip4, 4);
}

// Skips one (possibly compressed) domain name starting at off. Gives the
// offset after it, or -1 when it runs past len or uses a reserved label type.
// A compression pointer ends the name here, so it is never followed.
int skip_name(const unsigned char *data, int len, int off) {
  for (;;) {
    if (off >= len) return -1;
    const unsigned char b = data[off];
    if ((b & 0xC0) == 0xC0) return off + 2 <= len ? off + 2 : -1;
    if (b & 0xC0) return -1;
    if (b == 0) return off + 1;
    off += 1 + b;
  }
}

bool sender_is_ours(const TRDNSRequest *r, const char *ip, int port) {
  if (port != kDnsPort) return false;
  struct in_addr a;
  if (inet_pton(AF_INET, ip, &a) != 1) return false;
  const SentTo *s = sent_to(r);
  for (uint32_t i = 0; i < s->count; ++i)
    if (s->addr[i] == a.s_addr) return true;
  return false;
}

void remember(uint32_t *list, uint32_t *count, uint32_t addr) {
  for (uint32_t i = 0; i < *count; ++i)
    if (list[i] == addr) return;
  if (*count < (uint32_t)kMaxServers) list[(*count)++] = addr;
}

}  // namespace

QM_EXTERN_C_BEGIN

int GetGatewayList(char *out, int size) {
  const int n = size / kSlot;
  if (n <= 0 || !out) return 0;
  FILE *p = popen("LC_ALL=C route -n | grep 'UG'| awk '{ print $2}'", "r");
  if (!p) return 0;
  int count = 0;
  char line[32];
  while (count < n && fgets(line, sizeof line, p)) {
    char *lf = strchr(line, '\n');
    if (!lf) break;
    *lf = '\0';
    // A slot holds a dotted IPv4 text and its NUL; anything longer is no
    // address and would leave the slot unterminated.
    if (lf - line >= kSlot) continue;
    memcpy(out + count * kSlot, line, (size_t)(lf - line) + 1);
    ++count;
  }
  pclose(p);
  return count;
}

int TRDNSSendReq(TRDNSRequest *request) {
  if (!request || !request->name) return -1;
  unsigned char buf[kQueryBufSize];
  memset(buf, 0, sizeof buf);
  const int len = build_query(request->name, request->namelen, request->id, buf);
  if (len < 0) return -1;

  char targets[kMaxServers][kSlot];
  memset(targets, 0, sizeof targets);
  int n = 0;
  if (qmsettings_get("dns.resolver1", targets[n], kSlot) > 0) ++n;
  if (qmsettings_get("dns.resolver2", targets[n], kSlot) > 0) ++n;
  n += GetGatewayList(targets[n], kMaxGateways * kSlot);

  // This send's destinations first, then those of earlier sends while there
  // is room: a late answer to an earlier copy is still an answer.
  uint32_t now_sent[kMaxServers];
  uint32_t now_count = 0;
  int result = -1;
  for (int i = 0; i < n; ++i) {
    struct in_addr a;
    if (inet_aton(targets[i], &a) == 0) continue;   // not an address: nowhere to send
    if (UdpSendto(request->sock, targets[i], kDnsPort, buf, len) > 0) {
      int64_t now = 0;
      get64systime(&now);
      request->lastsend = (uint64_t)now;
      remember(now_sent, &now_count, a.s_addr);
      result = 1;
    }
  }
  if (now_count > 0) {
    SentTo *s = sent_to(request);
    for (uint32_t i = 0; i < s->count; ++i) remember(now_sent, &now_count, s->addr[i]);
    memcpy(s->addr, now_sent, now_count * sizeof now_sent[0]);
    s->count = now_count;
  }
  return result;
}

int TRDNSInit(const char *name, TRDNSRequest **request, const char *server, int sock,
              int interval_ms) {
  if (!name || !request || !strchr(name, '.')) return -1;
  const size_t namelen = strlen(name);
  unsigned char probe[kQueryBufSize];
  memset(probe, 0, sizeof probe);
  if (build_query(name, namelen, 0, probe) < 0) return -1;

  const size_t block = sent_to_offset(namelen) + sizeof(SentTo);
  TRDNSRequest *r = static_cast<TRDNSRequest *>(calloc(1, block));
  *request = r;
  if (!r) return -1;
  r->sock = sock;
  r->id = random_id();
  r->namelen = (uint16_t)namelen;
  r->name = reinterpret_cast<char *>(r + 1);
  memcpy(r->name, name, namelen + 1);

  struct in_addr a;
  if (is_dotted_ipv4(name, &a)) return 1;

  if (server) {
    strncpy(r->server, server, sizeof r->server - 1);
  }
  r->interval = (int64_t)interval_ms * 1000000;
  if (TRDNSSendReq(r) != 1) {
    free(r);
    *request = NULL;
    return -1;
  }
  return 1;
}

int TRDNSParseReply(const TRDNSRequest *request, const unsigned char *data, int len,
                    int first_only, unsigned char ip4_out[4], int *offset_out,
                    int *rdlength_out) {
  int dummy_off = 0, dummy_rdlen = 0;
  if (!offset_out) offset_out = &dummy_off;
  if (!rdlength_out) rdlength_out = &dummy_rdlen;
  *offset_out = 0;
  *rdlength_out = 0;
  if (!request || !data || len < 12) return TRDNS_REPLY_REJECT;
  if (memcmp(data, &request->id, 2) != 0 || !(data[2] & 0x80)) return TRDNS_REPLY_REJECT;

  // The question: its name, QTYPE and QCLASS.
  int off = skip_name(data, len, 12);
  if (off < 0 || off + 4 > len) return TRDNS_REPLY_REJECT;
  off += 4;

  // The records after it; ANCOUNT, CLASS and TTL are not consulted.
  int last_rdlen = 0;
  for (;;) {
    const int rec = off;
    const int fixed = skip_name(data, len, rec);   // TYPE(2) CLASS(2) TTL(4) RDLENGTH(2)
    if (fixed < 0 || fixed + 10 > len) {
      *offset_out = rec;
      *rdlength_out = last_rdlen;
      return TRDNS_REPLY_NONE;
    }
    const int type = (data[fixed] << 8) | data[fixed + 1];
    const int rdlen = (data[fixed + 8] << 8) | data[fixed + 9];
    const int rdata = fixed + 10;
    last_rdlen = rdlen;
    if (rdlen > len - rdata) {
      *offset_out = rec;
      *rdlength_out = rdlen;
      return TRDNS_REPLY_OVERRUN;
    }
    if (type == 1 && rdlen == 4) {
      if (ip4_out) memcpy(ip4_out, data + rdata, 4);
      return TRDNS_REPLY_ADDRESS;
    }
    off = rdata + rdlen;
    if (first_only) {
      *offset_out = off;
      *rdlength_out = last_rdlen;
      return TRDNS_REPLY_NONE;
    }
  }
}

int TRDNSCheck(TRDNSRequest *request, char *ip_text_out, unsigned char *ip4_out) {
  if (!request || (!ip_text_out && !ip4_out)) return 0;
  int result = 0;
  for (;;) {
    struct in_addr a;
    if (is_dotted_ipv4(request->name, &a)) {
      write_outputs(request->name, reinterpret_cast<const unsigned char *>(&a.s_addr),
                    ip_text_out, ip4_out);
      return 1;
    }

    int64_t now = 0;
    get64systime(&now);
    if ((int64_t)request->lastsend + request->interval < now) {
      if (TRDNSSendReq(request) != 1) return result;
    }

    unsigned char buf[kReplyBufSize];
    char from[kSlot] = {0};
    int from_port = 0;
    const int n = UdpRecvfromTimeOut(request->sock, from, &from_port, buf, sizeof buf, 0);
    if (n <= 0) return result;
    // Only the servers the query went to may answer it.
    if (!sender_is_ours(request, from, from_port)) continue;
    if (n <= 20) continue;
    printf("%s:%d %d bytes!\n", "TRDNSCheck", 1869, n);

    unsigned char ip4[4];
    int off = 0, rdlen = 0;
    switch (TRDNSParseReply(request, buf, n, result, ip4, &off, &rdlen)) {
      case TRDNS_REPLY_REJECT:
        return result;
      case TRDNS_REPLY_ADDRESS: {
        char text[kSlot];
        inet_ntop(AF_INET, ip4, text, sizeof text);
        write_outputs(text, ip4, ip_text_out, ip4_out);
        result = 1;
        break;
      }
      case TRDNS_REPLY_OVERRUN:
        printf("%s:%d  rbytes=%d, rdata[5]=%x\n", "TRDNSCheck", 1912, off, rdlen);
        break;
      default:
        printf("%s:%d rbytes=%x\n", "TRDNSCheck", 1899, off);
        printf("rdata[5]=%x\n", rdlen);
        break;
    }
  }
}

int TRDNSFree(TRDNSRequest **request) {
  if (request && *request) {
    free(*request);
    *request = NULL;
  }
  return -1;
}

QM_EXTERN_C_END
