/*
 * after() files each callback in a shared map keyed by due time and sequence number, and starts
 * the worker thread on first use; run() calls the earliest due entry with the mutex released.
 * Timers keep only a weak pointer and their key, so stop() after the queue is gone finds nothing.
 */
#include "core/timer.hpp"

namespace orvane::core {

// Stops this timer's own callback first; other is left empty, so its destructor stops nothing.
oneShotTimer& oneShotTimer::operator=(oneShotTimer&& other) noexcept {
  if (this != &other) {
    stop();
    queue_ = std::move(other.queue_);
    key_ = other.key_;
    other.queue_.reset();
  }
  return *this;
}

bool oneShotTimer::stop() {
  auto queue = queue_.lock();
  // Cleared first, so later stop() calls return false at once.
  queue_.reset();
  if (!queue) return false;
  std::function<void()> dropped;  // destroyed after the lock is released
  std::lock_guard lock(queue->mu);
  auto it = queue->due.find(key_);
  if (it == queue->due.end()) return false;
  dropped = std::move(it->second);
  queue->due.erase(it);
  return true;
}

timerQueue::timerQueue(ClockFunc clock)
    : clock_(std::move(clock)), shared_(std::make_shared<oneShotTimer::shared>()) {}

timerQueue::~timerQueue() {
  // Pending callbacks are moved out under the lock and destroyed when the destructor ends, after
  // the join.
  std::map<oneShotTimer::key, std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->due);
  }
  shared_->cond.notify_all();
  if (thread_.joinable()) thread_.join();
}

oneShotTimer timerQueue::after(Duration delay, std::function<void()> fn) {
  const Clock::time_point now = clock_ ? clock_() : Clock::now();
  bool first = false;
  oneShotTimer::key k;
  {
    std::lock_guard lock(shared_->mu);
    // The sequence number keeps keys unique, so timers due at the same instant run in the order
    // they were added.
    k = {now + delay, ++shared_->seq};
    shared_->due.emplace(k, std::move(fn));
    first = shared_->due.begin()->first == k;
    if (!shared_->started) {
      shared_->started = true;
      thread_ = std::thread([this] { run(); });
    }
  }
  // Only a new nearest timer shortens the thread's current wait.
  if (first) shared_->cond.notify_one();
  return oneShotTimer(shared_, k);
}

void timerQueue::clockAdvanced() {
  std::lock_guard lock(shared_->mu);
  shared_->cond.notify_one();
}

std::size_t timerQueue::pending() const {
  std::lock_guard lock(shared_->mu);
  return shared_->due.size();
}

void timerQueue::run() {
  oneShotTimer::shared& s = *shared_;
  std::unique_lock lock(s.mu);
  while (!s.stopping) {
    if (s.due.empty()) {
      s.cond.wait(lock);
      continue;
    }
    const Clock::time_point now = clock_ ? clock_() : Clock::now();
    auto next = s.due.begin();
    if (next->first.first > now) {
      // With a substituted clock this real-time wait only bounds how long the
      // thread goes without looking at the clock again.
      s.cond.wait_for(lock, next->first.first - now);
      continue;
    }
    // Erased before the call, so stop() during the call returns false.
    std::function<void()> fn = std::move(next->second);
    s.due.erase(next);
    lock.unlock();
    fn();
    fn = nullptr;  // its captures die outside the lock as well
    lock.lock();
  }
}

}  // namespace orvane::core
