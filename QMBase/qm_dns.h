#ifndef QMBASE_QM_DNS_H
#define QMBASE_QM_DNS_H

// Poll-driven DNS client for service threads that must never block on name
// resolution. TRDNSInit sends an A query over a UDP socket that the caller
// owns and returns at once; the caller then calls TRDNSCheck on each step of
// its state machine until an address comes back or its own time limit runs
// out; TRDNSFree releases the request.
//
// Each query goes to the two public resolvers (settings "dns.resolver1" and
// "dns.resolver2") and to every default gateway, all on port 53, and is sent
// again whenever the re-send interval has passed without an answer. Replies
// are taken only from those addresses and port 53. A host name that already is
// a dotted IPv4 address is answered without any query.
//
// A request belongs to the thread that made it, and a request that sends
// queries needs its socket to itself: a reply read by another request's poll
// is lost to this one.

#include <stddef.h>
#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// One lookup. TRDNSInit allocates it as one zeroed block: this record, the
// copy of the name with its NUL right after it, then the private list of the
// addresses the query went to.
typedef struct TRDNSRequest {
  int sock;            // the caller's non-blocking UDP socket; never closed here
  uint16_t id;         // query ID, random
  uint16_t namelen;    // strlen(name)
  char *name;          // the copy of the name inside the block
  uint64_t lastsend;   // get64systime() of the last copy that went out; 0 before
  int64_t interval;    // re-send interval in nanoseconds
  char server[16];     // the optional server text given to TRDNSInit; not used
} TRDNSRequest;

#ifdef __cplusplus
#define QM_DNS_STATIC_ASSERT static_assert
#else
#define QM_DNS_STATIC_ASSERT _Static_assert
#endif
#if defined(__arm__) || (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4)
// The record's layout on the 32-bit devices.
QM_DNS_STATIC_ASSERT(sizeof(TRDNSRequest) == 48, "TRDNSRequest is 48 bytes");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, id) == 4, "id at 4");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, namelen) == 6, "namelen at 6");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, name) == 8, "name at 8");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, lastsend) == 16, "lastsend at 16");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, interval) == 24, "interval at 24");
QM_DNS_STATIC_ASSERT(offsetof(TRDNSRequest, server) == 32, "server at 32");
#endif

// Starts a lookup of name on sock, re-sending every interval_ms. Gives -1 and
// leaves *request untouched for a null name, a name without a dot, or one that
// is not a plain host name (labels of 1 to 63 bytes separated by single dots,
// the query within 512 bytes). Gives -1 with *request cleared when the
// allocation fails or no copy of the query went out. Otherwise gives 1 with
// the new request in *request; for a dotted IPv4 address nothing is sent.
int TRDNSInit(const char *name, TRDNSRequest **request, const char *server, int sock,
              int interval_ms);
// Sends one copy of the query to each resolver and gateway; 1 if at least one
// went out, else -1.
int TRDNSSendReq(TRDNSRequest *request);
// Polls without waiting: 1 when an address was found in this call (dotted
// text of at most 16 bytes into ip_text_out, 4 bytes in network order into
// ip4_out, each only when given), else 0. Null request or both outputs null: 0.
int TRDNSCheck(TRDNSRequest *request, char *ip_text_out, unsigned char *ip4_out);
// Frees *request when it holds one and clears it; always gives -1.
int TRDNSFree(TRDNSRequest **request);
// Lists the default gateways from the route table, one dotted address per
// 16-byte slot of out (size bytes); gives the number stored.
int GetGatewayList(char *out, int size);

// Reply parser of TRDNSCheck, on one received datagram (internal; the fuzz
// target calls it). Only request->id is read. With first_only set, only the
// first record after the question is examined.
enum {
  TRDNS_REPLY_REJECT = -1,   // not an answer to this query, or question cut
  TRDNS_REPLY_NONE = 0,      // records ran out without an address
  TRDNS_REPLY_ADDRESS = 1,   // ip4_out holds the address
  TRDNS_REPLY_OVERRUN = 2,   // a record runs past the end of the datagram
};
// offset_out: the record's offset (OVERRUN) or where the walk stopped (NONE);
// rdlength_out: that record's RDLENGTH or the last one seen (0 for none).
int TRDNSParseReply(const TRDNSRequest *request, const unsigned char *data, int len,
                    int first_only, unsigned char ip4_out[4], int *offset_out,
                    int *rdlength_out);

QM_EXTERN_C_END

#endif
