#ifndef QMBASE_QM_SETTINGS_H
#define QMBASE_QM_SETTINGS_H

// Process-wide settings: service addresses, ports and keys that must not be
// fixed in code. Each known key has a built-in default; an operator or a test
// changes it with qmsettings_set, or before start-up through the environment
// variable "P2P_" + the key in upper case with '.' turned into '_'
// (for example "dns.resolver1" -> P2P_DNS_RESOLVER1).
//
// Values are copied out under a lock, so threads may read while another sets.
// Each holds at most QMSETTINGS_VALUE_MAX characters, in storage that is
// never destroyed, so that reads stay safe while the process exits.

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

enum { QMSETTINGS_VALUE_MAX = 511 };

// Copies the value of key into out (size bytes, always NUL-terminated).
// Returns the value's length, or -1 for an unknown key or a value that does
// not fit (out is then the empty text).
int qmsettings_get(const char *key, char *out, int size);
// Integer view of a setting; fallback when unknown or not a number.
long qmsettings_get_int(const char *key, long fallback);
// Replaces the value of a known key (NULL restores the default); 1, or 0 for
// an unknown key or a value longer than QMSETTINGS_VALUE_MAX (the value then
// stays as it was). A longer value in the environment leaves the default.
int qmsettings_set(const char *key, const char *value);
// Restores every default and re-reads the environment (tests).
void qmsettings_reset(void);

QM_EXTERN_C_END

#endif
