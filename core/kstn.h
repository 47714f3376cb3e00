#ifndef CORE_KSTN_H
#define CORE_KSTN_H

// The core's exported API: lifecycle, state, settings and the host data
// channel. These are the names an embedding application and the host adapter
// look up, so they keep C linkage and are exported.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/kstn_destroyflag.h"

QM_EXTERN_C_BEGIN

typedef struct KstnInitParam {
  char ifname[8];
  uint16_t tcp_port;
  uint16_t udp_port;
  char device_id[32];
  uint8_t channel_count;
  uint8_t flag;
  uint8_t max_sessions;
  uint8_t reserved;
} KstnInitParam;

typedef struct _PushAlarm {
  int16_t type;
  int16_t channel;
  int16_t year;
  int16_t month;
  uint8_t day;
  uint8_t hour;
  uint8_t minute;
  uint8_t second;
} _PushAlarm;

// Result codes.
enum {
  KSTN_ERR_RUNNING = -257,
  KSTN_ERR_TCP_SERVER = -258,
  KSTN_ERR_NO_PORT = -259,
  KSTN_ERR_NO_MEMORY = -263,
  KSTN_ERR_ARGUMENT = -264,
  KSTN_ERR_STOPPING = -516,
};

QM_EXPORT int kstn_init(const KstnInitParam *param);
QM_EXPORT int kstn_stop(void);
QM_EXPORT int kstn_destroy(void);
QM_EXPORT void THREADEXIT(void);

QM_EXPORT int kstn_get_version(void);
QM_EXPORT int kstn_get_state_to_server(void);
QM_EXPORT int kstn_get_udpserver_sockfd(void);
QM_EXPORT int kstn_push_alarm(_PushAlarm alarm);
QM_EXPORT int kstn_push_alarm2(const char *subdev, int code, int tag);
QM_EXPORT int kstn_upload_Control(int type);
QM_EXPORT int kstn_set_ifname(const char *name);
QM_EXPORT int kstn_set_serveraddr_and_port(const char *host, int port);
QM_EXPORT void kstn_set_max_ses_allowed(unsigned n);
QM_EXPORT void kstn_print_sessions(void);

// Frame entry of the host's producers (live, talk and playback threads). The
// data stays the caller's; it is copied into the share buffer.
// Live video of a channel, stream 0 (main) or 1 (sub): length when entered,
// else 0.
QM_EXPORT int kstn_sendvideodata(int channel, int stream, int key, const void *data, int length);
// Live audio of a channel: length or 0.
QM_EXPORT int kstn_sendaudiodata(int channel, const void *data, int length);
// A recorded frame for playback slot target (0-63), kind 0 video or 1 audio,
// stream time in milliseconds: length when taken, 0 when the frame is to be
// offered again later.
QM_EXPORT int kstn_sendplaybackdata(int target, int key, int kind, const void *data,
                                    uint32_t streamtime, int length);
// The producer of playback slot target has stopped: 1, or 0 for a bad target.
QM_EXPORT int kstn_stopSendplaybackdata(int target);

QM_EXPORT int kstn_ses_read(int id, void *buf, int size, int timeout_ms);
QM_EXPORT int kstn_ses_write(int id, const void *data, int len, int timeout_ms);
QM_EXPORT int kstn_pemo_send(int id, uint32_t command, const void *data, int len, int timeout_ms);
QM_EXPORT int kstn_pemo_recv(int id, uint32_t *command, void *buf, int size, int timeout_ms);
QM_EXPORT int kstn_ses_clearbuf(int id);
QM_EXPORT int kstn_ses_check(int id, int *capacity);
QM_EXPORT int kstn_ses_poll(int timeout_ms);
QM_EXPORT int kstn_ses_close(int id);

QM_EXTERN_C_END

static_assert(sizeof(KstnInitParam) == 48, "the init record is 48 bytes");
static_assert(sizeof(_PushAlarm) == 12, "the alarm record is 12 bytes");

#endif
