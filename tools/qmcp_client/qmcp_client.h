#ifndef P2P_TOOLS_QMCP_CLIENT_H
#define P2P_TOOLS_QMCP_CLIENT_H

// A small blocking client of the device's client protocol, for the client
// tool, the benchmarks and the tests that drive sessions over real TCP
// connections or SCT connections. It knows the protocol from its wire format
// only and shares no code with the core (it includes no core header; SCT is
// its transport, not its protocol):
//   message = u32 length (big-endian; the bytes that follow it)
//             u32 reserved
//             TLVs: u16 type (little-endian), u16 length (little-endian), value

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace qmcp {

struct Tlv {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

// One received message: the whole bytes (prefix included) and its TLVs.
struct Message {
  std::vector<uint8_t> bytes;
  uint32_t length = 0;    // the length word
  uint32_t reserved = 0;  // the reserved word, as read little-endian
  std::vector<Tlv> tlvs;
  bool tlvs_ok = false;  // the TLVs filled the message exactly
};

enum class ReadStatus { kOk, kTimeout, kClosed };

// How a client reaches the device: a TCP connection to its listening port,
// or an SCT connection to its UDP socket 1.
enum class Transport { kTcp, kSct };

// Wire helpers.
void PutBe32(std::vector<uint8_t> *out, uint32_t v);
void PutLe16(std::vector<uint8_t> *out, uint16_t v);
void PutLe32(std::vector<uint8_t> *out, uint32_t v);
uint32_t GetBe32(const uint8_t *p);
uint16_t GetLe16(const uint8_t *p);
uint32_t GetLe32(const uint8_t *p);

// The bytes of one TLV (header and value); the length field holds
// value.size() modulo 65536 unless declared_len is given.
std::vector<uint8_t> TlvBytes(uint16_t type, const std::vector<uint8_t> &value);
std::vector<uint8_t> TlvBytesWithLength(uint16_t type, uint16_t declared_len,
                                        const std::vector<uint8_t> &value);
// A message around a body of raw TLV bytes (length = body + 4).
std::vector<uint8_t> MessageFromBody(const std::vector<uint8_t> &body, uint32_t reserved = 0);
// A message of the given TLVs.
std::vector<uint8_t> BuildMessage(const std::vector<Tlv> &tlvs, uint32_t reserved = 0);
// Parses TLVs from a body; false when they do not fill it exactly.
bool ParseTlvs(const uint8_t *body, size_t len, std::vector<Tlv> *out);

// Sends all len bytes on a blocking socket (no SIGPIPE); false when the
// connection failed first.
bool SendAll(int fd, const void *data, size_t len);

// Over SCT the device's messages arrive as SCT messages whose boundaries
// mean nothing to the protocol: the client reads them as one byte stream,
// across message boundaries, exactly as over TCP.
//
// SCT engine: a client over SCT needs the process's SCT engine. The first
// such client of the process starts it (when it does not run yet) and the
// last one to close stops it again, if it was the one that started it. In a
// process where something else runs the engine (the core linked in, whose
// SCT listening server starts and stops it), the clients use that engine
// and never stop it; they then must not outlive it: once it stops their
// connections read as closed.
//
// Ownership: an SCT client opens its own UDP socket and owns it. Close()
// closes the SCT socket first and the UDP socket only after the SCT socket
// has left the engine (its queued data and shutdown sent, or the engine
// stopped), so that the engine never polls a descriptor number that may
// already name another socket.
class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client &) = delete;
  Client &operator=(const Client &) = delete;
  Client(Client &&other) noexcept;
  Client &operator=(Client &&other) noexcept;

  // Connects to ip:port (blocking, 2 s at most). A receive buffer size above
  // 0 is set before connecting, so that the advertised window stays small.
  // A local address, when given, is bound first (127.0.0.x in a test's own
  // network namespace: clients from distinct addresses).
  bool Connect(const std::string &ip, int port, int rcvbuf = 0,
               const std::string &local_ip = std::string());
  // Connects over SCT to the device's UDP socket 1 at ip:port within
  // timeout_ms, from a UDP socket of its own (bound to local_ip when given,
  // any port).
  bool ConnectSct(const std::string &ip, int port, int timeout_ms = 10000,
                  const std::string &local_ip = std::string());
  // Connect or ConnectSct by transport.
  bool Connect(Transport transport, const std::string &ip, int port,
               const std::string &local_ip = std::string());
  void Close();
  bool connected() const { return fd_ >= 0; }
  Transport transport() const { return sct_fd_ ? Transport::kSct : Transport::kTcp; }
  // The TCP socket; -1 over SCT (whose UDP socket the engine reads).
  int fd() const { return sct_fd_ ? -1 : fd_; }
  // The SCT socket ID; 0 over TCP.
  int sct_id() const { return sct_; }
  // The UDP socket of an SCT client (the engine reads it); -1 over TCP.
  int udp_fd() const { return sct_fd_ ? fd_ : -1; }
  // The local port of the TCP or UDP socket (what the device sees as the
  // client's port); 0 when not connected.
  int local_port() const;

  // Waits up to timeout_ms (0: no wait) for bytes and takes what is there,
  // at most len: the byte count, 0 when nothing came in time, -1 when the
  // connection is closed or failed.
  int Receive(void *buf, size_t len, int timeout_ms);

  bool Send(const std::vector<uint8_t> &bytes);
  bool Send(const void *data, size_t len);
  // Exactly len bytes within timeout_ms.
  ReadStatus ReadExact(void *buf, size_t len, int timeout_ms);
  // Exactly one message within timeout_ms (the whole message must arrive
  // within it).
  ReadStatus ReadMessage(Message *out, int timeout_ms);
  // The 44-byte device identity notice: checks its 12-byte head and returns
  // the device ID text (up to the first NUL) and the raw 32 bytes.
  bool ReadGidNotice(std::string *gid, std::vector<uint8_t> *raw, int timeout_ms);
  // Reads and discards until the peer closes; true when it did within
  // timeout_ms.
  bool WaitClosed(int timeout_ms, size_t *discarded = nullptr);
  // True when nothing arrives within timeout_ms and the connection is open.
  bool QuietFor(int timeout_ms);

 private:
  void CloseSct();

  int fd_ = -1;      // the TCP socket, or the UDP socket of an SCT client
  int sct_ = 0;      // the SCT socket ID of an SCT client
  bool sct_fd_ = false;  // fd_ is the UDP socket of an SCT client
};

// The 68-byte value of a login request (TLV 41): user at 1 and password at
// 33 (each cut to its field), one channel bit in the masks (0-31 at 60,
// 32-63 at 53), the stream mode at 64 and the data type at 65.
std::vector<uint8_t> LoginValue(const std::string &user, const std::string &password,
                                int channel, uint8_t mode, uint8_t data_type);
// Reads messages until one carries a TLV of the given type with at least
// min bytes of value; false when a read times out or the peer closes.
bool ReadTlv(Client *c, uint16_t type, size_t min, std::vector<uint8_t> *value,
             int timeout_ms);
// Connects (from local_ip when given, over the given transport), takes the
// identity notice and sends the login; the result code of the login reply
// (TLV 42), or -1 when the session failed before it.
int LogIn(Client *c, const std::string &ip, int port, const std::vector<uint8_t> &login_value,
          int timeout_ms, const std::string &local_ip = std::string(),
          Transport transport = Transport::kTcp);

}  // namespace qmcp

#endif
