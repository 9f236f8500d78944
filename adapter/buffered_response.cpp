/*
 * Collects one handler's reply in memory and turns it into an HTTP/1.1 status line and header
 * block. The first write or writeHeader fixes the status and takes a snapshot of the live headers.
 * A lone writeShared slice is kept by reference and copied into body_ only when more bytes follow
 * it. planWire decides the status, whether a body goes out, chunking and closing from the finished
 * response and the request. appendWireHead writes the head by that plan, and chunkedTail gives the
 * bytes that end a chunked body after the caller has sent the body.
 */
#include "adapter/buffered_response.hpp"

#include <strings.h>

#include <boost/beast/http/status.hpp>
#include <charconv>
#include <string>

#include "core/log.hpp"

namespace orvane::adapter {

void BufferedResponse::writeHeader(int status) {
  // Once a nonzero status is set, later calls change neither the status nor the snapshot in sent_.
  if (status_ != 0) return;
  status_ = status;
  // headers() serves this copy from now on, so edits to live_ after this point never reach the
  // wire.
  sent_ = live_;
}

core::Status BufferedResponse::write(std::string_view data) {
  // A write without writeHeader implies 200 and takes the header snapshot at this moment.
  if (status_ == 0) writeHeader(200);
  // A shared slice kept earlier must come first in body_, so it is copied in before these bytes
  // are appended.
  flattenShared();
  body_.append(data);
  return {};
}

core::Status BufferedResponse::writeOwned(std::string data) {
  if (status_ == 0) writeHeader(200);
  flattenShared();
  // When the body is empty, the string is moved in, so a handler's single owned write is not
  // copied.
  if (body_.empty()) {
    body_ = std::move(data);
  } else {
    body_.append(data);
  }
  return {};
}

core::Status BufferedResponse::writeShared(const core::SharedBytes& data, size_t offset,
                                           size_t length) {
  if (status_ == 0) writeHeader(200);
  std::string_view slice = data.view().substr(offset, length);
  // Only a first, lone write is kept by reference. If bytes are already in the body or a slice is
  // already held, this slice becomes an ordinary copied write, which flattens the held slice
  // first.
  if (!body_.empty() || sharedLength_ > 0) return write(slice);
  shared_ = data;
  sharedOffset_ = offset;
  // The stored length is the clamped one: offset 10 and length 100 over 50 bytes keep 40.
  sharedLength_ = slice.size();
  return {};
}

void BufferedResponse::flattenShared() {
  if (sharedLength_ == 0) return;
  body_.assign(shared_.view().substr(sharedOffset_, sharedLength_));
  // Dropping the reference lets the shared buffer go; sharedLength_ 0 marks body_ as the body
  // again.
  shared_ = core::SharedBytes();
  sharedLength_ = 0;
}

std::string_view BufferedResponse::body() const {
  // A kept slice is the whole body, because any later write flattens it into body_.
  if (sharedLength_ > 0) return shared_.view().substr(sharedOffset_, sharedLength_);
  return body_;
}

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  // Lengths must match first, so strncasecmp never reads past either view.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool containsFold(std::string_view text, std::string_view word) {
  // An empty word matches any text; "gzip, Chunked" contains "chunked".
  for (size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

int validStatus(int status) {
  // Anything outside 200 through 999, including 1xx, is logged and becomes 500.
  if (status >= 200 && status <= 999) return status;
  core::defaultLogger()->error("http: handler wrote an invalid status", {{"status", status}});
  return 500;
}

// Header values go out on one line; names must be tokens.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Control bytes, space, DEL, bytes above ASCII and the colon that would end the name early are
    // all rejected.
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void appendOneLine(std::string& out, std::string_view value) {
  size_t start = out.size();
  out.append(value);
  // Only the newly appended bytes are scanned; CR, LF and NUL become spaces, so a value cannot
  // break the header line.
  for (size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
  }
}

template <typename Int>
void appendNumber(std::string& out, Int value, int base = 10) {
  // 24 chars hold any 64-bit value in base 10 or 16, with its sign.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value, base);
  out.append(digits, end);
}

// Framing headers are the server's business, not the handler's.
bool isFramingField(std::string_view name) {
  return equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
         equalFold(name, "Connection");
}

}  // namespace

WirePlan planWire(const BufferedResponse& response, bool headRequest, unsigned requestVersion) {
  WirePlan plan;
  plan.status = validStatus(response.status());
  const Headers& headers = response.headers();
  // Only a whole value of "close", in any case, counts; "close, upgrade" does not.
  plan.closeAfter = equalFold(headers.get("Connection"), "close");
  bool noBodyStatus = plan.status == 204 || plan.status == 304;
  plan.sendBody = !headRequest && !noBodyStatus;
  // containsFold finds "chunked" anywhere in the value, so "gzip, chunked" also selects chunking.
  if (plan.sendBody && containsFold(headers.get("Transfer-Encoding"), "chunked")) {
    // HTTP/1.0 knows no chunks: the end of the connection ends the body.
    if (requestVersion >= 11) {
      plan.chunked = true;
    } else {
      plan.closeDelimited = true;
      plan.closeAfter = true;
    }
  }
  // Example: a GET whose handler set Content-Length: 10 and wrote nothing still declares 10 in the
  // head, so the connection must close. A declared "0" matches the empty body and keeps it open.
  if (plan.sendBody && !plan.chunked && headers.has("Content-Length") && response.body().empty() &&
      headers.get("Content-Length") != "0") {
    // The declared bytes never come, so the client cannot find the next reply.
    plan.closeAfter = true;
  }
  return plan;
}

void appendWireHead(const BufferedResponse& response, const WirePlan& plan, bool keepAlive,
                    unsigned requestVersion, std::string& out) {
  out.append("HTTP/1.1 ");
  appendNumber(out, plan.status);
  out.push_back(' ');
  out.append(boost::beast::http::obsolete_reason(
      static_cast<boost::beast::http::status>(static_cast<unsigned>(plan.status))));
  out.append("\r\n");
  const Headers& headers = response.headers();
  // Fields go out in stored order; those with unusable names and the framing fields are skipped
  // silently.
  for (const Headers::Field& f : headers.fields()) {
    if (!validHeaderName(f.name) || isFramingField(f.name)) continue;
    out.append(f.name);
    out.append(": ");
    appendOneLine(out, f.value);
    out.append("\r\n");
  }

  std::string_view body = response.body();
  std::string_view declared = headers.get("Content-Length");
  bool hasDeclared = headers.has("Content-Length");
  // Framing is chosen in this order: chunked, then 204 with no length, then no body or a declared
  // length without a body (the declared value passed through), then close-delimited with no
  // length, and otherwise the body's real size.
  if (plan.chunked) {
    out.append("Transfer-Encoding: chunked\r\n");
  } else if (plan.status == 204) {
    // Never a length.
  } else if (!plan.sendBody || (hasDeclared && body.empty())) {
    // HEAD and 304 describe the full entity; a declared length without a
    // body is the handler's own account of it.
    if (hasDeclared) {
      out.append("Content-Length: ");
      // The declared value is not parsed; only line breaks are removed from it.
      appendOneLine(out, declared);
      out.append("\r\n");
    } else if (!body.empty() && plan.status != 304) {
      out.append("Content-Length: ");
      appendNumber(out, body.size());
      out.append("\r\n");
    }
  } else if (!plan.closeDelimited) {
    out.append("Content-Length: ");
    appendNumber(out, body.size());
    out.append("\r\n");
  }
  if (!keepAlive) {
    out.append("Connection: close\r\n");
  } else if (requestVersion < 11) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  // The hex size line of the one chunk ends the head: 300 bytes give "12c\r\n". An empty body
  // sends no chunk at all.
  if (plan.chunked && !body.empty()) {
    appendNumber(out, body.size(), 16);
    out.append("\r\n");
  }
}

std::string_view chunkedTail(bool bodyEmpty) {
  // After a chunk, the CRLF closing its data comes before the zero-size last chunk; with no chunk
  // sent, only the terminator is needed.
  return bodyEmpty ? std::string_view("0\r\n\r\n") : std::string_view("\r\n0\r\n\r\n");
}

}  // namespace orvane::adapter
