/*
 * Returns the kernel thread id from gettid, as a 32-bit value.
 */
#include "platform/current_thread.h"

#include <unistd.h>

namespace sb::platform {

std::uint32_t CurrentThreadId() noexcept { return static_cast<std::uint32_t>(::gettid()); }

}  // namespace sb::platform
