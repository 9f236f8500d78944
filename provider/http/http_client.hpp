#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace orvane::httpprovider {

// What one POST produced.
struct PostOutcome {
  enum class Kind {
    Answered,         // a whole response arrived
    BodyReadFailed,   // the status line arrived, the body did not fully
    TransportFailed,  // no response (connect, send or receive failure)
    ContextEnded,     // the context was cancelled or its deadline passed
    TooLarge,         // the body grew past the limit and was not read on
  };
  Kind kind = Kind::TransportFailed;
  long status = 0;
  std::string body;                  // what arrived of the body
  std::string contentType;           // the "Content-Type" of the response, "" when absent
  std::optional<core::Error> error;  // set for every kind but Answered
};

// Posts JSON bodies to one URL with libcurl, reusing connections across calls
// and threads. Each transfer in flight has a curl easy handle of its own,
// taken from a pool of idle ones; a handle keeps its connections open after
// a call, so the next call that takes it reuses them. DNS answers and TLS
// sessions are shared between all handles of the client.
// Thread-safe: any number of post() calls may run at once.
class HttpClient {
 public:
  explicit HttpClient(std::string url);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Bodies longer than this many bytes are refused while they arrive
  // (0: no limit). For set-up, before the client is shared.
  void setMaxBodyBytes(int64_t limit);

  // One POST with "Content-Type: application/json", following redirects.
  // The context bounds the whole transfer: its deadline becomes the
  // transfer's time limit and a cancel aborts it promptly.
  PostOutcome post(const core::Context& ctx, const std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The reason `url` cannot be posted to (not parseable, or a scheme other
// than http and https), or nothing when it can.
std::optional<std::string> invalidUrlReason(const std::string& url);

}  // namespace orvane::httpprovider
