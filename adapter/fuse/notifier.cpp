/*
 * Runs one background thread that hands posted notices to send_ and calls sweep_ after an
 * overflow. post() queues under mu_ and wakes the thread. run() takes one notice at a time and
 * releases mu_ around each callback, so posting never waits on a send.
 */
#include "adapter/fuse/notifier.hpp"

#include <pthread.h>

namespace orvane::fuse {

notifier::notifier(SendFunc send, SweepFunc sweep, std::size_t capacity)
    : send_(std::move(send)), sweep_(std::move(sweep)), capacity_(capacity) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "orvane-notify");
    run();
  });
}

notifier::~notifier() {
  stop();
}

void notifier::post(notice n) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= capacity_) {
      // A full queue drops everything, including n. While overflowed_ stays set, later posts are
      // dropped too, since the coming sweep replaces them.
      queue_.clear();
      overflowed_ = true;
    } else if (!overflowed_) {
      queue_.push_back(std::move(n));
    }
  }
  cv_.notify_one();
}

void notifier::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void notifier::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || overflowed_ || !queue_.empty(); });
    if (stopping_) return;
    // The flag is cleared before the sweep, so notices posted while it runs are queued again.
    if (overflowed_) {
      overflowed_ = false;
      lock.unlock();
      sweep_();
      lock.lock();
      continue;
    }
    notice next = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    send_(next);
    lock.lock();
  }
}

}  // namespace orvane::fuse
