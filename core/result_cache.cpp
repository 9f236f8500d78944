/*
 * Keeps provider results within an entry count and a byte budget, behind one mutex. get() drops
 * any expired entry it meets, and put() replaces an older entry for the key and then calls
 * evictLocked() to make room. Eviction first sweeps expired entries, then removes the entries
 * closest to expiry.
 */
#include "core/result_cache.hpp"

#include <algorithm>
#include <vector>

namespace orvane::core {

resultCache::resultCache(size_t maxEntries, int64_t maxBytes)
    : maxEntries_(std::max<size_t>(maxEntries, 1)), maxBytes_(maxBytes) {}

std::optional<Bytes> resultCache::get(const std::string& key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Expiry is exclusive: at exactly `expires` the entry already misses.
  if (now >= it->second.expires) {
    eraseLocked(it);
    return std::nullopt;
  }
  return it->second.data;
}

void resultCache::put(std::string key, Bytes data, Clock::time_point expires,
                      Clock::time_point now) {
  const auto size = static_cast<int64_t>(data.size());
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(key); it != entries_.end()) eraseLocked(it);
  // A result larger than the whole byte budget is not stored, and the key's old entry has already
  // been erased.
  if (size > maxBytes_) return;
  evictLocked(now, size);
  bytes_ += size;
  entries_.emplace(std::move(key), entry{std::move(data), expires});
}

size_t resultCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

int64_t resultCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

void resultCache::eraseLocked(std::unordered_map<std::string, entry>::iterator it) {
  bytes_ -= static_cast<int64_t>(it->second.data.size());
  entries_.erase(it);
}

void resultCache::evictLocked(Clock::time_point now, int64_t incoming) {
  auto fits = [&] { return entries_.size() < maxEntries_ && bytes_ + incoming <= maxBytes_; };
  if (fits()) return;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // The next iterator is taken before erasing, because erase invalidates the current one.
    auto next = std::next(it);
    if (now >= it->second.expires) eraseLocked(it);
    it = next;
  }
  if (fits()) return;
  // Still full of live results: drop those that would expire first, an
  // eighth of the table at a time, so that a full cache is not swept on
  // every store.
  std::vector<std::pair<Clock::time_point, const std::string*>> byExpiry;
  byExpiry.reserve(entries_.size());
  for (const auto& [key, e] : entries_) byExpiry.emplace_back(e.expires, &key);
  std::sort(byExpiry.begin(), byExpiry.end());
  // With 16 entries at a 16-entry limit the batch is 2: both entries go, then 14 entries fit and
  // the loop stops.
  const size_t batch = std::max<size_t>(entries_.size() / 8, 1);
  size_t count = entries_.size();
  int64_t bytes = bytes_;
  // Keys are copied out before any erase, because byExpiry points into the map's own keys.
  std::vector<std::string> victims;
  for (size_t i = 0; i < byExpiry.size(); ++i) {
    if (i >= batch && count < maxEntries_ && bytes + incoming <= maxBytes_) break;
    const std::string& key = *byExpiry[i].second;
    bytes -= static_cast<int64_t>(entries_.at(key).data.size());
    --count;
    victims.push_back(key);
  }
  for (const std::string& key : victims) eraseLocked(entries_.find(key));
}

}  // namespace orvane::core
