/*
 * Moves the process into a network namespace of its own, brings loopback up there and narrows the
 * ephemeral port range. The flag behind InPrivateNetns is set last, after the steps that can fail
 * the call.
 */
#include "tests/support/netns.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace p2ptest {
namespace {

bool g_in_netns = false;

bool write_file(const char *path, const char *text) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return false;
  // The text goes out in one write because the kernel takes an ID map only as a single write.
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text);
}

bool loopback_up(std::string *why) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    *why = std::string("socket: ") + strerror(errno);
    return false;
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    // A new namespace starts with lo down; the flags read above are kept and these added.
    ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  if (!ok) *why = std::string("bringing lo up: ") + strerror(errno);
  close(fd);
  return ok;
}

}  // namespace

bool EnterPrivateNetns(std::string *why) {
  std::string dummy;
  if (!why) why = &dummy;
  if (unshare(CLONE_NEWNET) != 0) {
    int first = errno;
    // Both IDs are read before unshare, since inside the new user namespace they show as the
    // overflow ID until mapped.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
      *why = std::string("unshare: ") + strerror(first) + ", with a user namespace: " +
             strerror(errno);
      return false;
    }
    char map[64];
    // Without privileges, the kernel refuses gid_map until setgroups is denied. For user 1000 the
    // map below reads "0 1000 1": root inside is that one user outside.
    write_file("/proc/self/setgroups", "deny");
    snprintf(map, sizeof map, "0 %u 1", (unsigned)uid);
    write_file("/proc/self/uid_map", map);
    snprintf(map, sizeof map, "0 %u 1", (unsigned)gid);
    write_file("/proc/self/gid_map", map);
  }
  if (!loopback_up(why)) return false;
  // Ephemeral ports above every fixed port the tests use, so that a client
  // socket of one test never holds the port a later test's server binds.
  if (!write_file("/proc/sys/net/ipv4/ip_local_port_range", "61000 63999"))
    fprintf(stderr, "netns: ephemeral port range left as it was: %s\n", strerror(errno));
  g_in_netns = true;
  return true;
}

bool InPrivateNetns() { return g_in_netns; }

}  // namespace p2ptest
