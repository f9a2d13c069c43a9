// The parts of the symbolizer that do not depend on the platform's library.
#include "diag/debug_help.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>

#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {

namespace {

// The loader's state: the two counters are read without the lock, the cache only under it.
struct TLoader {
  // Users counts the registrations. Loaded is true from a successful open until the last release.
  std::atomic<std::int32_t> Users{0};
  std::atomic<bool> Loaded{false};
  detail::TRangeCache Cache SB_GUARDED_BY(DebugHelpLock());
};

TLoader& Loader() {
  static TLoader loader;
  return loader;
}

}  // namespace

bool LoadDebugHelp() {
  TLoader& s = Loader();
  TScopedLock lock(DebugHelpLock());
  // Only the first registration opens the library. Later ones answer true at once, since the first
  // one stayed counted only if it succeeded.
  if (s.Users.fetch_add(1) + 1 != 1) return true;
  if (!detail::OpenDebugHelp()) {
    // The count is undone so that a later LoadDebugHelp tries to open the library again.
    s.Users.fetch_sub(1);
    return false;
  }
  s.Loaded.store(true);
  return true;
}

void ReleaseDebugHelp() {
  TLoader& s = Loader();
  TScopedLock lock(DebugHelpLock());
  // This keeps an unmatched release from driving the count below zero.
  if (s.Users.load() <= 0) return;  // more releases than loads: nothing is registered
  if (s.Users.fetch_sub(1) - 1 != 0 || !s.Loaded.load()) return;
  detail::CloseDebugHelp();
  // The cached ranges describe the closed library's module list, so they go with it.
  s.Cache.Clear();
  s.Loaded.store(false);
}

TDebugHelpState DebugHelpState() {
  TLoader& s = Loader();
  TScopedLock lock(DebugHelpLock());
  return {s.Users.load(), s.Loaded.load(), s.Cache.Size()};
}

bool EnsureModuleKnown(std::uintptr_t address) {
  TLoader& s = Loader();
  // This check runs without the lock so that calls while unloaded return early. Loaded is checked
  // again under the lock because a release may have come in between.
  if (!s.Loaded.load()) return false;
  try {
    TScopedLock lock(DebugHelpLock(), detail::LookupTimeoutMs());
    if (!s.Loaded.load() || !detail::DebugHelpReady()) return false;
    // Any cached range that overlaps the 4 bytes at address answers true without asking the
    // library again.
    if (s.Cache.Overlaps(address, 4)) return true;
    std::uintptr_t start = 0;
    std::uintptr_t size = 0;
    if (detail::FindModuleRange(address, start, size)) {
      s.Cache.Insert(start, size);
      return true;
    }
    // A failed probe is cached as a 4-byte range, so the same address is not looked up again.
    s.Cache.Insert(address, 4);
    return false;
  } catch (...) {
    // This also catches a lock that was not obtained within LookupTimeoutMs.
    return false;
  }
}

std::uintptr_t DescribeLocalFrameBase = 0;

std::string& DescribedLocals() {
  static std::string text;
  return text;
}

const char* BasicTypeWord(std::uint32_t basicType) noexcept {
  switch (basicType) {
    case 1: return "void";
    case 2: return "char";
    case 3: return "wchar";
    case 6: return "int";
    case 7: return "unsigned int";
    case 8: return "float";
    case 9: return "BCD";
    case 10: return "bool";
    case 13: return "long";
    case 14: return "unsigned long";
    case 25: return "currency";
    case 26: return "DATE";
    case 27: return "VARIANT";
    case 28: return "complex";
    case 29: return "bit";
    case 30: return "BSTR";
    case 31: return "HRESULT";
    default: return "<unknown>";
  }
}

bool DescribeLocal(const TLocalSymbol& symbol) {
  if (symbol.Size != 4) return true;
  std::uint32_t value = 0;
  if (symbol.FrameRelative && DescribeLocalFrameBase != 0) {
    const auto* word = reinterpret_cast<const std::uint32_t*>(
        DescribeLocalFrameBase + static_cast<std::uintptr_t>(symbol.Offset));
    value = *word;
  }
  const std::string type = symbol.BasicType != 0 ? BasicTypeWord(symbol.BasicType) : symbol.TypeName;
  char buffer[64];
  // An int named count holding 42 gives "    int count=0x2a (42)\n".
  std::string line = "    " + type + " " + symbol.Name;
  std::snprintf(buffer, sizeof buffer, "=0x%x (", value);
  line += buffer;
  if (type.rfind("SmartPtr<", 0) != 0) {
    std::snprintf(buffer, sizeof buffer, "%u", value);
    line += buffer;
  }
  line += ")\n";
  DescribedLocals() += line;
  return true;
}

std::string AddressName(std::uintptr_t address) {
  // The line is looked up before the symbol name. ComposeAddressName then shortens only the symbol
  // part.
  const std::string line = SourceLineOf(address);
  return detail::ComposeAddressName(SymbolNameOf(address), line);
}

namespace detail {

bool DebugHelpLoaded() noexcept { return Loader().Loaded.load(); }

namespace {
// The value is atomic so that a test can change the bound while other threads take the lock.
std::atomic<std::uint32_t> g_lookupTimeoutMs{kLookupTimeoutMs};
}  // namespace

std::uint32_t LookupTimeoutMs() noexcept { return g_lookupTimeoutMs.load(); }

void SetLookupTimeoutMs(std::uint32_t timeoutMs) noexcept { g_lookupTimeoutMs.store(timeoutMs); }

bool ResolveFunctions(std::span<const TFunctionEntry> entries, void* table, void* library,
                      void* (*resolve)(void* library, const char* name)) {
  for (const TFunctionEntry& entry : entries) {
    void* function = resolve(library, entry.Name);
    if (function == nullptr && entry.Required) return false;
    // The pointer is copied byte by byte to its offset in the table. A missing optional entry is
    // stored as null. A missing required entry stops the loop and leaves later fields unwritten.
    std::memcpy(static_cast<char*>(table) + entry.Offset, &function, sizeof function);
  }
  return true;
}

std::string ShortenSymbolText(const std::string& text) {
  if (text.size() <= 80) return text;
  // A 100-character text becomes its first 40 characters, "..", and its last 40, which is 82
  // characters in all.
  return text.substr(0, 40) + ".." + text.substr(text.size() - 40);
}

std::string ComposeAddressName(const std::string& symbol, const std::string& line) {
  if (line.empty()) return symbol;
  return ShortenSymbolText(symbol) + "[" + line + "]";
}

std::string CleanSymbolName(const char* raw) {
  std::string name = raw;
  // An '@' in first position is kept, so only a suffix after a name is removed.
  if (const auto at = name.find('@'); at != std::string::npos && at > 0) name.erase(at);
  if (name.rfind("_Z", 0) == 0) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // When demangling fails, the mangled text is kept.
    if (status == 0 && demangled != nullptr) name = demangled;
    std::free(demangled);
  }
  return StripParameterList(name);
}

std::string StripParameterList(const std::string& name) {
  std::string text = name;
  std::string suffix;
  // The clone suffix is set aside only when the name ends in ']'. It is put back after the
  // parameter list is removed.
  if (const auto clone = text.find(" [clone "); clone != std::string::npos && !text.empty() && text.back() == ']') {
    suffix = text.substr(clone);
    text.erase(clone);
  }
  // Trailing qualifiers of a member function: " const", " volatile", " &", " &&", " noexcept".
  for (bool again = true; again;) {
    again = false;
    // " &&" comes before " &" so that it is removed whole. The outer loop repeats until no
    // qualifier matches, so "f() const &" loses both.
    for (const char* qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
      const std::string q = qualifier;
      if (text.size() > q.size() && text.compare(text.size() - q.size(), q.size(), q) == 0) {
        text.erase(text.size() - q.size());
        again = true;
      }
    }
  }
  // A name that does not end in ')' after the qualifiers are removed is returned exactly as given,
  // qualifiers included.
  if (text.empty() || text.back() != ')') return name;
  int depth = 0;
  // The scan matches parentheses from the end, so "f(std::function<void(int)>)" becomes "f". An
  // unbalanced or leading '(' keeps the original name.
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == ')') {
      ++depth;
    } else if (text[i] == '(') {
      if (--depth == 0) {
        if (i == 0) return name;
        return text.substr(0, i) + suffix;
      }
    }
  }
  return name;
}

std::string ModuleNameFromPath(const std::string& path) {
  std::string name = path;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    // Pseudo-files of the kernel such as "[vdso: 1234]" or "[vdso]".
    name = name.substr(1, name.size() - 2);
    if (const auto colon = name.find(':'); colon != std::string::npos) name.erase(colon);
    return name;
  }
  if (const std::string deleted = " (deleted)";
      name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.erase(name.size() - deleted.size());
  if (const auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  for (std::size_t at = name.find(".so"); at != std::string::npos; at = name.find(".so", at + 1)) {
    const std::size_t after = at + 3;
    // ".so" counts only at the end or before a version dot, and not at the start. libfoo.so.1.2
    // gives libfoo, while libsonic.x is passed over here.
    if (at > 0 && (after == name.size() || name[after] == '.')) return name.substr(0, at);
  }
  // The check dot > 0 keeps a name such as ".hidden" whole.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

bool TRangeCache::Overlaps(std::uintptr_t start, std::uintptr_t size) const noexcept {
  const std::uintptr_t end = start + size;  // exclusive
  // Only ranges that start before `end` can overlap; look back over them (there are few: one per
  // module and one per failed probe).
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), end,
                             [](const Range& r, std::uintptr_t value) { return r.Start < value; });
  // lower_bound stops at the first range that starts at or after end, so every earlier range
  // starts before end. For a range 0x100 of size 0x10 and a query at 0x108 of size 4, end is
  // 0x10C. Stepping back reaches the range, and 0x110 > 0x108 gives true.
  while (it != ranges_.begin()) {
    --it;
    if (it->Start + it->Size > start) return true;
  }
  return false;
}

void TRangeCache::Insert(std::uintptr_t start, std::uintptr_t size) {
  const Range range{start, size};
  // upper_bound keeps the vector sorted by start and places a new range after any with the same
  // start. Overlapping or duplicate ranges are not merged.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                             [](std::uintptr_t value, const Range& r) { return value < r.Start; });
  ranges_.insert(it, range);
}

}  // namespace detail
}  // namespace sb::diag
