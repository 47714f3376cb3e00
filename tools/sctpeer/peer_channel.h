#ifndef P2P_TOOLS_SCTPEER_PEER_CHANNEL_H
#define P2P_TOOLS_SCTPEER_PEER_CHANNEL_H

// One connection of sctpeer, over SCT or kernel TCP. Both carry the same
// messages (peer_msg.h); SCT keeps their boundaries, TCP is a byte stream
// that the reader splits by the length in each header.
//
// Every call waits at most until its deadline (CLOCK_MONOTONIC, ns). SCT's
// calls return at once, so the SCT channel polls them with short sleeps: its
// own time-out forms sleep in steps of 70 ms, far longer than the queue of a
// small send buffer lasts at full rate.

#include <stdint.h>

#include <memory>
#include <string>

namespace sctpeer {

int64_t NowNs();

struct ChannelConfig {
  bool tcp = false;
  int sndbuf_packets = 0;  // SCT packet limit (x 1432 bytes) or TCP SO_SNDBUF; 0: default
  int rcvbuf_bytes = 0;    // SO_RCVBUF of the UDP descriptor or the TCP socket; 0: default
  std::string tcp_cc;      // TCP congestion control (TCP_CONGESTION); empty: the system's
};

class Channel {
 public:
  virtual ~Channel() = default;
  // Sends one whole message, waiting while the transport cannot take it.
  // With stamp, the message's send time (and CRC) is written anew just
  // before the try that the transport takes: over SCT the moment the whole
  // message entered the send queue, over TCP the first write.
  // 1: sent; 0: the deadline passed first; -1: the connection is over or the
  // message can never be sent (why() says which).
  virtual int Send(uint8_t *msg, int len, bool stamp, int64_t deadline_ns) = 0;
  // Reads up to want bytes (over SCT never past the end of the message they
  // stand in). >0: bytes read; 0: the deadline passed first; -1: the
  // connection is over.
  virtual int Recv(uint8_t *buf, int want, int64_t deadline_ns) = 0;
  // The receiving end's last step: waits until the peer has closed.
  virtual void AwaitPeerClose(int64_t deadline_ns) = 0;
  // Closes the connection, waiting up to the deadline for the close to go
  // out where the transport lets the caller see that.
  virtual void Close(int64_t deadline_ns) = 0;
  // The SCT send packet limit in force (0 over TCP).
  virtual int SendPackets() const { return 0; }
  const std::string &why() const { return why_; }

 protected:
  std::string why_;
};

// Listens on bind_ip:port and takes one connection.
std::unique_ptr<Channel> AcceptOne(const ChannelConfig &cfg, const std::string &bind_ip, int port,
                                   int64_t deadline_ns, std::string *why);
// Connects from bind_ip:bind_port (0.0.0.0 and 0: any) to ip:port, trying
// again until the deadline while nobody answers.
std::unique_ptr<Channel> ConnectTo(const ChannelConfig &cfg, const std::string &ip, int port,
                                   const std::string &bind_ip, int bind_port, int64_t deadline_ns,
                                   std::string *why);

// Runs the SCT engine for as long as it lives.
class SctEngine {
 public:
  SctEngine();
  ~SctEngine();
  SctEngine(const SctEngine &) = delete;
  SctEngine &operator=(const SctEngine &) = delete;
};

}  // namespace sctpeer

#endif
