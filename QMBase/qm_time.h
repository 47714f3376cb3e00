#ifndef QMBASE_QM_TIME_H
#define QMBASE_QM_TIME_H

// Clock readers, sleeps, the log-line prefix, thread names and the hex dump.
// The plug-in exports these calls (QM_EXPORT); the qm_* helpers stay inside.
//
// Three kinds of time are kept apart:
//  - elapsed times and time-outs: the monotonic clock (get64systime,
//    get64nowtime, getsystimeofday, getsystimespec);
//  - condition-variable deadlines: the monotonic clock too, through
//    qm_cond_init / qm_cond_timedwait_ms, so that a device whose wall clock is
//    set back does not stall every waiting thread for the size of the step;
//  - the log-line prefix: the wall clock's time of day shifted to UTC+8.

#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// Monotonic readers. The value is the platform's monotonic clock plus the test
// offset (always 0 outside tests, see qm_test_clock_advance_ms).
QM_EXPORT void get64systime(int64_t *out_ns);  // seconds * 1e9 + nanoseconds
QM_EXPORT void get64nowtime(int64_t *out_us);  // seconds * 1e6 + nanoseconds / 1000
QM_EXPORT void getsystimeofday(struct timeval *out);
QM_EXPORT int getsystimespec(struct timespec *out);

// Wall-clock readers.
QM_EXPORT int getrealtimespec(struct timespec *out);
QM_EXPORT void get64realtime(int64_t *out_us);
QM_EXPORT int64_t get_real_time_msec(void);
QM_EXPORT int64_t get_real_time_usec(void);

// Time texts of the current UTC time; buf holds at least 15 / 20 bytes.
QM_EXPORT int get_time_mdhms(char *buf);   // "MM-DD-hh_mm_ss"
QM_EXPORT int get_common_time(char *buf);  // "YYYY-MM-DD hh:mm:ss"

// Sleeps through select() with no descriptors; a signal ends them early.
QM_EXPORT int sleep_msec(uint32_t ms);
QM_EXPORT int sleep_usec(uint32_t us);

// Log-line prefix: "[hh:mm:ss.uuuuuu] " (UTC hour + 8) then "[tid][name] ".
QM_EXPORT int pthreadnameandtime(void);
QM_EXPORT int debugtimer(void);
QM_EXPORT int pthreadname(void);
// Formats the time part of the prefix for a given wall-clock time into buf
// (at least 20 bytes); debugtimer prints exactly this for the current time.
int qm_format_debugtime(const struct timeval *tv, char *buf, int size);

// Thread naming and hooks.
QM_EXPORT int threadstart(const char *name);
QM_EXPORT void threadend(int value);
QM_EXPORT void debugthreadinit(void);
QM_EXPORT void showpacket(const void *data, int len, const char *title);
QM_EXPORT void showpacket1(const void *data, int len, const char *title);

// Condition variables whose timed waits run on the monotonic clock.
int qm_cond_init(pthread_cond_t *cond);
// Waits at most ms milliseconds; returns pthread_cond_timedwait's result
// (0 when signalled, ETIMEDOUT on time-out).
int qm_cond_timedwait_ms(pthread_cond_t *cond, pthread_mutex_t *mutex, int64_t ms);
// Absolute monotonic deadline ms from now, for loops that wait repeatedly
// until one deadline (qm_cond_timedwait_until).
void qm_cond_deadline_ms(struct timespec *out, int64_t ms);
int qm_cond_timedwait_until(pthread_cond_t *cond, pthread_mutex_t *mutex,
                            const struct timespec *deadline);

// Test time: moves every monotonic reader forward by ms. Lets tests run the
// 10 s, 30 s or one-day paths without sleeping. Production never calls it.
void qm_test_clock_advance_ms(int64_t ms);
void qm_test_clock_reset(void);

QM_EXTERN_C_END

#endif
