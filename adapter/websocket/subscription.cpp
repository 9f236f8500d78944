/*
 * Holds a bounded event queue with a pumping flag, so each burst of offers schedules a single
 * pump, which drains the queue through next until it is empty.
 */
#include "adapter/websocket/subscription.hpp"

namespace orvane::websocket {

bool Subscription::offer(const core::Event& event) {
  std::lock_guard lock(mu_);
  if (closed_ || events_.size() >= kSubscriptionQueue) {
    ++dropped_;
    return false;
  }
  events_.push_back(event);
  // A pump that is already running will reach this event through next.
  if (pumping_) return false;
  pumping_ = true;
  return true;
}

std::optional<core::Event> Subscription::next() {
  std::lock_guard lock(mu_);
  if (events_.empty()) {
    // This is cleared under mu_, so the next offer sees it and schedules a new pump.
    pumping_ = false;
    return std::nullopt;
  }
  core::Event event = std::move(events_.front());
  events_.pop_front();
  return event;
}

void Subscription::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
}

size_t Subscription::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace orvane::websocket
