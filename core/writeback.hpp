#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/types.hpp"

namespace orvane::core {

// The last content written to each write-back path. Entries are replaced,
// never removed. Thread-safe: mu_ guards values_.
class writebackStore {
 public:
  std::optional<Bytes> get(std::string_view path) const {
    std::shared_lock lock(mu_);
    auto it = values_.find(path);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }

  void put(std::string_view path, Bytes content) {
    std::unique_lock lock(mu_);
    auto it = values_.find(path);
    if (it == values_.end()) {
      values_.emplace(std::string(path), std::move(content));
    } else {
      it->second = std::move(content);
    }
  }

 private:
  struct pathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Bytes, pathHash, std::equal_to<>> values_;  // guarded by mu_
};

}  // namespace orvane::core
