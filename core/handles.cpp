#include "core/handles.hpp"

#include <cstring>

#include "core/filesystem_impl.hpp"
#include "core/log.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

// Without a configured size, buffered bytes are flushed once this many wait.
constexpr std::size_t kDefaultFlushThreshold = 65536;

std::unexpected<Error> handleError(Errno code, std::string_view op, std::string_view path) {
  return fail(posix(code, op, path));
}

// The index of the last line feed in s[from:], if any.
std::optional<std::size_t> lastNewline(std::string_view s, std::size_t from) {
  const void* found = memrchr(s.data() + from, '\n', s.size() - from);
  if (found == nullptr) return std::nullopt;
  return static_cast<const char*>(found) - s.data();
}

}  // namespace

Handle::Handle(fsImpl& fs, uint64_t id, std::string path, std::shared_ptr<const MountEntry> mount,
               CallerIdentity caller, OpenFlags flags, WriteBufferPolicy policy)
    : id_(id),
      fs_(fs),
      path_(std::move(path)),
      mount_(std::move(mount)),
      caller_(std::move(caller)),
      flags_(flags),
      lock_(id),
      policy_(policy) {}

bool Handle::isStream() const {
  return mount_->Kind == KindStream;
}

Result<Bytes> Handle::ReadAll(const Context& ctx) {
  if (closed_.load()) return handleError(Errno::Busy, OpRead, path_);
  if (!flags_.Has(OpenRead)) return handleError(Errno::Access, OpRead, path_);
  if (isStream()) return readStream(ctx);
  return fs_.Read(ctx, path_, caller_);
}

Result<Bytes> Handle::readStream(const Context& ctx) {
  std::shared_ptr<streamBuffer> stream = fs_.streams().getOrCreate(path_, mount_->Stream);
  // One read never yields more than the ring holds, whatever the chunk size.
  const std::size_t size = std::min(stream->maxChunkSize(), stream->capacity());
  Status status;
  Bytes out;
  out.resize_and_overwrite(size, [&](char* p, std::size_t n) -> std::size_t {
    auto got = stream->read(ctx, std::span<char>(p, n), flags_.Has(OpenNonBlock));
    if (!got) {
      status = fail(got.error());
      return 0;
    }
    return *got;
  });
  if (!status) return fail(status.error());
  // A short read should not pin a whole chunk's allocation in the caller.
  if (out.size() < out.capacity() / 2) out.shrink_to_fit();
  return out;
}

Status Handle::Write(const Context& ctx, std::string_view payload) {
  if (closed_.load()) return handleError(Errno::Busy, OpWrite, path_);
  if (!flags_.Has(OpenWrite | OpenAppend)) return handleError(Errno::Access, OpWrite, path_);
  if (isStream()) return writeStream(ctx, payload);
  if (!buffered()) return fs_.Write(ctx, path_, payload, caller_);
  return writeBuffered(ctx, payload);
}

Status Handle::writeStream(const Context& ctx, std::string_view payload) {
  std::shared_ptr<streamBuffer> stream = fs_.streams().getOrCreate(path_, mount_->Stream);
  const bool nonblock = flags_.Has(OpenNonBlock);
  while (!payload.empty()) {
    auto accepted = stream->write(ctx, payload, nonblock);
    if (!accepted) return fail(accepted.error());
    payload.remove_prefix(std::min(*accepted, payload.size()));
  }
  return {};
}

Status Handle::writeBuffered(const Context& ctx, std::string_view payload) {
  std::lock_guard lock(mu_);
  // Close flushes under mu_ after marking the handle closed: bytes appended
  // after that would be reported as accepted and then never written.
  if (closed_.load()) return handleError(Errno::Busy, OpWrite, path_);
  const std::size_t before = buf_.size();
  buf_.append(payload);
  Status result = [&]() -> Status {
    if (policy_.FlushOnNewline) {
      // Older bytes hold no line feed unless a newline flush failed, so
      // usually only the new bytes are searched.
      auto newline = lastNewline(buf_, heldNewline_ ? 0 : before);
      if (newline) {
        auto flushed = flushPrefixLocked(ctx, *newline + 1);
        heldNewline_ = !flushed;
        if (!flushed) return flushed;
      }
    }
    const std::size_t threshold =
        policy_.MaxSize > 0 ? static_cast<std::size_t>(policy_.MaxSize) : kDefaultFlushThreshold;
    if (buf_.size() >= threshold) return flushAllLocked(ctx);
    return {};
  }();
  armTimerLocked();
  return result;
}

Status Handle::Flush(const Context& ctx) {
  if (closed_.load()) return handleError(Errno::Busy, OpWrite, path_);
  std::lock_guard lock(mu_);
  Status result = flushAllLocked(ctx);
  armTimerLocked();
  return result;
}

Status Handle::flushPrefixLocked(const Context& ctx, std::size_t n) {
  if (n == 0) return {};
  // The filesystem copies what it keeps, and mu_ keeps the bytes in place
  // for the call, so the buffer is written without a copy of its own.
  if (auto ok = fs_.Write(ctx, path_, std::string_view(buf_).substr(0, n), caller_); !ok) {
    return ok;
  }
  buf_.erase(0, n);
  if (buf_.empty()) {
    heldNewline_ = false;
    stopTimerLocked();
  }
  return {};
}

Status Handle::flushAllLocked(const Context& ctx) {
  if (buf_.empty()) {
    stopTimerLocked();
    return {};
  }
  return flushPrefixLocked(ctx, buf_.size());
}

void Handle::armTimerLocked() {
  if (!buf_.empty() && policy_.MaxDelay.count() > 0 && !timer_) startTimerLocked();
}

void Handle::startTimerLocked() {
  const uint64_t generation = ++timerGen_;
  std::weak_ptr<Handle> self = weak_from_this();
  timer_.emplace(fs_.timers().after(policy_.MaxDelay, [self, generation] {
    if (auto handle = self.lock()) handle->onDelayElapsed(generation);
  }));
}

void Handle::stopTimerLocked() {
  if (!timer_) return;
  timer_->stop();
  timer_.reset();
}

void Handle::onDelayElapsed(uint64_t generation) {
  std::lock_guard lock(mu_);
  // Checked under mu_, where every stop happens: a stopped timer never flushes.
  if (!timer_ || timerGen_ != generation) return;
  timer_.reset();
  if (closed_.load()) return;
  if (auto flushed = flushAllLocked(Context::background()); !flushed) {
    defaultLogger()->warn("delayed flush", {{"path", path_}, {"err", flushed.error()}});
  }
  // Bytes that failed to go out are tried again after another delay.
  armTimerLocked();
}

Status Handle::Close(const Context& ctx) {
  bool wasOpen = false;
  if (!closed_.compare_exchange_strong(wasOpen, true)) {
    return handleError(Errno::Busy, "", path_);
  }
  Status flushed;
  {
    std::lock_guard lock(mu_);
    flushed = flushAllLocked(ctx);
    stopTimerLocked();
    buf_ = Bytes();  // what failed to flush is gone with the handle
  }
  Status released;
  if (lock_.kind.load() != LockNone) released = fs_.locks().release(path_, lock_);
  fs_.handles().drop(id_);
  if (!flushed) return flushed;
  return released;
}

Status Handle::Flock(const Context& ctx, core::LockKind kind, bool nonblock) {
  if (closed_.load()) return handleError(Errno::Busy, OpWrite, path_);
  if (kind == LockNone) return Funlock();
  auto taken = fs_.locks().acquire(ctx, path_, lock_, kind, nonblock);
  // Close sets closed_ before it looks at the lock kind, and the grant sets
  // the kind before this looks at closed_: whichever runs second releases.
  if (taken && closed_.load()) {
    (void)fs_.locks().release(path_, lock_);  // granted just now: held, so released
    return handleError(Errno::Busy, OpWrite, path_);
  }
  return taken;
}

Status Handle::Funlock() {
  if (closed_.load()) return handleError(Errno::Busy, OpWrite, path_);
  if (lock_.kind.load() == LockNone) return {};
  return fs_.locks().release(path_, lock_);
}

}  // namespace orvane::core
