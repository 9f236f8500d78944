#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/filesystem.hpp"
#include "core/handles.hpp"
#include "core/types.hpp"

namespace orvane::fuse {

// How a kernel open of a node is carried out.
enum class ioMode {
  // Reads and writes work on one copy of the content, read once; writes land
  // at their offsets and the whole new content reaches the core as one
  // write at flush, fsync or release. The kernel splits writes into pieces,
  // and the core's write replaces a file's whole content.
  Whole,
  // Like Whole, except that the pieces are joined in arrival order: an
  // "api" file's reported size says nothing about its content.
  WholeInOrder,
  // Each write request is one core write (a mount whose writes are
  // buffered by policy, or a stream); reads still come from one copy.
  PerRequest,
  // A stream: every read request takes the next chunk, every write request
  // is one core write.
  Stream,
};

// One kernel open of a file. Thread-safe: the kernel may send requests for
// one open from several threads at once. mu_ guards content_, pending_,
// streamRest_ and dirty_; it is held across core calls, so one open's writes
// reach the core in order.
class fileHandle {
 public:
  // `handle` may be null for a node the filesystem makes up itself
  // ("/sys/metrics", skill files), which is read through FileSystem::Read.
  // `base` is the content that writes start from (Whole mode), when known.
  fileHandle(core::FileSystem& fs, std::shared_ptr<core::Handle> handle, std::string path,
             uint64_t ino, ioMode mode, std::optional<core::Bytes> base);

  uint64_t ino() const { return ino_; }
  const std::string& path() const { return path_; }
  ioMode mode() const { return mode_; }
  // The size of content written here but not yet handed to the core, which
  // the kernel must be told instead of the core's; -1 when there is none.
  int64_t pendingSize() const { return pendingSize_.load(); }

  // The open truncated the file (O_TRUNC): a blob is emptied at once, and
  // writes start from nothing.
  core::Status truncate(const core::Context& ctx);
  // Starts the content of a file just created empty.
  void startEmpty();

  // Calls `reply`, with this handle's lock released, with up to `size` bytes
  // from `offset` (none past the end);
  // returns an error without calling it. A stream ignores the offset: it has
  // no positions, and its bytes are gone once read, so the rest of a chunk
  // that did not fit is served first next time.
  core::Status read(const core::Context& ctx, std::size_t size, uint64_t offset,
                    const std::function<void(std::string_view)>& reply);
  core::Status write(const core::Context& ctx, std::string_view data, uint64_t offset);
  // Hands what was written to the core (the kernel's flush at each close, and fsync).
  core::Status flush(const core::Context& ctx);
  // The last close: writes out what is still unwritten and closes the core handle.
  core::Status release(const core::Context& ctx);

 private:
  core::Status loadLocked(const core::Context& ctx);
  core::Status writeOutLocked(const core::Context& ctx);
  core::Status checkSizeLocked(uint64_t end) const;

  core::FileSystem& fs_;
  const std::shared_ptr<core::Handle> handle_;
  const std::string path_;
  const uint64_t ino_;
  const ioMode mode_;
  const int64_t maxSize_;

  std::mutex mu_;
  // Guarded by mu_: what reads see, once loaded. Shared with reads whose
  // answers are still going out; a write copies it first then.
  std::shared_ptr<core::Bytes> content_;
  core::Bytes pending_;     // guarded by mu_: WholeInOrder writes not yet out
  core::Bytes streamRest_;  // guarded by mu_: read from the stream, not yet served
  bool dirty_ = false;      // guarded by mu_: Whole content not yet out
  // Written under mu_ with dirty_, read without it: attribute requests must
  // not wait for a slow read or write of the same file.
  std::atomic<int64_t> pendingSize_{-1};
};

}  // namespace orvane::fuse
