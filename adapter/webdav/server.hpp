#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/http.hpp"
#include "adapter/mount_options.hpp"
#include "adapter/webdav/credentials.hpp"
#include "adapter/webdav/prop_cache.hpp"
#include "adapter/webdav/xml_writer.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/filesystem.hpp"
#include "core/types.hpp"

namespace orvane::adapter {
class HttpServer;
}

namespace orvane::webdav {

// The "Allow" list of a 405 reply.
inline constexpr std::string_view kAllowAll =
    "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, OPTIONS, LOCK, UNLOCK, SEARCH";
// The "Allow" list of an OPTIONS reply.
inline constexpr std::string_view kAllowOptions =
    "GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, OPTIONS";
// The challenge of a 401 reply.
inline constexpr std::string_view kBasicChallenge = "Basic realm=\"orvane\"";

// The WebDAV front end: serves a FileSystem over HTTP or HTTPS.
//
// Fields are set by the constructor, setClock and Mount before the first
// request is accepted and only read afterwards; srvMu_ guards srv_ and
// boundAddr_ between Mount, Unmount and Addr. Request handlers run
// concurrently; their shared state lives in the filesystem and the property
// cache, which lock themselves.
class Server {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // `credentials` null: no auth file, and Basic credentials are refused.
  Server(std::shared_ptr<core::FileSystem> fs, std::string addr, adapter::MountOptions opts,
         std::shared_ptr<const Credentials> credentials = nullptr);
  // Stops serving at once if Unmount was not called.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the address (TLS when both files are set) and serves in the
  // background; returns once the listener answers a connection.
  core::Status Mount(const core::Context& ctx);
  // Stops gracefully within MountOptions::ShutdownContext(ctx).
  core::Status Unmount(const core::Context& ctx);
  // The bound address once listening ("127.0.0.1:43121"), else the configured one.
  std::string Addr() const;

  // Replaces the clock of the property cache, the property dates and the
  // lock tokens; for tests, before serving.
  void setClock(WallClock clock);

  // The request router alone.
  void route(adapter::ResponseWriter& w, adapter::Request& r);
  // The router inside the middleware chain, outermost first: rate limit
  // (RateLimitRPS > 0), concurrency limit (MaxConnections > 0), CORS, access
  // log, request ID. Fails when TrustedProxies holds an unusable entry.
  core::Result<adapter::Handler> handler();

  void handleHealthz(adapter::ResponseWriter& w, adapter::Request& r);
  void handleMetrics(adapter::ResponseWriter& w, adapter::Request& r);
  void handleWebDAV(adapter::ResponseWriter& w, adapter::Request& r);
  void handleOptions(adapter::ResponseWriter& w, adapter::Request& r);

  // The caller of a request, or nothing when it is to be answered 401: with
  // an auth file, a request without Basic credentials that verify; without
  // one, a request with Basic credentials (anything else is uid 0).
  std::optional<core::CallerIdentity> callerFromRequest(const adapter::Request& r) const;

 private:
  using Writer = adapter::ResponseWriter;
  using Req = adapter::Request;
  using Caller = core::CallerIdentity;

  // handleWebDAV once the caller is known.
  void serveWebDAV(Writer& w, Req& r, const Caller& caller);
  void dispatch(Writer& w, Req& r, const std::string& path, const Caller& caller);

  // Content methods.
  void handleGet(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleHead(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handlePut(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleDelete(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleMkcol(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleCopy(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleMove(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void copyOrMove(Writer& w, Req& r, const std::string& path, const Caller& caller, bool move);
  // Answers 412 itself and returns false when If-Match or If-None-Match fails.
  bool checkPutPreconditions(Writer& w, const Req& r, const std::string& path,
                             const Caller& caller);
  // A new blob at `path` holding `content`, owned by the caller.
  core::Status createBlob(const std::string& path, std::string content, const Caller& caller);
  // True when a node, the root or an implied directory is at `path`.
  bool exists(const std::string& path, const Caller& caller);
  bool checkCopyMovePreconditions(Writer& w, const Req& r, const std::string& src,
                                  const std::string& dst, const Caller& caller);
  // The node a COPY or MOVE puts at the destination, made from the source.
  core::Result<core::MountEntry> copyResource(const std::string& src, const Caller& caller);

  // Properties, search and locks.
  void handlePropfind(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleProppatch(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleSearch(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleLock(Writer& w, Req& r, const std::string& path, const Caller& caller);
  void handleUnlock(Writer& w, Req& r, const std::string& path, const Caller& caller);
  int propfindMaxDepth(const Req& r) const;
  // Stat, with the root and implied directories (which the filesystem does
  // not stat) shown as directories.
  core::Result<core::Stat> statForListing(const std::string& path, const Caller& caller);
  // `listed`: what the parent's listing gave for this node, if anything.
  core::Status propfindRecursive(const core::Context& ctx, const std::string& path, int depth,
                                 int maxDepth, const Caller& caller, multistatusWriter& out,
                                 const core::ChildInfo* listed);
  // The attributes and tag of one node, from its listing or the filesystem.
  core::Result<propCache::Hit> describeNode(const core::Context& ctx, const std::string& path,
                                            const Caller& caller, const core::ChildInfo* listed);
  void searchEntries(const core::Context& ctx, std::string_view pattern, const Caller& caller,
                     multistatusWriter& out);

  void handleDebug(Writer& w, Req& r);

  bool refuseReadOnly(Writer& w) const;
  void invalidate(std::string_view path);
  int64_t requestLimit() const;
  // True when a reply of `size` bytes is over MaxResponseSize.
  bool tooLarge(int64_t size) const;
  std::chrono::system_clock::time_point now() const;

  const std::shared_ptr<core::FileSystem> fs_;
  const std::string addr_;
  const adapter::MountOptions opts_;
  const std::shared_ptr<const Credentials> credentials_;
  WallClock clock_;  // null: the system clock
  std::unique_ptr<propCache> propCache_;

  mutable std::mutex srvMu_;
  std::unique_ptr<adapter::HttpServer> srv_;  // guarded by srvMu_; created by Mount
  std::string boundAddr_;                     // guarded by srvMu_
};

// A stopped server; the property cache exists when PropfindCacheTTL > 0.
std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string addr,
                            adapter::MountOptions opts,
                            std::shared_ptr<const Credentials> credentials = nullptr);

// As New, with the credentials of the auth file at `authFile` (none when it
// is empty); fails when the file cannot be read or holds an unusable line.
core::Result<std::unique_ptr<Server>> NewWithAuthFile(std::shared_ptr<core::FileSystem> fs,
                                                      std::string addr, adapter::MountOptions opts,
                                                      const std::string& authFile);

}  // namespace orvane::webdav
