/*
 * Counts living objects and server locks in atomics, so any thread may change them; the module may
 * unload only while both are zero.
 */
#include <atomic>

#include "com/server/object.h"

namespace sb::com {
namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

}  // namespace

void ObjectMade() noexcept { ++g_objects; }
void ObjectGone() noexcept { --g_objects; }

void LockModule(bool lock) noexcept {
  if (lock) {
    ++g_locks;
  } else {
    --g_locks;
  }
}

bool ModuleCanUnload() noexcept { return g_objects.load() == 0 && g_locks.load() == 0; }

}  // namespace sb::com
