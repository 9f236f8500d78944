#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/types.hpp"

namespace orvane::websocket {

// Events a subscription holds before its connection takes them; more are
// dropped for this subscription.
inline constexpr size_t kSubscriptionQueue = 16;

// The event queue of one subscription, between the filesystem's emitting
// threads (offer) and the connection's loop (next). offer never waits
// beyond a short lock and never touches the network. Thread-safe: mu_
// guards every field below it.
class Subscription {
 public:
  explicit Subscription(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // Queues `event` unless the queue is full or closed. True when the caller
  // must schedule a pump: the subscription had nothing in progress.
  bool offer(const core::Event& event);
  // The next queued event for the pump; nothing when the queue is empty,
  // which ends the pump (the next offer schedules a new one).
  std::optional<core::Event> next();
  // Refuses further events; those already queued are still handed out.
  void close();
  // Events dropped because the queue was full or closed.
  size_t dropped() const;

 private:
  const std::string id_;
  mutable std::mutex mu_;
  std::deque<core::Event> events_;
  bool closed_ = false;
  bool pumping_ = false;  // a pump is scheduled or runs
  size_t dropped_ = 0;
};

}  // namespace orvane::websocket
