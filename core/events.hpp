#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/types.hpp"

namespace orvane::core {

// In-process fan-out of change events. emit() delivers on the calling thread
// to every subscriber whose prefix starts the event's path, working on a copy
// of the subscriber table so that (un)registering during delivery is safe.
class eventBus {
 public:
  // `register` is a keyword, hence the underscore.
  uint64_t register_(EventFunc fn, std::string prefix);
  void unregister(uint64_t id);
  void emit(const Event& event);
  void clear();

  uint64_t emitted() const { return emitted_.load(std::memory_order_relaxed); }
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  struct subscriber {
    uint64_t id;
    EventFunc fn;
    std::string prefix;  // empty: every path
  };

  mutable std::shared_mutex mu_;
  // Shared so that emit() copies pointers, not callbacks.
  std::unordered_map<uint64_t, std::shared_ptr<const subscriber>> subs_;  // guarded by mu_
  std::atomic<uint64_t> seq_{0};
  std::atomic<uint64_t> emitted_{0};
  std::atomic<uint64_t> delivered_{0};
};

}  // namespace orvane::core
