#pragma once

#include <chrono>

#include "core/context.hpp"

namespace orvane::httpprovider {

// The longest wait before one retry, jitter excluded. Doubling stops here so
// that huge retry counts neither overflow nor push a wait past the range of
// the clock.
inline constexpr core::Duration maxRetryDelay = std::chrono::hours(24 * 365);

// The wait before retry number `retry` (1 for the first): base × 2^(retry−1),
// capped at maxRetryDelay, plus a jitter drawn uniformly from [0, delay / 2).
// A delay under 2 ns leaves no range to draw from and gets no jitter; a base
// of zero or less means no wait at all.
core::Duration retryDelay(core::Duration base, int retry);

}  // namespace orvane::httpprovider
