// The device callbacks through which the core reaches the device. Those the
// adapter serves forward to the global CHostKestrin object; the others give
// their fixed answer without looking at their arguments. Each keeps the C
// linkage and export mark of its declaration in core/kstn_device.h.

#include <stddef.h>
#include <stdint.h>

#include "adapter/host_kestrin.h"
#include "core/kstn_device.h"

using pemo_host_platform_kestrin::GetKestrinObject;

// Turns the core's plain C calls into method calls on one shared object. A forwarding function
// fetches that object through GetKestrinObject on each call, converts the integers to the method's
// widths, puts the arguments in the method's order and returns its result. Nothing is stored here,
// so whatever must last from an open to its close is kept behind that object. Only the password
// check and the file search do more: one trims the result, the other can answer before the object
// is fetched.
QM_EXTERN_C_BEGIN

// ---------------------------------------------------------------- live view

int KSTN_RTVideoOpen_Callback(int channel, int stream, _KSTN_VideoDataFormat *format) {
  // The casts keep the low 8 bits, so channel and stream arrive unchanged only from 0 to 255: 256
  // becomes 0 and -1 becomes 255. The close below narrows the same way, so equal arguments name
  // the same stream in both.
  return GetKestrinObject()->OpenRealStream((uint8_t)channel, (uint8_t)stream, format);
}

int KSTN_RTVideoClose_Callback(int channel, int stream) {
  return GetKestrinObject()->CloseRealStream((uint8_t)channel, (uint8_t)stream);
}

int KSTN_AudioEncodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format) {
  return GetKestrinObject()->EnableAudioStream((uint8_t)channel, format);
}

int KSTN_AudioEncodeClose_CallBack(int channel) {
  return GetKestrinObject()->DisableAudioStream((uint8_t)channel);
}

// ---------------------------------------------------------------- talk

int KSTN_AudioDecodeOpen_CallBack(int channel, _KSTN_AudioDataFormat *format) {
  return GetKestrinObject()->OpenTalk((uint32_t)channel, format);
}

int KSTN_AudioDecode_CallBack(int channel, const void *data, int len) {
  // The channel is cut to 16 bits here but widened to 32 in the talk open and close, so the three
  // agree only from 0 to 65535; -1 would be 65535 here and 4294967295 there. A negative len would
  // likewise arrive as a huge count.
  return GetKestrinObject()->InputOneTalkData((uint16_t)channel, data, (uint32_t)len);
}

int KSTN_AudioDecodeClose_CallBack(int channel) {
  return GetKestrinObject()->CloseTalk((uint32_t)channel);
}

// ---------------------------------------------------------------- device services

int KSTN_PwdAuth_Callback(const char *user, const char *password) {
  int result =
      GetKestrinObject()->CheckUser(const_cast<char *>(user), const_cast<char *>(password));
  // Only the low byte reaches the core: -1 comes back as 255, and 0x100 as 0.
  return result & 0xFF;
}

int KSTN_GetDevInfo_Callback(_KSTN_V_DeviceInfo *info) {
  return GetKestrinObject()->GetDeviceInfo(info);
}

int KSTN_ResetUsrPsword_Callback(const char *user, const char *old_password,
                                 const char *new_password) {
  // The casts drop const without copying, so the method gets the caller's own strings and must not
  // write to them if they are constants.
  return GetKestrinObject()->ModifyUser(const_cast<char *>(user),
                                        const_cast<char *>(old_password),
                                        const_cast<char *>(new_password));
}

int KSTN_PTZCmd_Callback(_KSTN_PTZControlCmd cmd, int channel, _KSTN_ControlArgData *arg) {
  return GetKestrinObject()->PTZControl(cmd, (uint32_t)channel, arg);
}

int KSTN_SearchWifi_Callback(char **list) { return GetKestrinObject()->SearchWifi(list); }

int KSTN_WifiConfig_Callback(_KSTN_V_WifiConfigRequest *request) {
  return GetKestrinObject()->SetWifiConfig(request);
}

// ---------------------------------------------------------------- recorded video

int KSTN_VideoFileSearch_CallBack(_KSTN_V_SearchFileRequest *request, _KSTN_V_FileInfo **list,
                                  int *bytes) {
  // A null request or bytes gives 0 with nothing written; list is passed on as it came.
  if (!request || !bytes) return 0;
  return GetKestrinObject()->QueryFile(request, list, bytes);
}

int KSTN_PlayBackSendStreamOpen_CallBack(const char *file_name, int target, int *handle,
                                         _KSTN_VideoDataFormat *video, _KSTN_AudioDataFormat *audio,
                                         uint8_t *selection, uint8_t *mode, int *duration_ms) {
  // target moves to the front, cut to 8 bits as in the control and close calls, so 257 means 1 in
  // all three.
  return GetKestrinObject()->OpenHistoryStream((uint8_t)target, file_name, handle, video, audio,
                                               selection, mode, duration_ms);
}

int KSTN_PlayBackSendStreamContrl_Callback(int operation, int value, int target) {
  // All three arguments are integers, so a swapped order would still compile.
  return GetKestrinObject()->ControlHistoryStream((uint8_t)target, operation, value);
}

int KSTN_PlayBackSendStreamClose_CallBack(int target, int handle) {
  return GetKestrinObject()->CloseHistoryStream((uint8_t)target, handle);
}

// ---------------------------------------------------------------- fixed answers

int KSTN_RecordOpen_CallBack(const char *, int *, void *, void *) { return 0; }
int KSTN_RecordReadFrame_CallBack(int, void *, void *, void *, void *, void *) { return 0; }
int KSTN_RecordClose_CallBack(int) { return 0; }
int KSTN_SetRecordConfigure_Callback(const void *) { return 0; }
int KSTN_OpenDownLoadRecord_Callback(const char *, int *, uint8_t, uint8_t) { return 0; }
int KSTN_ReadDownLoadRecord_Callback(int, void *, int, void *, void *) { return 0; }
int KSTN_CloseDownLoadRecord_Callback(int) { return 0; }
int KSTN_GetVide_AudioConfig_Callback(int, void *) { return 0; }
int KSTN_SetVide_AudioConfig_Callback(int *, const void *) { return 0; }
int KSTN_GetNetWorkConfig_Callback(void *) { return 0; }
int KSTN_SetNetWorkConfig_Callback(int *, const void *) { return 0; }
int KSTN_DeviceUpDate_Callback(int, const void *, int) { return 0; }
// As with the other unnamed parameters above, the caller's buffers keep what they held before the
// call.
int KSTN_GetVersionFirmware_Callback(char *, char *, char *, char *) { return 0; }

// Answers 1, unlike the zeros around it, and prepares nothing: KSTN_PTZCmd_Callback forwards
// commands whether or not this was called.
int KSTN_PTZOpen_Callback(void) { return 1; }
int KSTN_PTZClose_Callback(void) { return 1; }
int KSTN_RTVideoOpenEXT_Callback(void) { return 0; }
int KSTN_RTVideoCloseEXT_Callback(void) { return 0; }
int KSTN_AudioEncodeOpenEXT_CallBack(void) { return 0; }
int KSTN_AudioEncodeCloseEXT_CallBack(void) { return 0; }
int KSTN_AudioDecodeOpenEXT_CallBack(void) { return 0; }
int KSTN_AudioDecodeEXT_CallBack(void) { return 0; }
int KSTN_AudioDecodeCloseEXT_CallBack(void) { return 0; }

QM_EXTERN_C_END
