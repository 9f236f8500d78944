#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "adapter/http.hpp"
#include "core/context.hpp"

namespace orvane::middleware {

// A counting semaphore over the requests in progress. Thread-safe.
class ConnLimiter {
 public:
  // `slots` <= 0: no limit (Acquire never waits, Active still counts).
  explicit ConnLimiter(int64_t slots) : slots_(slots) {}

  // Takes a slot, waiting as long as it takes.
  void Acquire();
  // Takes a slot, or gives up when `ctx` ends first (false).
  bool Acquire(const core::Context& ctx);
  void Release();
  // The slots held.
  int64_t Active() const;
  // The callers inside Acquire: waiting for a slot, or just taking one.
  int64_t Waiting() const;

 private:
  const int64_t slots_;
  mutable std::mutex mu_;
  std::condition_variable_any freed_;
  int64_t count_ = 0;    // guarded by mu_
  int64_t waiting_ = 0;  // guarded by mu_
};

std::shared_ptr<ConnLimiter> NewConnLimiter(int64_t slots);

// Serves a request only while it holds a slot of `limiter`: excess requests
// wait for one, with no time limit and no refusal. A request whose context
// ends while it waits (its client went away) is dropped unanswered.
adapter::Middleware ConnLimit(std::shared_ptr<ConnLimiter> limiter);

// As ConnLimit, except that a request whose handler takes its connection
// over (a WebSocket upgrade) keeps its slot until that connection ends.
adapter::Middleware ConnLimitPerConnection(std::shared_ptr<ConnLimiter> limiter);

}  // namespace orvane::middleware
