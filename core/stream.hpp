#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::core {

// The ring buffer behind one "stream" path: writers append, readers consume,
// and nothing is kept beyond `capacity` bytes. The ring is allocated once and
// never grows. Thread-safe; open -> closed is one-way.
//
// Waits (an empty ring for readers, a full ring for blocking writers) end when
// their condition holds, the buffer closes, or `ctx` ends; an ended context
// fails the call with "ETIMEDOUT" carrying the context's error as its cause.
// A call that need not wait ignores the context.
class streamBuffer {
 public:
  // Without a configuration: 65536 bytes, chunks of 65536, BackpressureBlock.
  explicit streamBuffer(const std::optional<StreamConfig>& config = std::nullopt);
  streamBuffer(const streamBuffer&) = delete;
  streamBuffer& operator=(const streamBuffer&) = delete;

  // Copies up to p.size() buffered bytes into p. Returns 0 at the end of a
  // closed, drained stream; "EAGAIN" when empty, open and `nonblock`.
  Result<std::size_t> read(const Context& ctx, std::span<char> p, bool nonblock);
  // Accepts at most one chunk of p and returns how many bytes it took; the
  // caller writes the rest in further calls. Fails with "EPIPE" once closed,
  // "EAGAIN" (blocking mode, full, `nonblock`) or "ENOSPC" (error mode, full).
  Result<std::size_t> write(const Context& ctx, std::string_view p, bool nonblock);
  // Marks the buffer closed and wakes every waiter. Idempotent.
  void close();

  // Number of unread bytes.
  int64_t size() const;
  bool closed() const;
  std::size_t capacity() const { return capacity_; }
  // Most bytes one write accepts; also the read size of a handle read.
  std::size_t maxChunkSize() const { return maxChunkSize_; }
  BackpressureMode mode() const { return mode_; }
  // Readers and writers waiting right now; for tests that need a call blocked.
  int waiters() const;

 private:
  // The largest chunk a write of `want` bytes may take in one call.
  std::size_t chunkFor(std::size_t want) const;
  // Makes room for `n` bytes according to the mode. Requires `lock` on mu_.
  Status reserve(const Context& ctx, std::unique_lock<std::mutex>& lock, std::size_t n,
                 bool nonblock);
  // Waits on cond_ until ready() holds; fails when `ctx` ends first.
  template <typename Ready>
  Status waitFor(const Context& ctx, std::unique_lock<std::mutex>& lock, std::string_view op,
                 Ready ready);
  void discardOldest(std::size_t n);
  void copyIn(std::string_view p);
  std::size_t copyOut(std::span<char> p);

  // Fixed at construction, readable without mu_.
  const std::size_t capacity_;
  const std::size_t maxChunkSize_;
  const BackpressureMode mode_;

  // mu_ guards every field below, and cond_ waits on it. Innermost lock: no
  // other core lock is taken while it is held.
  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  std::unique_ptr<char[]> buf_;  // capacity_ bytes
  std::size_t r_ = 0;            // index of the oldest unread byte
  std::size_t w_ = 0;            // index where the next byte goes
  std::size_t count_ = 0;        // unread bytes; w_ == (r_ + count_) % capacity_
  bool closed_ = false;
  int waiters_ = 0;  // calls inside waitFor
};

// The table of stream buffers of one filesystem, one per path, created on
// first use. Thread-safe.
class streamManager {
 public:
  // The path's buffer, created from `config` when absent; `config` is ignored
  // for an existing buffer.
  std::shared_ptr<streamBuffer> getOrCreate(std::string_view path,
                                            const std::optional<StreamConfig>& config);
  // Closes the path's buffer (waking its waiters) and forgets it.
  void remove(std::string_view path);
  // Closes every buffer and keeps them in the table.
  void closeAll();
  // Unread bytes of the path's buffer; 0 when the path has none.
  int64_t size(std::string_view path) const;

 private:
  struct pathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<streamBuffer> find(std::string_view path) const;

  // mu_ guards buffers_ only. Taken after the filesystem's mount-table lock
  // and before any buffer's lock; only remove and closeAll hold both.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<streamBuffer>, pathHash, std::equal_to<>>
      buffers_;  // guarded by mu_
};

}  // namespace orvane::core
