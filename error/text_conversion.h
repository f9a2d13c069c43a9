// WideToMultiByte and MultiByteToWide: conversion between UTF-16 text and the multibyte text of a
// Windows code page, as the runtime library and the host use it. They are the platform's
// conversions (platform/text_conversion.h: lengths, substitution and the supported code pages are
// described there) that throw ESystemException with ERROR_INVALID_PARAMETER (87) for a code page
// they do not know; empty input gives empty output without looking at the code page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text_conversion.h"

using sb::platform::kCodePageAnsi;
using sb::platform::kCodePageOem;
using sb::platform::kCodePageUtf8;

std::string WideToMultiByte(std::wstring_view text, std::uint32_t code_page);
std::wstring MultiByteToWide(std::string_view bytes, std::uint32_t code_page);
