// `orvane stop`: ends a detached server through its PID file.
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <thread>

#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/flags.hpp"
#include "cmd/orvane/host_file.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"

namespace orvane::cmd {

namespace {

constexpr int exitProbes = 50;
constexpr std::chrono::milliseconds defaultProbeInterval{100};
// Shortens the pause between probes, so that tests of a process that will
// not stop need not wait 5 s. Not a setting for operators.
constexpr const char* probeIntervalForTests = "ORVANE_TEST_STOP_PROBE_INTERVAL";

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// A signed decimal integer, with an optional "+" or "-".
core::Result<int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::fail(fmt::format("parsing {}: invalid syntax", core::quote(text)));
  }
  const std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc()) {
    return core::fail(fmt::format("parsing {}: value out of range", core::quote(text)));
  }
  return value;
}

// The target of the signals: a pidfd when the kernel offers them, so that
// the probes keep watching the same process even if its number is reused;
// the bare number otherwise.
class processRef {
 public:
  explicit processRef(pid_t pid)
      : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~processRef() {
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  processRef(const processRef&) = delete;
  processRef& operator=(const processRef&) = delete;

  // 0 or the errno of the failure.
  int signal(int sig) const {
    const long rc =
        pidfd_ >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) : ::kill(pid_, sig);
    return rc == 0 ? 0 : errno;
  }

  // A process that has exited counts as gone even before its parent has
  // collected it, which a signal probe would not notice.
  bool gone() const {
    if (pidfd_ >= 0) {
      pollfd pfd{pidfd_, POLLIN, 0};
      if (::poll(&pfd, 1, 0) > 0) return true;
    }
    return signal(0) != 0;
  }

 private:
  pid_t pid_;
  int pidfd_;
};

std::chrono::nanoseconds probeInterval() {
  if (const char* text = std::getenv(probeIntervalForTests); text != nullptr) {
    if (auto d = core::parseDuration(text); d && d->count() >= 0) return *d;
  }
  return defaultProbeInterval;
}

}  // namespace

int cmdStop(Args args) {
  std::string pidfile;
  std::string mountpoint;
  FlagSet flags("stop");
  flags.String("pidfile", "", "Path to PID file", &pidfile);
  flags.String("mountpoint", "", "FUSE mount point to unmount first (Linux only)", &mountpoint);
  if (auto parsed = flags.parse(args); parsed.exitStatus) return *parsed.exitStatus;

  if (pidfile.empty()) {
    std::cerr << "Usage: orvane stop -pidfile <path> [-mountpoint <path>]" << std::endl;
    return 1;
  }
  auto content = readHostFile(pidfile);
  if (!content) {
    std::cerr << "read pidfile: " << content.error().message() << std::endl;
    return 1;
  }
  auto number = parseDecimal(trimSpace(content->text));
  if (!number) {
    std::cerr << "parse pidfile: " << number.error().message() << std::endl;
    return 1;
  }
  if (!mountpoint.empty()) (void)::umount2(mountpoint.c_str(), 0);

  // 0 and negative numbers would signal whole process groups, or every
  // process there is.
  if (*number <= 0 || *number > std::numeric_limits<pid_t>::max()) {
    std::cerr << fmt::format("find process: invalid pid {}", *number) << std::endl;
    return 1;
  }
  const auto pid = static_cast<pid_t>(*number);
  const processRef process(pid);
  if (int err = process.signal(SIGTERM); err != 0) {
    std::cerr << "send SIGTERM: " << errnoText(err) << std::endl;
    return 1;
  }

  const auto interval = probeInterval();
  for (int probe = 0; probe < exitProbes; ++probe) {
    if (probe > 0) std::this_thread::sleep_for(interval);
    if (process.gone()) {
      std::cout << fmt::format("stopped pid={}", pid) << std::endl;
      (void)::unlink(pidfile.c_str());
      return 0;
    }
  }
  std::cerr << fmt::format("pid {} did not exit within 5s; try -9 or check logs", pid) << std::endl;
  return 1;
}

}  // namespace orvane::cmd
