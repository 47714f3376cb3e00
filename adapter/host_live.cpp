// Live view: host stream buffers opened and closed for the core, audio
// enable and disable, the stream formats, and the live thread that moves
// host frames into the core.

#include <ctype.h>
#include <stddef.h>
#include <string.h>

#include <new>
#include <vector>

#include "adapter/g711.h"
#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

namespace {

// These checks stop the build if a field change alters the record's size or moves the handle, so
// the layout cannot shift unnoticed.
static_assert(sizeof(RealStreamParam) == 12, "live stream record is 12 bytes");
static_assert(offsetof(RealStreamParam, handle) == 8, "stream buffer handle at 8");

// Each audio piece inside a host frame is found by these four bytes, which begin its header.
const uint8_t kStartCode[4] = {0x00, 0x00, 0x01, 0xAB};
const uint32_t kFrameHeaderSize = sizeof(_tagPemoHostMgrFrameHeader);
// The first letter sits in the lowest byte: 0x48 is 'H', then 0x32, 0x36 and 0x34 follow as "264".
const uint32_t kFourccH264 = 0x34363248;  // "H264"
const uint32_t kFourccOther = 0x45464758;

// Copied with memcpy because a header found by scanning may start at an odd address, where a
// direct 32-bit load is not allowed.
uint32_t ReadU32(const uint8_t *p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The number at the start of a text field of n bytes that need not be
// terminated: leading blanks, an optional sign, then digits.
long LeadingNumber(const char *text, size_t n) {
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    // The largest value let through, 100000000, grows to at most 1000000009, which still fits a
    // 32-bit long. Digits after that are ignored.
    if (value > 100000000L) break;  // far beyond any rate; stop before overflow
    value = value * 10 + (text[i] - '0');
  }
  // Text without leading digits gives 0, so a caller cannot tell "FULL" from "0" by the number
  // alone.
  return negative ? -value : value;
}

// The first entry of the given type; the host's entry and option counts
// are held to what the record can carry.
const PemoAbilityEntry *FindEntry(const PemoCompressionAbility &ability, uint32_t type) {
  uint32_t entries = ability.entries < PEMO_ABILITY_ENTRIES ? ability.entries : PEMO_ABILITY_ENTRIES;
  for (uint32_t i = 0; i < entries; ++i)
    if (ability.entry[i].type == type) return &ability.entry[i];
  return nullptr;
}

// Takes a null entry, so the result of FindEntry can be passed straight in and a missing entry
// reads as a missing option.
const PemoAbilityOption *FindOption(const PemoAbilityEntry *entry, uint32_t id) {
  if (!entry) return nullptr;
  uint32_t options = entry->options < PEMO_ABILITY_OPTIONS ? entry->options : PEMO_ABILITY_OPTIONS;
  for (uint32_t i = 0; i < options; ++i)
    if (entry->option[i].id == id) return &entry->option[i];
  return nullptr;
}

// Frames per second of the host's video standard; 30 when it is unreadable.
int StandardFrameRate(int login, int channel, int sub) {
  // Asks the host on every call, so it should not run under a mutex that other threads need. A
  // standard other than PEMO_VIDEO_STANDARD_25 counts as 30.
  uint32_t standard = 0;
  uint32_t got = 0;
  if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_VIDEO_STANDARD, channel, sub, 0, 0, &standard,
                                 sizeof standard, &got) < 0)
    return 30;
  return standard == PEMO_VIDEO_STANDARD_25 ? 25 : 30;
}

}  // namespace

// ---------------------------------------------------------------- formats

void DefaultVideoFormat(_KSTN_VideoDataFormat *format) {
  // Clears the reserved bytes too, so nothing left in the caller's memory reaches the core.
  memset(format, 0, sizeof *format);
  format->codec = kFourccH264;
  format->bitrate = 0x800000;
  format->width = 704;
  format->height = 576;
  format->framerate = 30;
  format->colorDepth = 24;
  format->gop = 30;
  format->reserved = 0;
}

// Works on top of values already in format, normally those of DefaultVideoFormat: a setting whose
// ability entry or option is not found keeps what was there. The configuration holds option ids,
// and the ability tables turn them into sizes and rates.
void RefineVideoFormat(const PemoCompressionConfig &config, const PemoCompressionAbility &ability,
                       int stream, int login, int channel, int sub,
                       _KSTN_VideoDataFormat *format) {
  if (stream != 0 && stream != 1) return;
  const PemoCompressionStream &s = stream == 0 ? config.main : config.sub;
  const uint32_t resolution_type =
      stream == 0 ? PEMO_ABILITY_MAIN_RESOLUTION : PEMO_ABILITY_SUB_RESOLUTION;
  const uint32_t bitrate_type = stream == 0 ? PEMO_ABILITY_MAIN_BITRATE : PEMO_ABILITY_SUB_BITRATE;
  const uint32_t rate_type =
      stream == 0 ? PEMO_ABILITY_MAIN_FRAME_RATE : PEMO_ABILITY_SUB_FRAME_RATE;

  // Codec 2 and codecs above 3 leave the format's codec as it was.
  if (s.codec < 2)
    format->codec = kFourccH264;
  else if (s.codec == 3)
    format->codec = kFourccOther;

  format->gop = (uint8_t)(s.gop & 0xFF);

  if (const PemoAbilityOption *o = FindOption(FindEntry(ability, resolution_type), s.resolution)) {
    format->width = (uint16_t)(o->width & 0xFFFF);
    format->height = (uint16_t)(o->height & 0xFFFF);
  }

  // A set top bit marks a bitrate given directly in the lower 31 bits: 0x80200000 yields 0x200000,
  // or 2097152. Otherwise the value is an option id, and the number is read from that option's
  // text.
  if (s.bitrate < 0) {
    format->bitrate = (uint32_t)s.bitrate & 0x7FFFFFFFu;
  } else if (const PemoAbilityOption *o =
                 FindOption(FindEntry(ability, bitrate_type), (uint32_t)s.bitrate)) {
    format->bitrate = (uint32_t)LeadingNumber(o->text, sizeof o->text);
  }

  if (const PemoAbilityOption *o =
          FindOption(FindEntry(ability, rate_type), (uint32_t)s.frame_rate)) {
    // One byte longer than the host's text, which may fill its field without a terminator; strlen
    // and strstr below need one.
    char text[PEMO_ABILITY_TEXT_LENGTH + 1];
    memcpy(text, o->text, sizeof o->text);
    text[sizeof o->text] = '\0';
    CHostKestrin::String2Upper(text);
    long number = LeadingNumber(text, strlen(text));
    // The video standard is asked only when the text starts with no number: "Full" becomes "FULL",
    // reads as 0 and gives 25 or 30, while "15 FULL" stays 15.
    if (strstr(text, "FULL") && number == 0) number = StandardFrameRate(login, channel, sub);
    format->framerate = (uint8_t)number;
  }
}

void FixedAudioFields(_KSTN_AudioDataFormat *format) {
  format->samplesRate = 8000;
  format->bitrate = 16;
  format->format = 0x7A25;
  format->channelNumber = 1;
  format->blockAlign = 1;
  format->bitsPerSample = 16;
  format->frameInterval = 40;
}

void FixedAudioFormat(_KSTN_AudioDataFormat *format) {
  memset(format, 0, sizeof *format);
  FixedAudioFields(format);
}

// ---------------------------------------------------------------- helpers

int CHostKestrin::FindStxCode(const uint8_t *data, int length, const uint8_t *pattern,
                              int pattern_length, int *position) {
  // The pattern must be followed by at least one more byte to be found. With a 4-byte pattern and
  // 10 bytes of data, offsets 0 to 5 are tried. Callers lose nothing by this, since they need a
  // whole header after the match.
  if (!data || !pattern || pattern_length <= 0 || length <= pattern_length) return -1;
  for (int i = 0; i < length - pattern_length; ++i) {
    if (memcmp(data + i, pattern, (size_t)pattern_length) == 0) {
      if (position) *position = i;
      return 0;
    }
  }
  return -1;
}

// Changes the text in place and returns its last character in upper case, or 0 for null or empty
// text. The cast to unsigned char matters because toupper is undefined for negative values.
int CHostKestrin::String2Upper(char *text) {
  if (!text || !*text) return 0;
  int last = 0;
  for (char *p = text; *p; ++p) {
    *p = (char)toupper((unsigned char)*p);
    last = (unsigned char)*p;
  }
  return last;
}

// ---------------------------------------------------------------- streams

int CHostKestrin::OpenRealStream(uint8_t channel, uint8_t stream, _KSTN_VideoDataFormat *format) {
  // Read once, so the host calls below all use the same login even if the member changes
  // meanwhile.
  int login = m_loginId;
  if (!format || login == -1) {
    KLOG("Call End(Invalid Param)\r\n");
    return 0;
  }
  // The core counts channels and streams from 0 and the host from 1: core channel 0, stream 1 is
  // opened as host channel 1, stream 2.
  const int host_channel = channel + 1;

  // The format first: it needs host reads that are better made with no
  // mutex held.
  _KSTN_VideoDataFormat answer;
  // A failed allocation or host read below does not fail the open; the core is then answered with
  // these defaults.
  DefaultVideoFormat(&answer);
  PemoCompressionConfig *config = new (std::nothrow) PemoCompressionConfig;
  PemoCompressionAbility *ability = nullptr;
  bool configured = false;
  if (config) {
    memset(config, 0, sizeof *config);
    uint32_t got = 0;
    if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_COMPRESSION, host_channel, 0, 0, 0, config,
                                   sizeof *config, &got) < 0) {
      KLOG("Get CompressionCfg Error\r\n");
    } else {
      ability = new (std::nothrow) PemoCompressionAbility;
      int32_t ability_channel = host_channel;
      if (ability) {
        memset(ability, 0, sizeof *ability);
        if (pemo_HostMgr_Dev_GetAbility(login, PEMO_ABILITY_COMPRESSION, &ability_channel,
                                        sizeof ability_channel, ability, sizeof *ability) < 0)
          KLOG("Get CompressionCfg Ability Error\r\n");
        else
          configured = true;
      }
    }
  }
  if (configured) RefineVideoFormat(*config, *ability, stream, login, host_channel, 0, &answer);
  delete config;
  delete ability;

  {
    // The check for an open stream of the pair and the append are one step,
    // so that two opens of one pair cannot both get through.
    Lock lock(m_realListMutex);
    if (m_realBlocked) {
      KLOG("Call End(Invalid Param)\r\n");
      return 0;
    }
    for (RealStreamParam *s : m_realStreams) {
      if (s->channel == channel && s->stream == stream && !s->closed) {
        KLOG("Call End(Has Linked)\r\n");
        return 0;
      }
    }
    RealStreamParam *record = new (std::nothrow) RealStreamParam;
    if (!record) {
      KLOG("Call End(Create RealStreamParam Error)\r\n");
      return 0;
    }
    memset(record, 0, sizeof *record);
    record->channel = channel;
    record->stream = stream;
    // Audio enabled for the channel before this stream was opened carries over to the new record.
    record->audio = m_audioChannels[channel] ? 1 : 0;
    int handle = pemo_HostMgr_Dev_CreateRealStreamBuffer(login, host_channel, stream + 1);
    if (handle < 0) {
      delete record;
      KLOG("Call End(CH[%d:%d] Invalid Handle)\r\n", channel, stream);
      return 0;
    }
    record->handle = handle;
    // The host delivers audio on every stream buffer. Whether it reaches the core is decided by
    // the record's audio flag, so enabling or disabling audio needs no host call.
    pemo_HostMgr_Dev_RealStreamBufferEnableAudio(handle, 1);
    m_realStreams.push_back(record);
  }
  *format = answer;
  // Called after the list mutex is released: it may join an ending live thread, and that thread
  // needs the list mutex to finish its last pass.
  StartRealThread();
  return 1;
}

int CHostKestrin::CloseRealStream(uint8_t channel, uint8_t stream) {
  Lock lock(m_realListMutex);
  // Only the stream that is still open: an earlier closed record of the
  // same pair may still wait for the live thread.
  for (RealStreamParam *s : m_realStreams) {
    if (s->channel == channel && s->stream == stream && !s->closed) {
      // Only marked here. The live thread may be reading from this handle with no lock held, so it
      // destroys the buffer and frees the record itself at the start of its next pass.
      s->closed = 1;
      break;
    }
  }
  return 1;
}

int CHostKestrin::EnableAudioStream(uint8_t channel, _KSTN_AudioDataFormat *format) {
  {
    Lock lock(m_realListMutex);
    m_audioChannels[channel] = true;
    // The flag goes to every record of the channel, main and sub; IsAudioSourceLocked then picks
    // the one that sends.
    for (RealStreamParam *s : m_realStreams)
      if (s->channel == channel) s->audio = 1;
  }
  if (format) FixedAudioFormat(format);
  return 1;
}

int CHostKestrin::DisableAudioStream(uint8_t channel) {
  Lock lock(m_realListMutex);
  m_audioChannels[channel] = false;
  for (RealStreamParam *s : m_realStreams)
    if (s->channel == channel) s->audio = 0;
  return 1;
}

// The caller holds the real-list mutex. The earliest opened stream with audio is the channel's
// single source, so the core does not get the sound twice: with streams 0 and 1 open in that order
// only 0 sends, and 1 takes over once 0 is closed.
bool CHostKestrin::IsAudioSourceLocked(const RealStreamParam *stream) const {
  for (const RealStreamParam *s : m_realStreams)
    if (s->channel == stream->channel && !s->closed && s->audio) return s == stream;
  return false;
}

// ---------------------------------------------------------------- live thread

int CHostKestrin::StartRealThread() {
  // Held across the check, the join and the start, so that two callers cannot join one thread
  // twice or start two.
  Lock lock(m_realThreadMutex);
  if (m_realBlocked) return -1;
  if (qm_worker_started(&m_realWorker)) {
    if (qm_worker_should_run(&m_realWorker)) return 0;
    // The thread is ending (it found no stream and asked to be joined); a
    // stream opened since then needs a thread of its own.
    qm_worker_join(&m_realWorker);
  }
  if (!StartThread(&m_realWorker, RealStreamThread, this)) {
    KLOG("Create Send Thread[0x%x]\r\n", 0u);
    return -1;
  }
  return 0;
}

// Waits for the thread to end, so it must not be called from the live thread or with the real-list
// mutex held. Records still listed are not freed here.
int CHostKestrin::StopRealThread() {
  Lock lock(m_realThreadMutex);
  qm_worker_stop_join(&m_realWorker);
  return 0;
}

int CHostKestrin::JoinEndedRealThread() {
  Lock lock(m_realThreadMutex);
  // The ending thread's message may arrive after StartRealThread has already joined it and started
  // another; the new thread should still run and is left alone.
  if (qm_worker_started(&m_realWorker) && !qm_worker_should_run(&m_realWorker))
    qm_worker_join(&m_realWorker);
  return 0;
}

void CHostKestrin::RealStreamThread(QMWorker *, void *arg) {
  static_cast<CHostKestrin *>(arg)->RealStreamProc();
}

void CHostKestrin::RealStreamProc() {
  // These pointers stay usable after the lock is dropped because this thread does the freeing of
  // closed records, and only before a pass is gathered.
  std::vector<RealStreamParam *> pass;
  while (qm_worker_should_run(&m_realWorker)) {
    pass.clear();
    {
      Lock lock(m_realListMutex);
      for (size_t i = 0; i < m_realStreams.size();) {
        RealStreamParam *s = m_realStreams[i];
        if (s->closed) {
          pemo_HostMgr_Dev_DestroyRealStreamBuffer(s->handle);
          m_realStreams.erase(m_realStreams.begin() + (long)i);
          delete s;
        } else {
          pass.push_back(s);
          ++i;
        }
      }
      // The empty check and the stop share one hold of the list mutex. A stream appended earlier
      // keeps the thread alive, and one appended later finds the worker stopped and gets a new
      // thread.
      if (m_realStreams.empty()) {
        // Ends by itself; the monitor joins it on event 14.
        qm_worker_stop(&m_realWorker);
        SendMessage(EVENT_STOP_REAL_THREAD, nullptr);
        return;
      }
    }

    bool delivered = false;
    for (RealStreamParam *s : pass) {
      uint8_t *frame = nullptr;
      int frame_length = 0;
      int unused[4] = {0, 0, 0, 0};
      // Read with no lock held, so opening and closing streams need not wait for the host.
      int result = pemo_HostMgr_Dev_ReadRealOneFrame(s->handle, &frame, &frame_length, &unused[0],
                                                     &unused[1], &unused[2], &unused[3]);
      // A negative result brought no frame, so there is nothing to release.
      if (result < 0) continue;
      delivered = true;
      // A frame shorter than its header, or whose payload runs past its
      // end, is dropped.
      if (frame && frame_length >= (int)kFrameHeaderSize) {
        uint32_t length = (uint32_t)frame_length;
        uint32_t type = ReadU32(frame + offsetof(_tagPemoHostMgrFrameHeader, type));
        uint32_t payload = ReadU32(frame + offsetof(_tagPemoHostMgrFrameHeader, length));
        // The subtraction cannot wrap, since the length was checked against the header size first.
        // The second bound keeps the payload within the int the core takes.
        bool whole = payload <= length - kFrameHeaderSize && payload <= 0x7FFFFFFFu;
        const uint8_t *data = frame + kFrameHeaderSize;
        if (whole && (type == PEMO_FRAME_KEY || type == PEMO_FRAME_KEY_ALT)) {
          bool open;
          {
            // The flags are read under the lock, but the frame is sent after it is released, so a
            // slow core does not hold up the list.
            Lock lock(m_realListMutex);
            open = !s->closed;
            if (open) s->keySeen = 1;
          }
          if (open) kstn_sendvideodata(s->channel, s->stream, 1, data, (int)payload);
        } else if (whole && (type == PEMO_FRAME_OTHER || type == PEMO_FRAME_OTHER_ALT)) {
          bool send;
          {
            Lock lock(m_realListMutex);
            // Other frames build on a key frame, so they are held back until this record has seen
            // one.
            send = !s->closed && s->keySeen;
          }
          if (send) kstn_sendvideodata(s->channel, s->stream, 0, data, (int)payload);
        } else if (type == PEMO_FRAME_AUDIO && m_talkOpen == 0) {
          bool audio;
          {
            Lock lock(m_realListMutex);
            // Audio does not depend on the payload check above, because SendAudioPieces checks the
            // length of each piece itself.
            audio = !s->closed && s->audio && IsAudioSourceLocked(s);
          }
          uint8_t codec = frame[offsetof(_tagPemoHostMgrFrameHeader, audio_codec)];
          if (audio && codec == PEMO_AUDIO_ULAW)
            OnG711AProc(s->channel, s->stream, frame, length);
          else if (audio && codec == PEMO_AUDIO_ALAW)
            OnG711UProc(s->channel, s->stream, frame, length);
        }
      }
      // Pairs with each successful read, also when the frame was dropped; frame and data must not
      // be used after it.
      pemo_HostMgr_Dev_ReleaseRealOneFrame(s->handle);
    }
    // Waits only when no stream had a frame, so a backlog is drained without pauses.
    if (!delivered) qm_worker_wait(&m_realWorker, kIdlePassMs);
  }
}

// Takes the frames marked PEMO_AUDIO_ULAW and has them transcoded on the way to the core.
int CHostKestrin::OnG711AProc(uint16_t channel, uint8_t, const uint8_t *frame, uint32_t length) {
  return SendAudioPieces(channel, frame, length, true);
}

// Takes the frames marked PEMO_AUDIO_ALAW, whose payload goes to the core unchanged.
int CHostKestrin::OnG711UProc(uint16_t channel, uint8_t, const uint8_t *frame, uint32_t length) {
  return SendAudioPieces(channel, frame, length, false);
}

// One host frame may carry several pieces, each with its own header and payload. The walk finds a
// start code, checks the header and payload against what remains, sends the payload and goes on
// behind it.
int CHostKestrin::SendAudioPieces(uint16_t channel, const uint8_t *frame, uint32_t length,
                                  bool transcode) {
  if (!frame || length > 0x7FFFFFFFu) return 0;
  uint32_t pos = 0;
  while (pos < length) {
    int at = 0;
    if (FindStxCode(frame + pos, (int)(length - pos), kStartCode, sizeof kStartCode, &at) != 0)
      break;
    uint32_t piece = pos + (uint32_t)at;
    // Must come before the length field is read, and it keeps the subtraction in the payload check
    // from wrapping.
    if (length - piece < kFrameHeaderSize) break;
    uint32_t n = ReadU32(frame + piece + offsetof(_tagPemoHostMgrFrameHeader, length));
    // A piece that runs past the frame is dropped, and so is the rest.
    if (n > length - piece - kFrameHeaderSize) break;
    const uint8_t *payload = frame + piece + kFrameHeaderSize;
    if (transcode) {
      // Through the work buffer in pieces it can hold.
      for (uint32_t done = 0; done < n;) {
        // A payload of 1500 bytes goes out as 640, 640 and 220.
        uint32_t m = n - done < kAudioBufferSize ? n - done : (uint32_t)kAudioBufferSize;
        qx_g711_transcode(m_g711, m_audioBuffer, payload + done, (int)m);
        kstn_sendaudiodata(channel, m_audioBuffer, (int)m);
        done += m;
      }
    } else if (n > 0) {
      kstn_sendaudiodata(channel, payload, (int)n);
    }
    // Jumps over the payload, so start-code bytes inside the audio are not taken for a header.
    // Even an empty payload advances by a header, so the loop ends.
    pos = piece + kFrameHeaderSize + n;
  }
  return 0;
}

}  // namespace pemo_host_platform_kestrin
