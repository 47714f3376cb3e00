#ifndef CORE_QM_SESSION_H
#define CORE_QM_SESSION_H

// Session manager, session records, session I/O, admission and the host data
// channel. Every session, whatever its transport, speaks the same client
// protocol; only the I/O calls differ by transport type.

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>

#include "QMBase/qm_export.h"
#include "QMBase/qm_singleton.h"
#include "QMBase/qm_socket.h"
#include "QMBase/qm_worker.h"

QM_EXTERN_C_BEGIN

enum {
  SESSION_TYPE_TCP = 13,
  SESSION_TYPE_SCT = 14,
  SESSION_TYPE_FORWARD = 15,
};

typedef struct SessionPeerInfo {
  int type;
  char ip[16];
  int port;
  int handle;  // socket descriptor (13, 15) or SCT socket ID (14)
} SessionPeerInfo;

typedef struct SessionManager SessionManager;
typedef struct QMConnection QMConnection;

// Sizes and limits of a session.
enum {
  QMCP_RECVBUF_SIZE = 4096,
  QMCP_MIN_MSG_LEN = 8,     // smallest accepted length word
  QMCP_MAX_MSG_LEN = 4092,  // largest: the message fills the receive buffer
  QMCP_REPLY_BUF_SIZE = 1500,
  QMCP_MAX_REPLIES = 50,  // reply nodes a session queues at most
  QMCP_MAX_CUSTOM = 20,   // host-channel messages a session keeps at most
  QMCP_RECV_STEPS = 20,   // receive steps per session and pass
  QMCP_UPGRADE_RECV_STEPS = 200,
  QMCP_CREATE_TIMEOUT = 30,  // seconds: alive time-out at creation, and the
                             // time a session has to log in
  QMCP_CLOSING_TIMEOUT = 3,  // seconds left after a closing reply or a failed write
  QMCP_UPGRADE_CHUNK = 204800,
  QMCP_TALK_CHANNELS = 64,
};

// Receive states.
enum {
  QMCP_RECV_LENGTH = 1,
  QMCP_RECV_BODY = 2,
  QMCP_RECV_WOULDBLOCK = 3,
  QMCP_RECV_BAD = 4,
  QMCP_RECV_COMPLETE = 5,
};

// Outcomes of one receive step.
enum {
  QMCP_STEP_BROKEN = -1,  // delete the session without its service pass
  QMCP_STEP_STOP = 0,     // stop reading this session in this pass
  QMCP_STEP_GO_ON = 1,
};

// Work states of a session.
enum {
  QMCP_WORK_NONE = 0,
  QMCP_WORK_PLAYBACK = 1,
  QMCP_WORK_FILELIST = 2,
  QMCP_WORK_DOWNLOAD = 3,
  QMCP_WORK_UPGRADE = 4,
  QMCP_WORK_LIVE_VIDEO = 256,
  QMCP_WORK_LIVE_VIDEO_AUDIO = 272,
};

// Node codes: replies made by the host data channel carry 1; ordinary replies
// 0 or 255; after a node with a closing code has been written the session ends.
enum { QMCP_NODE_HOSTCHANNEL = 1, QMCP_NODE_ORDINARY = 255 };
int qmcp_is_closing_code(int code);

// One node of a reply queue or a custom queue, allocated in one block with
// the message behind it.
typedef struct SignalingNode {
  uint8_t *data;
  int len;
  int pos;   // read position (custom queue)
  int type;  // node code
  struct SignalingNode *next;
  struct SignalingNode *prev;
} SignalingNode;

// One client session. Owned by the manager's list from sesmgr_addsession
// until it is deleted; every field is guarded by the manager lock.
struct QMConnection {
  QMConnection *next;
  QMConnection *prev;
  uint8_t logged_in;  // 1 after a successful login
  uint8_t talk_open;  // 1 while this session holds the talk of its channel
  int video_slot;
  int audio_slot;  // modulo 64: the session's audio channel
  uint8_t paused;
  uint8_t stream_mode;
  uint8_t search_pending;
  uint8_t reported;  // reported once by sesmgr_poll
  uint8_t closed_by_host;
  char ip[16];
  uint8_t recvbuf[QMCP_RECVBUF_SIZE];
  uint8_t *remainder;  // unsent rest of the last partly written message
  uint8_t *download_msg;
  int handle;
  int type;
  struct timeval last_alive;
  int connection_id;
  void *video_pos;  // reader positions in the share buffer
  void *audio_pos;
  int data_type;
  int skip_count;
  int skip_time;
  int port;
  int added_id;  // connection ID given when linked; 0 never linked
  int received;  // bytes of the current message, prefix included
  int left;
  int N;  // length word of the current message
  int last_live_frame;
  int remainder_len;
  int remainder_off;
  int skip_state;
  int playback_handle;
  int window_start;
  int64_t video_send_time;
  int64_t audio_send_time;
  int byte_total;
  int work_state;
  int recv_state;
  SignalingNode reply_head;   // replies: linked at the front, sent from the back
  SignalingNode custom_head;  // host-channel messages, same order
  int reply_count;
  int custom_count;
  int alive_timeout;  // seconds
  int download_handle;
  int download_msg_len;
  int download_bytes;
  int upgrade_full;
  uint8_t *upgrade_buf;
  int upgrade_filled;
  int upgrade_awaiting;
  int upgrade_end_size;
  int upgrade_end_flag;
  void *playback_pos;
  int window_end;
  uint8_t playback_slot;
  uint8_t playback_mode;
  uint8_t stream_selection;
  // Set once a reply with a closing code has been queued: the session then
  // serves no further request and only waits for its short time-out.
  uint8_t closing;
  // Monotonic second of creation: a session that has not logged in within
  // QMCP_CREATE_TIMEOUT of it is closed, whatever else happens.
  long created_sec;
  // The last firmware chunk header (TLV 455) of an upgrading session.
  uint8_t upgrade_header[12];
  // Playback: bound while playback_slot and playback_pos are this session's
  // (the slot number 0 names a slot too); open once the device opened it.
  uint8_t playback_bound;
  uint8_t playback_open;
  // A search result or an upgrade acknowledgement that could not be written
  // yet, kept for the next pass of the work state it belongs to.
  uint8_t *kept_msg;
  int kept_len;
  int kept_work;
  // Client-driven upgrade: the size announced at the start, the bytes of the
  // chunk in the mailbox, the bytes the device accepted, whether a chunk was
  // refused, and whether the device has been told the outcome (3 or 4).
  int upgrade_size;
  int upgrade_posted;
  int upgrade_accepted;
  uint8_t upgrade_failed;
  uint8_t upgrade_done;
  // Set by admission when the manager was full and a new connection took
  // this session's place (it had not logged in): the service thread deletes
  // it in its next pass without reading it or replying.
  uint8_t evicted;
  // Set by the relay link on every session it opens (forwarded TCP and SCT
  // alike): such a session carries the relay's address, not its client's,
  // so failed logins are never counted against that address.
  uint8_t relayed;
  // The older playback protocol: open while playback_handle is a recording
  // the device opened with KSTN_RecordOpen_CallBack (paused is its pause).
  // Its speed step (+n: doubled n times, -n: halved n times) and its frame
  // timing: the monotonic millisecond after which the next frame is read,
  // and, once anchored, the monotonic millisecond that the anchor frame
  // time maps to. Video frames sent, for their sequence numbers.
  uint8_t vod_open;
  uint8_t vod_anchored;
  int8_t vod_speed;
  int64_t vod_next_due;
  int64_t vod_anchor_ms;
  uint32_t vod_anchor_time;
  uint32_t vod_sequence;
};

struct SessionManager {
  QMConnection head;  // list sentinel; its connection ID 0 ends a walk
  // The service thread "QMConnectionProStartChange". It waits on the
  // manager lock; its stop flag is the manager's.
  QMWorker worker;
  char gid[33];
  int talk_owner[QMCP_TALK_CHANNELS];
  int max_sessions;
  int session_count;  // linked records, those that wait to be deleted included
  int evicting;       // linked records marked evicted, not deleted yet
  std::atomic<uint8_t> created;
};

// Singleton control with the QM_OP_* operations (QM_OP_CREATE takes a
// const SessionManagerParam*). The lock lives beside the record and is never
// destroyed, so a caller that still waits on it when the manager goes away
// wakes up safely and sees that no manager exists.
typedef struct SessionManagerParam {
  int max_sessions;
  const char *gid;
} SessionManagerParam;
int sesmgr_instance(int op, void *param, SessionManager **out);

// Manager lifecycle. QMCPcreate returns null when the manager exists already
// or its service thread could not be started (nothing is left behind then).
SessionManager *sesmgr_create(int max_sessions, const char *gid);
SessionManager *QMCPcreate(int max_sessions, const char *gid);
int QMCPstop(void);
void QMCPdestroy(void);
// 1 once QMCPstop has been called on the manager.
int sesmgr_stopping(const SessionManager *manager);
void sesmgr_destroy(SessionManager *manager);

// Walks and lookups; the caller holds the manager lock.
QMConnection *sesmgr_getsession(SessionManager *manager, int id);
QMConnection *sesmgr_getnext(QMConnection **cursor);
int sesmgr_getconnectionnum(SessionManager *manager);
void sesmgr_delsession(SessionManager *manager, QMConnection *session, QMConnection **cursor);
void QMCPdeleteconnection(SessionManager *manager, QMConnection *session, QMConnection **cursor);

// Upgrade mode and the upgrading session live beside the manager: its
// creation leaves them alone, and deleting the upgrading session (also in
// the manager's tear-down) ends the upgrade. Read and written with the
// manager lock held.
uint8_t sesmgr_get_upgrade_mode(void);
int sesmgr_get_upgrade_id(void);
void sesmgr_set_upgrade(int connection_id, uint8_t mode);

// Admission (acceptors). A full manager still takes a new session when a
// session that has not logged in can give its place up: first the oldest of
// those that already end (a refused login, a failed write), else the oldest
// of the others. That session is marked evicted and deleted by the service
// thread; until then it does not count against the limit. At most
// max_sessions evicted records wait for the service thread at a time.
QMConnection *session_create(SessionPeerInfo info);
// 1 when a new session would be taken now.
int sesmgr_can_add_session(SessionManager *manager);
// Links the session (evicting one as above when the manager is full) and
// sends it the GID notice; returns 1 when linked, 0 when it was refused
// (the caller then closes it with session_close and frees it with
// session_free).
int sesmgr_addsession(SessionManager *manager, QMConnection *session);
int sesmgr_gidnotify(SessionManager *manager, QMConnection *session);
void session_full_process(SessionPeerInfo info);
// What every acceptor does with a new connection: a session of the manager
// (1), or the too-many-sessions reply and the close (0) when the manager is
// full or refuses it; -1 when no session record could be made (the
// connection is closed without a reply).
int sesmgr_admit(SessionManager *manager, SessionPeerInfo info);
// Closes the connection of a peer that has no session record.
void qmcp_close_peer(SessionPeerInfo *info);
void session_close(QMConnection *session);
void session_free(QMConnection *session);

// Session timers.
void QMCPupdatetimer(QMConnection *session);
int QMCPtimeoutcheck(QMConnection *session);

// Queues.
SignalingNode *CreateNode(const void *msg, int len, int type);
void DestoryList(SignalingNode *head);
void DestorySendSignalingList(SignalingNode *head);
void qmcp_list_push_front(SignalingNode *head, SignalingNode *node);
void qmcp_list_unlink(SignalingNode *node);
SignalingNode *qmcp_list_oldest(SignalingNode *head);
// Queues a copy of one reply message with its node code; a closing code also
// marks the session closing. Returns 1 when queued, 0 without memory.
int qmcp_queue_reply(QMConnection *session, const void *msg, int len, int type);

// Channel of a stream request from the two channel masks; -1 when they name
// no single valid channel.
int getvalidchannel(uint32_t mask_hi, uint32_t mask_lo, int channel_count);

// Session I/O. Writes never block: what does not fit stays as the session's
// single remainder, which goes out before anything else.
int session_read(QMConnection *session, void *buf, int size, int ms);
int session_write(QMConnection *session, const void *data, int len, int ms);
int session_prewrite(QMConnection *session, const void *msg, int len, int ms);
int session_afterwrite(QMConnection *session);
int session_discretesend(QMConnection *session, const DiscreteBuf *pieces, int count);
int session_getsendbuffnums(QMConnection *session);

// Receiving and dispatch (service thread, manager lock held).
int QMConnectionProRecvStep(QMConnection *session);
int QMConnectionProHandleRecvbuf(QMConnection *session);
// The two single steps of the earlier form of the receive state machine,
// kept for embedding applications that drive a session's reading
// themselves (manager lock held). Each serves only its own state and
// returns an outcome of QMConnectionProRecvStep:
// - QMConnectionProDetect_Buffer, the length state (1, or 3 while the
//   prefix is not complete): one read of the length prefix; a complete,
//   valid prefix gives state 2 and go on without reading the body; nothing
//   to read gives state 3 and stop reading.
// - QMConnectionProRead_Buffer, the body state (2, or 3 once the prefix is
//   in): one read of the body; a complete message is walked (state back to
//   1) and gives go on; nothing to read gives state 3 and stop reading.
// In state 3 the next receive step resumes the part of the message that
// was being read. Both give broken (state 4) for a closed or failed
// connection or a length outside 8..4092, and stop reading, with the
// session untouched, in a state that is not theirs, while the reply queue
// is full, and for a null session.
QM_EXPORT int QMConnectionProDetect_Buffer(QMConnection *session);
QM_EXPORT int QMConnectionProRead_Buffer(QMConnection *session);
int QMConnectionSendSignaling(QMConnection *session);

// Service pass of one session: 0 delete it, 1 or -1 keep it.
int QMConnectionMustToCheck(QMConnection *session, long now_sec, long now_usec);

// Host data channel (behind the kstn_ses_* / kstn_pemo_* entries).
int sesmgr_poll(int timeout_ms);
int session_recvbycom(int id, void *buf, int size, int timeout_ms);
int session_recvbypemo(int id, uint32_t *command, void *buf, int size, int timeout_ms);
// Queues data as one TLV 437 message. Returns len when queued, -1 when the
// reply queue stayed full, 0 when the manager is stopping or the session is
// unknown or detached, and -264 for data that no TLV can carry (null, length
// 0 or less, or more than 65535 bytes).
int session_sendbycom(int id, const void *data, int len, int timeout_ms);
int session_clearbufbycom(int id);
int session_checkbycom(int id, int *capacity);
int session_closebycom(int id);
int session_recvfromextlist(QMConnection *session, void *buf, int size);

// Largest data length of one host-channel message: the TLV length is 16 bits.
enum { QMCP_MAX_TLV_VALUE = 65535 };

// Test hook, not part of the library's interface: sets the logged-in byte of
// the session with that connection ID, without a login.
// Returns 1 when the session exists.
int sesmgr_test_set_logged_in(int id, uint8_t value);

QM_EXTERN_C_END

#endif
