/*
 * Caches per-path properties for a fixed lifetime: set stamps each entry with now plus the TTL,
 * get returns it only until that instant, and invalidate drops a path together with its subtree.
 * newPropCache gives no cache at all for a non-positive TTL, so callers must check for null.
 */
#include "adapter/webdav/prop_cache.hpp"

#include <mutex>

#include "adapter/webdav/paths.hpp"

namespace orvane::webdav {

propCache::propCache(core::Duration ttl, Clock clock) : ttl_(ttl), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point propCache::now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

std::optional<propCache::Hit> propCache::get(std::string_view path) const {
  auto at = now();
  std::shared_lock lock(mu_);
  auto it = entries_.find(std::string(path));
  // The check is strict: with a TTL of 5 s set at t, a get at exactly t+5 s still hits. An expired
  // entry is not removed here; it stays until set replaces it or invalidate drops it.
  if (it == entries_.end() || at > it->second.expires) return std::nullopt;
  return Hit{it->second.stat, it->second.etag};
}

void propCache::set(std::string_view path, std::string etag, core::Stat stat) {
  auto expires = now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_);
  std::unique_lock lock(mu_);
  // insert_or_assign replaces an earlier entry of the same path, which restarts its lifetime.
  entries_.insert_or_assign(std::string(path),
                            propCacheEntry{std::move(stat), std::move(etag), expires});
}

void propCache::invalidate(std::string_view path) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& item) { return isAtOrBelow(item.first, path); });
}

std::unique_ptr<propCache> newPropCache(core::Duration ttl, propCache::Clock clock) {
  if (ttl <= core::Duration::zero()) return nullptr;
  return std::make_unique<propCache>(ttl, std::move(clock));
}

}  // namespace orvane::webdav
