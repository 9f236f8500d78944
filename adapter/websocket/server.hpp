#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "adapter/http.hpp"
#include "adapter/mount_options.hpp"
#include "adapter/websocket/server_shared.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/filesystem.hpp"

namespace orvane::adapter {
class HttpServer;
}

namespace orvane::websocket {

// The WebSocket front end: serves a FileSystem to programs speaking the
// JSON operation protocol, with "/healthz" and "/metrics" beside it.
//
// Fields are set by the constructor, setTimings and Mount before the first
// request and only read afterwards; srvMu_ guards srv_ and boundAddr_
// between Mount, Unmount, Addr and the destructor. Connections live on the
// HTTP server's event loops and share shared_.
class Server {
 public:
  Server(std::shared_ptr<core::FileSystem> fs, std::string addr, adapter::MountOptions opts);
  // Closes every connection if the server is still serving.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Replaces the connection time limits; for tests, before Mount.
  void setTimings(const Timings& timings);

  // Listens on the address and serves in the background; a listen failure
  // is returned unchanged.
  core::Status Mount(const core::Context& ctx);
  // Graceful stop within MountOptions::ShutdownContext(ctx): waits for plain
  // HTTP requests, not for upgraded connections, which stay open.
  core::Status Unmount(const core::Context& ctx);
  // The bound address once listening, else the configured one.
  std::string Addr() const;
  // Upgraded connections that have not ended yet.
  int32_t ActiveConnections() const;

  // The router alone, and inside its middleware chain: the concurrency
  // limit (MaxConnections > 0; an upgraded connection holds its slot for
  // its life), then CORS.
  void route(adapter::ResponseWriter& w, adapter::Request& r);
  adapter::Handler handler();

  // Checks the handshake and hands the connection to the WebSocket side.
  void handleWS(adapter::ResponseWriter& w, adapter::Request& r);
  // True when the upgrade request's origin may connect.
  bool checkOrigin(const adapter::Request& r) const;

 private:
  const std::shared_ptr<core::FileSystem> fs_;
  const std::string addr_;
  const adapter::MountOptions opts_;
  const std::shared_ptr<ServerShared> shared_;

  mutable std::mutex srvMu_;
  std::unique_ptr<adapter::HttpServer> srv_;  // guarded by srvMu_; created by Mount
  std::string boundAddr_;                     // guarded by srvMu_
};

// A stopped server.
std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string addr,
                            adapter::MountOptions opts);

}  // namespace orvane::websocket
