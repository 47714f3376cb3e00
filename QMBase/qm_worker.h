#ifndef QMBASE_QM_WORKER_H
#define QMBASE_QM_WORKER_H

// The one way a thread of this library waits and is stopped.
//
// A worker is a named thread running a body. The body is a loop around one
// step of its component and qm_worker_wait: wait up to N ms, or until the
// worker is asked to end, and learn which. Tests call a component's step
// directly instead of sleeping through its real periods.
//
// Asked to end means either of:
//  - its own stop flag (qm_worker_stop), which also wakes a waiting body;
//  - the predicate given at start (ends_when, the core's destroy flag for
//    the core and service threads), read at every check. Null: the worker
//    ignores the destroy flag and ends only on its stop flag (the adapter's
//    threads, the upgrade checker).
//
// The wait's lock: by default the worker's own mutex, which qm_worker_wait
// takes and gives back itself. A worker may instead wait on an outside
// mutex that its body holds for its whole run but inside the waits (the
// session service thread holds the session-manager lock for a pass and lets
// it go only while it pauses): qm_worker_wait must then be called with that
// mutex held, and a stop from a thread that holds it uses
// qm_worker_stop_locked.
//
// Lock rules: the wait's lock is taken by qm_worker_stop (not by
// qm_worker_stop_locked) and by qm_worker_wait with the own mutex; nothing
// else is called while the worker holds it. A stop never waits for the body:
// qm_worker_join does, and only once the body has seen the stop.
//
// A body may also end by itself (return); qm_worker_running then reads 0 and
// the owner joins it later. A worker record is reusable after
// qm_worker_join.

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

typedef struct QMWorker QMWorker;
typedef void (*QMWorkerBody)(QMWorker *worker, void *arg);

typedef struct QMWorkerConfig {
  const char *name;          // thread name (threadstart cuts it to 15
                             // characters); null or empty: left unnamed
  pthread_mutex_t *lock;     // outside lock of the waits; null: the worker's own
  int (*ends_when)(void);    // besides the stop flag; null: only the stop flag
  size_t stack_size;         // 0: the platform's default
} QMWorkerConfig;

struct QMWorker {
  pthread_t thread;
  pthread_mutex_t own_lock;
  pthread_mutex_t *lock;     // the wait's lock: own_lock or the outside one
  pthread_cond_t cond;       // on the monotonic clock
  int (*ends_when)(void);
  QMWorkerBody body;
  void *arg;
  char name[16];
  std::atomic<int> stop;     // asked to end by its owner
  std::atomic<int> running;  // the body has not returned yet
  int woken;                 // a wake-up not yet seen by a wait (under the lock)
  bool started;              // a thread exists and must be joined
  bool ready;                // mutex and condition are initialised
};

// Results of qm_worker_wait.
enum {
  QM_WORKER_END = 0,     // asked to end: the body returns
  QM_WORKER_GO_ON = 1,   // the time ran out: next step
};

// Starts the body on a new thread: 1, or 0 when the thread could not start
// (the record is then as after qm_worker_join). The record must stay put
// until qm_worker_join returns.
int qm_worker_start(QMWorker *worker, const QMWorkerConfig *config, QMWorkerBody body,
                    void *arg);

// Waits up to ms milliseconds (0: only a look), until the worker is asked to
// end or until it is woken (qm_worker_wake); QM_WORKER_END or
// QM_WORKER_GO_ON. With an outside lock the caller holds it; with the own
// mutex the call takes it.
int qm_worker_wait(QMWorker *worker, int64_t ms);

// Ends the worker's current or next wait early without asking it to end
// (new work is due). A wake-up given while the body is not waiting ends its
// next wait at once, so none is lost. qm_worker_wake takes the wait's lock;
// qm_worker_wake_locked is for a caller that holds the outside lock.
void qm_worker_wake(QMWorker *worker);
void qm_worker_wake_locked(QMWorker *worker);

// 1 while the worker is not asked to end (stop flag clear and ends_when 0).
int qm_worker_should_run(const QMWorker *worker);
// 1 while its thread exists and the body has not returned.
int qm_worker_running(const QMWorker *worker);
// 1 while a thread exists that has not been joined.
int qm_worker_started(const QMWorker *worker);

// Sets the stop flag and wakes a waiting body; returns at once. On a worker
// that never started or has been joined it only sets the flag (the next
// start clears it).
void qm_worker_stop(QMWorker *worker);
// The same, for a caller that holds the worker's outside lock.
void qm_worker_stop_locked(QMWorker *worker);
// Waits for the body to return (it must have been asked to end, or end by
// itself) and releases the record's thread resources. Harmless when no
// thread exists. Never called from the worker's own thread.
void qm_worker_join(QMWorker *worker);
// qm_worker_stop, then qm_worker_join.
void qm_worker_stop_join(QMWorker *worker);

#endif
