// Which requests run on the HTTP server's event loop instead of its worker
// pool: reads of nodes whose content is in memory, which never wait.
#include "adapter/http_session.hpp"
#include "adapter/webdav/paths.hpp"
#include "adapter/webdav/server.hpp"

namespace orvane::webdav {

adapter::InlinePolicy inlinePolicy(std::shared_ptr<core::FileSystem> fs,
                                   const adapter::MountOptions& opts) {
  // A concurrency limit waits for a slot, and a loop must never wait.
  if (opts.MaxConnections > 0) return nullptr;
  return [fs = std::move(fs)](const adapter::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return false;
    // Verifying a password hash takes long on purpose.
    if (r.headers.has("Authorization")) return false;
    if (r.path == "/metrics") return true;
    if (r.path == "/healthz" || r.path.starts_with("/debug/")) return false;
    std::string path = sanitizePath(r.path);
    if (path.empty()) return true;  // refused at once
    // A hint only: no checks, and no stat counted in the metrics.
    auto kind = fs->KindHint(path);
    if (!kind) return true;  // the system's own nodes, or an error answered at once
    return *kind == core::KindBlob || *kind == core::KindDir || *kind == core::KindLink;
  };
}

}  // namespace orvane::webdav
