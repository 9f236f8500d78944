// One provider call against a keep-alive local server, against a baseline of
// a plain libcurl loop (one reused easy handle) posting the same body to the
// same server. The difference is what the provider adds: encoding, the
// handle pool, binding to the context and the result.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "core/context.hpp"
#include "provider/http/http_provider.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::httpprovider {
namespace {

using testing::RecordedRequest;
using testing::Reply;
using testing::TestHttpServer;

// The curl baseline posts this verbatim, with the same action and parameter that BM_ProviderInvoke
// passes to Invoke.
constexpr const char* kBody = R"({"action":"list","params":{"id":"7"}})";

Reply okReply(const RecordedRequest&) {
  return Reply::text(200, "[\"a\",\"b\"]", "application/json");
}

void BM_ProviderInvoke(benchmark::State& state) {
  TestHttpServer server(okReply);
  auto provider = Provider::New("bench", server.url("/rpc"));
  const core::ParamMap params{{"id", "7"}};
  const core::Context ctx;
  for (auto _ : state) {
    auto result = provider->Invoke(ctx, "list", params);
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result->Data.data());
  }
  // Read after the loop: a value far below the iteration count shows that calls reused kept-alive
  // connections.
  state.counters["connections"] = static_cast<double>(server.connectionCount());
}
BENCHMARK(BM_ProviderInvoke)->UseRealTime();

// The libcurl write callback. Returning size * count tells libcurl that every byte was taken; any
// other value makes the transfer fail.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

void BM_PlainCurlLoop(benchmark::State& state) {
  TestHttpServer server(okReply);
  // The global init comes before curl_easy_init.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // An empty "Expect:" header stops libcurl from sending "Expect: 100-continue" and waiting for
  // the interim reply.
  headers = curl_slist_append(headers, "Expect:");
  std::string url = server.url("/rpc");
  std::string response;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // This keeps libcurl from using signals, as a multithreaded process needs.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // Setting POSTFIELDS makes each request a POST. libcurl keeps the pointer rather than a copy,
  // which a string literal outlives.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kBody);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  // The one easy handle is reused on every iteration, so libcurl can keep its connection to the
  // server open between requests.
  for (auto _ : state) {
    response.clear();
    long status = 0;
    CURLcode rc = curl_easy_perform(easy);
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      state.SkipWithError(curl_easy_strerror(rc));
      break;
    }
    benchmark::DoNotOptimize(response.data());
  }
  state.counters["connections"] = static_cast<double>(server.connectionCount());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}
BENCHMARK(BM_PlainCurlLoop)->UseRealTime();

}  // namespace
}  // namespace orvane::httpprovider

BENCHMARK_MAIN();
