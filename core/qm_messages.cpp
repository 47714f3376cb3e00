#include "core/qm_messages.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "QMBase/qm_settings.h"

const uint32_t SI_VERSION = 0x15010222;

namespace {

// Writes the 8-byte message header: big-endian length of what follows, and
// the reserved word.
void put_header(uint8_t *out, uint32_t length, uint32_t reserved) {
  qmcp_put_be32(out, length);
  qmcp_put_le32(out + 4, reserved);
}

void put_tlv(uint8_t *out, uint16_t type, uint16_t length) {
  qmcp_put_le16(out, type);
  qmcp_put_le16(out + 2, length);
}

// One message of one TLV whose value the caller writes at out + 12 next;
// reserved 0. Returns the whole message length.
int put_single(uint8_t *out, uint16_t type, uint16_t value_len) {
  put_header(out, (uint32_t)value_len + 8, 0);
  put_tlv(out + 8, type, value_len);
  return value_len + 12;
}

// 16 bytes of _KSTN_VideoDataFormat; null writes zeros.
void put_video_format(uint8_t *out, const _KSTN_VideoDataFormat *f) {
  memset(out, 0, 16);
  if (!f) return;
  qmcp_put_le32(out, f->codec);
  qmcp_put_le32(out + 4, f->bitrate);
  qmcp_put_le16(out + 8, f->width);
  qmcp_put_le16(out + 10, f->height);
  out[12] = f->framerate;
  out[13] = f->colorDepth;
  out[14] = f->gop;
}

// 20 bytes of _KSTN_AudioDataFormat; null writes zeros.
void put_audio_format(uint8_t *out, const _KSTN_AudioDataFormat *f) {
  memset(out, 0, 20);
  if (!f) return;
  qmcp_put_le32(out, f->samplesRate);
  qmcp_put_le32(out + 4, f->bitrate);
  qmcp_put_le16(out + 8, f->format);
  qmcp_put_le16(out + 10, f->channelNumber);
  qmcp_put_le16(out + 12, f->blockAlign);
  qmcp_put_le16(out + 14, f->bitsPerSample);
  qmcp_put_le16(out + 16, f->frameInterval);
}

// The 74-byte device information as clients get it: the maker's name gives
// way to the service token, and the MAC and version texts are not sent.
void put_device_info(uint8_t *out, const _KSTN_V_DeviceInfo *info) {
  memset(out, 0, QMCP_DEVICE_INFO_LEN);
  char token[64];
  if (qmsettings_get("service.token", token, sizeof token) < 0) token[0] = '\0';
  // At most 15 characters, so the field always ends in a NUL.
  memcpy(out, token, strnlen(token, QMCP_SERVICE_TOKEN_LEN - 1));
  memcpy(out + 32, info->deviceName, sizeof info->deviceName);
  qmcp_put_le32(out + 48, SI_VERSION);
  qmcp_put_le16(out + 64, info->dateHigh);
  out[66] = info->dateMid;
  out[67] = info->dateLow;
  out[68] = info->channelCount;
}

void put_stream_info(uint8_t *out, const QMCPStreamInfo *s) {
  memset(out, 0, QMCP_STREAM_INFO_LEN);
  if (!s) return;
  out[0] = s->channel;
  out[1] = s->channel2;
  out[2] = s->dataType;
  put_video_format(out + 4, &s->video);
  put_audio_format(out + 20, &s->audio);
}

void put_file_info(uint8_t *out, const _KSTN_V_FileInfo *f) {
  memcpy(out, f->fileName, sizeof f->fileName);
  qmcp_put_le32(out + 260, f->zero);
  qmcp_put_le32(out + 264, f->fileSize);
  qmcp_put_le32(out + 268, f->one);
  memcpy(out + 272, f->reserved, sizeof f->reserved);
  out[328] = f->channel;
  out[329] = f->fileType;
  out[330] = f->tail[0];
  out[331] = f->tail[1];
}

// TLV 40 {6, 0} and TLV 42 {1}, the opening of both login success replies.
void put_login_ok(uint8_t *out) {
  put_tlv(out, QMCP_TLV_VERSION, 4);
  qmcp_put_le16(out + 4, QMCP_PROTOCOL_VERSION);
  qmcp_put_le16(out + 6, 0);
  put_tlv(out + 8, QMCP_TLV_RESULT, 4);
  qmcp_put_le32(out + 12, QMCP_RESULT_LOGIN_OK);
}

// A value of u16 result and u16 0.
int put_result_word(uint16_t type, uint16_t result, uint8_t *out) {
  if (!out) return 0;
  int n = put_single(out, type, 4);
  qmcp_put_le16(out + 12, result);
  qmcp_put_le16(out + 14, 0);
  return n;
}

int put_result_byte(uint16_t type, uint8_t result, uint8_t *out) {
  if (!out) return 0;
  int n = put_single(out, type, 2);
  out[12] = result;
  out[13] = 0;
  return n;
}

// A message whose value is built in a small local buffer, sent through
// packetIOCtrl (reserved 1).
int put_ioctrl(uint16_t type, const uint8_t *value, int len, uint8_t *out) {
  if (!out) return 0;
  return packetIOCtrl(type, value, len, out);
}

int put_ioctrl_word(uint16_t type, uint16_t result, uint8_t *out) {
  uint8_t v[4];
  qmcp_put_le16(v, result);
  qmcp_put_le16(v + 2, 0);
  return put_ioctrl(type, v, sizeof v, out);
}

bool payload_ok(const void *payload, int payload_len, int head) {
  if (payload_len < 0 || payload_len > INT_MAX - head) return false;
  return payload_len == 0 || payload;
}

}  // namespace

// ---- Frames ----------------------------------------------------------------

int packetVideoFrameHeader(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                           uint8_t key, int payload_len, uint8_t *out) {
  if (!out || payload_len < 0 || payload_len > INT_MAX - QMCP_VIDEO_FRAME_HEAD_LEN) return 0;
  put_header(out, (uint32_t)payload_len + 24, 0);
  put_tlv(out + 8, QMCP_TLV_VIDEO_HEAD, 12);
  out[12] = stream;
  out[13] = 0;
  qmcp_put_le16(out + 14, zero);
  qmcp_put_le32(out + 16, sequence);
  qmcp_put_le32(out + 20, time);
  // The 16-bit TLV length carries the payload size modulo 65536; receivers
  // take the exact size from the message header.
  put_tlv(out + 24, key ? QMCP_TLV_VIDEO_KEY : QMCP_TLV_VIDEO_OTHER, (uint16_t)payload_len);
  return QMCP_VIDEO_FRAME_HEAD_LEN;
}

int packetAudioFrameHeader(uint8_t live, uint32_t time, uint16_t sequence, int payload_len,
                           uint8_t *out) {
  if (!out || payload_len < 0 || payload_len > INT_MAX - QMCP_AUDIO_FRAME_HEAD_LEN) return 0;
  put_header(out, (uint32_t)payload_len + 20, 0);
  put_tlv(out + 8, QMCP_TLV_AUDIO_HEAD, 8);
  out[12] = live;
  out[13] = 0;
  qmcp_put_le16(out + 14, sequence);
  qmcp_put_le32(out + 16, time);
  put_tlv(out + 20, QMCP_TLV_AUDIO_DATA, (uint16_t)payload_len);
  return QMCP_AUDIO_FRAME_HEAD_LEN;
}

int packetVideoFrame(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                     uint8_t key, const void *payload, int payload_len, uint8_t *out) {
  if (!payload_ok(payload, payload_len, QMCP_VIDEO_FRAME_HEAD_LEN)) return 0;
  if (!packetVideoFrameHeader(stream, sequence, time, zero, key, payload_len, out)) return 0;
  if (payload_len > 0) memcpy(out + QMCP_VIDEO_FRAME_HEAD_LEN, payload, (size_t)payload_len);
  return payload_len + QMCP_VIDEO_FRAME_HEAD_LEN;
}

int packetAudioFrame(uint8_t live, uint32_t time, uint16_t sequence, const void *payload,
                     int payload_len, uint8_t *out) {
  if (!payload_ok(payload, payload_len, QMCP_AUDIO_FRAME_HEAD_LEN)) return 0;
  if (!packetAudioFrameHeader(live, time, sequence, payload_len, out)) return 0;
  if (payload_len > 0) memcpy(out + QMCP_AUDIO_FRAME_HEAD_LEN, payload, (size_t)payload_len);
  return payload_len + QMCP_AUDIO_FRAME_HEAD_LEN;
}

int packetVideoFrame2(uint8_t stream, uint32_t sequence, uint32_t time, uint16_t zero,
                      uint8_t key, const void *payload, int payload_len, uint8_t *out,
                      int out_size) {
  if (!out || !payload_ok(payload, payload_len, QMCP_VIDEO_FRAME_HEAD_LEN)) return 0;
  if (payload_len <= QMCP_VIDEO_PIECE_MAX) {
    if (out_size < payload_len + QMCP_VIDEO_FRAME_HEAD_LEN) return 0;
    return packetVideoFrame(stream, sequence, time, zero, key, payload, payload_len, out);
  }
  const int pieces = (payload_len + QMCP_VIDEO_PIECE_MAX - 1) / QMCP_VIDEO_PIECE_MAX;
  // 12 bytes of header and TLV per piece, 20 for TLV 109 in the first.
  if ((long long)payload_len + 12LL * pieces + 20 > (long long)out_size) return 0;
  const uint8_t *src = (const uint8_t *)payload;
  int pos = 0;
  for (int i = 0; i < pieces; ++i) {
    const int off = i * QMCP_VIDEO_PIECE_MAX;
    const int len = (payload_len - off < QMCP_VIDEO_PIECE_MAX) ? payload_len - off
                                                                : QMCP_VIDEO_PIECE_MAX;
    uint8_t *m = out + pos;
    uint16_t type;
    int head;
    if (i == 0) {
      put_header(m, (uint32_t)len + 28, 0);
      put_tlv(m + 8, QMCP_TLV_VIDEO_PIECE_HEAD, 16);
      m[12] = stream;
      m[13] = 0;
      qmcp_put_le16(m + 14, zero);
      qmcp_put_le32(m + 16, sequence);
      qmcp_put_le32(m + 20, time);
      qmcp_put_le32(m + 24, (uint32_t)payload_len);
      type = key ? QMCP_TLV_VIDEO_PIECE_KEY_FIRST : QMCP_TLV_VIDEO_PIECE_OTHER_FIRST;
      head = 28;
    } else {
      put_header(m, (uint32_t)len + 8, 0);
      type = (i == pieces - 1) ? QMCP_TLV_VIDEO_PIECE_LAST : QMCP_TLV_VIDEO_PIECE_MIDDLE;
      head = 8;
    }
    put_tlv(m + head, type, (uint16_t)len);
    memcpy(m + head + 4, src + off, (size_t)len);
    pos += head + 4 + len;
  }
  return pos;
}

// ---- Login -----------------------------------------------------------------

int packetLoginSuccessRspInfo(const _KSTN_V_DeviceInfo *info, const QMCPStreamInfo *stream,
                              uint8_t *out) {
  if (!info || !out) return 0;
  put_header(out, QMCP_LOGIN_REPLY_LEN - 4, 0);
  put_login_ok(out + 8);
  put_tlv(out + 24, QMCP_TLV_DEVICE_INFO, QMCP_DEVICE_INFO_LEN);
  put_device_info(out + 28, info);
  put_tlv(out + 102, QMCP_TLV_STREAM_INFO, QMCP_STREAM_INFO_LEN);
  put_stream_info(out + 106, stream);
  return QMCP_LOGIN_REPLY_LEN;
}

int packetVodLoginSuccessRspInfo(uint8_t *out) {
  if (!out) return 0;
  put_header(out, QMCP_VOD_LOGIN_REPLY_LEN - 4, 0);
  put_login_ok(out + 8);
  return QMCP_VOD_LOGIN_REPLY_LEN;
}

int packetvodRspInfo(const _KSTN_V_DeviceInfo *info, const QMCPStreamInfo *stream,
                     uint8_t *out) {
  if (!info || !out) return 0;
  put_header(out, QMCP_VOD_REPLY_LEN - 4, 0);
  put_tlv(out + 8, QMCP_TLV_PLAY_REFUSED, 2);
  qmcp_put_le16(out + 12, 1);
  put_tlv(out + 14, QMCP_TLV_DEVICE_INFO, QMCP_DEVICE_INFO_LEN);
  put_device_info(out + 18, info);
  put_tlv(out + 92, QMCP_TLV_STREAM_INFO, QMCP_STREAM_INFO_LEN);
  put_stream_info(out + 96, stream);
  return QMCP_VOD_REPLY_LEN;
}

int packetResultRsp(uint32_t code, uint8_t *out) {
  uint8_t v[4];
  qmcp_put_le32(v, code);
  return put_ioctrl(QMCP_TLV_RESULT, v, sizeof v, out);
}

// ---- Recording search --------------------------------------------------------

int packetSearchFileInfoSize(int n) {
  if (n < 0 || n > QMCP_SEARCH_MAX_RECORDS) return 0;
  const int continuations = n > 0 ? (n - 1) / QMCP_SEARCH_RECORDS_PER_MESSAGE : 0;
  return 16 + (4 + QMCP_FILE_INFO_LEN) * n + 8 * continuations;
}

int packetSearchFileInfoSuccess(uint8_t *out, int out_size, int n,
                                const _KSTN_V_FileInfo *files) {
  const int total = packetSearchFileInfoSize(n);
  if (!out || total == 0 || (n > 0 && !files) || out_size < total) return 0;
  const int per = QMCP_SEARCH_RECORDS_PER_MESSAGE;
  const int rec = 4 + QMCP_FILE_INFO_LEN;
  const int first = n < per ? n : per;
  put_header(out, (uint32_t)(first * rec + 12), 0);
  put_tlv(out + 8, QMCP_TLV_SEARCH_HEAD, 4);
  out[12] = QMCP_SEARCH_OK;
  out[13] = (uint8_t)(n < 255 ? n : 255);
  qmcp_put_le16(out + 14, (uint16_t)(n > 255 ? n - 255 : 0));
  int pos = 16;
  for (int i = 0; i < n; ++i) {
    put_tlv(out + pos, QMCP_TLV_FILE_INFO, QMCP_FILE_INFO_LEN);
    put_file_info(out + pos + 4, &files[i]);
    pos += rec;
    const int done = i + 1;
    if (done % per == 0 && done < n) {
      const int next = (n - done) < per ? (n - done) : per;
      put_header(out + pos, (uint32_t)(next * rec + 4), 0);
      pos += 8;
    }
  }
  return pos;
}

int packetSearchFileInfoBusy(uint8_t *out) {
  const uint8_t v[4] = {QMCP_SEARCH_BUSY, 0, 0, 0};
  return put_ioctrl(QMCP_TLV_SEARCH_HEAD, v, sizeof v, out);
}

// ---- Wi-Fi -------------------------------------------------------------------

int packetSearchWifiInfoSuccess(uint8_t *out, int out_size, int n, const char *entries) {
  if (!out || n < 0 || (n > 0 && !entries)) return 0;
  if (n > (0xFFFF - 4) / QMCP_WIFI_ENTRY_LEN) return 0;  // the TLV length is 16 bits
  const int value_len = 4 + QMCP_WIFI_ENTRY_LEN * n;
  if (out_size < value_len + 12) return 0;
  put_single(out, QMCP_TLV_WIFI_LIST, (uint16_t)value_len);
  qmcp_put_le32(out + 12, (uint32_t)n);
  if (n > 0) memcpy(out + 16, entries, (size_t)(QMCP_WIFI_ENTRY_LEN * n));
  return value_len + 12;
}

int packetWifiCfgRetRsp(uint16_t result, uint8_t *out) {
  return put_result_word(QMCP_TLV_WIFI_CONFIG_TAKEN, result, out);
}

// ---- Talk --------------------------------------------------------------------

int packetTalkRsp(uint16_t result, const _KSTN_AudioDataFormat *format, uint8_t *out) {
  uint8_t v[28];
  qmcp_put_le16(v, result);
  qmcp_put_le16(v + 2, 0);
  put_audio_format(v + 4, format);
  memset(v + 24, 0, 4);
  return put_ioctrl(QMCP_TLV_TALK_REPLY, v, sizeof v, out);
}

// ---- Playback and download -----------------------------------------------------

int packetNewvodRspInfo(uint8_t result, uint8_t selection, int32_t duration_ms,
                        const _KSTN_VideoDataFormat *video, const _KSTN_AudioDataFormat *audio,
                        uint8_t *out) {
  if (!out) return 0;
  if (result == QMCP_PLAY_BUSY) {
    // A busy device has filled nothing the client may rely on.
    selection = 0;
    duration_ms = 0;
    video = nullptr;
    audio = nullptr;
  }
  int n = put_single(out, QMCP_TLV_PLAY_START_REPLY, QMCP_PLAY_START_LEN);
  uint8_t *v = out + 12;
  memset(v, 0, QMCP_PLAY_START_LEN);
  v[0] = result;
  v[1] = selection;
  qmcp_put_le32(v + 8, (uint32_t)duration_ms);
  put_video_format(v + 16, video);
  put_audio_format(v + 32, audio);
  return n;
}

int packetNewvodContrlResult(uint8_t result, uint8_t type, uint8_t *out) {
  if (!out) return 0;
  int n = put_single(out, QMCP_TLV_PLAY_CONTROL_REPLY, 8);
  memset(out + 12, 0, 8);
  out[12] = result;
  out[13] = type;
  return n;
}

int packetOpenPlayRecord(uint8_t result, uint8_t *out) {
  return put_result_byte(QMCP_TLV_PLAY_REFUSED, result, out);
}

int packetOpenDownloadRecord(uint8_t result, uint8_t *out) {
  return put_result_byte(QMCP_TLV_DOWNLOAD_OPEN_RESULT, result, out);
}

int packetRecordEnd(uint32_t total, uint8_t *out) {
  if (!out) return 0;
  int n = put_single(out, QMCP_TLV_RECORD_END, 4);
  qmcp_put_le32(out + 12, total);
  return n;
}

int packetDownloadRecord(uint32_t total, uint8_t *out) { return packetRecordEnd(total, out); }

int packetDownloadBuf(uint32_t word, int data_len, uint8_t *out, int out_size) {
  if (!out || data_len < 0 || data_len > 0xFFFF) return 0;
  if (out_size < data_len + QMCP_DOWNLOAD_HEAD_LEN) return 0;
  put_header(out, (uint32_t)data_len + 24, 0);
  put_tlv(out + 8, QMCP_TLV_DOWNLOAD_HEAD, 12);
  qmcp_put_le32(out + 12, word);
  qmcp_put_le32(out + 16, (uint32_t)data_len);
  qmcp_put_le32(out + 20, 0);
  put_tlv(out + 24, QMCP_TLV_DOWNLOAD_DATA, (uint16_t)data_len);
  return data_len + QMCP_DOWNLOAD_HEAD_LEN;
}

// ---- Settings --------------------------------------------------------------------

int packetSetNetworkConfiRsp(uint16_t result, uint8_t *out) {
  return put_result_word(QMCP_TLV_SET_CONFIG_RESULT, result, out);
}

int packetSetVideo_AudioConfiRsp(uint16_t result, uint8_t *out) {
  return put_result_word(QMCP_TLV_SET_CONFIG_RESULT, result, out);
}

int packetGetNetworkConfiRsp(const void *record, uint8_t *out) {
  if (!record || !out) return 0;
  int n = put_single(out, QMCP_TLV_NETWORK_CONFIG, QMCP_NETWORK_CONFIG_LEN);
  // The record's pieces (words and texts) cover bytes 0-125 without a gap and
  // go out unchanged; its last two bytes are not sent.
  memcpy(out + 12, record, QMCP_NETWORK_CONFIG_LEN - 2);
  out[12 + 126] = 0;
  out[12 + 127] = 0;
  return n;
}

int packetGetVideo_AudioConfiRsp(const void *record, uint8_t *out) {
  if (!record || !out) return 0;
  const uint8_t *r = (const uint8_t *)record;
  int n = put_single(out, QMCP_TLV_AV_CONFIG, QMCP_AV_CONFIG_LEN);
  out[12] = r[0];
  out[13] = r[1];
  out[14] = 0;
  out[15] = 0;
  for (int i = 4; i < QMCP_AV_CONFIG_LEN; i += 4) qmcp_put_le32(out + 12 + i, qmcp_get_le32(r + i));
  return n;
}

int packetRecordCfgRsp(uint16_t result, uint8_t *out) {
  return put_ioctrl_word(QMCP_TLV_RECORD_CONFIG_RESULT, result, out);
}

int packetResetPwdRsp(uint16_t result, uint8_t *out) {
  return put_ioctrl_word(QMCP_TLV_PASSWORD_RESULT, result, out);
}

int packetLock(uint16_t result, uint8_t *out) {
  return put_result_word(QMCP_TLV_DOOR_RESULT, result, out);
}

int packetSetVideoMode(uint16_t result, uint16_t request_word4, uint16_t request_word0,
                       uint32_t codec, uint32_t bitrate, uint16_t width, uint16_t height,
                       uint8_t framerate, uint8_t after_framerate, uint8_t gop, uint8_t *out) {
  if (!out) return 0;
  int n = put_single(out, QMCP_TLV_VIEW_RESULT, 24);
  qmcp_put_le32(out + 12, request_word0);
  qmcp_put_le16(out + 16, request_word4);
  qmcp_put_le16(out + 18, result);
  _KSTN_VideoDataFormat f;
  f.codec = codec;
  f.bitrate = bitrate;
  f.width = width;
  f.height = height;
  f.framerate = framerate;
  f.colorDepth = after_framerate;
  f.gop = gop;
  f.reserved = 0;
  put_video_format(out + 20, &f);
  return n;
}

// ---- Upgrade, version, miscellany ----------------------------------------------------

int packetUpgradeAck(uint32_t chunk_size, uint16_t accepted, uint8_t *out) {
  uint8_t v[8];
  qmcp_put_le32(v, chunk_size);
  qmcp_put_le16(v + 4, accepted);
  qmcp_put_le16(v + 6, 0);
  return put_ioctrl(QMCP_TLV_UPGRADE_ACK, v, sizeof v, out);
}

int packetUpgrading(uint8_t *out) {
  uint8_t v[4];
  qmcp_put_le32(v, 1);
  return put_ioctrl(QMCP_TLV_UPGRADING, v, sizeof v, out);
}

int packetFirmwareVersion(const char *application, const char *solution,
                          const char *release_time, const char *hardware, uint8_t *out) {
  // The device's buffers need not end in a NUL: read no further than each.
  const char *t[4] = {application, solution, release_time, hardware};
  const size_t cap[4] = {20, 20, 20, 64};
  int len[4];
  for (int i = 0; i < 4; ++i) {
    if (!t[i]) t[i] = "";
    len[i] = (int)strnlen(t[i], cap[i]);
  }
  char text[QMCP_FIRMWARE_VERSION_LEN];
  memset(text, 0, sizeof text);
  snprintf(text, sizeof text,
           "{\"AppCom\":\"%.*s\",\"SolCom\":\"%.*s\",\"ReleaseTime\":\"%.*s\",\"HDVersion\":\"%.*s\"}",
           len[0], t[0], len[1], t[1], len[2], t[2], len[3], t[3]);
  return put_ioctrl(QMCP_TLV_FIRMWARE_VERSION, (const uint8_t *)text, sizeof text, out);
}

int packetDevListRsp(uint8_t result, uint8_t *out) {
  uint8_t v[8] = {result, 0, 0, 0, 0, 0, 0, 0};
  return put_ioctrl(QMCP_TLV_DEVICE_LIST_RESULT, v, sizeof v, out);
}

int packetCommandLineRsp(int command_len, uint8_t *out) {
  static const char kReply[] = "Good Job";
  const int len = command_len > 255 ? 7 : 8;
  return put_ioctrl(QMCP_TLV_COMMAND_LINE_REPLY, (const uint8_t *)kReply, len, out);
}
