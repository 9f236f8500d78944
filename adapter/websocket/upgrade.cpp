// The upgrade of an HTTP request to a WebSocket connection.
#include <strings.h>

#include "adapter/taken_connection.hpp"
#include "adapter/websocket/connection.hpp"
#include "adapter/websocket/server.hpp"

namespace orvane::websocket {

namespace {

// Compares ASCII without regard to case; the lengths are checked first because strncasecmp
// compares only a.size() bytes.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Strips only spaces and tabs, the whitespace HTTP allows around list items.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when a comma-separated value of any field `name` holds `token`.
bool hasToken(const adapter::Headers& headers, std::string_view name, std::string_view token) {
  // Every field with this name is scanned, so repeated Connection headers are all searched.
  for (const auto& field : headers.fields()) {
    if (!equalFold(field.name, name)) continue;
    std::string_view rest = field.value;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // For "keep-alive, Upgrade" the items are "keep-alive" and "Upgrade", and the second matches
      // "upgrade"; substr with npos takes the last item whole.
      if (equalFold(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

bool Server::checkOrigin(const adapter::Request& r) const {
  // An empty list admits every origin, even a missing one.
  if (opts_.AllowedOrigins.empty()) return true;
  std::string_view origin = r.headers.get("Origin");
  if (origin.empty()) origin = r.headers.get("Sec-WebSocket-Origin");
  // Once a list is set, a request that names no origin is refused.
  if (origin.empty()) return false;
  for (const std::string& allowed : opts_.AllowedOrigins) {
    if (equalFold(allowed, origin)) return true;
  }
  return false;
}

void Server::handleWS(adapter::ResponseWriter& w, adapter::Request& r) {
  if (!hasToken(r.headers, "Connection", "upgrade") ||
      !hasToken(r.headers, "Upgrade", "websocket")) {
    return adapter::writeTextError(w, 400, "not a websocket handshake");
  }
  if (r.method != "GET") {
    w.header().set("Allow", "GET");
    return adapter::writeTextError(w, 405, "method not allowed");
  }
  // Only version 13 is accepted; the reply header tells the client which version to use.
  if (trim(r.headers.get("Sec-WebSocket-Version")) != "13") {
    w.header().set("Sec-WebSocket-Version", "13");
    return adapter::writeTextError(w, 400, "unsupported websocket version");
  }
  if (!checkOrigin(r)) return adapter::writeTextError(w, 403, "origin not allowed");
  if (trim(r.headers.get("Sec-WebSocket-Key")).empty()) {
    return adapter::writeTextError(w, 400, "missing Sec-WebSocket-Key");
  }
  if (r.takeover == nullptr)
    return adapter::writeTextError(w, 500, "connection cannot be upgraded");
  // The callback holds shared_, not this, so the connection relies on the shared state alone.
  bool taken = r.takeover->take([shared = shared_](adapter::TakenConnection conn) {
    Connection::start(shared, std::move(conn));
  });
  // A refused takeover is answered the same way as a missing one.
  if (!taken) adapter::writeTextError(w, 500, "connection cannot be upgraded");
}

}  // namespace orvane::websocket
