#include "core/kstn_destroyflag.h"

#include <atomic>

namespace {

// Constant-initialised and trivially destructible: a thread that still reads
// it while the process exits never sees a destroyed object.
std::atomic<int> g_destroy{0};

}  // namespace

QM_EXTERN_C_BEGIN

int getdestroystatue(void) { return g_destroy.load(std::memory_order_acquire) != 0 ? 1 : 0; }

void kstn_set_destroyflag(int value) {
  g_destroy.store(value ? 1 : 0, std::memory_order_release);
}

QM_EXTERN_C_END
