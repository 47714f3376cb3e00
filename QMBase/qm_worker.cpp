/*
 * Runs a component's loop on its own thread and lets other threads end it, wake it early and join
 * it. qm_worker_start fills the record and launches worker_entry, which runs the body; the body
 * pauses in qm_worker_wait, whose condition the stop and wake calls broadcast. The stop and
 * running flags are atomic, so they can be read without the lock, while woken relies on it.
 * Joining comes last, because it destroys the condition and the mutex.
 */
#include "QMBase/qm_worker.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "QMBase/qm_time.h"

namespace {

void *worker_entry(void *arg) {
  QMWorker *w = static_cast<QMWorker *>(arg);
  if (w->name[0]) threadstart(w->name);
  w->body(w, w->arg);
  // The release store pairs with the acquire load in qm_worker_running: an owner that reads 0 also
  // sees what the body wrote.
  w->running.store(0, std::memory_order_release);
  threadend(0);
  return nullptr;
}

bool asked_to_end(const QMWorker *w) {
  if (w->stop.load(std::memory_order_acquire) != 0) return true;
  return w->ends_when && w->ends_when() != 0;
}

void release(QMWorker *w) {
  if (!w->ready) return;
  pthread_cond_destroy(&w->cond);
  pthread_mutex_destroy(&w->own_lock);
  w->ready = false;
}

void wake(QMWorker *w) {
  w->stop.store(1, std::memory_order_release);
  pthread_cond_broadcast(&w->cond);
}

}  // namespace

int qm_worker_start(QMWorker *w, const QMWorkerConfig *config, QMWorkerBody body, void *arg) {
  if (!w || !config || !body) return 0;
  w->thread = pthread_t();
  w->ends_when = config->ends_when;
  w->body = body;
  w->arg = arg;
  snprintf(w->name, sizeof w->name, "%s", config->name ? config->name : "");
  w->stop.store(0, std::memory_order_relaxed);
  // Set before the thread exists; set later, it could overwrite the 0 that a short body has
  // already stored.
  w->running.store(1, std::memory_order_relaxed);
  w->woken = 0;
  w->started = false;
  pthread_mutex_init(&w->own_lock, nullptr);
  qm_cond_init(&w->cond);
  w->lock = config->lock ? config->lock : &w->own_lock;
  w->ready = true;

  pthread_attr_t attr;
  pthread_attr_t *attrp = nullptr;
  if (config->stack_size > 0 && pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, config->stack_size);
    attrp = &attr;
  }
  int rc = pthread_create(&w->thread, attrp, worker_entry, w);
  if (attrp) pthread_attr_destroy(attrp);
  if (rc != 0) {
    w->running.store(0, std::memory_order_relaxed);
    release(w);
    return 0;
  }
  w->started = true;
  return 1;
}

int qm_worker_wait(QMWorker *w, int64_t ms) {
  bool own = w->lock == &w->own_lock;
  if (own) pthread_mutex_lock(&w->own_lock);
  if (ms > 0 && !asked_to_end(w) && !w->woken) {
    // One absolute deadline serves every round of the loop: with ms = 1000, a spurious wake-up
    // after 400 leaves 600 to wait, not another 1000.
    struct timespec deadline;
    qm_cond_deadline_ms(&deadline, ms);
    // Only a stop or a wake-up signals the condition; a spurious wake-up
    // waits on.
    while (!asked_to_end(w) && !w->woken) {
      if (qm_cond_timedwait_until(&w->cond, w->lock, &deadline) == ETIMEDOUT) break;
    }
  }
  // Cleared on every path, so several wake-ups given before one wait shorten that wait only.
  w->woken = 0;
  int result = asked_to_end(w) ? QM_WORKER_END : QM_WORKER_GO_ON;
  if (own) pthread_mutex_unlock(&w->own_lock);
  return result;
}

int qm_worker_should_run(const QMWorker *w) { return w && !asked_to_end(w) ? 1 : 0; }

int qm_worker_running(const QMWorker *w) {
  return w && w->started && w->running.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

int qm_worker_started(const QMWorker *w) { return w && w->started ? 1 : 0; }

void qm_worker_stop(QMWorker *w) {
  if (!w) return;
  if (!w->ready) {
    // No thread to wake: the flag alone tells its owner that it was asked.
    w->stop.store(1, std::memory_order_release);
    return;
  }
  // Without the lock, the broadcast could fall between the body's check and its sleep, and the
  // body would then wait out its full time.
  pthread_mutex_lock(w->lock);
  wake(w);
  pthread_mutex_unlock(w->lock);
}

void qm_worker_stop_locked(QMWorker *w) {
  if (!w) return;
  if (!w->ready) {
    w->stop.store(1, std::memory_order_release);
    return;
  }
  wake(w);
}

void qm_worker_wake(QMWorker *w) {
  if (!w || !w->ready) return;
  pthread_mutex_lock(w->lock);
  w->woken = 1;
  pthread_cond_broadcast(&w->cond);
  pthread_mutex_unlock(w->lock);
}

void qm_worker_wake_locked(QMWorker *w) {
  if (!w || !w->ready) return;
  w->woken = 1;
  pthread_cond_broadcast(&w->cond);
}

void qm_worker_join(QMWorker *w) {
  if (!w) return;
  if (w->started) {
    pthread_join(w->thread, nullptr);
    // Makes a second join skip pthread_join, which is undefined for a thread already joined.
    w->started = false;
  }
  release(w);
}

void qm_worker_stop_join(QMWorker *w) {
  qm_worker_stop(w);
  qm_worker_join(w);
}
