/*
 * Tracks one provider's circuit: failures are counted until FailureThreshold opens it, after
 * ResetTimeout the next open() check moves it to half-open, and HalfOpenMaxCalls successes there
 * close it again.
 */
#include "core/circuit_breaker.hpp"

namespace orvane::core {

bool circuitBreaker::open(const CircuitBreakerConfig& cfg, TimePoint now) {
  std::lock_guard lock(mu_);
  if (state_ != cbOpen) return false;
  if (now - lastFailure_ <= cfg.ResetTimeout) return true;
  state_ = cbHalfOpen;
  failures_ = 0;
  successes_ = 0;
  return false;
}

void circuitBreaker::record(const CircuitBreakerConfig& cfg, bool success, TimePoint now) {
  std::lock_guard lock(mu_);
  if (!success) {
    ++failures_;
    lastFailure_ = now;
    if (failures_ >= cfg.FailureThreshold) state_ = cbOpen;
    return;
  }
  // Outside half-open, a success clears the failure count, so only failures with no success
  // between them trip the breaker.
  if (state_ != cbHalfOpen) {
    failures_ = 0;
    return;
  }
  if (++successes_ >= cfg.HalfOpenMaxCalls) {
    state_ = cbClosed;
    failures_ = 0;
    successes_ = 0;
  }
}

int circuitBreaker::currentState() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace orvane::core
