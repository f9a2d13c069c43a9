// Per-thread "last error" in the Win32 sense, on every platform.
//
// The runtime library reports failed system calls with Win32 error codes, so that a "Code"
// property means the same thing to every reader. On Windows these functions are the system's
// own GetLastError/SetLastError; elsewhere they keep a thread-local value, and a failing POSIX
// call maps its errno through Win32ErrorFromErrno() before storing it.
#pragma once

#include <cstdint>

namespace sb::platform {

// Win32 error codes used by the library.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorPathNotFound = 3;
inline constexpr std::uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidHandle = 6;
inline constexpr std::uint32_t kErrorNotEnoughMemory = 8;
inline constexpr std::uint32_t kErrorOutOfMemory = 14;
inline constexpr std::uint32_t kErrorWriteFault = 29;
inline constexpr std::uint32_t kErrorReadFault = 30;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorFileExists = 80;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorBrokenPipe = 109;
inline constexpr std::uint32_t kErrorDiskFull = 112;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorInvalidName = 123;
inline constexpr std::uint32_t kErrorModNotFound = 126;
inline constexpr std::uint32_t kErrorProcNotFound = 127;
inline constexpr std::uint32_t kErrorBusy = 170;
inline constexpr std::uint32_t kErrorAlreadyExists = 183;
inline constexpr std::uint32_t kErrorFilenameExcedRange = 206;
inline constexpr std::uint32_t kWaitTimeout = 258;
inline constexpr std::uint32_t kErrorNotOwner = 288;
inline constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;
inline constexpr std::uint32_t kErrorPossibleDeadlock = 1131;
inline constexpr std::uint32_t kErrorTimeout = 1460;

std::uint32_t GetLastErrorCode() noexcept;
void SetLastErrorCode(std::uint32_t code) noexcept;

// Maps a POSIX errno value to the Win32 code with the same meaning; unknown values map to
// ERROR_GEN_FAILURE (31). `timeout_code` is what ETIMEDOUT becomes: WAIT_TIMEOUT (258) for a
// wait that ran out, ERROR_TIMEOUT (1460) for an operation that did.
std::uint32_t Win32ErrorFromErrno(int err, std::uint32_t timeout_code = kWaitTimeout) noexcept;

// Stores Win32ErrorFromErrno(err) as the calling thread's last error.
void SetLastErrorFromErrno(int err) noexcept;

}  // namespace sb::platform
