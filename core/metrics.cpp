/*
 * Collects per-operation counters and renders them, along with cache, event and filesystem gauge
 * lines, as Prometheus text. op() finds or creates a name's node in an insert-only list, record()
 * bumps that node's atomics with relaxed ordering, and Prometheus() takes the list head with an
 * acquire load, sorts the nodes by name and formats each through appendOperation. Only node
 * creation takes createMu_, so recording an existing name never blocks.
 */
#include "core/metrics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "core/events.hpp"
#include "core/text.hpp"

namespace orvane::core {

namespace {

constexpr uint64_t nanosPerSecond = 1'000'000'000;

// Seconds with exactly nine decimals, from integers so that no precision is
// lost however large the sum grows.
void appendSeconds(std::string& out, uint64_t nanos) {
  // Splits integer nanoseconds into whole seconds and a zero-padded fraction: 1'500'000'000 gives
  // "1.500000000" and 42 gives "0.000000042".
  fmt::format_to(std::back_inserter(out), "{}.{:09}", nanos / nanosPerSecond,
                 nanos % nanosPerSecond);
}

void appendOperation(std::string& out, std::string_view name, const opMetrics& m) {
  auto it = std::back_inserter(out);
  const std::string op = quote(name);
  // The count is loaded once and reused for the total, the _count line and the +Inf bucket, so
  // those three agree within one block even while record() runs.
  const uint64_t count = m.count.load(std::memory_order_relaxed);
  fmt::format_to(it, "orvane_operations_total{{op={}}} {}\n", op, count);
  fmt::format_to(it, "orvane_operation_errors_total{{op={}}} {}\n", op,
                 m.errors.load(std::memory_order_relaxed));
  fmt::format_to(it, "orvane_operation_latency_seconds_sum{{op={}}} ", op);
  appendSeconds(out, m.totalNS.load(std::memory_order_relaxed));
  out += '\n';
  fmt::format_to(it, "orvane_operation_latency_seconds_count{{op={}}} {}\n", op, count);
  // Buckets store per-bucket counts, and the running sum turns them into the cumulative le series:
  // stored 2, 3, 1 print as 2, 5, 6.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < latencyBucketCount; ++i) {
    cumulative += m.buckets[i].load(std::memory_order_relaxed);
    fmt::format_to(it, "orvane_operation_latency_seconds_bucket{{op={},le={}}} {}\n", op,
                   quote(latencyBucketLabels[i]), cumulative);
  }
  // +Inf uses the count, which also includes operations slower than the last bound, so it can be
  // larger than the last cumulative bucket.
  fmt::format_to(it, "orvane_operation_latency_seconds_bucket{{op={},le=\"+Inf\"}} {}\n", op,
                 count);
}

}  // namespace

Metrics::Metrics(const eventBus* bus, ClockFunc clock) : bus_(bus), clock_(std::move(clock)) {}

Metrics::~Metrics() {
  // No other thread may use the object during destruction, because the walk frees the nodes that
  // readers would follow.
  for (node* n = head_.load(std::memory_order_acquire); n != nullptr;) {
    node* next = n->next;
    delete n;
    n = next;
  }
}

Metrics::node* Metrics::find(std::string_view name) const {
  // A node's fields are immutable once published, so the acquire load of the
  // head makes every node reachable from it safe to read.
  for (node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    if (n->name == name) return n;
  }
  return nullptr;
}

opMetrics& Metrics::op(std::string_view name) {
  if (node* found = find(name)) return found->counters;
  std::lock_guard lock(createMu_);
  // Another thread may have created it between the lookup and the lock.
  if (node* found = find(name)) return found->counters;
  // Under createMu_ no other writer can move head_, so a relaxed load is enough; the release store
  // then publishes the fully built node to the acquire loads in find() and Prometheus().
  node* created = new node(name, head_.load(std::memory_order_relaxed));
  head_.store(created, std::memory_order_release);
  return created->counters;
}

void Metrics::record(std::string_view name, TimePoint start, const Error* err) {
  opMetrics& m = op(name);
  // A clock running backwards (only an injected one can) counts as no time.
  const auto elapsed =
      std::max(std::chrono::nanoseconds::zero(),
               std::chrono::duration_cast<std::chrono::nanoseconds>(now() - start));
  m.count.fetch_add(1, std::memory_order_relaxed);
  if (err != nullptr) m.errors.fetch_add(1, std::memory_order_relaxed);
  m.totalNS.fetch_add(static_cast<uint64_t>(elapsed.count()), std::memory_order_relaxed);
  // The first bound at or above the elapsed time takes the operation. 30 ms skips the 1, 10 and 25
  // ms bounds and lands in the 50 ms bucket, exactly 25 ms lands in the 25 ms bucket, and anything
  // above 10 s touches no bucket.
  for (size_t i = 0; i < latencyBucketCount; ++i) {
    if (elapsed <= latencyBuckets[i]) {
      m.buckets[i].fetch_add(1, std::memory_order_relaxed);
      break;
    }
  }
}

std::string Metrics::Prometheus() const {
  std::vector<const node*> ops;
  for (const node* n = head_.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    ops.push_back(n);
  }
  // Sorting makes the output order independent of creation order; the list itself holds the newest
  // names first.
  std::sort(ops.begin(), ops.end(), [](const node* a, const node* b) { return a->name < b->name; });

  std::string out;
  out.reserve(1024 + ops.size() * 1536);
  out += "# TYPE orvane_operations_total counter\n";
  out += "# TYPE orvane_operation_errors_total counter\n";
  out += "# TYPE orvane_operation_latency_seconds histogram\n";
  for (const node* n : ops) appendOperation(out, n->name, n->counters);

  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "# TYPE orvane_provider_cache_hits_total counter\n"
                 "orvane_provider_cache_hits_total {}\n"
                 "# TYPE orvane_provider_cache_misses_total counter\n"
                 "orvane_provider_cache_misses_total {}\n",
                 cacheHits(), cacheMisses());
  if (bus_ != nullptr) {
    fmt::format_to(it,
                   "# TYPE orvane_events_emitted_total counter\n"
                   "# TYPE orvane_events_delivered_total counter\n"
                   "orvane_events_emitted_total {}\n"
                   "orvane_events_delivered_total {}\n",
                   bus_->emitted(), bus_->delivered());
  }
  return out;
}

void appendFilesystemGauges(std::string& out, const filesystemGauges& gauges) {
  auto it = std::back_inserter(out);
  fmt::format_to(it,
                 "# TYPE orvane_mounts_total gauge\n"
                 "orvane_mounts_total {}\n"
                 "# TYPE orvane_handles_active gauge\n"
                 "orvane_handles_active {}\n"
                 "# TYPE orvane_providers_total gauge\n"
                 "orvane_providers_total {}\n",
                 gauges.mounts, gauges.activeHandles, gauges.providers);
  // The breaker TYPE line is written only when at least one sample follows it.
  if (gauges.breakers.empty()) return;
  out += "# TYPE orvane_breaker_state gauge\n";
  for (const breakerGauge& b : gauges.breakers) {
    fmt::format_to(it, "orvane_breaker_state{{provider={}}} {}\n", quote(b.provider), b.state);
  }
}

}  // namespace orvane::core
