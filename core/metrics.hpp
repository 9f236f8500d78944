#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvane::core {

class eventBus;

// Upper bounds of the latency histogram, with the `le` label of each written
// in seconds as the exposition format requires.
inline constexpr size_t latencyBucketCount = 11;
inline constexpr std::array<std::chrono::nanoseconds, latencyBucketCount> latencyBuckets = {
    std::chrono::milliseconds(1),   std::chrono::milliseconds(10),  std::chrono::milliseconds(25),
    std::chrono::milliseconds(50),  std::chrono::milliseconds(100), std::chrono::milliseconds(250),
    std::chrono::milliseconds(500), std::chrono::seconds(1),        std::chrono::seconds(2),
    std::chrono::seconds(5),        std::chrono::seconds(10),
};
inline constexpr std::array<std::string_view, latencyBucketCount> latencyBucketLabels = {
    "0.001", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "10",
};

// Counters of one operation name. All atomic; read one by one, so a reading is
// not a consistent snapshot across counters.
struct opMetrics {
  std::atomic<uint64_t> count{0};    // operations finished
  std::atomic<uint64_t> errors{0};   // of those, finished with an error
  std::atomic<uint64_t> totalNS{0};  // sum of their durations
  // Per bound of latencyBuckets, the operations that fell into that bucket
  // alone (not cumulative); longer than the last bound: none.
  std::array<std::atomic<uint64_t>, latencyBucketCount> buckets{};
};

// Operation counters, provider-cache counters and their Prometheus text.
//
// Thread-safe. Counters of an operation name are created on first use and
// live as long as the Metrics; once they exist, record() takes no lock: names
// sit in an insert-only list of published nodes that readers walk with
// acquire loads. `createMu_` only serialises the creation of new nodes; it is
// never held with another lock.
class Metrics {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using ClockFunc = std::function<TimePoint()>;

  // `bus` may be null: the text then has no event lines. It must outlive this
  // object. An empty `clock` means Clock::now; tests inject their own.
  explicit Metrics(const eventBus* bus = nullptr, ClockFunc clock = {});
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The current time of this object's clock; take an operation's start here.
  TimePoint now() const { return clock_ ? clock_() : Clock::now(); }

  // Counts one finished operation that began at `start`; `err` is the error
  // it returned, or null on success.
  void record(std::string_view op, TimePoint start, const Error* err);
  template <typename T>
  void record(std::string_view op, TimePoint start, const std::expected<T, Error>& result) {
    record(op, start, result.has_value() ? nullptr : &result.error());
  }

  // The counters of `name`, created on first use; the reference stays valid
  // for the life of this object.
  opMetrics& op(std::string_view name);

  void recordCacheHit() { cacheHits_.fetch_add(1, std::memory_order_relaxed); }
  void recordCacheMiss() { cacheMisses_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t cacheHits() const { return cacheHits_.load(std::memory_order_relaxed); }
  uint64_t cacheMisses() const { return cacheMisses_.load(std::memory_order_relaxed); }

  // The metrics text (Prometheus text format 0.0.4), operations sorted by name.
  std::string Prometheus() const;

 private:
  // Aligned so that two operations' counters never share a cache line.
  struct alignas(64) node {
    node(std::string_view n, node* nextNode) : name(n), next(nextNode) {}
    const std::string name;
    node* const next;
    opMetrics counters;
  };

  node* find(std::string_view name) const;

  const eventBus* const bus_;
  const ClockFunc clock_;
  std::mutex createMu_;               // serialises writers of head_
  std::atomic<node*> head_{nullptr};  // newest first; published with release
  std::atomic<uint64_t> cacheHits_{0};
  std::atomic<uint64_t> cacheMisses_{0};
};

// One circuit breaker's state for the exposition: 0 closed, 1 open, 2 half-open.
struct breakerGauge {
  std::string provider;
  int state = 0;
};

// The gauges of a filesystem, read by its owner under its own locks.
struct filesystemGauges {
  uint64_t mounts = 0;
  uint64_t activeHandles = 0;
  uint64_t providers = 0;
  std::span<const breakerGauge> breakers;  // rendered in this order
};

// Appends the mount, handle and provider gauge lines and, when `breakers` is
// not empty, the breaker-state block to `out`.
void appendFilesystemGauges(std::string& out, const filesystemGauges& gauges);

}  // namespace orvane::core
