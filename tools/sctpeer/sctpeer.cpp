// sctpeer: two processes that send numbered, checksummed messages to each
// other over SCT (or kernel TCP, for comparison) and say whether every one
// arrived intact, in order and once, with throughput and latency figures.
//
//   sctpeer --listen [--bind IP] --port P [options]
//   sctpeer --connect IP --port P [--bind IP[:PORT]] [--count N] [--size S]
//           [--duration SEC] [--echo] [options]
//
// The listener takes one connection, checks every message it receives and
// answers the sender's end message with its verdict; the sender waits for
// that verdict before it closes, so both exit status agree. Run --help for
// the options and the report.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/sctpeer/peer_channel.h"
#include "tools/sctpeer/peer_msg.h"

namespace {

using namespace sctpeer;

// Parses the command line and then runs one side of a transfer to its exit status. On the listener
// a single loop pulls messages through ReadMessage into a Tally and sends the echoes itself, until
// the end message or a failure. The connector sends from the main thread while a second thread
// reads echoes and the verdict, and what that thread gathered is looked at only after the join.
// Both sides fix one absolute deadline at the start and pass it to their reads and sends. Figures
// collect in a Report, and Finish turns the outcome into the last lines and the status.
const char kUsage[] =
    "usage: sctpeer --listen [--bind IP] --port PORT [options]\n"
    "       sctpeer --connect IP --port PORT [--bind IP[:PORT]] [--count N] [--size BYTES]\n"
    "               [--duration SECONDS] [--echo] [options]\n"
    "\n"
    "Sends numbered messages from the connecting side to the listener, each\n"
    "carrying its number, its send time and a CRC-32; the listener checks that\n"
    "every one arrived intact, in order and exactly once, and reports.\n"
    "\n"
    "  --listen              take one connection on --bind IP (default 0.0.0.0) and --port\n"
    "  --connect IP          connect to IP:--port, from --bind IP[:PORT] (default any)\n"
    "  --count N             messages to send (default 1000)\n"
    "  --size BYTES          bytes per message, header included (28 up to 16 MiB,\n"
    "                        default 1432: one SCT packet)\n"
    "  --duration SECONDS    send for this long instead (with --count: whichever ends first)\n"
    "  --echo                the listener sends every message back; latency is then the\n"
    "                        round trip, measured by the connecting side\n"
    "  --sndbuf PACKETS      SCT send buffer in packets of 1432 bytes (21, the default,\n"
    "                        up to 6999); with --tcp SO_SNDBUF of PACKETS x 1432 bytes\n"
    "  --rcvbuf BYTES        SO_RCVBUF of the socket (default 250000, as the device's\n"
    "                        SCT listening socket; 0 the system's)\n"
    "  --tcp                 kernel TCP instead of SCT (for comparison)\n"
    "  --tcp-cc NAME         TCP congestion control of the socket (cubic, reno, bbr, ...)\n"
    "  --timeout SECONDS     give up on the whole run after this long (default 60)\n"
    "  --json                also print one line of JSON with every figure\n"
    "\n"
    "Report: goodput (MB/s of whole messages, 10^6 bytes) and messages/s between the\n"
    "first and last arrival, and goodput after the first second; duplicates\n"
    "(messages seen twice), missing, out of order and corrupt messages; message\n"
    "latency, median and 99th percentile: one-way from the moment the sender's\n"
    "transport took the message to its arrival at the listener (both ends must\n"
    "read one clock: one host), or the round trip with --echo; CPU time of the\n"
    "process per delivered MB. The last line without --json is PASS or FAIL.\n"
    "\n"
    "Exit status: 0 pass, 1 fail (data wrong or missing, no connection, time-out),\n"
    "2 bad arguments.\n";

struct Options {
  bool listen = false;
  std::string connect_ip;
  int port = 0;
  std::string bind_ip = "0.0.0.0";
  // Local port of the connector; RunListener passes port and does not read this one.
  int bind_port = 0;
  uint64_t count = 1000;
  // Tells a --count on the command line from the default, because --duration alone lifts the
  // default of 1000.
  bool count_given = false;
  int size = 1432;
  // 0 means no time limit: RunConnector then sets its stop time to INT64_MAX.
  double duration = 0;
  bool echo = false;
  ChannelConfig channel;
  double timeout = 60;
  bool json = false;
};

// Takes the text only when strtod consumes all of it, so "12x" and "" fail; both limits belong to
// the range. "1e3" is 1000 even for whole-number options, whose casts drop a fraction. *out is
// left alone on failure.
bool ParseNumber(const char *s, double lo, double hi, double *out) {
  char *end = nullptr;
  double v = strtod(s, &end);
  if (end == s || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ParseArgs(int argc, char **argv, Options *o, std::string *why) {
  // Set ahead of the loop so that --rcvbuf can replace it, with 0 too.
  o->channel.rcvbuf_bytes = 250000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Null after the last argument. An option tested with "&& v" then falls through to the final
    // else, while number() reports the missing value itself.
    const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
    double d = 0;
    // Parses v into d and steps i past it, so a branch that calls this must not advance i again.
    auto number = [&](double lo, double hi) {
      if (!v || !ParseNumber(v, lo, hi, &d)) {
        *why = "bad or missing value for " + a;
        return false;
      }
      ++i;
      return true;
    };
    if (a == "--listen") {
      o->listen = true;
    } else if (a == "--connect" && v) {
      o->connect_ip = v;
      ++i;
    } else if (a == "--port") {
      if (!number(1, 65535)) return false;
      o->port = (int)d;
    } else if (a == "--bind" && v) {
      std::string b = v;
      ++i;
      size_t colon = b.find(':');
      if (colon != std::string::npos) {
        double p = 0;
        if (!ParseNumber(b.c_str() + colon + 1, 0, 65535, &p)) {
          *why = "bad port in --bind " + b;
          return false;
        }
        o->bind_port = (int)p;
        b.resize(colon);
      }
      o->bind_ip = b;
    } else if (a == "--count") {
      // The limit lies below 2^32, so the numbers of a given count fit the header's 32-bit seq. 0
      // is allowed and sends the end message alone.
      if (!number(0, 4e9)) return false;
      o->count = (uint64_t)d;
      o->count_given = true;
    } else if (a == "--size") {
      if (!number(kHeaderSize, kMaxMessage)) return false;
      o->size = (int)d;
    } else if (a == "--duration") {
      if (!number(0.001, 86400)) return false;
      o->duration = d;
    } else if (a == "--echo") {
      o->echo = true;
    } else if (a == "--sndbuf") {
      // The SCT minimum of 21 is checked after the loop, since --tcp may still follow on the
      // command line.
      if (!number(1, 6999)) return false;
      o->channel.sndbuf_packets = (int)d;
    } else if (a == "--rcvbuf") {
      if (!number(0, 1 << 30)) return false;
      o->channel.rcvbuf_bytes = (int)d;
    } else if (a == "--tcp") {
      o->channel.tcp = true;
    } else if (a == "--tcp-cc" && v) {
      o->channel.tcp_cc = v;
      ++i;
    } else if (a == "--timeout") {
      if (!number(0.1, 86400)) return false;
      o->timeout = d;
    } else if (a == "--json") {
      o->json = true;
    } else {
      *why = "unknown or incomplete option " + a;
      return false;
    }
  }
  // The two sides are equal when both options were given or neither was, and both cases are
  // errors. An empty --connect address counts as not given.
  if (o->listen == !o->connect_ip.empty()) {
    *why = "give exactly one of --listen and --connect";
    return false;
  }
  if (o->port == 0) {
    *why = "--port is needed";
    return false;
  }
  // The transport takes 21 packets (its default) and anything above.
  if (!o->channel.tcp && o->channel.sndbuf_packets > 0 && o->channel.sndbuf_packets < 21) {
    *why = "an SCT send buffer has 21 packets or more";
    return false;
  }
  // With --duration alone only the clock ends the sending; with both options the send loop stops
  // at whichever limit it meets first.
  if (o->duration > 0 && !o->count_given) o->count = UINT64_MAX;
  return true;
}

// User plus system time of the whole process, all threads together, so the connector's figure
// includes its reader. Callers subtract two readings.
int64_t CpuUs() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return (int64_t)(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000 + u.ru_utime.tv_usec +
         u.ru_stime.tv_usec;
}

// kMessage means that a whole message is in the buffer and says nothing of its CRC. kBroken and
// kOver come with *why set; kTimeout leaves *why alone, and the caller words the failure.
enum class Read { kMessage, kBroken, kTimeout, kOver };

// Reads one whole message into *buf.
Read ReadMessage(Channel *ch, std::vector<uint8_t> *buf, Header *h, int64_t deadline,
                 std::string *why) {
  // The buffer starts at 64 KiB and only grows, so a caller that keeps it between calls saves the
  // allocation.
  if (buf->size() < (size_t)kHeaderSize) buf->resize(64 << 10);
  // Recv may deliver fewer bytes than asked for, hence the loop. An empty range returns kMessage
  // at once, so a message of exactly 28 bytes needs no second read.
  auto fill = [&](int from, int to) {
    while (from < to) {
      int r = ch->Recv(buf->data() + from, to - from, deadline);
      if (r == 0) return Read::kTimeout;
      if (r < 0) {
        *why = ch->why();
        return Read::kOver;
      }
      from += r;
    }
    return Read::kMessage;
  };
  Read r = fill(0, kHeaderSize);
  if (r != Read::kMessage) return r;
  // Only the length field tells where the next message starts, so after a bad header there is no
  // place to resume and the caller must stop.
  if (!ParseHeader(buf->data(), h)) {
    *why = "a message header that is not ours: the stream is broken";
    return Read::kBroken;
  }
  // resize keeps the header bytes already read, so the message ends up in one piece for the CRC
  // check.
  if (buf->size() < h->length) buf->resize(h->length);
  return fill(kHeaderSize, (int)h->length);
}

std::string Ms(int64_t us) {
  char b[32];
  snprintf(b, sizeof b, "%.2f ms", (double)us / 1000);
  return b;
}

// The figures of one side, printed as text and as one line of JSON.
struct Report {
  std::string role, transport;
  // Values are stored as finished JSON text, in the order they are added. AddText puts quotes
  // round its text but escapes nothing, so the text must hold no quote, backslash or control
  // character.
  std::vector<std::pair<std::string, std::string>> json;
  void Add(const std::string &k, long long v) { json.push_back({k, std::to_string(v)}); }
  void AddText(const std::string &k, const std::string &v) { json.push_back({k, "\"" + v + "\""}); }
  void Print() const {
    std::string line = "{";
    for (size_t i = 0; i < json.size(); ++i)
      line += (i ? ",\"" : "\"") + json[i].first + "\":" + json[i].second;
    printf("%s}\n", line.c_str());
  }
};

// Prints what a tally saw; adds its figures to the report under prefix.
void PrintTally(const Tally &t, const std::string &what, const char *latency, Report *rep,
                const std::string &prefix) {
  // The span runs from first to last arrival. If the two are equal, as with no arrivals, the rates
  // are 0 instead of a division by zero. 1000 messages of 1432 bytes over 0.5 s give 2.864 MB/s
  // and 2000 messages/s.
  double secs = (double)(t.last_ns() - t.first_ns()) / 1e9;
  double mbps = secs > 0 ? (double)t.bytes() / secs / 1e6 : 0;
  double rate = secs > 0 ? (double)t.unique() / secs : 0;
  printf("  %s: %llu of %u messages (%llu bytes) in %.3f s: goodput %.3f MB/s, %.0f messages/s\n",
         what.c_str(), (unsigned long long)t.unique(), t.expected(),
         (unsigned long long)t.bytes(), secs, mbps, rate);
  if (t.SteadyBytesPerSecond() > 0)
    printf("  after the first second: goodput %.3f MB/s\n", t.SteadyBytesPerSecond() / 1e6);
  printf("  duplicates %llu, missing %llu, out of order %llu, corrupt %llu\n",
         (unsigned long long)t.duplicates(), (unsigned long long)t.missing(),
         (unsigned long long)t.out_of_order(), (unsigned long long)t.corrupt());
  printf("  latency %s: median %s, 99th percentile %s over %zu messages\n", latency,
         Ms(t.LatencyUs(50)).c_str(), Ms(t.LatencyUs(99)).c_str(), t.samples());
  // The same figures as whole numbers in smaller units: microseconds and bytes per second,
  // fractions dropped. The prefix marks the connector's echo figures, as in "echo_missing".
  rep->Add(prefix + "messages", (long long)t.unique());
  rep->Add(prefix + "expected", t.expected());
  rep->Add(prefix + "bytes", (long long)t.bytes());
  rep->Add(prefix + "duplicates", (long long)t.duplicates());
  rep->Add(prefix + "missing", (long long)t.missing());
  rep->Add(prefix + "out_of_order", (long long)t.out_of_order());
  rep->Add(prefix + "corrupt", (long long)t.corrupt());
  rep->Add(prefix + "elapsed_us", (t.last_ns() - t.first_ns()) / 1000);
  rep->Add(prefix + "goodput_Bps", (long long)(mbps * 1e6));
  rep->Add(prefix + "steady_goodput_Bps", (long long)t.SteadyBytesPerSecond());
  rep->Add(prefix + "msgs_per_s", (long long)rate);
  rep->AddText(prefix + "latency", latency);
  rep->Add(prefix + "latency_p50_us", t.LatencyUs(50));
  rep->Add(prefix + "latency_p99_us", t.LatencyUs(99));
}

void PrintCpu(int64_t cpu_us, uint64_t bytes, Report *rep) {
  // 50000 us for 10 MB prints as 5.0 ms per MB and enters the report as 5000 us. Without delivered
  // bytes the figure is 0.
  double per_mb = bytes ? (double)cpu_us / 1000 / ((double)bytes / 1e6) : 0;
  printf("  CPU %.3f s, %.1f ms per delivered MB\n", (double)cpu_us / 1e6, per_mb);
  rep->Add("cpu_us", cpu_us);
  rep->Add("cpu_us_per_mb", (long long)(per_mb * 1000));
}

int Finish(bool pass, const std::string &what, const Options &o, Report *rep) {
  // Added before Print, so it is the last key of the JSON line. The value returned below becomes
  // the exit status of the process.
  rep->Add("pass", pass ? 1 : 0);
  if (pass) {
    printf("PASS: %s\n", what.c_str());
  } else {
    printf("FAIL: %s\n", what.c_str());
  }
  if (o.json) rep->Print();
  fflush(stdout);
  return pass ? 0 : 1;
}

// Fills a report's identity fields.
Report Begin(const char *role, const Options &o, const Channel *ch) {
  Report rep;
  rep.AddText("role", role);
  rep.AddText("transport", o.channel.tcp ? "tcp" : "sct");
  // ch is null when no connection came about; the report is still needed then, since Finish prints
  // it for a failed run too.
  rep.Add("sndbuf_packets", ch ? ch->SendPackets() : 0);
  return rep;
}

// ------------------------------------------------------------ listener

int RunListener(const Options &o) {
  // The deadline covers the whole run, the wait for a connection included.
  const int64_t deadline = NowNs() + (int64_t)(o.timeout * 1e9);
  std::string why;
  std::unique_ptr<Channel> ch = AcceptOne(o.channel, o.bind_ip, o.port, deadline, &why);
  Report rep = Begin("receiver", o, ch.get());
  const char *transport = o.channel.tcp ? "TCP" : "SCT";
  printf("sctpeer: receiver over %s on %s:%d\n", transport, o.bind_ip.c_str(), o.port);
  if (!ch) return Finish(false, why, o, &rep);
  // Counted from here, so the cost of setting up the connection stays out of the figure.
  int64_t cpu0 = CpuUs();
  Tally tally;
  std::vector<uint8_t> buf;
  std::string failure;
  bool echoed = false;
  for (;;) {
    Header h;
    Read r = ReadMessage(ch.get(), &buf, &h, deadline, &failure);
    if (r == Read::kTimeout) failure = "time-out after " + std::to_string(tally.unique()) +
                                       " messages, before the end message";
    if (r != Read::kMessage) break;
    // Read before the CRC check, so that the time spent checking does not count as latency.
    int64_t now = NowNs();
    // This comes before any look at the kind, which may itself be damaged. The loop can go on,
    // because ReadMessage has taken the full h.length bytes and the next header follows.
    if (!Intact(buf.data(), h.length)) {
      tally.Corrupt();
      continue;
    }
    if (h.kind == kEnd) {
      tally.End(h.seq);
      break;
    }
    // An intact message of another kind, such as a verdict, has no place in this direction and
    // counts as corrupt.
    if (h.kind != kData) {
      tally.Corrupt();
      continue;
    }
    tally.Data(h, now);
    if (h.flags & kEchoRequested) {
      echoed = true;
      // The received bytes go back without a new Build, so the echo carries the sender's number
      // for the connector's tally to check. This thread also does the reading: while Send waits,
      // no further message is taken in.
      int s = ch->Send(buf.data(), (int)h.length, false, deadline);
      if (s <= 0) {
        failure = s == 0 ? "time-out while sending an echo" : ch->why();
        break;
      }
    }
  }
  // Taken before the verdict goes out, so the wait for the peer's close is left out.
  int64_t cpu = CpuUs() - cpu0;
  bool pass = tally.Pass() && failure.empty();
  // Without the end message the total is unknown and there is nothing to judge, so no verdict is
  // sent and the connector reports its absence.
  if (tally.ended()) {
    uint8_t done[kDoneSize];
    BuildDone(tally.verdict(), done);
    if (ch->Send(done, kDoneSize, false, deadline) == 1) {
      // Leaves the connector up to 5 seconds, or what remains before the deadline, to take the
      // verdict and close first.
      ch->AwaitPeerClose(std::min(deadline, NowNs() + (int64_t)5000000000));
    } else if (failure.empty()) {
      failure = "cannot send the verdict: " + ch->why();
    }
  }
  PrintTally(tally, "received", "one-way", &rep, "");
  rep.Add("echoed", echoed ? 1 : 0);
  PrintCpu(cpu, tally.bytes(), &rep);
  if (pass) return Finish(true, "every message arrived intact, in order and once", o, &rep);
  if (failure.empty()) failure = "the messages did not all arrive intact, in order and once";
  return Finish(false, failure, o, &rep);
}

// ------------------------------------------------------------ connector

int RunConnector(const Options &o) {
  const int64_t deadline = NowNs() + (int64_t)(o.timeout * 1e9);
  std::string why;
  std::unique_ptr<Channel> ch =
      ConnectTo(o.channel, o.connect_ip, o.port, o.bind_ip, o.bind_port, deadline, &why);
  Report rep = Begin("sender", o, ch.get());
  const char *transport = o.channel.tcp ? "TCP" : "SCT";
  printf("sctpeer: sender over %s to %s:%d\n", transport, o.connect_ip.c_str(), o.port);
  if (!ch) return Finish(false, why, o, &rep);
  const int sndbuf = ch->SendPackets();
  int64_t cpu0 = CpuUs();

  // Everything that comes back: echoes, then the listener's verdict.
  Tally echoes;
  // The reader thread alone writes echoes, peer and back_failure until it is joined, and this
  // thread reads them only afterwards, so they need no lock.
  Verdict peer;
  std::atomic<bool> got_verdict{false};
  std::string back_failure;
  // Reading must run beside the sending. With --echo, if nobody took the echoes until the last
  // message was out, they would fill the buffers, the listener would block in Send and stop
  // reading, and the sender would stall in turn.
  std::thread reader([&] {
    std::vector<uint8_t> buf;
    for (;;) {
      Header h;
      Read r = ReadMessage(ch.get(), &buf, &h, deadline, &back_failure);
      if (r == Read::kTimeout) back_failure = "time-out before the listener's verdict";
      if (r != Read::kMessage) return;
      int64_t now = NowNs();
      // A done message that ParseDone refuses falls through to Corrupt below, and the wait for a
      // verdict goes on.
      if (h.kind == kDone && ParseDone(buf.data(), h.length, &peer)) {
        got_verdict = true;
        return;
      }
      if (h.kind == kData && Intact(buf.data(), h.length)) {
        echoes.Data(h, now);
      } else {
        echoes.Corrupt();
      }
    }
  });

  std::vector<uint8_t> msg((size_t)o.size);
  const int64_t t0 = NowNs();
  const int64_t stop_at = o.duration > 0 ? t0 + (int64_t)(o.duration * 1e9) : INT64_MAX;
  uint64_t sent = 0;
  uint64_t bytes = 0;
  std::string failure;
  // Both limits are tested before each message, so one already begun is finished even if the time
  // runs out meanwhile.
  while (sent < o.count && NowNs() < stop_at) {
    Header h;
    h.kind = kData;
    h.flags = o.echo ? kEchoRequested : 0;
    h.seq = (uint32_t)sent;
    h.length = (uint32_t)o.size;
    Build(h, nullptr, 0, msg.data());
    int r = ch->Send(msg.data(), o.size, true, deadline);
    if (r <= 0) {
      failure = r == 0 ? "time-out after sending " + std::to_string(sent) + " messages" : ch->why();
      break;
    }
    sent++;
    bytes += (uint64_t)o.size;
  }
  const int64_t t1 = NowNs();
  // Sent only after a clean run. Numbers start at 0, so after messages 0, 1 and 2 the end message
  // carries 3, which is the total.
  if (failure.empty()) {
    uint8_t end[kHeaderSize];
    Header h;
    h.kind = kEnd;
    h.seq = (uint32_t)sent;
    h.length = kHeaderSize;
    Build(h, nullptr, 0, end);
    if (ch->Send(end, kHeaderSize, true, deadline) != 1) failure = "cannot send the end: " + ch->why();
  }
  // The close has to come before the join, since the reader may still be waiting in Recv for a
  // verdict that will not come.
  if (!failure.empty()) {
    // Nothing more will come back that matters.
    ch->Close(NowNs());
  }
  reader.join();
  int64_t cpu = CpuUs() - cpu0;
  // After a clean run the close waits for the join, so the verdict is read first; the listener is
  // meanwhile waiting for this close.
  if (failure.empty()) ch->Close(std::min(deadline, NowNs() + (int64_t)3000000000));

  double secs = (double)(t1 - t0) / 1e9;
  printf("  sent %llu messages of %d bytes (%llu bytes) in %.3f s: %.3f MB/s, %.0f messages/s, "
         "send buffer %d packets\n",
         (unsigned long long)sent, o.size, (unsigned long long)bytes, secs,
         secs > 0 ? (double)bytes / secs / 1e6 : 0, secs > 0 ? (double)sent / secs : 0,
         sndbuf);
  rep.Add("sent", (long long)sent);
  rep.Add("size", o.size);
  rep.Add("send_us", (t1 - t0) / 1000);
  if (got_verdict) {
    printf("  listener: received %u, duplicates %u, missing %u, out of order %u, corrupt %u: %s\n",
           peer.received, peer.duplicates, peer.missing, peer.out_of_order, peer.corrupt,
           peer.pass ? "pass" : "fail");
  }
  rep.Add("peer_received", got_verdict ? peer.received : 0);
  rep.Add("peer_pass", got_verdict && peer.pass ? 1 : 0);
  bool echo_ok = true;
  if (o.echo) {
    // The listener sends its echoes and then the verdict from one thread, so once the verdict is
    // here no echo is still to come and the total can be applied. Without it the tally never sees
    // an end and cannot pass.
    if (got_verdict) echoes.End((uint32_t)sent);
    PrintTally(echoes, "echoed", "round-trip", &rep, "echo_");
    echo_ok = echoes.Pass();
  }
  // Without a verdict nothing is known to have been delivered, so the cost per MB is given as 0.
  PrintCpu(cpu, got_verdict ? bytes : 0, &rep);
  // The first cause found wins: a failed send, then the reader's failure, a missing verdict, a bad
  // verdict and last the echoes. A broken connection can trip several of these, and the later ones
  // would only be consequences.
  if (failure.empty()) failure = back_failure;
  if (failure.empty() && !got_verdict) failure = "no verdict from the listener";
  if (failure.empty() && !peer.pass) failure = "the listener did not get every message intact, in order and once";
  if (failure.empty() && !echo_ok) failure = "the echoes did not all come back intact, in order and once";
  if (!failure.empty()) return Finish(false, failure, o, &rep);
  return Finish(true,
                o.echo ? "every message and its echo arrived intact, in order and once"
                       : "the listener got every message intact, in order and once",
                o, &rep);
}

}  // namespace

int main(int argc, char **argv) {
  // A write to a connection the peer has closed then returns an error that can be reported,
  // instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Help is looked for before any parsing, so it works next to options that would be refused.
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "--help") || !strcmp(argv[i], "-h")) {
      fputs(kUsage, stdout);
      return 0;
    }
  }
  Options o;
  std::string why;
  if (!ParseArgs(argc, argv, &o, &why)) {
    fprintf(stderr, "sctpeer: %s\n\n%s", why.c_str(), kUsage);
    return 2;
  }
  // Lines reach a pipe or file as they are printed.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Declared here so that it outlives the channel, which is destroyed inside RunListener or
  // RunConnector. With --tcp no engine is made.
  std::unique_ptr<SctEngine> engine;
  if (!o.channel.tcp) engine.reset(new SctEngine);
  return o.listen ? RunListener(o) : RunConnector(o);
}
