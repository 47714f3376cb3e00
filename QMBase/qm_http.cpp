/*
 * Parses HTTP/1.x responses piece by piece and runs socket connects, sends and receives under a
 * deadline and a stop callback. qmhttp_feed gathers line bytes in the parser and passes each
 * finished line to take_line, while body bytes go directly to the body callback. All progress
 * lives in QMHttpParser, so data may be split anywhere, but qmhttp_parser_init must run first.
 * qmhttp_exchange sends a request and feeds the parser until the response ends; qmhttp_step_recv
 * does one read without waiting for callers that poll. qmhttp_blocks_add can stand behind a body
 * callback to regroup data into fixed-size blocks, and qmhttp_blocks_flush must then hand over the
 * rest.
 */
#include "QMBase/qm_http.h"

#include <poll.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"

// ------------------------------------------------------------ request text

int qmhttp_format(char *out, int size, const char *fmt, ...) {
  if (!out || size <= 0) return -1;
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out, (size_t)size, fmt, ap);
  va_end(ap);
  // vsnprintf gives the length the full text would have, so n equal to size already means it was
  // cut: "GET /" is 5 characters and needs size 6. A cut text is replaced by the empty one so that
  // half a request cannot be sent.
  if (n < 0 || n >= size) {
    out[0] = '\0';
    return -1;
  }
  return n;
}

// ------------------------------------------------------------------ parser

namespace {

// Largest body or chunk length taken; anything longer is refused rather than
// risking overflow in the counts.
constexpr int64_t kMaxLength = (int64_t)1 << 53;

// Returns 0 so that a parsing function can record the error and leave in one statement.
int fail(QMHttpParser *p, int error) {
  p->state = QMHTTP_ERROR;
  p->error = error;
  return 0;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// want must be in lower case, as only name is folded.
bool name_is(const char *name, int len, const char *want) {
  int n = (int)strlen(want);
  if (len != n) return false;
  for (int i = 0; i < n; ++i)
    if (lower(name[i]) != want[i]) return false;
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// A token character of a header name.
bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL, so a zero byte has to be excluded first.
  return c && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// "HTTP/1.x SP ddd [SP reason]".
int parse_status(QMHttpParser *p, const char *s, int n) {
  // "HTTP/1.1 200" is exactly 12 characters, with the code at 9 to 11. The length test comes first
  // and covers the fixed positions read after it.
  if (n < 12 || memcmp(s, "HTTP/1.", 7) != 0 || s[7] < '0' || s[7] > '9' || s[8] != ' ')
    return fail(p, QMHTTP_ERR_STATUS);
  int code = 0;
  for (int i = 9; i < 12; ++i) {
    if (s[i] < '0' || s[i] > '9') return fail(p, QMHTTP_ERR_STATUS);
    code = code * 10 + (s[i] - '0');
  }
  if (n > 12 && s[12] != ' ') return fail(p, QMHTTP_ERR_STATUS);
  if (code < 100) return fail(p, QMHTTP_ERR_STATUS);
  p->status = code;
  // Reset for each status line, so the headers of an interim response do not decide the body of
  // the one that follows.
  p->content_length = -1;
  p->chunked = 0;
  p->state = QMHTTP_HEADERS;
  return 1;
}

// Does the comma-separated list end in the coding "chunked"?
bool last_coding_chunked(const char *v, int n) {
  // Trailing blanks and commas are cut, then the last item is isolated: "gzip, chunked" leaves
  // "chunked" and gives true, "chunked, gzip" gives false.
  int end = n;
  while (end > 0 && (is_space(v[end - 1]) || v[end - 1] == ',')) --end;
  int start = end;
  while (start > 0 && v[start - 1] != ',') --start;
  while (start < end && is_space(v[start])) ++start;
  return name_is(v + start, end - start, "chunked");
}

int parse_header(QMHttpParser *p, const char *s, int n) {
  if (n > 0 && is_space(s[0])) return fail(p, QMHTTP_ERR_HEADER);  // folded line
  int colon = 0;
  while (colon < n && is_tchar((unsigned char)s[colon])) ++colon;
  // The colon must follow the name directly, so "Content-Length : 5" is refused, and so is a line
  // with no colon.
  if (colon == 0 || colon >= n || s[colon] != ':') return fail(p, QMHTTP_ERR_HEADER);
  const char *v = s + colon + 1;
  int vl = n - colon - 1;
  while (vl > 0 && is_space(*v)) ++v, --vl;
  while (vl > 0 && is_space(v[vl - 1])) --vl;
  if (name_is(s, colon, "content-length")) {
    if (vl == 0) return fail(p, QMHTTP_ERR_LENGTH);
    int64_t value = 0;
    for (int i = 0; i < vl; ++i) {
      if (v[i] < '0' || v[i] > '9') return fail(p, QMHTTP_ERR_LENGTH);
      value = value * 10 + (v[i] - '0');
      // Tested after every digit: value is at most 2^53 before the next step, so value * 10 + 9
      // stays well within 64 bits.
      if (value > kMaxLength) return fail(p, QMHTTP_ERR_LENGTH);
    }
    // A repeated Content-Length is accepted when it gives the same number and refused when it
    // differs.
    if (p->content_length >= 0 && p->content_length != value) return fail(p, QMHTTP_ERR_LENGTH);
    p->content_length = value;
  } else if (name_is(s, colon, "transfer-encoding")) {
    p->chunked = last_coding_chunked(v, vl) ? 1 : 0;
  }
  return 1;
}

// The empty line after the headers: what the body is.
void head_complete(QMHttpParser *p) {
  // head_bytes is not reset here, so interim responses and the final head share one limit.
  if (p->status < 200) {  // an interim response; the real one follows
    p->state = QMHTTP_STATUS_LINE;
    return;
  }
  // These two statuses have no body, whatever their headers say. After them chunked is tested
  // before content_length and so wins when both are present.
  if (p->status == 204 || p->status == 304) {
    p->state = QMHTTP_DONE;
  } else if (p->chunked) {
    p->state = QMHTTP_CHUNK_SIZE;
  } else if (p->content_length >= 0) {
    p->remaining = p->content_length;
    // A length of 0 must finish here: the body states move on when more data arrives, and none may
    // come.
    p->state = p->remaining > 0 ? QMHTTP_BODY_LENGTH : QMHTTP_DONE;
  } else {
    p->state = QMHTTP_BODY_CLOSE;
  }
}

// hex size [ws] [; extensions]
int parse_chunk_size(QMHttpParser *p, const char *s, int n) {
  int i = 0;
  int64_t size = 0;
  while (i < n) {
    char c = lower(s[i]);
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0) break;
    // "1A" gives 1 * 16 + 10 = 26. The limit applies to the value, not to the number of digits, so
    // leading zeros are accepted.
    size = size * 16 + d;
    if (size > kMaxLength) return fail(p, QMHTTP_ERR_CHUNK);
    ++i;
  }
  if (i == 0) return fail(p, QMHTTP_ERR_CHUNK);
  while (i < n && is_space(s[i])) ++i;
  if (i < n && s[i] != ';') return fail(p, QMHTTP_ERR_CHUNK);
  if (size == 0) {
    p->head_bytes = 0;  // trailers have a head's limit of their own
    p->state = QMHTTP_TRAILERS;
  } else {
    p->remaining = size;
    p->state = QMHTTP_CHUNK_DATA;
  }
  return 1;
}

// One complete line (its break removed) in the current line state.
void take_line(QMHttpParser *p, const char *s, int n) {
  switch (p->state) {
    case QMHTTP_STATUS_LINE:
      parse_status(p, s, n);
      break;
    case QMHTTP_HEADERS:
      if (n == 0)
        head_complete(p);
      else
        parse_header(p, s, n);
      break;
    case QMHTTP_CHUNK_SIZE:
      parse_chunk_size(p, s, n);
      break;
    // The data of a chunk is followed by a line break of its own, which arrives here as an empty
    // line.
    case QMHTTP_CHUNK_END:
      if (n != 0)
        fail(p, QMHTTP_ERR_CHUNK);
      else
        p->state = QMHTTP_CHUNK_SIZE;
      break;
    case QMHTTP_TRAILERS:
      if (n == 0) p->state = QMHTTP_DONE;
      // trailer fields are read and dropped
      break;
    default:
      break;
  }
}

bool line_state(int state) {
  return state == QMHTTP_STATUS_LINE || state == QMHTTP_HEADERS || state == QMHTTP_CHUNK_SIZE ||
         state == QMHTTP_CHUNK_END || state == QMHTTP_TRAILERS;
}

// Chunk size lines are left out, since a long body may have very many of them; each is still
// bounded by QMHTTP_LINE_MAX.
bool counts_to_head(int state) {
  return state == QMHTTP_STATUS_LINE || state == QMHTTP_HEADERS || state == QMHTTP_TRAILERS;
}

// Hands n body bytes to the callback.
bool deliver(QMHttpParser *p, const char *data, int n) {
  // Counted before the callback runs, so body_bytes includes a piece that the callback refuses.
  p->body_bytes += n;
  if (p->on_body && !p->on_body(p->body_user, data, n)) {
    fail(p, QMHTTP_ERR_ABORTED);
    return false;
  }
  return true;
}

}  // namespace

void qmhttp_parser_init(QMHttpParser *p, int head_max, QMHttpBodyFn on_body, void *body_user,
                        char *raw, int raw_size) {
  memset(p, 0, sizeof *p);
  p->state = QMHTTP_STATUS_LINE;
  p->content_length = -1;
  p->head_max = head_max > 0 ? head_max : QMHTTP_HEAD_MAX_DEFAULT;
  p->on_body = on_body;
  p->body_user = body_user;
  if (raw && raw_size > 0) {
    p->raw = raw;
    p->raw_size = raw_size;
    raw[0] = '\0';
  }
}

// Returns how many bytes were taken. Once the response is complete, the bytes after its end are
// left to the caller; after an error the whole input counts as taken.
int qmhttp_feed(QMHttpParser *p, const char *data, int len) {
  if (!p || !data || len <= 0) return 0;
  // The raw copy is made before parsing, so it also holds bytes that the parser refuses or leaves
  // over. When it is full the rest is dropped without an error, and one byte is kept for the NUL.
  if (p->raw) {
    int room = p->raw_size - 1 - p->raw_len;
    int n = len < room ? len : room;
    if (n > 0) {
      memcpy(p->raw + p->raw_len, data, (size_t)n);
      p->raw_len += n;
      p->raw[p->raw_len] = '\0';
    }
  }
  int i = 0;
  while (i < len) {
    const int state = p->state;
    if (state == QMHTTP_DONE) return i;
    if (state == QMHTTP_ERROR) return len;
    if (line_state(state)) {
      const char c = data[i++];
      // Line breaks count too. Exactly head_max bytes are allowed and the next one fails.
      if (counts_to_head(state) && ++p->head_bytes > p->head_max) {
        fail(p, QMHTTP_ERR_TOO_LARGE);
        continue;
      }
      if (c == '\n') {
        int n = p->line_len;
        // A line may end in CR LF or in LF alone. The CR has been stored like any other character,
        // so it counts towards QMHTTP_LINE_MAX.
        if (n > 0 && p->line[n - 1] == '\r') --n;
        p->line_len = 0;
        take_line(p, p->line, n);
      } else if (p->line_len >= QMHTTP_LINE_MAX) {
        fail(p, QMHTTP_ERR_TOO_LARGE);
      } else {
        p->line[p->line_len++] = c;
      }
      continue;
    }
    const int avail = len - i;
    // Without a length the end of the body cannot be seen in the data, so this state lasts until
    // qmhttp_finish reports the close.
    if (state == QMHTTP_BODY_CLOSE) {
      if (!deliver(p, data + i, avail)) return len;
      i = len;
      continue;
    }
    // QMHTTP_BODY_LENGTH or QMHTTP_CHUNK_DATA
    int n = p->remaining < avail ? (int)p->remaining : avail;
    if (!deliver(p, data + i, n)) return len;
    i += n;
    p->remaining -= n;
    if (p->remaining == 0)
      p->state = state == QMHTTP_BODY_LENGTH ? QMHTTP_DONE : QMHTTP_CHUNK_END;
  }
  return len;
}

// To be called when the peer has closed the connection. That is the proper end of a body without a
// length; in any other unfinished state the response was cut short. A second call changes nothing.
int qmhttp_finish(QMHttpParser *p) {
  if (p->state == QMHTTP_BODY_CLOSE)
    p->state = QMHTTP_DONE;
  else if (p->state != QMHTTP_DONE && p->state != QMHTTP_ERROR)
    fail(p, QMHTTP_ERR_TRUNCATED);
  return p->state;
}

int qmhttp_final(const QMHttpParser *p) {
  return p->state == QMHTTP_DONE || p->state == QMHTTP_ERROR;
}

void qmhttp_blocks_init(QMHttpBlocks *b, char *buf, int size, QMHttpBlockFn on_block, void *user) {
  b->buf = buf;
  b->size = size;
  b->fill = 0;
  b->on_block = on_block;
  b->user = user;
}

// With size 4 and 6 bytes given, one block of 4 goes out and 2 bytes wait in buf. size must be at
// least 1. A 0 from on_block stops at once and the remaining data is not stored.
int qmhttp_blocks_add(void *blocks, const char *data, int len) {
  QMHttpBlocks *b = static_cast<QMHttpBlocks *>(blocks);
  while (len > 0) {
    int n = b->size - b->fill;
    if (n > len) n = len;
    memcpy(b->buf + b->fill, data, (size_t)n);
    b->fill += n;
    data += n;
    len -= n;
    if (b->fill == b->size) {
      b->fill = 0;
      if (!b->on_block(b->user, b->buf, b->size)) return 0;
    }
  }
  return 1;
}

int qmhttp_blocks_flush(QMHttpBlocks *b) {
  if (b->fill == 0) return 1;
  int n = b->fill;
  // Cleared before the callback, so a second flush does not hand out the same bytes again.
  b->fill = 0;
  return b->on_block(b->user, b->buf, n);
}

// ------------------------------------------------------- stoppable waits

namespace {

int64_t now_us() {
  int64_t t;
  get64nowtime(&t);
  return t;
}

bool stopped(QMStopFn stop, void *user) { return stop && stop(user) != 0; }

// Milliseconds of the next wait: what is left until the deadline, at most
// slice, and at least 1 while time is left.
int slice_ms(int64_t deadline_us, int slice) {
  // Rounding up keeps the last fraction of a millisecond from looking like a timeout: 1500 us left
  // gives 2 ms, 1 us gives 1. Zero is returned once the deadline has passed.
  int64_t left = deadline_us - now_us();
  if (left <= 0) return 0;
  int64_t ms = (left + 999) / 1000;
  return ms < slice ? (int)ms : slice;
}

}  // namespace

int qmio_connect(int fd, const char *ip_text, int port, int ms, int poll_ms, QMStopFn stop,
                 void *stop_user) {
  if (fd <= 0) return QMIO_CLOSED;
  if (stopped(stop, stop_user)) return QMIO_STOPPED;
  if (TcpConnectNoBlockNoDNS(fd, ip_text, port) != 1) return QMIO_CLOSED;
  // poll_ms can only shorten the wait; 0, a negative or a larger value gives QMIO_SLICE_MS.
  const int slice = (poll_ms > 0 && poll_ms < QMIO_SLICE_MS) ? poll_ms : QMIO_SLICE_MS;
  const int64_t deadline = now_us() + (int64_t)ms * 1000;
  for (;;) {
    // The connection is asked about before the deadline is tested, so one that completes during
    // the last wait still succeeds. The result of qm_wait_fd is not needed, as the next turn asks
    // again.
    int r = TcpInquiry(fd);
    if (r == 1) return QMIO_DONE;
    if (r == 0) return QMIO_CLOSED;
    if (stopped(stop, stop_user)) return QMIO_STOPPED;
    int wait = slice_ms(deadline, slice);
    if (wait == 0) return QMIO_TIMEOUT;
    qm_wait_fd(fd, POLLOUT, wait);
  }
}

int qmio_send_all(int fd, const void *data, int len, int ms, QMStopFn stop, void *stop_user) {
  if (fd <= 0 || len <= 0) return QMIO_CLOSED;
  const char *p = static_cast<const char *>(data);
  // One deadline covers the whole buffer, not each piece. After a stop or a timeout part of the
  // data may already have gone out, and the caller is not told how much.
  const int64_t deadline = now_us() + (int64_t)ms * 1000;
  int sent = 0;
  while (sent < len) {
    if (stopped(stop, stop_user)) return QMIO_STOPPED;
    int wait = slice_ms(deadline, QMIO_SLICE_MS);
    if (wait == 0) return QMIO_TIMEOUT;
    int n = TcpSendTimeOut(fd, p + sent, len - sent, wait);
    if (n == 0) return QMIO_CLOSED;
    // A negative result counts as no progress and is tried again until the deadline.
    if (n > 0) sent += n;
  }
  return QMIO_DONE;
}

int qmio_recv_until(int fd, int ms, QMRecvSink sink, void *sink_user, QMStopFn stop,
                    void *stop_user) {
  if (fd <= 0) return QMIO_CLOSED;
  // Arriving data does not extend this deadline: it limits the whole receive, not the pause
  // between pieces.
  const int64_t deadline = now_us() + (int64_t)ms * 1000;
  char buf[2048];
  for (;;) {
    if (stopped(stop, stop_user)) return QMIO_STOPPED;
    int wait = slice_ms(deadline, QMIO_SLICE_MS);
    if (wait == 0) return QMIO_TIMEOUT;
    int n = TcpRecvTimeOut(fd, buf, (int)sizeof buf, wait);
    // On a close the sink is called with null data and decides whether what it has is complete.
    if (n == 0) return sink(sink_user, nullptr, 0) == 1 ? QMIO_DONE : QMIO_CLOSED;
    if (n < 0) continue;
    int r = sink(sink_user, buf, n);
    if (r == 1) return QMIO_DONE;
    if (r < 0) return QMIO_CLOSED;
  }
}

// ------------------------------------------------------------ HTTP drivers

namespace {

// Turns the parser state into the sink's results: 1 complete, 0 more wanted, -1 failed. Null data
// stands for the close.
int parser_sink(void *user, const char *data, int len) {
  QMHttpParser *p = static_cast<QMHttpParser *>(user);
  if (!data) return qmhttp_finish(p) == QMHTTP_DONE ? 1 : -1;
  qmhttp_feed(p, data, len);
  if (p->state == QMHTTP_DONE) return 1;
  return p->state == QMHTTP_ERROR ? -1 : 0;
}

}  // namespace

int qmhttp_exchange(int fd, const char *request, int request_len, QMHttpParser *p, int send_ms,
                    int recv_ms, QMStopFn stop, void *stop_user) {
  int r = qmio_send_all(fd, request, request_len, send_ms, stop, stop_user);
  if (r != QMIO_DONE) return r;
  // A malformed response comes back as QMIO_CLOSED, just like a lost connection; p->state and
  // p->error tell them apart.
  return qmio_recv_until(fd, recv_ms, parser_sink, p, stop, stop_user);
}

int qmhttp_step_recv(int fd, QMHttpParser *p, char *buf, int size) {
  // 1 means finished, not successful: the caller has to look at p->state for QMHTTP_ERROR.
  if (qmhttp_final(p)) return 1;
  if (!buf || size <= 0) return 0;
  int n = TcpRecvTimeOut(fd, buf, size, 0);
  if (n == 0) {
    qmhttp_finish(p);
    return 1;
  }
  // A negative n means nothing was read in this step, and the parser stays as it was.
  if (n > 0) qmhttp_feed(p, buf, n);
  return qmhttp_final(p);
}
