// Failed-login table: a small fixed array searched linearly (it is read once
// per login attempt), guarded by a lock of its own that nests inside the
// session-manager lock and takes no other.

#include "core/qm_login_throttle.h"

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include "QMBase/qm_time.h"

namespace {

struct Entry {
  char ip[16];
  bool used;
  int failures;           // within the window
  int blocks;             // blocks so far: the next one lasts 2^blocks periods
  int64_t window_start;   // first failure of the window
  int64_t last_failure;
  int64_t blocked_until;  // 0 or the end of the block
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Entry g_table[QMCP_LOGIN_TABLE_SIZE];

int64_t now_ms() {
  int64_t us = 0;
  get64nowtime(&us);
  return us / 1000;
}

bool blocked(const Entry &e, int64_t now) { return e.used && now < e.blocked_until; }

// Nothing worth keeping: no block running, and no failure for a long time.
bool stale(const Entry &e, int64_t now) {
  if (!e.used) return true;
  if (blocked(e, now)) return false;
  int64_t last = e.last_failure > e.blocked_until ? e.last_failure : e.blocked_until;
  return now - last >= QMCP_LOGIN_FORGET_MS;
}

Entry *find(const char *ip) {
  for (Entry &e : g_table)
    if (e.used && strncmp(e.ip, ip, sizeof e.ip) == 0) return &e;
  return nullptr;
}

// The entry a new address takes (see the header for the order).
Entry *take(const char *ip, int64_t now) {
  Entry *pick = nullptr;
  for (Entry &e : g_table) {
    if (stale(e, now)) {
      pick = &e;
      break;
    }
    if (!pick) {
      pick = &e;
      continue;
    }
    bool pick_blocked = blocked(*pick, now);
    bool e_blocked = blocked(e, now);
    if (pick_blocked != e_blocked) {
      if (pick_blocked) pick = &e;
    } else if (e_blocked ? e.blocked_until < pick->blocked_until
                         : e.last_failure < pick->last_failure) {
      pick = &e;
    }
  }
  memset(pick, 0, sizeof *pick);
  pick->used = true;
  strncpy(pick->ip, ip, sizeof pick->ip - 1);
  return pick;
}

}  // namespace

int qmcp_login_blocked(const char *ip) {
  if (!ip) return 0;
  int64_t now = now_ms();
  pthread_mutex_lock(&g_lock);
  Entry *e = find(ip);
  int r = e && blocked(*e, now) ? 1 : 0;
  pthread_mutex_unlock(&g_lock);
  return r;
}

int qmcp_login_failed(const char *ip) {
  if (!ip) return 0;
  int64_t now = now_ms();
  int block_ms = 0;
  pthread_mutex_lock(&g_lock);
  Entry *e = find(ip);
  if (e && stale(*e, now)) e->used = false;
  if (!e || !e->used) e = take(ip, now);
  if (!blocked(*e, now)) {
    if (e->failures == 0 || now - e->window_start >= QMCP_LOGIN_FAIL_WINDOW_MS) {
      e->failures = 0;
      e->window_start = now;
    }
    e->failures++;
    e->last_failure = now;
    if (e->failures >= QMCP_LOGIN_FAIL_LIMIT) {
      int doublings = e->blocks < QMCP_LOGIN_BLOCK_DOUBLINGS ? e->blocks : QMCP_LOGIN_BLOCK_DOUBLINGS;
      block_ms = QMCP_LOGIN_BLOCK_MS << doublings;
      e->blocked_until = now + block_ms;
      e->blocks++;
      e->failures = 0;
    }
  }
  pthread_mutex_unlock(&g_lock);
  return block_ms;
}

void qmcp_login_throttle_reset(void) {
  pthread_mutex_lock(&g_lock);
  memset(g_table, 0, sizeof g_table);
  pthread_mutex_unlock(&g_lock);
}
