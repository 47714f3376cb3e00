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
// is released; a recording the device delivers itself is closed with
// KSTN_RecordClose_CallBack. Manager lock held.
void QMConnectionReleasePlayback(QMConnection *session);
// Closes the recording behind the session's host playback handle with
// KSTN_RecordClose_CallBack, if there is one, and clears the handle and the
// open flags of both playback protocols.
void QMConnectionCloseRecord(QMConnection *session);

// The recording name of a playback request: the text from offset 4 of the
// value, NUL-terminated and at most QMCP_PLAYBACK_NAME_SIZE - 2 characters
// (the name field of a search result), into name.
enum { QMCP_PLAYBACK_NAME_SIZE = 261 };
void QMConnectionPlaybackName(const uint8_t *value, int length, char *name);

// The older playback protocol (core/qm_vod.cpp): nothing in the library
// routes a request to these or calls the sender; an embedding application
// that serves older clients does, on the service thread's terms (manager
// lock held).
//
// Playback start: the value is laid out as the one of TLV 336 (bytes 0-3
// not read, the recording name from 4). Any playback of the session ends
// first; the device opens the recording with KSTN_RecordOpen_CallBack(name,
// &handle, &video format, &audio format) and, with result 1, its frames
// are due from now on (work state 1). Reply: packetvodRspInfo (stream
// information: channel 0, data type 2, the two formats as the device filled
// them), or TLV 337 {0} when the device refused. A value that holds no
// name gets no reply.
int QMConnectionProVodPlayStart(QMConnection *session, const uint8_t *value, int length,
                                uint8_t *reply, int *reply_type);
// Playback control, by the control type in byte 0 (numbered as those of
// TLV 1001): 1 start (pacing anew from now at normal speed), 2 pause,
// 3 resume, 4 close (KSTN_RecordClose_CallBack), 5 doubles and 6 halves the
// speed (x8 and x1/8 at most). Acts only on an open older playback; other
// types do nothing. No reply.
int QMConnectionProContrlVod(QMConnection *session, const uint8_t *value, int length,
                             uint8_t *reply, int *reply_type);
// The older playback sender, now being the monotonic time s, us. While the
// playback is open, not paused and the session can take data, it reads up
// to 31 frames with KSTN_RecordReadFrame_CallBack(handle, &data, &length,
// &kind, &key, &time): result 1 is a frame of kind 0 video or 1 audio, its
// key flag and its time stamp in milliseconds (the data stays the device's
// and is read before the next call); anything else is the end of the
// recording. A frame is read once the frame before it is due (the first at
// the start), its own time mapped onto the clock from the first frame read
// since the start, a resume or a speed change, so each frame leaves at most
// one frame interval early. Each frame goes out as a frame message of
// stream 0 (video: the count of video frames as its sequence) in two
// pieces; what the connection does not take at once stays as the
// remainder. The end queues TLV 354 with the payload bytes sent (node code
// 1), closes the recording, lowers the alive time-out to 8 and ends work
// state 1. A failed write closes the recording and sets *failed to 1.
// Returns -1 when nothing was written, 0 when the playback ended or failed
// in this call, else the result of the last frame's write (its byte count).
int QMConnectionSendVodBuf(QMConnection *session, long s, long us, int *failed);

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
