// p2p_client: logs in to a device over TCP or SCT, receives its live stream
// and prints what arrives.
//
//   p2p_client -u USER [-p PASSWORD] [-c CHANNEL] [-s main|sub] [-A]
//              [-t SECONDS] [-o VIDEO_FILE] [-a AUDIO_FILE] [-T TALK_FILE]
//              HOST PORT
//   p2p_client [the same options] --sct PORT HOST
//
// With --sct the session runs over SCT to the device's UDP port PORT (its
// UDP socket 1, which the simulated host prints at start) instead of TCP;
// everything else is the same.
//
// The session: the device sends its 44-byte identity notice, the tool sends
// one login request (TLV 41), the device answers with a result (TLV 42) and,
// on success, its device information (TLV 70) and the stream information
// (TLV 203); then frame messages follow. Every second a statistics line is
// printed; at the end one line says what was received in all.
//
// With -T the tool also talks to the device: after the login it asks for the
// talk channel (TLV 331, open), and once the device grants it (TLV 332) sends
// the file's bytes as talk audio (TLV 98), 320 bytes per message at the
// pace of the talk format's frame interval, then closes the talk (TLV 331,
// close). Without -t the run ends when the file has been sent.
//
// Recordings (instead of the live stream):
//   -L [-F FROM] [-E TO]   lists the recordings of channel -c between two
//                          times (YYYYMMDDhhmmss, the device's local time);
//   -P NAME [-X ACTIONS]   plays a recording the list named, writing its video
//                          and audio payloads to -o and -a; ACTIONS is a
//                          comma-separated list of ACTION[=VALUE]@SECONDS with
//                          ACTION pause, resume, seek (VALUE percent), faster
//                          or slower (VALUE steps) and stop;
//   -D NAME                downloads a recording into the -o file.
//
// Exit status: 0 the stream ran (until the time was up, the device closed or
// the user interrupted), 1 a local error (output file), 2 bad arguments,
// 3 no connection, 4 the device refused the session or the login, 5 the
// device broke the protocol or went away before the login completed.

#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/p2p_discover.h"
#include "tools/qmcp_client/qmcp_client.h"

namespace {

// TLV codes of the client protocol.
enum : uint16_t {
  kTlvLogin = 41,
  kTlvResult = 42,
  kTlvKeepAlive = 49,
  kTlvDeviceInfo = 70,
  kTlvTalkRequest = 331,
  kTlvTalkReply = 332,
  kTlvAudioHead = 97,
  kTlvAudioData = 98,
  kTlvVideoHead = 99,
  kTlvVideoKey = 100,
  kTlvVideoOther = 101,
  kTlvStreamInfo = 203,
  kTlvGidNotice = 463,
  kTlvUpgrading = 468,
};

enum ExitCode {
  kExitOk = 0,
  kExitLocal = 1,
  kExitUsage = 2,
  kExitConnect = 3,
  kExitRefused = 4,
  kExitProtocol = 5,
};

constexpr size_t kLoginRequestSize = 68;
constexpr size_t kDeviceInfoSize = 74;
constexpr size_t kStreamInfoSize = 40;
// Frame messages may be large (key frames), but a length word beyond this is
// taken as a broken stream.
constexpr uint32_t kMaxMessage = 64u << 20;
constexpr int kNoticeTimeoutMs = 10000;
constexpr int kLoginTimeoutMs = 15000;
// Talk audio goes out in buffers of this size, one per frame interval.
constexpr size_t kTalkBufferSize = 320;
constexpr int kTalkReplyTimeoutMs = 10000;
constexpr int kTalkDefaultIntervalMs = 40;
// An own keep-alive after this much time without one; a keep-alive from the
// device is answered unless one went out within the answer guard (so that
// the device's answer to ours is not answered again).
constexpr int64_t kKeepAliveEveryMs = 5000;
constexpr int64_t kKeepAliveGuardMs = 1000;

const char *g_prog = "p2p_client";
volatile sig_atomic_t g_interrupted = 0;

void OnSignal(int) { g_interrupted = 1; }

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void Usage(FILE *out) {
  fprintf(out,
          "usage: %s -u USER [-p PASSWORD] [-c CHANNEL] [-s main|sub] [-A]\n"
          "       %*s [-t SECONDS] [-o VIDEO_FILE] [-a AUDIO_FILE] [-T TALK_FILE] HOST PORT\n"
          "       %*s [options] --sct PORT HOST\n"
          "  -u USER        user name (at most 31 characters)\n"
          "  -p PASSWORD    password (at most 15 characters; default empty)\n"
          "  -c CHANNEL     channel 0-63 (default 0)\n"
          "  -s main|sub    main or sub stream (default main)\n"
          "  -A             request the channel's audio with the video\n"
          "  -t SECONDS     receive for SECONDS, then close (default: until the\n"
          "                 device closes or the user interrupts)\n"
          "  -o VIDEO_FILE  write the video payloads to VIDEO_FILE (raw elementary stream)\n"
          "  -a AUDIO_FILE  write the audio payloads to AUDIO_FILE (needs -A)\n"
          "  -T TALK_FILE   talk: send the audio in TALK_FILE to the device's speaker\n"
          "                 (in the device's talk format), then end\n"
          "  -L             list the recordings of the channel (with -F FROM, -E TO as\n"
          "                 YYYYMMDDhhmmss)\n"
          "  -P NAME        play the recording NAME into -o and -a\n"
          "  -X ACTIONS     while playing: ACTION[=VALUE]@SECONDS,... with pause, resume,\n"
          "                 seek=PERCENT, faster=STEPS, slower=STEPS, stop\n"
          "  -D NAME        download the recording NAME into -o\n"
          "  --sct PORT     reach the device over SCT at its UDP port PORT instead of\n"
          "                 over TCP (HOST alone then, without a TCP port)\n"
          "  -h             show this help\n",
          g_prog, (int)strlen(g_prog), "", (int)strlen(g_prog), "");
}

int UsageError(const char *fmt, const char *arg) {
  fprintf(stderr, "%s: ", g_prog);
  fprintf(stderr, fmt, arg);
  fprintf(stderr, "\nusage: %s -u USER [options] HOST PORT | --sct PORT HOST (-h for help)\n",
          g_prog);
  return kExitUsage;
}

// A whole decimal number in [lo, hi]; false for anything else.
bool ParseNumber(const char *text, long lo, long hi, long *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// YYYYMMDDhhmmss into year, month, day, hour, minute, second.
bool ParseTimeArg(const char *text, uint32_t out[6]) {
  if (!text || strlen(text) != 14) return false;
  static const int kWidth[6] = {4, 2, 2, 2, 2, 2};
  static const uint32_t kMax[6] = {9999, 12, 31, 23, 59, 59};
  uint32_t v[6];
  const char *p = text;
  for (int i = 0; i < 6; ++i) {
    v[i] = 0;
    for (int k = 0; k < kWidth[i]; ++k, ++p) {
      if (*p < '0' || *p > '9') return false;
      v[i] = v[i] * 10 + (uint32_t)(*p - '0');
    }
    if (v[i] > kMax[i] || (i >= 1 && i <= 2 && v[i] == 0)) return false;
  }
  memcpy(out, v, sizeof v);
  return true;
}

// One step of a playback: at at_ms after the playback began, the playback
// control of type (TLV 1001) with value.
struct PlayAction {
  int64_t at_ms;
  uint8_t type;
  uint8_t value;
  std::string text;
};

// ACTION[=VALUE]@SECONDS,... in the order given (their times must not go
// back).
bool ParseActions(const char *text, std::vector<PlayAction> *out) {
  struct Known {
    const char *name;
    uint8_t type;
    long max_value;  // 0: takes no value
  } known[] = {{"pause", 2, 0}, {"resume", 3, 0}, {"seek", 7, 100},
               {"faster", 5, 8}, {"slower", 6, 8}, {"stop", 4, 0}};
  std::string all = text ? text : "";
  if (all.empty()) return false;
  size_t pos = 0;
  int64_t last = 0;
  while (pos <= all.size()) {
    size_t comma = all.find(',', pos);
    std::string item = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t at = item.find('@');
    if (at == std::string::npos) return false;
    std::string head = item.substr(0, at);
    long seconds = 0, value = 0;
    if (!ParseNumber(item.c_str() + at + 1, 0, 86400, &seconds)) return false;
    size_t eq = head.find('=');
    std::string name = head.substr(0, eq);
    const Known *k = nullptr;
    for (const Known &c : known)
      if (name == c.name) k = &c;
    if (!k) return false;
    if ((eq != std::string::npos) != (k->max_value > 0)) return false;
    if (eq != std::string::npos && !ParseNumber(head.c_str() + eq + 1, 0, k->max_value, &value))
      return false;
    if (seconds * 1000 < last) return false;
    last = seconds * 1000;
    out->push_back(PlayAction{last, k->type, (uint8_t)value, item});
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

struct Options {
  std::string user;
  std::string password;
  bool have_user = false;
  int channel = 0;
  int stream_mode = 0;  // 0 main, 1 sub
  bool audio = false;   // data type 2 instead of 0
  long seconds = 0;     // 0: no limit
  std::string video_path;
  std::string audio_path;
  std::string talk_path;
  // Recordings: list, play or download instead of the live stream.
  enum class Mode { kLive, kList, kPlay, kDownload } mode = Mode::kLive;
  std::string recording;
  uint32_t from[6] = {2000, 1, 1, 0, 0, 0};
  uint32_t to[6] = {2037, 12, 31, 23, 59, 59};
  std::vector<PlayAction> actions;
  std::string host;
  int port = 0;
  bool sct = false;  // port is the device's UDP port, the session runs over SCT
};

// 0 to go on; otherwise the exit code.
int ParseArgs(int argc, char **argv, Options *o, bool *help) {
  *help = false;
  opterr = 0;
  int c;
  enum { kOptSct = 256 };
  static const struct option kLong[] = {{"sct", required_argument, nullptr, kOptSct},
                                        {nullptr, 0, nullptr, 0}};
  while ((c = getopt_long(argc, argv, ":u:p:c:s:At:o:a:T:LF:E:P:X:D:h", kLong, nullptr)) != -1) {
    long v = 0;
    switch (c) {
      case kOptSct:
        if (!ParseNumber(optarg, 1, 65535, &v))
          return UsageError("bad SCT port (1-65535): %s", optarg);
        o->sct = true;
        o->port = (int)v;
        break;
      case 'u':
        o->user = optarg;
        o->have_user = true;
        if (o->user.empty()) return UsageError("the user name is empty", "");
        if (o->user.size() > 31)
          return UsageError("user name longer than 31 characters: %s", optarg);
        break;
      case 'p':
        o->password = optarg;
        if (o->password.size() > 15) return UsageError("password longer than 15 characters", "");
        break;
      case 'c':
        if (!ParseNumber(optarg, 0, 63, &v)) return UsageError("bad channel (0-63): %s", optarg);
        o->channel = (int)v;
        break;
      case 's':
        if (strcmp(optarg, "main") == 0) {
          o->stream_mode = 0;
        } else if (strcmp(optarg, "sub") == 0) {
          o->stream_mode = 1;
        } else {
          return UsageError("bad stream (main or sub): %s", optarg);
        }
        break;
      case 'A':
        o->audio = true;
        break;
      case 't':
        if (!ParseNumber(optarg, 1, 86400L * 365, &v))
          return UsageError("bad number of seconds (1 or more): %s", optarg);
        o->seconds = v;
        break;
      case 'o':
        o->video_path = optarg;
        if (o->video_path.empty()) return UsageError("the video file name is empty", "");
        break;
      case 'a':
        o->audio_path = optarg;
        if (o->audio_path.empty()) return UsageError("the audio file name is empty", "");
        break;
      case 'T':
        o->talk_path = optarg;
        if (o->talk_path.empty()) return UsageError("the talk file name is empty", "");
        break;
      case 'L':
      case 'P':
      case 'D': {
        Options::Mode m = c == 'L'   ? Options::Mode::kList
                          : c == 'P' ? Options::Mode::kPlay
                                     : Options::Mode::kDownload;
        if (o->mode != Options::Mode::kLive && o->mode != m)
          return UsageError("-L, -P and -D exclude one another%s", "");
        o->mode = m;
        if (c != 'L') {
          o->recording = optarg;
          if (o->recording.empty() || o->recording.size() > 259)
            return UsageError("bad recording name (1-259 characters): %s", optarg);
        }
        break;
      }
      case 'F':
      case 'E':
        if (!ParseTimeArg(optarg, c == 'F' ? o->from : o->to))
          return UsageError("bad time (YYYYMMDDhhmmss): %s", optarg);
        break;
      case 'X':
        if (!ParseActions(optarg, &o->actions)) return UsageError("bad actions: %s", optarg);
        break;
      case 'h':
        *help = true;
        return kExitOk;
      case ':': {
        if (optopt == kOptSct) return UsageError("option %s needs a value", "--sct");
        char opt[3] = {'-', (char)optopt, 0};
        return UsageError("option %s needs a value", opt);
      }
      default: {
        char opt[3] = {'-', (char)optopt, 0};
        return UsageError("unknown option %s", opt);
      }
    }
  }
  if (!o->have_user) return UsageError("a user name is required (-u USER)", "");
  if (!o->audio_path.empty() && !o->audio && o->mode != Options::Mode::kPlay)
    return UsageError("-a needs -A (the audio stream is only sent when requested)", "");
  if (!o->actions.empty() && o->mode != Options::Mode::kPlay)
    return UsageError("-X needs -P (actions steer a playback)%s", "");
  if (o->mode == Options::Mode::kDownload && o->video_path.empty())
    return UsageError("-D needs -o (the file the recording is written to)%s", "");
  if (o->mode != Options::Mode::kLive && !o->talk_path.empty())
    return UsageError("-T talks during a live session, not with -L, -P or -D%s", "");
  if (o->sct) {
    if (argc - optind != 1) return UsageError("expected HOST alone after --sct PORT%s", "");
    o->host = argv[optind];
    return kExitOk;
  }
  if (argc - optind != 2) return UsageError("expected HOST and PORT", "");
  o->host = argv[optind];
  long port = 0;
  if (!ParseNumber(argv[optind + 1], 1, 65535, &port))
    return UsageError("bad port (1-65535): %s", argv[optind + 1]);
  o->port = (int)port;
  return kExitOk;
}

// The value of TLV 41: kind (not read by the device), user name at 1 and
// password at 33, each NUL-terminated within its field, the channel masks
// (channels 32-63 at 53, channels 0-31 at 60, one bit set), the stream mode
// at 64 and the data type at 65.
std::vector<uint8_t> LoginRequest(const Options &o) {
  std::vector<uint8_t> v(kLoginRequestSize, 0);
  memcpy(&v[1], o.user.data(), o.user.size());
  memcpy(&v[33], o.password.data(), o.password.size());
  uint32_t high = 0, low = 0;
  if (o.channel < 32) {
    low = 1u << o.channel;
  } else {
    high = 1u << (o.channel - 32);
  }
  for (int i = 0; i < 4; ++i) {
    v[53 + i] = (uint8_t)(high >> (8 * i));
    v[60 + i] = (uint8_t)(low >> (8 * i));
  }
  // Recordings need no live stream: login only for a list, playback only
  // for a playback or a download.
  v[64] = o.mode == Options::Mode::kLive   ? (uint8_t)o.stream_mode
          : o.mode == Options::Mode::kList ? 3
                                           : 2;
  v[65] = o.audio && o.mode == Options::Mode::kLive ? 2 : 0;
  return v;
}

const char *ResultMeaning(uint32_t code) {
  switch (code) {
    case 1: return "login accepted";
    case 2: return "user name or password refused";
    case 5: return "too many sessions";
    case 9: return "no valid channel selected";
    case 10: return "data type not served";
    case 17: return "the audio stream could not be opened";
    case 21: return "the video stream could not be opened";
    default: return "unknown result";
  }
}

// A fixed-width text field up to its first NUL.
std::string Text(const uint8_t *p, size_t width) {
  return std::string(reinterpret_cast<const char *>(p), strnlen((const char *)p, width));
}

std::string FourCc(uint32_t code) {
  char s[16];
  bool printable = true;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = (uint8_t)(code >> (8 * i));
    if (b < 0x20 || b > 0x7e) printable = false;
    s[i] = (char)b;
  }
  if (!printable) {
    snprintf(s, sizeof s, "0x%08x", code);
  } else {
    s[4] = 0;
  }
  return s;
}

// Messages off the connection, assembled without losing partial bytes when
// a wait runs out.
class MessageStream {
 public:
  explicit MessageStream(qmcp::Client *client) : client_(client), buf_(256 * 1024) {}

  // 1 and the message (prefix included; valid until the next Fill) when a
  // complete one is buffered; 0 when none is; -1 for an impossible length.
  int Pop(const uint8_t **msg, size_t *len) {
    size_t have = end_ - start_;
    if (have < 4) return 0;
    uint32_t n = qmcp::GetBe32(&buf_[start_]);
    if (n < 4 || n > kMaxMessage) return -1;
    if (have < 4 + (size_t)n) {
      need_ = 4 + (size_t)n;
      return 0;
    }
    *msg = &buf_[start_];
    *len = 4 + (size_t)n;
    start_ += *len;
    need_ = 0;
    return 1;
  }

  // Waits up to timeout_ms for bytes: 1 some arrived, 0 nothing (time-out or
  // a signal), -1 the connection closed or failed.
  int Fill(int timeout_ms) {
    if (start_ == end_) {
      start_ = end_ = 0;
    } else if (start_ > 0 && (buf_.size() - end_ < 64 * 1024 || start_ + need_ > buf_.size())) {
      memmove(&buf_[0], &buf_[start_], end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (need_ > buf_.size()) buf_.resize(need_);
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    int n = client_->Receive(&buf_[end_], buf_.size() - end_, timeout_ms < 0 ? 0 : timeout_ms);
    if (n <= 0) return n;
    end_ += (size_t)n;
    bytes_ += (uint64_t)n;
    return 1;
  }

  uint64_t bytes() const { return bytes_; }

 private:
  qmcp::Client *client_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  size_t need_ = 0;  // size of the message being assembled, when known
  uint64_t bytes_ = 0;
};

enum class Next { kMessage, kTimeout, kClosed, kBroken, kInterrupted };

// The next message before deadline_ms (monotonic).
Next NextMessage(MessageStream *s, int64_t deadline_ms, const uint8_t **msg, size_t *len) {
  for (;;) {
    int r = s->Pop(msg, len);
    if (r > 0) return Next::kMessage;
    if (r < 0) return Next::kBroken;
    if (g_interrupted) return Next::kInterrupted;
    int64_t left = deadline_ms - NowMs();
    if (left <= 0) return Next::kTimeout;
    int f = s->Fill((int)left);
    if (f < 0) return Next::kClosed;
  }
}

uint16_t FirstTlv(const uint8_t *msg, size_t len) {
  return len >= 12 ? qmcp::GetLe16(msg + 8) : 0;
}

bool SendKeepAlive(qmcp::Client *c) {
  // length 8, reserved 0, TLV 49 of length 0
  static const uint8_t kKeepAlive[12] = {0, 0, 0, 8, 0, 0, 0, 0, 0x31, 0, 0, 0};
  return c->Send(kKeepAlive, sizeof kKeepAlive);
}

// Prints the device information and stream information of a login reply.
void PrintLoginReply(const std::vector<qmcp::Tlv> &tlvs, const Options &o) {
  bool info = false;
  for (const qmcp::Tlv &t : tlvs) {
    if (t.type == kTlvDeviceInfo && t.value.size() >= kDeviceInfoSize && !info) {
      const uint8_t *d = t.value.data();
      printf("logged in: device \"%s\", version 0x%08x, %u channels\n", Text(d + 32, 16).c_str(),
             qmcp::GetLe32(d + 48), (unsigned)d[68]);
      info = true;
    }
  }
  if (!info) printf("logged in\n");
  for (const qmcp::Tlv &t : tlvs) {
    if (t.type != kTlvStreamInfo || t.value.size() < kStreamInfoSize) continue;
    const uint8_t *s = t.value.data();
    const uint8_t *v = s + 4;
    const uint8_t *a = s + 20;
    printf("stream: channel %u %s, video %s %ux%u %u fps, gop %u, %u kbit/s", (unsigned)s[0],
           o.stream_mode == 0 ? "main" : "sub", FourCc(qmcp::GetLe32(v)).c_str(),
           (unsigned)qmcp::GetLe16(v + 8), (unsigned)qmcp::GetLe16(v + 10), (unsigned)v[12],
           (unsigned)v[14], qmcp::GetLe32(v + 4) / 1000);
    if (s[2] == 2) {
      printf("; audio type 0x%04x, %u Hz, %u bit, %u channel\n", (unsigned)qmcp::GetLe16(a + 8),
             qmcp::GetLe32(a), (unsigned)qmcp::GetLe16(a + 14), (unsigned)qmcp::GetLe16(a + 10));
    } else {
      printf("; no audio\n");
    }
  }
  fflush(stdout);
}

struct Interval {
  int64_t start_ms = 0;
  int video = 0;
  int key = 0;
  uint64_t video_bytes = 0;
  int audio = 0;
  int64_t max_lag = -1;  // -1: no video frame
  bool empty() const { return video == 0 && audio == 0; }
};

struct Totals {
  uint64_t video = 0, key = 0, audio = 0, bytes = 0;
};

// Lag of the video frames: the receive time minus the frame's own time,
// counted from the smallest such difference seen so far, so 0 means "as
// early as the best frame" and rising figures mean the stream falls behind.
class LagMeter {
 public:
  int64_t Add(uint32_t frame_time, int64_t recv_ms) {
    if (!started_) {
      started_ = true;
      last_ = frame_time;
      time_ = 0;
      base_ = recv_ms;
    } else {
      // Frame times are 32-bit milliseconds; follow them across wrap-around.
      time_ += (int32_t)(frame_time - last_);
      last_ = frame_time;
    }
    int64_t offset = recv_ms - time_;
    if (offset < base_) base_ = offset;
    return offset - base_;
  }

 private:
  bool started_ = false;
  uint32_t last_ = 0;
  int64_t time_ = 0;
  int64_t base_ = 0;
};

void PrintInterval(const Interval &iv, int64_t end_ms, int64_t stream_start_ms) {
  double secs = (double)(end_ms - iv.start_ms) / 1000.0;
  double kbit = secs > 0 ? (double)iv.video_bytes * 8.0 / 1000.0 / secs : 0.0;
  char lag[32];
  if (iv.max_lag < 0) {
    snprintf(lag, sizeof lag, "-");
  } else {
    snprintf(lag, sizeof lag, "%lld", (long long)iv.max_lag);
  }
  printf("%5.1f s: video %d frames (%d key), %.0f kbit/s, lag %s ms; audio %d frames\n",
         (double)(end_ms - stream_start_ms) / 1000.0, iv.video, iv.key, kbit, lag, iv.audio);
  fflush(stdout);
}

class Output {
 public:
  ~Output() { Close(); }
  bool Open(const std::string &path) {
    if (path.empty()) return true;
    path_ = path;
    f_ = fopen(path.c_str(), "wb");
    if (!f_) {
      fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, path.c_str(), strerror(errno));
      return false;
    }
    return true;
  }
  bool Write(const uint8_t *p, size_t n) {
    if (!f_ || n == 0) return true;
    if (fwrite(p, 1, n, f_) != n) {
      fprintf(stderr, "%s: cannot write %s: %s\n", g_prog, path_.c_str(), strerror(errno));
      return false;
    }
    return true;
  }
  bool Close() {
    if (!f_) return true;
    bool ok = fclose(f_) == 0;
    f_ = nullptr;
    if (!ok) fprintf(stderr, "%s: cannot write %s: %s\n", g_prog, path_.c_str(), strerror(errno));
    return ok;
  }

 private:
  std::string path_;
  FILE *f_ = nullptr;
};

// The talk of a -T run: asks for the talk channel, then sends the file in
// talk buffers at the pace of the talk format and closes the talk at its end.
class TalkSender {
 public:
  enum State { kOff, kAwaitReply, kSending, kDone };

  ~TalkSender() {
    if (f_) fclose(f_);
  }

  bool Open(const std::string &path) {
    if (path.empty()) return true;
    path_ = path;
    f_ = fopen(path.c_str(), "rb");
    if (!f_) {
      fprintf(stderr, "%s: cannot open %s: %s\n", g_prog, path.c_str(), strerror(errno));
      return false;
    }
    return true;
  }

  // Sends the talk open request; nothing without a talk file.
  bool Start(qmcp::Client *c, int64_t now) {
    if (!f_) return true;
    state_ = kAwaitReply;
    deadline_ = now + kTalkReplyTimeoutMs;
    return Request(c, 1);
  }

  State state() const { return state_; }
  bool reply_overdue(int64_t now) const { return state_ == kAwaitReply && now >= deadline_; }
  // The time of the next thing to do, or INT64_MAX.
  int64_t next_ms() const {
    if (state_ == kAwaitReply) return deadline_;
    if (state_ == kSending) return next_send_;
    return INT64_MAX;
  }

  // The talk reply (TLV 332 value: u16 result, u16, the talk format): the
  // result code; 1 starts the sending.
  uint32_t OnReply(const uint8_t *v, size_t n, int64_t now) {
    if (state_ != kAwaitReply || n < 2) return 0;
    uint32_t result = qmcp::GetLe16(v);
    if (result != 1) {
      state_ = kDone;
      return result;
    }
    // The frame interval of the talk format paces the buffers.
    uint16_t interval = n >= 22 ? qmcp::GetLe16(v + 20) : 0;
    interval_ms_ = interval > 0 && interval <= 1000 ? interval : kTalkDefaultIntervalMs;
    printf("talk: opened, sending %s, %zu bytes every %d ms\n", path_.c_str(), kTalkBufferSize,
           interval_ms_);
    fflush(stdout);
    state_ = kSending;
    next_send_ = now;
    return result;
  }

  // Sends the buffers that are due; at the end of the file, closes the talk.
  // False when the connection or the file failed.
  bool Step(qmcp::Client *c, int64_t now) {
    while (state_ == kSending && now >= next_send_) {
      std::vector<uint8_t> buf(kTalkBufferSize);
      size_t got = fread(buf.data(), 1, buf.size(), f_);
      if (got < buf.size() && ferror(f_)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", g_prog, path_.c_str(), strerror(errno));
        return false;
      }
      if (got > 0) {
        buf.resize(got);
        if (!c->Send(qmcp::BuildMessage({{kTlvAudioData, buf}}))) return false;
        bytes_ += got;
        ++buffers_;
      }
      next_send_ += interval_ms_;
      if (got < kTalkBufferSize) {
        state_ = kDone;
        if (!Request(c, 2)) return false;
        printf("talk: sent %llu bytes in %llu buffers\n", (unsigned long long)bytes_,
               (unsigned long long)buffers_);
        fflush(stdout);
      }
    }
    return true;
  }

 private:
  // TLV 331: bytes 0-3 unused, the operation at 4 (1 open, 2 close).
  static bool Request(qmcp::Client *c, uint8_t op) {
    std::vector<uint8_t> v(8, 0);
    v[4] = op;
    return c->Send(qmcp::BuildMessage({{kTlvTalkRequest, v}}));
  }

  std::string path_;
  FILE *f_ = nullptr;
  State state_ = kOff;
  int64_t deadline_ = 0;
  int64_t next_send_ = 0;
  int interval_ms_ = kTalkDefaultIntervalMs;
  uint64_t bytes_ = 0, buffers_ = 0;
};

bool ResolveIpv4(const std::string &host, std::string *ip) {
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  char text[INET_ADDRSTRLEN] = {0};
  const sockaddr_in *sa = reinterpret_cast<const sockaddr_in *>(res->ai_addr);
  bool ok = inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(res);
  if (ok) *ip = text;
  return ok;
}

int Fail(int code, const char *fmt, const char *a = "", const char *b = "") {
  fprintf(stderr, "%s: ", g_prog);
  fprintf(stderr, fmt, a, b);
  fprintf(stderr, "\n");
  return code;
}

// ---------------------------------------------------------------- recordings

constexpr uint16_t kTlvSearch = 333, kTlvSearchHead = 334, kTlvSearchRecord = 335;
constexpr uint16_t kTlvPlay = 336, kTlvPlayRefused = 337, kTlvDownload = 338;
constexpr uint16_t kTlvDownloadOpen = 339, kTlvDownloadData = 456;
constexpr uint16_t kTlvRecordEnd = 354, kTlvPlayStarted = 1000, kTlvPlayControl = 1001;
constexpr uint16_t kTlvPlayControlReply = 1002;
constexpr size_t kFileInfoSize = 332;
constexpr int kReplyTimeoutMs = 30000;
// The playback window: the whole recording.
constexpr uint32_t kWindowEnd = 0x7FFFFFFF;

std::vector<uint8_t> PlayControl(uint8_t type, uint8_t value) {
  std::vector<uint8_t> v(16, 0);
  v[0] = type;
  v[1] = 2;  // video and audio
  v[2] = value;
  for (int i = 0; i < 4; ++i) v[12 + i] = (uint8_t)(kWindowEnd >> (8 * i));
  return qmcp::BuildMessage({{kTlvPlayControl, v}});
}

// The TLVs of a whole message; false for a malformed one.
bool Tlvs(const uint8_t *msg, size_t len, std::vector<qmcp::Tlv> *out) {
  out->clear();
  return len >= 8 && qmcp::ParseTlvs(msg + 8, len - 8, out);
}

const qmcp::Tlv *FindTlv(const std::vector<qmcp::Tlv> &tlvs, uint16_t type, size_t min_size) {
  for (const qmcp::Tlv &t : tlvs)
    if (t.type == type && t.value.size() >= min_size) return &t;
  return nullptr;
}

// Lists the recordings of the channel between the two times.
int ListRecordings(const Options &o, qmcp::Client *client, MessageStream *in, const char *where) {
  std::vector<uint8_t> v;
  uint32_t low = o.channel < 32 ? 1u << o.channel : 0;
  uint32_t high = o.channel < 32 ? 0 : 1u << (o.channel - 32);
  qmcp::PutLe32(&v, 0);
  qmcp::PutLe32(&v, low);
  qmcp::PutLe32(&v, 0);
  for (uint32_t f : o.from) qmcp::PutLe32(&v, f);
  qmcp::PutLe32(&v, 0);
  for (uint32_t t : o.to) qmcp::PutLe32(&v, t);
  qmcp::PutLe32(&v, 255);  // every file type
  qmcp::PutLe32(&v, 0);
  qmcp::PutLe32(&v, 0);
  qmcp::PutLe32(&v, high);
  if (!client->Send(qmcp::BuildMessage({{kTlvSearch, v}})))
    return Fail(kExitProtocol, "cannot send the search request to %s", where);

  const int64_t deadline = NowMs() + kReplyTimeoutMs;
  size_t expected = 0, found = 0;
  bool head = false;
  const uint8_t *msg = nullptr;
  size_t len = 0;
  std::vector<qmcp::Tlv> tlvs;
  while (!head || found < expected) {
    Next n = NextMessage(in, deadline, &msg, &len);
    if (n == Next::kInterrupted) return Fail(kExitProtocol, "interrupted");
    if (n == Next::kTimeout) return Fail(kExitProtocol, "no search result from %s", where);
    if (n != Next::kMessage) return Fail(kExitProtocol, "%s went away during the search", where);
    if (!Tlvs(msg, len, &tlvs)) return Fail(kExitProtocol, "malformed message from %s", where);
    if (const qmcp::Tlv *h = FindTlv(tlvs, kTlvSearchHead, 4)) {
      if (h->value[0] != 1) {
        fprintf(stderr, "%s: search refused: the device is busy (result %u)\n", g_prog,
                (unsigned)h->value[0]);
        return kExitRefused;
      }
      head = true;
      expected = h->value[1] + (size_t)qmcp::GetLe16(&h->value[2]);
    }
    if (!head) continue;
    for (const qmcp::Tlv &t : tlvs) {
      if (t.type != kTlvSearchRecord || t.value.size() < kFileInfoSize) continue;
      const uint8_t *r = t.value.data();
      ++found;
      printf("%s  channel %u  type %u  %u bytes\n", Text(r, 260).c_str(), (unsigned)r[328],
             (unsigned)r[329], qmcp::GetLe32(r + 264));
    }
  }
  printf("found %zu recordings\n", found);
  fflush(stdout);
  return kExitOk;
}

struct PlayCounts {
  uint64_t video = 0, key = 0, audio = 0, bytes = 0;
  uint32_t last_time = 0;
};

// Plays a recording into the output files, with the actions on the way.
int PlayRecording(const Options &o, qmcp::Client *client, MessageStream *in, const char *where,
                  Output *video_out, Output *audio_out) {
  std::vector<uint8_t> v(4, 0);
  v.insert(v.end(), o.recording.begin(), o.recording.end());
  v.push_back(0);
  if (!client->Send(qmcp::BuildMessage({{kTlvPlay, v}})))
    return Fail(kExitProtocol, "cannot send the playback request to %s", where);
  const uint8_t *msg = nullptr;
  size_t len = 0;
  std::vector<qmcp::Tlv> tlvs;
  int64_t deadline = NowMs() + kReplyTimeoutMs;
  for (;;) {
    Next n = NextMessage(in, deadline, &msg, &len);
    if (n == Next::kInterrupted) return Fail(kExitProtocol, "interrupted");
    if (n == Next::kTimeout) return Fail(kExitProtocol, "no playback reply from %s", where);
    if (n != Next::kMessage) return Fail(kExitProtocol, "%s went away before playing", where);
    if (!Tlvs(msg, len, &tlvs)) return Fail(kExitProtocol, "malformed message from %s", where);
    if (FindTlv(tlvs, kTlvPlayRefused, 0)) {
      fprintf(stderr, "%s: playback refused: %s\n", g_prog, o.recording.c_str());
      return kExitRefused;
    }
    const qmcp::Tlv *r = FindTlv(tlvs, kTlvPlayStarted, 52);
    if (!r) continue;
    if (r->value[0] != 1) {
      fprintf(stderr, "%s: playback refused: the device is busy (result %u)\n", g_prog,
              (unsigned)r->value[0]);
      return kExitRefused;
    }
    const uint8_t *vf = &r->value[16];
    printf("playing %s: %u ms, video %s %ux%u %u fps, audio type 0x%04x %u Hz\n",
           o.recording.c_str(), qmcp::GetLe32(&r->value[8]), FourCc(qmcp::GetLe32(vf)).c_str(),
           (unsigned)qmcp::GetLe16(vf + 8), (unsigned)qmcp::GetLe16(vf + 10), (unsigned)vf[12],
           (unsigned)qmcp::GetLe16(&r->value[32 + 8]), qmcp::GetLe32(&r->value[32]));
    fflush(stdout);
    break;
  }

  // The whole recording as the window, then the actions at their times.
  if (!client->Send(PlayControl(1, 0)))
    return Fail(kExitProtocol, "cannot start the playback on %s", where);
  const int64_t start = NowMs();
  const int64_t end = o.seconds > 0 ? start + o.seconds * 1000 : INT64_MAX;
  int64_t next_keepalive = start + kKeepAliveEveryMs;
  size_t next_action = 0;
  PlayCounts count;
  const char *why = nullptr;
  bool stopping = false;
  while (!why) {
    int64_t now = NowMs();
    while (next_action < o.actions.size() && now - start >= o.actions[next_action].at_ms) {
      const PlayAction &a = o.actions[next_action++];
      printf("%5.1f s: %s\n", (double)(now - start) / 1000.0, a.text.c_str());
      if (!client->Send(PlayControl(a.type, a.value))) why = "the connection failed";
      if (a.type == 4) stopping = true;
    }
    if (!stopping && now >= end) {
      if (!client->Send(PlayControl(4, 0))) why = "the connection failed";
      stopping = true;
      printf("time is up: stopping\n");
    }
    if (now >= next_keepalive) {
      if (!SendKeepAlive(client)) why = "the connection failed";
      next_keepalive = now + kKeepAliveEveryMs;
    }
    if (g_interrupted) why = "interrupted";
    if (why) break;
    int r = in->Pop(&msg, &len);
    if (r < 0) return Fail(kExitProtocol, "malformed message from %s", where);
    if (r == 0) {
      int64_t wait = next_keepalive - now;
      if (next_action < o.actions.size())
        wait = std::min(wait, start + o.actions[next_action].at_ms - now);
      if (!stopping) wait = std::min(wait, end - now);
      if (in->Fill((int)std::max<int64_t>(std::min<int64_t>(wait, 1000), 0)) < 0)
        why = "the device closed the connection";
      continue;
    }
    uint16_t type = FirstTlv(msg, len);
    if (type == kTlvVideoHead && len >= 28) {
      size_t payload = len - 28;
      bool key = qmcp::GetLe16(msg + 24) == kTlvVideoKey;
      ++count.video;
      count.key += key;
      count.bytes += payload;
      count.last_time = qmcp::GetLe32(msg + 20);
      if (!video_out->Write(msg + 28, payload)) return kExitLocal;
    } else if (type == kTlvAudioHead && len >= 24) {
      size_t payload = len - 24;
      ++count.audio;
      count.bytes += payload;
      if (!audio_out->Write(msg + 24, payload)) return kExitLocal;
    } else if (type == kTlvPlayControlReply && len >= 14) {
      printf("control %u: result %u\n", (unsigned)msg[13], (unsigned)msg[12]);
    } else if (type == kTlvRecordEnd) {
      why = "end of the recording";
    }
  }
  printf("%s\n", why);
  printf("received %llu video frames (%llu key), %llu audio frames, %llu bytes; last video "
         "frame at %u ms\n",
         (unsigned long long)count.video, (unsigned long long)count.key,
         (unsigned long long)count.audio, (unsigned long long)count.bytes, count.last_time);
  fflush(stdout);
  return kExitOk;
}

// Downloads a recording into the video output file.
int DownloadRecording(const Options &o, qmcp::Client *client, MessageStream *in,
                      const char *where, Output *out) {
  std::vector<uint8_t> v(272, 0);
  memcpy(&v[4], o.recording.data(), o.recording.size());
  v[265] = 1;  // open
  if (!client->Send(qmcp::BuildMessage({{kTlvDownload, v}})))
    return Fail(kExitProtocol, "cannot send the download request to %s", where);
  const uint8_t *msg = nullptr;
  size_t len = 0;
  std::vector<qmcp::Tlv> tlvs;
  int64_t deadline = NowMs() + kReplyTimeoutMs;
  uint64_t bytes = 0;
  bool opened = false;
  for (;;) {
    Next n = NextMessage(in, deadline, &msg, &len);
    if (n == Next::kInterrupted) return Fail(kExitProtocol, "interrupted");
    if (n == Next::kTimeout) return Fail(kExitProtocol, "the download from %s stalled", where);
    if (n != Next::kMessage) return Fail(kExitProtocol, "%s went away during the download", where);
    if (!Tlvs(msg, len, &tlvs)) return Fail(kExitProtocol, "malformed message from %s", where);
    if (const qmcp::Tlv *r = FindTlv(tlvs, kTlvDownloadOpen, 1)) {
      if (r->value[0] != 1) {
        fprintf(stderr, "%s: download refused: %s (result %u)\n", g_prog, o.recording.c_str(),
                (unsigned)r->value[0]);
        return kExitRefused;
      }
      opened = true;
      printf("downloading %s\n", o.recording.c_str());
      fflush(stdout);
    }
    if (const qmcp::Tlv *d = FindTlv(tlvs, kTlvDownloadData, 0)) {
      // The data's 16-bit length is cut; the message's length is exact.
      size_t data = len >= 28 ? len - 28 : 0;
      if (!out->Write(msg + 28, data)) return kExitLocal;
      bytes += data;
      (void)d;
    }
    if (const qmcp::Tlv *e = FindTlv(tlvs, kTlvRecordEnd, 4)) {
      printf("downloaded %llu bytes (the device counted %u)\n", (unsigned long long)bytes,
             qmcp::GetLe32(e->value.data()));
      fflush(stdout);
      return opened ? kExitOk : kExitProtocol;
    }
    deadline = NowMs() + kReplyTimeoutMs;
  }
}

int RunRecording(const Options &o, qmcp::Client *client, MessageStream *in, const char *where,
                 Output *video_out, Output *audio_out) {
  int code;
  switch (o.mode) {
    case Options::Mode::kList: code = ListRecordings(o, client, in, where); break;
    case Options::Mode::kPlay:
      code = PlayRecording(o, client, in, where, video_out, audio_out);
      break;
    default: code = DownloadRecording(o, client, in, where, video_out); break;
  }
  client->Close();
  if (!video_out->Close() || !audio_out->Close()) return kExitLocal;
  return code;
}

// Connects, takes the identity notice and logs in; kExitOk or the exit
// code of the failure (already reported).
int OpenSession(const Options &o, qmcp::Client *client, MessageStream *in, const char *where) {
  const uint8_t *msg = nullptr;
  size_t len = 0;

  // The identity notice, or the device's refusal of the session.
  Next n = NextMessage(in, NowMs() + kNoticeTimeoutMs, &msg, &len);
  if (n == Next::kInterrupted) return Fail(kExitProtocol, "interrupted");
  if (n == Next::kTimeout) return Fail(kExitProtocol, "no identity notice from %s", where);
  if (n == Next::kClosed)
    return Fail(kExitProtocol, "%s closed the connection before its identity notice", where);
  if (n == Next::kBroken) return Fail(kExitProtocol, "malformed message from %s", where);
  if (FirstTlv(msg, len) == kTlvResult && len >= 16) {
    uint32_t code = qmcp::GetLe32(msg + 12);
    fprintf(stderr, "%s: session refused: %s (result %u)\n", g_prog, ResultMeaning(code), code);
    return kExitRefused;
  }
  if (len != 44 || FirstTlv(msg, len) != kTlvGidNotice || qmcp::GetLe16(msg + 10) != 32)
    return Fail(kExitProtocol, "%s sent no identity notice", where);
  printf("connected to %s, device ID: %s\n", where, Text(msg + 12, 32).c_str());
  fflush(stdout);

  // Login.
  if (!client->Send(qmcp::BuildMessage({{kTlvLogin, LoginRequest(o)}})))
    return Fail(kExitProtocol, "cannot send the login request to %s", where);
  int64_t login_deadline = NowMs() + kLoginTimeoutMs;
  for (;;) {
    n = NextMessage(in, login_deadline, &msg, &len);
    if (n == Next::kInterrupted) return Fail(kExitProtocol, "interrupted");
    if (n == Next::kTimeout) return Fail(kExitProtocol, "no login reply from %s", where);
    if (n == Next::kClosed)
      return Fail(kExitProtocol, "%s closed the connection before its login reply", where);
    if (n == Next::kBroken) return Fail(kExitProtocol, "malformed message from %s", where);
    std::vector<qmcp::Tlv> tlvs;
    if (!qmcp::ParseTlvs(msg + 8, len - 8, &tlvs)) continue;
    const qmcp::Tlv *result = nullptr;
    for (const qmcp::Tlv &t : tlvs) {
      if (t.type == kTlvResult && t.value.size() >= 4) {
        result = &t;
        break;
      }
    }
    if (!result) continue;  // a keep-alive or anything else before the reply
    uint32_t code = qmcp::GetLe32(result->value.data());
    if (code != 1) {
      fprintf(stderr, "%s: login refused: %s (result %u)\n", g_prog, ResultMeaning(code), code);
      return kExitRefused;
    }
    PrintLoginReply(tlvs, o);
    return kExitOk;
  }
}

// One received live frame message taken apart by its layout.
struct LiveFrame {
  enum Kind { kNone, kVideo, kAudio, kBadVideo, kBadAudio };
  Kind kind = kNone;  // kNone: not a frame message
  bool key = false;
  uint32_t time = 0;  // the video frame's own time
  const uint8_t *payload = nullptr;
  size_t size = 0;
};

// A video frame: head TLV 99 (12 bytes), then TLV 100 or 101 whose 16-bit
// length is the payload size modulo 65536; the header length is exact. An
// audio frame: head TLV 97 (8 bytes), then the audio data TLV, likewise.
LiveFrame ParseLiveFrame(const uint8_t *msg, size_t len) {
  LiveFrame f;
  uint16_t type = FirstTlv(msg, len);
  uint32_t length = (uint32_t)len - 4;
  if (type == kTlvVideoHead) {
    uint16_t ptype = len >= 28 ? qmcp::GetLe16(msg + 24) : 0;
    if (len < 28 || qmcp::GetLe16(msg + 10) != 12 ||
        (ptype != kTlvVideoKey && ptype != kTlvVideoOther) ||
        qmcp::GetLe16(msg + 26) != (uint16_t)(length - 24)) {
      f.kind = LiveFrame::kBadVideo;
      return f;
    }
    f.kind = LiveFrame::kVideo;
    f.key = ptype == kTlvVideoKey;
    f.time = qmcp::GetLe32(msg + 20);
    f.payload = msg + 28;
    f.size = length - 24;
  } else if (type == kTlvAudioHead) {
    if (len < 24 || qmcp::GetLe16(msg + 10) != 8 || qmcp::GetLe16(msg + 20) != kTlvAudioData ||
        qmcp::GetLe16(msg + 22) != (uint16_t)(length - 20)) {
      f.kind = LiveFrame::kBadAudio;
      return f;
    }
    f.kind = LiveFrame::kAudio;
    f.payload = msg + 24;
    f.size = length - 20;
  }
  return f;
}

// The per-second lines and the closing totals of a live run.
class LiveStats {
 public:
  explicit LiveStats(int64_t start) : start_(start) { iv_.start_ms = start; }

  void Add(const LiveFrame &f, int64_t now) {
    if (f.kind == LiveFrame::kVideo) {
      int64_t l = lag_.Add(f.time, now);
      ++iv_.video;
      iv_.key += f.key;
      iv_.video_bytes += f.size;
      if (l > iv_.max_lag) iv_.max_lag = l;
      ++total_.video;
      total_.key += f.key;
      total_.bytes += f.size;
    } else if (f.kind == LiveFrame::kAudio) {
      ++iv_.audio;
      ++total_.audio;
      total_.bytes += f.size;
    }
  }

  // Prints the interval once a second has passed since it began.
  void Tick(int64_t now) {
    if (now - iv_.start_ms < 1000) return;
    PrintInterval(iv_, now, start_);
    iv_ = Interval();
    iv_.start_ms = now;
  }
  int64_t next_line_ms() const { return iv_.start_ms + 1000; }

  // The last interval, why the run ended and the totals.
  void Finish(int64_t stop, const char *why) const {
    if (!iv_.empty()) PrintInterval(iv_, stop, start_);
    if (why) printf("%s\n", why);
    printf("received %llu video frames (%llu key), %llu audio frames, %llu bytes in %.1f s\n",
           (unsigned long long)total_.video, (unsigned long long)total_.key,
           (unsigned long long)total_.audio, (unsigned long long)total_.bytes,
           (double)(stop - start_) / 1000.0);
    fflush(stdout);
  }

 private:
  const int64_t start_;
  Interval iv_;
  Totals total_;
  LagMeter lag_;
};

// The live stream after the login: frames to the statistics and the output
// files, keep-alives both ways, and the talk of a -T run.
int RunLive(const Options &o, qmcp::Client *client, MessageStream *in, const char *where,
            Output *video_out, Output *audio_out, TalkSender *talk) {
  const int64_t start = NowMs();
  if (!talk->Start(client, start))
    return Fail(kExitProtocol, "cannot send the talk request to %s", where);
  const int64_t end = o.seconds > 0 ? start + o.seconds * 1000 : INT64_MAX;
  int64_t last_keepalive_sent = INT64_MIN / 2;
  int64_t next_own_keepalive = start + kKeepAliveEveryMs;
  LiveStats stats(start);
  const uint8_t *msg = nullptr;
  size_t len = 0;
  const char *why = nullptr;
  int code = kExitOk;
  while (!why) {
    int r = in->Pop(&msg, &len);
    int64_t now = NowMs();
    if (r < 0) {
      fprintf(stderr, "%s: malformed message from %s\n", g_prog, where);
      code = kExitProtocol;
      break;
    }
    if (r > 0) {
      LiveFrame f = ParseLiveFrame(msg, len);
      uint16_t type = FirstTlv(msg, len);
      if (f.kind == LiveFrame::kBadVideo || f.kind == LiveFrame::kBadAudio) {
        fprintf(stderr, "%s: malformed %s frame message from %s\n", g_prog,
                f.kind == LiveFrame::kBadVideo ? "video" : "audio", where);
        code = kExitProtocol;
        break;
      }
      if (f.kind != LiveFrame::kNone) {
        stats.Add(f, now);
        Output *out = f.kind == LiveFrame::kVideo ? video_out : audio_out;
        if (!out->Write(f.payload, f.size)) {
          code = kExitLocal;
          break;
        }
      } else if (type == kTlvKeepAlive) {
        if (now - last_keepalive_sent > kKeepAliveGuardMs) {
          if (!SendKeepAlive(client)) why = "the connection failed";
          last_keepalive_sent = now;
          next_own_keepalive = now + kKeepAliveEveryMs;
        }
      } else if (type == kTlvTalkReply && len >= 12) {
        uint32_t c = talk->OnReply(msg + 12, len - 12, now);
        if (c != 0 && c != 1) {
          fprintf(stderr, "%s: talk refused (result %u)\n", g_prog, c);
          code = kExitRefused;
          why = "talk refused";
        }
      } else if (type == kTlvUpgrading) {
        printf("the device is upgrading its firmware\n");
      } else if (type == kTlvResult && len >= 16) {
        uint32_t c = qmcp::GetLe32(msg + 12);
        printf("device result %u: %s\n", c, ResultMeaning(c));
      }
    }
    if (!why && talk->reply_overdue(now)) {
      fprintf(stderr, "%s: no talk reply from %s\n", g_prog, where);
      code = kExitProtocol;
      why = "no talk reply";
    }
    if (!why && !talk->Step(client, now)) {
      code = kExitProtocol;
      why = "the talk failed";
    }
    if (!why && talk->state() == TalkSender::kDone && o.seconds == 0) why = "talk finished";
    if (now >= end) why = "time is up";
    if (g_interrupted) why = "interrupted";
    stats.Tick(now);
    if (!why && now >= next_own_keepalive) {
      if (!SendKeepAlive(client)) why = "the connection failed";
      last_keepalive_sent = now;
      next_own_keepalive = now + kKeepAliveEveryMs;
    }
    if (why || r > 0) continue;
    int64_t wait =
        std::min(std::min(std::min(end, stats.next_line_ms()), next_own_keepalive),
                 talk->next_ms()) -
        now;
    if (in->Fill((int)std::max<int64_t>(wait, 0)) < 0) why = "the device closed the connection";
  }
  int64_t stop = NowMs();
  client->Close();
  stats.Finish(stop, why);
  if (!video_out->Close() || !audio_out->Close()) return kExitLocal;
  return code;
}

int Run(const Options &o) {
  std::string ip;
  if (!ResolveIpv4(o.host, &ip)) return Fail(kExitConnect, "cannot resolve %s", o.host.c_str());

  Output video_out, audio_out;
  if (!video_out.Open(o.video_path) || !audio_out.Open(o.audio_path)) return kExitLocal;
  TalkSender talk;
  if (!talk.Open(o.talk_path)) return kExitLocal;

  char where[96];
  snprintf(where, sizeof where, "%s:%d%s", ip.c_str(), o.port, o.sct ? " (SCT)" : "");
  qmcp::Client client;
  if (!client.Connect(o.sct ? qmcp::Transport::kSct : qmcp::Transport::kTcp, ip, o.port))
    return Fail(kExitConnect, "cannot connect to %s", where);
  MessageStream in(&client);
  int code = OpenSession(o, &client, &in, where);
  if (code != kExitOk) return code;
  if (o.mode != Options::Mode::kLive)
    return RunRecording(o, &client, &in, where, &video_out, &audio_out);
  return RunLive(o, &client, &in, where, &video_out, &audio_out, &talk);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 0 && argv[0] && *argv[0]) {
    const char *slash = strrchr(argv[0], '/');
    g_prog = slash ? slash + 1 : argv[0];
  }
  if (argc > 1 && strcmp(argv[1], "--discover") == 0) return RunDiscover(argc - 1, argv + 1, g_prog);
  Options o;
  bool help = false;
  int rc = ParseArgs(argc, argv, &o, &help);
  if (rc != kExitOk) return rc;
  if (help) {
    Usage(stdout);
    return kExitOk;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Run(o);
}
