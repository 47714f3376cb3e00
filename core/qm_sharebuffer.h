#ifndef CORE_QM_SHAREBUFFER_H
#define CORE_QM_SHAREBUFFER_H

// The media share buffer: fans frames out from the one producer of each
// stream to every reader of that stream.
//
// A table of 320 slots, indexed by slot number:
//   0-63     playback, one playback each
//   64 + ch  live audio of channel ch
//   128 + ch main live video of channel ch
//   192 + ch sub live video of channel ch
//   256 + ch allocated with the others; nothing reads or writes them
// Live slots exist only for the first (channel count) channels; an absent
// slot is treated as having nothing entered and nothing bound.
//
// Each slot holds a list of frames from the oldest (tail) to an empty
// placeholder (head) where the next frame is written. A frame is packed once,
// on entry, into a complete client-protocol message; every reader sends those
// same bytes. A reader owns its position (a ShareBufFrame pointer) and moves it
// with the calls below; a frame is freed when the last reader has passed it.
//
// Locking: one mutex guards the table, every slot, every frame and every
// readers count; it is the last lock in the system's lock order and nothing is
// called while it is held. Binding and unbinding of one live slot are
// serialised by a lock of that slot, taken before the share-buffer lock and
// held across the device's stream open and close callbacks, so the device
// stream is opened by exactly one first reader and closed by exactly one last
// reader.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/kstn_device.h"

QM_EXTERN_C_BEGIN

#define QMSHAREBUFFER_SLOTS 320

enum {
  SHAREBUF_TYPE_VIDEO = 10,
  SHAREBUF_TYPE_AUDIO = 11,
  SHAREBUF_TYPE_PLAYBACK = 12,
};

typedef struct ShareBufFrame {
  uint8_t readers;  // readers whose position is this frame
  uint8_t *packet;  // the frame's complete client message; null in the placeholder
  int length;       // byte length of the message
  uint32_t sequence;
  uint8_t key;      // 1 for a video key frame
  uint32_t time;    // milliseconds (live: entry time of the predecessor; playback: stream time)
  int kind;         // playback frames: 0 video, 1 audio
  struct ShareBufFrame *next;  // the next younger frame; null in the placeholder
  // A frame dropped from the list while readers still stood on it keeps its
  // message for them and continues (next) at the slot's oldest frame.
  uint8_t dropped;
  struct ShareBufFrame *dropped_link;  // the slot's list of dropped frames
} ShareBufFrame;

typedef struct ShareBufSlot {
  uint8_t closed;   // 1 once qmsharebuffer_destroy has begun
  uint8_t forward;  // cleared when a forwarded session that read the slot ends
  uint8_t users;    // bound readers
  uint8_t type;     // SHAREBUF_TYPE_*
  _KSTN_AudioDataFormat audio_format;
  _KSTN_VideoDataFormat video_format;
  ShareBufFrame *head;  // the placeholder; null while the slot has no stream
  ShareBufFrame *tail;  // the oldest frame held; null while the slot has no stream
  int32_t first_sec;    // monotonic time of the first frame of the stream; 0 until then
  int32_t first_usec;
  int32_t capacity;
  int32_t close_request;   // playback: the producer has stopped
  uint32_t endtime;        // playback: end of the window the client allows (ms)
  int32_t playback_ended;  // playback: frames are refused while 1
  int32_t frame_count;     // playback: frames entered and not yet taken by the reader
  int32_t jump_forward;    // playback: 1 after a seek until the first frame past the window
  int32_t full;            // playback: frames are refused while 1
  // Bookkeeping of what the list holds (the placeholder and dropped frames
  // not counted).
  int32_t held_frames;
  uint64_t held_bytes;
  ShareBufFrame *dropped;  // dropped frames that readers still stand on
} ShareBufSlot;

typedef struct ShareBufHeader {
  uint8_t channels;
  uint8_t flag;
  uint8_t channels_again;
  uint8_t zero;
  uint8_t max_sessions;
  uint8_t initialised;
} ShareBufHeader;

// ---------------------------------------------------------------- lifecycle

// 0 when the channel count is above 64 or the flag above 1; 1 when already
// initialised (nothing changes); else builds the table and returns 1.
int qmsharebuffer_init(unsigned channels, unsigned flag, unsigned max_sessions);
// 0 when not initialised. Closes every slot (frames refused), waits in 100 ms
// steps, for a bounded time, until no slot has readers, then releases every
// slot (logging the slots whose readers never left) and returns 1.
int qmsharebuffer_destroy(void);

// ---------------------------------------------------------------- frame entry
// The data stays the caller's: it is copied into the message built here.

// Live video: channel below the channel count, stream 0 (main) or 1 (sub).
// Returns length when the frame was entered, else 0.
QM_EXPORT int kstn_sendvideodata(int channel, int stream, int key, const void *data, int length);
// Live audio of a channel: length or 0.
QM_EXPORT int kstn_sendaudiodata(int channel, const void *data, int length);
// A recorded frame for playback slot target (0-63), kind 0 video or 1 audio,
// stream time in milliseconds: length when taken; 0 when not taken, and the
// producer offers it again later.
QM_EXPORT int kstn_sendplaybackdata(int target, int key, int kind, const void *data,
                                    uint32_t streamtime, int length);
// The producer of playback slot target (0-63) has stopped: 1, or 0 for a bad target.
QM_EXPORT int kstn_stopSendplaybackdata(int target);

// 1 entered, 0 refused. AddShareBuf takes live slots only.
int AddShareBuf(int slot, int key, const void *data, int length);
int AddShareBufOfPlayBack(int slot, int key, int kind, uint32_t streamtime, const void *data,
                          int length);

// ---------------------------------------------------------------- binding

// Binds a reader to live slot 64-255. The first reader opens the device's
// stream; later readers start at the placeholder and see only frames entered
// after they joined. Returns the reader's start position, or null.
ShareBufFrame *NewSessionBindToShareBuf(int slot);
// Unbinds a live reader (slot 64-319, position non-null): 1, else 0. The last
// reader empties the slot and closes the device's stream.
int CloseSessionToShareBuf(int slot, ShareBufFrame *pos);
// The lowest playback slot without users, or -1 when all 64 are in use.
int getNumOfStreamSharebuf(void);
// Binds the one reader of a playback slot (a fresh stream and window); null
// when the slot has users or cannot be set up.
ShareBufFrame *NewSessionOfPlayBackBindToShareBuf(int slot);
// Unbinds the reader of a playback slot: 1, or 0 for a bad slot or position.
int CloseSessionOfPlayBackToShareBuf(int slot, ShareBufFrame *pos);
// Gives a slot without users and without a stream its placeholder: 1, else 0.
int CreateStreambufToSharebuf(int slot);
// The locked part of unbinding: removes the reader at pos and frees what no
// reader needs any more. Returns the users left, or -1 when refused. The
// device's stream is not closed here.
int RemoveUserFromSharebuf(int slot, ShareBufFrame *pos);

// ---------------------------------------------------------------- reading
// Positions are the caller's; each call takes the share-buffer lock itself.

// The message at pos and its length, or null at the placeholder. The bytes
// stay valid until the reader moves on from pos.
uint8_t *GetShareBufData(ShareBufFrame *pos, int *length);
uint8_t *GetShareBufDataOfPlayBack(ShareBufFrame *pos, int *length, int *kind);
// Moves the reader one frame on and returns the new position; null when pos
// is the placeholder (the reader stays there).
ShareBufFrame *AfterUseShareBuf(int slot, ShareBufFrame *pos);
// 0 at the placeholder; else moves *pos one frame on and returns 1.
int skiponeframe(int slot, ShareBufFrame **pos);
// Moves *pos on to the placeholder: 1, or 0 for a bad slot or position.
int CleanShareBuf(int slot, ShareBufFrame **pos);
// The skip rule for lagging readers: 1 when it moved the reader, else 0.
// skipstate: 0 normal, 1 waiting for a key frame; skiptime: monotonic seconds
// of the last skip.
int skippingprocess(int slot, ShareBufFrame **pos, int *skipcount, int *skipstate,
                    int *skiptime);
// The playback reader has taken (or passed over) one frame.
int LowerFrameSumOfPlayBack(int slot);

// ---------------------------------------------------------------- formats

int GetVideoShareBufInfo(int slot, _KSTN_VideoDataFormat *out);
int GetAudioShareBufInfo(int slot, _KSTN_AudioDataFormat *out);
int SetVideoShareBufInfo(int slot, const _KSTN_VideoDataFormat *format);  // null: zeros
int SetAudioShareBufInfo(int slot, const _KSTN_AudioDataFormat *format);  // 0 for an absent slot
int GetShareBufLocalInfo(ShareBufHeader *out);

// ---------------------------------------------------------------- playback window

int SetEndTime(uint32_t endtime, int slot);
int SetPlayBackTime(int value, int slot);
int GetPlayBackTime(int slot);  // 1 also when not initialised or for a bad slot
int SetJumpForwardflag(int value, int slot);
int GetJumpForwardflag(int slot);
int SetClosePlayBackStreamValue(int slot, int value);
int GetClosePlayBackStreamValue(int slot);

// ---------------------------------------------------------------- small accessors
// One step each under the lock. The raw readers-count accessors leave the
// slot's consistency to their caller.

int AddUserToData(ShareBufFrame *frame);
int RemoveUserFromData(ShareBufFrame *frame);
int AddUserToSharebuf(int slot);     // 0 for an absent slot
int GetUsernumOfSharebuf(int slot);  // 0 for an absent slot
ShareBufFrame *GetHeadofShareBuf(int slot);
ShareBufFrame *GetTailofShareBuf(int slot);
int Set0HeadofShareBuf(int slot);
int Set0TailofShareBuf(int slot);
int CloseForwordToShareBuf(int slot);
int OpenForwordToShareBuf(int slot);  // 1 when it set the flag
int CheckShareBufIsstop(int slot);    // closed, or 1 for an absent slot
int GetSharebufCap(int slot);         // capacity, or -1 for an absent slot
// Counting allocator: operation 1 returns zeroed memory of size > 0 and
// counts it, operation 2 frees ptr and counts it down (null result).
void *qmsbmemerydebug(int operation, void *ptr, int size);

QM_EXTERN_C_END

#endif
