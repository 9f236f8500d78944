#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "adapter/http.hpp"
#include "adapter/taken_connection.hpp"
#include "adapter/worker_pool.hpp"
#include "core/context.hpp"

namespace orvane::adapter {

// Decides, for a request without a body, whether its handler runs on the
// connection's event loop (in-memory work that never waits) instead of the
// worker pool. Called on the loop; must itself never wait.
using InlinePolicy = std::function<bool(const Request&)>;

// Time limits of a connection; zero or negative: none.
struct SessionLimits {
  core::Duration readHeader{0};  // from accept (first request) or the first byte
  core::Duration idle{0};        // between requests
  core::Duration bodyRead{0};    // a body read that makes no progress
};

// One connection as the server sees it; called on the connection's loop.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  virtual ~SessionBase() = default;
  // Graceful stop: closes the connection if it waits for a request of which
  // no byte has arrived; otherwise it closes after its next reply.
  virtual void stopIfIdle() = 0;
  // Forced stop: closes at once and cancels the request context.
  virtual void forceClose() = 0;
};

// One event loop: an io_context run by one thread.
struct EventLoop {
  boost::asio::io_context io{1};
  // The sessions on this loop; touched on its thread only. Entries whose
  // session is gone are harmless.
  std::list<std::weak_ptr<SessionBase>> sessions;
};

// What the sessions of one server share. Set before the first connection
// and only read afterwards, except where noted.
struct SessionShared {
  Handler handler;
  InlinePolicy runsInline;
  core::Context serverCtx;  // parent of every request context; ends on a forced stop
  SessionLimits limits;
  boost::asio::ssl::context* tls = nullptr;  // null: plain HTTP
  WorkerPool* workers = nullptr;
  std::shared_ptr<TakenConnections> taken;
  std::atomic<bool> stopping{false};  // a graceful stop began: no more keep-alive

  // mu guards sessions: the sessions alive (a session stays alive until its
  // handler has returned, even after its socket closed).
  std::mutex mu;
  std::condition_variable_any sessionsChanged;
  size_t sessions = 0;
};

// Serves an accepted connection on `loop`; call on the loop's thread.
// `acceptedAt` starts the clock of the first request's header.
void startSession(SessionShared& shared, EventLoop& loop, boost::asio::ip::tcp::socket socket,
                  SocketSlots::Slot slot, core::Context::Clock::time_point acceptedAt);

}  // namespace orvane::adapter
