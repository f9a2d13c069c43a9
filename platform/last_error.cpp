/*
 * Translates POSIX errno values into the Win32 codes of last_error.h, and stores a translated code
 * as the calling thread's last error through SetLastErrorCode.
 */
#include "platform/last_error.h"

#include <cerrno>

namespace sb::platform {

std::uint32_t Win32ErrorFromErrno(int err, std::uint32_t timeout_code) noexcept {
  switch (err) {
    case 0: return kErrorSuccess;
    case EPERM: return kErrorNotOwner;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    // Both the per-process and the system-wide descriptor limits give the same code.
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case EACCES:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EIO: return kErrorWriteFault;
    case ENOSYS:
    case ENOTSUP: return kErrorNotSupported;
    case EEXIST: return kErrorFileExists;
    case EINVAL: return kErrorInvalidParameter;
    case EPIPE: return kErrorBrokenPipe;
    case ENOSPC: return kErrorDiskFull;
    case ERANGE: return kErrorInsufficientBuffer;
    case ENAMETOOLONG: return kErrorFilenameExcedRange;
    case EBUSY: return kErrorBusy;
    case EDEADLK: return kErrorPossibleDeadlock;
    case EILSEQ: return kErrorNoUnicodeTranslation;
    // The caller chooses the result; by default it is kWaitTimeout (258).
    case ETIMEDOUT: return timeout_code;
    default: return 31;  // ERROR_GEN_FAILURE
  }
}

// This uses the default timeout code, so ETIMEDOUT is stored as 258.
void SetLastErrorFromErrno(int err) noexcept { SetLastErrorCode(Win32ErrorFromErrno(err)); }

}  // namespace sb::platform
