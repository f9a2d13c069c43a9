/*
 * Returns the Windows thread id of the calling thread unchanged.
 */
#include "platform/current_thread.h"

#include <windows.h>

namespace sb::platform {

std::uint32_t CurrentThreadId() noexcept { return ::GetCurrentThreadId(); }

}  // namespace sb::platform
