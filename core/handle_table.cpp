/*
 * Issues handle numbers, counts open handles against an optional limit, and files handles in
 * shards by number. acquire reserves a slot and a number before a handle exists, put files the
 * handle, and drop removes it and frees its slot. snapshot copies the shared pointers so callers
 * can use the handles without holding any shard lock.
 */
#include "core/handle_table.hpp"

#include "core/log.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

handleManager::handleManager(int64_t max) : max_(max) {}

handleManager::~handleManager() {
  // Each Close runs on a copied list, with no shard lock held.
  for (const std::shared_ptr<Handle>& handle : snapshot()) {
    if (auto closed = handle->Close(Context::background()); !closed) {
      defaultLogger()->warn("close handle", {{"path", handle->Path()}, {"err", closed.error()}});
    }
  }
}

Result<uint64_t> handleManager::acquire() {
  if (max_ > 0) {
    int64_t active = active_.load(std::memory_order_relaxed);
    // On a failed compare, active is reloaded and tested again, so the count never passes max_;
    // with max_ 2 and 2 active, acquire returns EBUSY.
    do {
      if (active >= max_) return fail(posix(Errno::Busy, "", ""));
    } while (!active_.compare_exchange_weak(active, active + 1, std::memory_order_relaxed));
  }
  // Numbers start at 1.
  return seq_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void handleManager::put(std::shared_ptr<Handle> handle) {
  handleShard& shard = shardOf(handle->ID());
  std::unique_lock lock(shard.mu);
  shard.entries.emplace(handle->ID(), std::move(handle));
}

void handleManager::drop(uint64_t id) {
  std::shared_ptr<Handle> gone;  // released after the shard lock
  {
    handleShard& shard = shardOf(id);
    std::unique_lock lock(shard.mu);
    auto it = shard.entries.find(id);
    if (it == shard.entries.end()) return;
    gone = std::move(it->second);
    shard.entries.erase(it);
  }
  // A slot is freed only when an entry was actually removed.
  if (max_ > 0) active_.fetch_sub(1, std::memory_order_relaxed);
}

std::vector<std::shared_ptr<Handle>> handleManager::snapshot() const {
  std::vector<std::shared_ptr<Handle>> out;
  for (const handleShard& shard : shards_) {
    std::shared_lock lock(shard.mu);
    for (const auto& [id, handle] : shard.entries) out.push_back(handle);
  }
  return out;
}

}  // namespace orvane::core
