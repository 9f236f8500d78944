/*
 * Wraps a reply writer so the body passes through a zlib deflate stream in gzip format on its way
 * to the wrapped writer. The first status fixes whether a body exists: for 1xx, 204 and 304, write
 * and finish send nothing. Each write feeds deflateInto in pieces, and finish flushes the stream
 * and its trailer once. After the wrapped writer refuses bytes, or when the compressor never
 * started, every later call that sends data fails.
 */
#include "adapter/webdav/gzip_writer.hpp"

#include <array>

namespace orvane::webdav {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // 16 asks zlib for the gzip wrapper
constexpr int kMemLevel = 8;

}  // namespace

gzipResponseWriter::gzipResponseWriter(adapter::ResponseWriter& inner) : inner_(inner) {
  // A failed init does not stop construction. The first write or finish then reports the
  // compressor as unavailable.
  ready_ = deflateInit2(&stream_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemLevel,
                        Z_DEFAULT_STRATEGY) == Z_OK;
  inner_.header().set("Content-Encoding", "gzip");
  inner_.header().erase("Content-Length");
}

gzipResponseWriter::~gzipResponseWriter() {
  if (ready_) deflateEnd(&stream_);
}

void gzipResponseWriter::writeHeader(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
  inner_.header().erase("Content-Length");
  // A handler's plain-text error may have touched the encoding header; the
  // body still goes through the gzip stream.
  if (bodyAllowed()) {
    inner_.header().set("Content-Encoding", "gzip");
    // No length is known before the stream ends: the server sends it chunked.
    inner_.header().set("Transfer-Encoding", "chunked");
  }
  inner_.writeHeader(status);
}

bool gzipResponseWriter::bodyAllowed() const {
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

core::Status gzipResponseWriter::write(std::string_view data) {
  if (!wrote_) writeHeader(200);
  if (!bodyAllowed()) return {};
  // zlib counts input in 32-bit units.
  constexpr size_t kMaxPiece = size_t{1} << 30;
  // For example, 3 GiB of data goes through as three calls of 1 GiB each, because avail_in holds
  // no more than 32 bits.
  while (!data.empty()) {
    std::string_view piece = data.substr(0, kMaxPiece);
    if (auto ok = deflateInto(piece, Z_NO_FLUSH); !ok) return ok;
    data.remove_prefix(piece.size());
  }
  return {};
}

core::Status gzipResponseWriter::finish() {
  if (finished_) return {};
  if (!wrote_) writeHeader(200);
  // finished_ is set before the trailer is sent, so a failed finish is not tried again.
  finished_ = true;
  if (!bodyAllowed()) return {};
  return deflateInto({}, Z_FINISH);
}

core::Status gzipResponseWriter::deflateInto(std::string_view data, int flush) {
  if (failed_) return core::fail("gzip: reply already failed");
  if (!ready_) {
    failed_ = true;
    return core::fail("gzip: compressor unavailable");
  }
  std::array<unsigned char, 32 * 1024> out;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream_.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&stream_, flush);
    if (rc == Z_STREAM_ERROR) {
      failed_ = true;
      return core::fail("gzip: deflate failed");
    }
    size_t produced = out.size() - stream_.avail_out;
    if (produced > 0) {
      auto sent = inner_.write(std::string_view(reinterpret_cast<char*>(out.data()), produced));
      if (!sent) {
        failed_ = true;
        return sent;
      }
    }
    // Without Z_FINISH, spare room left in the 32 KiB buffer means deflate kept nothing back. With
    // Z_FINISH, only Z_STREAM_END means the trailer is out.
    bool drained = flush == Z_FINISH ? rc == Z_STREAM_END : stream_.avail_out != 0;
    if (drained && stream_.avail_in == 0) return {};
  }
}

}  // namespace orvane::webdav
