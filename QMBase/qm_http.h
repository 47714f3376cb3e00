#ifndef QMBASE_QM_HTTP_H
#define QMBASE_QM_HTTP_H

// The one HTTP/1.x exchange that the library's HTTP clients share (device
// registration now; alarm push, sensor push, firmware download and the
// object-storage upload later), plus the stoppable blocking socket steps it
// is built on, which binary exchanges with a deadline use as well.
//
// Model:
//  - Building a request is formatting text into a bounded buffer
//    (qmhttp_format); each caller keeps its own exact request text.
//  - A response is read by a parser that does no I/O: the caller feeds it
//    whatever bytes arrived (any split, one byte at a time included) and
//    tells it when the connection closed. It walks the status line, the
//    headers (Content-Length, Transfer-Encoding: chunked), then the body:
//    Content-Length bytes, chunks (extensions and trailers are read and
//    dropped), or everything up to the close. Body bytes go to a callback as
//    they come, never collected, so a body of any size streams through; the
//    block collector below cuts them into fixed-size blocks for a consumer
//    that wants whole blocks. Besides parsing it copies the raw bytes it is
//    fed, as they came, into an optional buffer of the caller's, for callers
//    that read a reply by its text rather than by its HTTP meaning.
//  - Drivers: the blocking ones below connect, send and receive with a
//    deadline and a stop check (the caller's predicate, e.g. the core's
//    destroy flag) that is read at least every QMIO_SLICE_MS, so a stop ends
//    a long wait within a fraction of a second; callers that must never
//    block (push, sensor) use qmhttp_step_recv, one receive without waiting
//    per step of their own state machine.
//
// Limits: a head (status line and headers) of at most head_max bytes and
// lines of at most QMHTTP_LINE_MAX bytes; larger ones fail. Nothing here
// allocates, locks, prints or keeps global state; a parser belongs to one
// thread at a time.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// ------------------------------------------------------------ request text

// vsnprintf into out; the text's length, or -1 (out then the empty text when
// size > 0) when it does not fit into size bytes with its NUL.
int qmhttp_format(char *out, int size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// ------------------------------------------------------------------ parser

enum {
  QMHTTP_LINE_MAX = 1024,       // one status, header, chunk-size or trailer line
  QMHTTP_HEAD_MAX_DEFAULT = 8192,
};

// Parser states; QMHTTP_DONE and QMHTTP_ERROR are final.
enum {
  QMHTTP_STATUS_LINE = 0,
  QMHTTP_HEADERS,
  QMHTTP_BODY_LENGTH,       // Content-Length bytes left in `remaining`
  QMHTTP_CHUNK_SIZE,        // reading a chunk-size line
  QMHTTP_CHUNK_DATA,        // chunk bytes left in `remaining`
  QMHTTP_CHUNK_END,         // the line break after a chunk's data
  QMHTTP_TRAILERS,          // trailer lines after the last chunk
  QMHTTP_BODY_CLOSE,        // body runs to the connection's close
  QMHTTP_DONE,
  QMHTTP_ERROR,
};

// Why a parser failed.
enum {
  QMHTTP_ERR_NONE = 0,
  QMHTTP_ERR_STATUS,        // not an HTTP/1.x status line
  QMHTTP_ERR_HEADER,        // malformed header line (or a folded one)
  QMHTTP_ERR_LENGTH,        // bad or conflicting Content-Length
  QMHTTP_ERR_CHUNK,         // bad chunk-size line or chunk end
  QMHTTP_ERR_TOO_LARGE,     // line or head over its limit
  QMHTTP_ERR_TRUNCATED,     // the connection closed before the body's end
  QMHTTP_ERR_ABORTED,       // the body callback asked to stop
};

// Takes len body bytes; returns 1 to go on, 0 to stop the parser
// (QMHTTP_ERR_ABORTED).
typedef int (*QMHttpBodyFn)(void *user, const char *data, int len);

typedef struct QMHttpParser {
  int state;
  int error;
  int status;               // status code of the final (non-1xx) response
  int64_t content_length;   // -1 when the response has none
  int chunked;              // Transfer-Encoding ends in chunked
  int64_t remaining;        // body or chunk bytes still to come
  int64_t body_bytes;       // body bytes handed to the callback so far
  int head_bytes;           // head (or trailer) bytes so far
  int head_max;
  int line_len;
  char line[QMHTTP_LINE_MAX];
  QMHttpBodyFn on_body;     // null: body bytes are dropped
  void *body_user;
  char *raw;                // optional copy of every byte fed, NUL-terminated
  int raw_size;
  int raw_len;
} QMHttpParser;

// Starts a parser for one response. head_max of 0 or less takes
// QMHTTP_HEAD_MAX_DEFAULT. raw (raw_size bytes, may be null) receives the
// first raw_size - 1 bytes fed, whatever the parser makes of them.
void qmhttp_parser_init(QMHttpParser *p, int head_max, QMHttpBodyFn on_body, void *body_user,
                        char *raw, int raw_size);

// Feeds len bytes. Returns how many of them belong to this response (all of
// them, except the bytes after the end of a complete response); a failed
// parser takes everything. Bytes copied to raw are all len of them.
int qmhttp_feed(QMHttpParser *p, const char *data, int len);

// The connection closed: a close-delimited body is complete (QMHTTP_DONE),
// an unfinished response fails (QMHTTP_ERR_TRUNCATED). Returns the state.
int qmhttp_finish(QMHttpParser *p);

// 1 when the parser is in a final state.
int qmhttp_final(const QMHttpParser *p);

// Collects body bytes into blocks of `size` bytes for a consumer that takes
// whole blocks (the last one may be shorter): on_block gets each full block
// and, from qmhttp_blocks_flush, the rest. on_block returns 1 to go on.
typedef int (*QMHttpBlockFn)(void *user, const char *block, int len);
typedef struct QMHttpBlocks {
  char *buf;
  int size;
  int fill;
  QMHttpBlockFn on_block;
  void *user;
} QMHttpBlocks;
void qmhttp_blocks_init(QMHttpBlocks *b, char *buf, int size, QMHttpBlockFn on_block, void *user);
// A QMHttpBodyFn: user is the QMHttpBlocks.
int qmhttp_blocks_add(void *blocks, const char *data, int len);
// Hands over a partly filled block; 1 when there was none or it was taken.
int qmhttp_blocks_flush(QMHttpBlocks *b);

// ------------------------------------------------------- stoppable waits

// Non-zero: give up now (the predicate is read before every wait slice).
typedef int (*QMStopFn)(void *user);

enum { QMIO_SLICE_MS = 50 };

// Results of the stoppable steps.
enum {
  QMIO_DONE = 1,       // connected / all sent / the sink said complete
  QMIO_CLOSED = 0,     // failed, or closed by the peer (receive: sink did not
                       // call the bytes complete before the close)
  QMIO_TIMEOUT = -1,   // the deadline passed
  QMIO_STOPPED = -2,   // the stop predicate said so
};

// Connects the caller's TCP socket fd (made non-blocking) to the dotted
// address, checking every poll_ms (at most QMIO_SLICE_MS is used when poll_ms
// is larger or 0) for at most ms.
int qmio_connect(int fd, const char *ip_text, int port, int ms, int poll_ms, QMStopFn stop,
                 void *stop_user);

// Sends all len bytes within ms.
int qmio_send_all(int fd, const void *data, int len, int ms, QMStopFn stop, void *stop_user);

// Takes the bytes that arrived: 1 when the message is complete, 0 to read
// on, -1 to give up (the receive then reads QMIO_CLOSED). Called once with
// data null and len 0 when the peer closed; its result then decides between
// QMIO_DONE and QMIO_CLOSED.
typedef int (*QMRecvSink)(void *user, const char *data, int len);

// Receives until the sink calls the message complete, the peer closes, ms
// passed or stop says so.
int qmio_recv_until(int fd, int ms, QMRecvSink sink, void *sink_user, QMStopFn stop,
                    void *stop_user);

// ------------------------------------------------------------ HTTP drivers

// Blocking: sends the request within send_ms, then feeds the reply to p until
// it is final or the connection closes (qmhttp_finish), within recv_ms.
// Returns QMIO_DONE when the parser ended in QMHTTP_DONE, else the step
// result that ended it (QMIO_CLOSED also for a parser that failed).
int qmhttp_exchange(int fd, const char *request, int request_len, QMHttpParser *p, int send_ms,
                    int recv_ms, QMStopFn stop, void *stop_user);

// Non-blocking: one receive without waiting into buf (size bytes), fed to p.
// Returns 1 when the parser is final now (see p->state), 0 when more is to
// come (nothing arrived, or not the whole response yet).
int qmhttp_step_recv(int fd, QMHttpParser *p, char *buf, int size);

QM_EXTERN_C_END

#endif
