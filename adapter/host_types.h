#ifndef ADAPTER_HOST_TYPES_H
#define ADAPTER_HOST_TYPES_H

// Records exchanged with the host manager: the plug-in's entry table, the
// host's device-function table, the module operations, the host's time
// record and the configuration records that registration reads.
//
// The host reads and writes these by offset. Function pointers are 4 bytes on
// the 32-bit target, where every size and offset below holds exactly; on a
// 64-bit build the tables of function pointers grow and only the plain data
// records keep their sizes.

#include <stddef.h>
#include <stdint.h>

#include "QMBase/qm_export.h"

QM_EXTERN_C_BEGIN

// The two magic words of both tables, in memory order.
#define PEMO_HOSTMGR_MAGIC1 "PEMO"
#define PEMO_HOSTMGR_MAGIC2 "HOTM"
// Interface version the plug-in announces; a host table whose version word
// is PEMO_HOSTMGR_OLD_HOST_VERSION counts channels one lower.
#define PEMO_HOSTMGR_PLUGIN_VERSION 0x20000u
#define PEMO_HOSTMGR_OLD_HOST_VERSION 0x10000u
#define PEMO_HOSTMGR_MODULE_TYPE 6

// The value the host passes to Start and gets back in Login_V2.
typedef uintptr_t PemoHostHandle;
// One argument word of a host function the plug-in passes through untyped.
typedef intptr_t PemoWord;

// ------------------------------------------------------------ module operations

typedef int (*PemoLibGetParamsDescribe)(int index, char *buffer, uint32_t length);
typedef int (*PemoLibSetParams)(int index, char *value);
typedef int (*PemoLibSetConfig)(uint32_t type, int a, int b, void *buffer, uint32_t length);
typedef int (*PemoLibGetConfig)(uint32_t type, int a, int b, void *buffer, uint32_t length,
                                uint32_t *size);
typedef int (*PemoLibControl)(uint32_t code, int a, int b, void *in, uint32_t in_length,
                              void *out, uint32_t out_length);
typedef int (*PemoLibVoid)(void);

typedef struct _tagPemoHostMgrLibFxns {
  PemoLibGetParamsDescribe GetParamsDescribe;
  PemoLibSetParams SetParams;
  PemoLibSetConfig SetConfig;
  PemoLibGetConfig GetConfig;
  PemoLibControl Control;
  PemoLibVoid Start;
  PemoLibVoid Stop;
  PemoLibVoid OnTimer;
  PemoLibVoid OnGetStates;
} _tagPemoHostMgrLibFxns;

// ------------------------------------------------------------ entry table

struct _tagPemoHostMgrDevFxns;

typedef int (*PemoSupGetParamsDescribe)(int index, char *buffer, uint32_t length);
typedef int (*PemoSupSetParams)(PemoHostHandle handle, int index, char *value);
typedef int (*PemoSupSetConfig)(PemoHostHandle handle, uint32_t type, int a, int b, void *buffer,
                                uint32_t length);
typedef int (*PemoSupGetConfig)(PemoHostHandle handle, uint32_t type, int a, int b, void *buffer,
                                uint32_t length, uint32_t *size);
typedef int (*PemoSupControl)(PemoHostHandle handle, uint32_t code, int a, int b, void *in,
                              uint32_t in_length, void *out, uint32_t out_length);
typedef int (*PemoSupOnGetStates)(PemoHostHandle handle);
typedef int (*PemoSupStart)(PemoHostHandle handle);
typedef int (*PemoSupStop)(PemoHostHandle handle);
typedef int (*PemoSupSetHostFxns)(struct _tagPemoHostMgrDevFxns *table, uint32_t length);
typedef int (*PemoSupOnTimer)(PemoHostHandle handle, PemoWord arg);

typedef struct _tagPemoHostMgrSupportFxns {
  char magic1[4];        // "PEMO"
  char magic2[4];        // "HOTM"
  uint32_t size;         // size of this table
  uint32_t version;      // PEMO_HOSTMGR_PLUGIN_VERSION
  uint32_t one;          // always 1
  char name[16];         // module name, NUL-padded
  uint32_t type;         // module type
  uint32_t reserved[6];  // 0
  PemoSupGetParamsDescribe GetParamsDescribe;
  PemoSupSetParams SetParams;
  PemoSupSetConfig SetConfig;
  PemoSupGetConfig GetConfig;
  PemoSupControl Control;
  PemoSupOnGetStates OnGetStates;
  PemoSupStart Start;
  PemoSupStop Stop;
  PemoSupSetHostFxns SetHostFxns;
  PemoSupOnTimer OnTimer;
} _tagPemoHostMgrSupportFxns;

// ------------------------------------------------------------ host callbacks

// Alarm: login ID, two further words, alarm type, data, data size, user.
typedef int (*PemoHostAlarmCallback)(int login, int w1, int w2, int type, void *data,
                                     uint32_t size, void *user);
// Talk audio from the device: login ID, talk ID, data, size, user.
typedef int (*PemoHostTalkCallback)(int login, int talk, void *data, uint32_t size, void *user);
// Playback frames: login ID, play handle, channel, stream type, data, length,
// user.
typedef int (*PemoHostHistoryStreamCallback)(int login, int play, int channel, int stream,
                                             void *data, uint32_t length, void *user);

// ------------------------------------------------------------ host device functions

typedef int (*PemoDevSetAlarmCallback)(int login, int a, int b, PemoHostAlarmCallback callback,
                                       void *user);
typedef int (*PemoDevSetTalkCallback)(int login, int talk, PemoHostTalkCallback callback,
                                      void *user);
typedef int (*PemoDevLogin)(void *a, int b, int c);
typedef int (*PemoDevLoginV2)(void *a, int b, int c, int d, PemoHostHandle handle);
typedef int (*PemoDevLogout)(int login);
typedef int (*PemoDevGetConfig)(int login, uint32_t id, int channel, int sub, int a, int b,
                                void *buffer, uint32_t size, uint32_t *returned);
typedef int (*PemoDevSetConfig)(int login, uint32_t id, int channel, int sub, int a, int b,
                                void *buffer, uint32_t size);
typedef int (*PemoDevControl)(int login, uint32_t code, int channel, int sub, int a, int b,
                              void *buffer, uint32_t size, int c, int d);
typedef int (*PemoDevGetAbility)(int login, uint32_t id, void *in, uint32_t in_size, void *out,
                                 uint32_t out_size);
typedef int (*PemoDevQueryFile)(int login, int channel, void *condition);
typedef int (*PemoDevGetQueryFileResult)(int login, int a, void *results, int count);
typedef int (*PemoDevStopHistoryPlay)(int login, int play);
typedef int (*PemoDevStartTalk)(int login, void *param);
typedef int (*PemoDevInputTalkData)(int login, int talk, void *block, uint32_t length);
typedef int (*PemoDevStopTalk)(int login, int talk);
typedef int (*PemoDevCreateRealStreamBuffer)(int login, int channel, int stream);
typedef int (*PemoDevRealStreamBufferEnableAudio)(int handle, int on);
typedef int (*PemoDevReadRealOneFrame)(int handle, void *o1, void *o2, void *o3, void *o4,
                                       void *o5, void *o6);
typedef void (*PemoDevReleaseRealOneFrame)(int handle);
typedef int (*PemoDevDestroyRealStreamBuffer)(int handle);
typedef int (*PemoDevQueryRelease)(int login);
typedef int (*PemoDevStartHistoryPlayV2)(int login, int channel, int a, void *start, void *end,
                                         PemoHostHistoryStreamCallback callback, void *user);
typedef int (*PemoDevSaveCfg)(const char *module, PemoWord a, PemoWord b);
typedef void *(*PemoDevGetCfg)(const char *module, PemoWord a, PemoWord b);
typedef void (*PemoDevSetHookInsertLog)(PemoWord a, PemoWord b, PemoWord c);

// Functions the plug-in only passes through, by their number of words.
typedef int (*PemoDevW1)(PemoWord);
typedef int (*PemoDevW2)(PemoWord, PemoWord);
typedef int (*PemoDevW3)(PemoWord, PemoWord, PemoWord);
typedef int (*PemoDevW4)(PemoWord, PemoWord, PemoWord, PemoWord);
typedef int (*PemoDevW5)(PemoWord, PemoWord, PemoWord, PemoWord, PemoWord);
typedef int (*PemoDevW6)(PemoWord, PemoWord, PemoWord, PemoWord, PemoWord, PemoWord);
typedef int (*PemoDevW7)(PemoWord, PemoWord, PemoWord, PemoWord, PemoWord, PemoWord, PemoWord);
typedef int (*PemoDevW10)(PemoWord, PemoWord, PemoWord, PemoWord, PemoWord, PemoWord, PemoWord,
                          PemoWord, PemoWord, PemoWord);
// A slot the plug-in never calls.
typedef void (*PemoDevUnused)(void);

typedef struct _tagPemoHostMgrDevFxns {
  char magic1[4];    // 0: "PEMO"
  char magic2[4];    // 4: "HOTM"
  uint32_t size;     // 8: bytes of the table
  uint32_t version;  // 12: host interface version
  PemoDevUnused Reserved16;
  PemoDevW4 SetHistoryStreamCallback;
  PemoDevUnused Reserved24;
  PemoDevSetAlarmCallback SetAlarmCallback;
  PemoDevSetTalkCallback SetTalkCallback;
  PemoDevUnused Reserved36;
  PemoDevLogin Login;  // 40
  PemoDevLogout Logout;
  PemoDevGetConfig GetConfig;
  PemoDevSetConfig SetConfig;
  PemoDevW3 StartRealPlay;  // 56
  PemoDevW3 StopRealPlay;
  PemoDevControl Control;
  PemoDevGetAbility GetAbility;
  PemoDevW6 CapturePicture;  // 72
  PemoDevW6 StartCapturePicture;
  PemoDevW3 SetCapturePictureAlarmTiger;
  PemoDevW1 StopCapturePicture;
  PemoDevQueryFile QueryFile;  // 88
  PemoDevGetQueryFileResult GetQueryFileResult;
  PemoDevW5 StartHistoryPlay;
  PemoDevStopHistoryPlay StopHistoryPlay;
  PemoDevStartTalk StartTalk;  // 104
  PemoDevInputTalkData InputTalkData;
  PemoDevStopTalk StopTalk;
  PemoDevSaveCfg SaveCfg;
  PemoDevGetCfg GetCfg;  // 120
  PemoDevW10 TST_GetRtspConfig;
  PemoDevSetHookInsertLog SetHook_InsertLog;
  PemoDevCreateRealStreamBuffer CreateRealStreamBuffer;
  PemoDevRealStreamBufferEnableAudio RealStreamBufferEnableAudio;  // 136
  PemoDevReadRealOneFrame ReadRealOneFrame;
  PemoDevReleaseRealOneFrame ReleaseRealOneFrame;
  PemoDevDestroyRealStreamBuffer DestroyRealStreamBuffer;
  PemoDevW4 Upgrade;  // 152
  PemoDevW2 GetUpgradeState;
  PemoDevW2 GetUpgradeProgress;
  PemoDevW2 CloseUpgradeHandle;
  PemoDevW2 FormatDisk;  // 168
  PemoDevW5 GetFormatProgress;
  PemoDevW2 CloseFormatHandle;
  PemoDevQueryRelease QueryRelease;
  PemoDevW4 CreateSearchDevice;  // 184
  PemoDevW1 StartSearchDevice;
  PemoDevW1 StopSearchDevice;
  PemoDevW4 GetSearchResult;
  PemoDevW1 DestroySearchDevice;  // 200
  PemoDevW3 ModifyDeviceInfo;
  PemoDevLoginV2 Login_V2;
  PemoDevW5 GetChannelBitrates;
  PemoDevW3 GetOnlineUserInfo;  // 216
  PemoDevW4 StartZeroCodec;
  PemoDevW4 SetZeroCodecMode;
  PemoDevW5 ReadZeroCodecStream;
  PemoDevW1 StopZeroCodec;  // 232
  PemoDevStartHistoryPlayV2 StartHistoryPlayV2;
  PemoDevW6 FindFileMonthly;
  PemoDevUnused Reserved244;
  PemoDevUnused Reserved248;  // 248
  PemoDevW7 QueryLogOpen;
  PemoDevW5 QueryLogResults;
  PemoDevW2 QueryLogClose;
  PemoDevUnused Reserved264;  // 264
  PemoDevUnused Reserved268;
  PemoDevW3 GetIPCProtocolList;
  PemoDevW5 IPCProtocolManage;
  PemoDevUnused Reserved280;  // 280
  PemoDevUnused Reserved284;
  PemoDevW3 GetSupportManagerHostProtocol;
  PemoDevUnused Reserved292;
  PemoDevUnused Reserved296;  // 296
  PemoDevW3 Get3GDeviceList;
  PemoDevW3 GetDDNSServiceAbility;
  PemoDevW2 QuickResponseCode;
  PemoDevW4 CapturePictureByDeviceInfo;  // 312
  PemoDevUnused Reserved316;
  PemoDevUnused Reserved320;
  PemoDevW6 CreateSearchDeviceEx;
  PemoDevW3 StartTalkEx;  // 328
  PemoDevUnused Reserved332;
  PemoDevW3 GetAlarmStatus;
  PemoDevW1 ReleaseAlarmStatus;  // 340
} _tagPemoHostMgrDevFxns;

// Number of function slots after the 16-byte header.
#define PEMO_HOSTMGR_DEV_SLOTS 82

// The boundary's one state block: the host handle and started flag that
// Start and Stop keep, the module's name and operations, the image of the
// entry table and the kept copy of the host's table, whose size word holds
// the number of bytes actually kept.
typedef struct PemoHostMgrState {
  PemoHostHandle handle;
  uint32_t started;
  char name[16];
  _tagPemoHostMgrLibFxns ops;
  _tagPemoHostMgrSupportFxns image;
  _tagPemoHostMgrDevFxns host;
} PemoHostMgrState;

// The host's time record.
typedef struct _tagPemoHostMgrLibTime {
  uint32_t year;
  uint32_t month;
  uint32_t day;
  uint32_t hour;
  uint32_t minute;
  uint32_t second;
  int32_t zone;  // hours from UTC
} _tagPemoHostMgrLibTime;

// ------------------------------------------------------------ configuration records

enum {
  PEMO_CFG_DEVICE = 100,
  PEMO_CFG_COMPRESSION = 106,
  PEMO_CFG_TIME = 118,
  PEMO_CFG_USERS = 124,
  PEMO_CFG_USERS_WRITE = 125,
  PEMO_CFG_VIDEO_STANDARD = 148,
  PEMO_CFG_WIFI_STATE = 172,
  PEMO_CFG_WIFI_SETTINGS = 178,
  PEMO_CFG_DEFAULT_ROUTE = 182,
  PEMO_CFG_NETWORK = 1062,
  PEMO_CFG_MODULE_LIST = 3002,
  PEMO_CFG_KEY_VALUE = 3010,
};

// Network type whose default route is named by PEMO_CFG_DEFAULT_ROUTE.
#define PEMO_NETWORK_TYPE_NAMED_ROUTE 3

#pragma pack(push, 1)

// Device configuration (100), 132 bytes.
typedef struct PemoDeviceConfig {
  uint8_t head[4];
  char device_name[40];       // 4, up to the device ID
  char device_id[48];         // 44
  uint32_t firmware_version;  // 92: major in bits 16-31, minor in bits 0-15
  uint32_t date;              // 96
  uint8_t reserved[23];       // 100
  uint8_t network_type;       // 123
  uint8_t channel_count;      // 124
  uint8_t tail[7];
} PemoDeviceConfig;

// Default-route interface name (182), 16 bytes.
typedef struct PemoDefaultRoute {
  char name[16];
} PemoDefaultRoute;

// Network configuration (1062), 3848 bytes. From offset 300 follows one
// 740-byte entry per interface: its interface number ("eth%d") at 0 and its
// six MAC bytes at 4. The record ends inside the entry of interface 4, so it
// holds the interface number and MAC of interfaces 0 to 4 only.
#define PEMO_NET_INTERFACES 5
#define PEMO_NET_INTERFACE_BASE 300
#define PEMO_NET_INTERFACE_SIZE 740

typedef struct PemoNetworkConfig {
  uint8_t head[4];
  uint8_t default_route;  // 4: index of the default-route interface
  uint8_t bytes[3848 - 5];
} PemoNetworkConfig;

#define PEMO_KV_ENTRIES 32
#define PEMO_KV_KEY_LENGTH 48
#define PEMO_KV_VALUE_LENGTH 256

// One key and value entry, 304 bytes.
typedef struct PemoKeyValueEntry {
  char key[PEMO_KV_KEY_LENGTH];      // 0
  char value[PEMO_KV_VALUE_LENGTH];  // 48
} PemoKeyValueEntry;

// Key and value list (3010), 9728 bytes.
typedef struct PemoKeyValueList {
  PemoKeyValueEntry entries[PEMO_KV_ENTRIES];
} PemoKeyValueList;

#define PEMO_MODULE_ENTRIES 8
#define PEMO_MODULE_PORT_LENGTH 32

// One module entry, 400 bytes.
typedef struct PemoModuleEntry {
  uint8_t head[4];
  uint32_t type;                            // 4
  uint8_t reserved[136];                    // 8
  char tcp_port[PEMO_MODULE_PORT_LENGTH];   // 144, decimal text
  char udp_port[PEMO_MODULE_PORT_LENGTH];   // 176, decimal text
  uint8_t tail[400 - 208];
} PemoModuleEntry;

// Module list (3002), 3200 bytes.
typedef struct PemoModuleList {
  PemoModuleEntry entries[PEMO_MODULE_ENTRIES];
} PemoModuleList;

#define PEMO_USER_ENTRIES 8

// One user entry, 840 bytes.
typedef struct PemoUserEntry {
  char name[32];      // 0
  char password[32];  // 32
  uint8_t rest[776];
} PemoUserEntry;

// Users (124 read, 125 written), 6724 bytes.
typedef struct PemoUserConfig {
  uint8_t head[4];
  PemoUserEntry users[PEMO_USER_ENTRIES];  // 4
} PemoUserConfig;

// Device services' records, laid out by offset (multi-byte words are
// little-endian and written byte by byte).
// Wi-Fi state (172), 200 bytes: word 0 is PEMO_WIFI_STATE_LOCKED while the
// device's Wi-Fi settings must not be written.
#define PEMO_WIFI_STATE_SIZE 200
#define PEMO_WIFI_STATE_LOCKED 1u
// Wi-Fi settings (178), 232 bytes: network name and key as char[32], the
// word at 180 set to 1, every other byte 0.
#define PEMO_WIFI_SETTINGS_SIZE 232
#define PEMO_WIFI_SSID_OFFSET 0
#define PEMO_WIFI_KEY_OFFSET 64
#define PEMO_WIFI_TEXT_LENGTH 32
#define PEMO_WIFI_ENABLE_OFFSET 180
// Host control codes.
#define PEMO_CONTROL_PTZ 2u
// PTZ command of control PEMO_CONTROL_PTZ, 28 bytes: u32 host PTZ code,
// u32 value, u32 speed, 16 bytes 0.
#define PEMO_PTZ_RECORD_SIZE 28

// ------------------------------------------------------------ live and recorded frames

// Header in front of every host frame (36 bytes); the payload follows it.
// An audio frame may hold several header-and-payload pieces in a row.
#define PEMO_FRAME_START_CODE "\x00\x00\x01\xAB"
enum {
  PEMO_FRAME_KEY = 1,
  PEMO_FRAME_KEY_ALT = 18,
  PEMO_FRAME_OTHER = 9,
  PEMO_FRAME_OTHER_ALT = 19,
  PEMO_FRAME_AUDIO = 8,
};
// Audio codec byte of a frame header.
enum { PEMO_AUDIO_ULAW = 1, PEMO_AUDIO_ALAW = 2 };

typedef struct _tagPemoHostMgrFrameHeader {
  uint8_t start_code[4];    // 0: 00 00 01 AB
  uint32_t type;            // 4
  uint32_t reserved;        // 8
  uint32_t seconds;         // 12
  uint32_t microseconds;    // 16
  uint32_t length;          // 20: payload bytes after the header
  uint8_t audio_codec;      // 24
  uint8_t tail[11];
} _tagPemoHostMgrFrameHeader;

// The settings of one stream inside the compression configuration.
typedef struct PemoCompressionStream {
  uint8_t head;
  uint8_t resolution;  // +1: resolution option id
  uint8_t gap[2];
  int32_t bitrate;     // +4: option id, or when negative the bitrate in the low 31 bits
  int32_t frame_rate;  // +8: option id
  int16_t gop;         // +12
  uint8_t gap2[2];
  int8_t codec;        // +16
} PemoCompressionStream;

// Compression configuration of a channel (106), 116 bytes.
typedef struct PemoCompressionConfig {
  uint8_t head[4];
  PemoCompressionStream main;  // 4 (resolution at 5)
  uint8_t gap[88 - 4 - 17];
  PemoCompressionStream sub;   // 88 (resolution at 89)
  uint8_t tail[116 - 88 - 17];
} PemoCompressionConfig;

#define PEMO_ABILITY_COMPRESSION 1025
#define PEMO_ABILITY_ENTRIES 32
#define PEMO_ABILITY_OPTIONS 256
#define PEMO_ABILITY_TEXT_LENGTH 32
// Ability types of the compression ability.
enum {
  PEMO_ABILITY_MAIN_RESOLUTION = 1,
  PEMO_ABILITY_MAIN_FRAME_RATE = 4,
  PEMO_ABILITY_MAIN_BITRATE = 6,
  PEMO_ABILITY_SUB_RESOLUTION = 2,
  PEMO_ABILITY_SUB_BITRATE = 13,
  PEMO_ABILITY_SUB_FRAME_RATE = 15,
};

// One option of an ability entry, 52 bytes.
typedef struct PemoAbilityOption {
  uint32_t id;                           // 0
  char text[PEMO_ABILITY_TEXT_LENGTH];   // 4
  uint32_t width;                        // 36: low 16 bits
  uint32_t height;                       // 40: low 16 bits
  uint8_t tail[8];
} PemoAbilityOption;

// One ability entry, 13352 bytes.
typedef struct PemoAbilityEntry {
  uint32_t type;     // 0
  uint8_t gap[32];
  uint32_t options;  // 36: number of options that follow
  PemoAbilityOption option[PEMO_ABILITY_OPTIONS];  // 40
} PemoAbilityEntry;

// Compression ability (1025) of a channel, 427272 bytes.
typedef struct PemoCompressionAbility {
  uint32_t head;
  uint32_t entries;  // 4
  PemoAbilityEntry entry[PEMO_ABILITY_ENTRIES];  // 8
} PemoCompressionAbility;

// Video standard (148), 4 bytes: 1 is 25 frames per second, else 30.
#define PEMO_VIDEO_STANDARD_25 1

// ------------------------------------------------------------ recorded video

// Host file types of a search condition and of its results.
enum {
  PEMO_FILE_ALL = 0,
  PEMO_FILE_ALARM = 1,
  PEMO_FILE_MANUAL = 2,
  PEMO_FILE_TIMED = 3,
  PEMO_FILE_MOTION = 7,
};
// Kind of a search result: named by the host's file name, or by its times.
enum { PEMO_QUERY_KIND_NAME = 1, PEMO_QUERY_KIND_TIMES = 2 };
#define PEMO_QUERY_NAME_LENGTH 68

// Search condition handed to the host's file query, 60 bytes.
typedef struct _tagPemoHostMgrQueryFileCond {
  int32_t type;                   // 0: host file type
  _tagPemoHostMgrLibTime start;   // 4
  _tagPemoHostMgrLibTime end;     // 32
} _tagPemoHostMgrQueryFileCond;

// One recording the host found, 88 bytes.
typedef struct _tagPemoHostMgrQueryFileResult {
  int32_t channel;  // 0: as the host numbers channels
  int32_t type;     // 4: host file type
  int32_t kind;     // 8: PEMO_QUERY_KIND_*
  union {
    char name[PEMO_QUERY_NAME_LENGTH];  // 12: kind 1, NUL-terminated within the field
    struct {
      _tagPemoHostMgrLibTime start;     // 12: kind 2
      _tagPemoHostMgrLibTime end;       // 40
      uint8_t unused[12];
    } times;
  } u;
  uint32_t size;        // 80: file size
  uint8_t reserved[4];  // 84
} _tagPemoHostMgrQueryFileResult;

// Control code of the playback commands and their record, 60 bytes.
#define PEMO_CONTROL_REPLAY 20u
enum {
  PEMO_REPLAY_PLAY = 1,         // value: 0 first play, else the signed speed step
  PEMO_REPLAY_PAUSE = 2,        // value: 1 pause, 0 resume
  PEMO_REPLAY_SEEK = 3,         // target time in the record
  PEMO_REPLAY_OPEN_STREAM = 5,  // value 1, after the stream type
  PEMO_REPLAY_STREAM_TYPE = 10, // value: channel; stream type set
};
typedef struct _tagPemoHostMgrReplayCtrl {
  int32_t command;               // 0
  int32_t play;                  // 4: host play handle
  int32_t value;                 // 8
  int32_t stream_type;           // 12: 1 main, 2 sub (command 10)
  uint8_t zero[16];              // 16
  _tagPemoHostMgrLibTime time;   // 32: target time (command 3)
} _tagPemoHostMgrReplayCtrl;

#pragma pack(pop)

// Interface number and MAC bytes of interface i (0 to 4) of a network
// configuration; null for an index the record does not hold.
static inline const uint8_t *PemoNetInterfaceNumber(const PemoNetworkConfig *config, unsigned i) {
  if (i >= PEMO_NET_INTERFACES) return NULL;
  return (const uint8_t *)config + PEMO_NET_INTERFACE_BASE + PEMO_NET_INTERFACE_SIZE * i;
}
static inline const uint8_t *PemoNetInterfaceMac(const PemoNetworkConfig *config, unsigned i) {
  if (i >= PEMO_NET_INTERFACES) return NULL;
  return (const uint8_t *)config + PEMO_NET_INTERFACE_BASE + PEMO_NET_INTERFACE_SIZE * i + 4;
}

QM_EXTERN_C_END

// The plain records keep their sizes on every build.
static_assert(sizeof(_tagPemoHostMgrLibTime) == 28, "time record is 28 bytes");
static_assert(sizeof(PemoDeviceConfig) == 132, "device configuration is 132 bytes");
static_assert(offsetof(PemoDeviceConfig, device_id) == 44, "device ID at 44");
static_assert(offsetof(PemoDeviceConfig, firmware_version) == 92, "version word at 92");
static_assert(offsetof(PemoDeviceConfig, date) == 96, "date word at 96");
static_assert(offsetof(PemoDeviceConfig, network_type) == 123, "network type at 123");
static_assert(offsetof(PemoDeviceConfig, channel_count) == 124, "channel count at 124");
static_assert(sizeof(PemoDefaultRoute) == 16, "route name is 16 bytes");
static_assert(sizeof(PemoNetworkConfig) == 3848, "network configuration is 3848 bytes");
static_assert(offsetof(PemoNetworkConfig, default_route) == 4, "route index at 4");
static_assert(PEMO_NET_INTERFACE_BASE + PEMO_NET_INTERFACE_SIZE * (PEMO_NET_INTERFACES - 1) + 10 <=
                  3848,
              "number and MAC of the last interface lie inside the record");
static_assert(sizeof(PemoKeyValueEntry) == 304, "key and value entry is 304 bytes");
static_assert(offsetof(PemoKeyValueEntry, value) == 48, "value at 48");
static_assert(sizeof(PemoKeyValueList) == 9728, "key and value list is 9728 bytes");
static_assert(sizeof(PemoModuleEntry) == 400, "module entry is 400 bytes");
static_assert(offsetof(PemoModuleEntry, type) == 4, "module type at 4");
static_assert(offsetof(PemoModuleEntry, tcp_port) == 144, "TCP port at 144");
static_assert(offsetof(PemoModuleEntry, udp_port) == 176, "UDP port at 176");
static_assert(sizeof(PemoModuleList) == 3200, "module list is 3200 bytes");
static_assert(sizeof(PemoUserEntry) == 840, "user entry is 840 bytes");
static_assert(sizeof(PemoUserConfig) == 6724, "users record is 6724 bytes");
static_assert(PEMO_WIFI_KEY_OFFSET + PEMO_WIFI_TEXT_LENGTH <= PEMO_WIFI_ENABLE_OFFSET &&
                  PEMO_WIFI_ENABLE_OFFSET + 4 <= PEMO_WIFI_SETTINGS_SIZE,
              "Wi-Fi settings fields lie inside the record, apart");
static_assert(PEMO_PTZ_RECORD_SIZE == 12 + 16, "PTZ record: three words and 16 zero bytes");
static_assert(sizeof(_tagPemoHostMgrQueryFileCond) == 60, "search condition is 60 bytes");
static_assert(sizeof(_tagPemoHostMgrQueryFileResult) == 88, "search result is 88 bytes");
static_assert(offsetof(_tagPemoHostMgrQueryFileResult, u.times.end) == 40, "end time at 40");
static_assert(offsetof(_tagPemoHostMgrQueryFileResult, size) == 80, "file size at 80");
static_assert(sizeof(_tagPemoHostMgrReplayCtrl) == 60, "playback command is 60 bytes");
static_assert(offsetof(_tagPemoHostMgrReplayCtrl, time) == 32, "target time at 32");
static_assert(sizeof(_tagPemoHostMgrFrameHeader) == 36, "frame header is 36 bytes");
static_assert(offsetof(_tagPemoHostMgrFrameHeader, length) == 20, "payload length at 20");
static_assert(offsetof(_tagPemoHostMgrFrameHeader, audio_codec) == 24, "audio codec at 24");
static_assert(sizeof(PemoCompressionConfig) == 116, "compression configuration is 116 bytes");
static_assert(offsetof(PemoCompressionConfig, main.resolution) == 5, "main resolution at 5");
static_assert(offsetof(PemoCompressionConfig, main.bitrate) == 8, "main bitrate at 8");
static_assert(offsetof(PemoCompressionConfig, main.frame_rate) == 12, "main frame rate at 12");
static_assert(offsetof(PemoCompressionConfig, main.gop) == 16, "main GOP at 16");
static_assert(offsetof(PemoCompressionConfig, main.codec) == 20, "main codec at 20");
static_assert(offsetof(PemoCompressionConfig, sub.resolution) == 89, "sub resolution at 89");
static_assert(offsetof(PemoCompressionConfig, sub.bitrate) == 92, "sub bitrate at 92");
static_assert(offsetof(PemoCompressionConfig, sub.frame_rate) == 96, "sub frame rate at 96");
static_assert(offsetof(PemoCompressionConfig, sub.gop) == 100, "sub GOP at 100");
static_assert(offsetof(PemoCompressionConfig, sub.codec) == 104, "sub codec at 104");
static_assert(sizeof(PemoAbilityOption) == 52, "ability option is 52 bytes");
static_assert(offsetof(PemoAbilityOption, width) == 36, "width at 36");
static_assert(offsetof(PemoAbilityOption, height) == 40, "height at 40");
static_assert(sizeof(PemoAbilityEntry) == 13352, "ability entry is 13352 bytes");
static_assert(offsetof(PemoAbilityEntry, options) == 36, "option count at 36");
static_assert(offsetof(PemoAbilityEntry, option) == 40, "options from 40");
static_assert(sizeof(PemoCompressionAbility) == 427272, "compression ability is 427272 bytes");
static_assert(offsetof(PemoCompressionAbility, entry) == 8, "entries from 8");

// The tables of function pointers hold their offsets where pointers are
// 4 bytes.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(_tagPemoHostMgrSupportFxns) == 104, "entry table is 104 bytes");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, name) == 20, "name at 20");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, type) == 36, "type at 36");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, GetParamsDescribe) == 64, "first slot at 64");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, Start) == 88, "Start at 88");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, SetHostFxns) == 96, "SetHostFxns at 96");
static_assert(offsetof(_tagPemoHostMgrSupportFxns, OnTimer) == 100, "OnTimer at 100");
static_assert(sizeof(_tagPemoHostMgrLibFxns) == 36, "nine module operations");
static_assert(sizeof(_tagPemoHostMgrDevFxns) == 344, "device table is 344 bytes");
static_assert(offsetof(_tagPemoHostMgrDevFxns, SetAlarmCallback) == 28, "alarm at 28");
static_assert(offsetof(_tagPemoHostMgrDevFxns, Login) == 40, "Login at 40");
static_assert(offsetof(_tagPemoHostMgrDevFxns, GetConfig) == 48, "GetConfig at 48");
static_assert(offsetof(_tagPemoHostMgrDevFxns, Control) == 64, "Control at 64");
static_assert(offsetof(_tagPemoHostMgrDevFxns, QueryFile) == 88, "QueryFile at 88");
static_assert(offsetof(_tagPemoHostMgrDevFxns, StartTalk) == 104, "StartTalk at 104");
static_assert(offsetof(_tagPemoHostMgrDevFxns, GetCfg) == 120, "GetCfg at 120");
static_assert(offsetof(_tagPemoHostMgrDevFxns, CreateRealStreamBuffer) == 132, "stream at 132");
static_assert(offsetof(_tagPemoHostMgrDevFxns, DestroyRealStreamBuffer) == 148, "destroy at 148");
static_assert(offsetof(_tagPemoHostMgrDevFxns, Upgrade) == 152, "Upgrade at 152");
static_assert(offsetof(_tagPemoHostMgrDevFxns, QueryRelease) == 180, "QueryRelease at 180");
static_assert(offsetof(_tagPemoHostMgrDevFxns, Login_V2) == 208, "Login_V2 at 208");
static_assert(offsetof(_tagPemoHostMgrDevFxns, StartHistoryPlayV2) == 236, "history at 236");
static_assert(offsetof(_tagPemoHostMgrDevFxns, QueryLogOpen) == 252, "log open at 252");
static_assert(offsetof(_tagPemoHostMgrDevFxns, GetIPCProtocolList) == 272, "IPC at 272");
static_assert(offsetof(_tagPemoHostMgrDevFxns, GetSupportManagerHostProtocol) == 288, "at 288");
static_assert(offsetof(_tagPemoHostMgrDevFxns, Get3GDeviceList) == 300, "3G at 300");
static_assert(offsetof(_tagPemoHostMgrDevFxns, CreateSearchDeviceEx) == 324, "at 324");
static_assert(offsetof(_tagPemoHostMgrDevFxns, GetAlarmStatus) == 336, "at 336");
static_assert(offsetof(_tagPemoHostMgrDevFxns, ReleaseAlarmStatus) == 340, "at 340");
#endif

static_assert(sizeof(_tagPemoHostMgrDevFxns) == 16 + PEMO_HOSTMGR_DEV_SLOTS * sizeof(void (*)()),
              "header and 82 slots");

#endif
