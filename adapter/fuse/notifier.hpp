#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace orvane::fuse {

// One kernel cache invalidation: a name in a directory, or a node's content
// and attributes.
struct notice {
  enum class Kind { Entry, Inode };
  Kind kind = Kind::Entry;
  uint64_t ino = 0;  // the directory for Entry, the node for Inode
  std::string name;  // Entry only

  bool operator==(const notice&) const = default;
};

// Sends notices to the kernel from a thread of its own. The kernel may need
// locks that the request which caused a change still holds (a create holds
// its directory until it is answered), so a notice is never sent on the
// thread that posts it. post() never blocks; when the queue is full the
// notices are dropped and `sweep` runs once the thread catches up, so that
// nothing stale survives an overflow.
//
// mu_ guards queue_, overflowed_ and stopping_; it is never held while
// sending.
class notifier {
 public:
  using SendFunc = std::function<void(const notice&)>;
  using SweepFunc = std::function<void()>;

  notifier(SendFunc send, SweepFunc sweep, std::size_t capacity);
  // Stops the thread; notices still queued are dropped.
  ~notifier();
  notifier(const notifier&) = delete;
  notifier& operator=(const notifier&) = delete;

  void post(notice n);
  void stop();

 private:
  void run();

  const SendFunc send_;
  const SweepFunc sweep_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<notice> queue_;  // guarded by mu_
  bool overflowed_ = false;   // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  std::thread thread_;
};

}  // namespace orvane::fuse
