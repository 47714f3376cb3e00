#ifndef P2PTEST_FAKE_DEVICE_H
#define P2PTEST_FAKE_DEVICE_H

// A fake device for the core's tests: it defines every KSTN_* device callback
// of core/kstn_device.h, records each call (name, arguments, result) in a
// thread-safe log, and answers with scripted results, optional delays and
// scripted records. The core calls the callbacks from its own threads; tests
// read the log from theirs.
//
// Defaults (after Reset): the callbacks that a real device serves succeed
// (1) and fill their records with the values of a typical device; the
// main build's stubs answer their fixed values (0); KSTN_SearchWifi_Callback
// answers 0 with a null list.

#include <stdint.h>

#include <string>
#include <vector>

#include "core/kstn_device.h"

namespace fakedev {

struct Call {
  std::string name;                // e.g. "KSTN_RTVideoOpen_Callback"
  std::vector<int64_t> args;       // integer arguments in order; see each callback below
  std::vector<std::string> texts;  // text arguments in order; a null text is "<null>"
  std::string data;                // bytes of the data or record argument, when there is one
  int result = 0;                  // what the fake returned
};

// Back to the defaults: empty log, default results, no delays, default
// records, counters at 0.
void Reset();

// The log.
std::vector<Call> Calls();
std::vector<Call> CallsOf(const std::string &name);
int CountOf(const std::string &name);
void ClearCalls();
// Waits until at least count calls of name are in the log; false on time-out
// (timeout_ms on a quiet native machine, scaled like p2ptest::WaitUntil).
bool WaitForCalls(const std::string &name, int count, int timeout_ms);

// Scripting. A result set for a name is returned by every later call of that
// callback; a delay (milliseconds) is slept after the call is logged and
// before it returns.
void SetResult(const std::string &name, int result);
void SetDelayMs(const std::string &name, int ms);

// A password check: once set, KSTN_PwdAuth_Callback answers 1 for exactly
// this user and password and 0 for anything else, whatever result is
// scripted for it. Reset removes it.
void SetCredentials(const std::string &user, const std::string &password);

// The most calls of the named callback that were running at the same time
// (on different threads) since the last Reset.
int MostAtOnce(const std::string &name);

// Successful opens (live video, live audio, talk, playback, record and
// download opens that returned 1) and closes (every call of the matching
// close callbacks).
int Opens();
int Closes();

// Records the fake fills in when the call succeeds.
void SetVideoFormat(const _KSTN_VideoDataFormat &format);
void SetAudioFormat(const _KSTN_AudioDataFormat &format);
void SetDeviceInfo(const _KSTN_V_DeviceInfo &info);
// Recordings returned by KSTN_VideoFileSearch_CallBack (malloc'ed list).
void SetFileList(const std::vector<_KSTN_V_FileInfo> &files);
// Outputs of KSTN_PlayBackSendStreamOpen_CallBack.
void SetPlaybackOpen(int handle, uint8_t selection, uint8_t mode, int duration_ms);
// 68-byte network entries returned by KSTN_SearchWifi_Callback when its
// scripted result is greater than 0 (the fake allocates result entries,
// filled from this list, the rest zero).
void SetWifiList(const std::vector<std::string> &entries);
// Texts written by KSTN_GetVersionFirmware_Callback when its scripted result
// is not 0 (cut to the core's buffers of 20, 20, 20 and 64 bytes).
void SetFirmwareVersion(const std::string &application, const std::string &solution,
                        const std::string &release_time, const std::string &hardware);

// A recording served by KSTN_OpenDownLoadRecord_Callback (which then hands
// out handle when its result is 1) and KSTN_ReadDownLoadRecord_Callback,
// which returns up to size bytes of it per call (byte i of the recording is
// DownloadByte(i)), writes the read's offset through its first out-pointer,
// and returns 0 at the end. With fail_at 0 or more a read at or beyond that
// offset fails (-1). Without a scripted recording the read returns its
// scripted result. Reset removes it.
void SetDownload(int handle, int total_bytes, int fail_at = -1);
uint8_t DownloadByte(int offset);
// One frame of a recording served to the older playback path.
struct RecordFrame {
  int kind = 0;  // 0 video, 1 audio
  int key = 0;
  uint32_t time = 0;  // milliseconds
  std::string data;
};
// A recording served by KSTN_RecordOpen_CallBack, which with result 1 hands
// out handle and fills the two formats it is given (those of SetVideoFormat
// and SetAudioFormat), and by KSTN_RecordReadFrame_CallBack, which hands
// out the next frame per call with result 1 (data pointer, length, kind, key
// flag and time through its five out-pointers; the data stays valid until
// Reset or the next SetRecording) and, once the frames are used up, its
// scripted result. Reset removes it.
void SetRecording(int handle, const std::vector<RecordFrame> &frames);

// Records the configuration getters fill (network: 128 bytes, audio/video:
// 28) and the result word the setters store; the setters log the first 128
// (network) or 28 (audio/video) bytes of the record they were given, and
// KSTN_SetRecordConfigure_Callback its first 16.
void SetNetworkRecord(const std::string &record);
void SetAvRecord(const std::string &record);
void SetConfigResultWord(int word);
// Results of KSTN_DeviceUpDate_Callback operation 2, one per call in order;
// once they are used up the scripted result applies again.
void SetUpgradeChunkResults(const std::vector<int> &results);

// The defaults, for tests that compare what the core forwarded.
_KSTN_VideoDataFormat DefaultVideoFormat();
_KSTN_AudioDataFormat DefaultAudioFormat();
_KSTN_V_DeviceInfo DefaultDeviceInfo();

// Recorded arguments, by callback:
//   RTVideoOpen: channel, stream, format non-null     RTVideoClose: channel, stream
//   AudioEncodeOpen: channel, format non-null         AudioEncodeClose: channel
//   AudioDecodeOpen: channel, format non-null; data: the format as the core passed it
//   AudioDecode: channel, len; data: the audio bytes  AudioDecodeClose: channel
//   PwdAuth: texts user, password                     GetDevInfo: info non-null
//   ResetUsrPsword: texts user, old, new
//   PTZCmd: command, channel, arg non-null, arg value
//   SearchWifi: list non-null                         WifiConfig: request non-null; data: request
//   VideoFileSearch: request, list, bytes non-null; data: request
//   PlayBackSendStreamOpen: target; texts file name
//   PlayBackSendStreamContrl: operation, value, target
//   PlayBackSendStreamClose: target, handle
//   RecordOpen: texts file name                       RecordReadFrame: handle, frame index
//   RecordClose: handle                               SetRecordConfigure: request non-null
//   OpenDownLoadRecord: req1, req2; texts file name
//   ReadDownLoadRecord: handle, size                  CloseDownLoadRecord: handle
//   GetVide_AudioConfig: channel                      SetVide_AudioConfig: -; data: record
//   GetNetWorkConfig: -                               SetNetWorkConfig: -; data: record
//   DeviceUpDate: operation, len; data: the bytes when data is non-null and len > 0
//   GetVersionFirmware: -                             PTZOpen, PTZClose: -

}  // namespace fakedev

#endif
