/*
 * Looks up the message for a Win32 code or an HRESULT in a constant table sorted by code, and
 * appends the "\r\n" that the Windows message table carries. A Win32-facility HRESULT is first
 * reduced to its low word, so 0x80070005 finds entry 5 and gives "Access is denied.\r\n". A code
 * that is not in the table gives an empty string. The compile-time check below the table is what
 * lets the lookup use a binary search.
 */
#include "platform/system_message.h"

#include <algorithm>
#include <array>
#include <utility>

namespace sb::platform {
namespace {

// One table row: a code and its message without the trailing line break, which SystemMessage adds.
struct Entry {
  std::uint32_t code;
  const wchar_t* text;
};

// Sorted by code.
constexpr std::array kMessages{
    Entry{0, L"The operation completed successfully."},
    Entry{1, L"Incorrect function."},
    Entry{2, L"The system cannot find the file specified."},
    Entry{3, L"The system cannot find the path specified."},
    Entry{4, L"The system cannot open the file."},
    Entry{5, L"Access is denied."},
    Entry{6, L"The handle is invalid."},
    Entry{8, L"Not enough memory resources are available to process this command."},
    Entry{14, L"Not enough memory resources are available to complete this operation."},
    Entry{29, L"The system cannot write to the specified device."},
    Entry{30, L"The system cannot read from the specified device."},
    Entry{31, L"A device attached to the system is not functioning."},
    Entry{32, L"The process cannot access the file because it is being used by another process."},
    Entry{50, L"The request is not supported."},
    Entry{80, L"The file exists."},
    Entry{87, L"The parameter is incorrect."},
    Entry{109, L"The pipe has been ended."},
    Entry{112, L"There is not enough space on the disk."},
    Entry{122, L"The data area passed to a system call is too small."},
    Entry{123, L"The filename, directory name, or volume label syntax is incorrect."},
    Entry{126, L"The specified module could not be found."},
    Entry{127, L"The specified procedure could not be found."},
    Entry{170, L"The requested resource is in use."},
    Entry{183, L"Cannot create a file when that file already exists."},
    Entry{206, L"The filename or extension is too long."},
    Entry{258, L"The wait operation timed out."},
    Entry{288, L"Attempt to release mutex not owned by caller."},
    Entry{1113, L"No mapping for the Unicode character exists in the target multi-byte code page."},
    Entry{1131, L"A potential deadlock condition has been detected."},
    Entry{1460, L"This operation returned because the timeout period expired."},
    Entry{0x80004001, L"Not implemented"},
    Entry{0x80004002, L"No such interface supported"},
    Entry{0x80004003, L"Invalid pointer"},
    Entry{0x80004004, L"Operation aborted"},
    Entry{0x80004005, L"Unspecified error"},
    Entry{0x8000FFFF, L"Catastrophic failure"},
    Entry{0x80010106, L"Cannot change thread mode after it is set."},
    Entry{0x80040110, L"Class does not support aggregation (or class object is remote)"},
    Entry{0x80040111, L"ClassFactory cannot supply requested class"},
    Entry{0x80040154, L"Class not registered"},
    Entry{0x800401E4, L"Invalid syntax"},
    Entry{0x800401F0, L"CoInitialize has not been called."},
    Entry{0x800401F3, L"Invalid class string"},
    Entry{0x800401F5, L"Application not found"},
    Entry{0x800401F9, L"Error in the DLL"},
};

// std::lower_bound needs ascending codes, so an entry inserted out of order stops the build. Equal
// codes still pass this check, and the lookup would then return the first of them.
static_assert(std::is_sorted(kMessages.begin(), kMessages.end(),
                             [](const Entry& a, const Entry& b) { return a.code < b.code; }));

}  // namespace

std::wstring SystemMessage(std::uint32_t code) {
  // HRESULT_FROM_WIN32 codes carry a Win32 code in their low word.
  if ((code & 0xFFFF0000u) == 0x80070000u) code &= 0xFFFFu;
  // The comparator takes a bare code as its second argument, so it can search by code without
  // building an Entry; it returns the first entry whose code is not below `code`.
  const auto it = std::lower_bound(kMessages.begin(), kMessages.end(), code,
                                   [](const Entry& e, std::uint32_t c) { return e.code < c; });
  // For code 7, the search stops at entry 8, and the code mismatch makes the result empty rather
  // than the message of a neighbouring code.
  if (it == kMessages.end() || it->code != code) return {};
  return std::wstring(it->text) + L"\r\n";
}

}  // namespace sb::platform
