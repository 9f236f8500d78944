#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/flock.hpp"
#include "core/timer.hpp"
#include "core/types.hpp"

namespace orvane::core {

class fsImpl;

// An open file of the filesystem, made by FileSystem::Open. Reads and writes
// run as the caller that opened it; writes go to the whole-file write of the
// filesystem, straight into the ring of a "stream" path, or, when the mount's
// policy buffers writes, into a buffer flushed by size, by newline or after
// a delay. Thread-safe: any operation from any thread until Close.
//
// mu_ guards buf_, heldNewline_, timer_ and timerGen_. It is held across
// the filesystem write of a flush, so one handle's flushes reach the
// filesystem one at a time and in order; it is therefore taken before the
// filesystem's mount-table lock, and nothing takes it while holding that
// lock. The timer queue's lock is taken under it.
class Handle : public std::enable_shared_from_this<Handle> {
 public:
  // `mount` is the stored entry the path matched; only fields that never
  // change after mounting (kind, stream settings) are read from it.
  Handle(fsImpl& fs, uint64_t id, std::string path, std::shared_ptr<const MountEntry> mount,
         CallerIdentity caller, OpenFlags flags, WriteBufferPolicy policy);
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  uint64_t ID() const { return id_; }
  const std::string& Path() const { return path_; }
  const CallerIdentity& Caller() const { return caller_; }
  core::LockKind LockKind() const { return lock_.kind.load(); }
  OpenFlags Flags() const { return flags_; }

  // The bytes one read of the handle yields; buffered writes are not visible.
  Result<Bytes> ReadAll(const Context& ctx);
  // Success means the whole payload was accepted (written, or buffered).
  Status Write(const Context& ctx, std::string_view payload);
  // Writes out everything buffered.
  Status Flush(const Context& ctx);
  // Flushes, lets go of the advisory lock and leaves the table. A failed
  // flush is returned and its bytes are gone with the handle.
  Status Close(const Context& ctx);
  // Takes an advisory lock on the handle's path; LockNone unlocks.
  Status Flock(const Context& ctx, core::LockKind kind, bool nonblock);
  Status Funlock();

 private:
  bool buffered() const { return policy_.Mode == WriteBuffered; }
  bool isStream() const;
  Result<Bytes> readStream(const Context& ctx);
  Status writeStream(const Context& ctx, std::string_view payload);
  Status writeBuffered(const Context& ctx, std::string_view payload);
  // The *Locked functions require mu_.
  Status flushPrefixLocked(const Context& ctx, std::size_t n);
  Status flushAllLocked(const Context& ctx);
  void startTimerLocked();
  void stopTimerLocked();
  // Starts the delay when bytes wait and no timer is pending.
  void armTimerLocked();
  void onDelayElapsed(uint64_t generation);

  const uint64_t id_;
  fsImpl& fs_;
  const std::string path_;
  const std::shared_ptr<const MountEntry> mount_;
  const CallerIdentity caller_;
  const OpenFlags flags_;
  std::atomic<bool> closed_{false};
  lockHolder lock_;  // the advisory lock held, kept by the lock manager
  const WriteBufferPolicy policy_;

  std::mutex mu_;
  Bytes buf_;  // guarded by mu_: written, not yet flushed
  // Guarded by mu_: buf_ may hold a line feed (a newline flush failed).
  bool heldNewline_ = false;
  std::optional<oneShotTimer> timer_;  // guarded by mu_: the pending delayed flush
  // Guarded by mu_: names the pending timer; a callback whose number is not
  // the current one was stopped and does nothing.
  uint64_t timerGen_ = 0;
};

}  // namespace orvane::core
