// One HTTP request made with libcurl, for tests of the servers: the status,
// headers and body of the reply, every wait bounded.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;
  CURLcode code = CURLE_OK;
  std::string body;
  HeaderList headers;
  long long uploaded = 0;  // request body bytes sent

  // The first value of the header `name` (any letter case), "" when absent.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
};

struct RequestOptions {
  std::string method = "GET";
  HeaderList headers;
  std::string body;
  bool tls = false;  // trust any certificate, skip the host name check
  std::chrono::milliseconds timeout{10'000};
  // Send "Expect: 100-continue" and wait for the server's answer to it.
  bool expectContinue = false;
  std::string basicAuth;  // "user:password"; empty: none
};

HttpReply fetch(const std::string& url, const RequestOptions& opts = {});

}  // namespace orvane::testing
