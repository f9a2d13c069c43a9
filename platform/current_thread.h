// The number by which the system names the calling thread: the thread id of Windows, the kernel
// thread id on Linux (the number tools such as a debugger or /proc show).
#pragma once

#include <cstdint>

namespace sb::platform {

std::uint32_t CurrentThreadId() noexcept;

}  // namespace sb::platform
