#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>

#include "adapter/http.hpp"
#include "core/context.hpp"

namespace orvane::adapter {

// What a connection asks of its server; called on the connection's thread.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  // Bytes of a request arrived; false when the connection is to close instead.
  virtual bool markActive(uint64_t conn) = 0;
  // The connection waits for its next request; false when it is to close.
  virtual bool markIdle(uint64_t conn) = 0;
  // While a handler runs, `cancel` ends its request context if the client
  // goes away.
  virtual void handlerStarted(uint64_t conn, std::shared_ptr<core::Canceler> cancel) = 0;
  virtual void handlerEnded(uint64_t conn) = 0;
  // True once a graceful stop began: replies then close their connection.
  virtual bool stopping() = 0;
};

struct ConnectionSetup {
  uint64_t id = 0;
  const Handler* handler = nullptr;
  core::Context serverCtx;                   // parent of every request context
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  core::Duration readHeaderTimeout{0};
  core::Context::Clock::time_point acceptedAt;  // starts the first header's clock
};

// Reads and answers the requests of one accepted connection until it ends.
// The caller closes the socket afterwards. Never throws.
void serveConnection(ConnectionHost& host, const ConnectionSetup& setup,
                     boost::asio::ip::tcp::socket& socket);

}  // namespace orvane::adapter
