#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/context.hpp"

namespace orvane::core {

class timerQueue;

// One pending callback of a timerQueue. Stopping it (or destroying it) takes
// the callback out of the queue if it has not started yet; a callback that
// already started runs to its end, so callers that must know a stopped
// callback has no effect check their own state under their own lock. Safe to
// stop after the queue is gone. Move-only.
class oneShotTimer {
 public:
  oneShotTimer() = default;
  oneShotTimer(oneShotTimer&& other) noexcept { *this = std::move(other); }
  oneShotTimer& operator=(oneShotTimer&& other) noexcept;
  oneShotTimer(const oneShotTimer&) = delete;
  oneShotTimer& operator=(const oneShotTimer&) = delete;
  ~oneShotTimer() { stop(); }

  // True when the callback was still pending and will now never run.
  bool stop();

 private:
  friend class timerQueue;
  struct shared;
  using key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  oneShotTimer(std::weak_ptr<shared> queue, key k) : queue_(std::move(queue)), key_(k) {}

  std::weak_ptr<shared> queue_;
  key key_{};
};

// Delayed callbacks of one owner, run one after another in due order on a
// single thread that starts with the first timer and ends with the queue.
// Time is read from `clock`, so tests can substitute their own: the thread
// re-reads it whenever the nearest delay has passed in real time, a timer is
// added, or clockAdvanced() is called. Destroying the queue drops callbacks
// that have not started and waits for a running one. Thread-safe.
class timerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunc = std::function<Clock::time_point()>;

  // An empty `clock` means Clock::now.
  explicit timerQueue(ClockFunc clock = {});
  timerQueue(const timerQueue&) = delete;
  timerQueue& operator=(const timerQueue&) = delete;
  ~timerQueue();

  // Runs `fn` on the queue's thread once `delay` has passed.
  [[nodiscard]] oneShotTimer after(Duration delay, std::function<void()> fn);
  // Makes the thread read the clock again (after a test moved its clock).
  void clockAdvanced();
  // Callbacks that have neither started nor been stopped.
  std::size_t pending() const;

 private:
  void run();

  const ClockFunc clock_;
  std::shared_ptr<oneShotTimer::shared> shared_;
  std::thread thread_;  // started by the first after(), under shared_->mu
};

// The state that the queue's thread and the timers share. `mu` guards every
// field; it is a leaf lock (callbacks run without it), so it may be taken
// while the caller holds its own object's lock.
struct oneShotTimer::shared {
  std::mutex mu;
  std::condition_variable cond;
  std::map<key, std::function<void()>> due;  // ordered by time, then by number
  uint64_t seq = 0;
  bool started = false;
  bool stopping = false;
};

}  // namespace orvane::core
