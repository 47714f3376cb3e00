#ifndef CORE_QM_HANDLERS_H
#define CORE_QM_HANDLERS_H

// Request handlers of the client protocol, called by the TLV walk with the
// manager lock held. Each takes the session, the TLV's value and its length,
// and may build one reply message in the walk's reply buffer (at most
// QMCP_REPLY_BUF_SIZE bytes) and set its node code; it returns the reply's
// length, 0 for none.
//
// A request whose value is shorter than the layout the handler reads is
// refused without a reply; texts taken from a request are bounded by their
// field and always NUL-terminated before they reach the device or a log line.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/qm_session.h"

QM_EXTERN_C_BEGIN

typedef int (*QMCPHandler)(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                           int *reply_type);

// Before login.
int QMConnectionProLogin(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                         int *reply_type);

// After login.
int QMConnectionProPTZContrl(QMConnection *session, const uint8_t *value, int length,
                             uint8_t *reply, int *reply_type);
int QMConnectionProWifiSearch(QMConnection *session, const uint8_t *value, int length,
                              uint8_t *reply, int *reply_type);
int QMConnectionProWifiCfg(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                           int *reply_type);
int QMConnectionProSetNetWorkConfig(QMConnection *session, const uint8_t *value, int length,
                                    uint8_t *reply, int *reply_type);
int QMConnectionProTalk_Request(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type);
int QMConnectionProSearchFilereq(QMConnection *session, const uint8_t *value, int length,
                                 uint8_t *reply, int *reply_type);
int QMConnectionProVodPlayStart_NewPlayback(QMConnection *session, const uint8_t *value, int length,
                                            uint8_t *reply, int *reply_type);
int QMConnectionProDownloadRecord(QMConnection *session, const uint8_t *value, int length,
                                  uint8_t *reply, int *reply_type);
int QMConnectionProGetNetWorkConfig(QMConnection *session, const uint8_t *value, int length,
                                    uint8_t *reply, int *reply_type);
int QMConnectionProSwitchOfDoor(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type);
int QMConnectionProSetViewMode(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type);
int QMConnectionProResetPwd(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                            int *reply_type);
int QMConnectionProRecordCfg(QMConnection *session, const uint8_t *value, int length,
                             uint8_t *reply, int *reply_type);
int QMConnectionProGetVAConfig(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type);
int QMConnectionProSetVAConfig(QMConnection *session, const uint8_t *value, int length,
                               uint8_t *reply, int *reply_type);
int QMConnectionProUpData(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                          int *reply_type);
int QMConnectionProSend_VERSION_FIRMWAREUpData(QMConnection *session, const uint8_t *value,
                                               int length, uint8_t *reply, int *reply_type);
int QMConnectionProContrlVod_NewPlayback(QMConnection *session, const uint8_t *value, int length,
                                         uint8_t *reply, int *reply_type);
// TLV 1016: the device list of the alarm-device push, answered with TLV 1017.
int QMConnectionProAlarmDevList(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type);
int QMCP_CommandLine(QMConnection *session, const uint8_t *value, int length, uint8_t *reply,
                     int *reply_type);

// Queues TLV 468 {1} with node code 468 on a session while another session
// upgrades the firmware (once: a session that is already closing gets no
// second one). Returns 1, also when the node cannot be allocated.
int QMConnectionSendUpDataMessage(QMConnection *session);

// The talk channel of a session: its audio channel when it reads live audio,
// else the channel of its live video, else 0.
int QMConnectionTalkChannel(const QMConnection *session);

// Ends the session's playback, if it has one: the device's playback is
// stopped and closed (only when the device opened it) and the playback slot
// is released. Manager lock held.
void QMConnectionReleasePlayback(QMConnection *session);

// Senders of the service pass (core/qm_service.cpp), manager lock held.
// Search result once the mailbox has answered: its length when written, -1
// otherwise; *failed := 1 when the connection failed.
int QMConnectionSendFileInfo(QMConnection *session, int *failed);
// Download data (at most 20 messages per pass): 0; *failed := 1 when the
// connection failed.
int QMConnectionSendDownLoadFile(QMConnection *session, int *failed);
// The acknowledgement of one firmware chunk: its length when written, else
// -1; *failed := 1 when the connection failed.
int QMConnectionSendUpDateResult(QMConnection *session, int *failed);

// Device callbacks the core defines itself.
QM_EXPORT int KSTN_SwitchOfDoor_Callback(const char *text, uint8_t first, uint8_t second);
QM_EXPORT void KSTN_UpLoadFileResult_CallBack(const char *filename, int result);
QM_EXPORT void KSTN_DebugLog_CallBack(int sec, int usec, const char *mdlname, const char *threadname,
                            int code, int threadid, int logsize, int logseq, const char *log);

QM_EXTERN_C_END

#endif
