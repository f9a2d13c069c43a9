// The line protocol pinentry programs speak (GnuPG's Assuan): one command per line from the
// client, answered by lines starting with "OK", "ERR <code> <text>", "D <data>", "S <status>",
// "# <comment>" or "INQUIRE <keyword>". Arguments and data travel percent-escaped: '%', CR, LF
// (and here every other control byte) as %XX. A line holds at most kMaxLine bytes before its
// line feed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/consent/secret.h"

namespace sb::consent::assuan {

inline constexpr std::size_t kMaxLine = 1000;

// Error codes of the GnuPG error library that pinentry answers with (the low 16 bits of the
// number after "ERR").
inline constexpr std::uint32_t kErrorTimeout = 62;
inline constexpr std::uint32_t kErrorCanceled = 99;
inline constexpr std::uint32_t kErrorNotConfirmed = 114;
// System errors carry 0x8000 and the library's number of the errno: ENOTTY ("Inappropriate ioctl
// for device") and ENXIO ("No such device or address") are what a terminal pinentry answers when
// it has no terminal to draw on.
inline constexpr std::uint32_t kErrorNoTty = 0x8000 | 102;
inline constexpr std::uint32_t kErrorNoDevice = 0x8000 | 104;

inline bool MeansNoTerminal(std::uint32_t code) { return code == kErrorNoTty || code == kErrorNoDevice; }

std::string Escape(std::string_view text);

// Decodes %XX escapes. False for a malformed escape (then `out` holds what came before it).
bool Unescape(std::string_view text, std::string& out);
bool Unescape(std::string_view text, SecretText& out);

struct Response {
  enum class Kind { kOk, kError, kData, kStatus, kComment, kInquire, kUnknown };
  Kind kind = Kind::kUnknown;
  std::string_view rest;  // what follows the keyword and one blank
  std::uint32_t code = 0;  // kError: the code without its source
};

Response ParseResponse(std::string_view line);

// One command line (without its line feed): the keyword and the escaped argument, if any.
// Empty when it would pass kMaxLine.
std::string Command(std::string_view keyword, std::string_view argument = {});

}  // namespace sb::consent::assuan
