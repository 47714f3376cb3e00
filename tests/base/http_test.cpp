// The shared HTTP exchange: the response parser on a table of responses, each
// fed whole, split at every byte boundary and one byte at a time; the block
// collector; the stoppable drivers over real loopback sockets.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QMBase/qm_http.h"
#include "QMBase/qm_socket.h"
#include "tests/support/wait.h"

namespace {

// The defaults are values that a finished parse is not expected to leave, so a field the parser
// never set shows up in a comparison. content_length starts at -2 because -1 is already the
// parser's own answer for a response without a length.
struct Parsed {
  int state = -1;
  int error = -1;
  int status = 0;
  int64_t content_length = -2;
  // Sum of what qmhttp_feed returned for each piece, so it does not depend on how the response was
  // cut.
  int consumed = 0;
  std::string body;
  std::string raw;
};

// Body callback for the parser; user is the std::string that gathers the body. It appends, because
// one body may arrive in many calls, and returns 1 to go on. A return of 0 would end the parse
// with QMHTTP_ERR_ABORTED, as BodyCallbackMayStop shows.
int collect(void *user, const char *data, int len) {
  static_cast<std::string *>(user)->append(data, (size_t)len);
  return 1;
}

// Feeds the pieces, then (close) the connection's end.
Parsed Parse(const std::vector<std::string> &pieces, bool close, int head_max = 0) {
  Parsed out;
  QMHttpParser p;
  // The parser keeps a copy of the input here. Of these 512 bytes at most 511 hold input, which is
  // the cut that Expect applies to the response.
  char raw[512];
  qmhttp_parser_init(&p, head_max, collect, &out.body, raw, sizeof raw);
  // Feeding goes on after the response is done or has failed, as a socket loop might do. Bytes
  // after a finished response add 0 to the sum, while bytes after an error still count as taken.
  for (const std::string &s : pieces) out.consumed += qmhttp_feed(&p, s.data(), (int)s.size());
  // The end of the connection decides two outcomes: a body without a length becomes QMHTTP_DONE,
  // and a body, head or chunk that is still incomplete becomes QMHTTP_ERR_TRUNCATED.
  if (close) qmhttp_finish(&p);
  out.state = p.state;
  out.error = p.error;
  out.status = p.status;
  out.content_length = p.content_length;
  // The length comes from raw_len and not from a terminator, so the copy may hold any byte value.
  out.raw.assign(raw, (size_t)p.raw_len);
  return out;
}

// One row of the table: the bytes to feed, how to feed them, and the result wanted. The same
// result must come out for each way of cutting the response.
struct Case {
  const char *name;
  std::string response;
  bool close;         // the connection closes after the bytes
  int state;
  int error;
  // 0 means that the status is not compared; the rows that fail in the status line use it.
  int status;
  std::string body;
  int consumed;       // -1: all of the response
  // Limit handed to the parser. Two rows set it, to 40 and 50; the others pass 0, under which a
  // header line of 3000 bytes is still refused.
  int head_max;
};

// Long enough that the one header line built from it passes the line limit. It also makes a
// response longer than the 511 bytes of raw copy.
const std::string kBig(3000, 'h');

std::vector<Case> Cases() {
  // Some rows depend on exact sizes. In "bytes after the end" the head has 17 + 19 + 2 = 38 bytes
  // and the body 2, so 40 are taken. Chunk size E is 14: " in", two line ends and "chunks.". For
  // the head limit of 40 the head has 17 + 15 + 15 + 2 = 49 bytes. For the trailer limit of 50 the
  // head has 47 bytes and passes, and the 55-byte trailer line is what fails. Keep these sums
  // right when editing a text.
  return {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, QMHTTP_DONE,
       0, 200, "hello", -1, 0},
      {"content-length zero", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false,
       QMHTTP_DONE, 0, 200, "", -1, 0},
      {"header names any case, spaces around the value",
       "HTTP/1.1 404 Not Found\r\ncOnTeNt-LeNgTh:   3  \r\n\r\nabc", false, QMHTTP_DONE, 0, 404,
       "abc", -1, 0},
      {"bytes after the end are not taken",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, QMHTTP_DONE, 0, 200, "ok",
       40, 0},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "4;name=value\r\nWiki\r\n5 ; x\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0;last\r\n"
       "Expires: never\r\nX-Checksum: 1\r\n\r\n",
       false, QMHTTP_DONE, 0, 200, "Wikipedia in\r\n\r\nchunks.", -1, 0},
      {"chunked wins over content-length",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       false, QMHTTP_DONE, 0, 200, "abc", -1, 0},
      {"chunk sizes in upper case hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       false, QMHTTP_DONE, 0, 200, "abcdefghijklmnopqrstuvwxyz", -1, 0},
      {"close-delimited", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nall of it", true, QMHTTP_DONE, 0,
       200, "all of it", -1, 0},
      {"close-delimited, not yet closed", "HTTP/1.0 200 OK\r\n\r\npart", false,
       QMHTTP_BODY_CLOSE, 0, 200, "part", -1, 0},
      {"bare line feeds", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", false, QMHTTP_DONE, 0, 200,
       "hi", -1, 0},
      {"interim response first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx", false,
       QMHTTP_DONE, 0, 201, "x", -1, 0},
      {"no body for 204", "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", false,
       QMHTTP_DONE, 0, 204, "", -1, 0},
      {"status without a reason", "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nz", false,
       QMHTTP_DONE, 0, 200, "z", -1, 0},
      {"equal duplicate lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 1\r\n"
       "\r\nq", false, QMHTTP_DONE, 0, 200, "q", -1, 0},
      // Failures.
      {"body shorter than its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", true,
       QMHTTP_ERROR, QMHTTP_ERR_TRUNCATED, 200, "short", -1, 0},
      {"head cut off", "HTTP/1.1 200 OK\r\nContent-Le", true, QMHTTP_ERROR, QMHTTP_ERR_TRUNCATED,
       200, "", -1, 0},
      {"chunks cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true,
       QMHTTP_ERROR, QMHTTP_ERR_TRUNCATED, 200, "ab", -1, 0},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false,
       QMHTTP_ERROR, QMHTTP_ERR_LENGTH, 200, "", -1, 0},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false, QMHTTP_ERROR,
       QMHTTP_ERR_LENGTH, 200, "", -1, 0},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", false, QMHTTP_ERROR,
       QMHTTP_ERR_LENGTH, 200, "", -1, 0},
      {"length that overflows", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n"
       "\r\n", false, QMHTTP_ERROR, QMHTTP_ERR_LENGTH, 200, "", -1, 0},
      {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       false, QMHTTP_ERROR, QMHTTP_ERR_LENGTH, 200, "", -1, 0},
      {"not HTTP", "garbage\r\n\r\n3", false, QMHTTP_ERROR, QMHTTP_ERR_STATUS, 0, "", -1, 0},
      {"another version", "HTTP/2 200 OK\r\n\r\n", false, QMHTTP_ERROR, QMHTTP_ERR_STATUS, 0, "",
       -1, 0},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", false, QMHTTP_ERROR, QMHTTP_ERR_STATUS,
       0, "", -1, 0},
      {"header without a colon", "HTTP/1.1 200 OK\r\nBroken header\r\n\r\n", false, QMHTTP_ERROR,
       QMHTTP_ERR_HEADER, 200, "", -1, 0},
      {"folded header", "HTTP/1.1 200 OK\r\nX: a\r\n b\r\n\r\n", false, QMHTTP_ERROR,
       QMHTTP_ERR_HEADER, 200, "", -1, 0},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       QMHTTP_ERROR, QMHTTP_ERR_CHUNK, 200, "", -1, 0},
      {"chunk size that overflows", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "FFFFFFFFFFFFFFFFFFFF\r\n", false, QMHTTP_ERROR, QMHTTP_ERR_CHUNK, 200, "", -1, 0},
      {"chunk data longer than its size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nabc\r\n0\r\n\r\n", false, QMHTTP_ERROR, QMHTTP_ERR_CHUNK, 200, "ab", -1, 0},
      {"line over the line limit", "HTTP/1.1 200 OK\r\nX: " + kBig + "\r\n\r\n", false,
       QMHTTP_ERROR, QMHTTP_ERR_TOO_LARGE, 200, "", -1, 0},
      {"head over its limit", "HTTP/1.1 200 OK\r\nA: 0123456789\r\nB: 0123456789\r\n\r\n", false,
       QMHTTP_ERROR, QMHTTP_ERR_TOO_LARGE, 200, "", -1, 40},
      {"trailers over the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
       "T: 01234567890123456789012345678901234567890123456789\r\n\r\n",
       false, QMHTTP_ERROR, QMHTTP_ERR_TOO_LARGE, 200, "", -1, 50},
  };
}

// Compares one parse with its row. The trace adds the row's name and the way of cutting to a
// failure, without which a failure among thousands of parses could not be placed.
void Expect(const Case &c, const Parsed &got, const std::string &how) {
  SCOPED_TRACE(std::string(c.name) + " / " + how);
  EXPECT_EQ(got.state, c.state);
  EXPECT_EQ(got.error, c.error);
  // A row with status 0 fails before a status is known, so there is nothing to compare.
  if (c.status) {
    EXPECT_EQ(got.status, c.status);
  }
  EXPECT_EQ(got.body, c.body);
  // -1 stands for the full response size, which saves counting bytes by hand in the rows.
  EXPECT_EQ(got.consumed, c.consumed < 0 ? (int)c.response.size() : c.consumed);
  // The raw copy holds every byte fed, whatever the parse.
  EXPECT_EQ(got.raw, c.response.substr(0, 511));
}

// A response of n bytes is parsed n + 1 times: once whole, n - 1 times in two pieces and once in
// single bytes. The parser must therefore carry its state across a cut at any place, such as
// between CR and LF or inside a chunk size.
TEST(HttpParser, ResponsesWholeSplitAndByteByByte) {
  for (const Case &c : Cases()) {
    Expect(c, Parse({c.response}, c.close, c.head_max), "whole");
    // The cut runs from 1 to size - 1, so neither piece is ever empty.
    for (size_t cut = 1; cut < c.response.size(); ++cut)
      Expect(c,
             Parse({c.response.substr(0, cut), c.response.substr(cut)}, c.close, c.head_max),
             "split at " + std::to_string(cut));
    std::vector<std::string> bytes;
    // emplace_back(1, ch) builds a string of one character, so a feed of length 1 is made for each
    // byte.
    for (char ch : c.response) bytes.emplace_back(1, ch);
    Expect(c, Parse(bytes, c.close, c.head_max), "byte by byte");
  }
}

// The length is known as soon as the head ends, before any body byte. The parse therefore stands
// in QMHTTP_BODY_LENGTH with 409600 bytes still to come.
TEST(HttpParser, ContentLengthIsReported) {
  Parsed p = Parse({"HTTP/1.1 200 OK\r\nContent-Length: 409600\r\n\r\n"}, false);
  EXPECT_EQ(p.state, QMHTTP_BODY_LENGTH);
  EXPECT_EQ(p.content_length, 409600);
  // Without the header the length reads -1, which keeps "not given" apart from a real length of 0.
  p = Parse({"HTTP/1.1 200 OK\r\n\r\n"}, false);
  EXPECT_EQ(p.content_length, -1);
}

// A callback that returns 0 ends the parse with an error, yet the feed still reports all bytes as
// taken. A caller must look at state and not at the count to notice the stop. The null raw buffer
// with size 0 means that no copy is kept.
TEST(HttpParser, BodyCallbackMayStop) {
  QMHttpParser p;
  qmhttp_parser_init(&p, 0, [](void *, const char *, int) { return 0; }, nullptr, nullptr, 0);
  const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody";
  EXPECT_EQ(qmhttp_feed(&p, r.data(), (int)r.size()), (int)r.size());
  EXPECT_EQ(p.state, QMHTTP_ERROR);
  EXPECT_EQ(p.error, QMHTTP_ERR_ABORTED);
}

// A large body streamed in fixed blocks: every block full but the last.
TEST(HttpParser, LargeBodyInBlocks) {
  const int kBlock = 204800;
  // Two full blocks and a rest: 2 * 204800 + 12345 = 421945 bytes.
  const int kLen = 2 * kBlock + 12345;
  std::string body(kLen, '\0');
  // A byte pattern that changes from one position to the next, so lost, doubled or shifted bytes
  // make the final comparison fail.
  for (int i = 0; i < kLen; ++i) body[i] = (char)(i * 7 + 3);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLen) + "\r\n\r\n";
  // Records the size of each block apart from the joined bytes, since right content in wrong block
  // sizes must fail too.
  struct Sink {
    std::vector<int> sizes;
    std::string all;
  } sink;
  std::vector<char> buf(kBlock);
  QMHttpBlocks blocks;
  // Chain of calls: the parser hands body bytes to qmhttp_blocks_add, which fills buf and passes
  // each full block to this lambda. buf, blocks and sink must therefore outlive the feeding below.
  qmhttp_blocks_init(&blocks, buf.data(), kBlock,
                     [](void *u, const char *b, int n) {
                       Sink *s = static_cast<Sink *>(u);
                       s->sizes.push_back(n);
                       s->all.append(b, (size_t)n);
                       return 1;
                     },
                     &sink);
  QMHttpParser p;
  qmhttp_parser_init(&p, 0, qmhttp_blocks_add, &blocks, nullptr, 0);
  const std::string all = head + body;
  // Pieces of an awkward size, as a socket might deliver them.
  for (size_t at = 0; at < all.size(); at += 1460)
    qmhttp_feed(&p, all.data() + at, (int)std::min<size_t>(1460, all.size() - at));
  EXPECT_EQ(p.state, QMHTTP_DONE);
  // The last 12345 bytes fill no block and stay in buf until this flush, so it has to come before
  // the sizes are compared.
  EXPECT_EQ(qmhttp_blocks_flush(&blocks), 1);
  EXPECT_EQ(sink.sizes, (std::vector<int>{kBlock, kBlock, 12345}));
  // A plain truth check keeps more than 400000 bytes out of the failure message.
  EXPECT_TRUE(sink.all == body);
}

// The result is the length without the terminator. "GET /0123456789ab" has 17 characters and needs
// 18 bytes, so the 16-byte buffer is refused with -1 and left as an empty string instead of a cut
// request. A size of 0 is refused as well.
TEST(HttpFormat, FitsOrRefuses) {
  char out[16];
  EXPECT_EQ(qmhttp_format(out, sizeof out, "GET %s", "/x"), 6);
  EXPECT_STREQ(out, "GET /x");
  EXPECT_EQ(qmhttp_format(out, sizeof out, "GET %s", "/0123456789ab"), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(qmhttp_format(out, 0, "x"), -1);
}

// ------------------------------------------------------------- the drivers

// A listening socket on loopback and its port.
int Listen(int *port) {
  // sin_port stays 0 in the zeroed address, so the kernel picks a free port and getsockname reads
  // back which one it was.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) return -1;
  socklen_t l = sizeof a;
  getsockname(fd, (sockaddr *)&a, &l);
  *port = ntohs(a.sin_port);
  return fd;
}

// Stop callback for the drivers: nonzero asks them to give up. The flag is atomic because
// StopEndsTheWait sets it while the exchange runs on another thread.
int StopWhenSet(void *user) { return static_cast<std::atomic<int> *>(user)->load(); }

// A server thread answers in three sends and then holds the connection open. The exchange must end
// because the last chunk was parsed, not because the peer closed.
TEST(HttpDriver, BlockingExchangeReadsTheResponse) {
  int port = 0;
  int lfd = Listen(&port);
  ASSERT_GT(lfd, 0);
  std::string seen;
  std::thread server([&] {
    int c = accept(lfd, nullptr, nullptr);
    char buf[256];
    // TCP may deliver the request in several parts, so the server reads until the blank line that
    // ends the head.
    while (seen.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      seen.append(buf, (size_t)n);
    }
    const char reply[] = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // sizeof reply counts the terminating zero, which must not go out, hence the - 1.
    send(c, reply, sizeof reply - 1, 0);
    send(c, "2\r\nok\r\n", 7, 0);
    send(c, "0\r\n\r\n", 5, 0);
    // Keeps the connection: the driver must stop at the response's end.
    char x;
    recv(c, &x, 1, 0);
    close(c);
  });
  int fd = TcpOpen();
  std::atomic<int> stop{0};
  ASSERT_EQ(qmio_connect(fd, "127.0.0.1", port, 5000, 0, StopWhenSet, &stop), QMIO_DONE);
  std::string body;
  QMHttpParser p;
  qmhttp_parser_init(&p, 0, collect, &body, nullptr, 0);
  const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(qmhttp_exchange(fd, req, sizeof req - 1, &p, 2000, p2ptest::ScaledMs(10000),
                            StopWhenSet, &stop),
            QMIO_DONE);
  EXPECT_EQ(body, "ok");
  // The order matters: the server thread waits in recv until this close, so joining first would
  // hang.
  close(fd);
  server.join();
  close(lfd);
  // seen belongs to the server thread until the join above, so it is compared after it.
  EXPECT_EQ(seen, req);
}

// The peer accepts and stays silent and the time limit is 600000 ms, so a result within 5 seconds
// can come only from the stop flag.
TEST(HttpDriver, StopEndsTheWait) {
  int port = 0;
  int lfd = Listen(&port);
  ASSERT_GT(lfd, 0);
  int fd = TcpOpen();
  std::atomic<int> stop{0};
  ASSERT_EQ(qmio_connect(fd, "127.0.0.1", port, 5000, 0, StopWhenSet, &stop), QMIO_DONE);
  int c = accept(lfd, nullptr, nullptr);  // never answers
  // 99 marks "no result yet".
  std::atomic<int> result{99};
  std::thread t([&] {
    QMHttpParser p;
    qmhttp_parser_init(&p, 0, nullptr, nullptr, nullptr, 0);
    result = qmhttp_exchange(fd, "GET / HTTP/1.0\r\n\r\n", 18, &p, 2000, 600000, StopWhenSet,
                             &stop);
  });
  // The flag may be set before the exchange starts or while it waits; both must give QMIO_STOPPED.
  stop = 1;
  EXPECT_TRUE(p2ptest::WaitUntil([&] { return result.load() != 99; }, 5000));
  t.join();
  EXPECT_EQ(result.load(), QMIO_STOPPED);
  close(c);
  close(fd);
  close(lfd);
}

// Two ways to fail without a stop callback, which may be null: a peer that says nothing for the
// 100 ms allowed, and a port where no one listens any more.
TEST(HttpDriver, DeadlineAndRefusal) {
  int port = 0;
  int lfd = Listen(&port);
  ASSERT_GT(lfd, 0);
  int fd = TcpOpen();
  ASSERT_EQ(qmio_connect(fd, "127.0.0.1", port, 5000, 0, nullptr, nullptr), QMIO_DONE);
  int c = accept(lfd, nullptr, nullptr);
  QMHttpParser p;
  qmhttp_parser_init(&p, 0, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(qmhttp_exchange(fd, "x", 1, &p, 2000, 100, nullptr, nullptr), QMIO_TIMEOUT);
  close(c);
  close(fd);
  close(lfd);  // nothing listens on the port now
  fd = TcpOpen();
  EXPECT_EQ(qmio_connect(fd, "127.0.0.1", port, 5000, 0, nullptr, nullptr), QMIO_CLOSED);
  close(fd);
}

// The step call for a non-blocking socket, run by hand over a socket pair: nothing to read, then a
// part of the body, then the end of the stream.
TEST(HttpDriver, NonBlockingSteps) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  SetSockNoBlock(sv[0]);
  QMHttpParser p;
  std::string body;
  qmhttp_parser_init(&p, 0, collect, &body, nullptr, 0);
  char buf[64];
  EXPECT_EQ(qmhttp_step_recv(sv[0], &p, buf, sizeof buf), 0);  // nothing yet
  const char part1[] = "HTTP/1.0 200 OK\r\n\r\nab";
  ASSERT_EQ(write(sv[1], part1, sizeof part1 - 1), (ssize_t)sizeof part1 - 1);
  // The step's result is ignored here because the response is not finished yet; the body collected
  // so far shows the progress.
  EXPECT_TRUE(p2ptest::WaitUntil([&] {
    qmhttp_step_recv(sv[0], &p, buf, sizeof buf);
    return body == "ab";
  }, 5000));
  EXPECT_EQ(p.state, QMHTTP_BODY_CLOSE);
  close(sv[1]);
  // The response has no length, so its end is the peer's close. The step returns 0 until then and
  // nonzero once the parse is over.
  EXPECT_TRUE(p2ptest::WaitUntil([&] { return qmhttp_step_recv(sv[0], &p, buf, sizeof buf); },
                                 5000));
  EXPECT_EQ(p.state, QMHTTP_DONE);
  close(sv[0]);
}

}  // namespace
