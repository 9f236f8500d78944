// Bounded waits for tests: a condition that should come true is polled
// until it does or a generous limit passes, so that a slow machine only
// makes a test slower and a broken one fails it instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace orvane::testing {

inline constexpr std::chrono::milliseconds kEventuallyLimit{15'000};

// Polls `condition` until it returns true, for at most `limit`; the result
// of the last poll.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::milliseconds limit = kEventuallyLimit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto pause = std::chrono::microseconds(50);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace orvane::testing
