#pragma once

#include <zlib.h>

#include <string_view>

#include "adapter/http.hpp"
#include "core/error.hpp"

namespace orvane::webdav {

// Gzip-compresses the body of one reply into the wrapped writer, whose
// headers it shares. Only the first status is passed on, and at that moment
// "Content-Length" goes and "Transfer-Encoding: chunked" comes, so a
// compressed reply never declares a length.
// Not thread-safe: one request's handler uses it.
class gzipResponseWriter : public adapter::ResponseWriter {
 public:
  // Sets "Content-Encoding: gzip" and drops "Content-Length" at once.
  explicit gzipResponseWriter(adapter::ResponseWriter& inner);
  ~gzipResponseWriter() override;
  gzipResponseWriter(const gzipResponseWriter&) = delete;
  gzipResponseWriter& operator=(const gzipResponseWriter&) = delete;

  adapter::Headers& header() override { return inner_.header(); }
  void writeHeader(int status) override;
  core::Status write(std::string_view data) override;

  // Ends the gzip stream (its trailer); a reply whose status allows no body
  // gets none. Later calls do nothing.
  core::Status finish();

 private:
  bool bodyAllowed() const;
  core::Status deflateInto(std::string_view data, int flush);

  adapter::ResponseWriter& inner_;
  z_stream stream_{};
  bool ready_ = false;     // deflateInit2 succeeded
  bool wrote_ = false;     // a status was passed on
  int status_ = 0;         // the status passed on
  bool finished_ = false;  // the trailer was written (or never will be)
  bool failed_ = false;    // the wrapped writer refused bytes: stop sending
};

}  // namespace orvane::webdav
