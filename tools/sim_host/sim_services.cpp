// The simulated host: pan-tilt-zoom capture, Wi-Fi settings and user changes
// (SetConfig).

#include "tools/sim_host/sim_services.h"

#include <string.h>

#include <string>

#include "tools/sim_host/sim_host.h"

namespace simhost {

namespace {

// Configuration writes enter through a free function that fits the device table and looks up the
// current Host, while control calls come in through OnControl. Configuration writes and PTZ
// controls are recorded under mutex_ before their answer is decided, so refused ones show up in
// the captures too. An accepted users record goes on into the host's store, which is fetched,
// changed and set back as a whole.
int SimSetConfig(int login, uint32_t id, int channel, int sub, int a, int b, void *buffer,
                 uint32_t size) {
  Host *host = Host::current();
  return host ? host->services().DoSetConfig(login, id, channel, sub, a, b, buffer, size) : -1;
}

// Building the word from single bytes makes the result independent of alignment and of the
// machine's byte order: 10 02 00 00 (hex) gives 0x210.
uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The length is bounded by the field, because a name or password that fills it leaves no room for
// a terminating zero.
std::string FieldText(const char *field, size_t n) { return std::string(field, strnlen(field, n)); }

}  // namespace

Services::Services(Host &host) : host_(host) {}
Services::~Services() {}

void Services::Install(_tagPemoHostMgrDevFxns &table) { table.SetConfig = SimSetConfig; }

int Services::OnControl(const ControlCall &call) {
  if (call.code != PEMO_CONTROL_PTZ) return -1;
  PtzCall ptz{call.login, call.channel, call.sub, (uint32_t)call.buffer.size(), 0, 0, 0, false,
              call.c, call.d};
  // A shorter record is still captured, with its three words 0 and tail_zero false. One of exactly
  // 12 bytes has no tail to check and keeps tail_zero true.
  if (call.buffer.size() >= 12) {
    ptz.code = Le32(&call.buffer[0]);
    ptz.value = Le32(&call.buffer[4]);
    ptz.speed = Le32(&call.buffer[8]);
    ptz.tail_zero = true;
    for (size_t i = 12; i < call.buffer.size(); ++i)
      if (call.buffer[i] != 0) ptz.tail_zero = false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  ptz_calls_.push_back(ptz);
  return fail_ptz_ ? -1 : 0;
}

int Services::DoSetConfig(int login, uint32_t id, int channel, int sub, int a, int b,
                          const void *buffer, uint32_t size) {
  SetConfigCall call{login, id, channel, sub, a, b, {}};
  if (buffer && size) {
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    call.buffer.assign(p, p + size);
  }
  bool fail;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    set_calls_.push_back(call);
    // The flag is copied out so that the lock is released before the calls into host_ below.
    fail = fail_set_.count(id) != 0;
  }
  if (!host_.CheckLogin(login) || fail || !buffer) return -1;
  if (id == PEMO_CFG_USERS_WRITE) {
    // ApplyUsers copies a whole PemoUserConfig out of the record, so the size must match exactly.
    if (size != sizeof(PemoUserConfig)) return -1;
    ApplyUsers(call.buffer);
  }
  return 0;
}

void Services::ApplyUsers(const std::vector<uint8_t> &record) {
  Store store = host_.store();
  auto raw = store.raw.find(PEMO_CFG_USERS);
  if (raw != store.raw.end()) {
    // A verbatim record stays verbatim: the host keeps what it was given.
    raw->second = record;
  } else {
    PemoUserConfig users;
    memcpy(&users, record.data(), sizeof users);
    store.users.clear();
    for (const PemoUserEntry &u : users.users)
      store.users.push_back(User{FieldText(u.name, sizeof u.name),
                                 FieldText(u.password, sizeof u.password)});
    // Only trailing blank entries go. With user, blank, user, blank, three entries remain and the
    // blank one in the middle keeps its position.
    while (!store.users.empty() && store.users.back().name.empty() &&
           store.users.back().password.empty())
      store.users.pop_back();
  }
  host_.SetStore(store);
}

void Services::FailSetConfig(uint32_t id, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (on)
    fail_set_.insert(id);
  else
    fail_set_.erase(id);
}

void Services::FailPtz(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ptz_ = on;
}

std::vector<SetConfigCall> Services::set_config_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_calls_;
}

std::vector<SetConfigCall> Services::set_config_calls(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SetConfigCall> out;
  for (const SetConfigCall &c : set_calls_)
    if (c.id == id) out.push_back(c);
  return out;
}

std::vector<PtzCall> Services::ptz_calls() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ptz_calls_;
}

void Services::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_calls_.clear();
  ptz_calls_.clear();
}

}  // namespace simhost
