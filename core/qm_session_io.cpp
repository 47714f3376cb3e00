// Session I/O: transport calls by session type, the write path with its single
// unsent remainder, the receive state machine, the TLV walk with its dispatch
// tables, the reply sender and the too-many-sessions reply.

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/qm_handlers.h"
#include "core/qm_protocol.h"
#include "core/qm_session.h"
#include "core/qm_session_priv.h"
#include "core/qm_talkqueue.h"
#include "core/qm_udpserver.h"

// ---------------------------------------------------------------- transports

int qmcp_session_transport(int type) {
  switch (type) {
    case SESSION_TYPE_TCP:
    case SESSION_TYPE_FORWARD:
      return QMCP_TRANSPORT_TCP;
    case SESSION_TYPE_SCT:
      return QMCP_TRANSPORT_SCT;
    default:
      return QMCP_TRANSPORT_NONE;
  }
}

int session_read(QMConnection *session, void *buf, int size, int ms) {
  if (!session || getdestroystatue()) return 0;
  switch (qmcp_session_transport(session->type)) {
    case QMCP_TRANSPORT_TCP: return TcpRecvTimeOut(session->handle, buf, size, ms);
    case QMCP_TRANSPORT_SCT: return udp_server_recv_timeout(session->handle, buf, size, ms);
    default: return 0;
  }
}

// An SCT message is taken whole or not at all; one the peer could never
// hold (larger than its flow window) fails the connection instead of being
// offered again for ever.
static int sct_result(QMConnection *session, int r, int len) {
  if (r != SCT_MSG_TOO_LARGE) return r;
  QMCP_LOG("%s:%d: connectionID=%d message of %d bytes exceeds the peer's window\n",
           "session_write", __LINE__, session->connection_id, len);
  return 0;
}

int session_write(QMConnection *session, const void *data, int len, int ms) {
  if (!session || getdestroystatue()) return 0;
  switch (qmcp_session_transport(session->type)) {
    case QMCP_TRANSPORT_TCP: return TcpSendTimeOut(session->handle, data, len, ms);
    case QMCP_TRANSPORT_SCT:
      return sct_result(session, udp_server_send_timeout(session->handle, data, len, ms), len);
    default:
      QMCP_LOG("%s:%d: connectionID=%d error protocol!\n", "session_write", __LINE__,
               session->connection_id);
      return 0;
  }
}

int session_getsendbuffnums(QMConnection *session) {
  return (session && session->type == SESSION_TYPE_SCT) ? 0 : -267;
}

// ---------------------------------------------------------------- write path

static void remainder_free(QMConnection *session) {
  free(session->remainder);
  session->remainder = nullptr;
  session->remainder_len = 0;
  session->remainder_off = 0;
}

int qmcp_session_keep_remainder(QMConnection *session, const uint8_t *data, int len) {
  uint8_t *copy = static_cast<uint8_t *>(malloc((size_t)len));
  if (!copy) return 0;
  memcpy(copy, data, (size_t)len);
  session->remainder = copy;
  session->remainder_len = len;
  session->remainder_off = 0;
  return 1;
}

// One write of what is left of the remainder: 1 finished, -1 not yet, 0 failed.
static int remainder_flush(QMConnection *session, int ms) {
  int r = session_write(session, session->remainder + session->remainder_off,
                        session->remainder_len - session->remainder_off, ms);
  if (r == 0) {
    remainder_free(session);
    return 0;
  }
  if (r < 0) return -1;
  session->remainder_off += r;
  if (session->remainder_off < session->remainder_len) return -1;
  remainder_free(session);
  return 1;
}

int session_prewrite(QMConnection *session, const void *msg, int len, int ms) {
  if (!session || getdestroystatue()) return 0;
  if (session->remainder) {
    int64_t start_us;
    get64nowtime(&start_us);
    int r = remainder_flush(session, ms);
    if (r <= 0) return r;
    int64_t end_us;
    get64nowtime(&end_us);
    int64_t left = (int64_t)ms - (end_us - start_us) / 1000;
    ms = left > 0 ? (int)left : 0;
  }
  int r = session_write(session, msg, len, ms);
  if (r == len) return 1;
  if (r <= 0) return r;
  // Part of the message went: the rest must follow before anything else, or
  // the client's stream would be cut mid-message.
  if (!qmcp_session_keep_remainder(session, static_cast<const uint8_t *>(msg) + r, len - r)) {
    QMCP_LOG("%s:%d: alloc memery error!\n", "session_prewrite", __LINE__);
    return 0;
  }
  return 1;
}

int session_afterwrite(QMConnection *session) {
  if (!session) return 0;
  if (session->remainder) return remainder_flush(session, 0);
  if (qmcp_session_transport(session->type) != QMCP_TRANSPORT_SCT) return 1;
  // An SCT session takes more only while its send queue is not full.
  int fill = 0;
  if (SCTGetOption(session->handle, SCT_OPT_SNDFILL, &fill) <= 0) return -1;
  if (fill < 100) return 1;
  QMCP_LOG("%s:%d: sndbufpct=%d\n", "session_afterwrite", __LINE__, fill);
  return -1;
}

int qmcp_session_keep_pieces(QMConnection *session, const DiscreteBuf *pieces, int count,
                             int from_index, int from_offset) {
  int rest = 0;
  for (int i = from_index; i < count; ++i) {
    if (!pieces[i].data || pieces[i].len <= 0) continue;
    rest += i == from_index ? pieces[i].len - from_offset : pieces[i].len;
  }
  uint8_t *copy = static_cast<uint8_t *>(malloc((size_t)(rest > 0 ? rest : 1)));
  if (!copy) return 0;
  int at = 0;
  for (int i = from_index; i < count; ++i) {
    if (!pieces[i].data || pieces[i].len <= 0) continue;
    int from = i == from_index ? from_offset : 0;
    memcpy(copy + at, static_cast<const uint8_t *>(pieces[i].data) + from,
           (size_t)(pieces[i].len - from));
    at += pieces[i].len - from;
  }
  session->remainder = copy;
  session->remainder_len = rest;
  session->remainder_off = 0;
  return 1;
}

int session_discretesend(QMConnection *session, const DiscreteBuf *pieces, int count) {
  if (!session || getdestroystatue()) return 0;
  if (session->remainder) {
    int r = remainder_flush(session, 0);
    // Nothing of the pieces may go while the remainder is still unsent.
    if (r <= 0) return r;
  }
  int transport = qmcp_session_transport(session->type);
  if (transport == QMCP_TRANSPORT_SCT) {
    // All pieces go as one SCT message, whole or not at all.
    int len = 0;
    for (int i = 0; i < count; ++i)
      if (pieces[i].data && pieces[i].len > 0) len += pieces[i].len;
    return sct_result(session, SCTDiscreteSendTimeOut(session->handle, pieces, count, 0), len);
  }
  if (transport != QMCP_TRANSPORT_TCP) return 0;
  int total = 0;
  int stop_index = -1;
  int stop_offset = 0;
  int sent = TcpDiscreteSend(session->handle, pieces, count, &total, &stop_index, &stop_offset);
  if (stop_index < 0) return sent;  // all went, or the connection failed (0)
  if (sent == 0) return -1;         // nothing went: the caller keeps the pieces
  if (!qmcp_session_keep_pieces(session, pieces, count, stop_index, stop_offset)) {
    QMCP_LOG("%s:%d: alloc memery error!\n", "session_discretesend", __LINE__);
    return 0;
  }
  return total;
}

// ---------------------------------------------------------------- TLV walk

namespace {

struct TlvRoute {
  uint16_t type;
  int length;  // the exact value length served, or -1 for any
  QMCPHandler handler;
};

int walk_version_info(QMConnection *, const uint8_t *value, int length, uint8_t *, int *) {
  showpacket(value, length, "version info");
  return 0;
}

int walk_keepalive(QMConnection *, const uint8_t *, int, uint8_t *reply, int *) {
  memcpy(reply, KEEPALIVEHEADER, sizeof KEEPALIVEHEADER);
  return (int)sizeof KEEPALIVEHEADER;
}

int walk_talk_audio(QMConnection *session, const uint8_t *value, int length, uint8_t *, int *) {
  if (!session->talk_open) return 0;
  InsertAudioCallbackList(QMConnectionTalkChannel(session), value, length);
  return 0;
}

int walk_custom(QMConnection *session, const uint8_t *value, int length, uint8_t *, int *) {
  // An empty message carries nothing a reader could be handed: the readers'
  // result 0 means "no such session".
  if (session->custom_count >= QMCP_MAX_CUSTOM || length <= 0) return 0;
  QMCP_LOG("%s:%d: CustomExts length=%d\n", "QMConnectionProHandleRecvbuf", __LINE__, length);
  SignalingNode *node = CreateNode(value, length, 0);
  if (!node) return 0;
  qmcp_list_push_front(&session->custom_head, node);
  session->custom_count++;
  QMCPupdatetimer(session);
  return 0;
}

int walk_chunk_header(QMConnection *session, const uint8_t *value, int length, uint8_t *, int *) {
  int n =
      length < (int)sizeof session->upgrade_header ? length : (int)sizeof session->upgrade_header;
  memset(session->upgrade_header, 0, sizeof session->upgrade_header);
  memcpy(session->upgrade_header, value, (size_t)n);
  return 0;
}

int walk_chunk_data(QMConnection *session, const uint8_t *value, int length, uint8_t *, int *) {
  // A session that started no upgrade has no chunk buffer: the data is dropped.
  if (!session->upgrade_buf || session->upgrade_full) return 0;
  uint32_t want = qmcp_get_le32(session->upgrade_header + 4);
  uint32_t room = (uint32_t)(QMCP_UPGRADE_CHUNK - session->upgrade_filled);
  uint32_t n = want;
  if (n > (uint32_t)length) n = (uint32_t)length;
  if (n > room) n = room;
  memcpy(session->upgrade_buf + session->upgrade_filled, value, n);
  session->upgrade_filled += (int)n;
  if (session->upgrade_filled >= QMCP_UPGRADE_CHUNK) session->upgrade_full = 1;
  return 0;
}

int walk_firmware_end(QMConnection *session, const uint8_t *value, int length, uint8_t *, int *) {
  int size = length >= 4 ? (int)qmcp_get_le32(value) : 0;
  QMCP_LOG("eof.size= %d\n", size);
  if (session->upgrade_buf && session->upgrade_filled > 0) {
    session->upgrade_end_flag = 1;
    session->upgrade_full = 1;
    session->upgrade_end_size = size;
  } else if (session->upgrade_buf) {
    // An image that ended on a chunk boundary leaves nothing to post; the
    // service pass completes it once the last chunk has been answered.
    session->upgrade_end_flag = 1;
    session->upgrade_end_size = size;
  }
  return 0;
}

int walk_upgrading(QMConnection *, const uint8_t *, int, uint8_t *reply, int *reply_type) {
  uint8_t one[4];
  qmcp_put_le32(one, 1);
  *reply_type = QMCP_TLV_UPGRADING;
  return packetIOCtrl(QMCP_TLV_UPGRADING, one, sizeof one, reply);
}

const TlvRoute kUpgradeRoutes[] = {
    {QMCP_TLV_CHUNK_HEADER, -1, walk_chunk_header},
    {QMCP_TLV_CHUNK_DATA, -1, walk_chunk_data},
    {QMCP_TLV_FIRMWARE_END, -1, walk_firmware_end},
};

const TlvRoute kNotLoggedInRoutes[] = {
    {QMCP_TLV_VERSION, 4, walk_version_info},
    {QMCP_TLV_LOGIN, 68, QMConnectionProLogin},
};

const TlvRoute kLoggedInRoutes[] = {
    {QMCP_TLV_KEEPALIVE, -1, walk_keepalive},
    {51, -1, QMConnectionProPTZContrl},
    {433, -1, QMConnectionProWifiSearch},
    {435, -1, QMConnectionProWifiCfg},
    {QMCP_TLV_TALK_AUDIO, -1, walk_talk_audio},
    {309, -1, QMConnectionProSetNetWorkConfig},
    {331, 8, QMConnectionProTalk_Request},
    {333, 80, QMConnectionProSearchFilereq},
    {336, -1, QMConnectionProVodPlayStart_NewPlayback},
    {338, -1, QMConnectionProDownloadRecord},
    {417, -1, QMConnectionProGetNetWorkConfig},
    {425, -1, QMConnectionProSwitchOfDoor},
    {431, -1, QMConnectionProSetViewMode},
    {QMCP_TLV_CUSTOM, -1, walk_custom},
    {QMCP_TLV_CUSTOM2, -1, walk_custom},
    {449, -1, QMConnectionProResetPwd},
    {451, -1, QMConnectionProRecordCfg},
    {457, -1, QMConnectionProGetVAConfig},
    {459, -1, QMConnectionProSetVAConfig},
    {465, -1, QMConnectionProUpData},
    {469, -1, QMConnectionProSend_VERSION_FIRMWAREUpData},
    {1001, -1, QMConnectionProContrlVod_NewPlayback},
    {1016, -1, QMConnectionProAlarmDevList},
    {1018, -1, QMCP_CommandLine},
};

template <size_t N>
const TlvRoute *find_route(const TlvRoute (&routes)[N], uint16_t type, int length) {
  for (const TlvRoute &r : routes)
    if (r.type == type) return (r.length < 0 || r.length == length) ? &r : nullptr;
  return nullptr;
}

// Serves one TLV by the session's mode; returns the reply length.
int dispatch_tlv(QMConnection *session, uint16_t type, const uint8_t *value, int length,
                 uint8_t *reply, int *reply_type) {
  const TlvRoute *route = nullptr;
  if (sesmgr_get_upgrade_mode()) {
    route = find_route(kUpgradeRoutes, type, length);
    if (!route) return walk_upgrading(session, value, length, reply, reply_type);
  } else if (session->logged_in == 0) {
    route = find_route(kNotLoggedInRoutes, type, length);
  } else if (session->logged_in == 1) {
    route = find_route(kLoggedInRoutes, type, length);
  }
  if (!route) return 0;
  return route->handler(session, value, length, reply, reply_type);
}

}  // namespace

int QMConnectionProHandleRecvbuf(QMConnection *session) {
  if (!session) return 0;
  uint8_t reply[QMCP_REPLY_BUF_SIZE];
  int left = session->N - 4;
  int pos = QMCP_HEADER_LEN;
  while (left > 0) {
    QMCP_LOG("last =%d, offset =%d\n", left, session->received);
    // Fewer than 4 bytes cannot hold a TLV header: the rest is trailing junk.
    if (left < QMCP_TLV_HEADER_LEN) break;
    const uint8_t *tlv = session->recvbuf + pos;
    uint16_t type = qmcp_get_le16(tlv);
    int length = qmcp_get_le16(tlv + 2);
    QMCP_LOG("type = %d, lenth =%d\n", type, length);
    left -= QMCP_TLV_HEADER_LEN;
    if (length > left) break;
    // A session that has been sent (or is about to be sent) a closing reply
    // serves nothing more; it only waits for its short time-out.
    if (!session->closing) {
      memset(reply, 0, sizeof reply);
      int reply_type = 0;
      int n = dispatch_tlv(session, type, tlv + QMCP_TLV_HEADER_LEN, length, reply, &reply_type);
      if (n > (int)sizeof reply) n = (int)sizeof reply;
      if (n > 0) qmcp_queue_reply(session, reply, n, reply_type);
    }
    left -= length;
    pos += QMCP_TLV_HEADER_LEN + length;
  }
  session->recv_state = QMCP_RECV_LENGTH;
  session->received = 0;
  session->N = 0;
  return 1;
}

// ---------------------------------------------------------------- receive step

namespace {

// What one read of the current message brought.
enum RecvRead {
  kReadNothing,  // would block: nothing came
  kReadPart,     // some bytes came, the part is not complete yet
  kReadDone,     // the part is complete (prefix: state 2; body: walked)
  kReadBroken,   // closed, failed or a length out of range: state 4
};

// The message's length prefix is in (its length word taken): what follows is
// the body, also when the last body read found nothing.
bool prefix_complete(const QMConnection *session) {
  return session->received >= 4 && session->N >= QMCP_MIN_MSG_LEN;
}

// A client that sends requests but does not read the replies is not read any
// further while its reply queue is full; TCP then holds it back.
bool replies_full(const QMConnection *session) {
  return session->reply_count >= QMCP_MAX_REPLIES;
}

// One read of the 4-byte length prefix.
RecvRead read_prefix(QMConnection *session) {
  int r = session_read(session, session->recvbuf + session->received, 4 - session->received, 0);
  if (r == 0) {
    session->recv_state = QMCP_RECV_BAD;
    return kReadBroken;
  }
  if (r < 0) return kReadNothing;
  session->received += r;
  if (session->received < 4) return kReadPart;
  uint32_t n = qmcp_get_be32(session->recvbuf);
  if (n < QMCP_MIN_MSG_LEN || n > QMCP_MAX_MSG_LEN) {
    session->recv_state = QMCP_RECV_BAD;
    return kReadBroken;
  }
  session->N = (int)n;
  QMCPupdatetimer(session);
  session->recv_state = QMCP_RECV_BODY;
  return kReadDone;
}

// One read of the body; a complete message is walked at once.
RecvRead read_body(QMConnection *session) {
  int want = session->N + 4 - session->received;
  int r = session_read(session, session->recvbuf + session->received, want, 0);
  if (r < 0) return kReadNothing;
  if (r == 0) {
    session->recv_state = QMCP_RECV_BAD;
    QMCP_LOG("%s:%d: rdlen=%d, ret=%d\n", "QMConnectionProStartChange", __LINE__, want, r);
    return kReadBroken;
  }
  session->received += r;
  if (session->received < session->N + 4) return kReadPart;
  session->recv_state = QMCP_RECV_COMPLETE;
  QMConnectionProHandleRecvbuf(session);
  return kReadDone;
}

}  // namespace

int QMConnectionProRecvStep(QMConnection *session) {
  switch (session->recv_state) {
    case QMCP_RECV_WOULDBLOCK:
      // A read that found nothing: the message goes on where it stopped
      // (the single body step leaves this state with the prefix in).
      session->recv_state = prefix_complete(session) ? QMCP_RECV_BODY : QMCP_RECV_LENGTH;
      return QMCP_STEP_STOP;
    case QMCP_RECV_COMPLETE:
      QMConnectionProHandleRecvbuf(session);
      return QMCP_STEP_GO_ON;
    case QMCP_RECV_BAD:
      return QMCP_STEP_BROKEN;
    case QMCP_RECV_LENGTH:
    case QMCP_RECV_BODY:
      break;
    default:
      session->recv_state = QMCP_RECV_BAD;
      return QMCP_STEP_BROKEN;
  }
  if (replies_full(session)) return QMCP_STEP_STOP;

  if (session->recv_state == QMCP_RECV_LENGTH) {
    switch (read_prefix(session)) {
      case kReadBroken:
        return QMCP_STEP_BROKEN;
      case kReadNothing:
        return QMCP_STEP_STOP;  // would block: back to waiting for a length
      case kReadPart:
        return QMCP_STEP_GO_ON;
      case kReadDone:
        break;  // the body follows in the same step
    }
  }
  for (;;) {
    switch (read_body(session)) {
      case kReadBroken:
        return QMCP_STEP_BROKEN;
      case kReadNothing:
      case kReadDone:
        return QMCP_STEP_GO_ON;
      case kReadPart:
        break;  // read again
    }
  }
}

namespace {

// One single step of the earlier state machine: it serves only its own part
// of the message, the length prefix or the body (state 3 belongs to the
// part that was being read), and turns a read that found nothing into
// state 3.
int single_step(QMConnection *session, bool body) {
  if (!session) return QMCP_STEP_STOP;
  if (session->recv_state == QMCP_RECV_BAD) return QMCP_STEP_BROKEN;
  const int own = body ? QMCP_RECV_BODY : QMCP_RECV_LENGTH;
  bool ours = session->recv_state == own ||
              (session->recv_state == QMCP_RECV_WOULDBLOCK && prefix_complete(session) == body);
  // Another state is not this step's: the session is left as it is.
  if (!ours || replies_full(session)) return QMCP_STEP_STOP;
  session->recv_state = own;
  RecvRead r = body ? read_body(session) : read_prefix(session);
  if (r == kReadBroken) return QMCP_STEP_BROKEN;
  if (r == kReadNothing) {
    session->recv_state = QMCP_RECV_WOULDBLOCK;
    return QMCP_STEP_STOP;
  }
  // A complete prefix does not go on with the body: that is the other step.
  return QMCP_STEP_GO_ON;
}

}  // namespace

int QMConnectionProDetect_Buffer(QMConnection *session) { return single_step(session, false); }

int QMConnectionProRead_Buffer(QMConnection *session) { return single_step(session, true); }

// ---------------------------------------------------------------- replies

int QMConnectionSendSignaling(QMConnection *session) {
  int verdict = 1;
  for (SignalingNode *node = qmcp_list_oldest(&session->reply_head); node;
       node = qmcp_list_oldest(&session->reply_head)) {
    int r = session_prewrite(session, node->data, node->len, 0);
    if (r == 0) {
      session->alive_timeout = QMCP_CLOSING_TIMEOUT;
      return 0;
    }
    if (r < 0) return -1;
    if (qmcp_is_closing_code(node->type)) {
      session->alive_timeout = QMCP_CLOSING_TIMEOUT;
      verdict = 0;
    } else {
      verdict = 1;
    }
    QMCPupdatetimer(session);
    qmcp_list_unlink(node);
    free(node);
    session->reply_count--;
  }
  return verdict;
}

// ---------------------------------------------------------------- refusal

void session_full_process(SessionPeerInfo info) {
  uint8_t result[4];
  qmcp_put_le32(result, QMCP_RESULT_TOO_MANY_SESSIONS);
  uint8_t msg[16];
  int len = packetIOCtrl(QMCP_TLV_RESULT, result, sizeof result, msg);
  switch (qmcp_session_transport(info.type)) {
    case QMCP_TRANSPORT_TCP:
      TcpSendTimeOut(info.handle, msg, len, 0);
      break;
    case QMCP_TRANSPORT_SCT:
      udp_server_send_timeout(info.handle, msg, len, 0);
      break;
    default:
      return;
  }
  usleep(300000);
  qmcp_close_peer(&info);
}

void qmcp_close_peer(SessionPeerInfo *info) {
  switch (qmcp_session_transport(info->type)) {
    case QMCP_TRANSPORT_TCP: SockCloseLocate(&info->handle, __func__, __LINE__); break;
    case QMCP_TRANSPORT_SCT: udp_server_close_client(&info->handle); break;
    default: break;
  }
}
