// The common front of every request: routing, service endpoints, caller
// identity, path check, compression and method dispatch.
#include <algorithm>
#include <array>
#include <map>

#include "adapter/webdav/basic_auth.hpp"
#include "adapter/webdav/errors.hpp"
#include "adapter/webdav/gzip_writer.hpp"
#include "adapter/webdav/paths.hpp"
#include "adapter/webdav/server.hpp"
#include "core/json_text.hpp"

namespace orvane::webdav {

namespace {

// Names are matched exactly and case-sensitively. When the mount is read-only, serveWebDAV refuses
// these methods with 403 before any path check.
bool isModifyingMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 10> modifying = {
      "PUT", "POST", "PATCH", "DELETE", "MKCOL", "COPY", "MOVE", "LOCK", "UNLOCK", "PROPPATCH"};
  return std::find(modifying.begin(), modifying.end(), method) != modifying.end();
}

bool compressibleMethod(std::string_view method) {
  return method == "GET" || method == "PROPFIND" || method == "SEARCH";
}

// Only GET, PROPFIND and SEARCH replies are compressed, and only when the mount enables gzip and
// the client mentions gzip in Accept-Encoding.
bool wantsGzip(const adapter::MountOptions& opts, const adapter::Request& r) {
  if (!opts.EnableGzip || !compressibleMethod(r.method)) return false;
  if (r.headers.get("Accept-Encoding").find("gzip") == std::string_view::npos) return false;
  // A range counts bytes of the content as it is: it is never compressed.
  return !(r.method == "GET" && r.headers.has("Range"));
}

}  // namespace

// Order matters: /healthz is answered before any credential check, so probes need none. /metrics
// and the debug pages need a caller like any WebDAV request, and the debug pages exist only when
// Debug is set.
void Server::route(adapter::ResponseWriter& w, adapter::Request& r) {
  if (r.path == "/healthz") return handleHealthz(w, r);
  // With an auth file, everything but the health check needs credentials.
  auto caller = callerFromRequest(r);
  if (!caller) {
    w.header().set("WWW-Authenticate", kBasicChallenge);
    adapter::writeTextError(w, 401, "unauthorized");
    return;
  }
  if (r.path == "/metrics") return handleMetrics(w, r);
  if (opts_.Debug && r.path.starts_with("/debug/pprof/")) return handleDebug(w, r);
  serveWebDAV(w, r, *caller);
}

void Server::handleHealthz(adapter::ResponseWriter& w, adapter::Request& r) {
  std::map<std::string, std::string> providers = fs_->ProviderHealth(r.ctx);
  std::string body = "{\"providers\":{";
  bool first = true;
  // ProviderHealth returns a std::map, so the provider ids come out sorted and the JSON keys keep
  // a stable order. appendJsonString quotes and escapes each id and status.
  for (const auto& [id, status] : providers) {
    if (!first) body += ',';
    first = false;
    core::appendJsonString(body, id);
    body += ':';
    core::appendJsonString(body, status);
  }
  body += "},\"status\":\"ok\"}\n";
  w.header().set("Content-Type", "application/json; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(body);
}

void Server::handleMetrics(adapter::ResponseWriter& w, adapter::Request&) {
  w.header().set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(fs_->Prometheus());
}

void Server::handleOptions(adapter::ResponseWriter& w, adapter::Request&) {
  w.header().set("Allow", kAllowOptions);
  w.header().set("DAV", "1");
  w.writeHeader(200);
}

std::optional<core::CallerIdentity> Server::callerFromRequest(const adapter::Request& r) const {
  auto basic = parseBasicAuth(r.headers.get("Authorization"));
  if (credentials_ == nullptr) {
    // No auth file: a trusted network, served as uid 0; but credentials
    // that nothing can verify are refused rather than ignored.
    if (!basic) return core::CallerIdentity{};
    return std::nullopt;
  }
  if (!basic) return std::nullopt;
  // With an auth file, a missing or unparsable Authorization header and a failed Verify both give
  // no caller, which the callers answer with 401 and the Basic challenge.
  return credentials_->Verify(basic->user, basic->password);
}

void Server::handleWebDAV(adapter::ResponseWriter& w, adapter::Request& r) {
  auto caller = callerFromRequest(r);
  if (!caller) {
    w.header().set("WWW-Authenticate", kBasicChallenge);
    adapter::writeTextError(w, 401, "unauthorized");
    return;
  }
  serveWebDAV(w, r, *caller);
}

void Server::serveWebDAV(adapter::ResponseWriter& w, adapter::Request& r,
                         const core::CallerIdentity& caller) {
  // The read-only refusal comes before the path check, so a modifying method gets 403 even on a
  // path that would otherwise be refused with 400.
  if (opts_.ReadOnly && isModifyingMethod(r.method)) {
    adapter::writeTextError(w, 403, "read-only filesystem");
    return;
  }
  std::string path = sanitizePath(r.path);
  if (path.empty()) {
    adapter::writeTextError(w, 400, "bad request");
    return;
  }
  // Whether the reply is compressed depends on "Accept-Encoding": caches
  // must keep the two forms apart.
  if (opts_.EnableGzip && compressibleMethod(r.method)) w.header().set("Vary", "Accept-Encoding");
  if (!wantsGzip(opts_, r)) return dispatch(w, r, path, caller);
  // The gzip writer wraps the real one for the handler's whole run. finish then writes the gzip
  // trailer, which nothing else sends.
  gzipResponseWriter gz(w);
  dispatch(gz, r, path, caller);
  (void)gz.finish();
}

void Server::dispatch(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  using Method = void (Server::*)(Writer&, Req&, const std::string&, const Caller&);
  static constexpr std::pair<std::string_view, Method> methods[] = {
      {"GET", &Server::handleGet},
      {"HEAD", &Server::handleHead},
      {"PUT", &Server::handlePut},
      {"DELETE", &Server::handleDelete},
      {"MKCOL", &Server::handleMkcol},
      {"COPY", &Server::handleCopy},
      {"MOVE", &Server::handleMove},
      {"PROPFIND", &Server::handlePropfind},
      {"PROPPATCH", &Server::handleProppatch},
      {"SEARCH", &Server::handleSearch},
      {"LOCK", &Server::handleLock},
      {"UNLOCK", &Server::handleUnlock},
  };
  // OPTIONS is answered outside the table because handleOptions takes neither path nor caller. A
  // method found in neither place gets 405 with the full Allow list.
  if (r.method == "OPTIONS") return handleOptions(w, r);
  for (const auto& [name, method] : methods) {
    if (r.method == name) return (this->*method)(w, r, path, caller);
  }
  w.header().set("Allow", kAllowAll);
  adapter::writeTextError(w, 405, "method not allowed");
}

bool Server::refuseReadOnly(Writer& w) const {
  if (!opts_.ReadOnly) return false;
  adapter::writeTextError(w, 403, "read-only filesystem");
  return true;
}

void Server::invalidate(std::string_view path) {
  if (propCache_) propCache_->invalidate(path);
}

int64_t Server::requestLimit() const {
  // A zero or negative MaxRequestSize means the adapter's default limit applies.
  return opts_.MaxRequestSize > 0 ? opts_.MaxRequestSize : adapter::DefaultMaxRequestSize;
}

bool Server::tooLarge(int64_t size) const {
  // A zero or negative MaxResponseSize means no limit, so tooLarge is then always false.
  return opts_.MaxResponseSize > 0 && size > opts_.MaxResponseSize;
}

std::chrono::system_clock::time_point Server::now() const {
  // When clock_ is set it is used instead of the system clock; handleLock builds its lock token
  // from this time.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

}  // namespace orvane::webdav
