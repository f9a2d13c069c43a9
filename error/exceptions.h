// Minimal stand-in for the exception family so that platform/ builds; the full family replaces these files.
#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
class EGeneric : public std::exception { public: const char* what() const noexcept override { return text_.c_str(); } protected: std::string text_; };
class ESystemException : public EGeneric { public: explicit ESystemException(std::uint32_t code); std::uint32_t code_; };
[[noreturn]] void ThrowLastError();
