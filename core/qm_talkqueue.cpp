#include "core/qm_talkqueue.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/kstn_device.h"

namespace {

// The queue lock guards the list, its count and full flag, and the channel
// being delivered. It is held only to link and unlink nodes (and while a
// drop waits for a delivery), never across a device call.
pthread_mutex_t g_list_mutex = PTHREAD_MUTEX_INITIALIZER;
AudioListHead g_list;
int g_delivering = -1;  // channel of the buffer the worker is handing over
pthread_cond_t g_delivered;  // signalled when that hand-over has returned
pthread_once_t g_delivered_once = PTHREAD_ONCE_INIT;

void init_delivered() { qm_cond_init(&g_delivered); }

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

// The idle pause of a step, with the queue lock held: the worker's wait,
// which its stop cuts short; without a worker (a direct caller of
// HandleAudioCallbackbuffer) a plain pause.
void idle_pause_locked(QMWorker *worker) {
  if (worker) {
    qm_worker_wait(worker, 300);
    return;
  }
  pthread_mutex_unlock(&g_list_mutex);
  sleep_msec(300);
  pthread_mutex_lock(&g_list_mutex);
}

// One step: delivers the oldest buffer to the device, or pauses.
void handle_one(QMWorker *worker) {
  pthread_once(&g_delivered_once, init_delivered);
  pthread_mutex_lock(&g_list_mutex);
  AudioCallbackNode *node = take_locked();
  if (node)
    g_delivering = node->channel;
  else if (!getdestroystatue())
    idle_pause_locked(worker);
  pthread_mutex_unlock(&g_list_mutex);
  if (!node) return;

  KSTN_AudioDecode_CallBack(node->channel, node->data, (int)node->length);
  FreeAudioCallbackNode(node);

  pthread_mutex_lock(&g_list_mutex);
  g_delivering = -1;
  pthread_cond_broadcast(&g_delivered);
  pthread_mutex_unlock(&g_list_mutex);
}

void CircleHandlePthread(QMWorker *worker, void *) {
  // CLOUD UPLOADER (not built yet): UpLoad_Create(ctx->device_id) goes here.
  while (qm_worker_should_run(worker)) {
    handle_one(worker);
    // CLOUD UPLOADER (not built yet): one step of each upload flow goes
    // here, UpLoad_StreamProcess() then UpLoadFile_Process().
  }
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

void HandleAudioCallbackbuffer(void) { handle_one(nullptr); }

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
    case QM_OP_CREATE:
      if (exists || !out) return 0;
      ctx->worker.stop.store(0, std::memory_order_relaxed);
      memset(ctx->device_id, 0, sizeof ctx->device_id);
      if (device_id) strncpy(ctx->device_id, device_id, sizeof ctx->device_id - 1);
      pthread_mutex_init(&ctx->mutex, nullptr);
      g_ctx_created.store(1, std::memory_order_release);
      *out = ctx;
      return 1;
    case QM_OP_GET:
      if (!exists) return 0;
      if (out) *out = ctx;
      return 1;
    case QM_OP_DESTROY:
      if (!exists) return 0;
      qm_worker_stop(&ctx->worker);
      g_ctx_created.store(0, std::memory_order_release);
      pthread_mutex_destroy(&ctx->mutex);
      return 1;
    case QM_OP_LOCK:
      if (!exists) return 0;
      pthread_mutex_lock(&ctx->mutex);
      return 1;
    case QM_OP_UNLOCK:
      if (!exists) return 0;
      pthread_mutex_unlock(&ctx->mutex);
      return 1;
    default:
      return 0;
  }
}

pthread_t CreateCircleHandlePthread(const char *device_id) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(QM_OP_CREATE, device_id, &ctx)) return 0;
  pthread_once(&g_delivered_once, init_delivered);
  QMWorkerConfig config = {"CircleHandlePthread", &g_list_mutex, getdestroystatue, 0};
  if (!qm_worker_start(&ctx->worker, &config, CircleHandlePthread, ctx)) {
    pthreadnameandtime();
    printf("%s:%d: Create thread error!\n", "CreateCircleHandlePthread", __LINE__);
    // No context without a worker: the session layer asks for the context
    // to learn whether talk audio can be delivered at all.
    CircleHandleCtrl(QM_OP_DESTROY, nullptr, nullptr);
    return 0;
  }
  return ctx->worker.thread;
}

void CircleHandlestop(void) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(QM_OP_GET, nullptr, &ctx)) return;
  qm_worker_stop(&ctx->worker);
}

void destoryCircleHandlePthread(void) {
  CircleHandleCtx *ctx = nullptr;
  if (!CircleHandleCtrl(QM_OP_GET, nullptr, &ctx)) return;
  if (!ctx->worker.stop.load(std::memory_order_acquire)) return;
  qm_worker_join(&ctx->worker);
  destoryAudioCallbackList();
  // CLOUD UPLOADER (not built yet): UpLoad_Destroy() goes here.
  CircleHandleCtrl(QM_OP_DESTROY, nullptr, nullptr);
}
