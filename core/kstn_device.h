#ifndef CORE_KSTN_DEVICE_H
#define CORE_KSTN_DEVICE_H

// The device callbacks: the only way the core reaches the device. They are
// plain functions with fixed names, bound when the library is linked and
// defined by the host adapter (tests link a fake device instead); the
// plug-in exports every one under its name. A callback
// returns 1 for success and 0 for failure unless noted.
//
// Records are little-endian and packed as the client protocol carries them;
// their sizes hold on every build.

#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

#pragma pack(push, 1)

typedef struct _KSTN_VideoDataFormat {
  uint32_t codec;      // four-character code, "H264" = 48 32 36 34
  uint32_t bitrate;    // bits per second
  uint16_t width;
  uint16_t height;
  uint8_t framerate;
  uint8_t colorDepth;  // always 24
  uint8_t gop;         // key-frame interval in frames
  uint8_t reserved;
} _KSTN_VideoDataFormat;

typedef struct _KSTN_AudioDataFormat {
  uint32_t samplesRate;  // 8000
  uint32_t bitrate;      // 16
  uint16_t format;       // 0x7A25
  uint16_t channelNumber;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t frameInterval;
  uint8_t reserved[2];
} _KSTN_AudioDataFormat;

typedef struct _KSTN_V_DeviceInfo {
  char manufacturer[16];
  char mac[16];
  char deviceName[16];
  char firmwareVersion[16];
  uint16_t dateHigh;
  uint8_t dateMid;
  uint8_t dateLow;
  uint8_t channelCount;
  uint8_t reserved[5];
} _KSTN_V_DeviceInfo;

typedef struct _KSTN_V_FileInfo {
  char fileName[260];
  uint32_t zero;
  uint32_t fileSize;
  uint32_t one;
  uint8_t reserved[56];
  uint8_t channel;
  uint8_t fileType;
  uint8_t tail[2];
} _KSTN_V_FileInfo;

typedef struct _KSTN_V_SearchFileRequest {
  uint32_t head;
  uint32_t channelMaskLow;   // bit n: channel n + 1
  uint32_t reserved1;
  uint32_t startTime[6];     // year, month, day, hour, minute, second
  uint32_t reserved2;
  uint32_t endTime[6];
  uint32_t fileType;         // 1, 2, 4, 8 or 255 (all)
  uint32_t reserved3[2];
  uint32_t channelMaskHigh;  // bit n: channel n + 33
} _KSTN_V_SearchFileRequest;

typedef struct _KSTN_V_WifiConfigRequest {
  char name[32];
  char ssid[32];
  char key[32];
} _KSTN_V_WifiConfigRequest;

typedef struct _KSTN_ControlArgData {
  int32_t arg;  // preset number for the preset commands
} _KSTN_ControlArgData;

#pragma pack(pop)

typedef int32_t _KSTN_PTZControlCmd;

// Live view.
QM_EXPORT int KSTN_RTVideoOpen_Callback(int channel, int stream, _KSTN_VideoDataFormat *format);
QM_EXPORT int KSTN_RTVideoClose_Callback(int channel, int stream);
QM_EXPORT int KSTN_AudioEncodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format);
QM_EXPORT int KSTN_AudioEncodeClose_CallBack(int channel);

// Talk.
QM_EXPORT int KSTN_AudioDecodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format);
QM_EXPORT int KSTN_AudioDecode_CallBack(int channel, const void *data, int len);
QM_EXPORT int KSTN_AudioDecodeClose_CallBack(int channel);

// Device services.
QM_EXPORT int KSTN_PwdAuth_Callback(const char *user, const char *password);
QM_EXPORT int KSTN_GetDevInfo_Callback(_KSTN_V_DeviceInfo *info);
QM_EXPORT int KSTN_ResetUsrPsword_Callback(const char *user, const char *old_password,
                                           const char *new_password);
QM_EXPORT int KSTN_PTZCmd_Callback(_KSTN_PTZControlCmd cmd, int channel, _KSTN_ControlArgData *arg);
QM_EXPORT int KSTN_SearchWifi_Callback(char **list);
QM_EXPORT int KSTN_WifiConfig_Callback(_KSTN_V_WifiConfigRequest *request);

// Recorded video.
QM_EXPORT int KSTN_VideoFileSearch_CallBack(_KSTN_V_SearchFileRequest *request,
                                            _KSTN_V_FileInfo **list, int *bytes);
QM_EXPORT int KSTN_PlayBackSendStreamOpen_CallBack(const char *file_name, int target, int *handle,
                                                   _KSTN_VideoDataFormat *video,
                                                   _KSTN_AudioDataFormat *audio, uint8_t *selection,
                                                   uint8_t *mode, int *duration_ms);
QM_EXPORT int KSTN_PlayBackSendStreamContrl_Callback(int operation, int value, int target);
QM_EXPORT int KSTN_PlayBackSendStreamClose_CallBack(int target, int handle);

// Stubs of the main build (fixed results).
// The older playback path passes KSTN_RecordOpen_CallBack a
// _KSTN_VideoDataFormat* and a _KSTN_AudioDataFormat* to fill, and
// KSTN_RecordReadFrame_CallBack a const void** for the frame's data (the
// device's, read before the next call), an int* length, an int* kind
// (0 video, 1 audio), an int* key flag and a uint32_t* time stamp in
// milliseconds; both answer 1 for success.
QM_EXPORT int KSTN_RecordOpen_CallBack(const char *file_name, int *handle, void *out1, void *out2);
QM_EXPORT int KSTN_RecordReadFrame_CallBack(int handle, void *out1, void *out2, void *out3,
                                            void *out4, void *out5);
QM_EXPORT int KSTN_RecordClose_CallBack(int handle);
QM_EXPORT int KSTN_SetRecordConfigure_Callback(const void *request);
QM_EXPORT int KSTN_OpenDownLoadRecord_Callback(const char *file_name, int *handle, uint8_t req1,
                                               uint8_t req2);
QM_EXPORT int KSTN_ReadDownLoadRecord_Callback(int handle, void *buf, int size, void *out1,
                                               void *out2);
QM_EXPORT int KSTN_CloseDownLoadRecord_Callback(int handle);
QM_EXPORT int KSTN_GetVide_AudioConfig_Callback(int channel, void *record);
QM_EXPORT int KSTN_SetVide_AudioConfig_Callback(int *result, const void *request);
QM_EXPORT int KSTN_GetNetWorkConfig_Callback(void *record);
QM_EXPORT int KSTN_SetNetWorkConfig_Callback(int *result, const void *request);
QM_EXPORT int KSTN_DeviceUpDate_Callback(int operation, const void *data, int len);
QM_EXPORT int KSTN_GetVersionFirmware_Callback(char *application, char *solution,
                                               char *release_time, char *hardware);

// Never called by the library; fixed answers for the device side.
QM_EXPORT int KSTN_PTZOpen_Callback(void);
QM_EXPORT int KSTN_PTZClose_Callback(void);
QM_EXPORT int KSTN_RTVideoOpenEXT_Callback(void);
QM_EXPORT int KSTN_RTVideoCloseEXT_Callback(void);
QM_EXPORT int KSTN_AudioEncodeOpenEXT_CallBack(void);
QM_EXPORT int KSTN_AudioEncodeCloseEXT_CallBack(void);
QM_EXPORT int KSTN_AudioDecodeOpenEXT_CallBack(void);
QM_EXPORT int KSTN_AudioDecodeEXT_CallBack(void);
QM_EXPORT int KSTN_AudioDecodeCloseEXT_CallBack(void);

QM_EXTERN_C_END

static_assert(sizeof(_KSTN_VideoDataFormat) == 16, "video format is 16 bytes");
static_assert(sizeof(_KSTN_AudioDataFormat) == 20, "audio format is 20 bytes");
static_assert(sizeof(_KSTN_V_DeviceInfo) == 74, "device information is 74 bytes");
static_assert(sizeof(_KSTN_V_FileInfo) == 332, "file record is 332 bytes");
static_assert(sizeof(_KSTN_V_SearchFileRequest) == 80, "search request is 80 bytes");
static_assert(sizeof(_KSTN_V_WifiConfigRequest) == 96, "Wi-Fi request is 96 bytes");

#endif
