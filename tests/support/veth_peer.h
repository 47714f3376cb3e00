#ifndef P2PTEST_VETH_PEER_H
#define P2PTEST_VETH_PEER_H

// A second network namespace (the peer side: LAN clients of a test)
// beside the test's own, joined to it by veth pairs:
//
//   p2ptest::VethPeer peer;
//   std::string why;
//   ASSERT_TRUE(peer.Start(&why)) << why;
//   ASSERT_TRUE(peer.AddPair("dsc0", "10.202.0.1/24", "cli0", "10.202.0.2/24", &why)) << why;
//   peer.InPeer([&] { /* sockets made here stay in the peer namespace */ });
//
// The test binary runs in a namespace of its own (NETNS), so the device side
// is the test process itself. The peer namespace is held by a descriptor
// and goes with the object; the pairs are deleted with it at once, so the
// next test may use the same names. Interface names of at most 15 characters; the
// discovery tests keep to 7, as the core's record holds 8 bytes.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace p2ptest {

// Runs argv (argv[0] looked up on PATH) in the calling thread's network
// namespace and waits for it: its exit status (128 + signal, -1 when it could
// not start); its standard output and error go to *out when given.
int RunCommand(const std::vector<std::string> &argv, std::string *out = nullptr);

class VethPeer {
 public:
  VethPeer() = default;
  ~VethPeer();
  VethPeer(const VethPeer &) = delete;
  VethPeer &operator=(const VethPeer &) = delete;

  // Makes the peer namespace (loopback up); false with why on failure.
  bool Start(std::string *why);
  // A veth pair: local in the test's namespace with address local_cidr,
  // peer in the peer namespace with peer_cidr, both up.
  bool AddPair(const std::string &local, const std::string &local_cidr, const std::string &peer,
               const std::string &peer_cidr, std::string *why);
  // Runs fn on a thread that has entered the peer namespace; false when it
  // could not enter it.
  bool InPeer(const std::function<void()> &fn);
  // Runs a command in the peer namespace: as RunCommand.
  int RunInPeer(const std::vector<std::string> &argv, std::string *out = nullptr);

 private:
  int ns_fd_ = -1;
  std::vector<std::string> local_ends_;  // deleted with the object, partners too
};

}  // namespace p2ptest

#endif
