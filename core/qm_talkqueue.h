#ifndef CORE_QM_TALKQUEUE_H
#define CORE_QM_TALKQUEUE_H

// Talk-back audio from clients on its way to the device's audio decoder, and
// the circle-handle worker ("CircleHandlePthread") that delivers it.
//
// The session service thread only copies each talk-audio buffer into the
// queue; the worker hands the buffers to the device one by one through
// KSTN_AudioDecode_CallBack, outside the queue lock, in the order they were
// queued. The same worker drives the cloud uploader's steps.
//
// Bound: at most TALK_QUEUE_FULL (60) buffers wait, each at most
// TALK_BUFFER_MAX (65535, the largest TLV value) bytes, so the queue never
// holds more than 60 x 65535 bytes. Once 60 wait, every further buffer is
// dropped until the worker has drained the queue to TALK_QUEUE_RESUME (20):
// a client that talks faster than the device decodes loses whole stretches
// instead of falling ever further behind.

#include <pthread.h>
#include <stdint.h>

#include "QMBase/qm_export.h"
#include "QMBase/qm_singleton.h"
#include "QMBase/qm_worker.h"

QM_EXTERN_C_BEGIN

enum {
  TALK_CHANNELS = 64,
  TALK_QUEUE_FULL = 60,
  TALK_QUEUE_RESUME = 20,
  TALK_BUFFER_MAX = 65535,
};

typedef struct AudioCallbackNode {
  uint32_t length;
  void *data;                      // the queue's own copy of the audio
  uint8_t channel;                 // audio channel, 0..63
  struct AudioCallbackNode *prev;  // the older neighbour
  struct AudioCallbackNode *next;  // the newer neighbour
} AudioCallbackNode;

typedef struct AudioListHead {
  AudioCallbackNode *tail;  // newest
  AudioCallbackNode *head;  // oldest
  uint8_t full;             // set at 60 waiting, cleared at 20 or fewer
  int count;
} AudioListHead;

// Copies len bytes of talk audio for channel into the queue. Dropped silently
// when the queue is full, the channel is not below 64, the length is not in
// 1..65535 or memory is missing.
void InsertAudioCallbackList(int channel, const void *data, int len);
// Removes the oldest buffer: the node (the caller frees it with
// FreeAudioCallbackNode), or null when the queue is empty.
AudioCallbackNode *GetAudioCallbackNode(void);
void FreeAudioCallbackNode(AudioCallbackNode *node);
// One step of the worker: delivers the oldest buffer to the device, or
// pauses 300 ms when none waits (a stop of the worker cuts the pause short).
void HandleAudioCallbackbuffer(void);
// Drops every queued buffer of channel (its talk or its session closed) and
// returns how many. When the worker is handing a buffer of that channel to
// the device at that moment, waits until that call has returned, so that no
// audio of the channel reaches the device after this call.
int DropAudioCallbackChannel(int channel);
// Frees every queued buffer.
void destoryAudioCallbackList(void);
// Empties the queue (frees what it holds).
void InitHead(void);

typedef struct CircleHandleCtx {
  char device_id[64];
  pthread_mutex_t mutex;
  // "CircleHandlePthread". It waits on the queue lock (its idle pause is the
  // wait for talk audio); its stop flag is the context's.
  QMWorker worker;
} CircleHandleCtx;

// Singleton control with the QM_OP_* operations (create needs out and
// copies at most 63 characters of device_id). 1 done, 0 not: QM_OP_GET
// answers 1 exactly while a worker context exists, which is while the worker
// runs or has yet to be joined.
int CircleHandleCtrl(int op, const char *device_id, CircleHandleCtx **out);

// Creates the context and starts the worker: its thread handle, or 0 when a
// context existed already or the thread did not start (the context is then
// destroyed again).
pthread_t CreateCircleHandlePthread(const char *device_id);
// Asks the worker to end (it sees the flag at its next loop).
void CircleHandlestop(void);
// After CircleHandlestop: joins the worker, frees the queued talk audio
// without delivering it and destroys the context. Does nothing otherwise.
void destoryCircleHandlePthread(void);

QM_EXTERN_C_END

#endif
