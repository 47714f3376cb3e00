// The plug-in boundary: the entry table handed to the host, the kept copy of
// the host's device-function table and the wrappers around its slots.

#include "adapter/host_boundary.h"

#include <pthread.h>
#include <string.h>

#include "adapter/host_kestrin.h"

using pemo_host_platform_kestrin::GetKestrinObject;
using pemo_host_platform_kestrin::KestrinLog;

namespace {

// Besides naming the module in the entry table, this text is the first argument that SaveCfg and
// GetCfg pass to the host.
const char kModuleName[] = "Ostrel";

// Holds both directions of the boundary: the module's operations and the entry table built from
// them, and the host's table, handle and started flag. Read and write it only under StateLock.
PemoHostMgrState g_state;
// Set by the first pemo_HostMgr_GetSupportFunctions; a later call rebuilds
// the entry table but keeps the host's table and handle, so that a running
// adapter is not cut off from the host.
bool g_bound = false;
// Guards g_state: the host's threads bind, start and stop while the
// adapter's threads call the wrappers.
pthread_mutex_t g_state_mutex = PTHREAD_MUTEX_INITIALIZER;

// Holds the mutex for one scope, early returns included. The mutex is not recursive, so code
// inside such a scope must not call Ops or HostSlot, which take it again.
class StateLock {
 public:
  StateLock() { pthread_mutex_lock(&g_state_mutex); }
  ~StateLock() { pthread_mutex_unlock(&g_state_mutex); }
  // A copy would unlock the mutex a second time when it is destroyed.
  StateLock(const StateLock &) = delete;
  StateLock &operator=(const StateLock &) = delete;
};

// A slot of the kept host table: null when the host left it out or gave a
// table that ends before it (the copy is zero beyond what was kept).
template <typename F>
F HostSlot(F _tagPemoHostMgrDevFxns::*member, bool *old_host = nullptr) {
  // The lock covers the lookup only. Callers use the returned pointer after it is released, so a
  // host function that calls back into this plug-in can take the lock again.
  StateLock lock;
  // Read under the same lock as the slot, so that version and function belong to one table even if
  // the host replaces it at that moment.
  if (old_host) *old_host = g_state.host.version == PEMO_HOSTMGR_OLD_HOST_VERSION;
  return g_state.host.*member;
}

// An old host gets channel numbers one lower: 1 becomes 0 and 5 becomes 4. There is no range
// check, so 0 becomes -1 for such a host.
int LowerChannel(int channel, bool old_host) { return old_host ? channel - 1 : channel; }

// ---------------------------------------------------------------- module operations

int pemo_HostMgr_Lib_GetParamsDescribe(int index, char *buffer, uint32_t length) {
  // The operation table holds plain function pointers, which cannot point at member functions, so
  // each operation has a free function like this one. The object is fetched anew on every call
  // rather than kept here.
  return GetKestrinObject()->GetParamsDescribe(index, buffer, length);
}

int pemo_HostMgr_Lib_SetParams(int index, char *value) {
  return GetKestrinObject()->SetParams(index, value);
}

int pemo_HostMgr_Lib_SetConfig(uint32_t type, int a, int b, void *buffer, uint32_t length) {
  return GetKestrinObject()->SetConfig(type, a, b, buffer, length);
}

int pemo_HostMgr_Lib_GetConfig(uint32_t type, int a, int b, void *buffer, uint32_t length,
                               uint32_t *size) {
  return GetKestrinObject()->GetConfig(type, a, b, buffer, length, size);
}

int pemo_HostMgr_Lib_Control(uint32_t code, int a, int b, void *in, uint32_t in_length, void *out,
                             uint32_t out_length) {
  return GetKestrinObject()->Control(code, a, b, in, in_length, out, out_length);
}

int pemo_HostMgr_Lib_Start(void) { return GetKestrinObject()->Start(); }
int pemo_HostMgr_Lib_Stop(void) { return GetKestrinObject()->Stop(); }
int pemo_HostMgr_Lib_OnTimer(void) { return GetKestrinObject()->OnTimer(); }
int pemo_HostMgr_Lib_OnGetStates(void) { return GetKestrinObject()->OnGetStates(); }

// Returns a copy of the whole table, so that the caller can test and call a slot without holding
// the lock while the module runs.
_tagPemoHostMgrLibFxns Ops() {
  StateLock lock;
  return g_state.ops;
}

// ---------------------------------------------------------------- entry-table slots

int pemo_HostMgr_Sup_GetParamsDescribe(int index, char *buffer, uint32_t length) {
  // Fetched into a local first, so the pointer tested is the pointer called, even if the table is
  // rebuilt in between. A missing operation gives -1; otherwise the module's own result goes back
  // unchanged.
  PemoLibGetParamsDescribe fn = Ops().GetParamsDescribe;
  return fn ? fn(index, buffer, length) : -1;
}

// The unnamed handle is part of the host's calling convention but goes no further, since the
// module's operations take none. Of these slots, only Start keeps it.
int pemo_HostMgr_Sup_SetParams(PemoHostHandle, int index, char *value) {
  PemoLibSetParams fn = Ops().SetParams;
  return fn ? fn(index, value) : -1;
}

int pemo_HostMgr_Sup_SetConfig(PemoHostHandle, uint32_t type, int a, int b, void *buffer,
                               uint32_t length) {
  PemoLibSetConfig fn = Ops().SetConfig;
  return fn ? fn(type, a, b, buffer, length) : -1;
}

int pemo_HostMgr_Sup_GetConfig(PemoHostHandle, uint32_t type, int a, int b, void *buffer,
                               uint32_t length, uint32_t *size) {
  PemoLibGetConfig fn = Ops().GetConfig;
  return fn ? fn(type, a, b, buffer, length, size) : -1;
}

int pemo_HostMgr_Sup_Control(PemoHostHandle, uint32_t code, int a, int b, void *in,
                             uint32_t in_length, void *out, uint32_t out_length) {
  PemoLibControl fn = Ops().Control;
  return fn ? fn(code, a, b, in, in_length, out, out_length) : -1;
}

// Reads the operation and the started flag under one lock. Without an operation the flag itself is
// the answer: 1 after a successful Start, 0 before it or once Stop has been called.
int pemo_HostMgr_Sup_OnGetStates(PemoHostHandle) {
  PemoLibVoid fn;
  uint32_t started;
  {
    StateLock lock;
    fn = g_state.ops.OnGetStates;
    started = g_state.started;
  }
  return fn ? fn() : (int)started;
}

int pemo_HostMgr_Sup_Start(PemoHostHandle handle) {
  PemoLibVoid fn = Ops().Start;
  if (!fn) return -1;
  {
    // Stored before the module starts, so that a login made during Start already passes this
    // handle to Login_V2. It stays stored when Start fails and is replaced by the next Start.
    StateLock lock;
    g_state.handle = handle;
  }
  // Called without the lock: the device wrappers take the same mutex, so a module that uses them
  // while starting would otherwise lock itself out.
  int result = fn();
  // Only 0 counts as started; after any other result the flag keeps its earlier value.
  if (result == 0) {
    StateLock lock;
    g_state.started = 1;
  }
  return result;
}

int pemo_HostMgr_Sup_Stop(PemoHostHandle) {
  PemoLibVoid fn = Ops().Stop;
  if (!fn) return -1;
  {
    // Cleared before the module stops and not restored when that fails, so the flag reads 0 from
    // the moment a stop begins. The handle and the host's table are kept, so the wrappers still
    // reach the host during and after the stop.
    StateLock lock;
    g_state.started = 0;
  }
  return fn();
}

int pemo_HostMgr_Sup_SetHostFxns(_tagPemoHostMgrDevFxns *table, uint32_t length) {
  // All checks come before the lock and before any write, so a refused table leaves the one
  // already kept in force. The length test comes first because the later checks read fields of the
  // table.
  if (!table || length < 16) return -1;
  if (memcmp(table->magic1, PEMO_HOSTMGR_MAGIC1, 4) != 0 ||
      memcmp(table->magic2, PEMO_HOSTMGR_MAGIC2, 4) != 0)
    return -1;
  // The host's own size word bounds the copy as well as the length it
  // passes: nothing past the end of its table is read.
  uint32_t own = table->size;
  if (own < 16) return -1;
  // The smallest of three sizes wins: the length passed, the table's own size and the size of the
  // structure known here. With length 200 and own size 120, 120 bytes are kept; a newer host's
  // longer table is cut at the structure's end.
  uint32_t kept = length < own ? length : own;
  if (kept > sizeof(_tagPemoHostMgrDevFxns)) kept = sizeof(_tagPemoHostMgrDevFxns);
  StateLock lock;
  // A second table replaces the first entirely: no slot of the old one
  // stays behind the end of a shorter new one.
  memset(&g_state.host, 0, sizeof g_state.host);
  // A copy is kept rather than the pointer, so the host may reuse or free its table once this call
  // returns.
  memcpy(&g_state.host, table, kept);
  // Records what was really kept instead of the size the host stated, which may be larger.
  g_state.host.size = kept;
  return 0;
}

// The second argument from the host is ignored as well as the handle; the module's timer operation
// takes nothing.
int pemo_HostMgr_Sup_OnTimer(PemoHostHandle, PemoWord) {
  PemoLibVoid fn = Ops().OnTimer;
  return fn ? fn() : -1;
}

}  // namespace

QM_EXTERN_C_BEGIN

int pemo_HostMgr_Lib_GetFxns(char *name, int *type, _tagPemoHostMgrLibFxns *ops) {
  if (!name || !type || !ops) {
    KestrinLog("pemo_HostMgr_Lib_GetFxns", __LINE__, "Call End(InputParameter Invalid)\r\n");
    return -1;
  }
  // Copies 7 bytes, the six letters and the terminating NUL, so the caller's name buffer must hold
  // at least that many.
  memcpy(name, kModuleName, sizeof kModuleName);
  *type = PEMO_HOSTMGR_MODULE_TYPE;
  // Fills every operation; the caller of this function still tests each one before it offers the
  // matching entry to the host.
  ops->GetParamsDescribe = pemo_HostMgr_Lib_GetParamsDescribe;
  ops->SetParams = pemo_HostMgr_Lib_SetParams;
  ops->SetConfig = pemo_HostMgr_Lib_SetConfig;
  ops->GetConfig = pemo_HostMgr_Lib_GetConfig;
  ops->Control = pemo_HostMgr_Lib_Control;
  ops->Start = pemo_HostMgr_Lib_Start;
  ops->Stop = pemo_HostMgr_Lib_Stop;
  ops->OnTimer = pemo_HostMgr_Lib_OnTimer;
  ops->OnGetStates = pemo_HostMgr_Lib_OnGetStates;
  return 0;
}

int pemo_HostMgr_GetSupportFunctions(void *table, uint32_t length) {
  // A longer buffer is accepted, but only the size of the structure is written, so bytes beyond it
  // keep their contents.
  if (!table || length < sizeof(_tagPemoHostMgrSupportFxns)) return -1;

  char name[16];
  memset(name, 0, sizeof name);
  // Starts as -1 so that a query which succeeds without setting a type is refused too.
  int type = -1;
  _tagPemoHostMgrLibFxns ops;
  memset(&ops, 0, sizeof ops);
  // Asked before the lock is taken and before the state is touched: a failure leaves an earlier
  // binding as it was and writes nothing to the host's buffer.
  if (pemo_HostMgr_Lib_GetFxns(name, &type, &ops) == -1 || type == -1) return -1;

  StateLock lock;
  if (!g_bound) {
    memset(&g_state, 0, sizeof g_state);
    g_bound = true;
  }
  // Cleared in full, then filled with at most one byte less than its size, so the name always ends
  // with a NUL and keeps no tail of a longer earlier one.
  memset(g_state.name, 0, sizeof g_state.name);
  memcpy(g_state.name, name, strnlen(name, sizeof g_state.name - 1));
  g_state.ops = ops;

  // Built inside g_state and then copied out, so the plug-in keeps its own image of what the host
  // received.
  _tagPemoHostMgrSupportFxns &image = g_state.image;
  memset(&image, 0, sizeof image);
  memcpy(image.magic1, PEMO_HOSTMGR_MAGIC1, 4);
  memcpy(image.magic2, PEMO_HOSTMGR_MAGIC2, 4);
  image.size = sizeof image;
  image.version = PEMO_HOSTMGR_PLUGIN_VERSION;
  image.one = 1;
  memcpy(image.name, g_state.name, sizeof image.name);
  image.type = (uint32_t)type;
  // An operation the module lacks leaves its entry null, so the host can see that it is missing
  // instead of calling it and getting -1.
  if (ops.GetParamsDescribe) image.GetParamsDescribe = pemo_HostMgr_Sup_GetParamsDescribe;
  if (ops.SetParams) image.SetParams = pemo_HostMgr_Sup_SetParams;
  if (ops.SetConfig) image.SetConfig = pemo_HostMgr_Sup_SetConfig;
  if (ops.GetConfig) image.GetConfig = pemo_HostMgr_Sup_GetConfig;
  if (ops.Control) image.Control = pemo_HostMgr_Sup_Control;
  if (ops.OnGetStates) image.OnGetStates = pemo_HostMgr_Sup_OnGetStates;
  if (ops.Start) image.Start = pemo_HostMgr_Sup_Start;
  if (ops.Stop) image.Stop = pemo_HostMgr_Sup_Stop;
  // Offered without a condition, because it only stores the host's table and needs no operation of
  // the module.
  image.SetHostFxns = pemo_HostMgr_Sup_SetHostFxns;
  if (ops.OnTimer) image.OnTimer = pemo_HostMgr_Sup_OnTimer;
  memcpy(table, &image, sizeof image);
  return 0;
}

// ---------------------------------------------------------------- wrappers used

int pemo_HostMgr_Dev_SetAlarmCallback(int login, int a, int b, PemoHostAlarmCallback callback,
                                      void *user) {
  // The pattern of most wrappers below: look up the slot, return -1 when the host has none,
  // otherwise pass the arguments on and return the host's result. A host that itself returns -1
  // therefore looks the same as a missing slot.
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetAlarmCallback);
  if (!fn) return -1;
  return fn(login, a, b, callback, user);
}

// The callback and its user pointer go to the host as given; nothing is kept here, so both must
// stay usable for as long as the host may call back.
int pemo_HostMgr_Dev_SetTalkCallback(int login, int talk, PemoHostTalkCallback callback,
                                     void *user) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetTalkCallback);
  if (!fn) return -1;
  return fn(login, talk, callback, user);
}

int pemo_HostMgr_Dev_Login(void *a, int b, int c) {
  PemoDevLoginV2 v2;
  PemoDevLogin v1;
  PemoHostHandle handle;
  {
    // Both login functions and the handle are read under one lock, so they belong to the same
    // state. HostSlot would take the lock for each one separately.
    StateLock lock;
    v2 = g_state.host.Login_V2;
    v1 = g_state.host.Login;
    handle = g_state.handle;
  }
  // The newer login is preferred, with 0 for the argument this call does not have; the older one
  // gets no handle. Only a host without either gives -1.
  if (v2) return v2(a, b, c, 0, handle);
  if (v1) return v1(a, b, c);
  return -1;
}

int pemo_HostMgr_Dev_Login_V2(void *a, int b, int c, int d) {
  PemoDevLoginV2 v2;
  PemoHostHandle handle;
  {
    StateLock lock;
    v2 = g_state.host.Login_V2;
    handle = g_state.handle;
  }
  // No fallback to the older login here, since it has no place for d or the handle.
  if (!v2) return -1;
  return v2(a, b, c, d, handle);
}

int pemo_HostMgr_Dev_Logout(int login) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::Logout);
  if (!fn) return -1;
  return fn(login);
}

int pemo_HostMgr_Dev_GetConfig(int login, uint32_t id, int channel, int sub, int a, int b,
                               void *buffer, uint32_t size, uint32_t *returned) {
  bool old_host = false;
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetConfig, &old_host);
  if (!fn) return -1;
  // Only the channel is adapted to the host's numbering: for an old host, channel 3 is asked for
  // as 2. Callers pass the same number whatever the host's version.
  return fn(login, id, LowerChannel(channel, old_host), sub, a, b, buffer, size, returned);
}

int pemo_HostMgr_Dev_SetConfig(int login, uint32_t id, int channel, int sub, int a, int b,
                               void *buffer, uint32_t size) {
  bool old_host = false;
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetConfig, &old_host);
  if (!fn) return -1;
  // Lowers the channel just as GetConfig does, so a setting read and then written with one channel
  // number reaches the same channel.
  return fn(login, id, LowerChannel(channel, old_host), sub, a, b, buffer, size);
}

int pemo_HostMgr_Dev_Control(int login, uint32_t code, int channel, int sub, int a, int b,
                             void *buffer, uint32_t size, int c, int d) {
  bool old_host = false;
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::Control, &old_host);
  if (!fn) return -1;
  // The channel is lowered for every control code, including any code for which the host may not
  // use it.
  return fn(login, code, LowerChannel(channel, old_host), sub, a, b, buffer, size, c, d);
}

int pemo_HostMgr_Dev_GetAbility(int login, uint32_t id, void *in, uint32_t in_size, void *out,
                                uint32_t out_size) {
  bool old_host = false;
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetAbility, &old_host);
  if (!fn) return -1;
  // For every other id the input goes through untouched, so a channel number inside it is not
  // lowered.
  if (id != 1025) return fn(login, id, in, in_size, out, out_size);
  // The compression ability takes the channel as its 4-byte input; the host
  // gets a copy, lowered for an old host.
  if (!in || in_size != 4) return -1;
  int32_t channel;
  // Copied with memcpy because the input is an untyped buffer that need not be aligned for an
  // int32_t. The caller's buffer keeps its own number, so it can be used again for another call.
  memcpy(&channel, in, sizeof channel);
  channel = LowerChannel(channel, old_host);
  return fn(login, id, &channel, sizeof channel, out, out_size);
}

// The channel goes to the host as given. Only GetConfig, SetConfig, Control and ability 1025 lower
// it for an old host.
int pemo_HostMgr_Dev_QueryFile(int login, int channel, void *condition) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QueryFile);
  if (!fn) return -1;
  return fn(login, channel, condition);
}

int pemo_HostMgr_Dev_GetQueryFileResult(int login, int a, void *results, int count) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetQueryFileResult);
  if (!fn) return -1;
  // The results pointer and the count are passed on unchecked; the caller must provide room for as
  // many entries as it asks for.
  return fn(login, a, results, count);
}

int pemo_HostMgr_Dev_StopHistoryPlay(int login, int play) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopHistoryPlay);
  if (!fn) return -1;
  return fn(login, play);
}

int pemo_HostMgr_Dev_StartTalk(int login, void *param) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartTalk);
  if (!fn) return -1;
  return fn(login, param);
}

int pemo_HostMgr_Dev_InputTalkData(int login, int talk, void *block, uint32_t length) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::InputTalkData);
  if (!fn) return -1;
  // The lock is already released here, so the wrappers do not serialise calls: two threads can be
  // inside the same host function at once.
  return fn(login, talk, block, length);
}

int pemo_HostMgr_Dev_StopTalk(int login, int talk) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopTalk);
  if (!fn) return -1;
  return fn(login, talk);
}

int pemo_HostMgr_Dev_CreateRealStreamBuffer(int login, int channel, int stream) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CreateRealStreamBuffer);
  if (!fn) return -1;
  return fn(login, channel, stream);
}

int pemo_HostMgr_Dev_RealStreamBufferEnableAudio(int handle, int on) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::RealStreamBufferEnableAudio);
  if (!fn) return -1;
  return fn(handle, on);
}

// The six pointers reach the host without a null check, in the order given.
int pemo_HostMgr_Dev_ReadRealOneFrame(int handle, void *o1, void *o2, void *o3, void *o4, void *o5,
                                      void *o6) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::ReadRealOneFrame);
  if (!fn) return -1;
  return fn(handle, o1, o2, o3, o4, o5, o6);
}

// Returns nothing, so a host without this slot makes the call a silent no-op; the caller cannot
// learn that nothing was released.
void pemo_HostMgr_Dev_ReleaseRealOneFrame(int handle) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::ReleaseRealOneFrame);
  if (fn) fn(handle);
}

int pemo_HostMgr_Dev_DestroyRealStreamBuffer(int handle) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::DestroyRealStreamBuffer);
  if (!fn) return -1;
  return fn(handle);
}

int pemo_HostMgr_Dev_QueryRelease(int login) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QueryRelease);
  if (!fn) return -1;
  return fn(login);
}

// The start and end pointers are untyped and handed over as they are. When the slot is missing, -1
// comes back and the callback has been given to nobody.
int pemo_HostMgr_Dev_StartHistoryPlayV2(int login, int channel, int a, void *start, void *end,
                                        PemoHostHistoryStreamCallback callback, void *user) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartHistoryPlayV2);
  if (!fn) return -1;
  return fn(login, channel, a, start, end, callback, user);
}

// ---------------------------------------------------------------- wrappers not used

int pemo_HostMgr_Dev_SaveCfg(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SaveCfg);
  if (!fn) return -1;
  // The module name goes in front of the caller's arguments: SaveCfg(7, 9) reaches the host as
  // "Ostrel", 7, 9.
  return fn(kModuleName, a, b);
}

void *pemo_HostMgr_Dev_GetCfg(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetCfg);
  // Null stands for a missing slot here, in place of the -1 of the wrappers that return int.
  if (!fn) return nullptr;
  // Both arguments go on after the module name, as for SaveCfg.
  return fn(kModuleName, a, b);
}

void pemo_HostMgr_Dev_SetHook_InsertLog(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetHook_InsertLog);
  if (fn) fn(a, b, c);
}

// Reads no slot and takes no lock: the result depends only on whether buffer is null, and the
// buffer's contents stay as they were.
int pemo_HostMgr_Dev_GetRtspUrl(int, int, int, int, int, const void *, const void *, char *buffer,
                                uint32_t) {
  return buffer ? 0 : -1;
}

int pemo_HostMgr_Dev_SetHistoryStreamCallback(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetHistoryStreamCallback);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_StartRealPlay(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartRealPlay);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_StopRealPlay(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopRealPlay);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_CapturePicture(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CapturePicture);
  if (!fn) return -1;
  return fn(a, b, c, d, e, f);
}

int pemo_HostMgr_Dev_StartCapturePicture(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartCapturePicture);
  if (!fn) return -1;
  return fn(a, b, c, d, e, f);
}

int pemo_HostMgr_Dev_SetCapturePictureAlarmTiger(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetCapturePictureAlarmTiger);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_StopCapturePicture(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopCapturePicture);
  if (!fn) return -1;
  return fn(a);
}

// Separate from StartHistoryPlayV2: each uses its own slot, and neither falls back to the other
// when the host lacks it.
int pemo_HostMgr_Dev_StartHistoryPlay(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartHistoryPlay);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_TST_GetRtspConfig(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f, PemoWord g, PemoWord h, PemoWord i, PemoWord j) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::TST_GetRtspConfig);
  // A missing slot gives 0 here, not -1, so a caller that tests for -1 does not notice that the
  // host lacks the function.
  if (!fn) return 0;
  return fn(a, b, c, d, e, f, g, h, i, j);
}

int pemo_HostMgr_Dev_Upgrade(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  // All four arguments go to the host as given.
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::Upgrade);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_GetUpgradeState(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetUpgradeState);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_GetUpgradeProgress(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetUpgradeProgress);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_CloseUpgradeHandle(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CloseUpgradeHandle);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_FormatDisk(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::FormatDisk);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_GetFormatProgress(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetFormatProgress);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_CloseFormatHandle(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CloseFormatHandle);
  if (!fn) return -1;
  return fn(a, b);
}

// The search functions are looked up one by one, so a host whose table is shorter may offer some
// of them and not others; each result has to be checked by itself.
int pemo_HostMgr_Dev_CreateSearchDevice(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CreateSearchDevice);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_StartSearchDevice(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartSearchDevice);
  if (!fn) return -1;
  return fn(a);
}

int pemo_HostMgr_Dev_StopSearchDevice(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopSearchDevice);
  if (!fn) return -1;
  return fn(a);
}

int pemo_HostMgr_Dev_GetSearchResult(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetSearchResult);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_DestroySearchDevice(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::DestroySearchDevice);
  if (!fn) return -1;
  return fn(a);
}

int pemo_HostMgr_Dev_ModifyDeviceInfo(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::ModifyDeviceInfo);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_GetChannelBitrates(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetChannelBitrates);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_GetOnlineUserInfo(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetOnlineUserInfo);
  if (!fn) return -1;
  return fn(a, b, c);
}

// Every call looks its slot up again. If the host replaces its table between this call and
// StopZeroCodec, the stop goes to the new table's function.
int pemo_HostMgr_Dev_StartZeroCodec(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartZeroCodec);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_SetZeroCodecMode(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::SetZeroCodecMode);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

int pemo_HostMgr_Dev_ReadZeroCodecStream(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::ReadZeroCodecStream);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_StopZeroCodec(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StopZeroCodec);
  if (!fn) return -1;
  return fn(a);
}

int pemo_HostMgr_Dev_FindFileMonthly(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::FindFileMonthly);
  if (!fn) return -1;
  return fn(a, b, c, d, e, f);
}

int pemo_HostMgr_Dev_QueryLogOpen(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f, PemoWord g) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QueryLogOpen);
  if (!fn) return -1;
  return fn(a, b, c, d, e, f, g);
}

int pemo_HostMgr_Dev_QueryLogResults(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QueryLogResults);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_QueryLogClose(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QueryLogClose);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_GetIPCProtocolList(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetIPCProtocolList);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_IPCProtocolManage(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::IPCProtocolManage);
  if (!fn) return -1;
  return fn(a, b, c, d, e);
}

int pemo_HostMgr_Dev_GetSupportManagerHostProtocol(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetSupportManagerHostProtocol);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_Get3GDeviceList(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::Get3GDeviceList);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_GetDDNSServiceAbility(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetDDNSServiceAbility);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_QuickResponseCode(PemoWord a, PemoWord b) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::QuickResponseCode);
  if (!fn) return -1;
  return fn(a, b);
}

int pemo_HostMgr_Dev_CapturePictureByDeviceInfo(PemoWord a, PemoWord b, PemoWord c, PemoWord d) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CapturePictureByDeviceInfo);
  if (!fn) return -1;
  return fn(a, b, c, d);
}

// A host without this slot gives -1; the wrapper does not try CreateSearchDevice instead, so a
// caller that wants that has to make the second call itself.
int pemo_HostMgr_Dev_CreateSearchDeviceEx(PemoWord a, PemoWord b, PemoWord c, PemoWord d, PemoWord e, PemoWord f) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::CreateSearchDeviceEx);
  if (!fn) return -1;
  return fn(a, b, c, d, e, f);
}

// Likewise without a fallback to StartTalk, which takes different arguments.
int pemo_HostMgr_Dev_StartTalkEx(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::StartTalkEx);
  if (!fn) return -1;
  return fn(a, b, c);
}

int pemo_HostMgr_Dev_GetAlarmStatus(PemoWord a, PemoWord b, PemoWord c) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::GetAlarmStatus);
  if (!fn) return -1;
  return fn(a, b, c);
}

// Unlike ReleaseRealOneFrame, this release reports a missing slot with -1.
int pemo_HostMgr_Dev_ReleaseAlarmStatus(PemoWord a) {
  auto fn = HostSlot(&_tagPemoHostMgrDevFxns::ReleaseAlarmStatus);
  if (!fn) return -1;
  return fn(a);
}

QM_EXTERN_C_END
