#pragma once

#include <string>

#include "adapter/http.hpp"

namespace orvane::adapter {

// The ResponseWriter of one request: keeps status, headers and body until
// the handler returns. Headers are taken as they were at the first
// writeHeader() (or write()); later changes do not go out. Not thread-safe.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& header() override { return live_; }
  void writeHeader(int status) override;
  core::Status write(std::string_view data) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return status_ == 0 ? live_ : sent_; }
  std::string& body() { return body_; }

 private:
  Headers live_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
};

// A reply as it goes on the wire: framing headers set, body dropped where
// the method or the status allows none.
struct WireResponse {
  int status = 200;
  Headers headers;
  std::string body;
  bool closeAfter = false;  // the handler asked for it, or the framing demands it
};

// HEAD replies and replies whose handler set Content-Length without writing a
// body keep that Content-Length and carry no body; every other reply gets the
// length of its body. 204 and 304 carry no body.
WireResponse toWire(BufferedResponse& response, bool headRequest);

}  // namespace orvane::adapter
