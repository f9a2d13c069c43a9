// _value_t against the obvious modern baseline: a std::variant of the same element types (and a
// vector per element type for sequences) held in a std::shared_ptr, copied before a write when
// shared. Each operation is measured for both; after the run the ratio _value_t / baseline of
// the CPU time per operation is printed.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "value/value.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Baseline.

template <class... T>
using ScalarsAndVectors = std::variant<std::monostate, T..., std::vector<T>...>;
using Payload = ScalarsAndVectors<_time_t, SmartPtr<const SmartPtrObj>, SmartPtr<SmartPtrObj>, _bstr_t,
                                  std::wstring, std::string, double, bool, std::int64_t, DWORD, int>;

// Copies share one Payload through payload_, so copying a Modern only adds a reference; every
// write runs detach first, so a write never shows through another copy. A default Modern holds no
// payload until append gives it one.
class Modern {
 public:
  Modern() = default;
  explicit Modern(int v) : payload_(std::make_shared<Payload>(v)) {}
  explicit Modern(double v) : payload_(std::make_shared<Payload>(v)) {}

  // Writes into whichever of int, DWORD or vector<int> the payload holds, a vector taking v as its
  // first element (std::out_of_range when it is empty); any other alternative throws
  // std::bad_variant_access after detach has already run.
  Modern& operator=(int v) {
    detach();
    if (auto* i = std::get_if<int>(payload_.get())) {
      *i = v;
    } else if (auto* d = std::get_if<DWORD>(payload_.get())) {
      *d = static_cast<DWORD>(v);
    } else if (auto* seq = std::get_if<std::vector<int>>(payload_.get())) {
      seq->at(0) = v;
    } else {
      throw std::bad_variant_access();
    }
    return *this;
  }

  // Reads int and DWORD as they are, bool as 1 or 0 and a vector<int> by its first element; any
  // other alternative throws std::bad_variant_access.
  int as_int() const {
    if (const auto* i = std::get_if<int>(payload_.get())) return *i;
    if (const auto* d = std::get_if<DWORD>(payload_.get())) return static_cast<int>(*d);
    if (const auto* b = std::get_if<bool>(payload_.get())) return *b ? 1 : 0;
    if (const auto* seq = std::get_if<std::vector<int>>(payload_.get())) return seq->at(0);
    throw std::bad_variant_access();
  }

  std::string to_string() const {
    char buffer[32];
    std::to_chars_result r{};
    if (const auto* i = std::get_if<int>(payload_.get())) {
      r = std::to_chars(buffer, buffer + sizeof buffer, *i);
    } else if (const auto* d = std::get_if<double>(payload_.get())) {
      // Seven significant digits in general form: 1234.5678 becomes "1234.568", the case
      // ToStringDouble measures.
      r = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::general, 7);
    } else {
      throw std::bad_variant_access();
    }
    return std::string(buffer, r.ptr);
  }

  void append(int v) {
    if (!payload_) {
      payload_ = std::make_shared<Payload>(v);
      return;
    }
    // A single int becomes a one-element vector<int> first, so append(0) then append(1) gives {0}
    // and then {0, 1}; that new payload is unshared, so detach copies nothing, and an alternative
    // other than int or vector<int> makes std::get throw.
    if (const auto* i = std::get_if<int>(payload_.get())) payload_ = std::make_shared<Payload>(std::vector<int>{*i});
    detach();
    std::get<std::vector<int>>(*payload_).push_back(v);
  }

 private:
  void detach() {
    // use_count counts every Modern holding this payload; above 1 the payload is copied, so the
    // write stays private to this one.
    if (payload_.use_count() != 1) payload_ = std::make_shared<Payload>(*payload_);
  }

  std::shared_ptr<Payload> payload_;
};

// ---------------------------------------------------------------------------------------------
// Benchmarks: each name ends in /value or /baseline.

template <class V>
void Copy(benchmark::State& state) {
  // For Modern the copy only shares the payload of source, so each iteration times taking and
  // dropping one reference.
  const V source(42);
  for (auto _ : state) {
    V copy(source);
    benchmark::DoNotOptimize(copy);
  }
}

template <class V>
void AssignWithDetach(benchmark::State& state) {
  const V source(42);
  for (auto _ : state) {
    V copy(source);
    copy = 7;  // shared: copies the payload, then writes
    benchmark::DoNotOptimize(copy);
  }
}

template <class V>
void AsInt(benchmark::State& state) {
  const V value(42);
  for (auto _ : state) benchmark::DoNotOptimize(value.as_int());
}

template <class V>
void ToStringInt(benchmark::State& state) {
  const V value(-123456);
  for (auto _ : state) benchmark::DoNotOptimize(value.to_string());
}

template <class V>
void ToStringDouble(benchmark::State& state) {
  const V value(1234.5678);
  for (auto _ : state) benchmark::DoNotOptimize(value.to_string());
}

template <class V>
void AppendMillionInts(benchmark::State& state) {
  for (auto _ : state) {
    V value;
    // For Modern only the first two appends build a payload; the rest push onto one unshared
    // vector, so this times the growth of a vector of a million ints.
    for (int i = 0; i < 1000000; ++i) value.append(i);
    benchmark::DoNotOptimize(value);
  }
}

BENCHMARK_TEMPLATE(Copy, _value_t)->Name("Copy/value");
BENCHMARK_TEMPLATE(Copy, Modern)->Name("Copy/baseline");
BENCHMARK_TEMPLATE(AssignWithDetach, _value_t)->Name("AssignWithDetach/value");
BENCHMARK_TEMPLATE(AssignWithDetach, Modern)->Name("AssignWithDetach/baseline");
BENCHMARK_TEMPLATE(AsInt, _value_t)->Name("AsInt/value");
BENCHMARK_TEMPLATE(AsInt, Modern)->Name("AsInt/baseline");
BENCHMARK_TEMPLATE(ToStringInt, _value_t)->Name("ToStringInt/value");
BENCHMARK_TEMPLATE(ToStringInt, Modern)->Name("ToStringInt/baseline");
BENCHMARK_TEMPLATE(ToStringDouble, _value_t)->Name("ToStringDouble/value");
BENCHMARK_TEMPLATE(ToStringDouble, Modern)->Name("ToStringDouble/baseline");
// Both halves of this pair report in milliseconds, so their CPU times share a unit and the printed
// ratio has none.
BENCHMARK_TEMPLATE(AppendMillionInts, _value_t)->Name("AppendMillionInts/value")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(AppendMillionInts, Modern)->Name("AppendMillionInts/baseline")->Unit(benchmark::kMillisecond);

// Keeps the CPU time per iteration of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      // Aggregate rows from repetitions and runs with no iterations are left out; a later run of
      // the same name replaces an earlier one.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
  }

  void PrintRatios() const {
    std::printf("\nRatios _value_t / baseline (CPU time per operation; below 1 is faster):\n");
    for (const auto& [name, time] : times_) {
      const std::size_t slash = name.rfind("/value");
      // Only names ending exactly in "/value" start a row: for "Copy/value" slash is 4, 4 + 6
      // equals its length 10, and the partner looked up is "Copy/baseline".
      if (slash == std::string::npos || slash + 6 != name.size()) continue;
      const auto base = times_.find(name.substr(0, slash) + "/baseline");
      // A pair whose baseline is missing or not positive is skipped rather than divided by.
      if (base == times_.end() || base->second <= 0) continue;
      std::printf("  %-20s %.2f\n", name.substr(0, slash).c_str(), time / base->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // The standard library skips atomic reference counting while a process has only ever had one
  // thread; --multithreaded starts one first, as every process with a second thread would.
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--multithreaded") {
      std::thread([] {}).join();
      // Shifts the later arguments down over the flag and drops it, so Initialize and
      // ReportUnrecognizedArguments never see it; only its first occurrence is removed.
      for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The reporter prints the usual console table and also collects the times that PrintRatios reads
  // afterwards.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
