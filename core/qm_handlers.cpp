// Request handlers of the client protocol. They run on the session service
// thread with the manager lock held, call the device through the KSTN_*
// callbacks (which may block), change the session's state and build at most
// one reply in the walk's reply buffer.
//
// Requests are read field by field from the value the walk hands over. A
// value shorter than what a handler reads is refused without a reply; records
// handed to the device are copied into zero-filled buffers first, so the
// device never reads past the message or bytes left over from an earlier one.

#include "core/qm_handlers.h"
#include "sct/sct_api.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_device.h"
#include "core/qm_c2c.h"
#include "core/qm_login_throttle.h"
#include "core/qm_messages.h"
#include "core/qm_protocol.h"
#include "core/qm_session_priv.h"
#include "core/qm_sharebuffer.h"
#include "core/qm_talkqueue.h"

namespace {

// A new video binding starts at a key frame, and its stall clocks start now:
// a send time of 0 would make the first service pass take the binding for a
// stalled reader and skip the very key frame it waits for.
void start_live_reading(QMConnection *session) {
  session->skip_state = 1;
  int64_t now_us = 0;
  get64nowtime(&now_us);
  session->video_send_time = now_us;
  session->audio_send_time = now_us;
}

// Layout sizes of the requests read at fixed offsets.
const int kLoginLen = 68;
const int kPtzMinLen = 6;    // channel + 1 at 4, command at 5
const int kPtzLen = 12;      // the argument record at 8
const int kNetworkLen = QMCP_NETWORK_CONFIG_LEN;
const int kAvLen = QMCP_AV_CONFIG_LEN;
const int kDoorLen = 38;     // text at 4..35, bytes at 36 and 37
const int kViewLen = 12;
const int kPasswordLen = 64;
const int kWifiLen = (int)sizeof(_KSTN_V_WifiConfigRequest);
const int kControlLen = 16;  // window end at 12
const int kDownloadOpLen = 266;   // operation byte at 265
const int kDownloadLen = 269;     // bytes at 266 and 268 for the open
const int kFileNameLen = 260;     // as in _KSTN_V_FileInfo
const int kCommandMax = 255;
const int kWifiMaxEntries = 21;   // what fits in the reply buffer

// Records the device reads in full are handed over in a buffer this large,
// zero-filled behind the request: a message never holds more.
const int kRecordBufLen = QMCP_RECVBUF_SIZE;

int now_seconds() {
  struct timeval tv;
  getsystimeofday(&tv);
  return (int)tv.tv_sec;
}

SessionManager *manager() {
  SessionManager *m = nullptr;
  sesmgr_instance(QM_OP_GET, nullptr, &m);
  return m;
}

int channel_count() {
  ShareBufHeader h;
  memset(&h, 0, sizeof h);
  GetShareBufLocalInfo(&h);
  return h.initialised ? h.channels : 0;
}

// Copies a text field of at most field bytes (or what the value holds of
// it) into out, which has room for field + 1, NUL-terminated.
void copy_text(char *out, const uint8_t *value, int length, int offset, int field) {
  memset(out, 0, (size_t)field + 1);
  int n = length - offset;
  if (n <= 0) return;
  if (n > field) n = field;
  memcpy(out, value + offset, (size_t)n);
  out[field] = '\0';
}

// A zero-filled copy of a request value in a record of size bytes: what the
// value holds of it, the rest 0, so the device never reads past the value.
void copy_value(uint8_t *record, size_t size, const uint8_t *value, int length) {
  memset(record, 0, size);
  if (length > 0) memcpy(record, value, (size_t)length < size ? (size_t)length : size);
}

int result_reply(uint32_t code, uint8_t *reply, int *reply_type) {
  *reply_type = (int)code;
  return packetResultRsp(code, reply);
}

void log_line(const char *func, int line) { QMCP_LOG("%s:%d: \n", func, line); }

// An SCT session's send buffer sized for what it is about to carry; TCP
// sessions keep their socket's own.
void sct_send_buffer(QMConnection *session, int64_t bytes) {
  if (session->type != SESSION_TYPE_SCT) return;
  if (bytes > 0x7FFFFFFF) bytes = 0x7FFFFFFF;
  SCTSetOption(session->handle, SCT_OPT_SNDBUF, (int)bytes);
}

int stream_request(QMConnection *session, uint8_t *req, uint8_t *reply, int *reply_type) {
  int channels = channel_count();
  uint8_t data_type = req[65];
  if (data_type == 1) return result_reply(QMCP_RESULT_DATA_TYPE_REFUSED, reply, reply_type);

  int channel = getvalidchannel(qmcp_get_le32(req + 53), qmcp_get_le32(req + 60), channels);
  // The mask may name a channel the device does not have: that is no channel.
  if (channel < 0 || channel >= channels)
    return result_reply(QMCP_RESULT_NO_CHANNEL, reply, reply_type);
  qmcp_put_le32(req + 60, (uint32_t)channel);

  session->data_type = data_type;
  session->video_slot = channel + 64 * session->stream_mode + 128;
  session->video_pos = NewSessionBindToShareBuf(session->video_slot);
  start_live_reading(session);
  if (!session->video_pos) return result_reply(QMCP_RESULT_VIDEO_OPEN_FAILED, reply, reply_type);
  session->last_live_frame = now_seconds();

  QMCPStreamInfo info;
  memset(&info, 0, sizeof info);
  session->work_state = QMCP_WORK_LIVE_VIDEO;
  if (data_type == 2) {
    session->audio_slot = channel + 64;
    session->audio_pos = NewSessionBindToShareBuf(session->audio_slot);
    if (!session->audio_pos)
      return result_reply(QMCP_RESULT_AUDIO_OPEN_FAILED, reply, reply_type);
    session->work_state = QMCP_WORK_LIVE_VIDEO_AUDIO;
    GetAudioShareBufInfo(session->audio_slot, &info.audio);
  }

  _KSTN_V_DeviceInfo dev;
  memset(&dev, 0, sizeof dev);
  KSTN_GetDevInfo_Callback(&dev);
  info.channel = (uint8_t)channel;
  info.channel2 = (uint8_t)channel;
  info.dataType = data_type;
  info.reserved = 0;
  GetVideoShareBufInfo(session->video_slot, &info.video);
  // Two seconds of the stream: the video's bytes a second plus the audio
  // format's second word in KiB.
  sct_send_buffer(session,
                  ((int64_t)info.video.bitrate / 8 + (int64_t)info.audio.bitrate * 1024) * 2);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetLoginSuccessRspInfo(&dev, &info, reply);
}

// Sets the playback window's end from a control request.
void set_window(QMConnection *session, const uint8_t *req) {
  session->window_start = (int)qmcp_get_le32(req + 8);
  session->window_end = (int)qmcp_get_le32(req + 12);
  SetEndTime((uint32_t)session->window_end, session->playback_slot);
}

void clear_ended(QMConnection *session) {
  if (GetPlayBackTime(session->playback_slot) == 1) SetPlayBackTime(0, session->playback_slot);
}

void close_download(QMConnection *session) {
  if (!session->download_handle) return;
  QMCP_LOG("KSTN_CloseDownLoadRecord_Callback\n");
  KSTN_CloseDownLoadRecord_Callback(session->download_handle);
  QMCP_LOG("KSTN_CloseDownLoadRecord_Callback end\n");
  session->download_handle = 0;
}

}  // namespace

// ---------------------------------------------------------------- login

int QMConnectionProLogin(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                         int *reply_type) {
  if (!session || !value || length != kLoginLen) return 0;
  uint8_t req[kLoginLen];
  memcpy(req, value, sizeof req);
  session->stream_mode = req[64];
  QMCP_LOG("channel=%08x, streammode=%d, datatype=%d\n", qmcp_get_le32(req + 60), req[64],
           req[65]);

  req[32] = '\0';
  req[48] = '\0';
  // An address that keeps guessing passwords gets the same refusal as a
  // wrong password, without the device being asked. Forwarded sessions come
  // from the relay's address, which stands for every remote client: they are
  // never held back by it.
  bool guarded = session->type != SESSION_TYPE_FORWARD && !session->relayed;
  if (guarded && qmcp_login_blocked(session->ip)) {
    session->logged_in = 0;
    return result_reply(QMCP_RESULT_LOGIN_REFUSED, reply, reply_type);
  }
  session->logged_in =
      (uint8_t)KSTN_PwdAuth_Callback(reinterpret_cast<const char *>(req + 1),
                                     reinterpret_cast<const char *>(req + 33));
  if (guarded && session->logged_in == 0) {
    int block_ms = qmcp_login_failed(session->ip);
    if (block_ms > 0)
      QMCP_LOG("%s:%d: %s: %d failed logins, further logins refused for %d s\n",
               "QMConnectionProLogin", __LINE__, session->ip, (int)QMCP_LOGIN_FAIL_LIMIT,
               block_ms / 1000);
  }

  _KSTN_V_DeviceInfo dev;
  memset(&dev, 0, sizeof dev);
  KSTN_GetDevInfo_Callback(&dev);

  if (session->logged_in == 0)
    return result_reply(QMCP_RESULT_LOGIN_REFUSED, reply, reply_type);

  switch (session->stream_mode) {
    case 0:
    case 1:
      return stream_request(session, req, reply, reply_type);
    case 2:
      sct_send_buffer(session, 256000);
      *reply_type = QMCP_NODE_ORDINARY;
      return packetVodLoginSuccessRspInfo(reply);
    case 3:
      *reply_type = QMCP_NODE_ORDINARY;
      return packetLoginSuccessRspInfo(&dev, nullptr, reply);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------- talk

int QMConnectionTalkChannel(const QMConnection *session) {
  if (!session) return 0;
  if (session->audio_slot >= 64 && session->audio_slot < 128) return session->audio_slot % 64;
  if (session->video_slot >= 128 && session->video_slot < 256) return session->video_slot % 64;
  return 0;
}

int QMConnectionProTalk_Request(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type) {
  if (!session || !value || length != 8) return 0;
  SessionManager *m = manager();
  if (!m) return 0;
  int op = value[4];
  int c = QMConnectionTalkChannel(session);
  _KSTN_AudioDataFormat format;
  memset(&format, 0, sizeof format);
  GetAudioShareBufInfo(64 + c, &format);

  if (session->talk_open && op == 2) {
    // Nothing this session said may reach the device after its talk ended.
    DropAudioCallbackChannel(c);
    if (KSTN_AudioDecodeClose_CallBack(c) == 1) {
      session->talk_open = 0;
      m->talk_owner[c] = 0;
    }
    return 0;
  }
  if (!session->talk_open && op == 1 && m->talk_owner[c] == 0) {
    int result = QMCP_TALK_REFUSED;
    // Without the circle-handle worker no talk audio would ever reach the
    // device: the talk is refused rather than opened for nothing.
    if (CircleHandleCtrl(QM_OP_GET, nullptr, nullptr) &&
        KSTN_AudioDecodeOpen_CallBack(c, &format) == 1) {
      session->talk_open = 1;
      m->talk_owner[c] = 1;
      result = QMCP_TALK_OPENED;
    }
    *reply_type = QMCP_NODE_ORDINARY;
    return packetTalkRsp((uint16_t)result, &format, reply);
  }
  if (m->talk_owner[c] == 1) {
    *reply_type = QMCP_NODE_ORDINARY;
    return packetTalkRsp(QMCP_TALK_REFUSED, &format, reply);
  }
  return 0;
}

// ---------------------------------------------------------------- PTZ

int QMConnectionProPTZContrl(QMConnection *session, const uint8_t *value, int length, uint8_t *,
                             int *) {
  if (!session || !value || length < kPtzMinLen) return 0;
  uint8_t req[kPtzLen];
  copy_value(req, sizeof req, value, length);
  int channel = (int)req[4] - 1;
  if (channel < 0 || channel >= channel_count()) return 0;
  _KSTN_ControlArgData arg;
  arg.arg = (int32_t)qmcp_get_le32(req + 8);
  KSTN_PTZCmd_Callback((_KSTN_PTZControlCmd)req[5], channel, &arg);
  return 0;
}

// ---------------------------------------------------------------- search

int QMConnectionProSearchFilereq(QMConnection *session, const uint8_t *value, int length,
                                 uint8_t *reply, int *reply_type) {
  if (!session || !value || length != (int)sizeof(_KSTN_V_SearchFileRequest)) return 0;
  // A new search replaces one that is still waiting: its answer, or a result
  // kept for sending, belongs to a question the client no longer asks.
  if (session->search_pending) {
    CallToCom_FreeBuf(session->connection_id);
    session->search_pending = 0;
  }
  if (session->kept_work == QMCP_WORK_FILELIST) {
    free(session->kept_msg);
    session->kept_msg = nullptr;
    session->kept_len = 0;
    session->kept_work = 0;
  }
  if (C2C_PutReq(value, length, C2C_TYPE_SEARCH, session->connection_id, now_seconds())) {
    session->work_state = QMCP_WORK_FILELIST;
    session->search_pending = 1;
    return 0;
  }
  log_line("QMConnectionProSearchFilereq", __LINE__);
  session->work_state = QMCP_WORK_NONE;
  *reply_type = QMCP_NODE_ORDINARY;
  return packetSearchFileInfoBusy(reply);
}

// ---------------------------------------------------------------- playback

void QMConnectionCloseRecord(QMConnection *session) {
  if (!session || !session->playback_handle) return;
  QMCP_LOG("KSTN_RecordClose_CallBack\n");
  KSTN_RecordClose_CallBack(session->playback_handle);
  QMCP_LOG("KSTN_RecordClose_CallBack end\n");
  session->playback_handle = 0;
  session->playback_open = 0;
  session->vod_open = 0;
}

void QMConnectionPlaybackName(const uint8_t *value, int length, char *name) {
  copy_text(name, value, length, 4, QMCP_PLAYBACK_NAME_SIZE - 2);
}

void QMConnectionReleasePlayback(QMConnection *session) {
  if (!session) return;
  if (!session->playback_bound) {
    // A playback the device delivers itself holds no slot.
    if (session->playback_open || session->vod_open) QMConnectionCloseRecord(session);
    session->vod_open = 0;
    session->paused = 0;
    return;
  }
  if (session->playback_open) {
    KSTN_PlayBackSendStreamContrl_Callback(2, 0, session->playback_slot);
    KSTN_PlayBackSendStreamClose_CallBack(session->playback_slot, session->playback_handle);
  }
  CloseSessionOfPlayBackToShareBuf(session->playback_slot,
                                   static_cast<ShareBufFrame *>(session->playback_pos));
  session->playback_handle = 0;
  session->playback_pos = nullptr;
  session->playback_bound = 0;
  session->playback_open = 0;
  session->playback_mode = 0;
  if (session->work_state == QMCP_WORK_PLAYBACK) session->work_state = QMCP_WORK_NONE;
}

int QMConnectionProVodPlayStart_NewPlayback(QMConnection *session, const uint8_t *value,
                                            int length, uint8_t *reply, int *reply_type) {
  if (!session || !value || length <= 4) return 0;
  char name[QMCP_PLAYBACK_NAME_SIZE];
  QMConnectionPlaybackName(value, length, name);
  *reply_type = QMCP_NODE_ORDINARY;

  // One playback per session: a new start ends the one before.
  QMConnectionReleasePlayback(session);

  int slot = getNumOfStreamSharebuf();
  if (slot < 0 || slot >= 64) return packetOpenPlayRecord(0, reply);
  ShareBufFrame *pos = NewSessionOfPlayBackBindToShareBuf(slot);
  if (!pos) return packetOpenPlayRecord(0, reply);
  session->playback_slot = (uint8_t)slot;
  session->playback_pos = pos;
  session->playback_bound = 1;

  int handle = 0;
  _KSTN_VideoDataFormat vf;
  _KSTN_AudioDataFormat af;
  memset(&vf, 0, sizeof vf);
  memset(&af, 0, sizeof af);
  uint8_t selection = 0, mode = 0;
  int duration = 0;
  int r = KSTN_PlayBackSendStreamOpen_CallBack(name, slot, &handle, &vf, &af, &selection, &mode,
                                               &duration);
  if (r == 1) {
    sct_send_buffer(session, 409600);
    session->work_state = QMCP_WORK_PLAYBACK;
    session->playback_handle = handle;
    session->playback_open = 1;
    if (mode == 1) {
      // The device delivers this recording itself: the slot is not needed.
      CloseSessionOfPlayBackToShareBuf(slot, pos);
      SetVideoShareBufInfo(slot, nullptr);
      SetAudioShareBufInfo(slot, nullptr);
      session->playback_pos = nullptr;
      session->playback_bound = 0;
    } else if (mode == 2) {
      SetVideoShareBufInfo(slot, &vf);
      SetAudioShareBufInfo(slot, &af);
    }
    session->playback_mode = mode;
    session->stream_selection = selection;
    return packetNewvodRspInfo(QMCP_PLAY_STARTED, selection, duration, &vf, &af, reply);
  }
  if (r == -1) {
    // Busy: the slot stays with the session until it closes or starts again.
    return packetNewvodRspInfo(QMCP_PLAY_BUSY, 0, 0, nullptr, nullptr, reply);
  }
  CloseSessionOfPlayBackToShareBuf(slot, pos);
  SetVideoShareBufInfo(slot, nullptr);
  SetAudioShareBufInfo(slot, nullptr);
  session->playback_pos = nullptr;
  session->playback_bound = 0;
  if (r == 0) return packetOpenPlayRecord(0, reply);
  return 0;
}

int QMConnectionProContrlVod_NewPlayback(QMConnection *session, const uint8_t *value, int length,
                                         uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kControlLen) return 0;
  int type = value[0];
  if (type < 1 || type > 8) return 0;
  *reply_type = QMCP_NODE_ORDINARY;
  // Only the session's own playback is controlled; without one nothing moves.
  if (!session->playback_open) return packetNewvodContrlResult(0, (uint8_t)type, reply);

  session->stream_selection = value[1];
  int v = value[2];
  int slot = session->playback_slot;
  // The window belongs to the slot, which only a share-buffer playback holds.
  bool windowed = session->playback_bound != 0;
  bool mode2 = session->playback_mode == 2;
  int result = 0;
  switch (type) {
    case 1:
      if (windowed) {
        set_window(session, value);
        SetPlayBackTime(0, slot);
      }
      result = KSTN_PlayBackSendStreamContrl_Callback(0, 0, slot);
      break;
    case 2:
      if (mode2) result = KSTN_PlayBackSendStreamContrl_Callback(1, v, slot);
      break;
    case 3:
      if (windowed) {
        set_window(session, value);
        clear_ended(session);
      }
      if (mode2) result = KSTN_PlayBackSendStreamContrl_Callback(0, v, slot);
      break;
    case 4:
      if (windowed) SetPlayBackTime(1, slot);
      if (mode2) {
        result = KSTN_PlayBackSendStreamContrl_Callback(2, v, slot);
      } else if (session->playback_mode == 1 && session->playback_handle) {
        result = KSTN_RecordClose_CallBack(session->playback_handle);
        session->playback_handle = 0;
        session->playback_open = 0;
      }
      break;
    case 5:
    case 6:
      if (windowed) {
        set_window(session, value);
        clear_ended(session);
      }
      if (mode2) result = KSTN_PlayBackSendStreamContrl_Callback(type == 5 ? 3 : 4, v, slot);
      break;
    case 7:
      if (windowed) {
        SetJumpForwardflag(1, slot);
        set_window(session, value);
      }
      if (mode2) result = KSTN_PlayBackSendStreamContrl_Callback(5, v, slot);
      if (windowed) clear_ended(session);
      break;
    case 8:
      if (windowed) {
        set_window(session, value);
        clear_ended(session);
      }
      result = 1;
      break;
  }
  return packetNewvodContrlResult((uint8_t)result, (uint8_t)type, reply);
}

// ---------------------------------------------------------------- download

int QMConnectionProDownloadRecord(QMConnection *session, const uint8_t *value, int length,
                                  uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kDownloadOpLen) return 0;
  uint8_t req[kDownloadLen];
  copy_value(req, sizeof req, value, length);
  int op = req[265];
  *reply_type = QMCP_NODE_ORDINARY;
  if (op == 1) {
    char name[kFileNameLen + 1];
    copy_text(name, req, kDownloadLen, 4, kFileNameLen);
    // One download per session: a new open ends the one before.
    close_download(session);
    free(session->download_msg);
    session->download_msg = nullptr;
    session->download_msg_len = 0;
    int handle = 0;
    QMCP_LOG("KSTN_OpenDownLoadRecord_Callback\n");
    int r = KSTN_OpenDownLoadRecord_Callback(name, &handle, req[266], req[268]);
    QMCP_LOG("KSTN_OpenDownLoadRecord_Callback end\n");
    session->download_bytes = 0;
    if (r == 1) {
      session->download_handle = handle;
      session->work_state = QMCP_WORK_DOWNLOAD;
    } else {
      session->work_state = QMCP_WORK_NONE;
    }
    return packetOpenDownloadRecord((uint8_t)(r & 0xFF), reply);
  }
  if (op == 2) {
    session->work_state = QMCP_WORK_NONE;
    close_download(session);
    return packetRecordEnd((uint32_t)session->download_bytes, reply);
  }
  return 0;
}

// ---------------------------------------------------------------- settings

int QMConnectionProGetNetWorkConfig(QMConnection *session, const uint8_t *, int, uint8_t *reply,
                                    int *reply_type) {
  if (!session) return 0;
  uint8_t record[kNetworkLen];
  memset(record, 0, sizeof record);
  KSTN_GetNetWorkConfig_Callback(record);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetGetNetworkConfiRsp(record, reply);
}

int QMConnectionProSetNetWorkConfig(QMConnection *session, const uint8_t *value, int length,
                                    uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kNetworkLen) return 0;
  uint8_t record[kRecordBufLen];
  copy_value(record, sizeof record, value, length);
  int result = 0;
  KSTN_SetNetWorkConfig_Callback(&result, record);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetSetNetworkConfiRsp((uint16_t)result, reply);
}

int QMConnectionProGetVAConfig(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type) {
  if (!session || !value || length < 1) return 0;
  int channel = value[0];
  if (channel >= channel_count()) return 0;
  uint8_t record[kAvLen];
  memset(record, 0, sizeof record);
  KSTN_GetVide_AudioConfig_Callback(channel, record);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetGetVideo_AudioConfiRsp(record, reply);
}

int QMConnectionProSetVAConfig(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kAvLen) return 0;
  *reply_type = QMCP_NODE_ORDINARY;
  // The record names its channel in its first byte, as the one it answers.
  if (value[0] >= channel_count()) return packetSetVideo_AudioConfiRsp(0, reply);
  uint8_t record[kRecordBufLen];
  copy_value(record, sizeof record, value, length);
  int result = 0;
  KSTN_SetVide_AudioConfig_Callback(&result, record);
  return packetSetVideo_AudioConfiRsp((uint16_t)result, reply);
}

int QMConnectionProSwitchOfDoor(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kDoorLen) return 0;
  char text[33];
  copy_text(text, value, length, 4, 32);
  int r = KSTN_SwitchOfDoor_Callback(text, value[36], value[37]);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetLock((uint16_t)r, reply);
}

int QMConnectionProSetViewMode(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kViewLen) return 0;
  uint16_t word0 = qmcp_get_le16(value);
  uint16_t word4 = qmcp_get_le16(value + 4);
  uint32_t mode = qmcp_get_le32(value + 8);
  *reply_type = QMCP_NODE_ORDINARY;
  // Only modes 2, 3, 6 and 7 name a live video stream of the channel.
  bool known = mode == 2 || mode == 3 || mode == 6 || mode == 7;
  if (!session->video_pos || !known)
    return packetSetVideoMode(QMCP_VIEW_REFUSED, word4, word0, 0, 0, 0, 0, 0, 0, 0, reply);

  int slot = (int)(((uint32_t)(session->video_slot % 64) + (9 - mode) * 64) % 256);
  ShareBufFrame *pos = NewSessionBindToShareBuf(slot);
  if (!pos) return packetSetVideoMode(QMCP_VIEW_REFUSED, word4, word0, 0, 0, 0, 0, 0, 0, 0, reply);
  _KSTN_VideoDataFormat f;
  memset(&f, 0, sizeof f);
  GetVideoShareBufInfo(slot, &f);
  CloseSessionToShareBuf(session->video_slot, static_cast<ShareBufFrame *>(session->video_pos));
  session->video_slot = slot;
  session->video_pos = pos;
  start_live_reading(session);
  return packetSetVideoMode(QMCP_VIEW_CHANGED, word4, word0, f.codec, f.bitrate, f.width, f.height,
                            f.framerate, f.colorDepth, f.gop, reply);
}

int QMConnectionProResetPwd(QMConnection *session, const uint8_t *value, int length,
                            uint8_t *reply, int *reply_type) {
  if (!session || !value || length < kPasswordLen) return 0;
  char user[33], old_pw[17], new_pw[17];
  copy_text(user, value, length, 0, 32);
  copy_text(old_pw, value, length, 32, 16);
  copy_text(new_pw, value, length, 48, 16);
  int r = KSTN_ResetUsrPsword_Callback(user, old_pw, new_pw);
  memset(old_pw, 0, sizeof old_pw);
  memset(new_pw, 0, sizeof new_pw);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetResetPwdRsp(r ? QMCP_PASSWORD_CHANGED : QMCP_PASSWORD_REFUSED, reply);
}

int QMConnectionProRecordCfg(QMConnection *session, const uint8_t *value, int length,
                             uint8_t *reply, int *reply_type) {
  if (!session || !value || length < 4) return 0;
  int32_t word = (int32_t)qmcp_get_le32(value);
  uint8_t record[kRecordBufLen];
  copy_value(record, sizeof record, value, length);
  int r = KSTN_SetRecordConfigure_Callback(record);
  uint16_t result;
  if (r == 1)
    result = QMCP_RECORD_CONFIG_OK;
  else if (word == 0)
    result = QMCP_RECORD_CONFIG_REFUSED_0;
  else if (word == 1 || word == 2)
    result = QMCP_RECORD_CONFIG_REFUSED_12;
  else
    result = 0;
  *reply_type = QMCP_NODE_ORDINARY;
  return packetRecordCfgRsp(result, reply);
}

// ---------------------------------------------------------------- Wi-Fi

int QMConnectionProWifiSearch(QMConnection *session, const uint8_t *, int, uint8_t *reply,
                              int *reply_type) {
  if (!session) return 0;
  char *list = nullptr;
  QMCP_LOG("KSTN_SearchWifi_Callback\n");
  int count = KSTN_SearchWifi_Callback(&list);
  QMCP_LOG("KSTN_SearchWifi_Callback end\n");
  int n = (count > 0 && list) ? (count < kWifiMaxEntries ? count : kWifiMaxEntries) : 0;
  *reply_type = QMCP_NODE_ORDINARY;
  int len = packetSearchWifiInfoSuccess(reply, QMCP_REPLY_BUF_SIZE, n, list);
  free(list);
  return len;
}

int QMConnectionProWifiCfg(QMConnection *session, const uint8_t *value, int length, uint8_t *,
                           int *) {
  if (!session || !value || length < kWifiLen) return 0;
  _KSTN_V_WifiConfigRequest req;
  memcpy(&req, value, sizeof req);
  char name[33], ssid[33];
  copy_text(name, value, length, 0, 32);
  copy_text(ssid, value, length, 32, 32);
  QMCP_LOG("%s:%d: ssid=%s name=%s\n", "QMConnectionProWifiCfg", __LINE__, ssid, name);
  uint8_t msg[16];
  int n = packetWifiCfgRetRsp(QMCP_WIFI_CONFIG_OK, msg);
  // Answered before the device call, which may take the network down. A
  // connection that cannot take it right now gets it with the replies.
  if (session_prewrite(session, msg, n, 0) < 0) qmcp_queue_reply(session, msg, n, 0);
  KSTN_WifiConfig_Callback(&req);
  memset(&req, 0, sizeof req);
  return 0;
}

// ---------------------------------------------------------------- upgrade

int QMConnectionProUpData(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                          int *reply_type) {
  if (!session || !value || length < 4) return 0;
  int size = (int)qmcp_get_le32(value);
  *reply_type = QMCP_NODE_ORDINARY;
  if (KSTN_DeviceUpDate_Callback(1, nullptr, size) != 0) {
    free(session->upgrade_buf);
    session->upgrade_buf = static_cast<uint8_t *>(calloc(1, QMCP_UPGRADE_CHUNK));
    if (session->upgrade_buf) {
      CallToCom_FreeBuf(session->connection_id);
      session->search_pending = 0;
      free(session->kept_msg);
      session->kept_msg = nullptr;
      session->kept_len = 0;
      session->kept_work = 0;
      session->upgrade_filled = 0;
      session->upgrade_full = 0;
      session->upgrade_awaiting = 0;
      session->upgrade_end_flag = 0;
      session->upgrade_end_size = 0;
      session->upgrade_size = size;
      session->upgrade_posted = 0;
      session->upgrade_accepted = 0;
      session->upgrade_failed = 0;
      session->upgrade_done = 0;
      sesmgr_set_upgrade(session->connection_id, 1);
      session->work_state = QMCP_WORK_UPGRADE;
      return packetUpgradeAck(QMCP_UPGRADE_CHUNK_SIZE, 1, reply);
    }
    // The device was told an upgrade starts that cannot be received.
    KSTN_DeviceUpDate_Callback(4, nullptr, 0);
  }
  return packetUpgradeAck(0, 0, reply);
}

int QMConnectionSendUpDataMessage(QMConnection *session) {
  if (!session || session->closing) return 1;
  uint8_t msg[16];
  int n = packetUpgrading(msg);
  qmcp_queue_reply(session, msg, n, QMCP_TLV_UPGRADING);
  return 1;
}

// ---------------------------------------------------------------- miscellany

int QMConnectionProSend_VERSION_FIRMWAREUpData(QMConnection *session, const uint8_t *, int,
                                               uint8_t *reply, int *reply_type) {
  if (!session) return 0;
  char application[20], solution[20], release_time[20], hardware[64];
  memset(application, 0, sizeof application);
  memset(solution, 0, sizeof solution);
  memset(release_time, 0, sizeof release_time);
  memset(hardware, 0, sizeof hardware);
  KSTN_GetVersionFirmware_Callback(application, solution, release_time, hardware);
  *reply_type = QMCP_NODE_ORDINARY;
  return packetFirmwareVersion(application, solution, release_time, hardware, reply);
}

int QMConnectionProAlarmDevList(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type) {
  if (!session || !value || length < 0) return 0;
  QMCP_LOG("%.*s\n", length, reinterpret_cast<const char *>(value));
  // The alarm-device push (TRAlarmDev_UpdateDevList) takes the list here
  // once it is part of the build; until then nothing takes it.
  *reply_type = QMCP_NODE_ORDINARY;
  return packetDevListRsp(QMCP_DEVICE_LIST_REFUSED, reply);
}

int QMCP_CommandLine(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                     int *reply_type) {
  if (!session || !value || length < 0) return 0;
  if (length <= kCommandMax) {
    char text[kCommandMax + 1];
    memcpy(text, value, (size_t)length);
    text[length] = '\0';
    GetLinuxCmdLineLog(text);
  }
  *reply_type = QMCP_NODE_ORDINARY;
  return packetCommandLineRsp(length, reply);
}

// ---------------------------------------------------------------- default callbacks

int KSTN_SwitchOfDoor_Callback(const char *, uint8_t, uint8_t) { return 1; }

void KSTN_UpLoadFileResult_CallBack(const char *filename, int result) {
  printf("Have not been used! filename = %s  result = %d\n", filename ? filename : "", result);
}

void KSTN_DebugLog_CallBack(int sec, int usec, const char *mdlname, const char *threadname,
                            int code, int threadid, int logsize, int logseq, const char *log) {
  printf(
      "Have not been used! sec = %d  usec = %d mdlname = %s threadname = %s code = %d "
      "threadid=%d logsize = %d logseq = %d log = %s\n",
      sec, usec, mdlname ? mdlname : "", threadname ? threadname : "", code, threadid, logsize,
      logseq, log ? log : "");
}
