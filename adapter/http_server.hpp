#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/http.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace orvane::adapter {

// The time a client has to send a request's header (and, on TLS, to finish
// the handshake before the first request).
inline constexpr core::Duration DefaultReadHeaderTimeout = std::chrono::seconds(10);

// An HTTP/1.1 server with optional TLS. Each connection has a thread of its
// own that reads its requests and runs the handler for each, so a handler
// that blocks holds up no other connection. Replies are buffered and sent
// with a Content-Length when the handler returns. Keep-alive follows the
// client's wishes; idle connections have no time limit.
//
// Call listen(), optionally enableTLS(), then serve(). shutdown() stops
// gracefully, close() at once; the destructor calls close(). Thread-safe.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Replaces DefaultReadHeaderTimeout (zero or negative: no limit); takes
  // effect for connections accepted afterwards.
  void setReadHeaderTimeout(core::Duration timeout);

  // Opens the listening socket: "host:port", ":port" (every local address),
  // "[v6]:port"; port 0 picks a free port. Errors carry the system's text.
  core::Status listen(std::string_view address);
  // Serves TLS with the PEM certificate chain and private key in the files.
  core::Status enableTLS(const std::string& certFile, const std::string& keyFile);
  // Starts accepting connections on a background thread and returns.
  core::Status serve(Handler handler);

  // The bound address as "host:port" with the real port ("[::]:8080" for
  // every local address); empty before listen().
  std::string addr() const;
  // Connections open right now.
  size_t connectionCount() const;

  // Graceful stop: closes the listener and the idle connections, then waits
  // for the requests in progress to finish. When `ctx` ends first, closes
  // every connection, cancels the request contexts and returns ctx's error
  // without waiting for the handlers to return.
  core::Status shutdown(const core::Context& ctx);
  // Hard stop: closes the listener and every connection, cancels the request
  // contexts and waits for every handler to return.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::adapter
