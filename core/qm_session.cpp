// Session manager: the one list of client sessions, its lock, the service
// thread that serves every session, session records and their release.

#include "core/qm_session.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/kstn_device.h"
#include "core/qm_c2c.h"
#include "core/qm_handlers.h"
#include "core/qm_session_priv.h"
#include "core/qm_sharebuffer.h"
#include "core/qm_talkqueue.h"
#include "core/qm_udpserver.h"

namespace {

// The manager lock. It lives beside the record and is never destroyed: a
// host-channel call may still be waiting on it while the manager is torn
// down, and must then wake up, see that no manager exists and return.
pthread_mutex_t g_sesmgr_mutex = PTHREAD_MUTEX_INITIALIZER;

// The one manager record; its fields are reset by op 1.
SessionManager g_sesmgr;

// Upgrade state beside the manager: creating the manager does not reset it,
// and its destruction ends only a client's upgrade, with the upgrading
// session. Guarded by the manager lock.
int g_upgrade_id;
uint8_t g_upgrade_mode;

const int kPassSleepMs = 120;

void list_init(SignalingNode *head) {
  head->next = head;
  head->prev = head;
}

void session_list_init(QMConnection *head) {
  head->next = head;
  head->prev = head;
}

}  // namespace

// ---------------------------------------------------------------- singleton

int sesmgr_instance(int op, void *param, SessionManager **out) {
  SessionManager *m = &g_sesmgr;
  switch (op) {
    case QM_OP_CREATE: {
      if (!out) return 0;
      const SessionManagerParam *p = static_cast<const SessionManagerParam *>(param);
      pthread_mutex_lock(&g_sesmgr_mutex);
      if (m->created.load()) {
        pthread_mutex_unlock(&g_sesmgr_mutex);
        return 0;
      }
      memset(&m->head, 0, sizeof m->head);
      session_list_init(&m->head);
      list_init(&m->head.reply_head);
      list_init(&m->head.custom_head);
      memset(m->gid, 0, sizeof m->gid);
      if (p && p->gid) strncpy(m->gid, p->gid, 32);
      m->worker.stop.store(0);
      memset(m->talk_owner, 0, sizeof m->talk_owner);
      m->max_sessions = p ? p->max_sessions : 0;
      m->session_count = 0;
      m->evicting = 0;
      m->created.store(1);
      *out = m;
      pthread_mutex_unlock(&g_sesmgr_mutex);
      return 1;
    }
    case QM_OP_GET:
      if (!m->created.load()) return 0;
      if (out) *out = m;
      return 1;
    case QM_OP_DESTROY: {
      pthread_mutex_lock(&g_sesmgr_mutex);
      int existed = m->created.load() ? 1 : 0;
      m->created.store(0);
      pthread_mutex_unlock(&g_sesmgr_mutex);
      return existed;
    }
    case QM_OP_LOCK:
      pthread_mutex_lock(&g_sesmgr_mutex);
      if (!m->created.load()) {
        pthread_mutex_unlock(&g_sesmgr_mutex);
        return 0;
      }
      if (out) *out = m;
      return 1;
    case QM_OP_UNLOCK:
      pthread_mutex_unlock(&g_sesmgr_mutex);
      return 1;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- upgrade state

uint8_t sesmgr_get_upgrade_mode(void) { return g_upgrade_mode; }
int sesmgr_get_upgrade_id(void) { return g_upgrade_id; }
void sesmgr_set_upgrade(int connection_id, uint8_t mode) {
  g_upgrade_id = connection_id;
  g_upgrade_mode = mode;
}

// A session that goes away while it runs the upgrade ends it: the mode goes
// off, so that every other session is served again, and the device abandons
// the image. An upgrade whose outcome the device was already told is not
// abandoned a second time. The caller holds the manager lock.
static void end_upgrade_of(const QMConnection *session) {
  if (!g_upgrade_mode || session->connection_id != g_upgrade_id) return;
  g_upgrade_id = 0;
  g_upgrade_mode = 0;
  if (session->upgrade_done) return;
  // A chunk the C2C worker is handing to the device goes first, and none
  // queued behind it follows: the device must see nothing of the image
  // after it was told to abandon it.
  CallToCom_Settle(session->connection_id);
  KSTN_DeviceUpDate_Callback(4, nullptr, session->upgrade_end_size);
}

// ---------------------------------------------------------------- queues

int qmcp_is_closing_code(int code) {
  switch (code) {
    case 2:
    case 8:
    case 9:
    case 10:
    case 17:
    case 21:
    case 468:
      return 1;
    default:
      return 0;
  }
}

SignalingNode *CreateNode(const void *msg, int len, int type) {
  if (len < 0) return nullptr;
  SignalingNode *node =
      static_cast<SignalingNode *>(calloc(1, sizeof(SignalingNode) + (size_t)len));
  if (!node) return nullptr;
  node->data = reinterpret_cast<uint8_t *>(node + 1);
  node->len = len;
  node->pos = 0;
  node->type = type;
  if (len > 0 && msg) memcpy(node->data, msg, (size_t)len);
  return node;
}

void qmcp_list_push_front(SignalingNode *head, SignalingNode *node) {
  node->next = head->next;
  node->prev = head;
  head->next->prev = node;
  head->next = node;
}

void qmcp_list_unlink(SignalingNode *node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

SignalingNode *qmcp_list_oldest(SignalingNode *head) {
  return head->prev != head ? head->prev : nullptr;
}

int qmcp_queue_reply(QMConnection *session, const void *msg, int len, int type) {
  SignalingNode *node = CreateNode(msg, len, type);
  if (!node) return 0;
  qmcp_list_push_front(&session->reply_head, node);
  session->reply_count++;
  if (qmcp_is_closing_code(type)) session->closing = 1;
  return 1;
}

void DestoryList(SignalingNode *head) {
  if (!head || !head->next) return;
  while (head->next != head) {
    SignalingNode *n = head->next;
    qmcp_list_unlink(n);
    free(n);
  }
}

// For a head allocated on its own; the heads inside a session are not.
void DestorySendSignalingList(SignalingNode *head) {
  if (!head) return;
  DestoryList(head);
  free(head);
}

// ---------------------------------------------------------------- sessions

QMConnection *session_create(SessionPeerInfo info) {
  QMConnection *s = static_cast<QMConnection *>(calloc(1, sizeof(QMConnection)));
  if (!s) return nullptr;
  s->type = info.type;
  memcpy(s->ip, info.ip, sizeof s->ip - 1);
  s->ip[sizeof s->ip - 1] = '\0';
  s->port = info.port;
  s->handle = info.handle;
  list_init(&s->reply_head);
  list_init(&s->custom_head);
  s->recv_state = QMCP_RECV_LENGTH;
  s->alive_timeout = QMCP_CREATE_TIMEOUT;
  getsystimeofday(&s->last_alive);
  s->created_sec = (long)s->last_alive.tv_sec;
  return s;
}

void session_free(QMConnection *session) {
  if (!session) return;
  free(session->upgrade_buf);
  free(session);
}

static void session_close_transport(QMConnection *session) {
  switch (qmcp_session_transport(session->type)) {
    case QMCP_TRANSPORT_TCP:
      SockCloseLocate(&session->handle, __func__, __LINE__);
      session->handle = -1;
      break;
    case QMCP_TRANSPORT_SCT:
      // Closing below state 33 still delivers what is queued, then sends the
      // shutdown: a closing reply reaches the client.
      udp_server_close_client(&session->handle);
      break;
    default:
      break;
  }
}

void session_close(QMConnection *session) {
  if (!session) return;
  SessionManager *m = nullptr;
  int channel = QMConnectionTalkChannel(session);
  if (session->talk_open && sesmgr_instance(QM_OP_GET, nullptr, &m) && m)
    m->talk_owner[channel] = 0;

  free(session->remainder);
  session->remainder = nullptr;
  session->remainder_len = session->remainder_off = 0;
  free(session->download_msg);
  session->download_msg = nullptr;
  free(session->kept_msg);
  session->kept_msg = nullptr;
  session->kept_len = 0;
  // Whatever the session left in the C2C mailbox is of no use to anyone.
  if (session->connection_id) CallToCom_FreeBuf(session->connection_id);

  if (session->reply_head.next) DestoryList(&session->reply_head);
  if (session->custom_head.next) DestoryList(&session->custom_head);
  session->reply_count = 0;
  session->custom_count = 0;

  // Share buffer readers: the live video and audio positions leave their
  // slots (the last reader closes the device's stream), and a playback is
  // stopped and closed on the device and leaves its slot.
  if (session->video_pos)
    CloseSessionToShareBuf(session->video_slot, static_cast<ShareBufFrame *>(session->video_pos));
  session->video_pos = nullptr;
  if (session->audio_pos)
    CloseSessionToShareBuf(session->audio_slot, static_cast<ShareBufFrame *>(session->audio_pos));
  session->audio_pos = nullptr;
  QMConnectionReleasePlayback(session);

  if (session->talk_open) {
    // The channel's queued talk audio goes with the talk: none of it may
    // reach the device after its decoder was closed.
    DropAudioCallbackChannel(channel);
    QMCP_LOG("KSTN_AudioDecodeClose_CallBack\n");
    KSTN_AudioDecodeClose_CallBack(channel);
    QMCP_LOG("KSTN_AudioDecodeClose_CallBack end\n");
    session->talk_open = 0;
  }
  // A playback that holds no slot (the device delivers it, or it is one of
  // the older protocol) may still hold a recording.
  QMConnectionCloseRecord(session);
  if (session->download_handle) {
    QMCP_LOG("KSTN_CloseDownLoadRecord_Callback\n");
    KSTN_CloseDownLoadRecord_Callback(session->download_handle);
    QMCP_LOG("KSTN_CloseDownLoadRecord_Callback end\n");
    session->download_handle = 0;
  }
  session_close_transport(session);
}

void QMCPupdatetimer(QMConnection *session) {
  if (!session) return;
  // A closing session (time-out 5 or less) keeps its last alive time, so it
  // ends once the short time-out has run out.
  if (session->alive_timeout >= 6) getsystimeofday(&session->last_alive);
}

int QMCPtimeoutcheck(QMConnection *session) {
  if (!session) return 0;
  struct timeval now;
  getsystimeofday(&now);
  return (now.tv_sec - session->last_alive.tv_sec) <= 15 ? 1 : 0;
}

// ---------------------------------------------------------------- list walks

QMConnection *sesmgr_getsession(SessionManager *manager, int id) {
  if (!manager || id == 0) return nullptr;
  for (QMConnection *s = manager->head.next; s && s != &manager->head; s = s->next)
    if (s->connection_id == id) return s;
  return nullptr;
}

QMConnection *sesmgr_getnext(QMConnection **cursor) {
  if (!cursor || !*cursor) return nullptr;
  *cursor = (*cursor)->next;
  return *cursor;
}

int sesmgr_getconnectionnum(SessionManager *manager) {
  return manager ? manager->session_count : 0;
}

static void session_unlink(QMConnection *session) {
  session->prev->next = session->next;
  session->next->prev = session->prev;
  session->next = session->prev = nullptr;
}

void sesmgr_delsession(SessionManager *manager, QMConnection *session, QMConnection **cursor) {
  if (!manager || !session || !session->next || !session->prev || session->added_id == 0) return;
  if (cursor) *cursor = session->prev;
  session_close(session);
  manager->session_count--;
  if (session->evicted) manager->evicting--;
  session_unlink(session);
  session_free(session);
}

void QMCPdeleteconnection(SessionManager *manager, QMConnection *session, QMConnection **cursor) {
  if (!session) return;
  // A forwarded session also clears the forward flag of its video slot.
  if (session->type == SESSION_TYPE_FORWARD) CloseForwordToShareBuf(session->video_slot);
  sesmgr_delsession(manager, session, cursor);
}

// ---------------------------------------------------------------- channel mask

int getvalidchannel(uint32_t mask_hi, uint32_t mask_lo, int channel_count) {
  for (int k = 0; k < 32; ++k)
    if (mask_lo == (1u << k)) return k;
  if (channel_count > 32) {
    int high = channel_count - 32;
    for (int j = 0; j < high && j < 32; ++j)
      if (mask_hi == (1u << j)) return 32 + j;
  }
  return -1;
}

// ---------------------------------------------------------------- service thread

static void QMConnectionProStartChange(QMWorker *worker, void *arg) {
  SessionManager *m = static_cast<SessionManager *>(arg);
  QMConnection *cursor = &m->head;
  pthread_mutex_lock(&g_sesmgr_mutex);
  // The destroy flag ends the thread, and so does the manager's stop flag,
  // so that QMCPdestroy can always join it.
  while (qm_worker_should_run(worker)) {
    struct timeval now;
    getsystimeofday(&now);
    cursor = cursor->next;
    if (cursor == &m->head) {
      // The lock is free while the thread pauses: acceptors and the host data
      // channel run in between.
      if (qm_worker_wait(worker, kPassSleepMs) == QM_WORKER_END) break;
      cursor = &m->head;
      continue;
    }
    QMConnection *s = cursor;

    // The upgrade checker's report (QMUpdate_GetUpdateType) would switch the
    // upgrade mode on here; the checker does not exist yet, so it reports 0.

    bool upgrading = g_upgrade_mode && s->connection_id == g_upgrade_id;
    int steps = upgrading ? QMCP_UPGRADE_RECV_STEPS : QMCP_RECV_STEPS;
    // A session whose place went to a newer connection is closed without a
    // reply, before anything more of it is read.
    bool broken = s->evicted != 0;
    bool served = false;
    int verdict = 1;
    for (int i = 0; i < steps && !broken; ++i) {
      if (s->upgrade_full) {
        // A full chunk buffer is handed on before anything more is read.
        QMCPupdatetimer(s);
        verdict = QMConnectionMustToCheck(s, (long)now.tv_sec, (long)now.tv_usec);
        served = true;
        break;
      }
      int r = QMConnectionProRecvStep(s);
      if (r == QMCP_STEP_BROKEN) {
        broken = true;
        break;
      }
      if (r == QMCP_STEP_STOP) break;
    }
    if (!broken && !served)
      verdict = QMConnectionMustToCheck(s, (long)now.tv_sec, (long)now.tv_usec);
    if (broken || verdict == 0) {
      end_upgrade_of(s);
      QMCPdeleteconnection(m, s, &cursor);
    }
  }
  pthread_mutex_unlock(&g_sesmgr_mutex);
}

// ---------------------------------------------------------------- manager

SessionManager *sesmgr_create(int max_sessions, const char *gid) {
  SessionManagerParam p = {max_sessions, gid};
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_CREATE, &p, &m)) return nullptr;
  return m;
}

SessionManager *QMCPcreate(int max_sessions, const char *gid) {
  SessionManager *m = sesmgr_create(max_sessions, gid);
  if (!m) return nullptr;
  QMWorkerConfig config = {"QMConnectionProStartChange", &g_sesmgr_mutex, getdestroystatue, 0};
  if (!qm_worker_start(&m->worker, &config, QMConnectionProStartChange, m)) {
    QMCP_LOG("%s:%d: Create thread error!\n", __func__, __LINE__);
    sesmgr_instance(QM_OP_DESTROY, nullptr, nullptr);
    return nullptr;
  }
  return m;
}

int QMCPstop(void) {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_GET, nullptr, &m)) return 0;
  qm_worker_stop(&m->worker);
  return 1;
}

int sesmgr_stopping(const SessionManager *manager) {
  return manager && manager->worker.stop.load(std::memory_order_acquire) ? 1 : 0;
}

void sesmgr_destroy(SessionManager *manager) {
  if (!manager) return;
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return;
  QMCP_LOG("%s:%d: session count %d\n", "sesmgr_destroy", __LINE__, m->session_count);
  while (m->head.next != &m->head) {
    QMConnection *s = m->head.next;
    // A core torn down in the middle of an upgrade ends it as the loss of
    // the upgrading session does: left on, the mode would outlive the core
    // and turn away every client of the next one.
    end_upgrade_of(s);
    session_close(s);
    session_unlink(s);
    session_free(s);
    m->session_count--;
  }
  int remain = m->session_count;
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  QMCP_LOG("%s:%d: session remain %d\n", "sesmgr_destroy", __LINE__, remain);
}

void QMCPdestroy(void) {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_GET, nullptr, &m)) return;
  if (!sesmgr_stopping(m)) return;
  qm_worker_join(&m->worker);
  sesmgr_destroy(m);
  sesmgr_instance(QM_OP_DESTROY, nullptr, nullptr);
}

// ---------------------------------------------------------------- poll

int sesmgr_poll(int timeout_ms) {
  int tries = timeout_ms / 100;
  SessionManager *m = nullptr;
  for (int round = 0;; ++round) {
    if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return 0;
    for (QMConnection *s = m->head.next; s != &m->head; s = s->next) {
      if (s->logged_in == 1 && !s->reported) {
        s->reported = 1;
        int id = s->connection_id;
        sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
        return id;
      }
    }
    sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
    if (round >= tries) return 0;
    usleep(90000);
  }
}

// ---------------------------------------------------------------- test hook

int sesmgr_test_set_logged_in(int id, uint8_t value) {
  SessionManager *m = nullptr;
  if (!sesmgr_instance(QM_OP_LOCK, nullptr, &m)) return 0;
  QMConnection *s = sesmgr_getsession(m, id);
  if (s) s->logged_in = value;
  sesmgr_instance(QM_OP_UNLOCK, nullptr, nullptr);
  return s ? 1 : 0;
}
