#ifndef CORE_KSTN_DESTROYFLAG_H
#define CORE_KSTN_DESTROYFLAG_H

// The core's destroy flag: one flag shared by every thread of the library.
// kstn_stop and kstn_destroy set it, and only kstn_init clears it, before it
// builds anything. Every core and service thread (the upgrade checker's
// excepted) ends once it is set, session reads and writes give up, and the
// host data channel refuses work.
//
// It stands in a file of its own so that every component, in the core and in
// the services, may read it without depending on the code that builds them.

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// 1 while the flag is set, else 0.
QM_EXPORT int getdestroystatue(void);

// Sets (1) or clears (0) the flag; the lifecycle entries alone call it.
void kstn_set_destroyflag(int value);

QM_EXTERN_C_END

#endif
