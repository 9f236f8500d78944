/*
 * Keeps subscribers in a map behind a shared mutex; emit snapshots the map under a shared lock,
 * then calls each matching callback with no lock held.
 */
#include "core/events.hpp"

#include <mutex>
#include <vector>

namespace orvane::core {

uint64_t eventBus::register_(EventFunc fn, std::string prefix) {
  // Ids start at 1, so 0 is never issued.
  uint64_t id = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::unique_lock lock(mu_);
  subs_.emplace(
      id, std::make_shared<const subscriber>(subscriber{id, std::move(fn), std::move(prefix)}));
  return id;
}

void eventBus::unregister(uint64_t id) {
  std::unique_lock lock(mu_);
  subs_.erase(id);
}

void eventBus::clear() {
  std::unique_lock lock(mu_);
  subs_ = {};
}

void eventBus::emit(const Event& event) {
  std::vector<std::shared_ptr<const subscriber>> targets;
  {
    std::shared_lock lock(mu_);
    targets.reserve(subs_.size());
    for (const auto& [id, sub] : subs_) targets.push_back(sub);
  }
  emitted_.fetch_add(1, std::memory_order_relaxed);
  // A subscriber removed during delivery may still get this event; the order is that of the
  // unordered map.
  for (const auto& sub : targets) {
    // A byte-wise prefix test: "/a" matches "/ab" too.
    if (!event.Path.starts_with(sub->prefix)) continue;
    sub->fn(event);
    delivered_.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace orvane::core
