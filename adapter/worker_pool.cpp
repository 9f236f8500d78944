/*
 * Grows a thread pool on demand. post queues a task and starts a thread only when queued tasks
 * outnumber idle threads, and run loops each thread over the queue until stop. stop sets the flag,
 * wakes every thread and joins them outside the lock.
 */
#include "adapter/worker_pool.hpp"

#include <exception>
#include <system_error>

#include "core/log.hpp"

namespace orvane::adapter {

// Zero is raised to one, so the pool can run tasks at all.
WorkerPool::WorkerPool(size_t maxThreads) : maxThreads_(maxThreads == 0 ? 1 : maxThreads) {}

WorkerPool::~WorkerPool() {
  stop();
}

void WorkerPool::post(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // With one idle thread, a first queued task only wakes it; a second makes the queue size 2,
  // which exceeds 1, and starts a thread.
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back([this] { run(); });
      return;
    } catch (const std::system_error& e) {
      // The threads there are will get to the task.
      core::defaultLogger()->error("http: cannot start worker thread", {{"error", e.what()}});
      if (threads_.empty()) {
        // With no thread to run it, the task is taken back and the error is rethrown to the
        // caller.
        queue_.pop_back();
        throw;
      }
    }
  }
  wake_.notify_one();
}

void WorkerPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& t : threads) t.join();
}

size_t WorkerPool::threadCount() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkerPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      core::defaultLogger()->error("http: worker task failed", {{"error", e.what()}});
    }
    // A capture whose destructor posts to this pool would deadlock if mu_ were still held.
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
  }
}

}  // namespace orvane::adapter
