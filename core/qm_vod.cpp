// The older playback protocol: the device opens a recording itself
// (KSTN_RecordOpen_CallBack) and hands it out frame by frame
// (KSTN_RecordReadFrame_CallBack); the core paces the frames by their time
// stamps and writes each one as a frame message, head and payload as two
// pieces. No share-buffer slot is involved. Nothing in the library routes a
// request here or calls the sender: an embedding application that serves
// older clients does, with the manager lock held.

#include <stdint.h>
#include <string.h>

#include "QMBase/qm_socket.h"
#include "QMBase/qm_time.h"
#include "core/kstn_device.h"
#include "core/qm_handlers.h"
#include "core/qm_messages.h"
#include "core/qm_protocol.h"
#include "core/qm_session.h"
#include "core/qm_session_priv.h"

namespace {

const int kVodBudget = 31;      // frames read per call at most
const int kVodEndTimeout = 8;   // alive time-out once the recording has ended
const int kVodMaxSpeed = 3;     // x8 faster, x1/8 slower at most
const int kFrameKindVideo = 0;
const int kFrameKindAudio = 1;

// Control types, numbered as those of the newer playback control.
enum {
  kVodStart = 1,
  kVodPause = 2,
  kVodResume = 3,
  kVodClose = 4,
  kVodFaster = 5,
  kVodSlower = 6,
};

int64_t monotonic_ms() {
  int64_t us = 0;
  get64nowtime(&us);
  return us / 1000;
}

// Frame times are paced afresh: the next frame is read after from, and the
// first frame read then anchors the recording's times to that moment.
void repace(QMConnection *session, int64_t from) {
  session->vod_anchored = 0;
  session->vod_next_due = from;
}

// The monotonic millisecond at which the frame of time t is due.
int64_t due_of(const QMConnection *session, uint32_t t) {
  // A signed distance: a time that steps back or wraps is due at once
  // rather than in some 49 days.
  int64_t d = (int32_t)(t - session->vod_anchor_time);
  if (session->vod_speed > 0)
    d /= (int64_t)1 << session->vod_speed;
  else if (session->vod_speed < 0)
    d *= (int64_t)1 << -session->vod_speed;
  return session->vod_anchor_ms + d;
}

// The recording is over for this session: closed on the device, no longer
// the session's work.
void end_vod(QMConnection *session) {
  QMConnectionCloseRecord(session);
  session->vod_open = 0;
  session->paused = 0;
  if (session->work_state == QMCP_WORK_PLAYBACK) session->work_state = QMCP_WORK_NONE;
}

int write_failed(QMConnection *session, int *failed) {
  end_vod(session);
  if (failed) *failed = 1;
  return 0;
}

}  // namespace

int QMConnectionProVodPlayStart(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type) {
  if (!session || !value || !reply || !reply_type || length <= 4) return 0;
  *reply_type = QMCP_NODE_ORDINARY;
  char name[QMCP_PLAYBACK_NAME_SIZE];
  QMConnectionPlaybackName(value, length, name);

  // One playback per session: a new start ends the one before.
  QMConnectionReleasePlayback(session);

  int handle = 0;
  _KSTN_VideoDataFormat video;
  _KSTN_AudioDataFormat audio;
  memset(&video, 0, sizeof video);
  memset(&audio, 0, sizeof audio);
  if (KSTN_RecordOpen_CallBack(name, &handle, &video, &audio) != 1)
    return packetOpenPlayRecord(0, reply);

  session->playback_handle = handle;
  session->vod_open = 1;
  session->paused = 0;
  session->vod_speed = 0;
  session->vod_sequence = 0;
  session->byte_total = 0;
  repace(session, monotonic_ms());
  session->work_state = QMCP_WORK_PLAYBACK;

  _KSTN_V_DeviceInfo dev;
  memset(&dev, 0, sizeof dev);
  KSTN_GetDevInfo_Callback(&dev);
  // The core does not know the recording's channel; both of its streams go
  // out, so the information names video and audio.
  QMCPStreamInfo info;
  memset(&info, 0, sizeof info);
  info.dataType = 2;
  info.video = video;
  info.audio = audio;
  return packetvodRspInfo(&dev, &info, reply);
}

int QMConnectionProContrlVod(QMConnection *session, const uint8_t *value, int length, uint8_t *,
                             int *) {
  if (!session || !value || length < 1 || !session->vod_open) return 0;
  switch (value[0]) {
    case kVodStart:
      session->paused = 0;
      session->vod_speed = 0;
      repace(session, monotonic_ms());
      break;
    case kVodPause:
      session->paused = 1;
      break;
    case kVodResume:
      // The time spent paused is not made up for with a burst of frames.
      if (session->paused) {
        session->paused = 0;
        repace(session, monotonic_ms());
      }
      break;
    case kVodClose:
      end_vod(session);
      break;
    case kVodFaster:
    case kVodSlower: {
      int speed = session->vod_speed + (value[0] == kVodFaster ? 1 : -1);
      if (speed > kVodMaxSpeed || speed < -kVodMaxSpeed) break;
      session->vod_speed = (int8_t)speed;
      // The frame already waiting keeps its time; the ones after it follow
      // at the new speed.
      repace(session, session->vod_next_due);
      break;
    }
    default:
      break;
  }
  return 0;
}

int QMConnectionSendVodBuf(QMConnection *session, long s, long us, int *failed) {
  if (!session || !session->vod_open || !session->playback_handle || session->paused) return -1;
  const int64_t now = (int64_t)s * 1000 + us / 1000;
  if (session->vod_next_due >= now) return -1;
  // A frame is only taken from the device when it can go out: what the
  // connection still holds from before must leave first.
  int ready = session_afterwrite(session);
  if (ready == 0) return write_failed(session, failed);
  if (ready < 0) return -1;

  int last = -1;
  for (int i = 0; i < kVodBudget && session->vod_next_due < now; ++i) {
    const void *data = nullptr;
    int len = 0;
    int kind = 0;
    int key = 0;
    uint32_t time = 0;
    if (KSTN_RecordReadFrame_CallBack(session->playback_handle, &data, &len, &kind, &key, &time) !=
        1) {
      uint8_t msg[16];
      int n = packetRecordEnd((uint32_t)session->byte_total, msg);
      qmcp_queue_reply(session, msg, n, 1);
      end_vod(session);
      // Lowered only: a session that is closing already stays so.
      if (session->alive_timeout > kVodEndTimeout) session->alive_timeout = kVodEndTimeout;
      return 0;
    }
    if (!session->vod_anchored) {
      session->vod_anchored = 1;
      session->vod_anchor_ms = session->vod_next_due;
      session->vod_anchor_time = time;
    }
    session->vod_next_due = due_of(session, time);

    uint8_t head[QMCP_VIDEO_FRAME_HEAD_LEN];
    int head_len = 0;
    if ((len == 0 || data) && kind == kFrameKindVideo)
      head_len = packetVideoFrameHeader(0, session->vod_sequence, time, 0, key ? 1 : 0, len, head);
    else if ((len == 0 || data) && kind == kFrameKindAudio)
      head_len = packetAudioFrameHeader(0, time, 0, len, head);
    // A frame the device handed out malformed (no data, a negative length,
    // an unknown kind) cannot be sent; it is passed over.
    if (head_len <= 0) continue;

    DiscreteBuf pieces[2];
    pieces[0].data = head;
    pieces[0].len = head_len;
    pieces[1].data = const_cast<void *>(data);
    pieces[1].len = len;
    int w = session_discretesend(session, pieces, 2);
    if (w == 0) return write_failed(session, failed);
    if (w < 0) {
      // The device's frame cannot be read again: what the connection does
      // not take now is kept and goes out before anything else. (There is
      // no remainder here: the session_afterwrite before each read saw to
      // that.)
      if (!qmcp_session_keep_pieces(session, pieces, 2, 0, 0)) {
        QMCP_LOG("%s:%d: alloc memery error!\n", "QMConnectionSendVodBuf", __LINE__);
        return write_failed(session, failed);
      }
      w = head_len + len;
    }
    // Counted as the u32 of the record-end message, modulo 2^32.
    session->byte_total = (int)((uint32_t)session->byte_total + (uint32_t)len);
    if (kind == kFrameKindVideo) session->vod_sequence++;
    QMCPupdatetimer(session);
    last = w;
    int more = session_afterwrite(session);
    if (more == 0) return write_failed(session, failed);
    if (more < 0) break;
  }
  return last;
}
