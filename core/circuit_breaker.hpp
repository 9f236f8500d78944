#pragma once

#include <chrono>
#include <mutex>

#include "core/types.hpp"

namespace orvane::core {

enum breakerState : int { cbClosed = 0, cbOpen = 1, cbHalfOpen = 2 };

// The circuit of one provider. The filesystem's breaker table owns it; its
// fields are guarded by its own mu_.
class circuitBreaker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Whether a call must be refused now; an open circuit past its reset time
  // turns half-open and lets this call through.
  bool open(const CircuitBreakerConfig& cfg, TimePoint now);
  void record(const CircuitBreakerConfig& cfg, bool success, TimePoint now);
  int currentState() const;

 private:
  mutable std::mutex mu_;
  breakerState state_ = cbClosed;  // guarded by mu_
  int failures_ = 0;               // guarded by mu_
  int successes_ = 0;              // guarded by mu_
  TimePoint lastFailure_{};        // guarded by mu_
};

}  // namespace orvane::core
