// Client messages as a session receives them: arbitrary bytes arrive on a
// session's TCP connection and go through the receive state machine, the
// length checks and the TLV walk with its dispatch tables, before and after
// login. Replies go back over the same connection and are drained. The same
// bytes are also parsed as one message by unpacketIOCtrl, and a session may
// be driven by the earlier single steps mixed with the receive step.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QMBase/qm_socket.h"
#include "core/qm_protocol.h"
#include "core/qm_session.h"
#include "tests/support/fake_device.h"

namespace {

// One receive step: the receive step itself, or the two single steps with
// the receive step taking over when neither serves the state.
int Step(QMConnection *s, bool single) {
  if (!single) return QMConnectionProRecvStep(s);
  int r = QMConnectionProDetect_Buffer(s);
  if (r == QMCP_STEP_STOP) r = QMConnectionProRead_Buffer(s);
  if (r == QMCP_STEP_STOP) r = QMConnectionProRecvStep(s);
  return r;
}

// The input as one message at hand, in a copy of exactly its size.
void Unpack(const uint8_t *data, size_t size) {
  uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
  if (!copy) return;
  memcpy(copy, data, size);
  uint16_t type = 0, length = 0;
  uint8_t value[4096];
  unpacketIOCtrl(copy, (int)size, &type, &length, value, (int)(size % sizeof value));
  free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  // The fake device logs every callback the handlers make; one input's calls
  // are of no use to the next, and kept for millions of inputs they would
  // fill the memory.
  fakedev::ClearCalls();
  Unpack(data + 1, size - 1);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  SetSockNoBlock(sv[0]);
  SetSockNoBlock(sv[1]);

  SessionPeerInfo info;
  memset(&info, 0, sizeof info);
  info.type = SESSION_TYPE_TCP;
  strcpy(info.ip, "127.0.0.1");
  info.port = 1;
  info.handle = sv[0];
  QMConnection *s = session_create(info);
  if (!s) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  // The first byte picks the login state: not logged in, logged in, other.
  s->logged_in = data[0] % 3;
  const bool single = (data[0] / 3) % 2 != 0;
  const uint8_t *p = data + 1;
  size_t left = size - 1;
  char sink[4096];
  // Feed in pieces so that messages also arrive split.
  while (left > 0) {
    size_t piece = left < 1500 ? left : 1500;
    ssize_t n = send(sv[1], p, piece, MSG_NOSIGNAL);
    if (n <= 0) break;
    p += n;
    left -= (size_t)n;
    for (int step = 0; step < 64; ++step) {
      int r = Step(s, single);
      if (r != QMCP_STEP_GO_ON) break;
    }
    QMConnectionSendSignaling(s);
    while (recv(sv[1], sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
  session_close(s);
  session_free(s);
  close(sv[1]);
  return 0;
}
