#include "core/qm_talkqueue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/kstn_device.h"

namespace {

// The queue lock guards the list, its count and full flag, and the channel
// being delivered. It is held only to link and unlink nodes (and while a
// drop waits for a delivery), never across a device call.
pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
AudioListHead g_list;
int g_delivering = -1;  // channel of the buffer the worker is handing over
pthread_cond_t g_delivered;  // signalled when that hand-over has returned
// The worker's idle pause between looks at an empty queue; a stop cuts it
// short, so that tearing the core down does not wait for it.
pthread_cond_t g_idle;
pthread_once_t g_delivered_once = PTHREAD_ONCE_INIT;

void init_delivered() {
  qm_cond_init(&g_delivered);
  qm_cond_init(&g_idle);
}

void unlink_locked(AudioCallbackNode *node) {
  if (node->prev) {
    node->prev->next = node->next;
  } else {
    g_list.head = node->next;
  }
  if (node->next) {
    node->next->prev = node->prev;
  } else {
    g_list.tail = node->prev;
  }
  node->prev = nullptr;
  node->next = nullptr;
  g_list.count--;
  if (g_list.full && g_list.count <= TALK_QUEUE_RESUME) g_list.full = 0;
}

AudioCallbackNode *take_locked() {
  AudioCallbackNode *node = g_list.head;
  if (node) unlink_locked(node);
  return node;
}

// Detaches the whole list; the caller frees it outside the lock.
AudioCallbackNode *detach_all() {
  pthread_mutex_lock(&g_list_mutex);
  AudioCallbackNode *first = g_list.head;
  g_list.head = nullptr;
  g_list.tail = nullptr;
  g_list.full = 0;
  g_list.count = 0;
  pthread_mutex_unlock(&g_list_mutex);
  return first;
}

void free_chain(AudioCallbackNode *node) {
  while (node) {
    AudioCallbackNode *next = node->next;
    FreeAudioCallbackNode(node);
    node = next;
  }
}

CircleHandleCtx g_ctx;
// Read by the session thread (is there a worker to deliver talk audio?)
// while the monitor thread creates or destroys the context.
std::atomic<int> g_ctx_created{0};

void *CircleHandlePthread(void *) {
  threadstart("CircleHandlePthread");

  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(2, nullptr, &ctx) || !ctx ||
      ctx->stop.load(std::memory_order_acquire) == 1) {
    threadend(0);
    return nullptr;
  }

  // CLOUD UPLOADER (not built yet): UpLoad_Create(ctx->device_id) goes here.

  pthread_mutex_lock(&ctx->mutex);
  while (getdestroystatue() == 0 && ctx->stop.load(std::memory_order_acquire) == 0) {
    pthread_mutex_unlock(&ctx->mutex);
    HandleAudioCallbackbuffer();
    // CLOUD UPLOADER (not built yet): one step of each upload flow goes
    // here, UpLoad_StreamProcess() then UpLoadFile_Process().
    pthread_mutex_lock(&ctx->mutex);
  }
  pthread_mutex_unlock(&ctx->mutex);

  threadend(0);
  return nullptr;
}

}  // namespace

void InsertAudioCallbackList(int channel, const void *data, int len) {
  if (channel < 0 || channel >= TALK_CHANNELS || !data || len <= 0 || len > TALK_BUFFER_MAX)
    return;
  // Cheap early refusal; the flag is checked again under the lock.
  pthread_mutex_lock(&g_list_mutex);
  bool full = g_list.full != 0;
  pthread_mutex_unlock(&g_list_mutex);
  if (full) return;

  AudioCallbackNode *node = static_cast<AudioCallbackNode *>(calloc(1, sizeof *node));
  void *copy = malloc((size_t)len);
  if (!node || !copy) {
    free(node);
    free(copy);
    return;
  }
  memcpy(copy, data, (size_t)len);
  node->length = (uint32_t)len;
  node->data = copy;
  node->channel = (uint8_t)channel;

  pthread_mutex_lock(&g_list_mutex);
  if (g_list.full) {
    pthread_mutex_unlock(&g_list_mutex);
    FreeAudioCallbackNode(node);
    return;
  }
  node->prev = g_list.tail;
  if (g_list.tail) {
    g_list.tail->next = node;
  } else {
    g_list.head = node;
  }
  g_list.tail = node;
  g_list.count++;
  if (g_list.count >= TALK_QUEUE_FULL) g_list.full = 1;
  pthread_mutex_unlock(&g_list_mutex);
}

AudioCallbackNode *GetAudioCallbackNode(void) {
  pthread_mutex_lock(&g_list_mutex);
  AudioCallbackNode *node = take_locked();
  pthread_mutex_unlock(&g_list_mutex);
  return node;
}

void FreeAudioCallbackNode(AudioCallbackNode *node) {
  if (!node) return;
  free(node->data);
  free(node);
}

void HandleAudioCallbackbuffer(void) {
  pthread_once(&g_delivered_once, init_delivered);
  pthread_mutex_lock(&g_list_mutex);
  AudioCallbackNode *node = take_locked();
  if (node)
    g_delivering = node->channel;
  else if (!getdestroystatue())
    qm_cond_timedwait_ms(&g_idle, &g_list_mutex, 300);
  pthread_mutex_unlock(&g_list_mutex);
  if (!node) return;

  KSTN_AudioDecode_CallBack(node->channel, node->data, (int)node->length);
  FreeAudioCallbackNode(node);

  pthread_mutex_lock(&g_list_mutex);
  g_delivering = -1;
  pthread_cond_broadcast(&g_delivered);
  pthread_mutex_unlock(&g_list_mutex);
}

int DropAudioCallbackChannel(int channel) {
  if (channel < 0 || channel >= TALK_CHANNELS) return 0;
  pthread_once(&g_delivered_once, init_delivered);
  AudioCallbackNode *dropped = nullptr;
  int n = 0;
  pthread_mutex_lock(&g_list_mutex);
  AudioCallbackNode *node = g_list.head;
  while (node) {
    AudioCallbackNode *next = node->next;
    if (node->channel == channel) {
      unlink_locked(node);
      node->next = dropped;
      dropped = node;
      ++n;
    }
    node = next;
  }
  // A buffer of this channel already taken by the worker is in the device's
  // hands; the channel is only clear once that call has returned.
  while (g_delivering == channel) qm_cond_timedwait_ms(&g_delivered, &g_list_mutex, 100);
  pthread_mutex_unlock(&g_list_mutex);
  free_chain(dropped);
  return n;
}

void destoryAudioCallbackList(void) { free_chain(detach_all()); }

void InitHead(void) {
  // Resetting the record alone would lose whatever it still held.
  free_chain(detach_all());
}

int CircleHandleCtrl(int op, const char *device_id, CircleHandleCtx **out) {
  CircleHandleCtx *ctx = &g_ctx;
  bool exists = g_ctx_created.load(std::memory_order_acquire) != 0;
  switch (op) {
    case 1:
      if (exists || !out) return 0;
      ctx->stop.store(0, std::memory_order_relaxed);
      memset(ctx->device_id, 0, sizeof ctx->device_id);
      if (device_id) strncpy(ctx->device_id, device_id, sizeof ctx->device_id - 1);
      pthread_mutex_init(&ctx->mutex, nullptr);
      memset(&ctx->thread, 0, sizeof ctx->thread);
      ctx->started = false;
      g_ctx_created.store(1, std::memory_order_release);
      *out = ctx;
      return 1;
    case 2:
      if (!exists) return 0;
      if (out) *out = ctx;
      return 1;
    case 3:
      if (!exists) return 0;
      ctx->stop.store(1, std::memory_order_release);
      g_ctx_created.store(0, std::memory_order_release);
      pthread_mutex_destroy(&ctx->mutex);
      return 1;
    case 4:
      if (!exists) return 0;
      pthread_mutex_lock(&ctx->mutex);
      return 1;
    case 5:
      if (!exists) return 0;
      pthread_mutex_unlock(&ctx->mutex);
      return 1;
    default:
      return 0;
  }
}

pthread_t CreateCircleHandlePthread(const char *device_id) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(1, device_id, &ctx)) return 0;
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, CircleHandlePthread, nullptr);
  if (rc != 0) {
    pthreadnameandtime();
    printf("%s:%d: Create thread error!\n", "CreateCircleHandlePthread", __LINE__);
    // No context without a worker: the session layer asks for the context
    // to learn whether talk audio can be delivered at all.
    CircleHandleCtrl(3, nullptr, nullptr);
    return 0;
  }
  ctx->thread = thread;
  ctx->started = true;
  return thread;
}

void CircleHandlestop(void) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(2, nullptr, &ctx)) return;
  int expected = 0;
  ctx->stop.compare_exchange_strong(expected, 1, std::memory_order_acq_rel);
  pthread_once(&g_delivered_once, init_delivered);
  pthread_mutex_lock(&g_list_mutex);
  pthread_cond_broadcast(&g_idle);
  pthread_mutex_unlock(&g_list_mutex);
}

void destoryCircleHandlePthread(void) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(2, nullptr, &ctx)) return;
  if (ctx->stop.load(std::memory_order_acquire) != 1) return;
  if (ctx->started) {
    pthread_join(ctx->thread, nullptr);
    ctx->started = false;
  }
  destoryAudioCallbackList();
  // CLOUD UPLOADER (not built yet): UpLoad_Destroy() goes here.
  CircleHandleCtrl(3, nullptr, nullptr);
}
