#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orvane::adapter {

// Threads for work that may block (provider calls, lock waits, slow request
// bodies), so that it never holds up an event loop. Threads start on demand,
// up to `maxThreads`, and stay until stop(). The queue has no bound of its
// own: callers bound what they post (the HTTP server has at most one task
// per open connection). Thread-safe.
class WorkerPool {
 public:
  explicit WorkerPool(size_t maxThreads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> task);
  // Runs what is queued, then joins the threads; later posts are dropped.
  void stop();
  size_t threadCount() const;

 private:
  void run();

  const size_t maxThreads_;
  // mu_ guards everything below.
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;  // threads waiting for a task
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace orvane::adapter
