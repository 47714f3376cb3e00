#include "core/qm_handlers.h"

// Placeholders: each request is accepted and answered with nothing until its
// handler is written.

int QMConnectionProLogin(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProPTZContrl(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProWifiSearch(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProWifiCfg(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProSetNetWorkConfig(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProTalk_Request(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProSearchFilereq(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProVodPlayStart_NewPlayback(QMConnection *, const uint8_t *, int, uint8_t *,
                                            int *) {
  return 0;
}
int QMConnectionProDownloadRecord(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProGetNetWorkConfig(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProSwitchOfDoor(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProSetViewMode(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProResetPwd(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProRecordCfg(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProGetVAConfig(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProSetVAConfig(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProUpData(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
int QMConnectionProSend_VERSION_FIRMWAREUpData(QMConnection *, const uint8_t *, int, uint8_t *,
                                               int *) {
  return 0;
}
int QMConnectionProContrlVod_NewPlayback(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMConnectionProAlarmDevList(QMConnection *, const uint8_t *, int, uint8_t *, int *) {
  return 0;
}
int QMCP_CommandLine(QMConnection *, const uint8_t *, int, uint8_t *, int *) { return 0; }
