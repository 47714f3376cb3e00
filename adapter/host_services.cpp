// Device services: user checks and password changes, device information,
// pan-tilt-zoom, Wi-Fi, and the GetConfig module operation.
//
// Every text taken from a host record is read within its field: the host
// may fill a field to the last byte without a terminator. Records that hold
// passwords or keys are wiped before they are released, and no log line
// carries a password or a key.

#include <inttypes.h>
#include <stdio.h>
#include <string.h>

#include <new>

#include "QMBase/qm_settings.h"
#include "adapter/host_boundary.h"
#include "adapter/host_kestrin.h"
#include "adapter/host_kestrin_priv.h"

namespace pemo_host_platform_kestrin {

namespace {

const char kMaker[] = "QX-Optics";
const char kDefaultUser[] = "default";
// A login carries at most this many password characters; a longer password
// could never be used to log in again.
const size_t kLoginPasswordMax = 15;
// The user entry's name and password fields: char[32], unterminated when
// full. Longer texts match no entry.
const size_t kLoginTextMax = 32;
// GetConfig: the device ID needs more than this many bytes, the store links
// at least kLinkBufferMin.
const uint32_t kDeviceIdBufferMin = 48;
const uint32_t kLinkBufferMin = 256;
const char *const kStoreLinkKeys[] = {"client.store_link1", "client.store_link2"};
enum { kConfigDeviceId = 1, kConfigStoreLink1 = 2, kConfigStoreLink2 = 3 };

// One PTZ command as the host takes it.
struct PtzMapping {
  _KSTN_PTZControlCmd command;
  uint32_t code;
  bool value_is_argument;  // the preset number, else value
  uint32_t value;
  uint32_t speed;
};

const uint32_t kPresetClear = 0xFFFFFFFFu;  // -1 as the host's word
const _KSTN_PTZControlCmd kCommandClearPreset = 18;

const PtzMapping kPtzTable[] = {
    {0, 23, false, 1, 8},  {5, 12, false, 0, 8},  {6, 11, false, 0, 8},
    {7, 13, false, 0, 8},  {8, 14, false, 0, 8},  {9, 21, false, 0, 8},
    {10, 22, false, 0, 8}, {11, 23, false, 0, 8}, {12, 24, false, 0, 8},
    {13, 15, false, 0, 8}, {14, 16, false, 0, 8}, {16, 39, true, 0, 0},
    {17, 8, true, 0, 0},   {18, 9, true, 0, 0},   {21, 25, false, 0, 8},
    {22, 27, false, 0, 8}, {23, 26, false, 0, 8}, {24, 28, false, 0, 8},
};

const PtzMapping *FindPtz(_KSTN_PTZControlCmd command) {
  for (const PtzMapping &m : kPtzTable)
    if (m.command == command) return &m;
  return nullptr;
}

// True when the field (at most field_size bytes, perhaps unterminated)
// holds exactly text.
bool FieldEquals(const char *field, size_t field_size, const char *text, size_t text_length) {
  return strnlen(field, field_size) == text_length && memcmp(field, text, text_length) == 0;
}

// Copies at most max characters of a text into a field of field_size bytes,
// zeroing the rest of the field.
void PutField(char *field, size_t field_size, const char *text, size_t max) {
  size_t n = strnlen(text, max < field_size ? max : field_size);
  memset(field, 0, field_size);
  memcpy(field, text, n);
}

// A per-call host record that may hold secrets: zeroed when made, wiped and
// released when it goes.
template <typename T>
class WorkRecord {
 public:
  WorkRecord() : p_(new (std::nothrow) T) {
    if (p_) memset(p_, 0, sizeof *p_);
  }
  ~WorkRecord() {
    if (p_) {
      // volatile: the wipe must not be dropped because the memory is freed.
      volatile uint8_t *v = reinterpret_cast<volatile uint8_t *>(p_);
      for (size_t i = 0; i < sizeof *p_; ++i) v[i] = 0;
    }
    delete p_;
  }
  WorkRecord(const WorkRecord &) = delete;
  WorkRecord &operator=(const WorkRecord &) = delete;
  T *get() const { return p_; }

 private:
  T *p_;
};

struct WifiStateRecord {
  uint8_t bytes[PEMO_WIFI_STATE_SIZE];
};
struct WifiSettingsRecord {
  uint8_t bytes[PEMO_WIFI_SETTINGS_SIZE];
};

// The first entry whose name and password equal the given texts, or -1.
int FindUser(const PemoUserConfig *users, const char *user, const char *password) {
  size_t user_length = strnlen(user, kLoginTextMax + 1);
  size_t password_length = strnlen(password, kLoginTextMax + 1);
  for (int i = 0; i < PEMO_USER_ENTRIES; ++i) {
    const PemoUserEntry &entry = users->users[i];
    if (FieldEquals(entry.name, sizeof entry.name, user, user_length) &&
        FieldEquals(entry.password, sizeof entry.password, password, password_length))
      return i;
  }
  return -1;
}

}  // namespace

// Reads the users record into users; false when the host fails. The caller
// logs the failure, so that the line names the service that failed.
bool CHostKestrin::ReadUsers(int login, PemoUserConfig *users) {
  uint32_t got = 0;
  return login != -1 && pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_USERS, 0, 0, 0, 0, users,
                                                   sizeof *users, &got) >= 0;
}

int CHostKestrin::CheckUser(char *user, char *password) {
  if (!user || !password || user[0] == '\0' || strcmp(user, kDefaultUser) == 0) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  WorkRecord<PemoUserConfig> users;
  if (!users.get()) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  if (!ReadUsers(m_loginId, users.get())) {
    KLOG("Get UserCfg Error\r\n");
    return 0;
  }
  if (FindUser(users.get(), user, password) >= 0) return 1;
  KLOG("User[%.*s] Check Failed\r\n", (int)kLoginTextMax, user);
  return 0;
}

int CHostKestrin::ModifyUser(char *user, char *old_password, char *new_password) {
  // The names a login refuses cannot have their passwords changed either.
  if (!user || !old_password || !new_password || user[0] == '\0' ||
      strcmp(user, kDefaultUser) == 0) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  if (strnlen(new_password, kLoginPasswordMax + 1) > kLoginPasswordMax) {
    KLOG("User[%.*s] New Password Longer Than %u Characters\r\n", (int)kLoginTextMax, user,
         (unsigned)kLoginPasswordMax);
    return 0;
  }
  WorkRecord<PemoUserConfig> users;
  if (!users.get()) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  int login = m_loginId;
  if (!ReadUsers(login, users.get())) {
    KLOG("Get UserCfg Error\r\n");
    return 0;
  }
  int index = FindUser(users.get(), user, old_password);
  if (index < 0) {
    KLOG("User[%.*s] Old Password Mismatch\r\n", (int)kLoginTextMax, user);
    return 0;
  }
  PemoUserEntry &entry = users.get()->users[index];
  PutField(entry.password, sizeof entry.password, new_password, kLoginPasswordMax);
  if (pemo_HostMgr_Dev_SetConfig(login, PEMO_CFG_USERS_WRITE, 0, 0, 0, 0, users.get(),
                                 sizeof *users.get()) < 0) {
    KLOG("Set UserCfg Error\r\n");
    return 0;
  }
  return 1;
}

int CHostKestrin::GetDeviceInfo(_KSTN_V_DeviceInfo *info) {
  if (!info) {
    KLOG("Call End(DevInfo[0x%" PRIxPTR "] Invalid)\r\n", Addr(info));
    return 0;
  }
  uint8_t *out = reinterpret_cast<uint8_t *>(info);
  int login = m_loginId;
  uint32_t got = 0;
  uint8_t network_type = 0;
  {
    Lock lock(m_devConfigMutex);
    PemoDeviceConfig fresh;
    memset(&fresh, 0, sizeof fresh);
    // A failed read keeps both the record and the copy as they were.
    if (login == -1 || pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_DEVICE, 0, 0, 0, 0, &fresh,
                                                  sizeof fresh, &got) < 0) {
      KLOG("Call End(Get DevCfg Error)\r\n");
      return 0;
    }
    memcpy(m_devConfig, &fresh, sizeof fresh);
    network_type = fresh.network_type;

    const uint8_t *cfg = reinterpret_cast<const uint8_t *>(&fresh);
    uint32_t date = HostGetLe32(cfg + offsetof(PemoDeviceConfig, date));
    uint32_t version = HostGetLe32(cfg + offsetof(PemoDeviceConfig, firmware_version));
    memset(out + offsetof(_KSTN_V_DeviceInfo, reserved), 0, sizeof info->reserved);
    out[offsetof(_KSTN_V_DeviceInfo, channelCount)] = fresh.channel_count;
    uint16_t high = (uint16_t)(date >> 16);
    out[offsetof(_KSTN_V_DeviceInfo, dateHigh)] = (uint8_t)high;
    out[offsetof(_KSTN_V_DeviceInfo, dateHigh) + 1] = (uint8_t)(high >> 8);
    out[offsetof(_KSTN_V_DeviceInfo, dateMid)] = (uint8_t)(date >> 8);
    out[offsetof(_KSTN_V_DeviceInfo, dateLow)] = (uint8_t)date;
    // At most 15 characters of the (40-byte, perhaps unterminated) name.
    PutField(info->deviceName, sizeof info->deviceName, fresh.device_name,
             sizeof info->deviceName - 1);
    PutField(info->manufacturer, sizeof info->manufacturer, kMaker, sizeof kMaker - 1);
    char text[32];
    snprintf(text, sizeof text, "V%u.%u", (unsigned)(version >> 16), (unsigned)(version & 0xFFFF));
    PutField(info->firmwareVersion, sizeof info->firmwareVersion, text,
             sizeof info->firmwareVersion - 1);
  }

  // The MAC of the default-route interface. With a named route the network
  // configuration is not kept by registration, so it is read here; either
  // way the address comes from the host's own record.
  PemoNetworkConfig *named = nullptr;
  if (network_type == PEMO_NETWORK_TYPE_NAMED_ROUTE) {
    named = new (std::nothrow) PemoNetworkConfig;
    if (named) memset(named, 0, sizeof *named);
    if (!named || pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_NETWORK, 0, 0, 0, 0, named,
                                             sizeof *named, &got) < 0) {
      KLOG("Get NetCfg Error\r\n");
      delete named;
      named = nullptr;
    }
  }
  memset(info->mac, 0, sizeof info->mac);
  {
    Lock lock(m_netConfigMutex);
    const PemoNetworkConfig *net =
        network_type == PEMO_NETWORK_TYPE_NAMED_ROUTE ? named : m_netConfig;
    const uint8_t *mac = net ? PemoNetInterfaceMac(net, net->default_route) : nullptr;
    if (mac) {
      char text[18];
      snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
               mac[3], mac[4], mac[5]);
      // Sixteen of the seventeen characters: the field has no room for more.
      memcpy(info->mac, text, sizeof info->mac);
    }
  }
  delete named;
  return 1;
}

int CHostKestrin::PTZControl(_KSTN_PTZControlCmd command, uint32_t channel,
                             _KSTN_ControlArgData *argument) {
  if (!argument) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  const PtzMapping *m = FindPtz(command);
  if (!m) return 1;
  uint32_t arg = (uint32_t)argument->arg;
  if (command == kCommandClearPreset && arg != kPresetClear) return 1;
  uint8_t record[PEMO_PTZ_RECORD_SIZE];
  memset(record, 0, sizeof record);
  HostPutLe32(record, m->code);
  HostPutLe32(record + 4, m->value_is_argument ? arg : m->value);
  HostPutLe32(record + 8, m->speed);
  // The host counts channels from 1; its result changes nothing here.
  int login = m_loginId;
  if (login != -1)
    pemo_HostMgr_Dev_Control(login, PEMO_CONTROL_PTZ, (int)(channel + 1), 1, 0, 0, record,
                             sizeof record, 0, 0);
  return 1;
}

// The device offers no Wi-Fi scan: no networks, the list pointer untouched.
int CHostKestrin::SearchWifi(char **) { return 0; }

int CHostKestrin::SetWifiConfig(_KSTN_V_WifiConfigRequest *request) {
  WorkRecord<WifiStateRecord> state;
  WorkRecord<WifiSettingsRecord> settings;
  if (!state.get() || !settings.get()) {
    KLOG("Create Wifi Status Error\r\n");
    return 0;
  }
  if (!request) {
    KLOG("Invalid Param\r\n");
    return 0;
  }
  int login = m_loginId;
  uint32_t got = 0;
  // Without the state the device cannot tell whether its settings may be
  // written, so nothing is written.
  if (login == -1 || pemo_HostMgr_Dev_GetConfig(login, PEMO_CFG_WIFI_STATE, 1, 0, 0, 0,
                                                state.get()->bytes, PEMO_WIFI_STATE_SIZE,
                                                &got) < 0) {
    KLOG("Get Wifi Status Error\r\n");
    return 0;
  }
  if (HostGetLe32(state.get()->bytes) == PEMO_WIFI_STATE_LOCKED) return 1;
  uint8_t *record = settings.get()->bytes;
  HostPutLe32(record + PEMO_WIFI_ENABLE_OFFSET, 1);
  PutField(reinterpret_cast<char *>(record + PEMO_WIFI_SSID_OFFSET), PEMO_WIFI_TEXT_LENGTH,
           request->ssid, sizeof request->ssid);
  PutField(reinterpret_cast<char *>(record + PEMO_WIFI_KEY_OFFSET), PEMO_WIFI_TEXT_LENGTH,
           request->key, sizeof request->key);
  pemo_HostMgr_Dev_SetConfig(login, PEMO_CFG_WIFI_SETTINGS, 1, 0, 0, 0, record,
                             PEMO_WIFI_SETTINGS_SIZE);
  return 1;
}

int CHostKestrin::GetConfig(uint32_t type, int, int, void *buffer, uint32_t length,
                            uint32_t *size) {
  char *out = static_cast<char *>(buffer);
  switch (type) {
    case kConfigDeviceId: {
      if (!out || length <= kDeviceIdBufferMin || !m_deviceId || m_registered != 1) {
        KLOG("Get Config Error(OutBuffer[0x%" PRIxPTR "] InSize[%d] OutSize[0x%" PRIxPTR
             "] DevCfg[0x%" PRIxPTR "] RegisterStatus[%d])\r\n",
             Addr(buffer), (int)length, Addr(size), Addr(m_devConfig), (int)m_registered);
        return -1;
      }
      memset(out, 0, length);
      size_t n;
      {
        // Registration rewrites the device ID under this mutex.
        Lock lock(m_devConfigMutex);
        n = strnlen(m_deviceId, length - 1);
        memcpy(out, m_deviceId, n);
      }
      if (size) *size = (uint32_t)n;
      return 0;
    }
    case kConfigStoreLink1:
    case kConfigStoreLink2: {
      char link[kLinkBufferMin];
      int n = -1;
      if (out && length >= kLinkBufferMin && size && m_registered == 1)
        n = qmsettings_get(kStoreLinkKeys[type - kConfigStoreLink1], link, sizeof link);
      if (n < 0) {
        KLOG("Get Config Error(OutBuffer[0x%" PRIxPTR "] InSize[%d] OutSize[0x%" PRIxPTR
             "] RegisterStatus[%d])\r\n",
             Addr(buffer), (int)length, Addr(size), (int)m_registered);
        return -1;
      }
      memset(out, 0, length);
      memcpy(out, link, (size_t)n + 1);
      *size = (uint32_t)n;
      return 0;
    }
    default:
      return -1;
  }
}

}  // namespace pemo_host_platform_kestrin
