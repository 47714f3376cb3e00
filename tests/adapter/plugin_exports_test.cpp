// The dynamic symbols of the built plug-ins: exactly the entries a host or an
// embedding application looks up leave them. The dynamic symbol table is
// read from the file itself (so the check needs no tool of the build
// machine), and each entry is also looked up through dlopen and dlsym.

#include <ctype.h>
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The device callbacks the adapter defines.
const char *const kAdapterCallbacks[] = {
    "KSTN_RTVideoOpen_Callback",
    "KSTN_RTVideoClose_Callback",
    "KSTN_AudioEncodeOpen_CallBack",
    "KSTN_AudioEncodeClose_CallBack",
    "KSTN_AudioDecodeOpen_CallBack",
    "KSTN_AudioDecode_CallBack",
    "KSTN_AudioDecodeClose_CallBack",
    "KSTN_PwdAuth_Callback",
    "KSTN_GetDevInfo_Callback",
    "KSTN_ResetUsrPsword_Callback",
    "KSTN_PTZCmd_Callback",
    "KSTN_SearchWifi_Callback",
    "KSTN_WifiConfig_Callback",
    "KSTN_VideoFileSearch_CallBack",
    "KSTN_PlayBackSendStreamOpen_CallBack",
    "KSTN_PlayBackSendStreamContrl_Callback",
    "KSTN_PlayBackSendStreamClose_CallBack",
    "KSTN_RecordOpen_CallBack",
    "KSTN_RecordReadFrame_CallBack",
    "KSTN_RecordClose_CallBack",
    "KSTN_SetRecordConfigure_Callback",
    "KSTN_OpenDownLoadRecord_Callback",
    "KSTN_ReadDownLoadRecord_Callback",
    "KSTN_CloseDownLoadRecord_Callback",
    "KSTN_GetVide_AudioConfig_Callback",
    "KSTN_SetVide_AudioConfig_Callback",
    "KSTN_GetNetWorkConfig_Callback",
    "KSTN_SetNetWorkConfig_Callback",
    "KSTN_DeviceUpDate_Callback",
    "KSTN_GetVersionFirmware_Callback",
    "KSTN_PTZOpen_Callback",
    "KSTN_PTZClose_Callback",
    "KSTN_RTVideoOpenEXT_Callback",
    "KSTN_RTVideoCloseEXT_Callback",
    "KSTN_AudioEncodeOpenEXT_CallBack",
    "KSTN_AudioEncodeCloseEXT_CallBack",
    "KSTN_AudioDecodeOpenEXT_CallBack",
    "KSTN_AudioDecodeEXT_CallBack",
    "KSTN_AudioDecodeCloseEXT_CallBack",
};

// The core's default device callbacks, exported by the core.
const char *const kCoreCallbacks[] = {
    "KSTN_SwitchOfDoor_Callback",
    "KSTN_UpLoadFileResult_CallBack",
    "KSTN_DebugLog_CallBack",
};

// Functions that exist inside the plug-in and must stay there.
const char *const kHidden[] = {
    "pemo_HostMgr_Dev_GetConfig", "pemo_HostMgr_Dev_Login",  "pemo_HostMgr_Dev_Logout",
    "pemo_HostMgr_Dev_Upgrade",   "pemo_HostMgr_Dev_GetCfg", "qx_g711_init",
    "qx_g711_transcode",          "QMCPcreate",              "qmserver_create",
    "qmsharebuffer_init",         "CallToCom_Init",          "TcpOpenAndBind",
    "get64systime",
};

// Symbols the linker itself may define in any shared object.
const char *const kLinkerSymbols[] = {"_init", "_fini", "_edata", "_end", "__bss_start"};

template <typename Ehdr, typename Shdr, typename Sym>
bool ReadDynamicExports(const std::vector<uint8_t> &f, std::set<std::string> *out) {
  if (f.size() < sizeof(Ehdr)) return false;
  Ehdr eh;
  memcpy(&eh, f.data(), sizeof eh);
  if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Shdr)) return false;
  if (eh.e_shoff + (uint64_t)eh.e_shnum * sizeof(Shdr) > f.size()) return false;
  std::vector<Shdr> sh(eh.e_shnum);
  memcpy(sh.data(), f.data() + eh.e_shoff, eh.e_shnum * sizeof(Shdr));
  bool found = false;
  for (const Shdr &s : sh) {
    if (s.sh_type != SHT_DYNSYM) continue;
    if (s.sh_link >= sh.size()) return false;
    const Shdr &str = sh[s.sh_link];
    if (s.sh_offset + s.sh_size > f.size() || str.sh_offset + str.sh_size > f.size())
      return false;
    found = true;
    for (uint64_t at = 0; at + sizeof(Sym) <= s.sh_size; at += sizeof(Sym)) {
      Sym sym;
      memcpy(&sym, f.data() + s.sh_offset + at, sizeof sym);
      if (sym.st_shndx == SHN_UNDEF) continue;
      unsigned bind = sym.st_info >> 4;
      if (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
      unsigned visibility = sym.st_other & 3;
      if (visibility != STV_DEFAULT && visibility != STV_PROTECTED) continue;
      if (sym.st_name >= str.sh_size) return false;
      const char *name = reinterpret_cast<const char *>(f.data() + str.sh_offset + sym.st_name);
      out->insert(std::string(name, strnlen(name, str.sh_size - sym.st_name)));
    }
  }
  return found;
}

bool DynamicExports(const std::string &path, std::set<std::string> *out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < EI_NIDENT || memcmp(f.data(), ELFMAG, SELFMAG) != 0) return false;
  if (f[EI_CLASS] == ELFCLASS32) return ReadDynamicExports<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(f, out);
  if (f[EI_CLASS] == ELFCLASS64) return ReadDynamicExports<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f, out);
  return false;
}

// The exported kstn_* API: every QM_EXPORT declaration of core/kstn.h and of
// the destroy flag's header.
std::set<std::string> CoreApi() {
  std::stringstream text;
  for (const char *header : {"/core/kstn.h", "/core/kstn_destroyflag.h"}) {
    std::ifstream in(std::string(P2P_SOURCE_DIR) + header);
    text << in.rdbuf();
  }
  std::string s = text.str();
  std::set<std::string> names;
  // The name is the identifier right before the first '(' of the
  // declaration.
  for (size_t at = s.find("QM_EXPORT"); at != std::string::npos;
       at = s.find("QM_EXPORT", at + 1)) {
    size_t paren = s.find('(', at);
    size_t semi = s.find(';', at);
    if (paren == std::string::npos || (semi != std::string::npos && semi < paren)) continue;
    size_t end = paren;
    while (end > at && s[end - 1] == ' ') --end;
    size_t begin = end;
    while (begin > at && (isalnum((unsigned char)s[begin - 1]) || s[begin - 1] == '_')) --begin;
    if (begin < end) names.insert(s.substr(begin, end - begin));
  }
  return names;
}

class PluginExportsTest : public ::testing::TestWithParam<const char *> {};

TEST_P(PluginExportsTest, ExactlyTheIntendedEntriesLeaveThePlugin) {
  const std::string path = GetParam();
  std::set<std::string> required = CoreApi();
  ASSERT_GT(required.count("kstn_init"), 0u) << "could not read the core's API";
  ASSERT_GT(required.count("kstn_destroy"), 0u);
  required.insert("pemo_HostMgr_GetSupportFunctions");
  required.insert("pemo_HostMgr_Lib_GetFxns");
  required.insert("GetKestrinObject");
  for (const char *name : kAdapterCallbacks) required.insert(name);
  for (const char *name : kCoreCallbacks) required.insert(name);
  std::set<std::string> allowed = required;
  for (const char *name : kLinkerSymbols) allowed.insert(name);

  std::set<std::string> exported;
  ASSERT_TRUE(DynamicExports(path, &exported)) << "cannot read the dynamic symbols of " << path;
  for (const std::string &name : required)
    EXPECT_EQ(exported.count(name), 1u) << name << " is not exported";
  for (const std::string &name : exported)
    EXPECT_EQ(allowed.count(name), 1u) << name << " leaves the plug-in";

  void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string &name : required)
    EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name << " cannot be looked up";
  for (const char *name : kHidden) EXPECT_EQ(dlsym(lib, name), nullptr) << name << " is visible";
  // The adapter object exists from the moment the plug-in is loaded.
  typedef void *(*GetObjectFn)();
  GetObjectFn get_object = reinterpret_cast<GetObjectFn>(dlsym(lib, "GetKestrinObject"));
  ASSERT_NE(get_object, nullptr);
  EXPECT_NE(get_object(), nullptr);
  dlclose(lib);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PluginExportsTest,
                         ::testing::Values(P2P_PLUGIN_PATH, P2P_PLUGIN_REDUCED_PATH));

// The fixed-answer callbacks that take nothing a caller could pass wrongly.
int NoArguments(void *fn, uint8_t *, bool) { return reinterpret_cast<int (*)(void)>(fn)(); }
int HandleOnly(void *fn, uint8_t *, bool) { return reinterpret_cast<int (*)(int)>(fn)(7); }
// A result word out and a request in.
int ResultAndRequest(void *fn, uint8_t *p, bool w) {
  return reinterpret_cast<int (*)(int *, const void *)>(fn)(
      w ? reinterpret_cast<int *>(p) : nullptr, w ? p + 64 : nullptr);
}

// The callbacks of the main build that give a fixed answer: the core relies
// on the value (a 0 stops a download, a firmware image or a version check
// at its first call), and the callback writes nothing into what it is
// handed, so the core sends on only what it put there itself.
TEST(PluginFixedAnswers, EachGivesItsValueAndWritesNothing) {
  void *lib = dlopen(P2P_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Everything a callback gets to write into starts as this pattern.
  std::vector<uint8_t> area(4 * 2048, 0x5A);
  uint8_t *a = area.data();
  struct Case {
    const char *name;
    int fixed;
    // Calls the looked-up function with pointers into area (with_area) or
    // with null pointers.
    int (*call)(void *fn, uint8_t *area, bool with_area);
  } cases[] = {
      {"KSTN_RecordOpen_CallBack", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(const char *, int *, void *, void *)>(fn)(
             w ? "ch01x.i8" : nullptr, w ? reinterpret_cast<int *>(p) : nullptr,
             w ? p + 64 : nullptr, w ? p + 128 : nullptr);
       }},
      {"KSTN_RecordReadFrame_CallBack", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(int, void *, void *, void *, void *, void *)>(fn)(
             7, w ? p : nullptr, w ? p + 64 : nullptr, w ? p + 128 : nullptr,
             w ? p + 192 : nullptr, w ? p + 256 : nullptr);
       }},
      {"KSTN_RecordClose_CallBack", 0, HandleOnly},
      {"KSTN_SetRecordConfigure_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(const void *)>(fn)(w ? p : nullptr);
       }},
      {"KSTN_OpenDownLoadRecord_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(const char *, int *, uint8_t, uint8_t)>(fn)(
             w ? "ch01x.i8" : nullptr, w ? reinterpret_cast<int *>(p) : nullptr, 1, 2);
       }},
      {"KSTN_ReadDownLoadRecord_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(int, void *, int, void *, void *)>(fn)(
             7, w ? p : nullptr, 1472, w ? p + 1472 : nullptr, w ? p + 1536 : nullptr);
       }},
      {"KSTN_CloseDownLoadRecord_Callback", 0, HandleOnly},
      {"KSTN_GetVide_AudioConfig_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(int, void *)>(fn)(0, w ? p : nullptr);
       }},
      {"KSTN_SetVide_AudioConfig_Callback", 0, ResultAndRequest},
      {"KSTN_GetNetWorkConfig_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(void *)>(fn)(w ? p : nullptr);
       }},
      {"KSTN_SetNetWorkConfig_Callback", 0, ResultAndRequest},
      {"KSTN_DeviceUpDate_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         return reinterpret_cast<int (*)(int, const void *, int)>(fn)(1, w ? p : nullptr, 1000);
       }},
      {"KSTN_GetVersionFirmware_Callback", 0,
       [](void *fn, uint8_t *p, bool w) {
         char *c = reinterpret_cast<char *>(p);
         return reinterpret_cast<int (*)(char *, char *, char *, char *)>(fn)(
             w ? c : nullptr, w ? c + 64 : nullptr, w ? c + 128 : nullptr,
             w ? c + 192 : nullptr);
       }},
      {"KSTN_PTZOpen_Callback", 1, NoArguments},
      {"KSTN_PTZClose_Callback", 1, NoArguments},
      {"KSTN_RTVideoOpenEXT_Callback", 0, NoArguments},
      {"KSTN_RTVideoCloseEXT_Callback", 0, NoArguments},
      {"KSTN_AudioEncodeOpenEXT_CallBack", 0, NoArguments},
      {"KSTN_AudioEncodeCloseEXT_CallBack", 0, NoArguments},
      {"KSTN_AudioDecodeOpenEXT_CallBack", 0, NoArguments},
      {"KSTN_AudioDecodeEXT_CallBack", 0, NoArguments},
      {"KSTN_AudioDecodeCloseEXT_CallBack", 0, NoArguments},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    void *fn = dlsym(lib, c.name);
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(c.call(fn, a, false), c.fixed) << "with null pointers";
    EXPECT_EQ(c.call(fn, a, true), c.fixed);
    for (size_t i = 0; i < area.size(); ++i)
      ASSERT_EQ(area[i], 0x5A) << "wrote byte " << i;
  }

  // The recording search wants its request and its byte count; without
  // either it answers 0 at once and leaves the list alone.
  typedef int (*SearchFn)(void *, void **, int *);
  SearchFn search = reinterpret_cast<SearchFn>(dlsym(lib, "KSTN_VideoFileSearch_CallBack"));
  ASSERT_NE(search, nullptr);
  uint8_t request[80] = {0};
  void *list = &area;
  int bytes = 12345;
  EXPECT_EQ(search(nullptr, &list, &bytes), 0);
  EXPECT_EQ(list, (void *)&area);
  EXPECT_EQ(bytes, 12345);
  EXPECT_EQ(search(request, &list, nullptr), 0);
  EXPECT_EQ(list, (void *)&area);
  dlclose(lib);
}

}  // namespace
