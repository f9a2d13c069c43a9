// The runtime library's exception family.
//
// Every failure the library reports is thrown as an EGeneric or one of its subclasses. An EGeneric
// carries an ordered list of named properties whose values are _value_t; the class says what kind
// of failure it is, the properties carry the details ("Code", "Text", "SourceFile", ...). Property
// names compare equal regardless of ASCII letter case; duplicates are possible (constructors append
// without looking) and lookups find the first.
//
// what() gives the text of the exception: the bare text form of the value when the only property
// is named exactly "Text"; otherwise one line per property, "Name: value", with 32-bit integers as
// "5 (0x5)" and empty values as the name and ": " alone, lines joined by "\n" with no trailing
// line break. Each exception keeps its own text, built on demand, so a text stays valid while its
// exception lives (until its properties change) whatever other threads do; what() never throws.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/diagnostics.h"
#include "value/value.h"

// One named property of an exception.
struct EGenericProperty {
  EGenericProperty(std::string name, _value_t value) : Name(std::move(name)), Value(std::move(value)) {}

  std::string Name;
  _value_t Value;
};

class EGeneric : public std::exception {
 public:
  using Property = EGenericProperty;

  // Each constructor but the copy ends with the diagnostic capture (error/diagnostics.h).
  EGeneric();
  explicit EGeneric(bool capture);
  EGeneric(const EGeneric& other);
  explicit EGeneric(const Property& p1);
  EGeneric(const Property& p1, const Property& p2);
  EGeneric(const Property& p1, const Property& p2, const Property& p3);
  EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4);
  EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4, const Property& p5);
  EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4, const Property& p5,
           const Property& p6);
  EGeneric& operator=(const EGeneric& other);
  ~EGeneric() override;

  const char* what() const noexcept override;

  // Replaces the value of the first property of that name, or appends a new property.
  void SetProperty(std::string_view name, const _value_t& value);
  // The value of the first property of that name; the empty value when there is none.
  _value_t GetProperty(std::string_view name) const;
  bool HasProperty(std::string_view name) const noexcept;
  // The value slot of the first property of that name, appending an empty one when there is none.
  _value_t& PropertyRef(std::string_view name);
  void ClearProperties() noexcept;
  // Exchanges the named property with the last one (nothing else moves).
  void MovePropertyLast(std::string_view name) noexcept;
  // Deletes the file named by "MiniDump" (errors ignored) and removes that property.
  void DeleteMiniDump() noexcept;

  const std::vector<Property>& Properties() const noexcept { return properties_; }

  // The diagnostic capture (error/diagnostics.h): with DumpOnException a dump ("MiniDump"), unless
  // the first-chance handler is installed; with StackOnException the stack ("ModuleName",
  // "AddressName", "Stack") from `context`, the processor context of a throw, or from the calling
  // point when `context` is null and the first-chance handler is not installed.
  void CaptureDiagnostics(const sb::ProcessorContext* context = nullptr);

  // ASCII-case-insensitive name comparison used by every lookup.
  static bool NamesEqual(std::string_view a, std::string_view b) noexcept;

 protected:
  void AppendProperty(const Property& property) { properties_.push_back(property); }

 private:
  std::vector<Property>::iterator Find(std::string_view name) noexcept;
  std::vector<Property>::const_iterator Find(std::string_view name) const noexcept;
  std::string BuildText() const;

  std::vector<Property> properties_;
  mutable std::string text_;
};

// A failed Win32 call: "Code" = the code (signed 32-bit), "Text" = SystemErrorText(code) (wide,
// present even when empty), then any extra properties.
class ESystemException : public EGeneric {
 public:
  explicit ESystemException(std::uint32_t code);
  ESystemException(std::uint32_t code, const Property& p1);
  ESystemException(std::uint32_t code, const Property& p1, const Property& p2);
  ESystemException(const ESystemException&) = default;
};

// A C run-time error number: "Code", any extra properties, then "Text" = the run-time library's
// message for the number (wide).
class ERuntimeException : public EGeneric {
 public:
  explicit ERuntimeException(int number);
  ERuntimeException(int number, const Property& p1);
  ERuntimeException(int number, const Property& p1, const Property& p2);
  ERuntimeException(const ERuntimeException&) = default;
};

// An error described by a type text, a message text and a number: "Code", "Type", "Text".
class ELegacyException : public EGeneric {
 public:
  ELegacyException(const std::string& type, const std::string& text, int code);
  ELegacyException(const ELegacyException&) = default;
};

// A processor fault or other structured exception turned into a thrown object
// (error/se_translator.h). Properties, in this order:
//  - "Text": the text of the code ("Access Violation (write to 0x10)", "Divide by Zero", ...),
//    absent for a code without a text;
//  - "Code": the exception code (signed 32-bit);
//  - "Address": the exception record's address;
//  - "Parameter0", "Parameter1", ...: the record's parameters, one each (the name's last
//    character is '0' plus the index);
//  - with the diagnostic switches on: "MiniDump", "ModuleName", "AddressName" and "Stack", with
//    "Stack" last.
// "Address" and the parameters are addresses or address-sized values: signed 32-bit integers in a
// 32-bit program, signed 64-bit integers in a 64-bit one, so that no address is cut short.
class EStructuredException : public EGeneric {
 public:
  // No properties and no capture.
  EStructuredException();
  EStructuredException(std::uint32_t code, const sb::ExceptionPointers* pointers);
  EStructuredException(const EStructuredException&) = default;

 protected:
  // `threadId` is the thread on which the exception occurred, named in a crash dump.
  EStructuredException(std::uint32_t code, const sb::ExceptionPointers* pointers, std::uint32_t threadId);
};

// A stack overflow (code 0xC00000FD), built on a thread with stack to spare (error/se_translator.h).
class EStackOverflowException : public EStructuredException {
 public:
  EStackOverflowException();
  // `threadId`: the overflowing thread.
  EStackOverflowException(const sb::ExceptionPointers* pointers, std::uint32_t threadId);
  EStackOverflowException(const EStackOverflowException&) = default;
};

// The text of a structured exception code ("Access Violation (read from 0x0)", "FPU Error", ...);
// empty for a code without one. `record` (may be null) gives the access violation's parameters.
std::string StructuredExceptionText(std::uint32_t code, const sb::ExceptionRecord* record);

// The request to a thread to end its work, as a thrown object. The first-chance handler leaves it
// alone, as it does structured exceptions.
class EThreadInterrupt : public EGeneric {
 public:
  using EGeneric::EGeneric;
  EThreadInterrupt(const EThreadInterrupt&) = default;
};

// A _value_t conversion that is not possible: "Text" = "Bad cast", "From", "To"[, "RealType"].
class EBadCastException : public EGeneric {
 public:
  EBadCastException(const std::string& from, const std::string& to);
  EBadCastException(const std::string& from, const std::string& to, const std::string& real);
  EBadCastException(const EBadCastException&) = default;
};

// A call of a pure virtual function: "Text" = "Purecall".
class EPurecallException : public EGeneric {
 public:
  EPurecallException();
  EPurecallException(const EPurecallException&) = default;
};

// An operation a class does not support: "Text" = "Not implemented", "SourceFile", "SourceLine",
// "Function".
class ENotImplemented : public EGeneric {
 public:
  ENotImplemented(const std::string& file, int line, const std::string& function);
  ENotImplemented(const ENotImplemented&) = default;
};

// The system message for a Win32 error code without trailing line breaks; empty when none.
std::wstring SystemErrorText(std::uint32_t code);

// Throwing functions.
[[noreturn]] void ThrowLastError();
[[noreturn]] void ThrowSystemError(std::uint32_t code);
[[noreturn]] void ThrowPurecall();
[[noreturn]] void ThrowLegacy(const std::string& type, const std::string& text, int code);

namespace sb {
// The failed-check EGeneric: "Text" = "Condition not meet", "Condition", "SourceFile",
// "SourceLine", "SourceFunction", in that order.
[[nodiscard]] EGeneric CheckFailure(const char* condition, const char* file, int line, const char* function);
[[noreturn]] void ThrowCheckFailure(const char* condition, const char* file, int line, const char* function);
}  // namespace sb

// Throws the failed-check EGeneric when `condition` is false. SB_CHECK_AT names the source file
// and qualified function explicitly; SB_CHECK uses the compiler's file and function names.
#define SB_CHECK_AT(condition, file, function) \
  ((condition) ? void(0) : ::sb::ThrowCheckFailure(#condition, file, __LINE__, function))
#define SB_CHECK(condition) SB_CHECK_AT(condition, __FILE__, __func__)

// Throws ENotImplemented for the calling site.
#define SB_NOT_IMPLEMENTED(function) throw ENotImplemented(__FILE__, __LINE__, function)
