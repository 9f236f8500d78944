// router.match over a table of 10,000 mounts, against a baseline of one
// hash-map lookup per path segment over the same requested paths.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/alloc_counter.hpp"
#include "core/router.hpp"

namespace orvane::core {
namespace {

constexpr int kMounts = 10000;

struct transparentHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Table {
  router routes;
  std::vector<std::string> requests;  // one requested path per mount
  std::vector<std::vector<std::string>> requestSegments;
  std::unordered_map<std::string, int, transparentHash, std::equal_to<>> segmentIndex;
};

// Mount paths of 2 to 6 segments under 100 top-level groups; every fourth
// mount ends in a parameter segment.
const Table& table() {
  static const Table* built = [] {
    auto* t = new Table;
    std::mt19937 rng(42);
    for (int i = 0; i < kMounts; ++i) {
      int depth = 2 + static_cast<int>(rng() % 5);
      bool param = i % 4 == 0;
      // A parameter child directly under a shared group would collide.
      std::string mountPath =
          param && depth == 2 ? "/p" + std::to_string(i) : "/group" + std::to_string(i % 100);
      std::string request = mountPath;
      for (int d = 1; d < depth - 1; ++d) {
        std::string seg = "s" + std::to_string(d) + "_" + std::to_string(i);
        mountPath += "/" + seg;
        request += "/" + seg;
      }
      mountPath += param ? "/:id" : "/leaf" + std::to_string(i);
      request += param ? "/" + std::to_string(rng() % 100000) : "/leaf" + std::to_string(i);
      MountEntry e;
      e.Path = mountPath;
      e.Kind = KindBlob;
      if (!t->routes.add(e)) std::abort();
      t->requests.push_back(request);
      std::vector<std::string> segs;
      for (size_t pos = 1; pos < request.size();) {
        size_t slash = request.find('/', pos);
        if (slash == std::string::npos) slash = request.size();
        segs.push_back(request.substr(pos, slash - pos));
        t->segmentIndex.emplace(segs.back(), static_cast<int>(t->segmentIndex.size()));
        pos = slash + 1;
      }
      t->requestSegments.push_back(std::move(segs));
    }
    // Same shuffled order for both benchmarks, so that caches see the same pattern.
    std::vector<size_t> order(t->requests.size());
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> segments;
    for (size_t k : order) {
      requests.push_back(t->requests[k]);
      segments.push_back(t->requestSegments[k]);
    }
    t->requests = std::move(requests);
    t->requestSegments = std::move(segments);
    return t;
  }();
  return *built;
}

void BM_RouterMatch(benchmark::State& state) {
  const Table& t = table();
  size_t i = 0;
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    auto m = t.routes.match(t.requests[i]);
    benchmark::DoNotOptimize(m);
    if (++i == t.requests.size()) i = 0;
  }
  state.counters["allocs/match"] = benchmark::Counter(
      static_cast<double>(bench::allocationCount() - before) / state.iterations());
}
BENCHMARK(BM_RouterMatch);

// Baseline: one heterogeneous hash lookup per segment of the same paths.
void BM_HashLookupPerSegment(benchmark::State& state) {
  const Table& t = table();
  size_t i = 0;
  for (auto _ : state) {
    int sum = 0;
    for (const std::string& seg : t.requestSegments[i]) {
      auto it = t.segmentIndex.find(std::string_view(seg));
      sum += it == t.segmentIndex.end() ? 0 : it->second;
    }
    benchmark::DoNotOptimize(sum);
    if (++i == t.requestSegments.size()) i = 0;
  }
}
BENCHMARK(BM_HashLookupPerSegment);

}  // namespace
}  // namespace orvane::core

BENCHMARK_MAIN();
