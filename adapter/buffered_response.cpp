#include "adapter/buffered_response.hpp"

#include <strings.h>

#include <string>

#include "core/log.hpp"

namespace orvane::adapter {

void BufferedResponse::writeHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = live_;
}

core::Status BufferedResponse::write(std::string_view data) {
  if (status_ == 0) writeHeader(200);
  body_.append(data);
  return {};
}

namespace {

bool asksToClose(std::string_view connection) {
  return connection.size() == 5 && ::strncasecmp(connection.data(), "close", 5) == 0;
}

int validStatus(int status) {
  if (status >= 200 && status <= 999) return status;
  core::defaultLogger()->error("http: handler wrote an invalid status", {{"status", status}});
  return 500;
}

}  // namespace

WireResponse toWire(BufferedResponse& response, bool headRequest) {
  WireResponse out;
  out.status = validStatus(response.status());
  out.headers = response.headers();
  out.body = std::move(response.body());
  // Framing is the server's business.
  out.headers.erase("Transfer-Encoding");
  out.closeAfter = asksToClose(out.headers.get("Connection"));
  out.headers.erase("Connection");

  bool declared = out.headers.has("Content-Length");
  if (out.status == 204 || out.status == 304) {
    if (out.status == 204) out.headers.erase("Content-Length");
    out.body.clear();
  } else if (headRequest) {
    if (!declared && !out.body.empty()) {
      out.headers.set("Content-Length", std::to_string(out.body.size()));
    }
    out.body.clear();
  } else if (declared && out.body.empty()) {
    // The declared bytes never come, so the client cannot find the next reply.
    if (out.headers.get("Content-Length") != "0") out.closeAfter = true;
  } else {
    out.headers.set("Content-Length", std::to_string(out.body.size()));
  }
  return out;
}

}  // namespace orvane::adapter
