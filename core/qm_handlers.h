#ifndef CORE_QM_HANDLERS_H
#define CORE_QM_HANDLERS_H

// Request handlers of the client protocol, called by the TLV walk with the
// manager lock held. Each takes the session, the TLV's value and its length,
// and may build one reply message in the walk's reply buffer (at most
// QMCP_REPLY_BUF_SIZE bytes) and set its node code; it returns the reply's
// length, 0 for none.
//
// The handlers declared here are filled in together with login, live view,
// playback and the device services; until then each does nothing and
// returns 0.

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

QM_EXTERN_C_END

#endif
