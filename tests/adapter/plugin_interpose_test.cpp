// A host that defines a function of the same name as one the plug-in exports
// does not replace the plug-in's own: the plug-in's calls stay inside it.
#include <dlfcn.h>
#include <gtest/gtest.h>

// The host's own function of that name, visible to the dynamic linker
// (the test is linked with its symbols exported). Were the plug-in bound to
// it, every host data channel call would see a core that is stopping.
extern "C" __attribute__((visibility("default"))) int getdestroystatue(void) { return 1; }

namespace {

TEST(PluginBinding, OwnCallsAreNotTakenOverByTheHost) {
  ASSERT_EQ(getdestroystatue(), 1);
  void *lib = dlopen(P2P_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  using ReadFn = int (*)(int, void *, int, int);
  ReadFn read = reinterpret_cast<ReadFn>(dlsym(lib, "kstn_ses_read"));
  using FlagFn = int (*)(void);
  FlagFn flag = reinterpret_cast<FlagFn>(dlsym(lib, "getdestroystatue"));
  ASSERT_NE(read, nullptr);
  ASSERT_NE(flag, nullptr);
  EXPECT_EQ(flag(), 0) << "the plug-in's own flag: no core was ever stopped";
  // A null buffer is refused by the argument check (-264), which comes after
  // the destroy flag's (-516).
  EXPECT_EQ(read(1, nullptr, 0, 0), -264);
  dlclose(lib);
}

}  // namespace
