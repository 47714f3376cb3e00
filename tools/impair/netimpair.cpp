// netimpair: two network namespaces joined by an impaired IPv4 link.
//
// Each side gets a TUN device "imp0" (10.201.0.1 in A, 10.201.0.2 in B, a
// point-to-point link, so each reaches the other through it); this process
// reads every IP packet one side's kernel sends, passes it through that
// direction's impairment (seeded loss, bursts, duplication, reordering,
// delay with jitter) and writes what survives into the other side's device.
// It carries UDP and kernel TCP alike.
//
//   netimpair [--seed N] [--both SPEC] [--ab SPEC] [--ba SPEC]
//             [--ns-a PATH] [--ns-b PATH] [--mtu N]
//             (--hold | [--a CMD] [--b CMD] [--linger MS])
//
// SPEC: loss=PCT,delay=MS,jitter=MS,dup=PCT,reorder=PCT,gap=MS,
//       ge=ENTER:LEAVE[:BADLOSS] (percentages),burst=LEN@PCT,limit=PACKETS
// "ab" is the direction from A to B. --both applies first, then --ab/--ba.
//
// With --hold it prints one line
//   ready pid=P ns_a=/proc/P/fd/N ns_b=/proc/P/fd/M addr_a=... addr_b=...
// and forwards until its standard input ends or it gets SIGTERM or SIGINT;
// a line "stats" on standard input prints the counts so far. With --a and
// --b it runs the two shell commands in the namespaces (B first), waits for
// A, gives B --linger ms (default 2000) to end by itself and then ends it.
// Either way the last line on standard output is the report:
//   {"seed":N,"ab":{counts},"ba":{counts}[,"a_status":S,"b_status":S]}
//
// Nothing outlives the process: the namespaces are anonymous (held only by
// this process, by the commands it runs and by whoever opened the ns_a/ns_b
// paths), the TUN devices are not persistent, and the commands get SIGKILL
// when this process dies. Exit status 77 means the link could not be made
// here (no TUN device, no permission): the caller should skip.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/impair/impair_model.h"

namespace {

constexpr int kSkipStatus = 77;
constexpr const char *kDevice = "imp0";

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

std::string Errno(const char *what) { return std::string(what) + ": " + strerror(errno); }

bool WriteFile(const std::string &path, const char *text) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

bool SetFlags(int sock, const char *dev, short on, std::string *why) {
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
  if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return *why = Errno("SIOCGIFFLAGS"), false;
  ifr.ifr_flags = (short)(ifr.ifr_flags | on);
  if (ioctl(sock, SIOCSIFFLAGS, &ifr) != 0) return *why = Errno("SIOCSIFFLAGS"), false;
  return true;
}

bool SetAddr(int sock, unsigned long req, const char *dev, const char *ip, std::string *why) {
  ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  snprintf(ifr.ifr_name, IFNAMSIZ, "%s", dev);
  sockaddr_in sa;
  memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  memcpy(&ifr.ifr_addr, &sa, sizeof sa);
  if (ioctl(sock, req, &ifr) != 0) return *why = Errno("setting an address"), false;
  return true;
}

struct Side {
  std::string ns_path;  // given namespace, or empty for a new one
  const char *addr = nullptr;
  const char *peer = nullptr;
  int ns_fd = -1;
  int tun_fd = -1;
};

// Enters (or creates) the side's namespace on this thread, makes and
// configures its TUN device there, and comes back to the original one.
// *fatal tells a broken set-up (exit 1) from a missing facility (skip).
bool SetUpSide(Side *s, int home_ns, int mtu, std::string *why, bool *fatal) {
  *fatal = false;
  if (s->ns_path.empty()) {
    if (unshare(CLONE_NEWNET) != 0) return *why = Errno("unshare(CLONE_NEWNET)"), false;
  } else {
    int fd = open(s->ns_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      *fatal = true;
      *why = Errno(("entering " + s->ns_path).c_str());
      if (fd >= 0) close(fd);
      return false;
    }
    close(fd);
  }
  bool ok = false;
  int sock = -1;
  do {
    s->ns_fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (s->ns_fd < 0) s->ns_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (s->ns_fd < 0) {
      *why = Errno("opening the namespace");
      break;
    }
    s->tun_fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (s->tun_fd < 0) {
      *why = Errno("/dev/net/tun");
      break;
    }
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", kDevice);
    if (ioctl(s->tun_fd, TUNSETIFF, &ifr) != 0) {
      *why = Errno("TUNSETIFF");
      break;
    }
    // From here on a failure is ours, not the machine's.
    *fatal = true;
    sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      *why = Errno("socket");
      break;
    }
    // Only IPv4 crosses the link: no router solicitations or MLD reports
    // from IPv6 autoconfiguration mix into the counts.
    WriteFile(std::string("/proc/sys/net/ipv6/conf/") + kDevice + "/disable_ipv6", "1");
    if (!SetFlags(sock, "lo", IFF_UP | IFF_RUNNING, why)) break;
    if (!SetAddr(sock, SIOCSIFADDR, kDevice, s->addr, why)) break;
    if (!SetAddr(sock, SIOCSIFDSTADDR, kDevice, s->peer, why)) break;
    if (!SetAddr(sock, SIOCSIFNETMASK, kDevice, "255.255.255.255", why)) break;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", kDevice);
    ifr.ifr_mtu = mtu;
    if (ioctl(sock, SIOCSIFMTU, &ifr) != 0) {
      *why = Errno("SIOCSIFMTU");
      break;
    }
    // A long transmit queue: a burst that the sender's kernel hands the
    // device faster than this process reads it is queued, not dropped
    // before the impairment could count it.
    ifr.ifr_qlen = 10000;
    if (ioctl(sock, SIOCSIFTXQLEN, &ifr) != 0) {
      *why = Errno("SIOCSIFTXQLEN");
      break;
    }
    if (!SetFlags(sock, kDevice, IFF_UP | IFF_RUNNING, why)) break;
    ok = true;
  } while (false);
  if (sock >= 0) close(sock);
  if (setns(home_ns, CLONE_NEWNET) != 0) {
    *why = Errno("returning to the original namespace");
    *fatal = true;
    return false;
  }
  return ok;
}

struct Proto {
  uint64_t tcp = 0, udp = 0, icmp = 0, other = 0, not_ipv4 = 0;
  std::string Json() const {
    char b[160];
    snprintf(b, sizeof b,
             ",\"tcp\":%" PRIu64 ",\"udp\":%" PRIu64 ",\"icmp\":%" PRIu64 ",\"other\":%" PRIu64
             ",\"not_ipv4\":%" PRIu64,
             tcp, udp, icmp, other, not_ipv4);
    return b;
  }
};

struct Forwarder {
  impair::Direction dir;
  int from_fd, to_fd;
  Proto proto;
  uint64_t write_errors = 0;
  Forwarder(const impair::DirectionConfig &c, uint64_t seed, int from, int to)
      : dir(c, seed), from_fd(from), to_fd(to) {}

  // Reads what the sending side has written, up to a batch.
  void Read() {
    uint8_t buf[65536];
    for (int i = 0; i < 256; ++i) {
      ssize_t n = read(from_fd, buf, sizeof buf);
      if (n <= 0) return;
      if (n < 20 || (buf[0] >> 4) != 4) {
        proto.not_ipv4++;
        continue;
      }
      switch (buf[9]) {
        case IPPROTO_TCP: proto.tcp++; break;
        case IPPROTO_UDP: proto.udp++; break;
        case IPPROTO_ICMP: proto.icmp++; break;
        default: proto.other++; break;
      }
      dir.Feed(buf, (size_t)n, NowNs());
    }
  }

  void Release(int64_t now) {
    impair::Packet p;
    while (dir.PopDue(now, &p)) {
      ssize_t n = write(to_fd, p.bytes.data(), p.bytes.size());
      if (n != (ssize_t)p.bytes.size()) write_errors++;
    }
  }

  std::string Json() const {
    char b[64];
    snprintf(b, sizeof b, ",\"write_errors\":%" PRIu64, write_errors);
    return impair::CountsJson(dir.counts(), dir.Pending(), proto.Json() + b);
  }
};

struct Child {
  pid_t pid = -1;
  int status = -1;  // exit status, 128 + signal, -1 while running
  bool ended_by_us = false;
};

pid_t Spawn(const std::string &cmd, int ns_fd, const sigset_t &old_mask) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  // Child: only system calls from here to exec.
  sigprocmask(SIG_SETMASK, &old_mask, nullptr);
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() == 1) _exit(127);
  setpgid(0, 0);
  if (setns(ns_fd, CLONE_NEWNET) != 0) _exit(126);
  execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
  _exit(127);
}

void Reap(Child *c, pid_t pid, int st) {
  if (c->pid != pid) return;
  c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  c->pid = -1;
}

void Usage() {
  fprintf(stderr,
          "usage: netimpair [--seed N] [--both SPEC] [--ab SPEC] [--ba SPEC]\n"
          "                 [--ns-a PATH] [--ns-b PATH] [--mtu N]\n"
          "                 (--hold | [--a CMD] [--b CMD] [--linger MS])\n"
          "SPEC: loss=PCT,delay=MS,jitter=MS,dup=PCT,reorder=PCT,gap=MS,\n"
          "      ge=ENTER:LEAVE[:BADLOSS],burst=LEN@PCT,limit=PACKETS\n");
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t seed = 1;
  std::string both, ab, ba, cmd_a, cmd_b;
  Side a, b;
  a.addr = "10.201.0.1";
  a.peer = "10.201.0.2";
  b.addr = a.peer;
  b.peer = a.addr;
  bool hold = false;
  int mtu = 1500;
  int64_t linger_ms = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--hold") {
      hold = true;
    } else if (arg == "--seed" && value(&v)) {
      seed = strtoull(v.c_str(), nullptr, 0);
    } else if (arg == "--both" && value(&v)) {
      both += (both.empty() ? "" : ",") + v;
    } else if (arg == "--ab" && value(&v)) {
      ab += (ab.empty() ? "" : ",") + v;
    } else if (arg == "--ba" && value(&v)) {
      ba += (ba.empty() ? "" : ",") + v;
    } else if (arg == "--a" && value(&cmd_a)) {
    } else if (arg == "--b" && value(&cmd_b)) {
    } else if (arg == "--ns-a" && value(&a.ns_path)) {
    } else if (arg == "--ns-b" && value(&b.ns_path)) {
    } else if (arg == "--mtu" && value(&v)) {
      mtu = atoi(v.c_str());
    } else if (arg == "--linger" && value(&v)) {
      linger_ms = atoll(v.c_str());
    } else {
      Usage();
      return 2;
    }
  }
  impair::DirectionConfig cfg_ab, cfg_ba;
  std::string why;
  if (!impair::ParseDirectionConfig(both, &cfg_ab, &why) ||
      !impair::ParseDirectionConfig(both, &cfg_ba, &why) ||
      !impair::ParseDirectionConfig(ab, &cfg_ab, &why) ||
      !impair::ParseDirectionConfig(ba, &cfg_ba, &why) || mtu < 576 || mtu > 65535 ||
      (hold && (!cmd_a.empty() || !cmd_b.empty()))) {
    if (!why.empty()) fprintf(stderr, "netimpair: %s\n", why.c_str());
    Usage();
    return 2;
  }
  if (!a.ns_path.empty() && a.ns_path == b.ns_path) {
    fprintf(stderr, "netimpair: the two sides need two namespaces\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);

  int home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home < 0) {
    fprintf(stderr, "netimpair: skip: %s\n", Errno("/proc/self/ns/net").c_str());
    if (hold) printf("skip %s\n", Errno("/proc/self/ns/net").c_str());
    return kSkipStatus;
  }
  for (Side *s : {&a, &b}) {
    bool fatal = false;
    if (!SetUpSide(s, home, mtu, &why, &fatal)) {
      fprintf(stderr, "netimpair: %s%s\n", fatal ? "" : "skip: ", why.c_str());
      if (hold && !fatal) printf("skip %s\n", why.c_str());
      return fatal ? 1 : kSkipStatus;
    }
  }
  close(home);

  // Signals arrive through a descriptor, so that the one poll loop sees them.
  sigset_t mask, old_mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGCHLD);
  sigaddset(&mask, SIGHUP);
  sigaddset(&mask, SIGPIPE);
  sigprocmask(SIG_BLOCK, &mask, &old_mask);
  int sfd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
  if (sfd < 0) {
    fprintf(stderr, "netimpair: %s\n", Errno("signalfd").c_str());
    return 1;
  }

  Forwarder fwd_ab(cfg_ab, seed * 2 + 0x51, a.tun_fd, b.tun_fd);
  Forwarder fwd_ba(cfg_ba, seed * 2 + 0xA3, b.tun_fd, a.tun_fd);

  Child child_a, child_b;
  if (hold) {
    printf("ready pid=%d ns_a=/proc/%d/fd/%d ns_b=/proc/%d/fd/%d addr_a=%s addr_b=%s dev=%s\n",
           (int)getpid(), (int)getpid(), a.ns_fd, (int)getpid(), b.ns_fd, a.addr, b.addr, kDevice);
  } else {
    if (!cmd_b.empty()) child_b.pid = Spawn(cmd_b, b.ns_fd, old_mask);
    if (!cmd_a.empty()) child_a.pid = Spawn(cmd_a, a.ns_fd, old_mask);
  }

  bool stop = false;
  int64_t a_ended_ns = -1;
  std::string line;
  while (!stop) {
    int64_t now = NowNs();
    fwd_ab.Release(now);
    fwd_ba.Release(now);
    if (!hold) {
      if (child_a.pid < 0 && child_b.pid < 0) break;
      if (child_a.pid < 0 && a_ended_ns < 0) a_ended_ns = now;
      if (a_ended_ns >= 0 && child_b.pid > 0 && !child_b.ended_by_us &&
          now - a_ended_ns >= linger_ms * 1000000) {
        kill(-child_b.pid, SIGTERM);
        child_b.ended_by_us = true;
      }
    }
    int64_t next = -1;
    for (int64_t t : {fwd_ab.dir.NextRelease(), fwd_ba.dir.NextRelease()})
      if (t >= 0 && (next < 0 || t < next)) next = t;
    if (!hold && a_ended_ns >= 0 && child_b.pid > 0 && !child_b.ended_by_us) {
      int64_t t = a_ended_ns + linger_ms * 1000000;
      if (next < 0 || t < next) next = t;
    }
    timespec ts, *tsp = nullptr;
    if (next >= 0) {
      int64_t wait = next - NowNs();
      if (wait < 0) wait = 0;
      ts.tv_sec = (time_t)(wait / 1000000000);
      ts.tv_nsec = (long)(wait % 1000000000);
      tsp = &ts;
    }
    pollfd fds[4] = {{a.tun_fd, POLLIN, 0}, {b.tun_fd, POLLIN, 0}, {sfd, POLLIN, 0},
                     {hold ? 0 : -1, POLLIN, 0}};
    int n = ppoll(fds, 4, tsp, nullptr);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "netimpair: %s\n", Errno("ppoll").c_str());
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents & POLLIN) fwd_ab.Read();
    if (fds[1].revents & POLLIN) fwd_ba.Read();
    if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLNVAL)) {
      fprintf(stderr, "netimpair: a TUN device failed\n");
      break;
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo si;
      while (read(sfd, &si, sizeof si) == (ssize_t)sizeof si) {
        if (si.ssi_signo == SIGCHLD) {
          int st;
          pid_t pid;
          while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
            Reap(&child_a, pid, st);
            Reap(&child_b, pid, st);
          }
        } else if (si.ssi_signo != SIGPIPE) {
          stop = true;
        }
      }
    }
    if (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[256];
      ssize_t r = read(0, buf, sizeof buf);
      if (r <= 0) stop = true;
      for (ssize_t i = 0; i < r; ++i) {
        if (buf[i] != '\n') {
          if (line.size() < 64) line += buf[i];
          continue;
        }
        if (line == "stats")
          printf("stats {\"ab\":%s,\"ba\":%s}\n", fwd_ab.Json().c_str(), fwd_ba.Json().c_str());
        line.clear();
      }
    }
  }

  // Whatever still runs in the namespaces ends with us.
  for (Child *c : {&child_a, &child_b}) {
    if (c->pid <= 0) continue;
    kill(-c->pid, SIGKILL);
    int st;
    if (waitpid(c->pid, &st, 0) == c->pid) Reap(c, c->pid, st);
    c->ended_by_us = true;
  }
  std::string report = "{\"seed\":" + std::to_string(seed) + ",\"ab\":" + fwd_ab.Json() +
                       ",\"ba\":" + fwd_ba.Json();
  if (!hold) {
    report += ",\"a_status\":" + std::to_string(child_a.status) +
              ",\"b_status\":" + std::to_string(child_b.status) +
              ",\"b_ended_by_us\":" + (child_b.ended_by_us ? "true" : "false");
  }
  printf("%s}\n", report.c_str());
  close(a.tun_fd);
  close(b.tun_fd);
  close(a.ns_fd);
  close(b.ns_fd);
  if (hold) return 0;
  if (!cmd_a.empty() && child_a.status != 0) return child_a.status < 0 ? 1 : child_a.status;
  if (!cmd_b.empty() && !child_b.ended_by_us && child_b.status != 0)
    return child_b.status < 0 ? 1 : child_b.status;
  return 0;
}
