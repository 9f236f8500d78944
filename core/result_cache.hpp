#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/types.hpp"

namespace orvane::core {

inline constexpr size_t defaultResultCacheEntries = 4096;
inline constexpr int64_t defaultResultCacheBytes = int64_t{256} << 20;

// Results of provider calls by cache key, each served until it expires.
// Bounded in entries and in bytes: an expired entry is dropped when it is
// found, and a full cache first drops every expired entry, then those
// closest to expiry. A result larger than the whole byte budget is not kept.
//
// Thread-safe; mu_ guards entries_ and bytes_ and is never held with
// another lock.
class resultCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit resultCache(size_t maxEntries = defaultResultCacheEntries,
                       int64_t maxBytes = defaultResultCacheBytes);

  std::optional<Bytes> get(const std::string& key, Clock::time_point now);
  void put(std::string key, Bytes data, Clock::time_point expires, Clock::time_point now);
  size_t size() const;
  int64_t bytes() const;

 private:
  struct entry {
    Bytes data;
    Clock::time_point expires;
  };

  void eraseLocked(std::unordered_map<std::string, entry>::iterator it);
  // Makes room for one more entry of `incoming` bytes.
  void evictLocked(Clock::time_point now, int64_t incoming);

  const size_t maxEntries_;
  const int64_t maxBytes_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> entries_;  // guarded by mu_
  int64_t bytes_ = 0;                               // guarded by mu_
};

}  // namespace orvane::core
