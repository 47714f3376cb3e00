#ifndef P2P_TOOLS_QMCP_CLIENT_H
#define P2P_TOOLS_QMCP_CLIENT_H

// A small blocking client of the device's client protocol, for the client
// tool, the benchmarks and the tests that drive sessions over real TCP
// connections. It knows the protocol from its wire format only and shares no
// code with the core (it includes no core header):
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
  void Close();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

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
  int fd_ = -1;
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
// Connects (from local_ip when given), takes the identity notice and sends
// the login; the result code of the login reply (TLV 42), or -1 when the
// session failed before it.
int LogIn(Client *c, const std::string &ip, int port, const std::vector<uint8_t> &login_value,
          int timeout_ms, const std::string &local_ip = std::string());

}  // namespace qmcp

#endif
