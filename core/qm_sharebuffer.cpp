// The media share buffer (see core/qm_sharebuffer.h for the model).
//
// Every slot, frame and readers count is guarded by g_lock. Nothing is called
// while g_lock is held but the allocator, the frame-message builders and the
// clock; device callbacks run between lock sections, under the slot's bind
// lock.
//
// Frames dropped while readers stand on them: a live slot holds at most
// 2000 video or 20000 audio frames, none older than 4000 ms. When a new frame
// would break that, the oldest frames are dropped to make room, so that a
// reader that stopped reading can neither freeze the slot for the others nor
// make it grow. A dropped frame that readers still stand on leaves the list
// but keeps its message (a reader may be writing it right now); its next
// pointer follows the slot's tail, so those readers continue at the oldest
// frame still held. Such frames are freed when their last reader moves on or
// unbinds, so a slot holds at most one of them per reader.

#include "core/qm_sharebuffer.h"

#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "QMBase/qm_time.h"
#include "core/qm_messages.h"

namespace {

const int kSlots = QMSHAREBUFFER_SLOTS;
const int kPlaybackSlots = 64;
const int kAudioBase = 64;
const int kVideoBase = 128;
const int kLiveEnd = 256;  // slots 256-319 are never bound
const unsigned kMaxChannels = 64;
const int kMaxUsers = 255;  // users and readers are bytes

const int kVideoHead = 28;  // video message bytes before the payload
const int kAudioHead = 24;

// Live limits.
const uint32_t kVideoMaxQueued = 2000;
const uint32_t kAudioMaxQueued = 20000;
const uint32_t kMaxAgeMs = 4000;

// Skip rule.
const int32_t kSkipLagMs = 1500;
const int32_t kSkipFarLagMs = 2999;
const uint32_t kSkipMinQueued = 10;
const int kSkipMaxCount = 6;

// Playback bound: the producer retries a refused frame, so refusing is
// harmless. Full above 60 frames or 2 MiB held, free again below 20 frames
// and at most 512 KiB.
const int32_t kPlaybackFullFrames = 60;
const int32_t kPlaybackFreeFrames = 20;
const uint64_t kPlaybackFullBytes = 2u * 1024u * 1024u;
const uint64_t kPlaybackFreeBytes = 512u * 1024u;

// Destruction waits in 100 ms steps for the readers to leave, at most this
// long in all.
const unsigned kDestroyStepUs = 100000;
const int64_t kDestroyWaitMs = 5000;

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ShareBufHeader g_header;
ShareBufSlot *QMSHAREBUFFER[kSlots];

// One lock per slot, held by a bind or unbind across the device's open or
// close, so that the first bind and the last unbind of a slot never overlap.
// Taken before g_lock; never destroyed, so a late caller always finds it.
struct BindLocks {
  pthread_mutex_t m[kSlots];
  BindLocks() {
    for (int i = 0; i < kSlots; ++i) pthread_mutex_init(&m[i], nullptr);
  }
};

pthread_mutex_t *bind_lock(int slot) {
  static BindLocks locks;
  return &locks.m[slot];
}

void lock() { pthread_mutex_lock(&g_lock); }
void unlock() { pthread_mutex_unlock(&g_lock); }

bool is_playback(int slot) { return slot >= 0 && slot < kPlaybackSlots; }
bool is_audio(int slot) { return slot >= kAudioBase && slot < kVideoBase; }

// Under g_lock: the slot, or null when absent or out of range.
ShareBufSlot *slot_at(int slot) {
  if (!g_header.initialised || slot < 0 || slot >= kSlots) return nullptr;
  return QMSHAREBUFFER[slot];
}

void free_frame(ShareBufFrame *f) {
  free(f->packet);
  free(f);
}

void unlink_dropped(ShareBufSlot *s, ShareBufFrame *f) {
  for (ShareBufFrame **p = &s->dropped; *p; p = &(*p)->dropped_link) {
    if (*p == f) {
      *p = f->dropped_link;
      return;
    }
  }
}

// Readers of dropped frames continue at the oldest frame held.
void retarget_dropped(ShareBufSlot *s) {
  for (ShareBufFrame *d = s->dropped; d; d = d->dropped_link) d->next = s->tail;
}

// Frames waiting for the playback reader: what it has not counted off, but
// never more than the slot holds (frames passed over without being counted
// off cannot keep the slot full).
int32_t playback_pending(const ShareBufSlot *s) {
  return s->frame_count < s->held_frames ? s->frame_count : s->held_frames;
}

void playback_recheck_full(ShareBufSlot *s) {
  if (s->full && playback_pending(s) < kPlaybackFreeFrames && s->held_bytes <= kPlaybackFreeBytes)
    s->full = 0;
}

// The tail frame f leaves the list.
void unhold(ShareBufSlot *s, ShareBufFrame *f) {
  s->held_frames--;
  s->held_bytes -= (uint64_t)f->length;
  playback_recheck_full(s);
}

// Frees the frames from the tail on that no reader needs any more. While
// readers of dropped frames wait to continue at the tail, the list is kept.
void release_passed(ShareBufSlot *s) {
  if (s->dropped) return;
  while (s->tail && s->tail != s->head && s->tail->readers == 0) {
    ShareBufFrame *f = s->tail;
    s->tail = f->next;
    unhold(s, f);
    free_frame(f);
  }
}

// Frees the whole stream: the list, the placeholder and any dropped frames.
void drop_all(ShareBufSlot *s) {
  ShareBufFrame *f = s->tail ? s->tail : s->head;
  while (f) {
    ShareBufFrame *n = f->next;
    free_frame(f);
    f = n;
  }
  while (s->dropped) {
    ShareBufFrame *d = s->dropped;
    s->dropped = d->dropped_link;
    free_frame(d);
  }
  s->head = nullptr;
  s->tail = nullptr;
  s->held_frames = 0;
  s->held_bytes = 0;
}

// Moves one reader from p (not the placeholder) to the next frame.
ShareBufFrame *step(ShareBufSlot *s, ShareBufFrame *p) {
  ShareBufFrame *n = p->next;
  n->readers++;
  p->readers--;
  if (p->dropped && p->readers == 0) {
    unlink_dropped(s, p);
    free_frame(p);
  }
  release_passed(s);
  return n;
}

// Creates the slot's stream: an empty placeholder that is head and tail.
ShareBufFrame *create_stream_locked(ShareBufSlot *s) {
  drop_all(s);
  ShareBufFrame *f = (ShareBufFrame *)calloc(1, sizeof *f);
  if (!f) return nullptr;
  f->sequence = 1;
  s->head = f;
  s->tail = f;
  s->jump_forward = 0;
  s->full = 0;
  s->frame_count = 0;
  s->close_request = 0;
  s->playback_ended = 0;
  s->first_sec = 0;
  s->first_usec = 0;
  // A playback slot handed to a new playback starts with the window of a
  // slot never used: nothing past stream time 0 until the client sets one.
  if (s->type == SHAREBUF_TYPE_PLAYBACK) s->endtime = 0;
  return f;
}

// Removes the reader at pos; returns the users left or -1.
int remove_reader_locked(ShareBufSlot *s, ShareBufFrame *pos) {
  if (!pos || s->users == 0 || pos->readers == 0) return -1;
  s->users--;
  pos->readers--;
  if (pos->dropped && pos->readers == 0) {
    unlink_dropped(s, pos);
    free_frame(pos);
  }
  if (s->users == 0) {
    drop_all(s);
    return 0;
  }
  release_passed(s);
  return s->users;
}

uint32_t live_now_ms(ShareBufSlot *s) {
  struct timeval tv;
  getsystimeofday(&tv);
  if (s->first_sec == 0 && s->first_usec == 0) {
    s->first_sec = (int32_t)tv.tv_sec;
    s->first_usec = (int32_t)tv.tv_usec;
  }
  int64_t ms = ((int64_t)tv.tv_sec - s->first_sec) * 1000 +
               ((int64_t)tv.tv_usec - s->first_usec) / 1000;
  return (uint32_t)ms & 0x7FFFFFFFu;
}

bool over_limits(const ShareBufSlot *s, int slot, uint32_t now) {
  uint32_t queued = s->head->sequence - s->tail->sequence;
  uint32_t age = s->tail == s->head ? 0 : (now - s->tail->time) & 0x7FFFFFFFu;
  uint32_t max = slot >= kVideoBase ? kVideoMaxQueued : kAudioMaxQueued;
  return queued > max || age > kMaxAgeMs;
}

// Drops the oldest frames until the slot is within its live limits.
void enforce_limits(ShareBufSlot *s, int slot, uint32_t now) {
  bool dropped = false;
  while (s->tail != s->head && over_limits(s, slot, now)) {
    ShareBufFrame *f = s->tail;
    s->tail = f->next;
    unhold(s, f);
    if (f->readers > 0) {
      f->dropped = 1;
      f->dropped_link = s->dropped;
      s->dropped = f;
    } else {
      free_frame(f);
    }
    dropped = true;
  }
  if (dropped) retarget_dropped(s);
}

bool add_live_locked(int slot, int key, const void *data, int length) {
  if (slot < kAudioBase) return false;
  ShareBufSlot *s = slot_at(slot);
  if (!s || s->closed || !data || length <= 0 || s->users == 0) return false;
  uint32_t now = live_now_ms(s);
  if (!s->tail || !s->head) return false;
  bool video = slot >= kVideoBase;
  int head_len = video ? kVideoHead : kAudioHead;
  if (length > INT_MAX - head_len) return false;
  enforce_limits(s, slot, now);

  uint8_t *msg = (uint8_t *)malloc((size_t)length + (size_t)head_len);
  ShareBufFrame *next = (ShareBufFrame *)calloc(1, sizeof *next);
  if (!msg || !next) {
    free(msg);
    free(next);
    return false;
  }
  ShareBufFrame *h = s->head;
  int n = video ? packetVideoFrame((uint8_t)(slot / 64), h->sequence, h->time, 0, key ? 1 : 0,
                                   data, length, msg)
                : packetAudioFrame(1, h->time, (uint16_t)h->sequence, data, length, msg);
  if (n <= 0) {
    free(msg);
    free(next);
    return false;
  }
  h->key = key ? 1 : 0;
  h->packet = msg;
  h->length = n;
  h->kind = 0;
  h->next = next;
  next->sequence = h->sequence + 1;
  next->time = now;
  s->head = next;
  s->held_frames++;
  s->held_bytes += (uint64_t)n;
  return true;
}

bool add_playback_locked(int slot, int key, int kind, uint32_t streamtime, const void *data,
                         int length) {
  if (!is_playback(slot)) return false;
  ShareBufSlot *s = slot_at(slot);
  if (!s || s->closed || !data || length <= 0 || s->users == 0 || s->full) return false;
  if (kind != 0 && kind != 1) return false;
  if (!s->head) return false;
  int head_len = kind == 0 ? kVideoHead : kAudioHead;
  if (length > INT_MAX - head_len) return false;

  uint8_t *msg = (uint8_t *)malloc((size_t)length + (size_t)head_len);
  ShareBufFrame *next = (ShareBufFrame *)calloc(1, sizeof *next);
  if (!msg || !next) {
    free(msg);
    free(next);
    return false;
  }
  ShareBufFrame *h = s->head;
  int n = kind == 0
              ? packetVideoFrame(0, h->sequence, streamtime, 0, key ? 1 : 0, data, length, msg)
              : packetAudioFrame(0, streamtime, 0, data, length, msg);
  if (n <= 0) {
    free(msg);
    free(next);
    return false;
  }
  h->key = key ? 1 : 0;
  h->packet = msg;
  h->length = n;
  h->kind = kind;
  h->next = next;
  next->sequence = kind == 0 ? h->sequence + 1 : h->sequence;
  next->time = streamtime;
  s->head = next;
  s->held_frames++;
  s->held_bytes += (uint64_t)n;
  s->frame_count++;
  if (playback_pending(s) > kPlaybackFullFrames || s->held_bytes > kPlaybackFullBytes) s->full = 1;
  return true;
}

void close_device_stream(int slot) {
  if (is_audio(slot))
    KSTN_AudioEncodeClose_CallBack(slot % 64);
  else
    KSTN_RTVideoClose_Callback(slot % 64, slot / 64 - 2);
}

int64_t now_ms() {
  int64_t us;
  get64nowtime(&us);
  return us / 1000;
}

// The window operations: one assignment or read of a playback slot field.
int set_playback_field(int slot, int32_t ShareBufSlot::*field, int32_t value) {
  if (!is_playback(slot)) return 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s) s->*field = value;
  unlock();
  return s ? 1 : 0;
}

int get_playback_field(int slot, int32_t ShareBufSlot::*field, int absent) {
  if (!is_playback(slot)) return absent;
  lock();
  ShareBufSlot *s = slot_at(slot);
  int v = s ? s->*field : absent;
  unlock();
  return v;
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

int qmsharebuffer_init(unsigned channels, unsigned flag, unsigned max_sessions) {
  if (channels > kMaxChannels || flag > 1) return 0;
  lock();
  if (g_header.initialised) {
    unlock();
    return 1;
  }
  memset(QMSHAREBUFFER, 0, sizeof QMSHAREBUFFER);
  bool ok = true;
  for (int i = 0; i < kSlots && ok; ++i) {
    int ch = i % 64;
    uint8_t type;
    if (i < kAudioBase)
      type = SHAREBUF_TYPE_PLAYBACK;
    else if ((unsigned)ch >= channels)
      continue;
    else
      type = i < kVideoBase ? SHAREBUF_TYPE_AUDIO : SHAREBUF_TYPE_VIDEO;
    ShareBufSlot *s = (ShareBufSlot *)calloc(1, sizeof *s);
    if (!s) {
      ok = false;
      break;
    }
    s->type = type;
    QMSHAREBUFFER[i] = s;
  }
  if (!ok) {
    for (int i = 0; i < kSlots; ++i) {
      free(QMSHAREBUFFER[i]);
      QMSHAREBUFFER[i] = nullptr;
    }
    unlock();
    return 0;
  }
  g_header.channels = (uint8_t)channels;
  g_header.flag = (uint8_t)flag;
  g_header.channels_again = (uint8_t)channels;
  g_header.zero = 0;
  g_header.max_sessions = (uint8_t)max_sessions;
  g_header.initialised = 1;
  unlock();
  return 1;
}

int qmsharebuffer_destroy(void) {
  lock();
  if (!g_header.initialised) {
    unlock();
    return 0;
  }
  for (int i = 0; i < kSlots; ++i)
    if (QMSHAREBUFFER[i]) QMSHAREBUFFER[i]->closed = 1;
  unlock();

  // The readers (sessions, uploader) are destroyed before the share buffer
  // and unbind on their way out; a reader that never does must not hang the
  // core's tear-down.
  int64_t start = now_ms();
  for (int i = 0; i < kSlots; ++i) {
    lock();
    while (QMSHAREBUFFER[i] && QMSHAREBUFFER[i]->users > 0 && now_ms() - start < kDestroyWaitMs) {
      unlock();
      usleep(kDestroyStepUs);
      lock();
    }
    unlock();
  }

  int left_slot[kSlots];
  int left_users[kSlots];
  int nleft = 0;
  lock();
  for (int i = 0; i < kSlots; ++i) {
    ShareBufSlot *s = QMSHAREBUFFER[i];
    if (!s) continue;
    if (s->users > 0) {
      left_slot[nleft] = i;
      left_users[nleft] = s->users;
      ++nleft;
    }
    drop_all(s);
    free(s);
    QMSHAREBUFFER[i] = nullptr;
  }
  memset(&g_header, 0, sizeof g_header);
  unlock();

  for (int k = 0; k < nleft; ++k) {
    pthreadnameandtime();
    printf("%s:%d: slot %d still had %d readers after %d ms, released\n", "qmsharebuffer_destroy",
           __LINE__, left_slot[k], left_users[k], (int)kDestroyWaitMs);
    // The device's stream of a live slot was opened for those readers.
    if (left_slot[k] >= kAudioBase && left_slot[k] < kLiveEnd) close_device_stream(left_slot[k]);
  }
  return 1;
}

// ---------------------------------------------------------------- frame entry

int AddShareBuf(int slot, int key, const void *data, int length) {
  lock();
  bool ok = add_live_locked(slot, key, data, length);
  unlock();
  return ok ? 1 : 0;
}

int AddShareBufOfPlayBack(int slot, int key, int kind, uint32_t streamtime, const void *data,
                          int length) {
  lock();
  bool ok = add_playback_locked(slot, key, kind, streamtime, data, length);
  unlock();
  return ok ? 1 : 0;
}

int kstn_sendvideodata(int channel, int stream, int key, const void *data, int length) {
  if (channel < 0 || channel >= (int)kMaxChannels || (stream != 0 && stream != 1)) return 0;
  // Slots of channels beyond the channel count are absent and refuse.
  return AddShareBuf(kVideoBase + 64 * stream + channel, key, data, length) ? length : 0;
}

int kstn_sendaudiodata(int channel, const void *data, int length) {
  if (channel < 0 || channel >= (int)kMaxChannels) return 0;
  return AddShareBuf(kAudioBase + channel, 0, data, length) ? length : 0;
}

int kstn_sendplaybackdata(int target, int key, int kind, const void *data, uint32_t streamtime,
                          int length) {
  if (!is_playback(target)) return 0;
  lock();
  ShareBufSlot *s = slot_at(target);
  // Held at the end of the window (or no share buffer): offered again later.
  if (!s || s->playback_ended == 1 ||
      !add_playback_locked(target, key, kind, streamtime, data, length)) {
    unlock();
    return 0;
  }
  uint32_t endtime = s->endtime;
  bool passed = streamtime > endtime;
  if (passed) {
    if (s->jump_forward == 1)
      s->jump_forward = 0;
    else if (s->playback_ended == 0)
      s->playback_ended = 1;
  }
  unlock();
  if (passed) {
    pthreadnameandtime();
    printf("%s:%d: StreamTime = %d,  QMSHAREBUFFER[target]->endtime = %d\n",
           "kstn_sendplaybackdata", __LINE__, (int)streamtime, (int)endtime);
  }
  return length;
}

int kstn_stopSendplaybackdata(int target) {
  if (!is_playback(target)) return 0;
  set_playback_field(target, &ShareBufSlot::close_request, 1);
  return 1;
}

// ---------------------------------------------------------------- binding

ShareBufFrame *NewSessionBindToShareBuf(int slot) {
  // Slots 256-319 are no live stream of the device.
  if (slot < kAudioBase || slot >= kLiveEnd) return nullptr;
  pthread_mutex_t *bl = bind_lock(slot);
  pthread_mutex_lock(bl);

  ShareBufFrame *pos = nullptr;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (!s || s->closed) {
    unlock();
    pthread_mutex_unlock(bl);
    return nullptr;
  }
  if (s->users > 0) {
    // The stream runs: start at the placeholder.
    if (s->head && s->users < kMaxUsers) {
      pos = s->head;
      pos->readers++;
      s->users++;
    }
    unlock();
    pthread_mutex_unlock(bl);
    return pos;
  }
  unlock();

  // First reader: open the device's stream outside the share-buffer lock.
  bool audio = is_audio(slot);
  _KSTN_VideoDataFormat vf;
  _KSTN_AudioDataFormat af;
  memset(&vf, 0, sizeof vf);
  memset(&af, 0, sizeof af);
  int r = audio ? KSTN_AudioEncodeOpen_CallBack(slot % 64, &af)
                : KSTN_RTVideoOpen_Callback(slot % 64, slot / 64 - 2, &vf);
  if (r != 1) {
    pthread_mutex_unlock(bl);
    return nullptr;
  }

  lock();
  s = slot_at(slot);
  if (s && !s->closed && s->users == 0) {
    pos = create_stream_locked(s);
    if (pos) {
      if (audio)
        s->audio_format = af;
      else
        s->video_format = vf;
      pos->readers = 1;
      s->users = 1;
    }
  }
  if (!pos && s) {
    if (audio)
      memset(&s->audio_format, 0, sizeof s->audio_format);
    else
      memset(&s->video_format, 0, sizeof s->video_format);
  }
  unlock();
  if (!pos) close_device_stream(slot);
  pthread_mutex_unlock(bl);
  return pos;
}

int CloseSessionToShareBuf(int slot, ShareBufFrame *pos) {
  if (slot < kAudioBase || slot >= kSlots || !pos) return 0;
  pthread_mutex_t *bl = bind_lock(slot);
  pthread_mutex_lock(bl);
  lock();
  ShareBufSlot *s = slot_at(slot);
  int left = s ? remove_reader_locked(s, pos) : -1;
  if (left == 0) {
    memset(&s->audio_format, 0, sizeof s->audio_format);
    memset(&s->video_format, 0, sizeof s->video_format);
  }
  unlock();
  if (left == 0 && slot < kLiveEnd) close_device_stream(slot);
  pthread_mutex_unlock(bl);
  return left >= 0 ? 1 : 0;
}

int RemoveUserFromSharebuf(int slot, ShareBufFrame *pos) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  int left = s ? remove_reader_locked(s, pos) : -1;
  unlock();
  return left;
}

int getNumOfStreamSharebuf(void) {
  int found = -1;
  lock();
  for (int i = 0; i < kPlaybackSlots; ++i) {
    ShareBufSlot *s = slot_at(i);
    if (s && s->users == 0) {
      found = i;
      break;
    }
  }
  unlock();
  return found;
}

ShareBufFrame *NewSessionOfPlayBackBindToShareBuf(int slot) {
  if (!is_playback(slot)) return nullptr;
  lock();
  ShareBufSlot *s = slot_at(slot);
  ShareBufFrame *pos = nullptr;
  if (s && !s->closed && s->users == 0) {
    pos = create_stream_locked(s);
    if (pos) {
      pos->readers = 1;
      s->users = 1;
    } else {
      memset(&s->audio_format, 0, sizeof s->audio_format);
      memset(&s->video_format, 0, sizeof s->video_format);
      s->jump_forward = 0;
      s->full = 0;
      s->frame_count = 0;
    }
  }
  unlock();
  return pos;
}

int CloseSessionOfPlayBackToShareBuf(int slot, ShareBufFrame *pos) {
  if (!is_playback(slot) || !pos) return 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  int left = -1;
  if (s) {
    s->close_request = 0;
    s->full = 0;
    s->frame_count = 0;
    left = remove_reader_locked(s, pos);
    if (left == 0) {
      memset(&s->audio_format, 0, sizeof s->audio_format);
      memset(&s->video_format, 0, sizeof s->video_format);
    }
  }
  unlock();
  return left >= 0 ? 1 : 0;
}

int CreateStreambufToSharebuf(int slot) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  bool ok = s && !s->closed && s->users == 0 && create_stream_locked(s) != nullptr;
  unlock();
  return ok ? 1 : 0;
}

// ---------------------------------------------------------------- reading

uint8_t *GetShareBufData(ShareBufFrame *pos, int *length) {
  return GetShareBufDataOfPlayBack(pos, length, nullptr);
}

uint8_t *GetShareBufDataOfPlayBack(ShareBufFrame *pos, int *length, int *kind) {
  uint8_t *data = nullptr;
  lock();
  if (g_header.initialised && pos && pos->packet) {
    data = pos->packet;
    if (length) *length = pos->length;
    if (kind) *kind = pos->kind;
  }
  unlock();
  return data;
}

ShareBufFrame *AfterUseShareBuf(int slot, ShareBufFrame *pos) {
  ShareBufFrame *next = nullptr;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s && s->head && pos && pos->packet && pos->next) next = step(s, pos);
  unlock();
  return next;
}

int skiponeframe(int slot, ShareBufFrame **pos) {
  int moved = 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s && s->head && pos && *pos && *pos != s->head && (*pos)->next) {
    *pos = step(s, *pos);
    moved = 1;
  }
  unlock();
  return moved;
}

int CleanShareBuf(int slot, ShareBufFrame **pos) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  bool ok = s && s->head && pos && *pos;
  if (ok)
    while (*pos != s->head && (*pos)->next) *pos = step(s, *pos);
  unlock();
  return ok ? 1 : 0;
}

int skippingprocess(int slot, ShareBufFrame **pos, int *skipcount, int *skipstate,
                    int *skiptime) {
  if (!pos || !*pos || !skipcount || !skipstate || !skiptime) return 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (!s || !s->head || *pos == s->head) {
    unlock();
    return 0;
  }
  ShareBufFrame *H = s->head;
  ShareBufFrame *L = s->tail;
  ShareBufFrame *P = *pos;
  int32_t lag = H == L ? 0 : (int32_t)(H->time - P->time);
  uint32_t queued = H->sequence - L->sequence;
  bool lagging = lag > kSkipLagMs && queued >= kSkipMinQueued;
  int moved = 0;

  if (is_audio(slot)) {
    if (lagging) {
      while (P->next != H) P = step(s, P);
      moved = 1;
    }
  } else if (*skipstate == 1) {
    // Waiting for a key frame: pass over what cannot be decoded.
    if (P->next != H) {
      if (P->key) {
        *skipstate = 0;
      } else {
        while (P->next != H) {
          P = step(s, P);
          if (P->key) {
            *skipstate = 0;
            break;
          }
        }
      }
    }
  } else if (lagging) {
    moved = 1;
    if (*skipstate == 0) {
      struct timeval tv;
      getsystimeofday(&tv);
      ++*skipcount;
      *skiptime = (int)tv.tv_sec;
      *skipstate = 1;
      if (lag > kSkipFarLagMs || *skipcount > kSkipMaxCount) {
        while (P->next != H) P = step(s, P);
      } else {
        while (P->next != H) {
          P = step(s, P);
          if (P->key) {
            *skipstate = 0;
            break;
          }
        }
      }
    }
  }
  *pos = P;
  unlock();
  return moved;
}

int LowerFrameSumOfPlayBack(int slot) {
  if (!is_playback(slot)) return 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s) {
    if (s->frame_count <= 0) {
      s->full = 0;
    } else {
      s->frame_count--;
      playback_recheck_full(s);
    }
  }
  unlock();
  return s ? 1 : 0;
}

// ---------------------------------------------------------------- formats

int GetVideoShareBufInfo(int slot, _KSTN_VideoDataFormat *out) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s && out) *out = s->video_format;
  unlock();
  return s && out ? 1 : 0;
}

int GetAudioShareBufInfo(int slot, _KSTN_AudioDataFormat *out) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s && out) *out = s->audio_format;
  unlock();
  return s && out ? 1 : 0;
}

int SetVideoShareBufInfo(int slot, const _KSTN_VideoDataFormat *format) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s) {
    if (format)
      s->video_format = *format;
    else
      memset(&s->video_format, 0, sizeof s->video_format);
  }
  unlock();
  return 1;
}

int SetAudioShareBufInfo(int slot, const _KSTN_AudioDataFormat *format) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s) {
    if (format)
      s->audio_format = *format;
    else
      memset(&s->audio_format, 0, sizeof s->audio_format);
  }
  unlock();
  return s ? 1 : 0;
}

int GetShareBufLocalInfo(ShareBufHeader *out) {
  if (!out) return 0;
  lock();
  *out = g_header;
  unlock();
  return 1;
}

// ---------------------------------------------------------------- playback window

int SetEndTime(uint32_t endtime, int slot) {
  if (!is_playback(slot)) return 0;
  lock();
  ShareBufSlot *s = slot_at(slot);
  if (s) s->endtime = endtime;
  unlock();
  return s ? 1 : 0;
}

int SetPlayBackTime(int value, int slot) {
  return set_playback_field(slot, &ShareBufSlot::playback_ended, value);
}

int GetPlayBackTime(int slot) { return get_playback_field(slot, &ShareBufSlot::playback_ended, 1); }

int SetJumpForwardflag(int value, int slot) {
  return set_playback_field(slot, &ShareBufSlot::jump_forward, value);
}

int GetJumpForwardflag(int slot) {
  return get_playback_field(slot, &ShareBufSlot::jump_forward, 0);
}

int SetClosePlayBackStreamValue(int slot, int value) {
  return set_playback_field(slot, &ShareBufSlot::close_request, value);
}

int GetClosePlayBackStreamValue(int slot) {
  return get_playback_field(slot, &ShareBufSlot::close_request, 0);
}

// ---------------------------------------------------------------- small accessors

int AddUserToData(ShareBufFrame *frame) {
  lock();
  bool ok = g_header.initialised && frame && frame->readers < kMaxUsers;
  if (ok) frame->readers++;
  unlock();
  return ok ? 1 : 0;
}

int RemoveUserFromData(ShareBufFrame *frame) {
  lock();
  bool ok = g_header.initialised && frame && frame->readers > 0;
  if (ok) frame->readers--;
  unlock();
  return ok ? 1 : 0;
}

int AddUserToSharebuf(int slot) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  bool ok = s && s->users < kMaxUsers;
  if (ok) s->users++;
  unlock();
  return ok ? 1 : 0;
}

// Runs f on the slot (null for an absent one) under the share-buffer lock.
template <typename F>
auto with_slot(int slot, F f) {
  lock();
  auto r = f(slot_at(slot));
  unlock();
  return r;
}

int GetUsernumOfSharebuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) { return s ? (int)s->users : 0; });
}

ShareBufFrame *GetHeadofShareBuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) { return s ? s->head : nullptr; });
}

ShareBufFrame *GetTailofShareBuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) { return s ? s->tail : nullptr; });
}

int Set0HeadofShareBuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) {
    if (s) s->head = nullptr;
    return s ? 1 : 0;
  });
}

int Set0TailofShareBuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) {
    if (s) s->tail = nullptr;
    return s ? 1 : 0;
  });
}

int CloseForwordToShareBuf(int slot) {
  return with_slot(slot, [](ShareBufSlot *s) {
    if (s) s->forward = 0;
    return s ? 1 : 0;
  });
}

int OpenForwordToShareBuf(int slot) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  bool set = s && !s->forward;
  if (set) s->forward = 1;
  unlock();
  return set ? 1 : 0;
}

int CheckShareBufIsstop(int slot) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  int closed = s ? s->closed : 1;
  unlock();
  return closed;
}

int GetSharebufCap(int slot) {
  lock();
  ShareBufSlot *s = slot_at(slot);
  int cap = s ? s->capacity : -1;
  unlock();
  return cap;
}

void *qmsbmemerydebug(int operation, void *ptr, int size) {
  static pthread_mutex_t mem_lock = PTHREAD_MUTEX_INITIALIZER;
  static long blocks = 0;
  void *result = nullptr;
  if (operation == 1 && size > 0) {
    result = calloc(1, (size_t)size);
    if (result) {
      pthread_mutex_lock(&mem_lock);
      ++blocks;
      pthread_mutex_unlock(&mem_lock);
    }
  } else if (operation == 2 && ptr) {
    free(ptr);
    pthread_mutex_lock(&mem_lock);
    --blocks;
    pthread_mutex_unlock(&mem_lock);
  }
  return result;
}
