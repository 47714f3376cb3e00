#ifndef CORE_QM_MESSAGES_H
#define CORE_QM_MESSAGES_H

// Builders of the device-to-client messages of the client protocol (the
// packet* functions). Each writes one or more complete messages into the
// caller's buffer and returns the number of bytes written. Framing helpers,
// packetIOCtrl, KEEPALIVEHEADER and GIDNOTIFYHEADER are in core/qm_protocol.h.
//
// Every field is written byte by byte (big-endian header length,
// little-endian everything else, records from the device copied field by
// field), so every build writes the same bytes whatever its alignment and
// byte order.
//
// Output size: a builder whose size depends on its input takes the size of
// its output buffer (out_size), except the two frame builders, whose callers
// allocate exactly payload + 28 or payload + 24 bytes; every other builder
// writes the fixed number of bytes given with it, which the caller must
// provide. A builder refuses what it cannot write (null pointers it needs,
// negative or unrepresentable lengths, a buffer too small) by returning 0,
// and never writes past its output.
//
// Reserved word: 0 in the header of every message built here, except the
// builders marked "(reserved 1)", which build their message with
// packetIOCtrl. Receivers ignore the word.

#include <stdint.h>

#include "QMBase/qm_export.h"
#include "core/kstn_device.h"
#include "core/qm_protocol.h"

QM_EXTERN_C_BEGIN

// The core's version, sent at offset 48 of the device information
// (bytes 22 02 01 15).
extern const uint32_t SI_VERSION;

// TLV codes of device-to-client messages built here (those the session layer
// sends itself are in core/qm_protocol.h).
enum {
  QMCP_TLV_DEVICE_INFO = 70,
  QMCP_TLV_AUDIO_HEAD = 97,
  QMCP_TLV_AUDIO_DATA = 98,
  QMCP_TLV_VIDEO_HEAD = 99,
  QMCP_TLV_VIDEO_KEY = 100,
  QMCP_TLV_VIDEO_OTHER = 101,
  QMCP_TLV_VIDEO_PIECE_KEY_FIRST = 103,
  QMCP_TLV_VIDEO_PIECE_OTHER_FIRST = 106,
  QMCP_TLV_VIDEO_PIECE_MIDDLE = 107,
  QMCP_TLV_VIDEO_PIECE_LAST = 108,
  QMCP_TLV_VIDEO_PIECE_HEAD = 109,
  QMCP_TLV_STREAM_INFO = 203,
  QMCP_TLV_SET_CONFIG_RESULT = 312,
  QMCP_TLV_TALK_REPLY = 332,
  QMCP_TLV_SEARCH_HEAD = 334,
  QMCP_TLV_FILE_INFO = 335,
  QMCP_TLV_PLAY_REFUSED = 337,
  QMCP_TLV_DOWNLOAD_OPEN_RESULT = 339,
  QMCP_TLV_RECORD_END = 354,
  QMCP_TLV_NETWORK_CONFIG = 418,
  QMCP_TLV_DOOR_RESULT = 426,
  QMCP_TLV_VIEW_RESULT = 432,
  QMCP_TLV_WIFI_LIST = 434,
  QMCP_TLV_WIFI_CONFIG_TAKEN = 436,
  QMCP_TLV_PASSWORD_RESULT = 450,
  QMCP_TLV_RECORD_CONFIG_RESULT = 452,
  QMCP_TLV_DOWNLOAD_HEAD = 455,
  QMCP_TLV_DOWNLOAD_DATA = 456,
  QMCP_TLV_AV_CONFIG = 458,
  QMCP_TLV_UPGRADE_ACK = 466,
  QMCP_TLV_FIRMWARE_VERSION = 470,
  QMCP_TLV_PLAY_START_REPLY = 1000,
  QMCP_TLV_PLAY_CONTROL_REPLY = 1002,
  QMCP_TLV_DEVICE_LIST_RESULT = 1017,
  QMCP_TLV_COMMAND_LINE_REPLY = 1019,
};

// Result codes of TLV 42 (QMCP_RESULT_TOO_MANY_SESSIONS, 5, is in
// core/qm_protocol.h).
enum {
  QMCP_RESULT_LOGIN_OK = 1,
  QMCP_RESULT_LOGIN_REFUSED = 2,        // user name or password refused
  QMCP_RESULT_NO_CHANNEL = 9,           // the request selects no valid channel
  QMCP_RESULT_DATA_TYPE_REFUSED = 10,   // data type 1 is not served
  QMCP_RESULT_AUDIO_OPEN_FAILED = 17,
  QMCP_RESULT_VIDEO_OPEN_FAILED = 21,
};

// Result values carried inside other replies.
enum {
  QMCP_PROTOCOL_VERSION = 6,        // TLV 40 {6, 0}
  QMCP_TALK_OPENED = 1,             // TLV 332
  QMCP_TALK_REFUSED = 8,
  QMCP_SEARCH_OK = 1,               // first byte of TLV 334
  QMCP_SEARCH_BUSY = 8,
  QMCP_PLAY_STARTED = 1,            // first byte of TLV 1000
  QMCP_PLAY_BUSY = 5,
  QMCP_VIEW_CHANGED = 1,            // TLV 432
  QMCP_VIEW_REFUSED = 13,
  QMCP_WIFI_CONFIG_OK = 1,          // TLV 436
  QMCP_PASSWORD_CHANGED = 1,        // TLV 450
  QMCP_PASSWORD_REFUSED = 30,
  QMCP_RECORD_CONFIG_OK = 1,        // TLV 452
  QMCP_RECORD_CONFIG_REFUSED_0 = 34,   // refused, request word 0
  QMCP_RECORD_CONFIG_REFUSED_12 = 33,  // refused, request word 1 or 2
  QMCP_UPGRADE_CHUNK_SIZE = 204800, // TLV 466 when accepted
  QMCP_DEVICE_LIST_TAKEN = 1,       // TLV 1017
  QMCP_DEVICE_LIST_REFUSED = 13,
};

// Sizes.
enum {
  QMCP_VIDEO_FRAME_HEAD_LEN = 28,  // header + TLV 99 + head of TLV 100/101
  QMCP_AUDIO_FRAME_HEAD_LEN = 24,  // header + TLV 97 + head of TLV 98
  QMCP_DEVICE_INFO_LEN = 74,
  QMCP_STREAM_INFO_LEN = 40,
  QMCP_SERVICE_TOKEN_LEN = 16,     // 15 characters and a NUL
  QMCP_LOGIN_REPLY_LEN = 146,
  QMCP_VOD_LOGIN_REPLY_LEN = 24,
  QMCP_VOD_REPLY_LEN = 136,
  QMCP_FILE_INFO_LEN = 332,
  QMCP_SEARCH_RECORDS_PER_MESSAGE = 500,
  // TLV 334 counts records as a byte (up to 255) plus a u16.
  QMCP_SEARCH_MAX_RECORDS = 255 + 65535,
  QMCP_WIFI_ENTRY_LEN = 68,
  QMCP_NETWORK_CONFIG_LEN = 128,
  QMCP_AV_CONFIG_LEN = 28,
  QMCP_PLAY_START_LEN = 56,
  QMCP_FIRMWARE_VERSION_LEN = 256,
  QMCP_DOWNLOAD_HEAD_LEN = 28,     // header + TLV 455 + head of TLV 456
  QMCP_VIDEO_PIECE_MAX = 32000,    // payload bytes per packetVideoFrame2 message
};

// Value of TLV 203 in login replies. Serialized field by field.
typedef struct QMCPStreamInfo {
  uint8_t channel;
  uint8_t channel2;  // the channel again
  uint8_t dataType;  // as the login request gave it
  uint8_t reserved;  // sent as 0
  _KSTN_VideoDataFormat video;
  _KSTN_AudioDataFormat audio;  // zeros unless the data type is 2
} QMCPStreamInfo;

// ---- Frames ------------------------------------------------------------

// Video frame message: TLV 99 (frame header) and TLV 100 (key non-zero) or
// 101, whose 16-bit length holds payload_len modulo 65536 (the header length
// is exact). stream: share-buffer slot / 64 (2 live main, 3 live sub,
// 0 playback); zero is written at offset 14 and is 0 for every caller.
// out must hold payload_len + 28 bytes. Returns payload_len + 28, or 0 for a
// negative or oversized length, a null out, or a null payload with a
// non-zero length.
int packetVideoFrame(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                     uint8_t key, const void *payload, int payload_len, uint8_t *out);
// Audio frame message: TLV 97 (frame header) and TLV 98 (length modulo
// 65536 as above). live is 1 for live audio and 0 for playback audio.
// out must hold payload_len + 24 bytes. Returns payload_len + 24, or 0 as
// packetVideoFrame.
int packetAudioFrame(uint8_t live, uint32_t time, uint16_t sequence, const void *payload,
                     int payload_len, uint8_t *out);
// The 28- and 24-byte heads of those messages, without the payload. out
// must hold 28 (video) or 24 (audio) bytes. Return 28 / 24, or 0 for a null
// out or a payload length the message cannot carry.
int packetVideoFrameHeader(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                           uint8_t key, int payload_len, uint8_t *out);
int packetAudioFrameHeader(uint8_t live, uint32_t time, uint16_t sequence, int payload_len,
                           uint8_t *out);
// A video frame cut into messages of at most 32000 payload bytes. A frame
// that fits one piece is the packetVideoFrame message. Otherwise the first
// message carries TLV 109 (16 bytes: stream byte, 0, u16 zero, u32 sequence,
// u32 time, u32 payload_len) and the first piece as TLV 103 (key) or 106,
// the middle pieces one message each with TLV 107, the last with TLV 108.
// Writes payload_len + 28 bytes for one piece, payload_len + 12 * pieces + 20
// for more; 0 when that exceeds out_size or the arguments are refused as in
// packetVideoFrame.
int packetVideoFrame2(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                      uint8_t key, const void *payload, int payload_len, uint8_t *out,
                      int out_size);

// ---- Login -------------------------------------------------------------

// Login success, 146 bytes: TLV 40 {6, 0}, TLV 42 {1}, TLV 70 (device
// information) and TLV 203 (stream information; null sends zeros). The
// device information is sent with the service token (setting
// "service.token", at most 15 characters, NUL-padded) in bytes 0-15, zeros
// in 16-31, SI_VERSION in 48-51 and zeros in 52-63 and 69-73; the rest as the
// device filled it. Returns 146, or 0 when info or out is null.
int packetLoginSuccessRspInfo(const _KSTN_V_DeviceInfo *info, const QMCPStreamInfo *stream,
                              uint8_t *out);
// Playback-only login success, 24 bytes: TLV 40 {6, 0} and TLV 42 {1}.
int packetVodLoginSuccessRspInfo(uint8_t *out);
// Reply of the older playback request, 136 bytes: TLV 337 {u16 1}, TLV 70
// (device information as in the login reply) and TLV 203. Returns 136, or 0
// when info or out is null.
int packetvodRspInfo(const _KSTN_V_DeviceInfo *info, const QMCPStreamInfo *stream,
                     uint8_t *out);
// One TLV 42 with a result code, 16 bytes (reserved 1).
int packetResultRsp(uint32_t code, uint8_t *out);

// ---- Recording search ----------------------------------------------------

// Bytes that packetSearchFileInfoSuccess writes for n records:
// 16 + 336 n + 8 per continuation header; 0 when n is negative or above
// QMCP_SEARCH_MAX_RECORDS.
int packetSearchFileInfoSize(int n);
// Search results: a first message with TLV 334 {1, min(n, 255),
// u16 max(n - 255, 0)} and the first min(n, 500) records as TLV 335s, then
// one message per further 500 records (TLV 335s only), one after the other
// in out. Returns packetSearchFileInfoSize(n), or 0 when n is out of range,
// files is null with n > 0, or out_size is smaller than the result.
int packetSearchFileInfoSuccess(uint8_t *out, int out_size, int n,
                                const _KSTN_V_FileInfo *files);
// The search cannot be taken now: TLV 334 {8, 0, 0}, 16 bytes (reserved 1).
int packetSearchFileInfoBusy(uint8_t *out);

// ---- Wi-Fi ---------------------------------------------------------------

// Wi-Fi list: TLV 434 with u32 n and n entries of 68 bytes as the device's
// search returned them. Returns 16 + 68 n, or 0 when n is negative, the TLV
// cannot hold n entries, entries is null with n > 0, or the result exceeds
// out_size (the caller caps n to what its buffer holds: 21 in 1500 bytes).
int packetSearchWifiInfoSuccess(uint8_t *out, int out_size, int n, const char *entries);
// TLV 436 {u16 result, u16 0}, 16 bytes.
int packetWifiCfgRetRsp(uint16_t result, uint8_t *out);

// ---- Talk ----------------------------------------------------------------

// TLV 332: u16 result (1 opened, 8 refused), u16 0, the audio format
// (null sends zeros), 4 bytes 0; 40 bytes (reserved 1).
int packetTalkRsp(uint16_t result, const _KSTN_AudioDataFormat *format, uint8_t *out);

// ---- Playback and download -----------------------------------------------

// Playback start reply, TLV 1000, 68 bytes: result, stream selection,
// duration in ms, video and audio formats (null sends zeros). With result
// QMCP_PLAY_BUSY every other byte is 0 whatever the arguments.
int packetNewvodRspInfo(uint8_t result, uint8_t selection, int32_t duration_ms,
                        const _KSTN_VideoDataFormat *video, const _KSTN_AudioDataFormat *audio,
                        uint8_t *out);
// Playback control reply, TLV 1002 {result, control type, 6 zeros}, 20 bytes.
int packetNewvodContrlResult(uint8_t result, uint8_t type, uint8_t *out);
// Playback refused, TLV 337 {result, 0}, 14 bytes.
int packetOpenPlayRecord(uint8_t result, uint8_t *out);
// Download open result, TLV 339 {result, 0}, 14 bytes.
int packetOpenDownloadRecord(uint8_t result, uint8_t *out);
// End of a recording, TLV 354 {u32 total}, 16 bytes; packetDownloadRecord
// writes the same message.
int packetRecordEnd(uint32_t total, uint8_t *out);
int packetDownloadRecord(uint32_t total, uint8_t *out);
// Download data: the caller has read data_len bytes to out + 28; this
// writes the 28 bytes in front (header length data_len + 24, TLV 455
// {word, data_len, 0}, head of TLV 456). Returns data_len + 28, or 0 when
// data_len is negative or above 65535 or out_size is below data_len + 28.
int packetDownloadBuf(uint32_t word, int data_len, uint8_t *out, int out_size);

// ---- Settings ------------------------------------------------------------

// TLV 312 {u16 result, u16 0}, 16 bytes, for the network and for the
// audio/video configuration.
int packetSetNetworkConfiRsp(uint16_t result, uint8_t *out);
int packetSetVideo_AudioConfiRsp(uint16_t result, uint8_t *out);
// TLV 418, 140 bytes: bytes 0-125 of the device's 128-byte network record,
// bytes 126-127 as 0. 0 when record is null.
int packetGetNetworkConfiRsp(const void *record, uint8_t *out);
// TLV 458, 40 bytes: bytes 0-1 of the device's 28-byte audio/video record,
// 2 bytes 0, its bytes 4-27. 0 when record is null.
int packetGetVideo_AudioConfiRsp(const void *record, uint8_t *out);
// TLV 452 {u16 result, u16 0}, 16 bytes (reserved 1).
int packetRecordCfgRsp(uint16_t result, uint8_t *out);
// TLV 450 {u16 result, u16 0}, 16 bytes (reserved 1).
int packetResetPwdRsp(uint16_t result, uint8_t *out);
// Door result, TLV 426 {u16 result, u16 0}, 16 bytes.
int packetLock(uint16_t result, uint8_t *out);
// View-change reply, TLV 432, 36 bytes: u32 request_word0, u16
// request_word4, u16 result, then the video format of the new stream
// (codec, bitrate, width, height, frame rate, the byte after it, GOP, 0).
int packetSetVideoMode(uint16_t result, uint16_t request_word4, uint16_t request_word0,
                       uint32_t codec, uint32_t bitrate, uint16_t width, uint16_t height,
                       uint8_t framerate, uint8_t after_framerate, uint8_t gop, uint8_t *out);

// ---- Upgrade, version, miscellany ------------------------------------------

// Upgrade chunk acknowledgement, TLV 466 {u32 chunk size, u16 accepted,
// u16 0}, 20 bytes (reserved 1).
int packetUpgradeAck(uint32_t chunk_size, uint16_t accepted, uint8_t *out);
// Device busy upgrading, TLV 468 {u32 1}, 16 bytes (reserved 1).
int packetUpgrading(uint8_t *out);
// Firmware version, TLV 470, 268 bytes (reserved 1): the JSON text
// {"AppCom":..,"SolCom":..,"ReleaseTime":..,"HDVersion":..} NUL-padded to
// 256 bytes. Each text is read up to its NUL or the size of the device's
// buffer (20, 20, 20 and 64 bytes), whichever comes first; null is empty.
int packetFirmwareVersion(const char *application, const char *solution,
                          const char *release_time, const char *hardware, uint8_t *out);
// Device-list result, TLV 1017 {result, 7 zeros}, 20 bytes (reserved 1).
int packetDevListRsp(uint8_t result, uint8_t *out);
// Command-line reply, TLV 1019: "Good Job" (20 bytes), or "Good Jo"
// (19 bytes) when the command was longer than 255 bytes (reserved 1).
int packetCommandLineRsp(int command_len, uint8_t *out);

QM_EXTERN_C_END

static_assert(sizeof(QMCPStreamInfo) == 40, "stream information is 40 bytes");

#endif
