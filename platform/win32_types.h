// The basic Win32 types, with the system's names, for code shared by every platform.
//
// On Windows they are the system's own (<windows.h>). Elsewhere this header declares them with
// the same sizes; the COM types (com/posix/com_types.h) and the Win32-shaped time functions
// (platform/win_time.h) build on them.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using USHORT = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using ULONG_PTR = std::uintptr_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using UINT = unsigned int;
using INT = int;
using BOOL = int;
// An OLE Automation date: days since 30 December 1899, the fraction is the time of day.
using DATE = double;
#endif
