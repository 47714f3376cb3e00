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
