#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace orvane::core {

// Background tasks that outlive the call that started them. Finished threads
// are joined as new tasks start; the destructor joins the rest. mu_ guards
// tasks_.
class taskGroup {
 public:
  taskGroup() = default;
  taskGroup(const taskGroup&) = delete;
  taskGroup& operator=(const taskGroup&) = delete;
  ~taskGroup() { joinAll(); }

  void spawn(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    reapFinished();
    tasks_.push_back(task{std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true, std::memory_order_release);
                          }),
                          done});
  }

  void joinAll() {
    std::list<task> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(tasks_);
    }
    for (task& t : pending) t.thread.join();
  }

 private:
  struct task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void reapFinished() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::list<task> tasks_;  // guarded by mu_
};

}  // namespace orvane::core
