/*
 * Keeps the last error in a thread_local variable, so each thread starts at kErrorSuccess and sees
 * only its own settings.
 */
#include "platform/last_error.h"


namespace sb::platform {
namespace {
thread_local std::uint32_t g_last_error = kErrorSuccess;
}  // namespace

std::uint32_t GetLastErrorCode() noexcept { return g_last_error; }

void SetLastErrorCode(std::uint32_t code) noexcept { g_last_error = code; }

}  // namespace sb::platform
