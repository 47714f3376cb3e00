// Recorded video: recording search, playbacks opened, controlled and closed
// for the core, the replay thread that makes every host call of a playback,
// and the host's frame callback that enters recorded frames into the core.
//
// A playback crosses three threads: the core's session thread opens,
// controls and closes it (here only events are queued), the replay thread
// turns the events into host calls, and the host's own playback thread
// delivers frames through HistoryStreamCallBack. Records are looked up
// afresh under the replay-list mutex for every decision, because the replay
// thread may free a record at any time; events and the core name a playback
// by its handle, a number never reused while the process runs.

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "adapter/g711.h"
#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

namespace {

// The answer of one search holds at most this many records.
const size_t kMaxSearchRecords = 2048;
// Step of the retry while the core refuses a playback frame.
const int kPlaybackRetryMs = 4;
// Device configuration as playback open reads it: the channel count at 124
// and the sub-stream flag at 133.
const size_t kPlaybackDevConfigSize = 164;
const size_t kDevConfigChannels = 124;
const size_t kDevConfigSubStream = 133;
const size_t kFrameHeaderSize = 36;
// Transcoded playback audio goes to the core in pieces of at most this size.
const size_t kPlaybackAudioPiece = 640;
const size_t kRecordingNameSize = sizeof(((_KSTN_V_FileInfo *)nullptr)->fileName);
// Zones beyond this many hours would overflow an offset in seconds.
const long kMaxZoneHours = INT32_MAX / 3600;

const uint8_t kStartCode[4] = {0x00, 0x00, 0x01, 0xAB};

// Milliseconds of a frame header's time, in 32-bit arithmetic.
uint32_t FrameTimeMs(const uint8_t *header) {
  return HostGetLe32(header + 12) * 1000u + HostGetLe32(header + 16) / 1000u;
}

// A frame's time relative to the playback's first frame; a frame older than
// the first one is sent at 0.
uint32_t RelativeTime(uint32_t frame_ms, uint32_t base_ms) {
  return frame_ms >= base_ms ? frame_ms - base_ms : 0;
}

// Exactly width decimal digits.
bool ParseDigits(const char **p, int width, uint32_t *out) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) {
    char c = (*p)[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (uint32_t)(c - '0');
  }
  *p += width;
  *out = v;
  return true;
}

// A signed decimal zone of at most kMaxZoneHours.
bool ParseZone(const char **p, int32_t *out) {
  const char *s = *p;
  bool negative = false;
  if (*s == '-' || *s == '+') negative = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  long v = 0;
  while (*s >= '0' && *s <= '9') {
    v = v * 10 + (*s++ - '0');
    if (v > kMaxZoneHours) return false;
  }
  *out = (int32_t)(negative ? -v : v);
  *p = s;
  return true;
}

bool ParseLiteral(const char **p, const char *text) {
  size_t n = strlen(text);
  if (strncmp(*p, text, n) != 0) return false;
  *p += n;
  return true;
}

// year, month, day, hour, minute, second with widths 4, 2, 2, 2, 2, 2, then
// "Z" and the zone.
bool ParseNameTime(const char **p, _tagPemoHostMgrLibTime *t) {
  return ParseDigits(p, 4, &t->year) && ParseDigits(p, 2, &t->month) &&
         ParseDigits(p, 2, &t->day) && ParseDigits(p, 2, &t->hour) &&
         ParseDigits(p, 2, &t->minute) && ParseDigits(p, 2, &t->second) &&
         ParseLiteral(p, "Z") && ParseZone(p, &t->zone);
}

}  // namespace

// ---------------------------------------------------------------- maps and times

int32_t CHostKestrin::HostFileType(uint32_t client_type) {
  switch (client_type) {
    case 1: return PEMO_FILE_TIMED;
    case 2: return PEMO_FILE_MANUAL;
    case 4: return PEMO_FILE_ALARM;
    case 8: return PEMO_FILE_MOTION;
    default: return PEMO_FILE_ALL;
  }
}

uint8_t CHostKestrin::ClientFileType(int32_t host_type) {
  switch ((uint32_t)host_type) {
    case PEMO_FILE_TIMED: return 1;
    case PEMO_FILE_MANUAL: return 2;
    case PEMO_FILE_ALARM: return 4;
    case PEMO_FILE_MOTION: return 8;
    case 0:
    case 4:
    case 5:
    case 6: return 0xFF;
    default: return 0;
  }
}

bool CHostKestrin::ControlEvent(int operation, int value, uint32_t *type, uint32_t *queued) {
  switch (operation) {
    case 0: *type = REPLAY_EVENT_START; *queued = 0; return true;
    case 1: *type = REPLAY_EVENT_PAUSE; *queued = 0; return true;
    case 2: *type = REPLAY_EVENT_DESTROY; *queued = 0; return true;
    case 3: *type = REPLAY_EVENT_SPEED; *queued = (uint32_t)value; return true;
    case 4: *type = REPLAY_EVENT_SPEED; *queued = 0u - (uint32_t)value; return true;
    case 5:
      // A percentage of the recording: anything outside 0-100 is its nearest end.
      *type = REPLAY_EVENT_SEEK;
      *queued = value < 0 ? 0u : value > 100 ? 100u : (uint32_t)value;
      return true;
    default: return false;
  }
}

int CHostKestrin::IsLeap(uint16_t year) {
  return ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0) ? 1 : 0;
}

uint32_t CHostKestrin::MakeTime(_tagPemoHostMgrLibTime *t) {
  // The year begins in March, so that the leap day comes last.
  if (t->month <= 2) {
    t->month += 10;
    t->year -= 1;
  } else {
    t->month -= 2;
  }
  uint32_t year = t->year, month = t->month;
  uint32_t days = year / 4 - year / 100 + year / 400 + 367 * month / 12 + t->day + 365 * year -
                  719499u;
  return ((days * 24 + t->hour) * 60 + t->minute) * 60 + t->second - (uint32_t)t->zone * 3600u;
}

void CHostKestrin::LocalTime(int64_t seconds, _tagPemoHostMgrLibTime *out, long zone) {
  static const int kCommon[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
  static const int kLeap[13] = {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366};
  int64_t s = seconds + (int64_t)zone * 3600;
  int64_t days = s / 86400;
  int64_t rest = s - days * 86400;
  if (rest < 0) {
    rest += 86400;
    days -= 1;
  }
  int64_t year, yday;
  bool leap = false;
  if (days >= 0) {
    int64_t y = days / 366;
    year = 1970 + y;
    yday = days - 365 * y - (y + 1) / 4 + (y + 69) / 100 - (y + 369) / 400;
    for (;;) {
      int length = IsLeap((uint16_t)year) ? 366 : 365;
      if (yday < length) break;
      yday -= length;
      ++year;
    }
    leap = IsLeap((uint16_t)year) != 0;
  } else {
    int64_t y = days / 366;
    year = 1969 + y;
    yday = days + 365 - 365 * y - (y - 2) / 4;
    while (yday < 0) {
      yday += 365;
      --year;
    }
  }
  const int *table = leap ? kLeap : kCommon;
  int lo = 1, hi = 12;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (yday < table[mid])
      hi = mid;
    else
      lo = mid + 1;
  }
  out->year = (uint32_t)year;
  out->month = (uint32_t)lo;
  out->day = (uint32_t)(yday - table[lo - 1] + 1);
  out->hour = (uint32_t)(rest / 3600);
  out->minute = (uint32_t)(rest % 3600 / 60);
  out->second = (uint32_t)(rest % 60);
  out->zone = (int32_t)zone;
}

void CHostKestrin::PrintRecordingName(char *out, size_t size, int channel,
                                      const _tagPemoHostMgrLibTime &a,
                                      const _tagPemoHostMgrLibTime &b) {
  snprintf(out, size, "ch%02d%04d%02d%02d%02d%02d%02dZ%d_%04d%02d%02d%02d%02d%02dZ%d.i8", channel,
           (int)a.year, (int)a.month, (int)a.day, (int)a.hour, (int)a.minute, (int)a.second,
           (int)a.zone, (int)b.year, (int)b.month, (int)b.day, (int)b.hour, (int)b.minute,
           (int)b.second, (int)b.zone);
}

bool CHostKestrin::ParseRecordingName(const char *name, int *channel,
                                      _tagPemoHostMgrLibTime *start,
                                      _tagPemoHostMgrLibTime *end) {
  if (!name) return false;
  // A name comes from a client: read no further than a recording name can
  // be, and take it only when every field is there and nothing follows.
  if (strnlen(name, kRecordingNameSize) >= kRecordingNameSize) return false;
  const char *p = name;
  uint32_t ch = 0;
  _tagPemoHostMgrLibTime a, b;
  memset(&a, 0, sizeof a);
  memset(&b, 0, sizeof b);
  if (!ParseLiteral(&p, "ch") || !ParseDigits(&p, 2, &ch) || !ParseNameTime(&p, &a) ||
      !ParseLiteral(&p, "_") || !ParseNameTime(&p, &b) || !ParseLiteral(&p, ".i8") || *p != '\0')
    return false;
  *channel = (int)ch;
  *start = a;
  *end = b;
  return true;
}

// ---------------------------------------------------------------- search

int CHostKestrin::QueryFile(_KSTN_V_SearchFileRequest *request, _KSTN_V_FileInfo **list,
                            int *bytes) {
  if (list) *list = nullptr;
  if (bytes) *bytes = 0;
  int login = m_loginId;
  if (login == -1 || !request || !list || !bytes) {
    KLOG("Invlaid Param\r\n");
    return 0;
  }
  _KSTN_V_FileInfo *block =
      static_cast<_KSTN_V_FileInfo *>(calloc(kMaxSearchRecords, sizeof(_KSTN_V_FileInfo)));
  if (!block) {
    KLOG("Create Memory Buffer\r\n");
    return 0;
  }

  _tagPemoHostMgrQueryFileCond cond;
  memset(&cond, 0, sizeof cond);
  cond.type = HostFileType(request->fileType);
  uint32_t *start[6] = {&cond.start.year, &cond.start.month,  &cond.start.day,
                        &cond.start.hour, &cond.start.minute, &cond.start.second};
  uint32_t *end[6] = {&cond.end.year, &cond.end.month,  &cond.end.day,
                      &cond.end.hour, &cond.end.minute, &cond.end.second};
  for (int i = 0; i < 6; ++i) {
    *start[i] = request->startTime[i];
    *end[i] = request->endTime[i];
  }

  size_t count = 0;
  const uint32_t masks[2] = {request->channelMaskLow, request->channelMaskHigh};
  for (int half = 0; half < 2; ++half) {
    bool full = false;
    for (int bit = 0; bit < 32 && !full; ++bit) {
      if (!(masks[half] & (1u << bit))) continue;
      int channel = half * 32 + bit + 1;
      int n = pemo_HostMgr_Dev_QueryFile(login, channel, &cond);
      // The host's count sizes the result buffer: one whose size would not
      // fit is taken as a failed query.
      if (n > 0 && (size_t)n <= SIZE_MAX / sizeof(_tagPemoHostMgrQueryFileResult)) {
        _tagPemoHostMgrQueryFileResult *results = static_cast<_tagPemoHostMgrQueryFileResult *>(
            malloc((size_t)n * sizeof(_tagPemoHostMgrQueryFileResult)));
        if (results) {
          int m = pemo_HostMgr_Dev_GetQueryFileResult(login, -1, results, n);
          if (m > n) m = n;
          for (int i = 0; i < m; ++i) {
            const _tagPemoHostMgrQueryFileResult &r = results[i];
            if (r.kind == PEMO_QUERY_KIND_TIMES &&
                memcmp(&r.u.times.start, &r.u.times.end, sizeof r.u.times.start) == 0)
              continue;
            if (count == kMaxSearchRecords) {
              full = true;
              break;
            }
            _KSTN_V_FileInfo &f = block[count++];
            if (r.kind == PEMO_QUERY_KIND_TIMES) {
              PrintRecordingName(f.fileName, sizeof f.fileName, r.channel, r.u.times.start,
                                 r.u.times.end);
            } else if (r.kind == PEMO_QUERY_KIND_NAME) {
              // Plain text, never a format; never past the host's field.
              size_t len = strnlen(r.u.name, sizeof r.u.name);
              if (len > sizeof f.fileName - 1) len = sizeof f.fileName - 1;
              memcpy(f.fileName, r.u.name, len);
              f.fileName[len] = '\0';
            }
            f.zero = 0;
            f.fileSize = r.size;
            f.one = 1;
            f.channel = (uint8_t)r.channel;
            f.fileType = ClientFileType(r.type);
          }
          free(results);
        }
      }
      pemo_HostMgr_Dev_QueryRelease(login);
    }
  }

  *list = block;
  *bytes = (int)(count * sizeof(_KSTN_V_FileInfo));
  return 1;
}

// ---------------------------------------------------------------- open, close, control

int CHostKestrin::OpenHistoryStream(uint8_t target, const char *file_name, int *handle,
                                    _KSTN_VideoDataFormat *video, _KSTN_AudioDataFormat *audio,
                                    uint8_t *selection, uint8_t *mode, int *duration_ms) {
  // Every path answers both formats, the selection and mode, the duration
  // and the handle; a failure answers the defaults and no handle.
  if (video) DefaultVideoFormat(video);
  if (audio) FixedAudioFormat(audio);
  if (handle) *handle = -1;
  if (selection) *selection = 2;
  if (mode) *mode = 2;
  if (duration_ms) *duration_ms = 0;

  uint8_t *config = new (std::nothrow) uint8_t[kPlaybackDevConfigSize]();
  if (!config) {
    KLOG("Create DevCfg Error\r\n");
    return 0;
  }
  int login = m_loginId;
  uint32_t got = 0;
  if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_DEVICE, 0, 0, 0, 0, config,
                                 kPlaybackDevConfigSize, &got) == -1) {
    delete[] config;
    KLOG("Get DevCfg Error\r\n");
    return -1;
  }
  const uint8_t channels = config[kDevConfigChannels];
  const bool sub_stream = config[kDevConfigSubStream] != 0;
  delete[] config;

  {
    Lock lock(m_replayListMutex);
    for (ReplayStreamParam *r : m_replayStreams) {
      if (r->target == target) {
        KLOG("Exist Target[%d]\r\n", (int)target);
        return 0;
      }
    }
  }

  // Only a name the adapter could have answered opens anything: every field
  // there, and a channel the device has.
  int channel = -1;
  _tagPemoHostMgrLibTime start, end;
  if (!ParseRecordingName(file_name, &channel, &start, &end) || channel < 1 ||
      channel > (int)channels) {
    KLOG("Invalid FileName\r\n");
    return 0;
  }

  ReplayStreamParam *record = new (std::nothrow) ReplayStreamParam;
  if (!record) {
    KLOG("Create ReplayStreamParam Error\r\n");
    return 0;
  }
  memset(record, 0, sizeof *record);
  record->target = target;
  record->channel = (uint16_t)channel;
  record->start = start;
  record->end = end;
  record->streamType = sub_stream ? 2 : 1;
  record->login = -1;
  record->play = -1;

  _tagPemoHostMgrLibTime t0 = start, t1 = end;
  uint32_t duration = (MakeTime(&t1) - MakeTime(&t0)) * 1000u;
  if (video) FillPlaybackVideoFormat(login, channel, sub_stream, video);

  int answered = 0;
  {
    // The check for the slot and the append are one step, and nothing is
    // listed once unregistration has begun: it stops what is listed.
    Lock lock(m_replayListMutex);
    bool taken = false;
    for (ReplayStreamParam *r : m_replayStreams)
      if (r->target == target) taken = true;
    if (!taken && m_registered == 1 && m_nextReplayHandle < INT32_MAX) {
      record->handle = m_nextReplayHandle++;
      answered = record->handle;
      m_replayStreams.push_back(record);
    }
  }
  if (!answered) {
    delete record;
    if (video) DefaultVideoFormat(video);
    if (m_registered != 1)
      KLOG("Not Registered\r\n");
    else
      KLOG("Exist Target[%d]\r\n", (int)target);
    return 0;
  }
  if (handle) *handle = answered;
  if (duration_ms) *duration_ms = (int)duration;
  SendReplayMessage(REPLAY_EVENT_CREATE, 0, answered);
  return 1;
}

void CHostKestrin::FillPlaybackVideoFormat(int login, int channel, bool sub_stream,
                                           _KSTN_VideoDataFormat *video) {
  // As for a live stream, with the stream the device records and the
  // channel of the recording as the host numbers it. Its log lines are
  // those of the open it serves.
  static const char kMethod[] = "OpenHistoryStream";
  PemoCompressionConfig *config = new (std::nothrow) PemoCompressionConfig;
  PemoCompressionAbility *ability = new (std::nothrow) PemoCompressionAbility;
  if (config && ability) {
    memset(config, 0, sizeof *config);
    memset(ability, 0, sizeof *ability);
    uint32_t got = 0;
    int32_t ability_channel = channel;
    if (pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_COMPRESSION, channel, 1, 0, 0, config,
                                   sizeof *config, &got) == -1) {
      KestrinLog(kMethod, __LINE__, "HostKestrin[0x%" PRIxPTR "] Get CompressionCfg Error\r\n",
                 Addr(this));
    } else if (pemo_HostMgr_Dev_GetAbility(login, PEMO_ABILITY_COMPRESSION, &ability_channel,
                                           sizeof ability_channel, ability,
                                           sizeof *ability) == -1) {
      KestrinLog(kMethod, __LINE__,
                 "HostKestrin[0x%" PRIxPTR "] Get CompressionCfg Ability Error\r\n", Addr(this));
    } else {
      RefineVideoFormat(*config, *ability, sub_stream ? 1 : 0, login, channel, 1, video);
    }
  }
  delete ability;
  delete config;
}

int CHostKestrin::CloseHistoryStream(uint8_t target, int handle) {
  bool listed;
  {
    Lock lock(m_replayListMutex);
    listed = FindReplayLocked(handle) != nullptr;
  }
  if (listed) {
    SendReplayMessage(REPLAY_EVENT_DESTROY, 0, handle);
    KLOG("Target[%d] Delete Succ\r\n", (int)target);
  }
  return 1;
}

int CHostKestrin::ControlHistoryStream(uint8_t target, int operation, int value) {
  int handle = 0;
  {
    Lock lock(m_replayListMutex);
    for (ReplayStreamParam *r : m_replayStreams) {
      if (r->target == target) {
        handle = r->handle;
        break;
      }
    }
  }
  uint32_t type = 0, queued = 0;
  if (handle && ControlEvent(operation, value, &type, &queued))
    SendReplayMessage(type, queued, handle);
  return 1;
}

int CHostKestrin::SendReplayMessage(uint32_t type, uint32_t value, int handle) {
  ReplayEvent *event = new (std::nothrow) ReplayEvent;
  if (!event) {
    KLOG("Create ReplayEvent Error\r\n");
    return -1;
  }
  event->type = type;
  event->value = value;
  event->handle = handle;
  Lock lock(m_replayEventMutex);
  m_replayEvents.push_back(event);
  return 0;
}

ReplayStreamParam *CHostKestrin::FindReplayLocked(int handle) {
  for (ReplayStreamParam *r : m_replayStreams)
    if (r->handle == handle) return r;
  return nullptr;
}

ReplayStreamParam *CHostKestrin::FindReplayByHostLocked(int login, int play, int channel) {
  for (ReplayStreamParam *r : m_replayStreams)
    if (r->play == play && r->channel == (uint16_t)channel && r->login == login) return r;
  return nullptr;
}

bool CHostKestrin::CopyReplay(int handle, ReplayStreamParam *copy) {
  Lock lock(m_replayListMutex);
  if (ReplayStreamParam *r = FindReplayLocked(handle)) {
    *copy = *r;
    return true;
  }
  return false;
}

void CHostKestrin::RemoveReplay(int handle) {
  Lock lock(m_replayListMutex);
  for (size_t i = 0; i < m_replayStreams.size(); ++i) {
    if (m_replayStreams[i]->handle == handle) {
      delete m_replayStreams[i];
      m_replayStreams.erase(m_replayStreams.begin() + (long)i);
      return;
    }
  }
}

// ---------------------------------------------------------------- replay thread

void CHostKestrin::ReplayStreamThread(QMWorker *, void *arg) {
  if (!arg) return;
  static_cast<CHostKestrin *>(arg)->ReplayStreamProc();
}

void CHostKestrin::ReplayStreamProc() {
  while (qm_worker_should_run(&m_replayWorker)) {
    bool handled = false;
    {
      Lock work(m_replayWorkMutex);
      ReplayEvent *event = nullptr;
      {
        Lock lock(m_replayEventMutex);
        if (!m_replayEvents.empty()) {
          event = m_replayEvents.front();
          m_replayEvents.erase(m_replayEvents.begin());
        }
      }
      if (event) {
        handled = true;
        switch (event->type) {
          case REPLAY_EVENT_CREATE: OnCreate4Replay(event->handle, event->value); break;
          case REPLAY_EVENT_DESTROY: OnDestroy4Replay(event->handle, event->value); break;
          case REPLAY_EVENT_START: OnStart4Replay(event->handle, event->value); break;
          case REPLAY_EVENT_PAUSE: OnPause4Replay(event->handle, event->value); break;
          case REPLAY_EVENT_SEEK: OnSeek4Replay(event->handle, event->value); break;
          case REPLAY_EVENT_SPEED: OnSetSpeed4Replay(event->handle, event->value); break;
          default: break;
        }
        delete event;
      }
    }
    // Queued events are handled back to back.
    if (!handled) qm_worker_wait(&m_replayWorker, kIdlePassMs);
  }
  StopAllReplays();
}

void CHostKestrin::StopAllReplays() {
  Lock work(m_replayWorkMutex);
  {
    Lock lock(m_replayEventMutex);
    for (ReplayEvent *event : m_replayEvents) delete event;
    m_replayEvents.clear();
  }
  // Deleted first: a host thread retrying a frame of one of these returns
  // within one retry step, so the host can stop it.
  std::vector<LoginIdReplayParam> playing;
  {
    Lock lock(m_replayListMutex);
    for (ReplayStreamParam *r : m_replayStreams) {
      r->deleted = 1;
      // A playback whose creation has not run yet holds nothing of the host.
      if (r->play != -1) playing.push_back(LoginIdReplayParam{r->login, r->play});
    }
  }
  for (const LoginIdReplayParam &p : playing) {
    pemo_HostMgr_Dev_StopHistoryPlay(p.login, p.play);
    pemo_HostMgr_Dev_Logout(p.login);
  }
  Lock lock(m_replayListMutex);
  for (ReplayStreamParam *r : m_replayStreams) delete r;
  m_replayStreams.clear();
}

void CHostKestrin::SendReplayControl(int login, int play, int32_t command, int32_t value,
                                     int32_t stream_type, const _tagPemoHostMgrLibTime *time) {
  _tagPemoHostMgrReplayCtrl control;
  memset(&control, 0, sizeof control);
  control.command = command;
  control.play = play;
  control.value = value;
  control.stream_type = stream_type;
  if (time) control.time = *time;
  pemo_HostMgr_Dev_Control(login, PEMO_CONTROL_REPLAY, 0, 0, 0, 0, &control, sizeof control, 0,
                           0);
}

int CHostKestrin::OnCreate4Replay(int handle, uint32_t) {
  ReplayStreamParam copy;
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayLocked(handle);
    if (!r) {
      KLOG("No ReplayStreamParam[0x%x]\r\n", (unsigned)handle);
      return 0;
    }
    copy = *r;
  }
  int login = pemo_HostMgr_Dev_Login(nullptr, 0, 0);
  if (login == -1) {
    RemoveReplay(handle);
    kstn_stopSendplaybackdata(copy.target);
    KLOG("CH[%d] Login Error\r\n", (int)copy.channel);
    return 0;
  }
  int play = pemo_HostMgr_Dev_StartHistoryPlayV2(login, copy.channel, 0, &copy.start, &copy.end,
                                                 HistoryStreamCallBack, this);
  if (play == -1) {
    pemo_HostMgr_Dev_Logout(login);
    RemoveReplay(handle);
    kstn_stopSendplaybackdata(copy.target);
    KLOG("CH[%d] StartHistoryPlayV2 Error\r\n", (int)copy.channel);
    return 0;
  }
  int32_t stream_type = copy.streamType == 1 ? 1 : 2;
  SendReplayControl(login, play, PEMO_REPLAY_STREAM_TYPE, copy.channel, stream_type, nullptr);
  SendReplayControl(login, play, PEMO_REPLAY_OPEN_STREAM, 1, stream_type, nullptr);
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayLocked(handle);
    if (r) {
      r->login = login;
      r->play = play;
      return 1;
    }
  }
  pemo_HostMgr_Dev_StopHistoryPlay(login, play);
  pemo_HostMgr_Dev_Logout(login);
  kstn_stopSendplaybackdata(copy.target);
  KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
  return 0;
}

int CHostKestrin::OnDestroy4Replay(int handle, uint32_t) {
  int login, play;
  uint16_t target;
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayLocked(handle);
    if (!r) {
      KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
      return 0;
    }
    r->deleted = 1;
    login = r->login;
    play = r->play;
    target = r->target;
  }
  // No lock during the host calls: a host thread retrying a frame of this
  // playback sees the deleted mark within one retry step and returns.
  if (play != -1) pemo_HostMgr_Dev_StopHistoryPlay(login, play);
  if (login != -1) pemo_HostMgr_Dev_Logout(login);
  kstn_stopSendplaybackdata(target);
  RemoveReplay(handle);
  return 1;
}

int CHostKestrin::OnStart4Replay(int handle, uint32_t) {
  int login, play, started;
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayLocked(handle);
    if (!r) {
      KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
      return 0;
    }
    login = r->login;
    play = r->play;
    started = r->started;
    r->started = 1;
  }
  if (started)
    SendReplayControl(login, play, PEMO_REPLAY_PAUSE, 0, 0, nullptr);
  else
    SendReplayControl(login, play, PEMO_REPLAY_PLAY, 0, 0, nullptr);
  return 1;
}

int CHostKestrin::OnPause4Replay(int handle, uint32_t) {
  ReplayStreamParam r;
  if (!CopyReplay(handle, &r)) {
    KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
    return 0;
  }
  SendReplayControl(r.login, r.play, PEMO_REPLAY_PAUSE, 1, 0, nullptr);
  return 1;
}

int CHostKestrin::OnSetSpeed4Replay(int handle, uint32_t step) {
  ReplayStreamParam r;
  if (!CopyReplay(handle, &r)) {
    KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
    return 0;
  }
  SendReplayControl(r.login, r.play, PEMO_REPLAY_PLAY, (int32_t)step, 0, nullptr);
  return 1;
}

int CHostKestrin::OnSeek4Replay(int handle, uint32_t percent) {
  ReplayStreamParam r;
  if (!CopyReplay(handle, &r)) {
    KLOG("ReplayStreamParam[0x%x] Invalid\r\n", (unsigned)handle);
    return 0;
  }
  if (percent > 100) percent = 100;
  const int32_t zone = r.end.zone;
  _tagPemoHostMgrLibTime t0 = r.start, t1 = r.end;
  uint32_t s0 = MakeTime(&t0), s1 = MakeTime(&t1);
  float span = (float)(int32_t)(s1 - s0);
  uint32_t target = s0 + (uint32_t)(int32_t)(span * ((float)percent / 100.0f));
  // The target instant in the playback's own zone, labelled with it.
  _tagPemoHostMgrLibTime at;
  LocalTime((int64_t)target, &at, zone);
  SendReplayControl(r.login, r.play, PEMO_REPLAY_SEEK, 0, 0, &at);
  return 1;
}

// ---------------------------------------------------------------- host frames

int CHostKestrin::HistoryStreamCallBack(int login, int play, int channel, int stream, void *data,
                                        uint32_t length, void *user) {
  if (!user) return 0;
  return static_cast<CHostKestrin *>(user)->HistoryStreamProc(login, play, channel, stream, data,
                                                              length);
}

bool CHostKestrin::SendPlaybackFrame(int login, int play, int channel, uint16_t target, int key,
                                     int kind, const uint8_t *data, uint32_t time,
                                     uint32_t length) {
  // The core cannot take a frame of no bytes (or one beyond an int): such a
  // frame is skipped rather than offered for ever.
  if (length == 0 || length > (uint32_t)INT_MAX) return true;
  for (;;) {
    if (kstn_sendplaybackdata(target, key, kind, data, time, (int)length) != 0) return true;
    Sleep(kPlaybackRetryMs);
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayByHostLocked(login, play, channel);
    if (!r || r->deleted) return false;
  }
}

int CHostKestrin::HistoryStreamProc(int login, int play, int channel, int stream, void *data,
                                    uint32_t length) {
  uint16_t target;
  uint8_t stream_type, deleted;
  int32_t base_set, handle;
  uint32_t base;
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayByHostLocked(login, play, channel);
    if (!r) {
      KLOG("Login[0x%x] Stream[0x%x] Contine[%d] Delete[%d] HistroyStream CallBack "
           "End(Invalid)\r\n",
           (unsigned)login, (unsigned)play, 0, 0);
      return 0;
    }
    target = r->target;
    stream_type = r->streamType;
    deleted = r->deleted;
    base_set = r->baseSet;
    base = r->baseTime;
    handle = r->handle;
  }
  if (deleted) {
    KLOG("Login[0x%x] Stream[0x%x] Contine[%d] Delete[%d] HistroyStream CallBack "
         "End(Invalid)\r\n",
         (unsigned)login, (unsigned)play, 1, 1);
    return 0;
  }
  if (!data || length == 0) {
    // The host's end of the recording.
    SendReplayMessage(REPLAY_EVENT_DESTROY, 0, handle);
    KLOG("ReplayStreamParam[0x%x] HistroyStream CallBack End\r\n", (unsigned)handle);
    return 0;
  }
  if ((uint8_t)stream != stream_type) {
    KLOG("ReplayStreamParam[0x%x] HistroyStream CallBack End(StreamType Invalid[%d])\r\n",
         (unsigned)handle, (int)(uint8_t)stream);
    return 0;
  }
  if (length < kFrameHeaderSize) return 0;
  const uint8_t *frame = static_cast<const uint8_t *>(data);
  const uint32_t type = HostGetLe32(frame + 4);
  if (!base_set) {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayByHostLocked(login, play, channel);
    if (!r) return 0;
    if (!r->baseSet) {
      r->baseSet = 1;
      r->baseTime = FrameTimeMs(frame);
    }
    base = r->baseTime;
  }
  switch (type) {
    case PEMO_FRAME_KEY:
    case PEMO_FRAME_KEY_ALT:
    case PEMO_FRAME_OTHER:
    case PEMO_FRAME_OTHER_ALT: {
      int key = (type == PEMO_FRAME_KEY || type == PEMO_FRAME_KEY_ALT) ? 1 : 0;
      SendPlaybackFrame(login, play, channel, target, key, 0, frame + kFrameHeaderSize,
                        RelativeTime(FrameTimeMs(frame), base), length - kFrameHeaderSize);
      break;
    }
    case PEMO_FRAME_AUDIO:
      if (frame[24] == PEMO_AUDIO_ULAW)
        OnG711A4HistoryStreamProc(login, play, channel, stream, data, length);
      else if (frame[24] == PEMO_AUDIO_ALAW)
        OnG711U4HistoryStreamProc(login, play, channel, stream, data, length);
      break;
    default:
      break;
  }
  return 0;
}

int CHostKestrin::OnG711A4HistoryStreamProc(int login, int play, int channel, int, void *data,
                                            uint32_t length) {
  HistoryAudioWalk(login, play, channel, static_cast<const uint8_t *>(data), length, true);
  return 0;
}

int CHostKestrin::OnG711U4HistoryStreamProc(int login, int play, int channel, int, void *data,
                                            uint32_t length) {
  HistoryAudioWalk(login, play, channel, static_cast<const uint8_t *>(data), length, false);
  return 0;
}

void CHostKestrin::HistoryAudioWalk(int login, int play, int channel, const uint8_t *data,
                                    uint32_t length, bool transcode) {
  if (length > (uint32_t)INT_MAX) return;
  uint16_t target;
  uint32_t base;
  {
    Lock lock(m_replayListMutex);
    ReplayStreamParam *r = FindReplayByHostLocked(login, play, channel);
    if (!r || r->deleted) return;
    target = r->target;
    base = r->baseTime;
  }
  // Private to this frame: several playbacks' host threads may be here at once.
  uint8_t piece[kPlaybackAudioPiece];
  size_t p = 0;
  while (p < length) {
    // The next start code lying wholly inside the data, at or after p.
    int found = 0;
    if (FindStxCode(data + p, (int)(length - p), kStartCode, (int)sizeof kStartCode, &found) != 0)
      return;
    size_t at = p + (size_t)found;
    // Bounds are compared as what remains, so nothing can wrap.
    size_t left = length - at;
    if (left < kFrameHeaderSize) return;
    uint32_t payload = HostGetLe32(data + at + 20);
    if (payload > left - kFrameHeaderSize) return;
    const uint8_t *bytes = data + at + kFrameHeaderSize;
    uint32_t time = RelativeTime(FrameTimeMs(data + at), base);
    if (transcode) {
      // The work buffer is filled a piece at a time, whatever the payload.
      for (uint32_t done = 0; done < payload;) {
        uint32_t n = payload - done;
        if (n > sizeof piece) n = sizeof piece;
        int out = qx_g711_transcode(m_g711, piece, bytes + done, (int)n);
        if (!SendPlaybackFrame(login, play, channel, target, 0, 1, piece, time, (uint32_t)out))
          return;
        done += n;
      }
    } else if (!SendPlaybackFrame(login, play, channel, target, 0, 1, bytes, time, payload)) {
      return;
    }
    p = at + kFrameHeaderSize + payload;
  }
}

}  // namespace pemo_host_platform_kestrin
