#pragma once

#include <string>
#include <string_view>

#include "adapter/http.hpp"

namespace orvane::adapter {

// The ResponseWriter of one request: keeps status, headers and body until
// the handler returns. Headers are taken as they were at the first
// writeHeader() (or write()); later changes do not go out. Not thread-safe.
class BufferedResponse final : public ResponseWriter {
 public:
  Headers& header() override { return live_; }
  void writeHeader(int status) override;
  core::Status write(std::string_view data) override;
  core::Status writeOwned(std::string data) override;
  core::Status writeShared(const core::SharedBytes& data, size_t offset, size_t length) override;

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return status_ == 0 ? live_ : sent_; }
  // The body as written: the bytes written, or the one shared slice a
  // handler handed over alone.
  std::string_view body() const;

 private:
  // Copies a kept shared slice into body_, before more bytes follow it.
  void flattenShared();

  Headers live_;
  Headers sent_;
  int status_ = 0;
  std::string body_;
  core::SharedBytes shared_;  // the body when set alone by writeShared
  size_t sharedOffset_ = 0;
  size_t sharedLength_ = 0;
};

// How a reply goes on the wire, decided from the response and the request.
struct WirePlan {
  int status = 200;
  bool closeAfter = false;      // the handler asked for it, or the framing demands it
  bool chunked = false;         // no length declared: the body goes as one chunk
  bool closeDelimited = false;  // no length declared, HTTP/1.0: the close ends it
  bool sendBody = true;         // false for HEAD, 204 and 304
};

// HEAD replies and replies whose handler set Content-Length without writing a
// body keep that Content-Length and carry no body; a handler's
// "Transfer-Encoding: chunked" makes a chunked reply (on HTTP/1.0, one that
// ends with the connection); every other reply gets the length of its body.
// 204 and 304 carry no body.
WirePlan planWire(const BufferedResponse& response, bool headRequest, unsigned requestVersion);

// Appends the status line, the header fields and the framing of `plan` to
// `out`, which then precedes the body (and, when chunked, is followed by
// chunkedTail()). Fields with unusable names are left out; values go on one
// line.
void appendWireHead(const BufferedResponse& response, const WirePlan& plan, bool keepAlive,
                    unsigned requestVersion, std::string& out);
std::string_view chunkedTail(bool bodyEmpty);

}  // namespace orvane::adapter
