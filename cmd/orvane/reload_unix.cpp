#include "cmd/orvane/reload_unix.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <system_error>

#include "core/log.hpp"

namespace orvane::cmd {

namespace {

// The thread of the live reloader, 0 when there is none; read by the
// forwarding handler, so it must be a lock-free atomic.
std::atomic<pid_t> reloaderThreadId{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);
std::atomic<bool> reloaderExists{false};
// The SIGHUP action in force before the live reloader; restored after it.
struct sigaction previousHangupAction {};

// Runs on a thread that does not block SIGHUP. Only async-signal-safe calls:
// the signal is sent on to the reloader's thread, which blocks it and so
// takes it through its signalfd.
void forwardHangup(int) {
  const int savedErrno = errno;
  const pid_t tid = reloaderThreadId.load(std::memory_order_relaxed);
  if (tid > 0) ::syscall(SYS_tgkill, ::getpid(), tid, SIGHUP);
  errno = savedErrno;
}

sigset_t signalSet(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  return set;
}

core::Error systemError(std::string_view op) {
  return core::Error(fmt::format("{}: {}", op, std::generic_category().message(errno)));
}

void logReloadFailure(const core::Error& err) {
  core::defaultLogger()->error("reload", {core::LogAttr("err", err)});
}

}  // namespace

void blockSignals(std::initializer_list<int> signals) {
  const sigset_t set = signalSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

core::Result<std::unique_ptr<hangupReloader>> hangupReloader::start(ReloadFunc reload) {
  bool none = false;
  if (!reloaderExists.compare_exchange_strong(none, true)) {
    return core::fail("a hang-up reloader is already running");
  }
  const sigset_t hangup = signalSet({SIGHUP});
  const int signalFd = ::signalfd(-1, &hangup, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    reloaderExists = false;
    return core::fail(systemError("signalfd"));
  }
  const int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stopFd < 0) {
    auto err = systemError("eventfd");
    ::close(signalFd);
    reloaderExists = false;
    return core::fail(err);
  }
  return std::make_unique<hangupReloader>(token{}, std::move(reload), signalFd, stopFd);
}

hangupReloader::hangupReloader(token, ReloadFunc reload, int signalFd, int stopFd)
    : reload_(std::move(reload)), signalFd_(signalFd), stopFd_(stopFd) {
  // The thread starts with SIGHUP blocked, which a signalfd needs; the
  // caller's own mask is left as it was.
  const sigset_t hangup = signalSet({SIGHUP});
  sigset_t callerMask;
  pthread_sigmask(SIG_BLOCK, &hangup, &callerMask);
  std::promise<void> ready;
  thread_ = std::thread([this, &ready] {
    pthread_setname_np(pthread_self(), "orvane-reload");
    reloaderThreadId = ::gettid();
    ready.set_value();
    run();
  });
  pthread_sigmask(SIG_SETMASK, &callerMask, nullptr);
  ready.get_future().wait();

  struct sigaction forward {};
  forward.sa_handler = forwardHangup;
  sigemptyset(&forward.sa_mask);
  forward.sa_flags = SA_RESTART;
  ::sigaction(SIGHUP, &forward, &previousHangupAction);
}

hangupReloader::~hangupReloader() {
  ::sigaction(SIGHUP, &previousHangupAction, nullptr);
  reloaderThreadId = 0;
  const uint64_t one = 1;
  while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(signalFd_);
  ::close(stopFd_);
  reloaderExists = false;
}

void hangupReloader::run() {
  pollfd fds[2] = {{signalFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      logReloadFailure(systemError("poll"));
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0 && takePendingSignals()) reloadOnce();
  }
}

bool hangupReloader::takePendingSignals() {
  bool taken = false;
  signalfd_siginfo info[4];
  for (;;) {
    const ssize_t n = ::read(signalFd_, info, sizeof info);
    if (n > 0) {
      taken = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return taken;
  }
}

void hangupReloader::reloadOnce() {
  core::Status st;
  try {
    st = reload_();
  } catch (const std::exception& e) {
    st = core::fail(e.what());
  }
  if (!st) {
    logReloadFailure(st.error());
  } else {
    core::defaultLogger()->info("config reloaded");
  }
}

void setupConfigReload(const std::string& configPath, ReloadFunc reload) {
  if (configPath.empty()) return;
  blockSignals({SIGHUP});
  // Lives for the rest of the process; its destructor runs at exit.
  static std::unique_ptr<hangupReloader> installed;
  auto reloader = hangupReloader::start(std::move(reload));
  if (!reloader) {
    logReloadFailure(reloader.error());
    return;
  }
  installed = std::move(*reloader);
}

}  // namespace orvane::cmd
