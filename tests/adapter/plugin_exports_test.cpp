// The dynamic symbols of the built plug-ins: each deliverable exports exactly
// the names of its resolved export list (the common list with the
// deliverable's own difference), nothing missing and nothing extra. The
// dynamic symbol table is read from the file itself, so the check needs no
// tool of the build machine and runs the same on the target under the
// emulator; each listed name is also looked up through dlopen and dlsym.
//
// The sanitizer builds are checked as strictly as the plain one: their
// runtimes live in the executable or in shared runtime libraries of their
// own, and whatever the instrumentation defines inside the plug-in is made
// local by the version script like any other unlisted name.

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// One defined, visible symbol of a dynamic symbol table.
struct DynSymbol {
  unsigned type;  // STT_*
  uint64_t size;
};

template <typename Ehdr, typename Shdr, typename Sym>
bool ReadDynamicExports(const std::vector<uint8_t> &f, std::map<std::string, DynSymbol> *out) {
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
      (*out)[std::string(name, strnlen(name, str.sh_size - sym.st_name))] =
          DynSymbol{sym.st_info & 0xFu, (uint64_t)sym.st_size};
    }
  }
  return found;
}

bool DynamicExports(const std::string &path, std::map<std::string, DynSymbol> *out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (f.size() < EI_NIDENT || memcmp(f.data(), ELFMAG, SELFMAG) != 0) return false;
  if (f[EI_CLASS] == ELFCLASS32) return ReadDynamicExports<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(f, out);
  if (f[EI_CLASS] == ELFCLASS64) return ReadDynamicExports<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(f, out);
  return false;
}

// The resolved export list of a deliverable, as the build generated it: one
// name per line.
std::set<std::string> ReadList(const std::string &path) {
  std::ifstream in(path);
  std::set<std::string> names;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) names.insert(line);
  return names;
}

struct Deliverable {
  const char *name;
  const char *path;
  const char *list;
};

void PrintTo(const Deliverable &d, std::ostream *os) { *os << d.name; }

class PluginExportsTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    list_ = ReadList(GetParam().list);
    // The deliverables' lists hold the host's entry point; an empty or
    // unreadable list would make every comparison below vacuous.
    ASSERT_EQ(list_.count("pemo_HostMgr_GetSupportFunctions"), 1u)
        << "cannot read the export list " << GetParam().list;
  }
  std::set<std::string> list_;
};

TEST_P(PluginExportsTest, ExportsExactlyItsList) {
  std::map<std::string, DynSymbol> exported;
  ASSERT_TRUE(DynamicExports(GetParam().path, &exported))
      << "cannot read the dynamic symbols of " << GetParam().path;
  for (const std::string &name : list_)
    EXPECT_EQ(exported.count(name), 1u)
        << name << " is listed but not exported (missing, not C linkage, or not QM_EXPORT)";
  for (const auto &e : exported)
    EXPECT_EQ(list_.count(e.first), 1u)
        << e.first << (e.first.compare(0, 2, "_Z") == 0 ? " (a C++ name)" : "")
        << " leaves the plug-in but is not listed";

  // The base64 alphabet leaves as what it is, a table of 64 bytes.
  if (list_.count("base64_code")) {
    auto it = exported.find("base64_code");
    ASSERT_NE(it, exported.end());
    EXPECT_EQ(it->second.type, (unsigned)STT_OBJECT);
    EXPECT_EQ(it->second.size, 64u);
  }
}

TEST_P(PluginExportsTest, EveryListedNameIsThePluginsOwn) {
  char real[PATH_MAX];
  ASSERT_NE(realpath(GetParam().path, real), nullptr);
  void *lib = dlopen(GetParam().path, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const std::string &name : list_) {
    void *p = dlsym(lib, name.c_str());
    EXPECT_NE(p, nullptr) << name << " cannot be looked up";
    if (!p) continue;
    // Found in the plug-in itself, not in a library it depends on.
    Dl_info info;
    char where[PATH_MAX];
    ASSERT_NE(dladdr(p, &info), 0) << name;
    ASSERT_NE(info.dli_fname, nullptr) << name;
    EXPECT_TRUE(realpath(info.dli_fname, where) && strcmp(where, real) == 0)
        << name << " resolves in " << info.dli_fname;
  }
  if (list_.count("base64_code")) {
    const char *table = static_cast<const char *>(dlsym(lib, "base64_code"));
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(std::string(table, 64),
              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
  }
  // The adapter object exists from the moment the plug-in is loaded.
  typedef void *(*GetObjectFn)();
  GetObjectFn get_object = reinterpret_cast<GetObjectFn>(dlsym(lib, "GetKestrinObject"));
  ASSERT_NE(get_object, nullptr);
  EXPECT_NE(get_object(), nullptr);
  dlclose(lib);
}

INSTANTIATE_TEST_SUITE_P(
    Deliverables, PluginExportsTest,
    ::testing::Values(Deliverable{"main", P2P_PLUGIN_PATH, P2P_PLUGIN_EXPORTS},
                      Deliverable{"reduced", P2P_PLUGIN_REDUCED_PATH, P2P_PLUGIN_REDUCED_EXPORTS}),
    [](const ::testing::TestParamInfo<Deliverable> &info) { return std::string(info.param.name); });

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
