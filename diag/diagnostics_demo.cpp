// diagnostics-demo: the crash diagnostics at work, one thing per run.
//
//   diagnostics-demo throw              throws an EGeneric from ThrowFromNamedFunction
//   diagnostics-demo access-violation   writes through a null pointer in WriteThroughNullPointer
//                                       inside a translator scope
//   diagnostics-demo stack-overflow     overflows its stack in RecurseForever
//   diagnostics-demo snapshot           takes a snapshot of all threads, three of them parked in
//                                       ParkThread
//
// Every diagnostic switch is on. The program prints each caught exception's text (or the
// snapshot) and the path of each dump it wrote (under "Dumps" in the current folder), and exits 0;
// with an unknown mode it prints its usage and exits 2.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "diag/diagnostics_demo_faults.h"
#include "diag/debug_help.h"
#include "diag/stack.h"
#include "error/diagnostics.h"
#include "error/exceptions.h"
#include "error/se_translator.h"

const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{
    .StackOnException = true,
    .DumpOnException = true,
    .DumpOnStructuredException = true,
    .FirstChanceDiagnostics = true,
    .DumpFlags = 0};

namespace {

void Print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The exception's text, then the path of its dump.
void Report(const EGeneric& exception) {
  Print(std::string(exception.what()) + "\n");
  const _value_t dump = exception.GetProperty("MiniDump");
  Print("Dump written: " + (dump.empty() ? std::string("(none)") : dump.to_string()) + "\n");
}

int Throw() {
  try {
    ThrowFromNamedFunction();
  } catch (const EGeneric& exception) {
    Report(exception);
    return 0;
  }
}

int AccessViolation() {
  TSeTranslatorScope translator;
  try {
    WriteThroughNullPointer();
    Print("The write went through; no fault was translated.\n");
    return 1;
  } catch (const EStructuredException& exception) {
    Report(exception);
    return 0;
  }
}

int StackOverflow() {
  TSeTranslatorScope translator;
  try {
    Print("RecurseForever answered " + std::to_string(RecurseForever(0)) + "\n");
    return 1;
  } catch (const EStackOverflowException& exception) {
    Report(exception);
    if (!ResetStackOverflow()) Print("The stack's guard could not be re-armed.\n");
    return 0;
  }
}

int Snapshot() {
  TParkingLot lot;
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&lot] { ParkThread(lot); });
  WaitUntilParked(lot, 3);
  const std::string text = sb::diag::SnapshotAllThreads();
  ReleaseParkedThreads(lot);
  for (std::thread& thread : threads) thread.join();
  Print(text.empty() ? std::string("No snapshot: the debug-help library is not available.\n") : text);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc == 2 ? argv[1] : "";
  // One registration for the whole run keeps the debug-help library and the symbols it has read
  // loaded between the captures (each capture would otherwise load and unload it).
  const struct TDebugHelpHold {
    TDebugHelpHold() : Loaded(sb::diag::LoadDebugHelp()) {}
    ~TDebugHelpHold() {
      if (Loaded) sb::diag::ReleaseDebugHelp();
    }
    bool Loaded;
  } debugHelp;
  try {
    if (mode == "throw") return Throw();
    if (mode == "access-violation") return AccessViolation();
    if (mode == "stack-overflow") return StackOverflow();
    if (mode == "snapshot") return Snapshot();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "diagnostics-demo: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: diagnostics-demo throw|access-violation|stack-overflow|snapshot\n");
  return 2;
}
