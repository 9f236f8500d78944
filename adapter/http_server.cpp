/*
 * Runs an HTTP or HTTPS server on a set of Boost.Asio event loops, one per hardware thread. listen
 * opens the acceptor on loop 0, and serve starts a thread per loop and begins accepting. Each
 * accepted socket takes a SocketSlots slot and goes round-robin to a loop, where startSession runs
 * it with the SessionShared state. shutdown stops accepting, asks sessions to stop if idle and
 * waits for the session count to reach zero, forcing them closed if the context ends first. close
 * forces at once, then waits for sessions and taken connections before stopping the loops.
 * Timeouts set after serve are ignored; the other settings are read when serve starts.
 */
#include "adapter/http_server.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "adapter/listen_address.hpp"
#include "adapter/open_file_limit.hpp"
#include "adapter/tls_context.hpp"
#include "adapter/worker_pool.hpp"
#include "core/log.hpp"

namespace orvane::adapter {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = core::Context::Clock;

namespace {

// Waited after a failed accept (out of descriptors, say) before the next try.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// How long a hard stop waits for taken connections to end once closed.
constexpr auto kTakenCloseGrace = std::chrono::seconds(1);
// At most one warning per this interval about refused or failed accepts.
constexpr auto kAcceptWarningInterval = std::chrono::seconds(1);

bool temporaryAcceptError(const error_code& ec) {
  // These errors concern a single pending connection or an interrupted call, not the listener, so
  // the next accept is tried at once.
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == EPROTO;
}

size_t loopCount() {
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when it cannot tell; one loop is the minimum.
  return n == 0 ? 1 : n;
}

}  // namespace

struct HttpServer::Impl {
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  Impl() {
    // Every request context derives from serverCtx, so a single cancelRequests ends them all.
    core::CancelableContext scope = core::withCancel(core::Context::background());
    shared.serverCtx = scope.ctx;
    cancelRequests = std::move(scope.cancel);
    shared.limits = {DefaultReadHeaderTimeout, DefaultIdleTimeout, DefaultBodyReadTimeout};
    shared.taken = std::make_shared<TakenConnections>();
    // The loops exist from construction so that listen can bind on loops[0] before serving.
    for (size_t i = 0; i < loopCount(); ++i) loops.push_back(std::make_unique<EventLoop>());
  }

  core::Status startServing(Handler handler, InlinePolicy runsInline);
  void runLoop(EventLoop& loop);
  bool loopsRunning();

  // On loop 0.
  void acceptNext();
  void onAccept(const error_code& ec, tcp::socket socket, EventLoop& target);
  void warnAccept(std::string_view msg, const std::string& detail);

  void stopAccepting();
  void forEachSession(bool force);
  void forceCloseAll();
  void stopLoops();

  core::Canceler cancelRequests;  // ends shared.serverCtx and so every request context

  // Guards the settings and the lifecycle below.
  mutable std::mutex mu;
  // Taken from the bound socket, so a request for port 0 shows the port the system chose.
  std::string boundAddr;
  // 0 means defaultSocketLimit() at serve.
  size_t maxSockets = 0;
  size_t workerThreads = DefaultWorkerThreads;
  bool serving = false;
  // Set once by close; later close calls return early and startServing refuses.
  bool closed = false;

  std::unique_ptr<asio::ssl::context> tls;  // set before serving
  std::shared_ptr<SocketSlots> slots;       // set by serve()
  std::unique_ptr<WorkerPool> workers;      // set by serve()
  SessionShared shared;                     // fixed once serving
  std::vector<std::thread> threads;         // one per loop, once serving
  // Keep each io_context::run from returning while it has nothing queued; cleared by stopLoops.
  std::vector<WorkGuard> guards;

  // Declared after what sessions touch, so that it goes first: destroying a
  // loop destroys the handlers still queued on it, and with them sessions.
  std::vector<std::unique_ptr<EventLoop>> loops;
  // On loops[0]; touched on its thread once serving. Destroyed before it.
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  // Round-robin counter, touched only on loop 0's thread.
  size_t nextLoop = 0;
  Clock::time_point lastAcceptWarning;
};

core::Status HttpServer::Impl::startServing(Handler handler, InlinePolicy runsInline) {
  std::lock_guard lock(mu);
  // A server that was closed or shut down cannot serve again.
  if (closed || shared.stopping.load()) return core::fail("http: Server closed");
  if (serving) return core::fail("http: already serving");
  if (!acceptor) return core::fail("http: not listening");
  serving = true;
  shared.handler = std::move(handler);
  shared.runsInline = std::move(runsInline);
  shared.tls = tls.get();
  workers = std::make_unique<WorkerPool>(workerThreads);
  shared.workers = workers.get();
  slots = std::make_shared<SocketSlots>(maxSockets > 0 ? maxSockets : defaultSocketLimit());
  // Built on loop 0, so its waits complete on the accepting thread.
  acceptRetry.emplace(loops[0]->io);
  for (auto& loop : loops) {
    guards.push_back(asio::make_work_guard(loop->io));
    threads.emplace_back([this, l = loop.get()] { runLoop(*l); });
  }
  // Accepting begins on loop 0, the acceptor's loop, because acceptor and nextLoop are touched
  // only there.
  asio::post(loops[0]->io, [this] { acceptNext(); });
  return {};
}

void HttpServer::Impl::runLoop(EventLoop& loop) {
  for (;;) {
    // A handler's exception unwinds io.run(); it is logged and run is entered again, so one
    // failing handler does not end the loop's thread. run returns normally only when the loop is
    // stopped.
    try {
      loop.io.run();
      return;
    } catch (const std::exception& e) {
      core::defaultLogger()->error("http: event loop handler failed", {{"error", e.what()}});
    }
  }
}

bool HttpServer::Impl::loopsRunning() {
  std::lock_guard lock(mu);
  // threads is filled by serve and emptied by stopLoops, so it shows whether posted work will
  // still run.
  return !threads.empty();
}

void HttpServer::Impl::acceptNext() {
  if (!acceptor || !acceptor->is_open()) return;
  // The loop is picked before accepting so the new socket is created on the loop that serves it.
  // With 4 loops, accepts go to loops 0, 1, 2, 3, 0, and so on.
  EventLoop& target = *loops[nextLoop++ % loops.size()];
  acceptor->async_accept(asio::any_io_executor(target.io.get_executor()),
                         [this, &target](const error_code& ec, tcp::socket socket) {
                           onAccept(ec, std::move(socket), target);
                         });
}

void HttpServer::Impl::onAccept(const error_code& ec, tcp::socket socket, EventLoop& target) {
  // An aborted wait or a closed acceptor means stopAccepting ran. No further accept is started, so
  // accepting ends here.
  if (ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) return;
  if (ec) {
    if (temporaryAcceptError(ec)) return acceptNext();
    warnAccept("http: accept failed", ec.message());
    // Other errors, such as running out of descriptors, would fail again at once, so the next try
    // waits kAcceptRetryDelay. If stopAccepting cancels the timer, the retry is skipped.
    acceptRetry->expires_after(kAcceptRetryDelay);
    acceptRetry->async_wait([this](const error_code& waited) {
      if (!waited) acceptNext();
    });
    return;
  }
  // Over the limit the connection is still accepted and then closed at once, so it leaves the
  // backlog instead of waiting there.
  std::optional<SocketSlots::Slot> slot = SocketSlots::take(slots);
  if (!slot) {
    warnAccept("http: open connection limit reached, closing new connections",
               std::to_string(slots->open()));
    error_code ignored;
    socket.close(ignored);
    return acceptNext();
  }
  // The time of acceptance is captured here, before the hop to the target loop.
  asio::post(target.io, [this, &target, socket = std::move(socket), slot = std::move(*slot),
                         at = Clock::now()]() mutable {
    startSession(shared, target, std::move(socket), std::move(slot), at);
  });
  acceptNext();
}

void HttpServer::Impl::warnAccept(std::string_view msg, const std::string& detail) {
  Clock::time_point now = Clock::now();
  // Warnings within one interval of the last logged one are dropped. With failures at 0.0, 0.4 and
  // 1.2 s, the first and the last are logged.
  if (now - lastAcceptWarning < kAcceptWarningInterval) return;
  lastAcceptWarning = now;
  core::defaultLogger()->warn(msg, {{"detail", detail}});
}

void HttpServer::Impl::stopAccepting() {
  auto closeAcceptor = [this] {
    if (acceptRetry) acceptRetry->cancel();
    if (acceptor) {
      error_code ignored;
      acceptor->close(ignored);
    }
  };
  // Without loop threads nothing would run a posted task, so the acceptor is closed right here.
  if (!loopsRunning()) return closeAcceptor();
  std::promise<void> closed;
  asio::post(loops[0]->io, [&] {
    closeAcceptor();
    closed.set_value();
  });
  // Waits until loop 0 has closed the acceptor. This also keeps alive the locals that the posted
  // task captures by reference.
  closed.get_future().wait();
}

void HttpServer::Impl::forEachSession(bool force) {
  if (!loopsRunning()) return;
  for (auto& loop : loops) {
    // Each loop's session list is touched only on that loop's thread, so the walk is posted there.
    asio::post(loop->io, [l = loop.get(), force] {
      // A copy: closing a session takes it off the list.
      std::vector<std::shared_ptr<SessionBase>> sessions;
      for (const std::weak_ptr<SessionBase>& weak : l->sessions) {
        if (auto s = weak.lock()) sessions.push_back(std::move(s));
      }
      for (const auto& s : sessions) {
        if (force) {
          s->forceClose();
        } else {
          s->stopIfIdle();
        }
      }
    });
  }
}

void HttpServer::Impl::forceCloseAll() {
  // Cancelling first lets handlers still running see their context end before their sessions are
  // closed.
  cancelRequests();
  forEachSession(true);
  shared.taken->closeAll();
}

void HttpServer::Impl::stopLoops() {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mu);
    // The swap under mu makes loopsRunning report false from here on and leaves a second stopLoops
    // nothing to join.
    running.swap(threads);
    guards.clear();
  }
  // stop makes each run() return without draining its queue, so the threads can be joined.
  for (auto& loop : loops) loop->io.stop();
  for (std::thread& t : running) t.join();
  if (workers) workers->stop();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  close();
}

void HttpServer::setReadHeaderTimeout(core::Duration timeout) {
  std::lock_guard lock(impl_->mu);
  // shared is fixed once serving, so a change made after serve is ignored.
  if (!impl_->serving) impl_->shared.limits.readHeader = timeout;
}

void HttpServer::setIdleTimeout(core::Duration timeout) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->serving) impl_->shared.limits.idle = timeout;
}

void HttpServer::setBodyReadTimeout(core::Duration timeout) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->serving) impl_->shared.limits.bodyRead = timeout;
}

void HttpServer::setMaxOpenSockets(size_t limit) {
  std::lock_guard lock(impl_->mu);
  impl_->maxSockets = limit;
}

void HttpServer::setWorkerThreads(size_t threads) {
  std::lock_guard lock(impl_->mu);
  // 0 selects DefaultWorkerThreads.
  impl_->workerThreads = threads > 0 ? threads : DefaultWorkerThreads;
}

core::Status HttpServer::listen(std::string_view address) {
  std::lock_guard lock(impl_->mu);
  if (impl_->acceptor) return core::fail("http: already listening");
  // Bound on loop 0's io_context, the loop that accepts.
  core::Result<tcp::acceptor> acceptor = openListener(impl_->loops[0]->io, address);
  if (!acceptor) return core::fail(acceptor.error());
  impl_->boundAddr = formatEndpoint(acceptor->local_endpoint());
  impl_->acceptor.emplace(std::move(*acceptor));
  return {};
}

core::Status HttpServer::enableTLS(const std::string& certFile, const std::string& keyFile) {
  std::lock_guard lock(impl_->mu);
  if (impl_->serving) return core::fail("http: TLS must be set before serving");
  core::Result<std::unique_ptr<boost::asio::ssl::context>> tls = loadServerTls(certFile, keyFile);
  if (!tls) return core::fail(tls.error());
  impl_->tls = std::move(*tls);
  return {};
}

core::Status HttpServer::serve(Handler handler, InlinePolicy runsInline) {
  if (!handler) return core::fail("http: no handler");
  return impl_->startServing(std::move(handler), std::move(runsInline));
}

std::string HttpServer::addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

size_t HttpServer::connectionCount() const {
  // The session count lives in shared under its own mutex, not mu.
  std::lock_guard lock(impl_->shared.mu);
  return impl_->shared.sessions;
}

size_t HttpServer::takenConnectionCount() const {
  return impl_->shared.taken->count();
}

size_t HttpServer::openSocketCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->slots ? impl_->slots->open() : 0;
}

size_t HttpServer::workerThreadCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers ? impl_->workers->threadCount() : 0;
}

core::Status HttpServer::shutdown(const core::Context& ctx) {
  // Set before accepting stops, so a serve call racing with shutdown fails.
  impl_->shared.stopping = true;
  impl_->stopAccepting();
  impl_->forEachSession(false);
  bool drained;
  {
    std::unique_lock lock(impl_->shared.mu);
    // ctx.wait gives false if ctx ends before the session count reaches zero.
    drained = ctx.wait(impl_->shared.sessionsChanged, lock,
                       [this] { return impl_->shared.sessions == 0; });
  }
  if (!drained) {
    impl_->forceCloseAll();
    // A context that ended without an error of its own reports canceled.
    return core::fail(ctx.err().value_or(core::Error::canceled()));
  }
  return {};
}

void HttpServer::close() {
  {
    std::lock_guard lock(impl_->mu);
    // A second close, such as the destructor's after an explicit close, returns at once.
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->shared.stopping = true;
  impl_->stopAccepting();
  impl_->forceCloseAll();
  {
    std::unique_lock lock(impl_->shared.mu);
    // Unlike shutdown, this wait has no deadline; every session has already been closed by force.
    impl_->shared.sessionsChanged.wait(lock, [this] { return impl_->shared.sessions == 0; });
  }
  // Taken connections get a moment to see their end on their loops; those
  // that ignore it are dropped with the loops.
  (void)impl_->shared.taken->waitUntilEmpty(Clock::now() + kTakenCloseGrace);
  // The loops stop only once no sessions remain and taken connections have had their grace period.
  impl_->stopLoops();
}

}  // namespace orvane::adapter
