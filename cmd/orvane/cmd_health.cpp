// `orvane health`: probes the health endpoint of a running server.
#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <mutex>

#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/flags.hpp"

namespace orvane::cmd {

namespace {

constexpr long maxRedirects = 10;

struct curlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

// The status of the final response, once its head has arrived.
struct probeResult {
  long status = 0;
  std::string error;  // empty on success
};

// Ends the transfer at the first byte of the final response's body: only
// its status is wanted. Redirect bodies never reach this callback.
size_t stopAtBody(char*, size_t, size_t, void* reachedBody) {
  *static_cast<bool*>(reachedBody) = true;
  return 0;
}

// One GET of `url`, following up to ten redirects; `timeout` (when positive)
// bounds the whole exchange.
probeResult probe(const std::string& url, std::chrono::milliseconds timeout) {
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  const std::unique_ptr<CURL, curlEasyDeleter> curl(curl_easy_init());
  if (!curl) return {0, "cannot create an HTTP request"};
  char errorText[CURL_ERROR_SIZE] = "";
  bool reachedBody = false;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, maxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, stopAtBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reachedBody);
  if (timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));

  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reachedBody)) {
    const char* reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    return {0, fmt::format("GET {}: {}", url, reason)};
  }
  probeResult result;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

}  // namespace

int cmdHealth(Args args) {
  std::string addr;
  std::string path;
  core::Duration timeout{0};
  FlagSet flags("health");
  flags.String("addr", "http://127.0.0.1:8080", "Server address to probe", &addr);
  flags.String("path", "/healthz", "Health endpoint path", &path);
  flags.Duration("timeout", std::chrono::seconds(5), "Request timeout", &timeout);
  if (auto parsed = flags.parse(args); parsed.exitStatus) return *parsed.exitStatus;

  std::string_view base = addr;
  if (base.ends_with('/')) base.remove_suffix(1);
  // A positive time limit below one millisecond still limits.
  auto limit = std::chrono::ceil<std::chrono::milliseconds>(timeout);
  const probeResult result = probe(std::string(base) + path, limit);
  if (!result.error.empty()) {
    std::cerr << "health check failed: " << result.error << std::endl;
    return 1;
  }
  if (result.status != 200) {
    std::cerr << fmt::format("health check failed: status {}", result.status) << std::endl;
    return 1;
  }
  std::cout << "healthy" << std::endl;
  return 0;
}

}  // namespace orvane::cmd
