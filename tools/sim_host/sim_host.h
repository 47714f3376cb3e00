#ifndef TOOLS_SIM_HOST_SIM_HOST_H
#define TOOLS_SIM_HOST_SIM_HOST_H

// A simulated host manager: loads the plug-in with dlopen, binds it through
// its entry table, hands it a device-function table and serves what the
// plug-in asks of the host (logins, configuration records) from a store.
// Every slot the plug-in must never call is a trap that counts its hits;
// logins and logouts are counted so that a test can see them balanced.
//
// One Host at a time per process: the device functions are plain functions
// that find the host through a process-wide pointer.

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "adapter/host_types.h"
#include "tools/sim_host/sim_replay.h"
#include "tools/sim_host/sim_services.h"
#include "tools/sim_host/sim_stream.h"
#include "tools/sim_host/sim_talk.h"

namespace simhost {

struct User {
  std::string name;
  std::string password;
};

struct Module {
  uint32_t type = PEMO_HOSTMGR_MODULE_TYPE;
  std::string tcp_port;  // decimal text as the host stores it
  std::string udp_port;
};

struct KeyValue {
  std::string key;
  std::string value;
};

// What the configuration records are built from. Texts are copied into
// their fields as far as they fit, without a terminator when they fill the
// field, so that a test can hand the plug-in unterminated fields.
struct Store {
  std::string device_id = "SIMHOST-0001";
  std::string device_name = "SimRecorder";
  uint8_t channels = 4;
  uint8_t network_type = 0;  // 3: default route named by record 182
  std::string route_name = "eth0";
  uint8_t route_index = 0;
  uint8_t interface_number[PEMO_NET_INTERFACES] = {0, 1, 2, 3, 4};
  uint8_t mac[PEMO_NET_INTERFACES][6] = {{0x00, 0x1c, 0x27, 0x10, 0x20, 0x30}};
  uint32_t firmware_version = 0x00020003;
  uint32_t date = 0x07E90C1A;
  std::vector<User> users = {{"admin", "admin123"}};
  std::vector<Module> modules = {{PEMO_HOSTMGR_MODULE_TYPE, "38800", "59614"}};
  std::vector<KeyValue> key_values;
  // Device services: word 0 of the Wi-Fi state record (172); 1 forbids
  // writing the Wi-Fi settings.
  uint32_t wifi_state = 0;
  // Live view: the compression configuration (106) of every channel, main
  // and sub stream; the video standard (148); the compression ability
  // (1025) of every channel.
  CompressionSettings compression[2] = {{3, 5, 2, 50, 0}, {1, 2, 1, 25, 0}};
  uint32_t video_standard = PEMO_VIDEO_STANDARD_25;
  std::vector<AbilityEntrySpec> abilities = DefaultAbilities();
  // Ability entry count as written into the record; -1: the real count.
  int64_t ability_declared_entries = -1;
  // Records served verbatim, in place of the ones built from the fields.
  std::map<uint32_t, std::vector<uint8_t>> raw;
  // Ability records served verbatim, in place of the ones built.
  std::map<uint32_t, std::vector<uint8_t>> raw_abilities;
};

// One call of the Control slot, its buffer copied.
struct ControlCall {
  int login;
  uint32_t code;
  int channel;
  int sub;
  int a;
  int b;
  std::vector<uint8_t> buffer;
  int c;
  int d;
};

struct ConfigCall {
  int login;
  uint32_t id;
  int channel;
  uint32_t size;
};

struct Counters {
  int logins = 0;          // successful logins (either slot)
  int login_v1 = 0;        // calls of the Login slot
  int login_v2 = 0;        // calls of the Login_V2 slot
  int login_failures = 0;  // logins refused on demand
  int logouts = 0;         // logouts of a live login
  int bad_logouts = 0;     // logouts of an unknown login
  int alarm_installs = 0;
  int alarm_removals = 0;
  int config_reads = 0;
  int bad_login_calls = 0;  // host calls with a login that is not live
  int trap_hits = 0;
  PemoHostHandle last_handle = 0;  // handle passed to Login_V2
};

// The 16-byte header and 82 slots of the device table, by slot index.
int SlotIndexOfOffset(unsigned offset32);

class Host {
 public:
  Host();
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // dlopen of the plug-in (RTLD_NOW | RTLD_LOCAL); false with why filled.
  bool Load(const std::string &path, std::string *why);
  // dlclose; true when the plug-in is gone from the process afterwards.
  bool Unload();
  bool loaded() const { return lib_ != nullptr; }
  void *Symbol(const char *name) const;

  // pemo_HostMgr_GetSupportFunctions into a buffer of length bytes; the
  // table lands in entry().
  int GetSupportFunctions(uint32_t length = sizeof(_tagPemoHostMgrSupportFxns));
  const _tagPemoHostMgrSupportFxns &entry() const { return entry_; }

  // The device table handed over by HandOver; tests may change it first.
  _tagPemoHostMgrDevFxns &table() { return table_; }
  // A fresh table: every slot the plug-in uses served, every other a trap.
  void ResetTable(uint32_t version = PEMO_HOSTMGR_PLUGIN_VERSION);
  int HandOver(uint32_t length = sizeof(_tagPemoHostMgrDevFxns));
  int HandOver(const void *table, uint32_t length);

  // Through the entry table; -2 when the slot is missing.
  int Start(PemoHostHandle handle = 0x5EED);
  int Stop(PemoHostHandle handle = 0x5EED);
  int State();
  // Polls State until it equals state; false after timeout_ms.
  bool WaitState(int state, int timeout_ms);
  // The UDP port of the plug-in's SCT listening socket (its UDP socket 1,
  // from kstn_get_udpserver_sockfd), which clients reach over SCT; 0 while
  // the core runs without it.
  int SctPort() const;

  // Full bind: GetSupportFunctions and HandOver of a fresh table.
  bool Bind(std::string *why);

  Store store();
  void SetStore(const Store &store);
  void FailLogins(bool on);
  void FailConfig(uint32_t id, bool on);
  // While held, a login waits inside the host until released.
  void HoldLogins(bool on);
  // Number of logins waiting in the host.
  int held_logins();
  // While held, a read of record id by a live login waits inside the host
  // until released, and then answers as the login was found.
  void HoldConfig(uint32_t id, bool on);
  // Number of record reads waiting in the host.
  int held_config_reads();

  Counters counters();
  int live_logins();
  std::vector<ConfigCall> config_calls();
  void ClearConfigCalls();
  // Hits per trapped slot offset.
  std::map<unsigned, int> trap_hits();
  // Control slot calls in order.
  std::vector<ControlCall> control_calls();
  void ClearControlCalls();

  // True when login is live; a call with any other login is counted as a
  // bad login call.
  bool CheckLogin(int login);

  Services &services() { return *services_; }
  Streams &streams() { return *streams_; }
  Replay &replay() { return *replay_; }
  Talk &talk() { return *talk_; }
  // The alarm callback the plug-in installed, with its user and the login it
  // was installed under; false when none is installed.
  bool AlarmCallback(PemoHostAlarmCallback *callback, void **user, int *login);

  // The process's current host (for the device functions).
  static Host *current();

  // Device functions (public so the table can name them).
  int DoLogin(bool v2, PemoHostHandle handle);
  int DoLogout(int login);
  int DoSetAlarmCallback(int login, PemoHostAlarmCallback callback, void *user);
  int DoGetConfig(int login, uint32_t id, int channel, void *buffer, uint32_t size,
                  uint32_t *returned);
  int DoControl(const ControlCall &call);
  int DoGetAbility(int login, uint32_t id, void *in, uint32_t in_size, void *out,
                   uint32_t out_size);
  void DoTrap(unsigned offset);

 private:
  std::vector<uint8_t> BuildRecord(uint32_t id, const Store &store) const;
  std::vector<uint8_t> BuildAbility(uint32_t id, const Store &store) const;

  void *lib_ = nullptr;
  _tagPemoHostMgrSupportFxns entry_{};
  _tagPemoHostMgrDevFxns table_{};

  std::mutex mutex_;
  Store store_;
  bool fail_logins_ = false;
  bool hold_logins_ = false;
  int held_ = 0;
  std::condition_variable release_;
  std::set<uint32_t> fail_config_;
  std::set<uint32_t> hold_config_;
  int held_config_ = 0;
  Counters counters_;
  std::set<int> live_;
  int next_login_ = 1000;
  std::vector<ConfigCall> config_calls_;
  std::map<unsigned, int> traps_;
  PemoHostAlarmCallback alarm_callback_ = nullptr;
  void *alarm_user_ = nullptr;
  int alarm_login_ = -1;
  std::vector<ControlCall> control_calls_;

  // The parts; declared last so that they go after the plug-in is unloaded.
  std::unique_ptr<Services> services_;
  std::unique_ptr<Streams> streams_;
  std::unique_ptr<Replay> replay_;
  std::unique_ptr<Talk> talk_;
};

}  // namespace simhost

#endif
