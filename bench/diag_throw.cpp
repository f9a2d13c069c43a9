// The cost of one thrown EGeneric with a 20-frame stack when the exception records its stack
// (StackOnException), against the same throw with the capture off.
//
//   cold: no registration is held between throws, so each throw loads libdw, reports the
//         process's modules, unwinds, symbolises and unloads the library again (what a program
//         with the switch on pays when nothing keeps the library loaded);
//   warm: one registration (LoadDebugHelp) is held across the throws, so the library, its module
//         list and the symbols it has read stay loaded;
//   baseline: the same throw of an EGeneric built with the capture off.
//
// Rounds of the three are interleaved; the medians of per-throw times are printed with their
// ratios to the baseline. Command-line arguments (such as bench/run.sh's) are ignored.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/capture.h"
#include "diag/debug_help.h"
#include "error/diagnostics.h"
#include "error/exceptions.h"

const sb::error::DiagnosticSwitches sb::error::ProgramDiagnosticSwitches{.StackOnException = true};

namespace {

constexpr int kDepth = 20;

volatile int g_sink = 0;

__attribute__((noinline)) void ThrowAtDepth(int depth, bool capture) {
  if (depth > 1) {
    ThrowAtDepth(depth - 1, capture);
    g_sink = g_sink + 1;  // not a tail call: every level keeps its frame
    return;
  }
  if (capture) throw EGeneric(EGeneric::Property("Text", "measured"));
  EGeneric exception(false);
  exception.SetProperty("Text", "measured");
  throw exception;
}

// Seconds per throw, over `count` throws.
double TimeThrows(int count, bool capture, bool* sawStack) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    try {
      ThrowAtDepth(kDepth, capture);
    } catch (const EGeneric& e) {
      if (sawStack != nullptr) *sawStack = e.HasProperty("Stack");
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / count;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string Format(double seconds) {
  char text[32];
  if (seconds >= 1e-3) {
    std::snprintf(text, sizeof text, "%.2f ms", seconds * 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.1f us", seconds * 1e6);
  }
  return text;
}

}  // namespace

int main() {
  // This program has no start-up of the runtime; the diagnostics are handed over here instead.
  sb::diag::InstallDiagnosticOperations();
  constexpr int kRounds = 9;
  std::vector<double> baseline, cold, warm;
  bool coldStack = false;
  bool warmStack = false;
  for (int round = 0; round < kRounds; ++round) {
    baseline.push_back(TimeThrows(2000, false, nullptr));
    cold.push_back(TimeThrows(3, true, &coldStack));
    if (!sb::diag::LoadDebugHelp()) {
      std::fprintf(stderr, "libdw.so.1 cannot be loaded: nothing to measure\n");
      return 1;
    }
    TimeThrows(1, true, nullptr);  // the registration's first throw reads the symbols
    warm.push_back(TimeThrows(50, true, &warmStack));
    sb::diag::ReleaseDebugHelp();
  }
  if (!coldStack || !warmStack) {
    std::fprintf(stderr, "the measured exceptions carry no stack\n");
    return 1;
  }
  const double base = Median(baseline);
  std::printf("throw of an EGeneric through %d frames, median of %d interleaved rounds\n", kDepth, kRounds);
  std::printf("%-34s %12s %10s\n", "", "per throw", "ratio");
  std::printf("%-34s %12s %10s\n", "capture off (baseline)", Format(base).c_str(), "1.0x");
  std::printf("%-34s %12s %9.0fx\n", "StackOnException, warm", Format(Median(warm)).c_str(), Median(warm) / base);
  std::printf("%-34s %12s %9.0fx\n", "StackOnException, cold (load)", Format(Median(cold)).c_str(),
              Median(cold) / base);
  return 0;
}
