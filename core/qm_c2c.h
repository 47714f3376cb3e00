#ifndef CORE_QM_C2C_H
#define CORE_QM_C2C_H

// The C2C ("CallToCom") mailbox: five slots through which the session service
// thread hands slow device calls (a recording search, a firmware chunk) to a
// worker thread of its own, "CallToCom_Mgr", so that one slow call does not
// hold up every session. The service thread posts a request and goes on; the
// worker takes one request at a time, calls the device and stores the answer
// in the slot; a later service pass of the requesting session collects it.
//
// Every request gets a ticket when it is posted. The worker answers with the
// ticket it took, so an answer can only land in the slot of the request it
// answers: never in a newer request of the same session, never in another
// session's slot.
//
// Expiry: a queued, answered or failed slot is dropped once it is more than
// 7 seconds old (queued: since it was posted; answered or failed: since the
// answer arrived, so the session always gets the same time to collect it). A
// request the worker has taken never expires: it stays until its answer.
//
// Lock order: the slot mutex is the innermost lock (it is taken with the
// session-manager lock held) and nothing is called while it is held.

#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "QMBase/qm_export.h"
#include "QMBase/qm_singleton.h"
#include "QMBase/qm_worker.h"

QM_EXTERN_C_BEGIN

enum {
  C2C_SLOTS = 5,
  C2C_BUFFER_SIZE = 204800,  // the worker's request buffer: one firmware chunk
  C2C_EXPIRY_SECONDS = 7,
};

// Request types.
enum {
  C2C_TYPE_SEARCH = 1,    // 80-byte search request -> file list
  C2C_TYPE_FIRMWARE = 3,  // firmware chunk -> 4-byte result block
};

// Slot states.
enum {
  C2C_FREE = 0,
  C2C_QUEUED = 1,
  C2C_TAKEN = 2,
  C2C_ANSWERED = 3,
  C2C_FAILED = 4,
};

typedef struct C2CSlot {
  void *request;        // the mailbox's own copy of the request bytes
  void *response;       // file list (search) or 4-byte result block (firmware)
  int response_length;
  int request_length;
  int type;
  int state;
  int owner;            // connection ID of the requesting session
  int time;             // monotonic seconds: posted, or answered once answered
  uint32_t ticket;      // names this request; never 0 for a used slot
} C2CSlot;

typedef struct C2CMailbox {
  C2CSlot slots[C2C_SLOTS];
  pthread_mutex_t slot_mutex;  // guards the slots, used and the ticket counter
  int used;                    // slots that are not free (0..5)
  uint32_t next_ticket;
  QMWorker worker;             // "CallToCom_Mgr"; its stop flag is the mailbox's
} C2CMailbox;

// Singleton control with the QM_OP_* operations (create needs out; lock and
// unlock take the slot mutex). Results as their names say: 1 done, 0 not.
// Destroy joins the worker when it was started and frees every buffer that a
// slot still holds.
int CallToCom_Instance(int op, C2CMailbox **out);

// Creates the mailbox and starts its worker: 1, or 0 when a mailbox exists
// already or the worker could not start (the mailbox is then destroyed).
int CallToCom_Init(void);
// Stops the worker, waits for it (and so for a device call it is in) and
// destroys the mailbox. Harmless without a mailbox.
void CallToCom_Destory(void);
// Sets the stop flag and wakes the worker: 1, 0 without a mailbox.
int CallToCom_Stop(void);

// Posts a copy of size bytes of data as a request of the given type for the
// session owner, posted at monotonic second time. 1 posted; 0 refused (no
// mailbox, all five slots used, stopping, no memory, nothing to post).
int C2C_PutReq(const void *data, int size, int type, int owner, int time);

// The worker's side. Drops expired slots, then takes the first queued
// request of at most capacity bytes: copies it into buffer and gives out its
// ticket, type, length and owner. 1 taken, 0 none.
int C2C_GetReq(C2CMailbox *mailbox, uint32_t *ticket, int *type, int *length, int *owner,
               void *buffer, int capacity);
// Stores the answer to the request (owner, ticket): result 1 keeps response
// (length bytes) and marks the slot answered; any other result frees it and
// marks the slot failed. 0 when no taken slot carries that owner and ticket
// (the request was freed meanwhile): response is freed.
int C2C_PutRsp(C2CMailbox *mailbox, int result, void *response, int owner, uint32_t ticket,
               int length);

// The session's side: hands over the owner's answered or failed slot (the
// response, null and 0 for a failed one; the receiver frees it) and frees the
// slot. The number of slots handed over (0 or 1).
int C2C_GetRsp(void **response, int *length, int owner);

// Empties every slot of the session owner (queued, taken, answered or
// failed), so that nothing it asked for earlier can later be taken for the
// answer to a new request. Other sessions' slots stay. 1, 0 without a
// mailbox.
int CallToCom_FreeBuf(int owner);

QM_EXTERN_C_END

#endif
