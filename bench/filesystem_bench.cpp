// Node operations of the filesystem: a provider read through the whole core
// path (match, binding, parameters, provider call), the same read answered
// from the result cache, a blob read, and Stat among 10,000 mounts.
#include <benchmark/benchmark.h>

#include <string>

#include "core/filesystem.hpp"
#include "core/provider.hpp"
#include "provider/http/http_provider.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::core {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;

// A default-constructed caller identity, passed as the caller of every Read and Stat in this file.
const CallerIdentity kRoot{};

Reply okReply(const RecordedRequest&) {
  return Reply::text(200, "[\"a\",\"b\"]", "application/json");
}

// Builds a filesystem with one HTTP provider registered as "bench" and one API mount whose "read"
// operation calls that provider's "list" action; the ":id" segment is a parameter, so
// "/crm/users/7" matches it. The results of RegisterProvider and Mount are discarded, so a failed
// setup only shows later, as a failed Read.
std::shared_ptr<FileSystem> apiFilesystem(const std::string& url, Duration cacheTTL) {
  auto fs = NewFS(GlobalConfig{});
  (void)fs->RegisterProvider(httpprovider::Provider::New("bench", url));
  auto read = std::make_shared<CapConfig>();
  read->ProviderID = "bench";
  read->Action = "list";
  // The two API benchmarks differ only in this value: zero in the provider path, one hour in the
  // cache hit.
  read->CacheTTL = cacheTTL;
  MountEntry e;
  e.Kind = KindAPI;
  e.Ops["read"] = read;
  (void)fs->Mount("/crm/users/:id", e);
  return fs;
}

// Compare with BM_PlainCurlLoop of bench_provider, run in the same session.
void BM_ReadApiThroughProvider(benchmark::State& state) {
  TestHttpServer server(okReply);
  auto fs = apiFilesystem(server.url("/rpc"), Duration(0));
  const Context ctx;
  for (auto _ : state) {
    auto data = fs->Read(ctx, "/crm/users/7", kRoot);
    // Stopping on the first error keeps a broken server from yielding timings of the error path.
    if (!data) {
      state.SkipWithError(data.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(data->data());
  }
}
// Real time is taken because each read waits on the local server's socket, which the benchmark
// thread's CPU time would not count.
BENCHMARK(BM_ReadApiThroughProvider)->UseRealTime();

void BM_ReadApiCacheHit(benchmark::State& state) {
  TestHttpServer server(okReply);
  auto fs = apiFilesystem(server.url("/rpc"), std::chrono::hours(1));
  const Context ctx;
  (void)fs->Read(ctx, "/crm/users/7", kRoot);
  for (auto _ : state) {
    auto data = fs->Read(ctx, "/crm/users/7", kRoot);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ReadApiCacheHit);

// 10,000 blobs of 1 KiB at /d<a>/d<b>/d<c>/f<n>: four segments each.
std::shared_ptr<FileSystem> manyBlobs() {
  // Built on the first call only, so both blob benchmarks share one table and pay for the 10,000
  // mounts once per process.
  static std::shared_ptr<FileSystem> fs = [] {
    auto made = NewFS(GlobalConfig{});
    for (int i = 0; i < 10000; ++i) {
      MountEntry e;
      e.Kind = KindBlob;
      e.BlobData = std::string(1024, 'x');
      // For i = 4777 this gives "/d7/d77/d777/f4777", the path both blob benchmarks request.
      std::string path = "/d" + std::to_string(i % 10) + "/d" + std::to_string(i % 100) + "/d" +
                         std::to_string(i % 1000) + "/f" + std::to_string(i);
      (void)made->Mount(path, e);
    }
    return made;
  }();
  return fs;
}

void BM_ReadBlob1KiB(benchmark::State& state) {
  auto fs = manyBlobs();
  const Context ctx;
  for (auto _ : state) {
    auto data = fs->Read(ctx, "/d7/d77/d777/f4777", kRoot);
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ReadBlob1KiB);

void BM_StatFourSegments(benchmark::State& state) {
  auto fs = manyBlobs();
  for (auto _ : state) {
    auto st = fs->Stat("/d7/d77/d777/f4777", kRoot);
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_StatFourSegments);

}  // namespace
}  // namespace orvane::core

BENCHMARK_MAIN();
