// Service pass of one session: what a session is sent on its own once per
// pass of the service thread, after its receive steps: time-outs, the share
// buffer's reader policy, the unsent remainder, the upgrade's chunk posts,
// the queued replies, and then by work state live frames, playback frames,
// the search result, download data or upgrade acknowledgements, each within
// a fixed budget per pass.
//
// A write that would block ends the pass for the session; what was not
// written stays where it was (reader positions, reply nodes, the kept
// message) and is tried again in the next pass.

#include <stdlib.h>
#include <string.h>

#include "core/kstn_device.h"
#include "core/qm_c2c.h"
#include "core/qm_handlers.h"
#include "core/qm_messages.h"
#include "core/qm_protocol.h"
#include "core/qm_session.h"
#include "core/qm_session_priv.h"
#include "core/qm_sharebuffer.h"

namespace {

const int kAudioBudget = 30;
const int kVideoBudget = 20;
const int kPlaybackBudget = 30;
const int kDownloadBudget = 20;
const int kDownloadChunk = 1472;
const int kDownloadMsgSize = 1500;
const int64_t kStallUs = 2000000;  // a live stream that sent nothing for 2 s
const int kSkipForgetSeconds = 16;
const int kKeepAliveSeconds = 3;
const int kFrameFailTimeout = 1;

ShareBufFrame *as_frame(void *p) { return static_cast<ShareBufFrame *>(p); }

void drop_kept(QMConnection *session) {
  free(session->kept_msg);
  session->kept_msg = nullptr;
  session->kept_len = 0;
  session->kept_work = 0;
}

// Keeps a whole message that could not be written for the next pass of the
// given work state. Takes msg (malloc'ed); 1, or 0 when it was freed instead.
int keep(QMConnection *session, uint8_t *msg, int len, int work) {
  drop_kept(session);
  session->kept_msg = msg;
  session->kept_len = len;
  session->kept_work = work;
  return 1;
}

// Writes the kept message of the given work state: 1 written (or none kept),
// -1 not yet, 0 the connection failed. A message kept for another work state
// is stale and dropped.
int write_kept(QMConnection *session, int work) {
  if (!session->kept_msg) return 1;
  if (session->kept_work != work) {
    drop_kept(session);
    return 1;
  }
  int r = session_prewrite(session, session->kept_msg, session->kept_len, 0);
  if (r == 0) {
    drop_kept(session);
    return 0;
  }
  if (r < 0) return -1;
  drop_kept(session);
  return 1;
}

void skip_count_rule(QMConnection *session, long s) {
  if (session->skip_count != 0 && session->skip_state == 0 &&
      s - session->skip_time > kSkipForgetSeconds)
    session->skip_count = 0;
}

// The share buffer's reader policy. It applies to every session that holds a
// live reader, whatever it sends now: a reader that stopped moving (its
// session searches, downloads or plays back) would otherwise hold the
// channel's oldest frames for every other reader.
void reader_policy(QMConnection *session, long s, int64_t now_us) {
  if (session->audio_pos) {
    int state = 0;
    int when = 0;
    ShareBufFrame *pos = as_frame(session->audio_pos);
    skippingprocess(session->audio_slot, &pos, &session->skip_count, &state, &when);
    session->audio_pos = pos;
    if (session->skip_state == 1) {
      session->audio_send_time = now_us;
    } else if (session->audio_send_time + kStallUs < now_us) {
      CleanShareBuf(session->audio_slot, &pos);
      session->audio_pos = pos;
      session->audio_send_time = now_us;
    }
  }
  if (session->video_pos) {
    ShareBufFrame *pos = as_frame(session->video_pos);
    skippingprocess(session->video_slot, &pos, &session->skip_count, &session->skip_state,
                    &session->skip_time);
    if (session->skip_state == 0 && session->video_send_time + kStallUs < now_us) {
      skiponeframe(session->video_slot, &pos);
      session->video_send_time = now_us;
      session->skip_state = 1;
    } else if (session->skip_state == 1) {
      session->video_send_time = now_us;
    }
    session->video_pos = pos;
  }
  skip_count_rule(session, s);
}

void post_chunk(QMConnection *session, long s) {
  if (!session->upgrade_full || session->upgrade_awaiting || !session->upgrade_buf ||
      session->upgrade_done)
    return;
  if (session->upgrade_filled <= 0) return;
  if (C2C_PutReq(session->upgrade_buf, session->upgrade_filled, C2C_TYPE_FIRMWARE,
                 session->connection_id, (int)s)) {
    session->upgrade_posted = session->upgrade_filled;
    session->upgrade_awaiting = 1;
    session->upgrade_filled = 0;
    session->upgrade_full = 0;
  }
}

// Tells the device how the upgrade ended: complete (3) only when every chunk
// was accepted and the bytes agree with both sizes the client gave; else 4.
void finish_upgrade(QMConnection *session) {
  if (session->upgrade_done) return;
  bool ok = !session->upgrade_failed && session->upgrade_accepted == session->upgrade_end_size &&
            session->upgrade_end_size == session->upgrade_size;
  if (!ok)
    QMCP_LOG("%s:%d: upgrade incomplete: accepted=%d end=%d size=%d failed=%d\n",
             "QMConnectionSendUpDateResult", __LINE__, session->upgrade_accepted,
             session->upgrade_end_size, session->upgrade_size, session->upgrade_failed);
  KSTN_DeviceUpDate_Callback(ok ? 3 : 4, nullptr, session->upgrade_end_size);
  session->upgrade_done = 1;
}

enum LiveWrite { kFrameWritten, kFrameNone, kFrameWait, kFrameFailed };

// Writes the live frame at *pos and moves the reader past it.
LiveWrite write_live_frame(QMConnection *session, int slot, void **pos, int64_t *send_time,
                           int64_t now_us) {
  int len = 0;
  uint8_t *data = GetShareBufData(as_frame(*pos), &len);
  if (!data) return kFrameNone;
  int r = session_prewrite(session, data, len, 0);
  if (r < 0) return kFrameWait;
  if (r == 0) {
    session->alive_timeout = kFrameFailTimeout;
    QMCP_LOG("%s:%d: \n", "QMConnectionMustToCheck", __LINE__);
    return kFrameFailed;
  }
  ShareBufFrame *next = AfterUseShareBuf(slot, as_frame(*pos));
  if (next) *pos = next;
  *send_time = now_us;
  QMCPupdatetimer(session);
  return kFrameWritten;
}

// Live audio frames, at most 30.
void send_live_audio(QMConnection *session, int64_t now_us) {
  for (int i = 0; i < kAudioBudget && session->audio_pos; ++i) {
    if (write_live_frame(session, session->audio_slot, &session->audio_pos,
                         &session->audio_send_time, now_us) != kFrameWritten)
      return;
  }
}

// A live session whose stream delivers nothing still hears from the device
// every 4 seconds or so.
void keepalive_check(QMConnection *session, long s) {
  if (s - session->last_live_frame > kKeepAliveSeconds) {
    session_prewrite(session, KEEPALIVEHEADER, (int)sizeof KEEPALIVEHEADER, 0);
    session->last_live_frame = (int)s;
  }
}

// Live video frames, at most 20.
void send_live_video(QMConnection *session, long s, int64_t now_us) {
  skip_count_rule(session, s);
  if (!session->video_pos) return;
  // While the reader waits for a key frame nothing goes out but keep-alives.
  if (session->skip_state != 0) {
    keepalive_check(session, s);
    return;
  }
  for (int i = 0; i < kVideoBudget; ++i) {
    LiveWrite r = write_live_frame(session, session->video_slot, &session->video_pos,
                                   &session->video_send_time, now_us);
    if (r == kFrameNone) {
      keepalive_check(session, s);
      return;
    }
    session->last_live_frame = (int)s;
    if (r != kFrameWritten) return;
  }
}

// Playback frames, at most 30 taken (written or passed over).
void send_playback(QMConnection *session) {
  // A playback the device delivers itself holds no slot: nothing to send.
  if (!session->playback_bound || !session->playback_pos) return;
  int slot = session->playback_slot;
  for (int i = 0; i < kPlaybackBudget; ++i) {
    int len = 0;
    int kind = 0;
    uint8_t *data = GetShareBufDataOfPlayBack(as_frame(session->playback_pos), &len, &kind);
    if (!data) {
      if (GetClosePlayBackStreamValue(slot) == 1) {
        uint8_t msg[16];
        int n = packetRecordEnd((uint32_t)session->byte_total, msg);
        qmcp_queue_reply(session, msg, n, 1);
        session->work_state = QMCP_WORK_NONE;
      }
      return;
    }
    if (session->stream_selection == 2 || session->stream_selection == kind) {
      int r = session_prewrite(session, data, len, 0);
      if (r < 0) return;
      if (r == 0) {
        session->alive_timeout = kFrameFailTimeout;
        QMCP_LOG("%s:%d: \n", "QMConnectionMustToCheck", __LINE__);
        return;
      }
      QMCPupdatetimer(session);
    }
    LowerFrameSumOfPlayBack(slot);
    ShareBufFrame *next = AfterUseShareBuf(slot, as_frame(session->playback_pos));
    if (!next) return;
    session->playback_pos = next;
  }
}

}  // namespace

int QMConnectionSendFileInfo(QMConnection *session, int *failed) {
  if (!session) return -1;
  if (session->kept_msg && session->kept_work == QMCP_WORK_FILELIST) {
    int len = session->kept_len;
    int r = write_kept(session, QMCP_WORK_FILELIST);
    if (r == 0) {
      if (failed) *failed = 1;
      return -1;
    }
    QMCPupdatetimer(session);
    if (r < 0) return -1;
    session->work_state = QMCP_WORK_NONE;
    session->search_pending = 0;
    return len;
  }

  void *list = nullptr;
  int length = 0;
  if (C2C_GetRsp(&list, &length, session->connection_id) == 0) return -1;
  int records = length > 0 ? length / QMCP_FILE_INFO_LEN : 0;
  if (records > QMCP_SEARCH_MAX_RECORDS) {
    QMCP_LOG("%s:%d: %d records, only %d sent\n", "QMConnectionSendFileInfo", __LINE__, records,
             (int)QMCP_SEARCH_MAX_RECORDS);
    records = QMCP_SEARCH_MAX_RECORDS;
  }
  if (!list) records = 0;
  int size = packetSearchFileInfoSize(records);
  uint8_t *msg = static_cast<uint8_t *>(malloc((size_t)size));
  int n = 0;
  if (msg) {
    if (records > 0) QMCP_LOG("num = %d\n", records);
    n = packetSearchFileInfoSuccess(msg, size, records,
                                    records > 0 ? static_cast<_KSTN_V_FileInfo *>(list) : nullptr);
    if (records > 0) QMCP_LOG("datasize = %d  length = %d\n", n, size);
  }
  free(list);
  if (!msg || n <= 0) {
    // Without room for the result the client is told to ask again.
    free(msg);
    msg = static_cast<uint8_t *>(malloc(16));
    if (!msg) return -1;
    n = packetSearchFileInfoBusy(msg);
  }

  int r = session_prewrite(session, msg, n, 0);
  if (r == 0) {
    free(msg);
    if (failed) *failed = 1;
    return -1;
  }
  QMCPupdatetimer(session);
  if (r < 0) {
    keep(session, msg, n, QMCP_WORK_FILELIST);
    return -1;
  }
  free(msg);
  session->work_state = QMCP_WORK_NONE;
  session->search_pending = 0;
  return n;
}

int QMConnectionSendDownLoadFile(QMConnection *session, int *failed) {
  if (!session) return 0;
  if (session->download_msg) {
    int r = session_prewrite(session, session->download_msg, session->download_msg_len, 0);
    if (r < 0) return 0;
    free(session->download_msg);
    session->download_msg = nullptr;
    session->download_msg_len = 0;
    if (r == 0) {
      if (session->download_handle) {
        QMCP_LOG("KSTN_CloseDownLoadRecord_Callback\n");
        KSTN_CloseDownLoadRecord_Callback(session->download_handle);
        QMCP_LOG("KSTN_CloseDownLoadRecord_Callback end\n");
        session->download_handle = 0;
      }
      QMCP_LOG("%s:%d: \n", "QMConnectionSendDownLoadFile", __LINE__);
      if (failed) *failed = 1;
      return 0;
    }
    QMCPupdatetimer(session);
  }
  if (!session->download_handle) return 0;

  uint8_t *buf = static_cast<uint8_t *>(malloc(kDownloadMsgSize));
  if (!buf) return 0;
  for (int i = 0; i < kDownloadBudget; ++i) {
    uint32_t word = 0;
    uint32_t second = 0;
    int n = KSTN_ReadDownLoadRecord_Callback(session->download_handle, buf + QMCP_DOWNLOAD_HEAD_LEN,
                                             kDownloadChunk, &word, &second);
    if (n == 0) {
      QMCP_LOG("KSTN_CloseDownLoadRecord_Callback\n");
      KSTN_CloseDownLoadRecord_Callback(session->download_handle);
      QMCP_LOG("KSTN_CloseDownLoadRecord_Callback end\n");
      session->download_handle = 0;
      int m = packetRecordEnd((uint32_t)session->download_bytes, buf);
      // The end must reach the client even when the connection is full now.
      if (session_prewrite(session, buf, m, 0) < 0) {
        session->download_msg = buf;
        session->download_msg_len = m;
        return 0;
      }
      free(buf);
      return 0;
    }
    if (n < 0 || n > kDownloadChunk) {
      // A failed read is no end of the recording: the download is closed and
      // no end is reported; the client's close tells what was sent.
      QMCP_LOG("%s:%d: read failed ret=%d\n", "QMConnectionSendDownLoadFile", __LINE__, n);
      QMCP_LOG("KSTN_CloseDownLoadRecord_Callback\n");
      KSTN_CloseDownLoadRecord_Callback(session->download_handle);
      QMCP_LOG("KSTN_CloseDownLoadRecord_Callback end\n");
      session->download_handle = 0;
      free(buf);
      return 0;
    }
    session->download_bytes += n;
    int len = packetDownloadBuf(word, n, buf, kDownloadMsgSize);
    int r = session_prewrite(session, buf, len, 0);
    if (r > 0) {
      QMCPupdatetimer(session);
      continue;
    }
    if (r < 0) {
      session->download_msg = buf;
      session->download_msg_len = len;
      return 0;
    }
    KSTN_CloseDownLoadRecord_Callback(session->download_handle);
    session->download_handle = 0;
    QMCP_LOG("%s:%d: \n", "QMConnectionSendDownLoadFile", __LINE__);
    if (failed) *failed = 1;
    free(buf);
    return 0;
  }
  free(buf);
  return 0;
}

int QMConnectionSendUpDateResult(QMConnection *session, int *failed) {
  if (!session) return -1;
  if (session->kept_msg && session->kept_work == QMCP_WORK_UPGRADE) {
    int len = session->kept_len;
    int r = write_kept(session, QMCP_WORK_UPGRADE);
    if (r == 0) {
      if (failed) *failed = 1;
      return -1;
    }
    return r > 0 ? len : -1;
  }
  if (!session->upgrade_awaiting) return -1;

  void *response = nullptr;
  int length = 0;
  if (C2C_GetRsp(&response, &length, session->connection_id) == 0) return -1;
  int status = 0;
  if (response && length >= 1) {
    uint8_t first = static_cast<uint8_t *>(response)[0];
    if (first == 0 || first == 1) status = first;
  }
  free(response);

  uint32_t next = 0;
  session->upgrade_awaiting = 0;
  if (status == 1) {
    session->upgrade_accepted += session->upgrade_posted;
    next = QMCP_UPGRADE_CHUNK_SIZE;
  } else {
    session->upgrade_failed = 1;
  }
  session->upgrade_posted = 0;

  if (session->upgrade_end_flag) {
    finish_upgrade(session);
    return -1;
  }

  uint8_t *msg = static_cast<uint8_t *>(malloc(20));
  if (!msg) return -1;
  int n = packetUpgradeAck(next, (uint16_t)status, msg);
  int r = session_prewrite(session, msg, n, 0);
  if (r == 0) {
    free(msg);
    if (failed) *failed = 1;
    return -1;
  }
  if (r < 0) {
    keep(session, msg, n, QMCP_WORK_UPGRADE);
    return -1;
  }
  free(msg);
  return n;
}

int QMConnectionMustToCheck(QMConnection *session, long now_sec, long now_usec) {
  if (!session) return 0;
  const long s = now_sec;
  const int64_t now_us = (int64_t)now_sec * 1000000 + now_usec;

  // Time-out. Closing sessions (time-out 5 or less) end without a log line.
  long silent = s - (long)session->last_alive.tv_sec;
  if (silent > session->alive_timeout) {
    if (session->alive_timeout > 5)
      QMCP_LOG("%s:%d: now - lastalive= %d, outtime=%d\n\n", "QMConnectionMustToCheck", __LINE__,
               (int)silent, session->alive_timeout);
    return 0;
  }
  // A session gets its creation time-out to log in, however busy it keeps its
  // connection: silent or chatty, it must not hold a place of the limit.
  if (session->logged_in != 1 && s - session->created_sec > QMCP_CREATE_TIMEOUT) {
    QMCP_LOG("%s:%d: connectionID=%d no login within %d s\n", "QMConnectionMustToCheck", __LINE__,
             session->connection_id, QMCP_CREATE_TIMEOUT);
    return 0;
  }

  reader_policy(session, s, now_us);

  int r = session_afterwrite(session);
  if (r == 0) {
    session->alive_timeout = QMCP_CLOSING_TIMEOUT;
    QMCP_LOG("%s:%d: session closed!\n", "QMConnectionMustToCheck", __LINE__);
    return -1;
  }
  if (r < 0) return -1;
  QMCPupdatetimer(session);

  if (sesmgr_get_upgrade_mode()) {
    if (session->connection_id == sesmgr_get_upgrade_id())
      post_chunk(session, s);
    else
      QMConnectionSendUpDataMessage(session);
  }

  r = QMConnectionSendSignaling(session);
  if (r <= 0) return -1;

  if (session->alive_timeout <= 4) return 1;

  int failed = 0;
  switch (session->work_state) {
    case QMCP_WORK_DOWNLOAD:
      QMConnectionSendDownLoadFile(session, &failed);
      break;
    case QMCP_WORK_PLAYBACK:
      send_playback(session);
      break;
    case QMCP_WORK_FILELIST:
      QMConnectionSendFileInfo(session, &failed);
      break;
    case QMCP_WORK_UPGRADE:
      if (session->upgrade_awaiting || session->kept_msg) {
        QMConnectionSendUpDateResult(session, &failed);
      } else if (session->upgrade_end_flag && !session->upgrade_full &&
                 session->upgrade_filled == 0) {
        // The image ended on a chunk boundary: nothing is left to post.
        finish_upgrade(session);
      }
      break;
    case QMCP_WORK_LIVE_VIDEO_AUDIO:
      send_live_audio(session, now_us);
      send_live_video(session, s, now_us);
      break;
    case QMCP_WORK_LIVE_VIDEO:
      send_live_video(session, s, now_us);
      break;
    default:
      break;
  }
  if (failed) {
    session->alive_timeout = QMCP_CLOSING_TIMEOUT;
    return -1;
  }
  return 1;
}
