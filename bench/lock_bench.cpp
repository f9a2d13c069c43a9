// Lock/unlock cost of the runtime library's locks against std::recursive_mutex, uncontended and
// with two threads contending. After the Google Benchmark runs, the program prints each lock's CPU
// time per lock/unlock pair divided by std::recursive_mutex's in the same mode (best of five
// runs each, measured in the same process).
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "sync/sync.h"

namespace {

// std::recursive_mutex behind ILock, so that every lock is reached through the same kind of call.
class StdRecursive final : public ILock {
 public:
  bool Lock(std::uint32_t) override {
    mutex_.lock();
    return true;
  }
  void Lock() override { mutex_.lock(); }
  void Unlock() override { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

struct TimedMutex {
  TMutex mutex;
  TTimedLock timed{mutex};
};

template <typename L>
ILock& Get(L& lock) {
  return lock;
}
ILock& Get(TimedMutex& lock) { return lock.timed; }

template <typename L>
L& Shared() {
  static L lock;
  return lock;
}

template <typename L>
void BM_LockUnlock(benchmark::State& state) {
  L& holder = Shared<L>();
  ILock& lock = Get(holder);
  for (auto _ : state) {
    lock.Lock();
    lock.Unlock();
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_TEMPLATE(BM_LockUnlock, StdRecursive)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlock, TCriticalSection)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlock, TMutex)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK_TEMPLATE(BM_LockUnlock, TimedMutex)->Threads(1)->Threads(2)->UseRealTime();

double ThreadCpuNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// CPU nanoseconds per lock/unlock pair (summed over the threads, so the figure holds on a loaded
// machine) for `threads` threads hammering one lock, one run.
template <typename L>
double MeasureOnce(int threads) {
  L holder;
  ILock& lock = Get(holder);
  constexpr int kPairs = 400000;
  std::thread workers[2];
  double cpu[2] = {0, 0};
  for (int t = 0; t < threads; ++t) {
    workers[t] = std::thread([&lock, &cpu, t] {
      const double start = ThreadCpuNanoseconds();
      for (int i = 0; i < kPairs; ++i) {
        lock.Lock();
        lock.Unlock();
      }
      cpu[t] = ThreadCpuNanoseconds() - start;
    });
  }
  for (int t = 0; t < threads; ++t) workers[t].join();
  return (cpu[0] + cpu[1]) / (static_cast<double>(kPairs) * threads);
}

// The best of five runs, which keeps start-up and scheduling noise out of the ratio.
template <typename L>
double Measure(int threads) {
  double best = MeasureOnce<L>(threads);
  for (int run = 1; run < 5; ++run) {
    const double ns = MeasureOnce<L>(threads);
    if (ns < best) best = ns;
  }
  return best;
}

void PrintRatios() {
  for (int threads : {1, 2}) {
    const double base = Measure<StdRecursive>(threads);
    const std::map<std::string, double> results = {
        {"TCriticalSection", Measure<TCriticalSection>(threads)},
        {"TMutex", Measure<TMutex>(threads)},
        {"TTimedLock(TMutex)", Measure<TimedMutex>(threads)},
    };
    std::printf("%s: std::recursive_mutex %.1f CPU ns per lock/unlock\n",
                threads == 1 ? "uncontended" : "two threads", base);
    for (const auto& [name, ns] : results)
      std::printf("  %-20s %7.1f ns  ratio %.2f\n", name.c_str(), ns, ns / base);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nRatios against std::recursive_mutex (CPU time per lock/unlock pair):\n");
  PrintRatios();
  return 0;
}
