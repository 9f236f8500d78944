#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/context.hpp"
#include "core/types.hpp"

namespace orvane::webdav {

struct propCacheEntry {
  core::Stat stat;
  std::string etag;  // empty when the node had no content
  std::chrono::system_clock::time_point expires;
};

// Properties of nodes kept for PROPFIND, keyed by path alone. Thread-safe:
// mu_ guards entries_; no filesystem call is made while it is held.
class propCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A null clock reads the system clock.
  explicit propCache(core::Duration ttl, Clock clock = nullptr);

  struct Hit {
    core::Stat stat;
    std::string etag;
  };
  // The entry of `path` while it has not expired.
  std::optional<Hit> get(std::string_view path) const;
  void set(std::string_view path, std::string etag, core::Stat stat);
  // Drops the entry of `path` and of every path below it.
  void invalidate(std::string_view path);

 private:
  std::chrono::system_clock::time_point now() const;

  const core::Duration ttl_;
  const Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, propCacheEntry> entries_;  // guarded by mu_
};

// A cache with lifetime `ttl`, or none when `ttl` is zero or negative.
std::unique_ptr<propCache> newPropCache(core::Duration ttl, propCache::Clock clock = nullptr);

}  // namespace orvane::webdav
