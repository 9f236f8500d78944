// Open handles: Open + Close pairs from one and two threads, buffered writes
// of 100-byte payloads with newline flushing, and uncontended shared
// Flock + Funlock pairs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/alloc_counter.hpp"
#include "core/filesystem.hpp"
#include "core/handles.hpp"

namespace orvane::core {
namespace {

const CallerIdentity kRoot{};

MountEntry blobEntry(std::optional<WriteBufferPolicy> policy = std::nullopt) {
  MountEntry e;
  e.Kind = KindBlob;
  e.Mode = 0666;
  e.BufferPolicy = policy;
  return e;
}

// One filesystem for every run, so that the threads of a run share its table.
FileSystem& sharedFS() {
  static std::shared_ptr<FileSystem> fs = [] {
    auto made = NewFS(GlobalConfig{});
    if (!made->Mount("/f", blobEntry())) std::abort();
    if (!made->Mount("/lines", blobEntry(WriteBufferPolicy{WriteBuffered, 0, {}, true}))) {
      std::abort();
    }
    return made;
  }();
  return *fs;
}

std::shared_ptr<Handle> openOrDie(std::string_view path) {
  auto h = sharedFS().Open(path, OpenRead | OpenWrite, kRoot);
  if (!h) std::abort();
  return *h;
}

void BM_OpenClose(benchmark::State& state) {
  FileSystem& fs = sharedFS();
  const Context bg;
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    auto h = fs.Open("/f", OpenRead | OpenWrite, kRoot);
    if (!h || !(*h)->Close(bg)) state.SkipWithError("open or close failed");
  }
  state.SetItemsProcessed(state.iterations());
  // The process-wide count covers every thread of the run.
  if (state.thread_index() == 0) {
    state.counters["allocs/pair"] =
        benchmark::Counter(static_cast<double>(bench::allocationCount() - before) /
                           static_cast<double>(state.iterations() * state.threads()));
  }
}
BENCHMARK(BM_OpenClose)->Threads(1)->Threads(2)->UseRealTime();

// Each payload ends in a line feed: every write flushes to the blob.
void BM_BufferedWriteEachLine(benchmark::State& state) {
  auto h = openOrDie("/lines");
  const std::string payload = std::string(99, 'x') + "\n";
  const Context bg;
  for (auto _ : state) {
    if (!h->Write(bg, payload)) state.SkipWithError("write failed");
  }
  (void)h->Close(bg);
}
BENCHMARK(BM_BufferedWriteEachLine);

// No line feed: writes only append, and every 656th flushes 64 KiB.
void BM_BufferedWriteNoNewline(benchmark::State& state) {
  auto h = openOrDie("/lines");
  const std::string payload(100, 'x');
  const Context bg;
  for (auto _ : state) {
    if (!h->Write(bg, payload)) state.SkipWithError("write failed");
  }
  (void)h->Close(bg);
}
BENCHMARK(BM_BufferedWriteNoNewline);

void BM_SharedFlockFunlock(benchmark::State& state) {
  auto h = openOrDie("/f");
  const Context bg;
  uint64_t before = bench::allocationCount();
  for (auto _ : state) {
    if (!h->Flock(bg, LockShared, false) || !h->Funlock()) state.SkipWithError("lock failed");
  }
  state.counters["allocs/pair"] = benchmark::Counter(
      static_cast<double>(bench::allocationCount() - before) / state.iterations());
  (void)h->Close(bg);
}
BENCHMARK(BM_SharedFlockFunlock);

}  // namespace
}  // namespace orvane::core

BENCHMARK_MAIN();
