// The debug-help library on Windows: dbghelp.dll, loaded when first needed.
#include <windows.h>

#include <dbghelp.h>
#include <tlhelp32.h>

#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "diag/dbghelp_win.h"
#include "diag/debug_help.h"
#include "sync/process_locks.h"
#include "sync/scoped_lock.h"

namespace sb::diag {

// Passed to `LoadLibraryA` by `OpenDebugHelp`; the tests overwrite this global to make loading
// fail.
const char* DebugHelpLibraryName = "dbghelp.dll";

namespace {

// `GetLastError` value on which `FindModuleRange` refreshes the module list and asks once more.
constexpr DWORD kErrorModuleNotFound = 126;

// Each entry holds the function's name, the byte offset of its pointer field in `TDbgHelpTable`,
// and whether it is required. Optional ones may stay null, which is why `FindModuleRange` tests
// `SymRefreshModuleList` before calling it.
#define SB_DBGHELP_ENTRY(name, required) {#name, offsetof(detail::TDbgHelpTable, name), required}
constexpr detail::TFunctionEntry kFunctions[] = {
    SB_DBGHELP_ENTRY(SymInitialize, true),       SB_DBGHELP_ENTRY(SymCleanup, true),
    SB_DBGHELP_ENTRY(SymGetLineFromAddr64, true), SB_DBGHELP_ENTRY(SymGetModuleInfo64, true),
    SB_DBGHELP_ENTRY(SymGetSymFromAddr64, true), SB_DBGHELP_ENTRY(SymSetOptions, true),
    SB_DBGHELP_ENTRY(SymGetTypeInfo, true),      SB_DBGHELP_ENTRY(SymSetContext, true),
    SB_DBGHELP_ENTRY(SymEnumSymbols, true),      SB_DBGHELP_ENTRY(SymFromAddr, true),
    SB_DBGHELP_ENTRY(StackWalk64, true),         SB_DBGHELP_ENTRY(MiniDumpWriteDump, true),
    SB_DBGHELP_ENTRY(SymRefreshModuleList, false), SB_DBGHELP_ENTRY(SymFunctionTableAccess64, false),
    SB_DBGHELP_ENTRY(SymGetModuleBase64, false),
};
#undef SB_DBGHELP_ENTRY

// Touched only under the debug-help lock.
struct TState {
  // Null while the library is not loaded; `CloseDebugHelp` frees it.
  HMODULE Library = nullptr;
  detail::TDbgHelpTable Fn{};
  // Module snapshot taken in `OpenDebugHelp` and closed in `CloseDebugHelp`.
  HANDLE ModuleSnapshot = INVALID_HANDLE_VALUE;
};

// Built on first use and shared by every function in this file.
TState& State() {
  static TState state;
  return state;
}

// Lowercase hex with no "0x" unless the prefix carries it, for example `Hex("+", 0x10)` gives
// "+10". 24 characters hold the 16 digits of any 64-bit value.
std::string Hex(const char* prefix, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  return std::string(prefix) + std::string(digits, end);
}

// The module information record for `address`; false when the library does not know it.
bool ModuleInfo(TState& s, std::uintptr_t address, IMAGEHLP_MODULE64& info) {
  // The record is cleared and `SizeOfStruct` set before every call, since the library reads the
  // size from the record it is handed.
  std::memset(&info, 0, sizeof info);
  info.SizeOfStruct = sizeof info;
  return s.Fn.SymGetModuleInfo64(GetCurrentProcess(), address, &info) != FALSE;
}

// A zeroed 2048-byte symbol record with room for a 1960-character name.
struct TSymbolBuffer {
  TSymbolBuffer() {
    std::memset(Bytes, 0, sizeof Bytes);
    Symbol()->SizeOfStruct = sizeof(IMAGEHLP_SYMBOL64);
    Symbol()->MaxNameLength = 1960;
  }
  // The record starts at `Bytes`, and the name runs on into the rest of the array; `alignas(8)`
  // keeps the cast record aligned.
  IMAGEHLP_SYMBOL64* Symbol() { return reinterpret_cast<IMAGEHLP_SYMBOL64*>(Bytes); }
  alignas(8) unsigned char Bytes[2048];
};

}  // namespace

namespace detail {

// Null while not loaded, so callers test the result before using the table.
const TDbgHelpTable* DbgHelp() noexcept { return DebugHelpLoaded() ? &State().Fn : nullptr; }

// State changes only on success: a failed load or a failed resolve frees the library and leaves
// `State()` as it was.
bool OpenDebugHelp() {
  TState& s = State();
  HMODULE library = LoadLibraryA(DebugHelpLibraryName);
  if (library == nullptr) return false;
  TDbgHelpTable table{};
  // `GetProcAddress` returns a function pointer; `memcpy` moves its bits into a `void*` without a
  // function-to-object pointer cast.
  if (!ResolveFunctions(kFunctions, &table, library, [](void* from, const char* name) -> void* {
        const FARPROC function = GetProcAddress(static_cast<HMODULE>(from), name);
        void* pointer = nullptr;
        std::memcpy(&pointer, &function, sizeof pointer);
        return pointer;
      })) {
    FreeLibrary(library);
    return false;
  }
  s.Library = library;
  s.Fn = table;
  // Undecorated names and deferred symbol loading, and line numbers: without SYMOPT_LOAD_LINES the
  // library answers no source line at all.
  s.Fn.SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
  // With TRUE the library enumerates the modules already loaded in the process. The results of
  // this call and of the snapshot below are not checked.
  s.Fn.SymInitialize(GetCurrentProcess(), nullptr, TRUE);
  s.ModuleSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
  return true;
}

// Undoes `OpenDebugHelp`, and clears the function table so no pointer into the freed library
// remains.
void CloseDebugHelp() {
  TState& s = State();
  if (s.ModuleSnapshot != INVALID_HANDLE_VALUE) CloseHandle(s.ModuleSnapshot);
  s.ModuleSnapshot = INVALID_HANDLE_VALUE;
  s.Fn.SymCleanup(GetCurrentProcess());
  FreeLibrary(s.Library);
  s.Library = nullptr;
  s.Fn = TDbgHelpTable{};
}

// On Windows there is nothing further to wait for, so this always answers true.
bool DebugHelpReady() { return true; }

// A module loaded after `SymInitialize` is unknown to the library. On error 126 the module list is
// refreshed once, when that optional function exists, and the lookup repeated. The range is the
// image base and image size.
bool FindModuleRange(std::uintptr_t address, std::uintptr_t& start, std::uintptr_t& size) {
  TState& s = State();
  IMAGEHLP_MODULE64 info;
  bool known = ModuleInfo(s, address, info);
  if (!known && GetLastError() == kErrorModuleNotFound && s.Fn.SymRefreshModuleList != nullptr) {
    s.Fn.SymRefreshModuleList(GetCurrentProcess());
    known = ModuleInfo(s, address, info);
  }
  if (!known) return false;
  start = static_cast<std::uintptr_t>(info.BaseOfImage);
  size = info.ImageSize;
  return true;
}

}  // namespace detail

// Any exception from locking or lookup is swallowed, giving "".
std::string ModuleNameOf(std::uintptr_t address) {
  TState& s = State();
  try {
    TScopedLock lock(DebugHelpLock());
    IMAGEHLP_MODULE64 info;
    if (EnsureModuleKnown(address) && ModuleInfo(s, address, info)) return info.ModuleName;
  } catch (...) {
  }
  return {};
}

// Two locked phases: first the module name and base, then the symbol. For example, with no symbol
// but a known base, `base + 0x10` gives "module!+10"; with no module either, "!0x" and the
// address, with no offset.
std::string SymbolNameOf(std::uintptr_t address) {
  TState& s = State();
  std::string text;
  bool haveBase = false;
  std::uint64_t base = 0;
  try {
    TScopedLock lock(DebugHelpLock());
    IMAGEHLP_MODULE64 info;
    if (EnsureModuleKnown(address) && ModuleInfo(s, address, info)) {
      text = info.ModuleName;
      base = info.BaseOfImage;
      haveBase = true;
    }
  } catch (...) {
  }
  text += "!";
  DWORD64 displacement = 0;
  TSymbolBuffer buffer;
  bool found = false;
  try {
    TScopedLock lock(DebugHelpLock());
    found = detail::DebugHelpLoaded() &&
            s.Fn.SymGetSymFromAddr64(GetCurrentProcess(), address, &displacement, buffer.Symbol()) != FALSE;
  } catch (...) {
    found = false;
  }
  if (found) {
    text += detail::CleanSymbolName(buffer.Symbol()->Name);
    // For an exported symbol the displacement reported by the lookup is used and the text returned
    // here.
    if ((buffer.Symbol()->Flags & SYMFLAG_EXPORT) != 0) {
      if (displacement != 0) text += Hex("+", displacement);
      return text;
    }
  } else if (haveBase) {
    // The module record covers `address`, so `address >= base`.
    displacement = address - base;
  } else {
    text += Hex("0x", address);
    displacement = 0;
  }
  if (displacement != 0) text += Hex("+", displacement);
  return text;
}

std::string SourceLineOf(std::uintptr_t address) {
  TState& s = State();
  try {
    TScopedLock lock(DebugHelpLock());
    if (!EnsureModuleKnown(address)) return {};
    IMAGEHLP_LINE64 line;
    std::memset(&line, 0, sizeof line);
    line.SizeOfStruct = sizeof line;
    DWORD displacement = 0;
    if (!s.Fn.SymGetLineFromAddr64(GetCurrentProcess(), address, &displacement, &line) || line.FileName == nullptr)
      return {};
    const char* name = line.FileName;
    for (const char* p = line.FileName; *p != '\0'; ++p)
      if (*p == '\\' || *p == '/' || *p == ':') name = p + 1;
    char buffer[260];
    std::snprintf(buffer, sizeof buffer, "%s#%d", name, static_cast<int>(line.LineNumber));
    return buffer;
  } catch (...) {
    return {};
  }
}

// Unlike `SymbolNameOf`, there is no module prefix and no try/catch, so an exception from the lock
// leaves this function.
std::string PlainSymbolName(std::uintptr_t address) {
  TState& s = State();
  TScopedLock lock(DebugHelpLock());
  DWORD64 displacement = 0;
  TSymbolBuffer buffer;
  std::string text;
  if (detail::DebugHelpLoaded() &&
      s.Fn.SymGetSymFromAddr64(GetCurrentProcess(), address, &displacement, buffer.Symbol()) != FALSE) {
    text = detail::CleanSymbolName(buffer.Symbol()->Name);
  } else {
    text = Hex("0x", address);
    displacement = 0;
  }
  if (displacement != 0) text += Hex("+", displacement);
  return text;
}

namespace detail {

// Turns one enumerated symbol into a `TLocalSymbol` and hands it to `DescribeLocal`; returning
// FALSE stops a `SymEnumSymbols` enumeration.
BOOL CALLBACK DescribeLocalSymbol(PSYMBOL_INFO symbol, ULONG size, PVOID) {
  TLocalSymbol local;
  local.Name.assign(symbol->Name, symbol->NameLen);
  local.Size = size;
  // A local addressed relative to the frame register (register 22 of the debug format).
  local.FrameRelative = (symbol->Flags & SYMFLAG_LOCAL) != 0 && (symbol->Flags & SYMFLAG_REGREL) != 0 &&
                        symbol->Register == 22;
  // For register-relative symbols, `Address` holds the offset from that register.
  local.Offset = static_cast<std::int64_t>(symbol->Address);
  if (const TDbgHelpTable* fn = DbgHelp()) {
    DWORD basic = 0;
    // A basic type code is tried first. Otherwise the type's wide name is narrowed with every
    // non-ASCII character replaced by '?', and then freed with `LocalFree`.
    if (fn->SymGetTypeInfo(GetCurrentProcess(), symbol->ModBase, symbol->TypeIndex, TI_GET_BASETYPE, &basic)) {
      local.BasicType = basic;
    } else {
      WCHAR* name = nullptr;
      if (fn->SymGetTypeInfo(GetCurrentProcess(), symbol->ModBase, symbol->TypeIndex, TI_GET_SYMNAME, &name) &&
          name != nullptr) {
        for (const WCHAR* c = name; *c != 0; ++c) local.TypeName += static_cast<char>(*c < 128 ? *c : '?');
        LocalFree(name);
      }
    }
  }
  return DescribeLocal(local) ? TRUE : FALSE;
}

}  // namespace detail
}  // namespace sb::diag
