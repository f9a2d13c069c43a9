/*
 * Implements the exception family declared in error/exceptions.h. EGeneric keeps an ordered
 * property list that is searched by ASCII-case-insensitive name, and it caches the text that
 * what() builds on demand. Each EGeneric constructor except the copy ends with CaptureDiagnostics.
 * That capture reads the process-wide operation table and first-chance flag, both held in atomics
 * and set through SetDiagnosticOperations and SetFirstChanceHandlerInstalled. It writes a dump and
 * records the stack through that table, with a TDebugHelpUse scope so that a successful load is
 * matched by one release. Subclasses only pick the properties and their order, and the throwing
 * functions construct and throw them.
 */
#include "error/exceptions.h"

#include <atomic>
#include <cstdio>
#include <system_error>

#include "platform/current_thread.h"
#include "platform/last_error.h"
#include "platform/system_message.h"

namespace {

// All members are null, so GetDiagnosticOperations can always return a reference, and every caller
// checks each member for null before calling it.
const sb::error::DiagnosticOperations kNoOperations{};
// Holds the caller's pointer, not a copy, so the installed table must stay alive until it is
// replaced or reset to null.
std::atomic<const sb::error::DiagnosticOperations*> g_operations{nullptr};
std::atomic<bool> g_firstChanceInstalled{false};

// Holds one registration of the debug-help library for a scope.
class TDebugHelpUse {
 public:
  // Counts as loaded only when LoadDebugHelp exists and returns true. A failed load leaves loaded_
  // false, so the destructor will not release what was never acquired.
  explicit TDebugHelpUse(const sb::error::DiagnosticOperations& operations) : operations_(operations) {
    loaded_ = operations.LoadDebugHelp != nullptr && operations.LoadDebugHelp();
  }
  // Copying would let two destructors release one load.
  TDebugHelpUse(const TDebugHelpUse&) = delete;
  TDebugHelpUse& operator=(const TDebugHelpUse&) = delete;
  // Releases at scope exit, after RecordStack has run in the capture functions' scopes.
  ~TDebugHelpUse() {
    if (loaded_ && operations_.ReleaseDebugHelp != nullptr) operations_.ReleaseDebugHelp();
  }
  bool Loaded() const noexcept { return loaded_; }

 private:
  // A reference to the table: the table must outlive this object, which holds within the capture
  // functions that create it as a local.
  const sb::error::DiagnosticOperations& operations_;
  bool loaded_ = false;
};

// An empty path means no dump was written, so no "MiniDump" property is added. A second capture
// replaces the existing one through SetProperty instead of adding a duplicate.
void StoreDumpPath(EGeneric& exception, const std::string& path) {
  if (!path.empty()) exception.SetProperty("MiniDump", path);
}

// Each char becomes one wchar_t value unchanged, with no multibyte decoding.
std::wstring Widen(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Appends nothing for an empty value or an empty container, which gives lines such as "B: ". Type
// codes 22 and 19 that are not containers print as decimal plus hex: 22 as signed (-2147467259
// gives "-2147467259 (0x80004005)"), 19 as unsigned (4294967295 gives "4294967295 (0xffffffff)").
// The widest result, "-2147483648 (0xffffffff)", is 24 characters and fits the 48-byte buffer.
// Every other value uses to_string, for example 1.5 gives "1.5".
void AppendPropertyText(std::string& text, const _value_t& value) {
  if (value.empty() || value.size() == 0) return;
  const std::int32_t code = value.type_code();
  if ((code == 22 || code == 19) && !value.is_container()) {
    const auto bits = static_cast<std::uint32_t>(value.to_dword());
    char buffer[48];
    if (code == 22) {
      std::snprintf(buffer, sizeof buffer, "%d (0x%x)", static_cast<int>(bits), bits);
    } else {
      std::snprintf(buffer, sizeof buffer, "%u (0x%x)", bits, bits);
    }
    text += buffer;
  } else {
    text += value.to_string();
  }
}

}  // namespace

namespace sb::error {

// Passing nullptr makes every later capture see the empty table, so nothing is recorded.
void SetDiagnosticOperations(const DiagnosticOperations* operations) noexcept { g_operations.store(operations); }

const DiagnosticOperations& GetDiagnosticOperations() noexcept {
  const DiagnosticOperations* operations = g_operations.load();
  return operations != nullptr ? *operations : kNoOperations;
}

bool IsFirstChanceHandlerInstalled() noexcept { return g_firstChanceInstalled.load(); }

void SetFirstChanceHandlerInstalled(bool installed) noexcept { g_firstChanceInstalled.store(installed); }

// Unlike CaptureDiagnostics, this does not consult the first-chance flag. It also loads the
// debug-help library before the dump, so the call order is load, dump, stack, release. The dump is
// still attempted when the load fails.
void CaptureStructuredDiagnostics(EGeneric& exception, const ExceptionPointers* pointers, std::uint32_t threadId) {
  // With both switches off it returns before touching the operations, so nothing is called.
  if (!DumpOnStructuredException && !StackOnException) return;
  const DiagnosticOperations& operations = GetDiagnosticOperations();
  const TDebugHelpUse debugHelp(operations);
  // Passes the caller's pointers and thread through unchanged (possibly null pointers), together
  // with the program's DumpFlags.
  if (DumpOnStructuredException && operations.WriteCrashDump != nullptr)
    StoreDumpPath(exception, operations.WriteCrashDump(pointers, DumpFlags, threadId));
  // The stack needs a successful load, while the dump does not.
  if (StackOnException && debugHelp.Loaded() && operations.RecordStack != nullptr) {
    // A null pointers or a null ContextRecord both fall back to walking from here, with skip 3
    // instead of 0.
    const ProcessorContext* context = pointers != nullptr ? pointers->ContextRecord : nullptr;
    operations.RecordStack(exception, context, context != nullptr ? 0 : 3);
  }
}

}  // namespace sb::error

// ---------------------------------------------------------------------------------------------
// EGeneric

EGeneric::EGeneric() { CaptureDiagnostics(); }

// EGeneric(false) builds an exception with no properties and no capture, as the structured capture
// tests use before capturing explicitly.
EGeneric::EGeneric(bool capture) {
  if (capture) CaptureDiagnostics();
}

// Copies the properties but not text_, and does not capture. Copying a thrown object therefore
// writes no second dump; the copy builds its own text on its first what().
EGeneric::EGeneric(const EGeneric& other) : std::exception(other), properties_(other.properties_) {}

// As in every property constructor, the capture runs after the given properties are stored, so
// "MiniDump", "Stack" and so on follow them.
EGeneric::EGeneric(const Property& p1) : properties_{p1} { CaptureDiagnostics(); }

EGeneric::EGeneric(const Property& p1, const Property& p2) : properties_{p1, p2} { CaptureDiagnostics(); }

EGeneric::EGeneric(const Property& p1, const Property& p2, const Property& p3) : properties_{p1, p2, p3} {
  CaptureDiagnostics();
}

EGeneric::EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4)
    : properties_{p1, p2, p3, p4} {
  CaptureDiagnostics();
}

EGeneric::EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4,
                   const Property& p5)
    : properties_{p1, p2, p3, p4, p5} {
  CaptureDiagnostics();
}

EGeneric::EGeneric(const Property& p1, const Property& p2, const Property& p3, const Property& p4,
                   const Property& p5, const Property& p6)
    : properties_{p1, p2, p3, p4, p5, p6} {
  CaptureDiagnostics();
}

// Clears the cached text so the next what() rebuilds it. This invalidates pointers returned
// earlier by this object's what(). Assignment performs no capture.
EGeneric& EGeneric::operator=(const EGeneric& other) {
  if (this != &other) {
    properties_ = other.properties_;
    text_.clear();
  }
  return *this;
}

EGeneric::~EGeneric() = default;

// Lengths must match, and only the bytes A-Z are folded to lower case, so "TEXT" equals "text"
// while non-ASCII bytes such as 0xC0 and 0xE0 compare exactly.
bool EGeneric::NamesEqual(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A linear scan returning the first match. A later property with an equal name is therefore
// unreachable by name.
std::vector<EGeneric::Property>::iterator EGeneric::Find(std::string_view name) noexcept {
  for (auto it = properties_.begin(); it != properties_.end(); ++it)
    if (NamesEqual(it->Name, name)) return it;
  return properties_.end();
}

std::vector<EGeneric::Property>::const_iterator EGeneric::Find(std::string_view name) const noexcept {
  for (auto it = properties_.begin(); it != properties_.end(); ++it)
    if (NamesEqual(it->Name, name)) return it;
  return properties_.end();
}

// Replacing keeps the property's position, and appending adds it after all existing ones.
void EGeneric::SetProperty(std::string_view name, const _value_t& value) {
  const auto it = Find(name);
  if (it != properties_.end()) {
    it->Value = value;
  } else {
    properties_.emplace_back(std::string(name), value);
  }
}

_value_t EGeneric::GetProperty(std::string_view name) const {
  const auto it = Find(name);
  return it == properties_.end() ? _value_t() : it->Value;
}

bool EGeneric::HasProperty(std::string_view name) const noexcept { return Find(name) != properties_.end(); }

// The returned reference lives in the vector, so a later append (by PropertyRef, SetProperty or a
// capture) can reallocate and invalidate it.
_value_t& EGeneric::PropertyRef(std::string_view name) {
  const auto it = Find(name);
  if (it != properties_.end()) return it->Value;
  properties_.emplace_back(std::string(name), _value_t());
  return properties_.back().Value;
}

void EGeneric::ClearProperties() noexcept { properties_.clear(); }

// Swaps only when the name is found and is not already last, so the old last property takes the
// named one's place. For example, A, Stack, B, C becomes A, C, B, Stack.
void EGeneric::MovePropertyLast(std::string_view name) noexcept {
  const auto it = Find(name);
  if (it != properties_.end() && it + 1 != properties_.end()) std::swap(*it, properties_.back());
}

// Only the first "MiniDump" is handled. A to_string failure or an empty path skips the file
// removal, but the property is erased in every case where it was found.
void EGeneric::DeleteMiniDump() noexcept {
  const auto it = Find("MiniDump");
  if (it == properties_.end()) return;
  try {
    const std::string path = it->Value.empty() ? std::string() : it->Value.to_string();
    if (!path.empty()) std::remove(path.c_str());
  } catch (...) {
    // The file is best effort; the property goes regardless.
  }
  properties_.erase(it);
}

// Writes the dump first, with null pointers and the current thread id, then records the stack.
// Each part depends on its own switch.
void EGeneric::CaptureDiagnostics(const sb::ProcessorContext* context) {
  if (!StackOnException && !DumpOnException) return;
  const sb::error::DiagnosticOperations& operations = sb::error::GetDiagnosticOperations();
  const bool firstChance = sb::error::IsFirstChanceHandlerInstalled();
  // With the first-chance handler installed, the dump is written at the throw instead.
  if (DumpOnException && !firstChance && operations.WriteCrashDump != nullptr)
    StoreDumpPath(*this, operations.WriteCrashDump(nullptr, DumpFlags, sb::platform::CurrentThreadId()));
  // With only DumpOnException set, no debug-help load happens at all.
  if (!StackOnException) return;
  // So is the stack, where it shows the throw site.
  if (context == nullptr && firstChance) return;
  // The load happens only when a stack will actually be attempted, so an early return above never
  // leaves a registration open.
  const TDebugHelpUse debugHelp(operations);
  if (debugHelp.Loaded() && operations.RecordStack != nullptr)
    operations.RecordStack(*this, context, context != nullptr ? 0 : 3);
}

// The bare-text form requires exactly one property whose name is exactly "Text", compared
// case-sensitively; "text" gets the "Name: value" form. An empty bare value gives "", and no
// properties also gives "".
std::string EGeneric::BuildText() const {
  if (properties_.size() == 1 && properties_.front().Name == "Text") {
    const _value_t& value = properties_.front().Value;
    return value.empty() ? std::string() : value.to_string();
  }
  std::string text;
  for (std::size_t i = 0; i < properties_.size(); ++i) {
    text += properties_[i].Name;
    text += ": ";
    try {
      AppendPropertyText(text, properties_[i].Value);
    } catch (const std::bad_alloc&) {
      // An allocation failure is passed on so that what() falls back to its cached text, not to a
      // partial line.
      throw;
    } catch (...) {
      text += "<?>";  // a value without a text form (cannot happen for the library's own values)
    }
    if (i + 1 != properties_.size()) text += '\n';
  }
  return text;
}

const char* EGeneric::what() const noexcept {
  // The text is rebuilt on demand and kept when unchanged, so an earlier pointer stays valid as
  // long as the properties do not change.
  try {
    std::string text = BuildText();
    // Assigns only when the text differs, so an unchanged exception keeps the same buffer and
    // earlier pointers stay valid.
    if (text != text_) text_ = std::move(text);
    return text_.c_str();
  } catch (...) {
    // Reached when BuildText throws. The previous text, if any, is returned, otherwise a fixed
    // literal, so what() still returns a usable pointer.
    return text_.empty() ? "EGeneric" : text_.c_str();
  }
}

// ---------------------------------------------------------------------------------------------
// Subclasses

ESystemException::ESystemException(std::uint32_t code)
    : EGeneric(Property("Code", static_cast<int>(code)), Property("Text", SystemErrorText(code))) {}

// The code is stored as a signed int, so 0x80004005 becomes -2147467259. "Text" is present even
// when the system has no message.
ESystemException::ESystemException(std::uint32_t code, const Property& p1)
    : EGeneric(Property("Code", static_cast<int>(code)), Property("Text", SystemErrorText(code)), p1) {}

ESystemException::ESystemException(std::uint32_t code, const Property& p1, const Property& p2)
    : EGeneric(Property("Code", static_cast<int>(code)), Property("Text", SystemErrorText(code)), p1, p2) {}

namespace {

// Gets the standard library's generic-category message, cuts it to 1023 characters and widens it
// byte by byte.
std::wstring RuntimeMessage(int number) {
  std::string message = std::error_code(number, std::generic_category()).message();
  if (message.size() > 1023) message.resize(1023);
  return Widen(message);
}

}  // namespace

ERuntimeException::ERuntimeException(int number)
    : EGeneric(Property("Code", number), Property("Text", RuntimeMessage(number))) {}

// Extra properties go between "Code" and "Text", unlike ESystemException, which puts them after
// "Text".
ERuntimeException::ERuntimeException(int number, const Property& p1)
    : EGeneric(Property("Code", number), p1, Property("Text", RuntimeMessage(number))) {}

ERuntimeException::ERuntimeException(int number, const Property& p1, const Property& p2)
    : EGeneric(Property("Code", number), p1, p2, Property("Text", RuntimeMessage(number))) {}

ELegacyException::ELegacyException(const std::string& type, const std::string& text, int code)
    : EGeneric(Property("Code", code), Property("Type", type), Property("Text", text)) {}

EBadCastException::EBadCastException(const std::string& from, const std::string& to)
    : EGeneric(Property("Text", "Bad cast"), Property("From", from), Property("To", to)) {}

EBadCastException::EBadCastException(const std::string& from, const std::string& to, const std::string& real)
    : EGeneric(Property("Text", "Bad cast"), Property("From", from), Property("To", to), Property("RealType", real)) {}

EPurecallException::EPurecallException() : EGeneric(Property("Text", "Purecall")) {}

ENotImplemented::ENotImplemented(const std::string& file, int line, const std::string& function)
    : EGeneric(Property("Text", "Not implemented"), Property("SourceFile", file), Property("SourceLine", line),
               Property("Function", function)) {}

// ---------------------------------------------------------------------------------------------
// Texts and throwing functions

std::wstring SystemErrorText(std::uint32_t code) {
  // Strips only trailing CR and LF characters; embedded line breaks stay.
  std::wstring text = sb::platform::SystemMessage(code);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n')) text.pop_back();
  return text;
}

// Reads the last-error code at the moment of the call, before the exception is built.
void ThrowLastError() { throw ESystemException(sb::platform::GetLastErrorCode()); }

void ThrowSystemError(std::uint32_t code) { throw ESystemException(code); }

void ThrowPurecall() { throw EPurecallException(); }

void ThrowLegacy(const std::string& type, const std::string& text, int code) {
  throw ELegacyException(type, text, code);
}

namespace sb {

// Returns by value. The capture runs once in this constructor, and any copy made on the way to the
// thrown object captures nothing more.
EGeneric CheckFailure(const char* condition, const char* file, int line, const char* function) {
  return EGeneric(EGeneric::Property("Text", "Condition not meet"), EGeneric::Property("Condition", condition),
                  EGeneric::Property("SourceFile", file), EGeneric::Property("SourceLine", line),
                  EGeneric::Property("SourceFunction", function));
}

// The check macros expand to a call here only when their condition is false.
void ThrowCheckFailure(const char* condition, const char* file, int line, const char* function) {
  throw CheckFailure(condition, file, line, function);
}

}  // namespace sb
