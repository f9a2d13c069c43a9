/*
 * Builds the runtime library's process-wide objects in a fixed order before main. A
 * namespace-scope object calls StartUp, whose function-local static runs BuildAll once. Each Step
 * builds one object and then records its name, so StartUpSteps lists the steps that finished. An
 * exception from a step is written to standard error and ends the process.
 */
#include "runtime/startup.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "diag/capture.h"
#include "diag/lock_guards.h"
#include "diag/stack.h"
#include "error/first_chance.h"
#include "error/se_translator.h"
#include "log/debug_stream.h"
#include "sync/critical_section.h"
#include "sync/event.h"
#include "sync/handle.h"
#include "sync/process_locks.h"
#include "sync/timed_lock.h"
#include "util/process_settings.h"
#include "util/user_locale.h"

namespace sb::runtime {
namespace {

std::vector<std::string>& Steps() {
  // A function-local static, so the list exists whenever the start-up object runs, however static
  // initialisation is ordered across files.
  static std::vector<std::string> steps;
  return steps;
}

template <typename F>
void Step(const char* name, F build) {
  // The name is recorded only after build returns, so a step that throws leaves no name behind.
  build();
  Steps().emplace_back(name);
}

struct HeapSettings {
  HeapSettings() { ApplyHeapSettings(); }
};

void BuildAll() {
  Step("debug-help lock", [] { DebugHelpLock(); });
  Step("debugger stream", [] { DebuggerStream(); });
  Step("error stream", [] { ErrorStream(); });
  Step("console stream", [] { ConsoleStream(); });
  Step("user locale", [] { UserLocale(); });
  Step("counter frequency", [] { ProcessCounterFrequency(); });
  // The settings are applied by a function-local static's constructor, so they run at most once.
  Step("heap settings", [] { static const HeapSettings settings; });
  Step("stack-overflow lock", [] { sb::error::StackOverflowLock(); });
  Step("stack-overflow builder thread", [] { sb::error::StackOverflowBuilderThread(); });
  Step("stack-overflow event", [] { sb::error::StackOverflowEvent(); });
  Step("dump exclusion list", [] { sb::error::DumpExcludedTypes(); });
  Step("stack skip list", [] {
    sb::diag::StackSkipModules();
    // The crash diagnostics' recording operations, for the exception family.
    sb::diag::InstallDiagnosticOperations();
  });
  Step("first-chance re-entrancy slot", [] { sb::error::FirstChanceReentrancySlot(); });
  Step("first-chance handler", [] { sb::error::VectoredHandler(); });
  Step("lock entry points", [] { sb::diag::SystemLockEntryPoints(); });
  Step("heap lock", [] { sb::diag::ProcessHeapLock(); });
}

}  // namespace

void StartUp() {
  // The static's initialiser runs at most once, so later calls to StartUp only read done and build
  // nothing.
  static const bool done = [] {
    try {
      BuildAll();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
      std::abort();
    }
    return true;
  }();
  (void)done;
}

const std::vector<std::string>& StartUpSteps() { return Steps(); }

namespace {
// Runs the start-up before the entry function.
const struct StartUpObject {
  StartUpObject() { StartUp(); }
} g_start_up;
}  // namespace

}  // namespace sb::runtime
