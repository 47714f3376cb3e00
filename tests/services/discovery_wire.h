#ifndef P2PTEST_DISCOVERY_WIRE_H
#define P2PTEST_DISCOVERY_WIRE_H

// LAN-discovery datagrams as a client writes and reads them, from the wire
// format alone (not through the library's own packing), and the searches
// every discovery test sends.

#include <stdint.h>

#include <string>
#include <vector>

namespace p2ptest {

using Bytes = std::vector<uint8_t>;

inline Bytes Header(uint16_t command, uint16_t length) {
  return {(uint8_t)(command & 0xFF), (uint8_t)(command >> 8), (uint8_t)(length & 0xFF),
          (uint8_t)(length >> 8)};
}

inline Bytes Cat(Bytes a, const std::string &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A message whose length field is the body's length.
inline Bytes Message(uint16_t command, const std::string &body) {
  return Cat(Header(command, (uint16_t)body.size()), body);
}

inline Bytes Search(const std::string &text) { return Message(0xA007, text); }

// A search every device answers: a text of 0 characters in a body of one
// byte (an empty body is no search).
inline Bytes SearchAll() { return Search(std::string(1, '\0')); }

inline std::string Field(const std::string &text, size_t size) {
  std::string f = text.substr(0, size);
  f.resize(size, '\0');
  return f;
}

// The whole reply message a device with these values sends.
inline Bytes ExpectedReply(const std::string &id, uint16_t udp_port, uint16_t tcp_port,
                           const std::string &ip) {
  std::string body = Field(id, 32);
  body += (char)(udp_port & 0xFF);
  body += (char)(udp_port >> 8);
  body += (char)(tcp_port & 0xFF);
  body += (char)(tcp_port >> 8);
  body += Field(ip, 32);
  return Message(0xA008, body);
}

struct SearchCase {
  const char *name;
  Bytes datagram;
  int expected;  // 1 answered, 0 names another device, -1 no valid search
};

// Every kind of datagram a device may see on the group, for a device whose
// ID is id (3 to 31 characters).
inline std::vector<SearchCase> SearchCases(const std::string &id) {
  const std::string nul(1, '\0');
  return {
      {"0 characters (one NUL byte)", Search(nul), 1},
      {"1 character", Search("a"), 1},
      {"2 characters", Search("ab"), 1},
      {"2 characters and a NUL", Search("ab" + nul), 1},
      {"3 characters of another ID", Search("abc"), 0},
      {"the exact ID", Search(id), 1},
      {"the exact ID and its NUL", Search(id + nul), 1},
      {"another ID", Search("OTHERDEV0000042"), 0},
      {"the ID and one more character", Search(id + "x"), 0},
      {"the ID's first 5 characters", Search(id.substr(0, 5)), 0},
      {"the ID in other case", Search("k" + id.substr(1)), 0},
      {"empty body", Header(0xA007, 0), -1},
      {"empty body and bytes after the header", Cat(Header(0xA007, 0), "ab"), -1},
      {"another device's reply", Message(0xA008, Field(id, 68)), -1},
      {"a reply with a short body", Message(0xA008, "ab"), -1},
      {"another command", Message(0x0007, "ab"), -1},
      {"the search command byte-swapped", Message(0x07A0, "ab"), -1},
      {"3 bytes of a search header", {0x07, 0xA0, 0x01}, -1},
      {"3 zero bytes", {0, 0, 0}, -1},
      {"1 byte", {0x07}, -1},
      {"a length beyond the bytes: 2 characters", Cat(Header(0xA007, 60), "ab"), 1},
      {"a length beyond the bytes: the exact ID", Cat(Header(0xA007, 200), id), 1},
      {"a length beyond the bytes: another ID", Cat(Header(0xA007, 200), "OTHERDEV"), 0},
      {"a length beyond the bytes: no body at all", Header(0xA007, 5), 1},
      {"a length of 2 before the ID", Cat(Header(0xA007, 2), id), 1},
      {"a 40-byte body: the ID, then zeros", Search(Field(id, 40)), 1},
      {"a 40-byte body of one text", Search(std::string(40, 'A')), 0},
      {"a 40-byte body: the ID, then text after byte 32", Search(Field(id, 32) + "ZZZZZZZZ"), 1},
      {"a 40-byte body: 2 characters, then text after byte 32",
       Search(Field("ab", 32) + "ZZZZZZZZ"), 1},
  };
}

}  // namespace p2ptest

#endif
