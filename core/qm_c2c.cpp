#include "core/qm_c2c.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "QMBase/qm_time.h"
#include "core/kstn.h"
#include "core/kstn_destroyflag.h"
#include "core/kstn_device.h"

namespace {

C2CMailbox g_mailbox;
// Read by the service thread (posts, collects) while kstn_init creates the
// mailbox, so it is set only once the record is ready.
std::atomic<int> g_created{0};

int now_seconds() {
  struct timeval tv;
  getsystimeofday(&tv);
  return (int)tv.tv_sec;
}

void empty_slot(C2CMailbox *mb, C2CSlot *slot) {
  free(slot->request);
  free(slot->response);
  memset(slot, 0, sizeof *slot);
  mb->used--;
}

// Answers one taken request by calling the device. The request was copied
// into the worker's buffer, so the slot may be emptied meanwhile: the answer
// is then refused by C2C_PutRsp and freed there.
void serve(C2CMailbox *mb, uint8_t *buffer, uint32_t ticket, int type, int length, int owner) {
  void *answer = nullptr;
  int bytes = 0;
  int result = 0;
  if (type == C2C_TYPE_SEARCH) {
    // The device reads a whole search record: a shorter request must not
    // hand it the bytes of an earlier one.
    if (length < (int)sizeof(_KSTN_V_SearchFileRequest))
      memset(buffer + length, 0, sizeof(_KSTN_V_SearchFileRequest) - (size_t)length);
    _KSTN_V_FileInfo *list = nullptr;
    result = KSTN_VideoFileSearch_CallBack(
        reinterpret_cast<_KSTN_V_SearchFileRequest *>(buffer), &list, &bytes);
    answer = list;
    if (!answer || bytes < 0) bytes = 0;
  } else if (type == C2C_TYPE_FIRMWARE) {
    result = KSTN_DeviceUpDate_Callback(2, buffer, length);
    uint8_t *block = static_cast<uint8_t *>(malloc(4));
    if (block) {
      // Little-endian, so the status byte the session reads first is the
      // low byte of the result on every build.
      uint32_t word = (uint32_t)result;
      block[0] = (uint8_t)word;
      block[1] = (uint8_t)(word >> 8);
      block[2] = (uint8_t)(word >> 16);
      block[3] = (uint8_t)(word >> 24);
      bytes = 4;
    }
    answer = block;
  }
  // An unknown type gets no device call: it is answered as failed, so that
  // the slot does not stay taken for ever.
  C2C_PutRsp(mb, result, answer, owner, ticket, bytes);
}

bool stopping(const C2CMailbox *mb) { return mb->worker.stop.load(std::memory_order_acquire) != 0; }

// One step of the worker: serves the first queued request, if any. 1 when
// one was served.
int serve_one(C2CMailbox *mb, uint8_t *buffer) {
  uint32_t ticket = 0;
  int type = 0;
  int length = 0;
  int owner = 0;
  if (!C2C_GetReq(mb, &ticket, &type, &length, &owner, buffer, C2C_BUFFER_SIZE)) return 0;
  serve(mb, buffer, ticket, type, length, owner);
  return 1;
}

void CallToCom_Mgr(QMWorker *worker, void *arg) {
  C2CMailbox *mb = static_cast<C2CMailbox *>(arg);
  uint8_t *buffer = static_cast<uint8_t *>(malloc(C2C_BUFFER_SIZE));
  if (!buffer) {
    pthreadnameandtime();
    printf("%s:%d: Can not alloc memery!\n", "CallToCom_Mgr", __LINE__);
    return;
  }
  while (qm_worker_should_run(worker)) {
    int got = serve_one(mb, buffer);
    if (qm_worker_wait(worker, got ? 100 : 400) == QM_WORKER_END) break;
  }
  free(buffer);
}

}  // namespace

int CallToCom_Instance(int op, C2CMailbox **out) {
  C2CMailbox *mb = &g_mailbox;
  bool exists = g_created.load(std::memory_order_acquire) != 0;
  switch (op) {
    case QM_OP_CREATE:
      if (exists || !out) return 0;
      memset(mb->slots, 0, sizeof mb->slots);
      mb->used = 0;
      mb->worker.stop.store(0, std::memory_order_relaxed);
      mb->next_ticket = 1;
      pthread_mutex_init(&mb->slot_mutex, nullptr);
      g_created.store(1, std::memory_order_release);
      *out = mb;
      return 1;
    case QM_OP_GET:
      if (!exists) return 0;
      if (out) *out = mb;
      return 1;
    case QM_OP_DESTROY:
      if (!exists) return 0;
      // Also stops a worker whose stop flag nobody set: the join below must
      // not wait for ever.
      qm_worker_stop_join(&mb->worker);
      // Requests that were never served and answers that were never
      // collected belong to the mailbox to the end.
      pthread_mutex_lock(&mb->slot_mutex);
      for (C2CSlot &slot : mb->slots)
        if (slot.state != C2C_FREE || slot.request || slot.response) empty_slot(mb, &slot);
      mb->used = 0;
      pthread_mutex_unlock(&mb->slot_mutex);
      g_created.store(0, std::memory_order_release);
      pthread_mutex_destroy(&mb->slot_mutex);
      return 1;
    case QM_OP_LOCK:
      if (!exists) return 0;
      pthread_mutex_lock(&mb->slot_mutex);
      return 1;
    case QM_OP_UNLOCK:
      if (!exists) return 0;
      pthread_mutex_unlock(&mb->slot_mutex);
      return 1;
    default:
      return 0;
  }
}

int CallToCom_Init(void) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_CREATE, &mb)) return 0;
  QMWorkerConfig config = {"CallToCom_Mgr", nullptr, getdestroystatue, 0};
  if (!qm_worker_start(&mb->worker, &config, CallToCom_Mgr, mb)) {
    pthreadnameandtime();
    printf("%s:%d: Create thread error!\n", "CallToCom_Init", __LINE__);
    CallToCom_Instance(QM_OP_DESTROY, nullptr);
    return 0;
  }
  return 1;
}

void CallToCom_Destory(void) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return;
  CallToCom_Instance(QM_OP_DESTROY, nullptr);
}

int CallToCom_Stop(void) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return 0;
  qm_worker_stop(&mb->worker);
  return 1;
}

int C2C_PutReq(const void *data, int size, int type, int owner, int time) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return 0;
  if (!data || size <= 0) return 0;
  // Copied before the slot mutex is taken: a firmware chunk is 200 KB, and
  // the worker must not wait for the copy.
  void *copy = malloc((size_t)size);
  if (!copy) {
    pthreadnameandtime();
    printf("%s:%d: Can not alloc memery!\n", "C2C_PutReq", __LINE__);
    return 0;
  }
  memcpy(copy, data, (size_t)size);

  pthread_mutex_lock(&mb->slot_mutex);
  C2CSlot *slot = nullptr;
  if (mb->used < C2C_SLOTS && !stopping(mb)) {
    for (C2CSlot &s : mb->slots) {
      if (s.state == C2C_FREE) {
        slot = &s;
        break;
      }
    }
  }
  if (!slot) {
    pthread_mutex_unlock(&mb->slot_mutex);
    free(copy);
    return 0;
  }
  slot->request = copy;
  slot->response = nullptr;
  slot->response_length = 0;
  slot->request_length = size;
  slot->type = type;
  slot->owner = owner;
  slot->time = time;
  slot->ticket = mb->next_ticket++;
  if (mb->next_ticket == 0) mb->next_ticket = 1;
  slot->state = C2C_QUEUED;
  mb->used++;
  pthread_mutex_unlock(&mb->slot_mutex);
  return 1;
}

int C2C_GetReq(C2CMailbox *mb, uint32_t *ticket, int *type, int *length, int *owner,
               void *buffer, int capacity) {
  if (!mb || !buffer) return 0;
  int taken = 0;
  pthread_mutex_lock(&mb->slot_mutex);
  if (mb->used > 0) {
    int now = now_seconds();
    for (C2CSlot &slot : mb->slots) {
      // A taken request is being served: it stays until its answer comes.
      if (slot.state == C2C_FREE || slot.state == C2C_TAKEN) continue;
      if (now - slot.time > C2C_EXPIRY_SECONDS) empty_slot(mb, &slot);
    }
  }
  if (mb->used > 0) {
    for (C2CSlot &slot : mb->slots) {
      if (slot.state != C2C_QUEUED || slot.request_length > capacity) continue;
      memcpy(buffer, slot.request, (size_t)slot.request_length);
      if (ticket) *ticket = slot.ticket;
      if (type) *type = slot.type;
      if (length) *length = slot.request_length;
      if (owner) *owner = slot.owner;
      slot.state = C2C_TAKEN;
      taken = 1;
      break;
    }
  }
  pthread_mutex_unlock(&mb->slot_mutex);
  return taken;
}

int C2C_PutRsp(C2CMailbox *mb, int result, void *response, int owner, uint32_t ticket,
               int length) {
  if (!mb) {
    free(response);
    return 0;
  }
  pthread_mutex_lock(&mb->slot_mutex);
  C2CSlot *slot = nullptr;
  for (C2CSlot &s : mb->slots) {
    if (s.state == C2C_TAKEN && s.owner == owner && s.ticket == ticket) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    pthread_mutex_unlock(&mb->slot_mutex);
    free(response);
    return 0;
  }
  if (result == 1) {
    slot->response = response;
    slot->response_length = response && length > 0 ? length : 0;
    slot->state = C2C_ANSWERED;
  } else {
    free(response);
    slot->response = nullptr;
    slot->response_length = 0;
    slot->state = C2C_FAILED;
  }
  // The session gets its full collection time however long the device took.
  slot->time = now_seconds();
  pthread_mutex_unlock(&mb->slot_mutex);
  return 1;
}

int C2C_GetRsp(void **response, int *length, int owner) {
  if (response) *response = nullptr;
  if (length) *length = 0;
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return 0;
  int handed = 0;
  pthread_mutex_lock(&mb->slot_mutex);
  if (mb->used > 0 && !stopping(mb)) {
    for (C2CSlot &slot : mb->slots) {
      if (slot.owner != owner || (slot.state != C2C_ANSWERED && slot.state != C2C_FAILED))
        continue;
      void *r = slot.state == C2C_ANSWERED ? slot.response : nullptr;
      int n = slot.state == C2C_ANSWERED ? slot.response_length : 0;
      if (response) {
        *response = r;
      } else {
        free(r);  // nobody to hand it to
      }
      if (length) *length = n;
      slot.response = nullptr;
      empty_slot(mb, &slot);
      handed = 1;
      break;
    }
  }
  pthread_mutex_unlock(&mb->slot_mutex);
  return handed;
}

int CallToCom_FreeBuf(int owner) {
  C2CMailbox *mb = nullptr;
  if (!CallToCom_Instance(QM_OP_GET, &mb)) return 0;
  pthread_mutex_lock(&mb->slot_mutex);
  for (C2CSlot &slot : mb->slots)
    if (slot.state != C2C_FREE && slot.owner == owner) empty_slot(mb, &slot);
  pthread_mutex_unlock(&mb->slot_mutex);
  return 1;
}
