// The simulated host manager.

#include "tools/sim_host/sim_host.h"

#include <dlfcn.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace simhost {

namespace {

// Plays the host for one plug-in: loads its library, hands it a table of functions and answers the
// calls that come back from the data in a Store. The functions in the table are free functions, so
// they find their Host through g_current and pass the call to its Do methods. Load comes first,
// then Bind, which fetches the plug-in's entry points and hands over a freshly built table, then
// Start, Stop and Unload. Calls may arrive on the plug-in's threads, so mutex_ guards the store,
// the counters, the call logs and the switches, and release_ wakes calls that a Hold switch has
// parked.
Host *g_current = nullptr;

// Offsets (as on the 32-bit target) of the slots the plug-in calls.
const unsigned kUsedOffsets[] = {28,  32,  40,  44,  48,  52,  64,  68,  88,  92,  100, 104,
                                 108, 112, 132, 136, 140, 144, 148, 180, 208, 236};

bool IsUsed(unsigned offset) {
  for (unsigned u : kUsedOffsets)
    if (u == offset) return true;
  return false;
}

// The table's header takes 16 bytes and a slot 4 on the 32-bit target, so index 3 is offset 28.
// The result names a slot; where pointers are wider it is not the slot's real position.
unsigned OffsetOfIndex(int index) { return 16u + 4u * (unsigned)index; }

// A trap gets no argument that tells which slot was called, so each slot has its own instance with
// the index built in.
template <int Index>
void TrapSlot() {
  if (Host *host = Host::current()) host->DoTrap(OffsetOfIndex(Index));
}

// Expands the indices 0 to N-1 into one function pointer each, so that element i is the trap of
// slot i.
template <int... I>
constexpr std::array<PemoDevUnused, sizeof...(I)> MakeTraps(std::integer_sequence<int, I...>) {
  return {{&TrapSlot<I>...}};
}

const std::array<PemoDevUnused, PEMO_HOSTMGR_DEV_SLOTS> kTraps =
    MakeTraps(std::make_integer_sequence<int, PEMO_HOSTMGR_DEV_SLOTS>{});

// ---------------------------------------------------------------- device functions

int SimLogin(void *, int, int) {
  // Without a Host the plug-in gets -1, the same answer as for a refused login.
  Host *host = Host::current();
  return host ? host->DoLogin(false, 0) : -1;
}

int SimLoginV2(void *, int, int, int, PemoHostHandle handle) {
  Host *host = Host::current();
  return host ? host->DoLogin(true, handle) : -1;
}

int SimLogout(int login) {
  Host *host = Host::current();
  return host ? host->DoLogout(login) : -1;
}

int SimSetAlarmCallback(int login, int, int, PemoHostAlarmCallback callback, void *user) {
  Host *host = Host::current();
  return host ? host->DoSetAlarmCallback(login, callback, user) : -1;
}

int SimGetConfig(int login, uint32_t id, int channel, int, int, int, void *buffer, uint32_t size,
                 uint32_t *returned) {
  Host *host = Host::current();
  return host ? host->DoGetConfig(login, id, channel, buffer, size, returned) : -1;
}

int SimControl(int login, uint32_t code, int channel, int sub, int a, int b, void *buffer,
               uint32_t size, int c, int d) {
  Host *host = Host::current();
  if (!host) return -1;
  // The empty braces are the call's buffer, filled below only when there are bytes. They are
  // copied because the logged call outlives the plug-in's own buffer.
  ControlCall call{login, code, channel, sub, a, b, {}, c, d};
  if (buffer && size) {
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    call.buffer.assign(p, p + size);
  }
  return host->DoControl(call);
}

int SimGetAbility(int login, uint32_t id, void *in, uint32_t in_size, void *out,
                  uint32_t out_size) {
  Host *host = Host::current();
  return host ? host->DoGetAbility(login, id, in, in_size, out, out_size) : -1;
}

// Copies text into a field of n bytes: as much as fits, terminated only when
// there is room.
void PutText(char *field, size_t n, const std::string &text) {
  // Clearing the whole field first pads a short text with zeros and leaves no old bytes behind it.
  memset(field, 0, n);
  memcpy(field, text.data(), text.size() < n ? text.size() : n);
}

}  // namespace

// The inverse of OffsetOfIndex: offset 28 gives (28 - 16) / 4 = 3.
int SlotIndexOfOffset(unsigned offset32) { return (int)(offset32 - 16) / 4; }

Host::Host()
    : services_(new Services(*this)),
      streams_(new Streams(*this)),
      replay_(new Replay(*this)),
      talk_(new Talk(*this)) {
  // The newest Host becomes the current one. ResetTable calls Install on the four helpers, so they
  // have to exist by now.
  g_current = this;
  ResetTable();
}

Host::~Host() {
  // Calls parked by a Hold switch are let go before Unload; otherwise a plug-in thread waiting in
  // one of them could never return. g_current is cleared only after Unload, so that calls made
  // while the library goes away still find this Host.
  HoldLogins(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_config_.clear();
    release_.notify_all();
  }
  streams_->HoldReads(false);
  if (lib_) Unload();
  // A Host created later may have taken over g_current, and that one must stay.
  if (g_current == this) g_current = nullptr;
}

Host *Host::current() { return g_current; }

bool Host::Load(const std::string &path, std::string *why) {
  // RTLD_NOW resolves every function the library needs here, so a missing one fails the load and
  // not some later call.
  lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib_) {
    if (why) *why = dlerror();
    return false;
  }
  return true;
}

// Returns whether the library really left the process. dlclose only drops a reference, so the path
// is looked up first and then tried again with RTLD_NOLOAD, which yields a handle only if the
// library is still loaded. That handle counts as a reference itself and is closed again. With no
// path to test, the answer is true.
bool Host::Unload() {
  if (!lib_) return true;
  Dl_info info;
  std::string path;
  void *probe = dlsym(lib_, "pemo_HostMgr_GetSupportFunctions");
  if (probe && dladdr(probe, &info) && info.dli_fname) path = info.dli_fname;
  dlclose(lib_);
  lib_ = nullptr;
  if (path.empty()) return true;
  void *again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again) {
    dlclose(again);
    return false;
  }
  return true;
}

void *Host::Symbol(const char *name) const { return lib_ ? dlsym(lib_, name) : nullptr; }

int Host::SctPort() const {
  typedef int (*GetFd)(void);
  // The plug-in runs in this process, so its descriptor can be used here directly to ask the
  // kernel for the bound port. A missing symbol, no socket, a failed call or a socket that is not
  // IPv4 gives 0.
  GetFd fn = reinterpret_cast<GetFd>(Symbol("kstn_get_udpserver_sockfd"));
  int fd = fn ? fn() : 0;
  if (fd <= 0) return 0;
  sockaddr_in a;
  memset(&a, 0, sizeof a);
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

int Host::GetSupportFunctions(uint32_t length) {
  typedef int (*GetSupport)(void *, uint32_t);
  GetSupport fn = reinterpret_cast<GetSupport>(Symbol("pemo_HostMgr_GetSupportFunctions"));
  if (!fn) return -2;
  // The plug-in writes into a scratch buffer with 64 spare bytes, and entry_ is replaced only on
  // result 0, so a refused call leaves the earlier entry points in place. Bytes the plug-in did
  // not write arrive as 0xCC.
  std::vector<uint8_t> buffer(sizeof entry_ + 64, 0xCC);
  int result = fn(buffer.data(), length);
  if (result == 0) memcpy(&entry_, buffer.data(), sizeof entry_);
  return result;
}

void Host::ResetTable(uint32_t version) {
  memset(&table_, 0, sizeof table_);
  memcpy(table_.magic1, PEMO_HOSTMGR_MAGIC1, 4);
  memcpy(table_.magic2, PEMO_HOSTMGR_MAGIC2, 4);
  table_.size = sizeof table_;
  table_.version = version;
  // Treats everything after the 16-byte header as one array of pointers, so that the traps can be
  // placed by index.
  PemoDevUnused *slots =
      reinterpret_cast<PemoDevUnused *>(reinterpret_cast<char *>(&table_) + 16);
  // Slots on the used list get no trap: one that neither the assignments nor the Install calls
  // below fill stays null. A new function in the table therefore needs its offset on that list as
  // well.
  for (int i = 0; i < PEMO_HOSTMGR_DEV_SLOTS; ++i)
    if (!IsUsed(OffsetOfIndex(i))) slots[i] = kTraps[(size_t)i];
  table_.SetAlarmCallback = SimSetAlarmCallback;
  table_.Login = SimLogin;
  table_.Login_V2 = SimLoginV2;
  table_.Logout = SimLogout;
  table_.GetConfig = SimGetConfig;
  table_.Control = SimControl;
  table_.GetAbility = SimGetAbility;
  services_->Install(table_);
  streams_->Install(table_);
  replay_->Install(table_);
  talk_->Install(table_);
}

int Host::HandOver(uint32_t length) { return HandOver(&table_, length); }

// Takes any table and length, so a caller can offer one that differs from table_. -2 means that no
// SetHostFxns has been obtained, so GetSupportFunctions has to succeed first.
int Host::HandOver(const void *table, uint32_t length) {
  if (!entry_.SetHostFxns) return -2;
  return entry_.SetHostFxns(
      const_cast<_tagPemoHostMgrDevFxns *>(static_cast<const _tagPemoHostMgrDevFxns *>(table)),
      length);
}

// Here and in the next two methods, -2 marks an entry point that the plug-in has not supplied.
int Host::Start(PemoHostHandle handle) { return entry_.Start ? entry_.Start(handle) : -2; }
int Host::Stop(PemoHostHandle handle) { return entry_.Stop ? entry_.Stop(handle) : -2; }
int Host::State() { return entry_.OnGetStates ? entry_.OnGetStates(0) : -2; }

// Looks at the state before the time, so a timeout of 0 still makes one check. Only the sleeps are
// counted: 10000 allows 1001 checks, 10 ms apart, and the time spent inside State comes on top.
bool Host::WaitState(int state, int timeout_ms) {
  for (int waited = 0;; waited += 10) {
    if (State() == state) return true;
    if (waited >= timeout_ms) return false;
    usleep(10 * 1000);
  }
}

bool Host::Bind(std::string *why) {
  if (GetSupportFunctions() != 0) {
    if (why) *why = "pemo_HostMgr_GetSupportFunctions failed";
    return false;
  }
  // A version chosen through an earlier ResetTable is kept, and 0 falls back to the default. Any
  // other change made to table_ before Bind is overwritten.
  ResetTable(table_.version ? table_.version : PEMO_HOSTMGR_PLUGIN_VERSION);
  if (HandOver() != 0) {
    if (why) *why = "SetHostFxns refused the table";
    return false;
  }
  return true;
}

// Hands out a copy, so the caller can read it without the lock while SetStore replaces the
// original.
Store Host::store() {
  std::lock_guard<std::mutex> lock(mutex_);
  return store_;
}

void Host::SetStore(const Store &store) {
  std::lock_guard<std::mutex> lock(mutex_);
  store_ = store;
}

void Host::FailLogins(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_logins_ = on;
}

void Host::HoldLogins(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_logins_ = on;
  // Logins and config reads wait on the same condition variable, so all of them are woken and each
  // tests its own switch again.
  if (!on) release_.notify_all();
}

int Host::held_logins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

void Host::HoldConfig(uint32_t id, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on) {
    hold_config_.insert(id);
  } else {
    hold_config_.erase(id);
    release_.notify_all();
  }
}

int Host::held_config_reads() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_config_;
}

void Host::FailConfig(uint32_t id, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on)
    fail_config_.insert(id);
  else
    fail_config_.erase(id);
}

Counters Host::counters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

int Host::live_logins() {
  std::lock_guard<std::mutex> lock(mutex_);
  return (int)live_.size();
}

std::vector<ConfigCall> Host::config_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_calls_;
}

void Host::ClearConfigCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  config_calls_.clear();
}

std::map<unsigned, int> Host::trap_hits() {
  std::lock_guard<std::mutex> lock(mutex_);
  return traps_;
}

int Host::DoLogin(bool v2, PemoHostHandle handle) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wait gives up the mutex, so held_logins can see this count while the login is parked. The
  // other counters move only after the release.
  ++held_;
  release_.wait(lock, [this] { return !hold_logins_; });
  --held_;
  if (v2) {
    ++counters_.login_v2;
    counters_.last_handle = handle;
  } else {
    ++counters_.login_v1;
  }
  // Read after the wait, so FailLogins can still decide the fate of a login that is being held.
  if (fail_logins_) {
    ++counters_.login_failures;
    return -1;
  }
  int id = next_login_;
  // Ids are 7 apart, so a neighbouring number such as id + 1 is not a live login and shows up in
  // the bad counts.
  next_login_ += 7;
  live_.insert(id);
  ++counters_.logins;
  return id;
}

int Host::DoLogout(int login) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second logout of the same id lands here as a bad one, so logins minus logouts stays equal to
  // the number of live logins.
  if (live_.erase(login) == 0) {
    ++counters_.bad_logouts;
    return -1;
  }
  ++counters_.logouts;
  return 0;
}

int Host::DoSetAlarmCallback(int login, PemoHostAlarmCallback callback, void *user) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback)
    ++counters_.alarm_installs;
  else
    ++counters_.alarm_removals;
  // There is one slot for the whole Host: the latest call replaces the one before, whatever its
  // login, and a null callback clears it.
  alarm_callback_ = callback;
  alarm_user_ = user;
  alarm_login_ = login;
  return 0;
}

bool Host::AlarmCallback(PemoHostAlarmCallback *callback, void **user, int *login) {
  // Copies the three values under the lock, so the caller can run the callback without holding it.
  // Any of the pointers may be null.
  std::lock_guard<std::mutex> lock(mutex_);
  if (callback) *callback = alarm_callback_;
  if (user) *user = alarm_user_;
  if (login) *login = alarm_login_;
  return alarm_callback_ != nullptr;
}

int Host::DoGetConfig(int login, uint32_t id, int channel, void *buffer, uint32_t size,
                      uint32_t *returned) {
  Store store;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++counters_.config_reads;
    // Logged before the checks, so refused reads are in the list too.
    config_calls_.push_back(ConfigCall{login, id, channel, size});
    if (!live_.count(login)) {
      ++counters_.bad_login_calls;
      return -1;
    }
    if (fail_config_.count(id)) return -1;
    // Copied before the hold, so a SetStore made while the read is parked does not change its
    // answer.
    store = store_;
    // Held with its login already found live: the read comes back with its
    // answer whatever happened to the login meanwhile.
    ++held_config_;
    release_.wait(lock, [this, id] { return hold_config_.count(id) == 0; });
    --held_config_;
  }
  if (!buffer) return -1;
  std::vector<uint8_t> record = BuildRecord(id, store);
  // An empty record stands for an id that cannot be answered.
  if (record.empty()) return -1;
  // A short buffer is no error: 100 bytes read into 64 copy 64, set *returned to 64 and give 0.
  uint32_t n = record.size() < size ? (uint32_t)record.size() : size;
  memcpy(buffer, record.data(), n);
  if (returned) *returned = n;
  return 0;
}

std::vector<ControlCall> Host::control_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return control_calls_;
}

void Host::ClearControlCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  control_calls_.clear();
}

// Takes the mutex itself, so a caller must not hold it already: std::mutex cannot be locked twice
// by one thread.
bool Host::CheckLogin(int login) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_.count(login)) return true;
  ++counters_.bad_login_calls;
  return false;
}

int Host::DoControl(const ControlCall &call) {
  {
    // The lock ends with this block, because CheckLogin below takes it again. Calls with a dead
    // login are logged as well.
    std::lock_guard<std::mutex> lock(mutex_);
    control_calls_.push_back(call);
  }
  if (!CheckLogin(call.login)) return -1;
  int result = 0;
  // Replay is asked first, and result counts only when it returns true; everything else goes to
  // the services.
  if (replay_->OnControl(call, &result)) return result;
  return services_->OnControl(call);
}

int Host::DoGetAbility(int login, uint32_t id, void *, uint32_t, void *out, uint32_t out_size) {
  if (!CheckLogin(login)) return -1;
  Store store = this->store();
  std::vector<uint8_t> record;
  // A raw ability in the store takes the place of the built one, even for an id that BuildAbility
  // does not know.
  auto raw = store.raw_abilities.find(id);
  if (raw != store.raw_abilities.end())
    record = raw->second;
  else
    record = BuildAbility(id, store);
  if (record.empty() || !out) return -1;
  // Cut to the caller's size without notice, since this call has no returned length as a config
  // read has.
  memcpy(out, record.data(), record.size() < out_size ? record.size() : out_size);
  return 0;
}

std::vector<uint8_t> Host::BuildAbility(uint32_t id, const Store &store) const {
  switch (id) {
    case PEMO_ABILITY_COMPRESSION:
      return BuildCompressionAbility(store);
    default:
      return std::vector<uint8_t>();
  }
}

void Host::DoTrap(unsigned offset) {
  // The call is only counted, by its 32-bit offset, and then returns to the plug-in as usual.
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.trap_hits;
  ++traps_[offset];
}

std::vector<uint8_t> Host::BuildRecord(uint32_t id, const Store &s) const {
  auto raw = s.raw.find(id);
  // Raw bytes win over the built record. An empty raw entry makes DoGetConfig fail for that id.
  if (raw != s.raw.end()) return raw->second;
  switch (id) {
    case PEMO_CFG_DEVICE: {
      PemoDeviceConfig r;
      // Fields that the store has no value for, and any padding, then read as zero.
      memset(&r, 0, sizeof r);
      PutText(r.device_name, sizeof r.device_name, s.device_name);
      PutText(r.device_id, sizeof r.device_id, s.device_id);
      r.firmware_version = s.firmware_version;
      r.date = s.date;
      r.network_type = s.network_type;
      r.channel_count = s.channels;
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      return std::vector<uint8_t>(p, p + sizeof r);
    }
    case PEMO_CFG_DEFAULT_ROUTE: {
      PemoDefaultRoute r;
      PutText(r.name, sizeof r.name, s.route_name);
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      return std::vector<uint8_t>(p, p + sizeof r);
    }
    case PEMO_CFG_NETWORK: {
      std::vector<uint8_t> r(sizeof(PemoNetworkConfig), 0);
      r[4] = s.route_index;
      for (unsigned i = 0; i < PEMO_NET_INTERFACES; ++i) {
        // Interface i starts at base + size * i, with its number in the first byte and the 6-byte
        // MAC from byte 4 on.
        size_t at = PEMO_NET_INTERFACE_BASE + PEMO_NET_INTERFACE_SIZE * i;
        r[at] = s.interface_number[i];
        memcpy(&r[at + 4], s.mac[i], 6);
      }
      return r;
    }
    case PEMO_CFG_KEY_VALUE: {
      PemoKeyValueList r;
      memset(&r, 0, sizeof r);
      // Entries beyond the record's capacity are dropped without notice, and places not filled
      // stay zero; the module and user lists below work the same way.
      for (size_t i = 0; i < s.key_values.size() && i < PEMO_KV_ENTRIES; ++i) {
        PutText(r.entries[i].key, sizeof r.entries[i].key, s.key_values[i].key);
        PutText(r.entries[i].value, sizeof r.entries[i].value, s.key_values[i].value);
      }
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      return std::vector<uint8_t>(p, p + sizeof r);
    }
    case PEMO_CFG_MODULE_LIST: {
      PemoModuleList r;
      memset(&r, 0, sizeof r);
      for (size_t i = 0; i < s.modules.size() && i < PEMO_MODULE_ENTRIES; ++i) {
        r.entries[i].type = s.modules[i].type;
        PutText(r.entries[i].tcp_port, sizeof r.entries[i].tcp_port, s.modules[i].tcp_port);
        PutText(r.entries[i].udp_port, sizeof r.entries[i].udp_port, s.modules[i].udp_port);
      }
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      return std::vector<uint8_t>(p, p + sizeof r);
    }
    case PEMO_CFG_WIFI_STATE: {
      std::vector<uint8_t> r(PEMO_WIFI_STATE_SIZE, 0);
      // Stored low byte first: a state of 0x0102 gives the bytes 02 01 00 00.
      for (int i = 0; i < 4; ++i) r[(size_t)i] = (uint8_t)(s.wifi_state >> (8 * i));
      return r;
    }
    case PEMO_CFG_COMPRESSION:
      return BuildCompressionRecord(s);
    case PEMO_CFG_VIDEO_STANDARD:
      return BuildVideoStandardRecord(s);
    case PEMO_CFG_USERS: {
      PemoUserConfig r;
      memset(&r, 0, sizeof r);
      for (size_t i = 0; i < s.users.size() && i < PEMO_USER_ENTRIES; ++i) {
        PutText(r.users[i].name, sizeof r.users[i].name, s.users[i].name);
        PutText(r.users[i].password, sizeof r.users[i].password, s.users[i].password);
      }
      const uint8_t *p = reinterpret_cast<const uint8_t *>(&r);
      return std::vector<uint8_t>(p, p + sizeof r);
    }
    default:
      return std::vector<uint8_t>();
  }
}

}  // namespace simhost
