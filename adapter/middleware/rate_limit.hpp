#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "adapter/http.hpp"
#include "core/error.hpp"

namespace orvane::middleware {

// The peers (single addresses or CIDR networks, IPv4 or IPv6) whose
// forwarding headers name the client. Immutable once parsed.
class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts no one
  // Each entry is an address ("10.0.0.1", "::1") or a network ("10.0.0.0/8").
  static core::Result<TrustedProxies> parse(const std::vector<std::string>& entries);

  // True when `host` (an address without port) lies in one of the networks.
  bool contains(std::string_view host) const;

 private:
  struct Network {
    std::array<uint8_t, 16> addr{};
    int prefixBits = 0;
    bool v4 = false;  // only the first 4 bytes count
  };
  std::vector<Network> networks_;
};

// The client address a request is keyed on: from a trusted proxy, the first
// entry of a non-empty "X-Forwarded-For" (trimmed) or else a non-empty
// "X-Real-Ip"; otherwise the host of the peer address (the peer address
// unchanged when it has no "host:port" form).
std::string clientIP(const adapter::Request& req, const TrustedProxies& trusted);

// A token bucket per client address. Thread-safe: every call takes mu_.
class RateLimiter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `rate` tokens per second, at most `capacity` tokens per bucket; a null
  // clock reads the steady clock.
  RateLimiter(double rate, int capacity, Clock clock = nullptr);

  // True when a request from `addr` may proceed. The first request of an
  // address always may, even with capacity 0.
  bool Allow(std::string_view addr);

 private:
  struct bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point lastCheck;  // last refill
  };

  void dropFullBuckets(std::chrono::steady_clock::time_point now);

  const double rate_;
  const int capacity_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, bucket> buckets_;  // guarded by mu_
  size_t sweepAt_;                                   // guarded by mu_
};

std::shared_ptr<RateLimiter> NewRateLimiter(double rate, int capacity,
                                            RateLimiter::Clock clock = nullptr);

// Answers 429 "rate limit exceeded" to a request that `limiter` refuses for
// its clientIP; passes the others to `next`.
adapter::Middleware RateLimit(std::shared_ptr<RateLimiter> limiter,
                              TrustedProxies trusted = TrustedProxies());

}  // namespace orvane::middleware
