#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "core/error.hpp"

namespace orvane::cmd {

// Loads the configuration again and applies it; returns the failure.
using ReloadFunc = std::function<core::Status()>;

// Blocks `signals` in the calling thread. Threads started afterwards inherit
// the block, so a server command calls this before it starts any thread and
// the signals then reach only the threads that wait for them.
void blockSignals(std::initializer_list<int> signals);

// Runs `reload` for each hang-up signal (SIGHUP) on a thread of its own,
// one reload at a time: signals that arrive during a reload are held as one
// pending reload, the rest are dropped. A failure is logged at ERROR as
// "reload" with "err", a success at INFO as "config reloaded".
//
// SIGHUP is taken through a signalfd on that thread, where it is blocked. A
// thread that does not block it (one started before blockSignals) would
// otherwise end the process with the signal's default action; while a
// reloader exists, such a thread runs a handler that does nothing but pass
// the signal on to the reloader's thread.
//
// At most one reloader exists in a process at a time.
class hangupReloader {
  struct token {
    explicit token() = default;
  };

 public:
  static core::Result<std::unique_ptr<hangupReloader>> start(ReloadFunc reload);

  hangupReloader(token, ReloadFunc reload, int signalFd, int stopFd);
  // Stops taking signals and waits for a reload in progress.
  ~hangupReloader();
  hangupReloader(const hangupReloader&) = delete;
  hangupReloader& operator=(const hangupReloader&) = delete;

 private:
  void run();
  // True when at least one signal was pending; takes them all.
  bool takePendingSignals();
  void reloadOnce();

  ReloadFunc reload_;
  const int signalFd_;
  const int stopFd_;
  std::thread thread_;
};

// Installs the reloader of a server command for the rest of the process;
// does nothing when `configPath` is empty. Blocks SIGHUP in the calling
// thread.
void setupConfigReload(const std::string& configPath, ReloadFunc reload);

}  // namespace orvane::cmd
