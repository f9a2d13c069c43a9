// Inside the Windows debug-help layer: the table of dbghelp.dll's functions.
#pragma once

#include <windows.h>

#include <dbghelp.h>

namespace sb::diag::detail {

struct TDbgHelpTable {
  decltype(&::SymInitialize) SymInitialize;
  decltype(&::SymCleanup) SymCleanup;
  decltype(&::SymGetLineFromAddr64) SymGetLineFromAddr64;
  decltype(&::SymGetModuleInfo64) SymGetModuleInfo64;
  decltype(&::SymGetSymFromAddr64) SymGetSymFromAddr64;
  decltype(&::SymSetOptions) SymSetOptions;
  decltype(&::SymGetTypeInfo) SymGetTypeInfo;
  decltype(&::SymSetContext) SymSetContext;
  decltype(&::SymEnumSymbols) SymEnumSymbols;
  decltype(&::SymFromAddr) SymFromAddr;
  decltype(&::StackWalk64) StackWalk64;
  decltype(&::MiniDumpWriteDump) MiniDumpWriteDump;
  // Used when present.
  decltype(&::SymRefreshModuleList) SymRefreshModuleList;
  decltype(&::SymFunctionTableAccess64) SymFunctionTableAccess64;
  decltype(&::SymGetModuleBase64) SymGetModuleBase64;
};

// The table of the loaded library; null while it is not loaded. Call with a registration
// (LoadDebugHelp) and under the debug-help lock.
const TDbgHelpTable* DbgHelp() noexcept;

// DescribeLocal as a symbol-enumeration callback (SymEnumSymbols); frame-relative values are read
// from DescribeLocalFrameBase.
BOOL CALLBACK DescribeLocalSymbol(PSYMBOL_INFO symbol, ULONG size, PVOID context);

}  // namespace sb::diag::detail
