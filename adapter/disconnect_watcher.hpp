#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "core/error.hpp"

namespace orvane::adapter {

// Tells when the peer of a watched socket goes away (hang-up, reset, or a
// half-close), from one thread of its own. Each watch fires at most once.
// watch() and unwatch() may be called from any thread; the callback runs on
// the watcher's thread and must not call start() or stop().
class DisconnectWatcher {
 public:
  using Callback = std::function<void(uint64_t key)>;

  DisconnectWatcher() = default;
  ~DisconnectWatcher() { stop(); }
  DisconnectWatcher(const DisconnectWatcher&) = delete;
  DisconnectWatcher& operator=(const DisconnectWatcher&) = delete;

  core::Status start(Callback onDisconnect);
  // Joins the thread; later calls do nothing.
  void stop();

  // The caller keeps `fd` open until unwatch() returned or the fd is closed.
  void watch(int fd, uint64_t key);
  void unwatch(int fd);

 private:
  void run();

  int epollFd_ = -1;
  int wakeFd_ = -1;
  Callback onDisconnect_;
  std::thread thread_;
};

}  // namespace orvane::adapter
