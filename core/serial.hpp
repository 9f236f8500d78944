#pragma once

#include <mutex>
#include <utility>

namespace orvane::core {

// Runs the provider writes of one serial mount one at a time, in the order
// the callers obtain the lock.
class serialQueue {
 public:
  template <typename Fn>
  auto run(Fn&& fn) {
    std::lock_guard lock(mu_);  // held for the whole call
    return std::forward<Fn>(fn)();
  }

 private:
  std::mutex mu_;
};

// Runs `fn` through `queue`, or directly when the mount has none.
template <typename Fn>
auto runSerial(serialQueue* queue, Fn&& fn) {
  if (queue == nullptr) return std::forward<Fn>(fn)();
  return queue->run(std::forward<Fn>(fn));
}

}  // namespace orvane::core
