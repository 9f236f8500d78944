/*
 * Tests how Metrics renders Prometheus text: per-operation totals, error totals and latency
 * histograms, the cache counters, the event counters and the separate filesystem gauge appender.
 * Most tests drive a Metrics through a fake clock so that each recorded duration is exact. They
 * then parse the rendered text with samples() into a map from series to value and check single
 * lines. One test calls record and op from several threads while another thread renders. Another
 * test pipes a full rendering through promtool when that tool is on PATH.
 */
#include "core/metrics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/events.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

// Sample lines of a metrics text by series ("name{labels}"); comments skipped.
std::map<std::string, std::string> samples(const std::string& text) {
  // The key keeps the name plus its label block; the value is whatever follows the last space on
  // the line. A later duplicate series overwrites an earlier one.
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("#")) continue;
    // rfind takes the last space, so a label value that contains spaces stays inside the key. A
    // line with no space gives npos, and npos + 1 wraps to 0, so both key and value become the
    // whole line.
    size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

std::string bucketSeries(std::string_view op, std::string_view le) {
  // The doubled braces are fmt escapes for literal braces: ("read", "0.01") gives
  // orvane_operation_latency_seconds_bucket{op="read",le="0.01"}.
  return fmt::format("orvane_operation_latency_seconds_bucket{{op=\"{}\",le=\"{}\"}}", op, le);
}

// A Metrics whose clock only moves when a test says so.
class MetricsTest : public ::testing::Test {
 protected:
  // Records one `op` that took `took`, ending at the current fake time.
  void recordTaking(std::string_view op, std::chrono::nanoseconds took,
                    const Error* err = nullptr) {
    // The clock is advanced before recording and the start passed is now_ - took, so the span from
    // start to the clock's current value is exactly `took`.
    now_ += took;
    metrics_.record(op, now_ - took, err);
  }

  // Members are initialised in declaration order, so bus_ and now_ exist before metrics_ is built
  // from them. The lambda captures this and reads now_ live, so later changes to now_ move the
  // Metrics clock.
  eventBus bus_;
  // Starting at one hour leaves room to subtract durations such as 12ms without going below the
  // clock's epoch.
  Metrics::TimePoint now_{1h};
  Metrics metrics_{&bus_, [this] { return now_; }};
};

// The cache counters are rendered even at zero, after every operation series.
constexpr std::string_view kEmptyTail =
    "# TYPE orvane_provider_cache_hits_total counter\n"
    "orvane_provider_cache_hits_total 0\n"
    "# TYPE orvane_provider_cache_misses_total counter\n"
    "orvane_provider_cache_misses_total 0\n";
// These type headers appear even when no operation has been recorded yet.
constexpr std::string_view kTypeLines =
    "# TYPE orvane_operations_total counter\n"
    "# TYPE orvane_operation_errors_total counter\n"
    "# TYPE orvane_operation_latency_seconds histogram\n";
// The event counters come last, and only for a Metrics linked to an event bus.
constexpr std::string_view kNoEvents =
    "# TYPE orvane_events_emitted_total counter\n"
    "# TYPE orvane_events_delivered_total counter\n"
    "orvane_events_emitted_total 0\n"
    "orvane_events_delivered_total 0\n";

TEST_F(MetricsTest, TextBeforeAnyOperation) {
  // Order: operation type lines, cache counters, then the event block from the linked bus.
  EXPECT_EQ(metrics_.Prometheus(),
            std::string(kTypeLines) + std::string(kEmptyTail) + std::string(kNoEvents));

  // A default-constructed Metrics has no bus, so its text ends after the cache counters with no
  // event lines.
  Metrics unlinked;
  EXPECT_EQ(unlinked.Prometheus(), std::string(kTypeLines) + std::string(kEmptyTail));
}

TEST_F(MetricsTest, TwelveMillisecondReadRendersCumulativeBucketsInSeconds) {
  recordTaking("read", 12ms);
  // Within one op the order is total, errors, sum, count, then the buckets. The sum is in seconds
  // with nine decimals: 12ms renders as 0.012000000.
  std::string want = std::string(kTypeLines) +
                     "orvane_operations_total{op=\"read\"} 1\n"
                     "orvane_operation_errors_total{op=\"read\"} 0\n"
                     "orvane_operation_latency_seconds_sum{op=\"read\"} 0.012000000\n"
                     "orvane_operation_latency_seconds_count{op=\"read\"} 1\n";
  // The buckets are cumulative. 12ms exceeds 0.001 and 0.01, so those two stay 0, and every bound
  // from 0.025 up, plus +Inf, counts 1.
  for (std::string_view le : {"0.001", "0.01"}) want += bucketSeries("read", le) + " 0\n";
  for (std::string_view le : {"0.025", "0.05", "0.1", "0.25", "0.5", "1", "2", "5", "10", "+Inf"}) {
    want += bucketSeries("read", le) + " 1\n";
  }
  want += std::string(kEmptyTail) + std::string(kNoEvents);
  EXPECT_EQ(metrics_.Prometheus(), want);
}

TEST_F(MetricsTest, DurationFallsIntoFirstBoundAtOrAboveIt) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds took;
    int firstBucket;  // index into latencyBucketLabels; -1: beyond the last bound
    const char* sum;
  };
  // Bounds are inclusive, so exactly 1ms lands in index 0 and 1ms + 1ns starts at index 1. With
  // 12ms the first bound reached is index 2, the 0.025 label. Past 10s no finite bucket counts,
  // but +Inf still does. A negative elapsed time is recorded as zero: sum 0 and first bucket 0.
  const Case cases[] = {
      {"zero", 0ns, 0, "0.000000000"},
      {"exactly the first bound", 1ms, 0, "0.001000000"},
      {"just above the first bound", 1ms + 1ns, 1, "0.001000001"},
      {"twelve milliseconds", 12ms, 2, "0.012000000"},
      {"exactly the last bound", 10s, 10, "10.000000000"},
      {"just above the last bound", 10s + 1ns, -1, "10.000000001"},
      {"eleven seconds", 11s, -1, "11.000000000"},
      {"clock ran backwards", -5ms, 0, "0.000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Metrics::TimePoint now{1h};
    // Each case gets its own Metrics with a null bus, so counts start at zero and no event lines
    // are rendered.
    Metrics m(nullptr, [&now] { return now; });
    now += c.took;
    // For the -5ms case, start is 5ms after the current clock value, which makes the clock appear
    // to run backwards.
    m.record("stat", now - c.took, nullptr);

    auto got = samples(m.Prometheus());
    for (int i = 0; i < static_cast<int>(latencyBucketCount); ++i) {
      // A bucket holds 1 from firstBucket onward; with -1 no finite bucket does.
      bool reached = c.firstBucket >= 0 && i >= c.firstBucket;
      EXPECT_EQ(got[bucketSeries("stat", latencyBucketLabels[i])], reached ? "1" : "0")
          << "le " << latencyBucketLabels[i];
    }
    EXPECT_EQ(got[bucketSeries("stat", "+Inf")], "1");
    EXPECT_EQ(got["orvane_operations_total{op=\"stat\"}"], "1");
    EXPECT_EQ(got["orvane_operation_latency_seconds_sum{op=\"stat\"}"], c.sum);
  }
}

TEST_F(MetricsTest, FailedOperationCountsInBothTotals) {
  // record accepts a failed Result<int>, an ok Status or an Error pointer, and counts a failure
  // from any of these as an error.
  const Result<int> failed = fail("boom");
  const Status ok;
  // Using metrics_.now() as the start records a zero-length duration.
  metrics_.record("read", metrics_.now(), failed);
  metrics_.record("read", metrics_.now(), ok);
  metrics_.record("write", metrics_.now(), ok);
  const Error err("denied");
  recordTaking("write", 1ms, &err);
  recordTaking("write", 1ms);

  auto got = samples(metrics_.Prometheus());
  EXPECT_EQ(got["orvane_operations_total{op=\"read\"}"], "2");
  EXPECT_EQ(got["orvane_operation_errors_total{op=\"read\"}"], "1");
  EXPECT_EQ(got["orvane_operations_total{op=\"write\"}"], "3");
  EXPECT_EQ(got["orvane_operation_errors_total{op=\"write\"}"], "1");
  // The failed write with the denied Error is still counted in the histogram, so write's count is
  // 3, not 2.
  EXPECT_EQ(got["orvane_operation_latency_seconds_count{op=\"write\"}"], "3");
}

TEST_F(MetricsTest, OperationsSortedByNameWhateverTheirFirstUse) {
  // The ops are first used in unsorted order, and "stat" is recorded twice; the output is ordered
  // by name, with "read" before "readdir", and one stat series at 2.
  for (std::string_view op : {"write", "stat", "readdir", "read", "stat"}) recordTaking(op, 1ms);

  std::vector<std::string> order;
  std::istringstream lines(metrics_.Prometheus());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("orvane_operations_total{")) order.push_back(line);
  }
  EXPECT_EQ(order, (std::vector<std::string>{
                       "orvane_operations_total{op=\"read\"} 1",
                       "orvane_operations_total{op=\"readdir\"} 1",
                       "orvane_operations_total{op=\"stat\"} 2",
                       "orvane_operations_total{op=\"write\"} 1",
                   }));
}

TEST_F(MetricsTest, CacheAndEventCounters) {
  metrics_.recordCacheHit();
  metrics_.recordCacheHit();
  metrics_.recordCacheMiss();
  // The handler is registered under the "/data" prefix. Both emits count as emitted, but only
  // "/data/x" matches, so with this single handler the delivered count is 1.
  bus_.register_([](const Event&) {}, "/data");
  bus_.emit({"/data/x", EventWrite});
  bus_.emit({"/other", EventCreate});

  auto got = samples(metrics_.Prometheus());
  EXPECT_EQ(got["orvane_provider_cache_hits_total"], "2");
  EXPECT_EQ(got["orvane_provider_cache_misses_total"], "1");
  EXPECT_EQ(got["orvane_events_emitted_total"], "2");
  EXPECT_EQ(got["orvane_events_delivered_total"], "1");
}

// Threads create and record the same names at once while another renders:
// every operation is counted, and each name has exactly one set of counters.
TEST(MetricsConcurrencyTest, ConcurrentCreationAndRecordsAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::vector<std::string> names = {"read", "write", "stat", "readdir", "a", "b", "c"};
  Metrics metrics;
  // The latch counts the workers plus the renderer, so every thread starts together and creation
  // races are actually exercised.
  std::latch start(kThreads + 1);
  std::atomic<bool> stop{false};
  // Each worker stores the counters object it got for "read", so the test can check that every
  // thread received the same one.
  std::vector<opMetrics*> firstSeen(kThreads);
  const Error err("x");

  std::thread renderer([&] {
    start.arrive_and_wait();
    while (!stop.load()) (void)metrics.Prometheus();
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      start.arrive_and_wait();
      firstSeen[t] = &metrics.op("read");
      for (int i = 0; i < kRounds; ++i) {
        // The (i + t) offset makes each thread start at a different name, so several names get
        // created concurrently.
        const std::string& name = names[(i + t) % names.size()];
        // Within each thread, i % 3 == 0 holds for 667 of the 2000 rounds, which equals (kRounds +
        // 2) / 3.
        metrics.record(name, metrics.now(), i % 3 == 0 ? &err : nullptr);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  renderer.join();

  // Identical addresses show that concurrent op("read") calls created only one counters object.
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(firstSeen[t], firstSeen[0]);
  const std::string text = metrics.Prometheus();
  auto got = samples(text);
  uint64_t total = 0;
  uint64_t errors = 0;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string series = "orvane_operations_total{op=\"" + name + "\"}";
    // If find and rfind agree, the series appears exactly once in the text.
    EXPECT_EQ(text.find(series), text.rfind(series)) << "counters created twice";
    total += std::stoull(got[series]);
    errors += std::stoull(got["orvane_operation_errors_total{op=\"" + name + "\"}"]);
    // The +Inf bucket must equal the total, so every counted operation also reached the histogram.
    EXPECT_EQ(got[bucketSeries(name, "+Inf")], got[series]);
  }
  // 4 threads × 2000 rounds = 8000 operations; the expected errors are 4 × 667 = 2668.
  EXPECT_EQ(total, uint64_t{kThreads} * kRounds);
  EXPECT_EQ(errors, uint64_t{kThreads} * ((kRounds + 2) / 3));
}

TEST(MetricsGaugesTest, GaugesThenBreakersInGivenOrderWithEscapedIds) {
  std::string out;
  // Leaving breakers out renders the three gauges and no breaker section.
  appendFilesystemGauges(out, {.mounts = 0, .activeHandles = 0, .providers = 0});
  const std::string gaugesOnly =
      "# TYPE orvane_mounts_total gauge\n"
      "orvane_mounts_total 0\n"
      "# TYPE orvane_handles_active gauge\n"
      "orvane_handles_active 0\n"
      "# TYPE orvane_providers_total gauge\n"
      "orvane_providers_total 0\n";
  EXPECT_EQ(out, gaugesOnly);

  // Breakers are printed in the given order, not sorted ("zeta" first). Quotes and backslashes in
  // ids are escaped inside the label value.
  const breakerGauge breakers[] = {{"zeta", 0}, {"say \"hi\"", 1}, {"a\\b", 2}};
  // appendFilesystemGauges appends, so the existing "prefix" line is kept in front.
  out = "prefix\n";
  appendFilesystemGauges(out,
                         {.mounts = 7, .activeHandles = 3, .providers = 2, .breakers = breakers});
  EXPECT_EQ(out,
            "prefix\n"
            "# TYPE orvane_mounts_total gauge\n"
            "orvane_mounts_total 7\n"
            "# TYPE orvane_handles_active gauge\n"
            "orvane_handles_active 3\n"
            "# TYPE orvane_providers_total gauge\n"
            "orvane_providers_total 2\n"
            "# TYPE orvane_breaker_state gauge\n"
            "orvane_breaker_state{provider=\"zeta\"} 0\n"
            "orvane_breaker_state{provider=\"say \\\"hi\\\"\"} 1\n"
            "orvane_breaker_state{provider=\"a\\\\b\"} 2\n");
}

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  // PATH entries are split on ':'. Empty entries are skipped, and the first directory holding an
  // executable file of that name answers true.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

struct commandResult {
  // -1 stays when the command never ran or did not exit normally.
  int exitCode = -1;
  std::string output;
};

// Runs `promtool check metrics` on `text`; its standard error is captured too.
commandResult promtoolCheck(const std::string& text) {
  std::string file = ::testing::TempDir() + "metrics_XXXXXX";
  // mkstemp replaces the XXXXXX suffix in place, which is why file.data() is passed. On failure
  // the default result with exit code -1 is returned.
  int fd = ::mkstemp(file.data());
  if (fd < 0) return {};
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  commandResult result;
  // A short write skips promtool entirely, but the file is still removed below. The 2>&1 redirect
  // merges stderr into the captured output.
  if (FILE* pipe = written ? ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r")
                           : nullptr) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.output.append(buf, n);
    int status = ::pclose(pipe);
    // A process killed by a signal is not WIFEXITED, so its exit code stays -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  }
  std::filesystem::remove(file);
  return result;
}

// promtool exits 1 on a format error and 3 when it only has lint remarks. Our
// text carries no HELP lines, and two gauges keep their "_total" names; any
// other remark is a fault.
TEST(MetricsPromtoolTest, RenderedTextIsValidExpositionFormat) {
  if (!onPath("promtool")) GTEST_SKIP() << "promtool is not on PATH";
  eventBus bus;
  // The empty prefix makes the handler receive "/a", so the delivered counter is non-zero.
  bus.register_([](const Event&) {}, "");
  bus.emit({"/a", EventCreate});
  Metrics::TimePoint now{1h};
  Metrics metrics(&bus, [&now] { return now; });
  const Error err("boom");
  // The mix covers errors, a duration past the last bound (11s), a zero duration and several op
  // names.
  for (auto [op, took, failed] : {std::tuple{"read", 12ms, false},
                                  {"read", 3s, true},
                                  {"write", 11s, false},
                                  {"stat", 0ms, false},
                                  {"readdir", 250ms, true}}) {
    now += took;
    metrics.record(op, now - took, failed ? &err : nullptr);
  }
  metrics.recordCacheHit();
  metrics.recordCacheMiss();
  std::string text = metrics.Prometheus();
  const breakerGauge breakers[] = {{"crm", 1}, {"quo\"te", 2}};
  appendFilesystemGauges(text,
                         {.mounts = 4, .activeHandles = 1, .providers = 2, .breakers = breakers});

  commandResult result = promtoolCheck(text);
  // Exit 0 or 3 is accepted; any format error fails here before the remarks are inspected.
  ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 3)
      << "exit " << result.exitCode << ": " << result.output << "\n"
      << text;
  std::istringstream remarks(result.output);
  for (std::string line; std::getline(remarks, line);) {
    // Every remark line must be one of the tolerated kinds; any other line fails the test.
    const bool allowed =
        line.ends_with(" no help text") ||
        line == "orvane_mounts_total non-counter metrics should not have \"_total\" suffix" ||
        line == "orvane_providers_total non-counter metrics should not have \"_total\" suffix";
    EXPECT_TRUE(allowed) << line;
  }
}

}  // namespace
}  // namespace orvane::core
