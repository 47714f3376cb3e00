// LAN search of the client tool, written from the discovery wire format:
//   search 0xA007  a 4-byte header (u16 command, u16 body length, both
//                  little-endian) and the device ID text; 0 to 2
//                  characters ask every device
//   reply  0xA008  header and 68 bytes: char[32] device ID, u16 UDP port,
//                  u16 TCP port (little-endian), char[32] local address

#include "tools/p2p_discover.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Sends a multicast search over UDP and prints the answers until a monotonic deadline. RunDiscover
// parses the arguments, builds one search datagram and then runs a single loop that resends it,
// waits for a reply, checks it and drops repeats. The socket never joins the group or binds a
// port: the first send gives it a port, and the answers are read from that same socket. Text makes
// the fixed-width reply fields printable.
const uint16_t kSearch = 0xA007;
const uint16_t kReply = 0xA008;
const int kReplyBody = 68;
const int kResendMs = 500;  // a datagram may be lost: the search goes out again

int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

int Usage(const char *prog, const char *why) {
  if (why) fprintf(stderr, "%s: %s\n", prog, why);
  fprintf(stderr,
          "usage: %s --discover [-i ADDRESS] [-t SECONDS] [ID]\n"
          "  -i ADDRESS  send the search from the interface with this IPv4 address\n"
          "  -t SECONDS  collect answers for SECONDS (1-60, default 2)\n"
          "  ID          ask only the device with this ID (default: every device)\n",
          prog);
  return 2;
}

// Stops at the first NUL or after n bytes, so a field that fills its whole width needs no
// terminator. Bytes outside printable ASCII become '?', which keeps control characters from the
// network off the terminal.
std::string Text(const uint8_t *p, size_t n) {
  size_t len = strnlen((const char *)p, n);
  std::string t;
  for (size_t i = 0; i < len; ++i) t += (p[i] >= 0x20 && p[i] < 0x7F) ? (char)p[i] : '?';
  return t;
}

}  // namespace

int RunDiscover(int argc, char **argv, const char *prog) {
  const char *iface = nullptr;
  const char *id = "";
  long seconds = 2;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
      iface = argv[++i];
    } else if (strcmp(argv[i], "-t") == 0 && i + 1 < argc) {
      char *end = nullptr;
      seconds = strtol(argv[++i], &end, 10);
      // The *end test rejects trailing text such as "5x"; an empty string parses as 0 and fails
      // the range test.
      if (!end || *end || seconds < 1 || seconds > 60) return Usage(prog, "bad -t");
    } else if (strcmp(argv[i], "-h") == 0) {
      Usage(prog, nullptr);
      return 0;
    } else if (argv[i][0] != '-' && !*id) {
      id = argv[i];
      if (strlen(id) > 31) return Usage(prog, "a device ID has at most 31 characters");
    } else {
      return Usage(prog, "unknown argument");
    }
  }

  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    fprintf(stderr, "%s: socket: %s\n", prog, strerror(errno));
    return 1;
  }
  if (iface) {
    struct in_addr a;
    if (inet_pton(AF_INET, iface, &a) != 1) {
      close(fd);
      return Usage(prog, "bad -i address");
    }
    // This picks only the interface the search leaves by; without it the system's routing chooses.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) != 0) {
      fprintf(stderr, "%s: multicast interface %s: %s\n", prog, iface, strerror(errno));
      close(fd);
      return 1;
    }
  }
  struct sockaddr_in group;
  memset(&group, 0, sizeof group);
  group.sin_family = AF_INET;
  group.sin_port = htons(1500);
  inet_pton(AF_INET, "235.10.10.10", &group.sin_addr);

  // An empty ID goes out as one NUL byte: a body of length 0 is no search.
  size_t idlen = strlen(id);
  uint8_t search[4 + 32];
  size_t body = idlen ? idlen : 1;
  search[0] = (uint8_t)(kSearch & 0xFF);
  search[1] = (uint8_t)(kSearch >> 8);
  search[2] = (uint8_t)body;
  // The high length byte can stay 0, since body is at most 31.
  search[3] = 0;
  memset(search + 4, 0, 32);
  memcpy(search + 4, id, idlen);

  std::string seen;  // "id|address|tcp|udp\n" of the devices printed
  int found = 0;
  const int64_t end = NowMs() + seconds * 1000;
  int64_t next_send = 0;
  for (;;) {
    int64_t now = NowMs();
    if (now >= end) break;
    if (now >= next_send) {
      if (sendto(fd, search, 4 + body, 0, (struct sockaddr *)&group, sizeof group) < 0) {
        fprintf(stderr, "%s: send: %s\n", prog, strerror(errno));
        close(fd);
        return 1;
      }
      next_send = now + kResendMs;
    }
    // Sleeps until the next resend or the deadline, whichever is nearer. Both lie after now here,
    // so the wait is positive; with -t 2 the search goes out at about 0, 500, 1000 and 1500 ms.
    int64_t wait = (next_send < end ? next_send : end) - now;
    struct pollfd p = {fd, POLLIN, 0};
    // A time-out or a signal goes back to the top, where the clock decides between resending and
    // stopping.
    if (poll(&p, 1, (int)wait) != 1) continue;
    uint8_t buf[256];
    struct sockaddr_in from;
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr *)&from, &fl);
    // The signed comparison also catches a failed recvfrom (-1). From here on all 72 bytes read
    // below are present.
    if (n < 4 + kReplyBody) continue;
    uint16_t cmd = (uint16_t)(buf[0] | (buf[1] << 8));
    uint16_t len = (uint16_t)(buf[2] | (buf[3] << 8));
    if (cmd != kReply || len < kReplyBody) continue;
    const uint8_t *b = buf + 4;
    std::string dev = Text(b, 32);
    // Low byte first: DC 05 gives 0xDC + 0x500 = 1500.
    unsigned udp = (unsigned)(b[32] | (b[33] << 8));
    unsigned tcp = (unsigned)(b[34] | (b[35] << 8));
    std::string addr = Text(b + 36, 32);
    char src[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from.sin_addr, src, sizeof src);
    std::string key = dev + "|" + addr + "|" + std::to_string(tcp) + "|" + std::to_string(udp) + "\n";
    // Each resend can draw the same answer again, so a reply already printed is dropped.
    if (seen.find(key) != std::string::npos) continue;
    seen += key;
    ++found;
    printf("device %s address %s tcp_port %u udp_port %u (answered from %s:%u)\n", dev.c_str(),
           addr.c_str(), tcp, udp, src, (unsigned)ntohs(from.sin_port));
    fflush(stdout);
  }
  close(fd);
  if (!found) printf("no device answered\n");
  return found ? 0 : 1;
}
