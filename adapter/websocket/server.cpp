/*
 * Serves a FileSystem over WebSocket behind an HTTP server, with health and metrics endpoints
 * beside it. The constructor fills the ServerShared that every connection reads. Mount then
 * listens, creates the worker pool and serves the middleware-wrapped router, which answers
 * /healthz and /metrics from memory and hands every other path to the upgrade check. Unmount stops
 * the HTTP server gracefully. The destructor closes the post gate first, then the server, then the
 * workers, so no background thread posts to a loop that is gone.
 */
#include "adapter/websocket/server.hpp"

#include "adapter/http_server.hpp"
#include "adapter/middleware/conn_limit.hpp"
#include "adapter/middleware/cors.hpp"

namespace orvane::websocket {

namespace {

constexpr core::Duration kReadHeaderTimeout = std::chrono::seconds(10);

}  // namespace

Server::Server(std::shared_ptr<core::FileSystem> fs, std::string addr, adapter::MountOptions opts)
    : fs_(std::move(fs)),
      addr_(std::move(addr)),
      opts_(std::move(opts)),
      shared_(std::make_shared<ServerShared>()) {
  shared_->fs = fs_;
  shared_->opts = opts_;
  // Zero or negative means the default, so connections always see a positive batch limit here.
  shared_->maxBatchSize =
      opts_.MaxBatchSize > 0 ? opts_.MaxBatchSize : adapter::DefaultMaxBatchSize;
}

Server::~Server() {
  std::unique_ptr<adapter::HttpServer> srv;
  {
    std::lock_guard lock(srvMu_);
    // srv_ is moved out under the lock and closed after it, so close never runs while srvMu_ is
    // held.
    srv = std::move(srv_);
  }
  // Workers and emitters stop reaching the loops before the loops go; the
  // connections end with them.
  shared_->gate->close();
  if (srv) srv->close();
  srv.reset();
  // This goes last: tasks still queued run, but the results they post back are dropped by the
  // closed gate.
  if (shared_->workers) shared_->workers->stop();
}

void Server::setTimings(const Timings& timings) {
  shared_->timings = timings;
}

adapter::Handler Server::handler() {
  adapter::Handler h = [this](adapter::ResponseWriter& w, adapter::Request& r) { route(w, r); };
  // CORS wraps the router, then the limit wraps both, so the limit is checked before CORS.
  h = middleware::CORS(opts_.CORSOrigins)(std::move(h));
  if (opts_.MaxConnections > 0) {
    h = middleware::ConnLimitPerConnection(middleware::NewConnLimiter(opts_.MaxConnections))(
        std::move(h));
  }
  return h;
}

void Server::route(adapter::ResponseWriter& w, adapter::Request& r) {
  if (r.path == "/healthz") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(200);
    (void)w.write("ok\n");
    return;
  }
  if (r.path == "/metrics") {
    w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.writeHeader(200);
    (void)w.writeOwned(fs_->Prometheus());
    return;
  }
  handleWS(w, r);
}

core::Status Server::Mount(const core::Context&) {
  {
    std::lock_guard lock(srvMu_);
    // A second Mount fails while the first one's server is held.
    if (srv_) return core::fail("websocket: already mounted");
  }
  auto srv = std::make_unique<adapter::HttpServer>();
  srv->setReadHeaderTimeout(kReadHeaderTimeout);
  if (auto listening = srv->listen(addr_); !listening) return listening;
  shared_->workers = std::make_shared<adapter::WorkerPool>(adapter::DefaultWorkerThreads);
  // Handlers only check a handshake or answer from memory, so they run on
  // the loops; except under a concurrency limit, whose wait must not.
  adapter::InlinePolicy inlinePolicy;
  // Without a limit, every request runs inline; with one, the policy stays empty.
  if (opts_.MaxConnections <= 0) inlinePolicy = [](const adapter::Request&) { return true; };
  // Serving is not awaited: the listener is open, so clients queue.
  if (auto serving = srv->serve(handler(), std::move(inlinePolicy)); !serving) {
    srv->close();
    return serving;
  }
  std::lock_guard lock(srvMu_);
  boundAddr_ = srv->addr();
  srv_ = std::move(srv);
  return {};
}

core::Status Server::Unmount(const core::Context& ctx) {
  std::unique_lock lock(srvMu_);
  adapter::HttpServer* srv = srv_.get();
  // The lock is released before shutdown, which may wait, so Addr and Mount are not blocked
  // meanwhile.
  lock.unlock();
  if (srv == nullptr) return {};
  core::CancelableContext stop = opts_.ShutdownContext(ctx);
  return srv->shutdown(stop.ctx);
}

std::string Server::Addr() const {
  std::lock_guard lock(srvMu_);
  return boundAddr_.empty() ? addr_ : boundAddr_;
}

int32_t Server::ActiveConnections() const {
  return shared_->conns.load();
}

std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string addr,
                            adapter::MountOptions opts) {
  return std::make_unique<Server>(std::move(fs), std::move(addr), std::move(opts));
}

}  // namespace orvane::websocket
