/*
 * Implements the per-path ring buffers and the table that holds them. A write takes at most one
 * chunk (chunkFor), makes room according to the backpressure mode (reserve), then copies into the
 * ring (copyIn); a read copies out of the ring (copyOut). Both wake every waiter on cond_ after
 * changing count_, so blocked readers and writers recheck their condition. streamManager looks
 * paths up under a shared lock and takes the exclusive lock only to create, remove or close
 * buffers, whose own lock it takes inside its own.
 */
#include "core/stream.hpp"

#include <algorithm>
#include <cstring>

#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

// Zero or negative settings fall back to the default; for example, a Capacity of -1 gives
// defaultStreamCapacity.
std::size_t positiveOr(int configured, std::size_t fallback) {
  return configured > 0 ? static_cast<std::size_t>(configured) : fallback;
}

// Undefined mode values behave like the default, so a stray value can
// neither lose data silently nor fail every write.
BackpressureMode knownMode(BackpressureMode mode) {
  switch (mode) {
    case BackpressureBlock:
    case BackpressureDrop:
    case BackpressureError:
      return mode;
  }
  return BackpressureBlock;
}

}  // namespace

// capacity_ is declared before buf_ in the class, so it is already set when the ring is allocated
// with it. The ring is left uninitialized because reads only copy the count_ bytes that copyIn has
// written.
streamBuffer::streamBuffer(const std::optional<StreamConfig>& config)
    : capacity_(positiveOr(config ? config->Capacity : 0, defaultStreamCapacity)),
      maxChunkSize_(positiveOr(config ? config->MaxChunkSize : 0, streamReadChunk)),
      mode_(knownMode(config ? config->Mode : BackpressureBlock)),
      buf_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

template <typename Ready>
Status streamBuffer::waitFor(const Context& ctx, std::unique_lock<std::mutex>& lock,
                             std::string_view op, Ready ready) {
  // waiters_ counts this call for waiters(); the leaving guard decrements it on every return path,
  // including the timeout failure.
  ++waiters_;
  struct leaving {
    int& count;
    ~leaving() { --count; }
  } leave{waiters_};
  // The condition is tested before the context, so a call whose condition already holds succeeds
  // even with an ended context; after each wakeup the loop tests both again.
  while (!ready()) {
    if (auto err = ctx.err()) return fail(posix(Errno::TimedOut, op, "", *err));
    ctx.wait(cond_, lock, ready);
  }
  return {};
}

int streamBuffer::waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

Result<std::size_t> streamBuffer::read(const Context& ctx, std::span<char> p, bool nonblock) {
  // An empty destination returns 0 at once, without locking or waiting, even on an empty open
  // stream.
  if (p.empty()) return 0;
  std::unique_lock lock(mu_);
  if (count_ == 0) {
    if (closed_) return 0;
    if (nonblock) return fail(posix(Errno::Again, "read", ""));
    auto waited = waitFor(ctx, lock, "read", [this] { return count_ > 0 || closed_; });
    if (!waited) return fail(waited.error());
    if (count_ == 0) return 0;  // closed while waiting, nothing left
  }
  // copyOut takes min(p.size(), count_): with 100 bytes buffered and 4096 asked, it returns 100.
  // Waking everyone lets a blocked writer see the freed room.
  std::size_t n = copyOut(p);
  cond_.notify_all();
  return n;
}

Result<std::size_t> streamBuffer::write(const Context& ctx, std::string_view p, bool nonblock) {
  std::unique_lock lock(mu_);
  if (closed_) return fail(posix(Errno::Pipe, "write", ""));
  // Drop mode, capacity 10, 4 unread, 16-byte write with chunk 65536: n is 16, reserve discards
  // all 4 old bytes, only the last 10 bytes are stored, and 16 is returned.
  std::size_t n = chunkFor(p.size());
  auto room = reserve(ctx, lock, n, nonblock);
  if (!room) return fail(room.error());
  // Only the drop mode accepts more than fits; its earlier bytes would be
  // discarded at once, so only the last `capacity_` are stored.
  copyIn(p.substr(0, n).substr(n > capacity_ ? n - capacity_ : 0));
  cond_.notify_all();
  return n;
}

// Buffered bytes are kept, so readers drain them before read returns 0.
void streamBuffer::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cond_.notify_all();
}

int64_t streamBuffer::size() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(count_);
}

bool streamBuffer::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::size_t streamBuffer::chunkFor(std::size_t want) const {
  // Block mode, maxChunkSize_ 65536, capacity 1000, want 5000 gives n = 1000; the other modes keep
  // n up to maxChunkSize_.
  std::size_t n = std::min(want, maxChunkSize_);
  // A blocking chunk larger than the ring could never fit; taking what the
  // ring can hold lets the caller's loop deliver the rest in order.
  if (mode_ == BackpressureBlock) n = std::min(n, capacity_);
  return n;
}

Status streamBuffer::reserve(const Context& ctx, std::unique_lock<std::mutex>& lock, std::size_t n,
                             bool nonblock) {
  // Cannot underflow: count_ never exceeds capacity_.
  auto fits = [this, n] { return capacity_ - count_ >= n; };
  switch (mode_) {
    case BackpressureDrop:
      // Frees the shortfall from the oldest bytes, capped at everything buffered: capacity 8,
      // count 6, n 5 gives a shortfall of 3, leaving 3 unread and 5 free.
      if (!fits()) discardOldest(std::min(count_, n - (capacity_ - count_)));
      return {};
    case BackpressureError:
      if (!fits()) return fail(posix(Errno::NoSpace, "write", ""));
      return {};
    case BackpressureBlock:
      break;
  }
  if (!fits() && nonblock) return fail(posix(Errno::Again, "write", ""));
  // closed_ is part of the condition so close() wakes blocked writers, which then fail with EPIPE
  // even if room has appeared.
  auto waited = waitFor(ctx, lock, "write", [this, &fits] { return closed_ || fits(); });
  if (!waited) return waited;
  if (closed_) return fail(posix(Errno::Pipe, "write", ""));
  return {};
}

void streamBuffer::discardOldest(std::size_t n) {
  r_ = (r_ + n) % capacity_;
  count_ -= n;
}

void streamBuffer::copyIn(std::string_view p) {
  // Copies in at most two pieces, up to the array end and then from index 0: capacity 8, w_ 6, 5
  // bytes puts 2 at 6..7 and 3 at 0..2, leaving w_ at 11 % 8 = 3. reserve has made room for
  // p.size() bytes.
  std::size_t first = std::min(p.size(), capacity_ - w_);
  std::memcpy(buf_.get() + w_, p.data(), first);
  std::memcpy(buf_.get(), p.data() + first, p.size() - first);
  w_ = (w_ + p.size()) % capacity_;
  count_ += p.size();
}

std::size_t streamBuffer::copyOut(std::span<char> p) {
  std::size_t n = std::min(p.size(), count_);
  std::size_t first = std::min(n, capacity_ - r_);
  std::memcpy(p.data(), buf_.get() + r_, first);
  std::memcpy(p.data() + first, buf_.get(), n - first);
  r_ = (r_ + n) % capacity_;
  count_ -= n;
  return n;
}

std::shared_ptr<streamBuffer> streamManager::getOrCreate(
    std::string_view path, const std::optional<StreamConfig>& config) {
  // Fast path under the shared lock. On a miss the map is searched again under the exclusive lock,
  // since another thread may have created the buffer between the two locks; so every caller gets
  // the same buffer for a path.
  if (auto found = find(path)) return found;
  std::unique_lock lock(mu_);
  auto it = buffers_.find(path);
  if (it == buffers_.end()) {
    it = buffers_.emplace(std::string(path), std::make_shared<streamBuffer>(config)).first;
  }
  return it->second;
}

void streamManager::remove(std::string_view path) {
  std::unique_lock lock(mu_);
  auto it = buffers_.find(path);
  if (it == buffers_.end()) return;
  // Closing before erasing wakes waiters; callers still holding the shared_ptr keep the buffer
  // alive and see it closed.
  it->second->close();
  buffers_.erase(it);
}

void streamManager::closeAll() {
  std::unique_lock lock(mu_);
  // The closed buffers stay in the table, so getOrCreate keeps returning them and writes to them
  // fail with EPIPE.
  for (auto& [path, buffer] : buffers_) buffer->close();
}

int64_t streamManager::size(std::string_view path) const {
  auto found = find(path);
  return found ? found->size() : 0;
}

// Returns a copy of the shared_ptr so the caller can use the buffer after the lock is released.
std::shared_ptr<streamBuffer> streamManager::find(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = buffers_.find(path);
  return it == buffers_.end() ? nullptr : it->second;
}

}  // namespace orvane::core
