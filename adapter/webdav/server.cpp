/*
 * Runs the lifecycle of the WebDAV HTTP listener: Mount builds the middleware chain, listens,
 * loads TLS when both files are set, starts serving in the background, publishes the server and
 * its bound address under srvMu_, and waits until a connection is accepted. Unmount shuts that
 * server down gracefully, and the destructor closes whatever is still held. The factories build a
 * stopped server, loading credentials first when an auth file is named.
 */
#include "adapter/webdav/server.hpp"

#include "adapter/http_server.hpp"
#include "adapter/webdav/start_probe.hpp"

namespace orvane::webdav {

namespace {

constexpr core::Duration kReadHeaderTimeout = std::chrono::seconds(10);

}  // namespace

// The requests that run on the HTTP server's event loops (inline_policy.cpp).
adapter::InlinePolicy inlinePolicy(std::shared_ptr<core::FileSystem> fs,
                                   const adapter::MountOptions& opts);

Server::Server(std::shared_ptr<core::FileSystem> fs, std::string addr, adapter::MountOptions opts,
               std::shared_ptr<const Credentials> credentials)
    : fs_(std::move(fs)),
      addr_(std::move(addr)),
      opts_(std::move(opts)),
      credentials_(std::move(credentials)),
      propCache_(newPropCache(opts_.PropfindCacheTTL)) {}

Server::~Server() {
  std::unique_ptr<adapter::HttpServer> srv;
  {
    std::lock_guard lock(srvMu_);
    // The server is taken out under the lock and closed after the lock is released, so close never
    // runs while srvMu_ is held.
    srv = std::move(srv_);
  }
  if (srv) srv->close();
}

void Server::setClock(WallClock clock) {
  clock_ = std::move(clock);
  // The cache is rebuilt so that it reads the new clock; all cached entries are dropped, and it
  // stays null when the TTL is not positive.
  propCache_ = newPropCache(opts_.PropfindCacheTTL, clock_);
}

core::Status Server::Mount(const core::Context&) {
  // The chain is built first, so an unusable TrustedProxies entry fails before any socket is
  // opened.
  auto chain = handler();
  if (!chain) return core::fail(chain.error());
  auto srv = std::make_unique<adapter::HttpServer>();
  srv->setReadHeaderTimeout(kReadHeaderTimeout);
  if (auto listening = srv->listen(addr_); !listening) return listening;
  if (!opts_.TLSCertFile.empty() && !opts_.TLSKeyFile.empty()) {
    if (auto loaded = srv->enableTLS(opts_.TLSCertFile, opts_.TLSKeyFile); !loaded) {
      srv->close();
      return core::fail(core::Error::wrap("webdav tls load", loaded.error()));
    }
  }
  // The result of serving is not awaited: a failure shows in the probe.
  (void)srv->serve(std::move(*chain), inlinePolicy(fs_, opts_));
  // The address is read after listening, so it is the one actually in use, and the probe connects
  // there rather than to addr_.
  std::string bound = srv->addr();
  {
    std::lock_guard lock(srvMu_);
    srv_ = std::move(srv);
    boundAddr_ = bound;
  }
  return probeListener(bound);
}

core::Status Server::Unmount(const core::Context& ctx) {
  std::unique_lock lock(srvMu_);
  adapter::HttpServer* srv = srv_.get();
  // The lock is released before the shutdown, which may wait, so Addr is not blocked meanwhile.
  lock.unlock();
  // Unmount before Mount succeeds doing nothing. srv_ is not reset here, so the destructor still
  // closes it later.
  if (srv == nullptr) return {};
  core::CancelableContext stop = opts_.ShutdownContext(ctx);
  return srv->shutdown(stop.ctx);
}

std::string Server::Addr() const {
  std::lock_guard lock(srvMu_);
  // Before Mount has bound, the configured address is returned.
  return boundAddr_.empty() ? addr_ : boundAddr_;
}

std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string addr,
                            adapter::MountOptions opts,
                            std::shared_ptr<const Credentials> credentials) {
  return std::make_unique<Server>(std::move(fs), std::move(addr), std::move(opts),
                                  std::move(credentials));
}

core::Result<std::unique_ptr<Server>> NewWithAuthFile(std::shared_ptr<core::FileSystem> fs,
                                                      std::string addr, adapter::MountOptions opts,
                                                      const std::string& authFile) {
  std::shared_ptr<const Credentials> credentials;
  if (!authFile.empty()) {
    auto loaded = Credentials::Load(authFile);
    // A load failure is returned before any server is built.
    if (!loaded) return core::fail(loaded.error());
    credentials = std::move(*loaded);
  }
  return New(std::move(fs), std::move(addr), std::move(opts), std::move(credentials));
}

}  // namespace orvane::webdav
