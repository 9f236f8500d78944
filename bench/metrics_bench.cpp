// Metrics::record on an operation whose counters already exist, from one and
// from two threads sharing the same counters.
#include <benchmark/benchmark.h>

#include "core/metrics.hpp"

namespace orvane::core {
namespace {

// Shared by every thread of a run, so two threads contend on one counter set.
Metrics& sharedMetrics() {
  static Metrics* metrics = [] {
    auto* m = new Metrics;
    // "write" goes in first, so a lookup of it walks all four names.
    for (const char* op : {"write", "stat", "readdir", "read"}) (void)m->op(op);
    return m;
  }();
  return *metrics;
}

// With the real clock: one clock read plus the counters.
void BM_Record(benchmark::State& state) {
  Metrics& metrics = sharedMetrics();
  const Metrics::TimePoint start = metrics.now();
  for (auto _ : state) metrics.record("write", start, nullptr);
}
BENCHMARK(BM_Record)->Threads(1)->Threads(2)->UseRealTime();

// A fixed clock isolates the lookup and the atomic additions.
void BM_RecordFixedClock(benchmark::State& state) {
  static Metrics metrics(nullptr, [] { return Metrics::TimePoint(std::chrono::milliseconds(12)); });
  (void)metrics.op("read");
  for (auto _ : state) metrics.record("read", Metrics::TimePoint{}, nullptr);
}
BENCHMARK(BM_RecordFixedClock)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace orvane::core

BENCHMARK_MAIN();
