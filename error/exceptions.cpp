#include "error/exceptions.h"
#include "platform/last_error.h"
ESystemException::ESystemException(std::uint32_t code) : code_(code) { text_ = "Code: " + std::to_string(static_cast<std::int32_t>(code)); }
void ThrowLastError() { throw ESystemException(sb::platform::GetLastErrorCode()); }
