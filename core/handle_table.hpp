#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/handles.hpp"
#include "core/types.hpp"

namespace orvane::core {

// The table of open handles of one filesystem: 16 shards keyed by handle
// number, a lock-free limit check and number issue.
//
// Thread-safe. Each shard's mu guards its entries; no two shard locks are
// held at once and none is held while a handle is used.
class handleManager {
 public:
  // `max` is the open-handle limit; 0 or less counts nothing.
  explicit handleManager(int64_t max);
  handleManager(const handleManager&) = delete;
  handleManager& operator=(const handleManager&) = delete;
  // Closes the handles still open, so their buffered bytes are written and
  // none of them stays usable after the filesystem is gone.
  ~handleManager();

  // A new handle number, or "EBUSY" (no op, no path) at the limit.
  Result<uint64_t> acquire();
  void put(std::shared_ptr<Handle> handle);
  // Removes the handle; a number that is not filed changes nothing.
  void drop(uint64_t id);
  int64_t Active() const { return active_.load(std::memory_order_relaxed); }
  // All open handles, shard by shard.
  std::vector<std::shared_ptr<Handle>> snapshot() const;

 private:
  // Own cache lines, so that opens on different shards do not contend.
  struct alignas(64) handleShard {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<Handle>> entries;  // guarded by mu
  };

  handleShard& shardOf(uint64_t id) { return shards_[id % handleShardCount]; }

  std::array<handleShard, handleShardCount> shards_;
  alignas(64) std::atomic<uint64_t> seq_{0};  // the last number issued
  std::atomic<int64_t> active_{0};            // open handles, counted while max_ > 0
  const int64_t max_;
};

}  // namespace orvane::core
