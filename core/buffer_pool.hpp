/*
 * Recycles fixed-size heap buffers: bufferPool::get hands out a pooledBuffer, reusing a freed
 * array when one is kept, and the pooledBuffer's destructor returns its array through giveBack.
 * The pool is held by raw pointer, so it must outlive every buffer it lends.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace orvane::core {

class bufferPool;

// A buffer on loan from a pool; goes back when destroyed.
class pooledBuffer {
 public:
  pooledBuffer(bufferPool* pool, std::unique_ptr<char[]> data, size_t size)
      : pool_(pool), data_(std::move(data)), size_(size) {}
  pooledBuffer(pooledBuffer&&) noexcept = default;
  pooledBuffer& operator=(pooledBuffer&&) = delete;
  ~pooledBuffer();

  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::span<char> span() { return {data_.get(), size_}; }

 private:
  bufferPool* pool_;
  std::unique_ptr<char[]> data_;
  size_t size_;
};

// Reusable fixed-size byte buffers, created on demand. mu_ guards free_.
class bufferPool {
 public:
  explicit bufferPool(size_t bufferSize, size_t keepAtMost = 64)
      : bufferSize_(bufferSize), keepAtMost_(keepAtMost) {}

  pooledBuffer get() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        auto data = std::move(free_.back());
        free_.pop_back();
        return pooledBuffer(this, std::move(data), bufferSize_);
      }
    }
    // Allocated outside the lock and not zeroed; a reused array likewise keeps the bytes of its
    // last user.
    return pooledBuffer(this, std::make_unique_for_overwrite<char[]>(bufferSize_), bufferSize_);
  }

 private:
  friend class pooledBuffer;
  void giveBack(std::unique_ptr<char[]> data) {
    std::lock_guard lock(mu_);
    // Beyond keepAtMost_ kept arrays, a returned one is simply freed.
    if (free_.size() < keepAtMost_) free_.push_back(std::move(data));
  }

  const size_t bufferSize_;
  const size_t keepAtMost_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;  // guarded by mu_
};

inline pooledBuffer::~pooledBuffer() {
  // A moved-from buffer has no data and returns nothing.
  if (data_) pool_->giveBack(std::move(data_));
}

}  // namespace orvane::core
