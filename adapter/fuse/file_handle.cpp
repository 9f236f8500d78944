/*
 * Serves the reads and writes of one kernel open in the way its ioMode selects. Whole and
 * WholeInOrder keep writes under mu_ and hand them to the core only in writeOutLocked, which
 * flush() and release() call. PerRequest and Stream pass each write straight to the core handle.
 * Reads serve one loaded copy shared by pointer, except in Stream, where each read takes bytes
 * from the handle. release() writes out and then closes the core handle.
 */
#include "adapter/fuse/file_handle.hpp"

#include <algorithm>
#include <cerrno>

#include "core/posix_error.hpp"

namespace orvane::fuse {

namespace {

// The default caller for reading nodes that have no core handle through FileSystem::Read.
const core::CallerIdentity kCaller{};

}  // namespace

fileHandle::fileHandle(core::FileSystem& fs, std::shared_ptr<core::Handle> handle, std::string path,
                       uint64_t ino, ioMode mode, std::optional<core::Bytes> base)
    : fs_(fs),
      handle_(std::move(handle)),
      path_(std::move(path)),
      ino_(ino),
      mode_(mode),
      maxSize_(fs.config().MaxBlobSize),
      content_(base ? std::make_shared<core::Bytes>(std::move(*base)) : nullptr) {}

core::Status fileHandle::truncate(const core::Context& ctx) {
  std::lock_guard lock(mu_);
  if (mode_ == ioMode::Whole) {
    content_ = std::make_shared<core::Bytes>();
    dirty_ = false;
    // Without a core handle the node cannot be written, so truncation fails with Access.
    if (!handle_) return core::fail(core::posix(core::Errno::Access, core::OpWrite, path_));
    return handle_->Write(ctx, "");
  }
  // WholeInOrder drops its queued pieces; the other modes keep nothing to empty.
  if (mode_ == ioMode::WholeInOrder) pending_.clear();
  return {};
}

void fileHandle::startEmpty() {
  std::lock_guard lock(mu_);
  content_ = std::make_shared<core::Bytes>();
}

core::Status fileHandle::loadLocked(const core::Context& ctx) {
  // The content is loaded once per open, so later core changes are not seen through it.
  if (content_) return {};
  // Nodes without a core handle are read by path through the filesystem.
  auto loaded = handle_ ? handle_->ReadAll(ctx) : fs_.Read(ctx, path_, kCaller);
  if (!loaded) return core::fail(loaded.error());
  content_ = std::make_shared<core::Bytes>(std::move(*loaded));
  return {};
}

core::Status fileHandle::read(const core::Context& ctx, std::size_t size, uint64_t offset,
                              const std::function<void(std::string_view)>& reply) {
  // The answer goes out after mu_ is released, from bytes this request holds:
  // once the kernel has it, the open may be released on another thread,
  // which destroys this handle and its mutex.
  std::shared_ptr<const core::Bytes> held;
  std::string_view answer;
  {
    std::lock_guard lock(mu_);
    if (mode_ == ioMode::Stream) {
      // Bytes taken from the ring are gone from it: what a request has no
      // room for is kept for the next one.
      if (streamRest_.empty()) {
        auto chunk = handle_->ReadAll(ctx);
        if (!chunk) return core::fail(chunk.error());
        streamRest_ = std::move(*chunk);
      }
      const std::size_t n = std::min(size, streamRest_.size());
      // With a 4096-byte request on a 10000-byte chunk, 4096 bytes are taken and 5904 stay for
      // later reads.
      auto taken = std::make_shared<core::Bytes>(streamRest_, 0, n);
      streamRest_.erase(0, n);
      held = std::move(taken);
      answer = *held;
    } else {
      if (auto loaded = loadLocked(ctx); !loaded) return loaded;
      held = content_;
      // An offset at or past the end leaves the answer empty; a 100-byte read at offset 90 of 120
      // bytes returns 30.
      if (offset < held->size()) answer = std::string_view(*held).substr(offset, size);
    }
  }
  reply(answer);
  return {};
}

core::Status fileHandle::checkSizeLocked(uint64_t end) const {
  if (end > static_cast<uint64_t>(maxSize_)) {
    return core::fail(core::posix(core::Errno::NoSpace, core::OpWrite, path_));
  }
  return {};
}

core::Status fileHandle::write(const core::Context& ctx, std::string_view data, uint64_t offset) {
  if (!handle_) {
    return core::fail(core::posix(core::Errno::Access, core::OpWrite, path_));
  }
  // Per-request and stream writes go straight to the core without taking mu_.
  if (mode_ == ioMode::PerRequest || mode_ == ioMode::Stream) return handle_->Write(ctx, data);

  std::lock_guard lock(mu_);
  if (mode_ == ioMode::WholeInOrder) {
    // The offset is ignored: the limit counts all queued bytes plus this piece.
    if (auto ok = checkSizeLocked(pending_.size() + data.size()); !ok) return ok;
    pending_.append(data);
    return {};
  }
  // With a limit of 1000, offset 900 and 200 bytes give an end of 1100, so NoSpace comes before
  // anything changes.
  if (auto ok = checkSizeLocked(offset + data.size()); !ok) return ok;
  if (auto loaded = loadLocked(ctx); !loaded) return loaded;
  // A read still sending the old bytes keeps them; writes go to a copy.
  if (content_.use_count() > 1) content_ = std::make_shared<core::Bytes>(*content_);
  core::Bytes& content = *content_;
  // A write past the end leaves a hole of zero bytes, as in any file.
  if (content.size() < offset + data.size()) content.resize(offset + data.size(), '\0');
  content.replace(offset, data.size(), data);
  dirty_ = true;
  // Attribute requests read this size without mu_ in place of the core's older size.
  pendingSize_ = static_cast<int64_t>(content.size());
  return {};
}

core::Status fileHandle::writeOutLocked(const core::Context& ctx) {
  if (mode_ == ioMode::Whole && dirty_) {
    // On failure dirty_ stays set, so a later flush or release tries the write again.
    if (auto written = handle_->Write(ctx, *content_); !written) return written;
    dirty_ = false;
    pendingSize_ = -1;
  } else if (mode_ == ioMode::WholeInOrder && !pending_.empty()) {
    if (auto written = handle_->Write(ctx, pending_); !written) return written;
    // The queue is cleared only after a successful write; a failed one is kept for a retry.
    pending_.clear();
  }
  return {};
}

core::Status fileHandle::flush(const core::Context& ctx) {
  if (!handle_) return {};
  // These modes never held writes here, so the core's own Flush does the work.
  if (mode_ == ioMode::PerRequest || mode_ == ioMode::Stream) return handle_->Flush(ctx);
  std::lock_guard lock(mu_);
  return writeOutLocked(ctx);
}

core::Status fileHandle::release(const core::Context& ctx) {
  if (!handle_) return {};
  core::Status written;
  {
    std::lock_guard lock(mu_);
    written = writeOutLocked(ctx);
  }
  // The core handle is closed even if writing out failed, and the write error is reported before
  // the close result.
  core::Status closed = handle_->Close(ctx);
  if (!written) return written;
  return closed;
}

}  // namespace orvane::fuse
