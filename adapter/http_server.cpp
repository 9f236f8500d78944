#include "adapter/http_server.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "adapter/disconnect_watcher.hpp"
#include "adapter/http_session.hpp"
#include "adapter/listen_address.hpp"
#include "adapter/tls_context.hpp"
#include "core/log.hpp"

namespace orvane::adapter {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Waited after a failed accept (out of descriptors, say) before the next try.
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
         ec.value() == EPROTO;
}

}  // namespace

struct HttpServer::Impl final : ConnectionHost {
  struct Conn {
    uint64_t id = 0;
    int fd = -1;                                    // -1 once the socket is closed
    bool idle = true;                               // waiting for the first bytes of a request
    std::shared_ptr<core::Canceler> handlerCancel;  // set while a handler runs
    std::thread thread;
  };

  Impl() {
    core::CancelableContext scope = core::withCancel(core::Context::background());
    serverCtx = scope.ctx;
    cancelRequests = std::move(scope.cancel);
  }

  // ConnectionHost
  bool markActive(uint64_t id) override;
  bool markIdle(uint64_t id) override;
  void handlerStarted(uint64_t id, std::shared_ptr<core::Canceler> cancel) override;
  void handlerEnded(uint64_t id) override;
  bool stopping() override;

  core::Status startServing(Handler h);
  void acceptLoop();
  void acceptOne();
  void startConnection(tcp::socket socket);
  void runConnection(Conn* conn, tcp::socket socket, ConnectionSetup setup);
  void onDisconnect(uint64_t id);
  void stopAccepting();
  void closeIdleConnections();
  void forceCloseConnections();
  void joinFinished();
  bool waitForWake(int timeoutMs);

  asio::io_context io;  // owns no threads: every socket call is synchronous
  core::Context serverCtx;
  core::Canceler cancelRequests;  // ends serverCtx and so every request context
  DisconnectWatcher watcher;
  Handler handler;  // set once by serve(), before any connection exists

  // Guards the listener, its thread, the wake descriptor and the watcher's
  // start and stop. Taken before mu when both are held.
  std::mutex listenMu;
  std::optional<tcp::acceptor> acceptor;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread acceptThread;
  int wakeFd = -1;  // wakes the accept loop

  // Guards everything below. Held only for short bookkeeping, never while
  // blocking on a socket or calling a handler.
  mutable std::mutex mu;
  std::condition_variable_any connsChanged;
  std::string boundAddr;
  core::Duration readHeaderTimeout = DefaultReadHeaderTimeout;
  bool serving = false;
  bool shuttingDown = false;  // no new connections, no more keep-alive
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  std::vector<std::thread> finished;  // threads of ended connections, to join
  uint64_t nextConnId = 1;            // 0 is the watcher's own key
};

bool HttpServer::Impl::markActive(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end() || shuttingDown) return false;
  it->second->idle = false;
  return true;
}

bool HttpServer::Impl::markIdle(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end() || shuttingDown) return false;
  it->second->idle = true;
  return true;
}

void HttpServer::Impl::handlerStarted(uint64_t id, std::shared_ptr<core::Canceler> cancel) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second->handlerCancel = std::move(cancel);
}

void HttpServer::Impl::handlerEnded(uint64_t id) {
  std::lock_guard lock(mu);
  auto it = conns.find(id);
  if (it == conns.end()) return;
  it->second->handlerCancel.reset();
}

bool HttpServer::Impl::stopping() {
  std::lock_guard lock(mu);
  return shuttingDown;
}

void HttpServer::Impl::onDisconnect(uint64_t id) {
  std::shared_ptr<core::Canceler> cancel;
  {
    std::lock_guard lock(mu);
    auto it = conns.find(id);
    if (it != conns.end()) cancel = it->second->handlerCancel;
  }
  // Outside the lock: cancelling runs the handler's stop callbacks.
  if (cancel) (*cancel)();
}

core::Status HttpServer::Impl::startServing(Handler h) {
  std::lock_guard listenLock(listenMu);
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return core::fail("http: Server closed");
    if (serving) return core::fail("http: already serving");
    if (!acceptor) return core::fail("http: not listening");
    serving = true;
  }
  handler = std::move(h);
  wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) return core::fail(std::string("eventfd: ") + std::strerror(errno));
  if (core::Status started = watcher.start([this](uint64_t id) { onDisconnect(id); }); !started) {
    return started;
  }
  acceptThread = std::thread([this] { acceptLoop(); });
  return {};
}

// Sleeps until the accept loop is woken or `timeoutMs` passed; true on wake.
bool HttpServer::Impl::waitForWake(int timeoutMs) {
  pollfd pfd{wakeFd, POLLIN, 0};
  return ::poll(&pfd, 1, timeoutMs) > 0;
}

void HttpServer::Impl::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{acceptor->native_handle(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) {
      core::defaultLogger()->error("http: poll on listener failed",
                                   {{"error", std::strerror(errno)}});
      return;
    }
    if (fds[1].revents != 0) return;
    if (n > 0) acceptOne();
  }
}

void HttpServer::Impl::acceptOne() {
  tcp::socket socket(io);
  error_code ec;
  acceptor->accept(socket, ec);
  if (ec) {
    if (temporaryAcceptError(ec)) return;
    core::defaultLogger()->error("http: accept failed", {{"error", ec.message()}});
    waitForWake(static_cast<int>(kAcceptRetryDelay.count()));
    return;
  }
  joinFinished();
  try {
    startConnection(std::move(socket));
  } catch (const std::exception& e) {
    core::defaultLogger()->error("http: cannot serve connection", {{"error", e.what()}});
  }
}

void HttpServer::Impl::startConnection(tcp::socket socket) {
  std::lock_guard lock(mu);
  if (shuttingDown) return;  // the socket closes on return
  auto conn = std::make_unique<Conn>();
  conn->id = nextConnId++;
  conn->fd = socket.native_handle();
  // Watched for the whole connection (two system calls per connection, not
  // per request); a hang-up cancels whatever handler is running then.
  watcher.watch(conn->fd, conn->id);
  ConnectionSetup setup;
  setup.id = conn->id;
  setup.handler = &handler;
  setup.serverCtx = serverCtx;
  setup.tls = tls.get();
  setup.readHeaderTimeout = readHeaderTimeout;
  setup.acceptedAt = core::Context::Clock::now();
  Conn* raw = conn.get();
  // Started under mu, so the thread finds its entry complete.
  raw->thread = std::thread([this, raw, s = std::move(socket), setup]() mutable {
    runConnection(raw, std::move(s), std::move(setup));
  });
  conns.emplace(raw->id, std::move(conn));
}

void HttpServer::Impl::runConnection(Conn* conn, tcp::socket socket, ConnectionSetup setup) {
  serveConnection(*this, setup, socket);
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mu);
    // Closed under mu, so that no other thread acts on a reused descriptor.
    error_code ignored;
    watcher.unwatch(conn->fd);
    socket.close(ignored);
    conn->fd = -1;
    // This thread joins those that ended before it; the next one joins it.
    ended.swap(finished);
    finished.push_back(std::move(conn->thread));
    conns.erase(conn->id);
    connsChanged.notify_all();
  }
  for (std::thread& t : ended) t.join();
}

void HttpServer::Impl::stopAccepting() {
  std::lock_guard listenLock(listenMu);
  if (acceptThread.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
    acceptThread.join();
  }
  if (acceptor) {
    error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
}

void HttpServer::Impl::closeIdleConnections() {
  std::lock_guard lock(mu);
  for (auto& [id, conn] : conns) {
    if (conn->idle && conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
  }
}

void HttpServer::Impl::forceCloseConnections() {
  {
    std::lock_guard lock(mu);
    for (auto& [id, conn] : conns) {
      if (conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
    }
  }
  cancelRequests();
}

void HttpServer::Impl::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu);
    done.swap(finished);
  }
  for (std::thread& t : done) t.join();
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() {
  close();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void HttpServer::setReadHeaderTimeout(core::Duration timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->readHeaderTimeout = timeout;
}

core::Status HttpServer::listen(std::string_view address) {
  std::lock_guard listenLock(impl_->listenMu);
  if (impl_->acceptor) return core::fail("http: already listening");
  core::Result<tcp::acceptor> acceptor = openListener(impl_->io, address);
  if (!acceptor) return core::fail(acceptor.error());
  std::string bound = formatEndpoint(acceptor->local_endpoint());
  impl_->acceptor.emplace(std::move(*acceptor));
  std::lock_guard lock(impl_->mu);
  impl_->boundAddr = std::move(bound);
  return {};
}

core::Status HttpServer::enableTLS(const std::string& certFile, const std::string& keyFile) {
  std::lock_guard listenLock(impl_->listenMu);
  if (impl_->acceptThread.joinable()) return core::fail("http: TLS must be set before serving");
  core::Result<std::unique_ptr<asio::ssl::context>> tls = loadServerTls(certFile, keyFile);
  if (!tls) return core::fail(tls.error());
  impl_->tls = std::move(*tls);
  return {};
}

core::Status HttpServer::serve(Handler handler) {
  if (!handler) return core::fail("http: no handler");
  return impl_->startServing(std::move(handler));
}

std::string HttpServer::addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

size_t HttpServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

core::Status HttpServer::shutdown(const core::Context& ctx) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->stopAccepting();
  impl_->closeIdleConnections();
  bool drained;
  {
    std::unique_lock lock(impl_->mu);
    drained = ctx.wait(impl_->connsChanged, lock, [this] { return impl_->conns.empty(); });
  }
  if (!drained) {
    impl_->forceCloseConnections();
    return core::fail(ctx.err().value_or(core::Error::canceled()));
  }
  impl_->joinFinished();
  return {};
}

void HttpServer::close() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;
  }
  impl_->stopAccepting();
  impl_->forceCloseConnections();
  {
    std::unique_lock lock(impl_->mu);
    impl_->connsChanged.wait(lock, [this] { return impl_->conns.empty(); });
  }
  impl_->joinFinished();
  std::lock_guard listenLock(impl_->listenMu);
  impl_->watcher.stop();
}

}  // namespace orvane::adapter
