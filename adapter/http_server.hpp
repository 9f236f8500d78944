#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "adapter/http.hpp"
#include "adapter/http_session.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace orvane::adapter {

// The time a client has to send a request's header (and, on TLS, to finish
// the handshake before the first request).
inline constexpr core::Duration DefaultReadHeaderTimeout = std::chrono::seconds(10);
// How long a kept-alive connection may wait for its next request.
inline constexpr core::Duration DefaultIdleTimeout = std::chrono::seconds(30);
// How long a request body may go without a byte arriving.
inline constexpr core::Duration DefaultBodyReadTimeout = std::chrono::seconds(10);
// Threads for handlers that may block.
inline constexpr size_t DefaultWorkerThreads = 64;

// An HTTP/1.1 server with optional TLS, on event loops: one loop (an Asio
// io_context with a thread) per hardware thread, one acceptor handing
// connections out in turn. A connection stays on its loop for its life and
// its reads and writes are asynchronous, so an idle connection costs a few
// KiB and no thread. Handlers of requests that may wait (see InlinePolicy)
// run on a bounded worker pool and hand their reply back to the loop; while
// one runs, the loop keeps reading, so a client that leaves cancels the
// request context. Replies are buffered and sent with a Content-Length (or
// chunked, see ResponseWriter) when the handler returns. Keep-alive follows
// the client's wishes within the idle limit.
//
// A handler may take its connection over (Request::takeover, see
// taken_connection.hpp); the server lists such connections until their
// owner lets go, closes them on a forced stop and does not wait for them on
// a graceful one.
//
// Open sockets (served and taken) count against a limit of their own, by
// default the descriptor limit less a reserve for everything else: over it,
// new connections are closed at once.
//
// Call the setters and listen(), optionally enableTLS(), then serve().
// shutdown() stops gracefully, close() at once; the destructor calls close().
// Thread-safe.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Limits in force for connections accepted afterwards (zero or negative:
  // none). Defaults: the Default... constants above.
  void setReadHeaderTimeout(core::Duration timeout);
  void setIdleTimeout(core::Duration timeout);
  void setBodyReadTimeout(core::Duration timeout);
  // Before serve(): the open-socket limit (0: from the descriptor limit) and
  // the worker threads (0: DefaultWorkerThreads).
  void setMaxOpenSockets(size_t limit);
  void setWorkerThreads(size_t threads);

  // Opens the listening socket: "host:port", ":port" (every local address),
  // "[v6]:port"; port 0 picks a free port, one above 65535 is refused.
  // Errors carry the system's text.
  core::Status listen(std::string_view address);
  // Serves TLS (1.2 or later) with the PEM certificate chain and private key
  // in the files.
  core::Status enableTLS(const std::string& certFile, const std::string& keyFile);
  // Starts the loops and accepting, and returns. `runsInline` (null: never)
  // picks the requests whose handler runs on the loop itself.
  core::Status serve(Handler handler, InlinePolicy runsInline = nullptr);

  // The bound address as "host:port" with the real port ("[::]:8080" for
  // every local address); empty before listen().
  std::string addr() const;
  // Connections served right now (taken ones not included).
  size_t connectionCount() const;
  // Connections taken over by handlers and not yet let go.
  size_t takenConnectionCount() const;
  // Sockets open right now, served and taken.
  size_t openSocketCount() const;
  size_t workerThreadCount() const;

  // Graceful stop: closes the listener and the connections that wait for a
  // request of which no byte has arrived, then waits for the requests in
  // progress to be answered (later replies close their connection). When
  // `ctx` ends first, closes every connection (taken ones too), cancels the
  // request contexts and returns ctx's error without waiting for the
  // handlers to return.
  core::Status shutdown(const core::Context& ctx);
  // Hard stop: closes the listener and every connection (taken ones too),
  // cancels the request contexts and waits for every handler to return (and
  // up to a second for taken connections to be let go).
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::adapter
