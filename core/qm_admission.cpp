// Admission of new sessions (limit, connection ID, GID notice) and the host
// data channel through which an embedding application talks to logged-in
// clients over their own sessions.

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/qm_protocol.h"
#include "core/qm_session.h"
#include "core/qm_session_priv.h"
#include "core/qm_sharebuffer.h"

namespace {

// Connection IDs count from 1 when the library is loaded and are never reset,
// not even when the manager is destroyed and created again, so an ID that a
// host still holds can never name a newer session. Guarded by the manager
// lock.
int g_next_connection_id = 1;

const useconds_t kReadRetryUs = 90000;
const useconds_t kWriteRetryUs = 40000;
// Waiting for evicted records to be deleted: the service thread's pass comes
// at least every 120 ms; a little more than 4 of them.
const useconds_t kPlaceRetryUs = 20000;
const int kPlaceAttempts = 30;

// Takes the manager lock; null (and no lock held) without a manager.
SessionManager *lock_manager() {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return nullptr;
  return m;
}

void unlock_manager() { sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr); }

// The session of a host-channel call, or null when it is unknown or detached.
QMConnection *channel_session(SessionManager *m, int id) {
  QMConnection *s = sesmgr_getsession(m, id);
  return (s && !s->closed_by_host) ? s : nullptr;
}

// A session that ends anyway within seconds: a closing reply was queued (a
// refused login) or a write failed (a closing time-out: 5 s or less).
bool session_ending(const QMConnection *s) {
  return s->closing || s->alive_timeout <= 5;
}

// Results of find_place.
enum { kPlaceNone = 0, kPlaceFound = 1, kPlaceLater = -1 };

// Whether a new session may be linked now; when the manager is full, *victim
// is the session that gives its place up. The caller holds the lock.
//
// Sixteen connections that never log in would otherwise hold every place
// for their whole login time, and a client guessing passwords fills them
// with sessions that wait out their closing time: only logged-in sessions
// keep their places against newcomers. The evicted records hold their
// sockets until the service thread's next pass; at most max_sessions of
// them wait at a time (kPlaceLater), so that a burst of connections between
// two passes cannot pile them up.
int find_place(SessionManager *m, QMConnection **victim) {
  *victim = nullptr;
  if (m->session_count - m->evicting < m->max_sessions) return kPlaceFound;
  QMConnection *idle = nullptr;
  // New sessions are linked at the front: the walk from the back meets the
  // oldest first.
  for (QMConnection *s = m->head.prev; s != &m->head; s = s->prev) {
    if (s->evicted || s->logged_in == 1) continue;
    if (session_ending(s)) {
      *victim = s;
      break;
    }
    if (!idle) idle = s;
  }
  if (!*victim) *victim = idle;
  if (!*victim) return kPlaceNone;
  if (m->evicting >= m->max_sessions) {
    *victim = nullptr;
    return kPlaceLater;
  }
  return kPlaceFound;
}

}  // namespace

// ---------------------------------------------------------------- admission

int sesmgr_admit(SessionManager *manager, SessionPeerInfo info) {
  if (!sesmgr_can_add_session(manager)) {
    session_full_process(info);
    return 0;
  }
  QMConnection *session = session_create(info);
  if (!session) {
    qmcp_close_peer(&info);
    return -1;
  }
  // The manager checks its limit again under its own lock. A session refused
  // there (another acceptor took the last place, or the manager is going
  // away) is released here rather than leaked; its connection is taken out
  // of the record first and gets the same reply as any refused connection.
  if (!sesmgr_addsession(manager, session)) {
    session->handle = 0;
    session_close(session);
    session_free(session);
    session_full_process(info);
    return 0;
  }
  return 1;
}

int sesmgr_can_add_session(SessionManager *manager) {
  if (!manager) return 0;
  SessionManager *m = lock_manager();
  if (!m) return 0;
  QMConnection *victim = nullptr;
  int ok = find_place(m, &victim) != kPlaceNone ? 1 : 0;
  unlock_manager();
  return ok;
}

int sesmgr_gidnotify(SessionManager *manager, QMConnection *session) {
  if (!manager || !session) return 0;
  uint8_t msg[44];
  memcpy(msg, GIDNOTIFYHEADER, sizeof GIDNOTIFYHEADER);
  memset(msg + 12, 0, 32);
  memcpy(msg + 12, manager->gid, strnlen(manager->gid, 32));
  int r = session_prewrite(session, msg, (int)sizeof msg, 0);
  // A socket that cannot take the notice right now keeps it as the unsent
  // remainder, which the service pass writes before anything else.
  if (r < 0 && qmcp_session_keep_remainder(session, msg, (int)sizeof msg)) return 1;
  return r;
}

int sesmgr_addsession(SessionManager *manager, QMConnection *session) {
  if (!manager || !session) return 0;
  // The limit is checked under the same lock as the add, so acceptors that
  // add at the same moment can never overshoot it. While the evicted records
  // are at their bound the acceptor waits for the service thread's next pass
  // to delete them; the kernel's accept queue holds further connections
  // meanwhile.
  SessionManager *m = nullptr;
  QMConnection *victim = nullptr;
  for (int attempt = 1;; ++attempt) {
    m = lock_manager();
    if (!m) return 0;
    int place = m == manager ? find_place(m, &victim) : kPlaceNone;
    if (place == kPlaceFound) break;
    unlock_manager();
    if (place == kPlaceNone || attempt >= kPlaceAttempts || sesmgr_stopping(m) ||
        getdestroystatue())
      return 0;
    usleep(kPlaceRetryUs);
  }
  if (victim) {
    victim->evicted = 1;
    m->evicting++;
    QMCP_LOG("%s:%d: connectionID=%d not logged in, its place goes to a new connection\n",
             "sesmgr_addsession", __LINE__, victim->connection_id);
  }
  session->next = m->head.next;
  session->prev = &m->head;
  m->head.next->prev = session;
  m->head.next = session;
  session->connection_id = g_next_connection_id;
  session->added_id = g_next_connection_id;
  g_next_connection_id = g_next_connection_id == INT_MAX ? 1 : g_next_connection_id + 1;
  m->session_count++;
  session->received = 0;
  session->left = 0;
  // Still under the lock: the notice is the first thing the client receives,
  // and the service thread cannot serve or delete the session before.
  sesmgr_gidnotify(m, session);
  unlock_manager();
  return 1;
}

// ---------------------------------------------------------------- host channel

int session_recvfromextlist(QMConnection *session, void *buf, int size) {
  if (!session || !buf || size <= 0) return -1;
  SignalingNode *msg = qmcp_list_oldest(&session->custom_head);
  if (!msg) return -1;
  int n = msg->len - msg->pos;
  if (n > size) n = size;
  memcpy(buf, msg->data + msg->pos, (size_t)n);
  msg->pos += n;
  if (msg->pos >= msg->len) {
    qmcp_list_unlink(msg);
    free(msg);
    session->custom_count--;
  }
  return n;
}

int session_recvbycom(int id, void *buf, int size, int timeout_ms) {
  if (!buf || size <= 0) return KSTN_ERR_ARGUMENT;
  int tries = timeout_ms / 100;
  int attempts = tries > 1 ? tries : 1;
  int r = -1;
  for (int i = 0; i < attempts; ++i) {
    SessionManager *m = lock_manager();
    if (!m) return 0;
    if (sesmgr_stopping(m)) {
      unlock_manager();
      return 0;
    }
    QMConnection *s = channel_session(m, id);
    if (!s) {
      unlock_manager();
      return 0;
    }
    r = session_recvfromextlist(s, buf, size);
    unlock_manager();
    if (r > 0) return r;
    if (tries >= 1) usleep(kReadRetryUs);
  }
  return r;
}

int session_recvbypemo(int id, uint32_t *command, void *buf, int size, int timeout_ms) {
  if (!command || !buf || size <= 0) return KSTN_ERR_ARGUMENT;
  int tries = timeout_ms / 100;
  if (tries < 0) tries = 0;
  for (int i = 0; i <= tries; ++i) {
    if (i > 0) usleep(kReadRetryUs);
    SessionManager *m = lock_manager();
    if (!m) return 0;
    QMConnection *s = channel_session(m, id);
    if (!s) {
      unlock_manager();
      return 0;
    }
    SignalingNode *msg = qmcp_list_oldest(&s->custom_head);
    // A message too short for its 4-byte command word carries no command:
    // it is dropped.
    while (msg && msg->len < 4) {
      qmcp_list_unlink(msg);
      free(msg);
      s->custom_count--;
      msg = qmcp_list_oldest(&s->custom_head);
    }
    if (msg) {
      *command = qmcp_get_le32(msg->data);
      int n = msg->len - 4;
      if (n > size) n = size;
      memcpy(buf, msg->data + 4, (size_t)n);
      qmcp_list_unlink(msg);
      free(msg);
      s->custom_count--;
      unlock_manager();
      return n;
    }
    unlock_manager();
  }
  return -1;
}

int session_sendbycom(int id, const void *data, int len, int timeout_ms) {
  // The TLV length field holds 16 bits: a longer message cannot be framed.
  if (!data || len <= 0 || len > QMCP_MAX_TLV_VALUE) return KSTN_ERR_ARGUMENT;
  int attempts = timeout_ms / 50;
  if (attempts < 1) attempts = 1;
  SignalingNode *node = nullptr;
  for (int i = 0; i < attempts; ++i) {
    if (!node) {
      node = CreateNode(nullptr, len + 12, QMCP_NODE_HOSTCHANNEL);
      if (node) {
        qmcp_put_be32(node->data, (uint32_t)len + 8);
        memset(node->data + 4, 0, 4);
        qmcp_put_le16(node->data + 8, QMCP_TLV_CUSTOM);
        qmcp_put_le16(node->data + 10, (uint16_t)len);
        memcpy(node->data + 12, data, (size_t)len);
      }
    }
    SessionManager *m = lock_manager();
    if (!m) {
      free(node);
      return 0;
    }
    QMConnection *s = sesmgr_stopping(m) ? nullptr : channel_session(m, id);
    if (!s) {
      unlock_manager();
      free(node);
      return 0;
    }
    if (node && s->reply_count < QMCP_MAX_REPLIES) {
      qmcp_list_push_front(&s->reply_head, node);
      s->reply_count++;
      unlock_manager();
      return len;
    }
    unlock_manager();
    usleep(kWriteRetryUs);
  }
  free(node);
  return -1;
}

int session_clearbufbycom(int id) {
  SessionManager *m = lock_manager();
  if (!m) return 0;
  QMConnection *s = sesmgr_getsession(m, id);
  // The live readers move to the newest frames of their slots, the video one
  // then waiting for a key frame.
  if (s && s->video_pos) {
    ShareBufFrame *pos = static_cast<ShareBufFrame *>(s->video_pos);
    CleanShareBuf(s->video_slot, &pos);
    s->video_pos = pos;
    s->skip_state = 1;
    if (s->audio_pos) {
      pos = static_cast<ShareBufFrame *>(s->audio_pos);
      CleanShareBuf(s->audio_slot, &pos);
      s->audio_pos = pos;
    }
  }
  unlock_manager();
  return s ? 1 : 0;
}

int session_checkbycom(int id, int *capacity) {
  SessionManager *m = lock_manager();
  if (!m) return 0;
  QMConnection *s = sesmgr_getsession(m, id);
  if (!s) {
    unlock_manager();
    return 0;
  }
  // A reader of a slot below 64 reports its slot's capacity; live readers
  // and sessions without one report -1.
  if (capacity)
    *capacity = (s->video_pos && s->video_slot < 64) ? GetSharebufCap(s->video_slot) : -1;
  int r = s->remainder ? -1 : 1;
  unlock_manager();
  return r;
}

int session_closebycom(int id) {
  SessionManager *m = lock_manager();
  if (!m) return 1;
  QMConnection *s = sesmgr_getsession(m, id);
  if (s) s->closed_by_host = 1;
  unlock_manager();
  return 1;
}
