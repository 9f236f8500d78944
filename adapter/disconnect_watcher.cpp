/*
 * Runs one background thread that waits on an epoll set and reports, by key, the sockets whose
 * peer hung up or half-closed. start() builds the set with an eventfd under key 0 and launches the
 * thread. stop() signals that eventfd so the thread returns, then joins it and closes both
 * descriptors. watch() and unwatch() change the set while the thread waits.
 */
#include "adapter/disconnect_watcher.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/log.hpp"

namespace orvane::adapter {

namespace {

// The key of the wake-up descriptor; connection keys start at 1.
constexpr uint64_t kWakeKey = 0;

core::Error systemError(const char* op) {
  return core::Error(std::string(op) + ": " + std::strerror(errno));
}

}  // namespace

core::Status DisconnectWatcher::start(Callback onDisconnect) {
  epollFd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ < 0) return core::fail(systemError("epoll_create1"));
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    // The message is built before close(), which may change errno.
    core::Error err = systemError("eventfd");
    ::close(epollFd_);
    epollFd_ = -1;
    return core::fail(err);
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  onDisconnect_ = std::move(onDisconnect);
  // The thread holds this, so stop() must join it before the watcher goes away; the destructor
  // calls stop().
  thread_ = std::thread([this] { run(); });
  return {};
}

void DisconnectWatcher::stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (epollFd_ >= 0) ::close(epollFd_);
  wakeFd_ = epollFd_ = -1;
}

void DisconnectWatcher::watch(int fd, uint64_t key) {
  epoll_event ev{};
  // One-shot, so that a peer that stays gone is reported once, not in a loop.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = key;
  ::epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev);
}

void DisconnectWatcher::unwatch(int fd) {
  ::epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
}

void DisconnectWatcher::run() {
  epoll_event events[32];
  for (;;) {
    int n = ::epoll_wait(epollFd_, events, 32, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::defaultLogger()->error("http: disconnect watcher failed",
                                   {{"error", std::strerror(errno)}});
      return;
    }
    for (int i = 0; i < n; ++i) {
      // The wake key ends the thread at once; the other events of this batch are dropped.
      if (events[i].data.u64 == kWakeKey) return;
      try {
        // Only std::exception is caught here; the error is logged and the loop goes on.
        onDisconnect_(events[i].data.u64);
      } catch (const std::exception& e) {
        core::defaultLogger()->error("http: disconnect callback failed", {{"error", e.what()}});
      }
    }
  }
}

}  // namespace orvane::adapter
