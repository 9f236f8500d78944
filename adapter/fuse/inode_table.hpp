#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::fuse {

// The inode numbers the kernel holds, and the virtual path each stands for.
// The kernel counts its lookups of a number and hands them back with forget;
// a number leaves the table when its count reaches zero, so the table holds
// no more than the kernel does. The root (number 1) is never entered.
// Numbers are never reused, so a node removed and made again gets a new one.
//
// Thread-safe; mu_ guards everything below it and is never held while
// calling out of the table.
class inodeTable {
 public:
  static constexpr uint64_t kRoot = 1;

  // One more kernel reference to `path`; its number, made when it has none.
  uint64_t remember(const std::string& path);
  // The kernel dropped `count` references to `ino`.
  void forget(uint64_t ino, uint64_t count);
  // The path of `ino` ("/" for the root).
  std::optional<std::string> pathOf(uint64_t ino) const;
  // The number currently standing for `path` (the root for "/").
  std::optional<uint64_t> inodeOf(std::string_view path) const;
  // `path` no longer names its node: the next lookup makes a new number, while
  // the old one keeps its path until the kernel forgets it.
  void detach(std::string_view path);
  // After a rename the kernel keeps using the moved node's number for `to`.
  void move(uint64_t ino, const std::string& to);

  std::size_t size() const;
  // Every number with its path, for a sweep of the kernel's caches.
  std::vector<std::pair<uint64_t, std::string>> entries() const;

 private:
  struct stringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct record {
    std::string path;
    uint64_t lookups = 0;
  };
  void unlinkPathLocked(std::string_view path, uint64_t ino);

  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, record> byIno_;  // guarded by mu_
  // Guarded by mu_: the current number of each path; detached numbers are absent.
  std::unordered_map<std::string, uint64_t, stringHash, std::equal_to<>> byPath_;
  uint64_t next_ = kRoot + 1;  // guarded by mu_
};

}  // namespace orvane::fuse
