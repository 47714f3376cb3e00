#ifndef CORE_QM_LOGIN_THROTTLE_H
#define CORE_QM_LOGIN_THROTTLE_H

// Failed logins per source address. A client address that fails the
// password check kLoginFailLimit times within a minute is refused every
// further login for a while, with the ordinary wrong-password reply and
// without asking the device; each new block of the same address lasts twice
// as long as the one before. Other addresses are never touched.
//
// The table has a fixed number of entries. When it is full, a new address
// takes the entry that holds the least: one that is neither blocked nor has
// failed lately first, then the one of the oldest failure, and a blocked
// entry only when every entry is blocked (the one whose block ends first).
//
// Only the direct client address may be given here: forwarded sessions carry
// the relay's address, which stands for every remote client.
//
// Times are the monotonic clock (test time included). Thread-safe.

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

enum {
  QMCP_LOGIN_FAIL_LIMIT = 5,          // failures within the window that block
  QMCP_LOGIN_FAIL_WINDOW_MS = 60000,  // the window, from the first of them
  QMCP_LOGIN_BLOCK_MS = 60000,        // the first block; it doubles per block
  QMCP_LOGIN_BLOCK_DOUBLINGS = 6,     // at most 64 times the first block
  // An address whose block is over and that has not failed for this long
  // starts again from the first block.
  QMCP_LOGIN_FORGET_MS = 3600000,
  QMCP_LOGIN_TABLE_SIZE = 64,
};

// 1 while logins from ip are refused.
int qmcp_login_blocked(const char *ip);
// Counts a refused password from ip. Returns the length of the block in
// milliseconds when this failure starts one, else 0.
int qmcp_login_failed(const char *ip);

// Test hook, not part of the library's interface: forgets every address.
void qmcp_login_throttle_reset(void);

QM_EXTERN_C_END

#endif
