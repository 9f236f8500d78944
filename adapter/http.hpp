#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/shared_bytes.hpp"

namespace orvane::adapter {

// HTTP header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or empty text.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const;
  // Replaces every field named `name` by one with `value`.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void erase(std::string_view name);
  // Drops every field, keeping the storage for the next request.
  void clear() { fields_.clear(); }
  void reserve(size_t n) { fields_.reserve(n); }
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Reads the body of a request, at most once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole body, or an error; a body longer than `limit` bytes fails
  // with bodyTooLarge() without reading the rest into memory.
  virtual core::Result<std::string> readAll(uint64_t limit) = 0;
};

// The error of a body over its limit; handlers answer it with 413.
const core::Error& bodyTooLarge();
bool isBodyTooLarge(const core::Error& err);

class TakenConnection;

// Lets a handler take its connection over from the server (a WebSocket
// upgrade, say). See taken_connection.hpp for what the new owner receives.
class ConnectionTakeover {
 public:
  using Run = std::function<void(TakenConnection)>;
  virtual ~ConnectionTakeover() = default;
  // Once the handler has returned, the server sends no reply, stops reading,
  // and calls `run` on the connection's event loop with the connection, which
  // `run` then owns. False when the connection was already claimed.
  virtual bool take(Run run) = 0;
  // Keeps `resource` until the taken connection ends (an RAII slot of a
  // limiter, say); without a take-over, until the request ends.
  virtual void hold(std::shared_ptr<void> resource) = 0;
};

// One request as a handler sees it.
struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the decoded URL path
  std::string rawQuery;  // after "?", not decoded
  Headers headers;
  std::string remoteAddr;  // peer as "host:port" ("[v6]:port" for IPv6)
  bool tls = false;
  // Declared body length; nullopt when unknown (chunked) or absent.
  std::optional<uint64_t> contentLength;
  // Ends when the client goes away or the server stops hard.
  core::Context ctx;
  BodyReader* body = nullptr;  // never null while a handler runs
  // Null where the request did not come from a connection (tests).
  ConnectionTakeover* takeover = nullptr;

  // Values attached by middleware (the request ID).
  std::string requestID;

  core::Result<std::string> readBody(uint64_t limit) const { return body->readAll(limit); }
};

// Builds the response of one request. The status and headers go out with
// the first body write or when the handler returns; a handler that writes
// nothing answers 200 with an empty body. A reply gets a Content-Length
// unless its handler set "Transfer-Encoding: chunked" (a reply that must
// declare no length): that one goes out chunked.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  // The first call sets the status; later calls are ignored.
  virtual void writeHeader(int status) = 0;
  // Appends body bytes (after an implicit writeHeader(200)).
  virtual core::Status write(std::string_view data) = 0;
  // As write(), for bytes the writer may keep instead of copying them.
  virtual core::Status writeOwned(std::string data) { return write(data); }
  // As write() of bytes [offset, offset + length) of `data`, which the writer
  // may keep a reference to instead of copying them.
  virtual core::Status writeShared(const core::SharedBytes& data, size_t offset, size_t length) {
    return write(data.view().substr(offset, length));
  }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error reply of the HTTP front ends: `message` and a newline,
// "Content-Type: text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", and no Content-Length left over from earlier headers.
void writeTextError(ResponseWriter& w, int status, std::string_view message);

}  // namespace orvane::adapter
