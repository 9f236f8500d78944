#include "provider/http/retry_delay.hpp"

#include <cstdint>
#include <random>

namespace orvane::httpprovider {
namespace {

// Jitter only spreads retries out; it needs no cryptographic strength, and a
// per-thread engine needs no lock.
std::int64_t uniformBelow(std::int64_t bound) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(engine);
}

}  // namespace

core::Duration retryDelay(core::Duration base, int retry) {
  if (base <= core::Duration::zero() || retry < 1) return core::Duration::zero();
  core::Duration delay = std::min(base, maxRetryDelay);
  for (int i = 1; i < retry && delay < maxRetryDelay; ++i)
    delay = std::min(delay * 2, maxRetryDelay);
  std::int64_t jitterRange = delay.count() / 2;
  if (jitterRange < 1) return delay;
  return delay + core::Duration(uniformBelow(jitterRange));
}

}  // namespace orvane::httpprovider
