/*
 * Re-launches the command as a detached background process and records process IDs in a PID file.
 * maybeDaemonize either passes its argv, stripped of the daemon flag by withoutDaemonFlag, to
 * startDaemon, or, when running in the foreground, writes this process's own ID. startDaemon
 * spawns the child in a new session with its standard streams on /dev/null and then writes the
 * child's ID. A PID file failure is only printed, while a failed spawn ends the process. The saved
 * command line lives in a function-local static that stays empty until setProcessArgs is called.
 */
#include "cmd/orvane/daemon_unix.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace orvane::cmd {

namespace {

// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialized.
std::vector<std::string>& argsSlot() {
  static std::vector<std::string> args;
  return args;
}

// Matches "-daemon" or "--daemon" exactly, or either followed by "=" and any value, as in
// "--daemon=false". "-daemonize" does not match, because the character after the form must be "=".
bool isDaemonFlag(std::string_view arg) {
  for (std::string_view form : {"-daemon", "--daemon"}) {
    if (arg == form) return true;
    if (arg.starts_with(form) && arg.size() > form.size() && arg[form.size()] == '=') return true;
  }
  return false;
}

// posix_spawn attributes and file actions, released on every path.
struct spawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  spawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
};

}  // namespace

const std::vector<std::string>& processArgs() {
  return argsSlot();
}
void setProcessArgs(std::vector<std::string> argv) {
  argsSlot() = std::move(argv);
}

std::vector<std::string> withoutDaemonFlag(const std::vector<std::string>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (size_t i = 0; i < argv.size(); ++i) {
    // Index 0, the program name, is always kept; every later matching word is dropped.
    if (i > 0 && isDaemonFlag(argv[i])) continue;
    out.push_back(argv[i]);
  }
  return out;
}

core::Status writePidFile(const std::string& path, int pid) {
  auto failed = [&](int err) {
    return core::fail(fmt::format("write pidfile {}: {}", path, std::strerror(err)));
  };
  // O_CLOEXEC keeps the descriptor out of any program spawned later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failed(errno);
  // The mode asked for at creation is cut by the umask; an existing file keeps its own.
  if (::fchmod(fd, 0644) != 0) {
    int err = errno;
    ::close(fd);
    return failed(err);
  }
  std::string text = fmt::format("{}\n", pid);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero-byte write makes no progress and sets no errno, so it is reported as EIO instead of
      // looping.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return failed(err);
    }
    // After a partial write, only the unwritten remainder is written again.
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // close can report a deferred write error, so its result is checked too.
  if (::close(fd) != 0) return failed(errno);
  return {};
}

namespace {

// The server goes on without its PID file, as it always has; the operator
// is told, since `stop` will not find it.
void writePidFileOrSay(const std::string& path, int pid) {
  if (auto written = writePidFile(path, pid); !written) {
    std::fprintf(stderr, "%s\n", written.error().message().c_str());
  }
}

}  // namespace

core::Result<int> startDaemon(const std::vector<std::string>& args, const std::string& pidfile) {
  if (args.empty()) return core::fail("start daemon: no program");
  spawnSetup setup;
  // POSIX_SPAWN_SETSID makes the child a session leader with no controlling terminal.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv;
  // posix_spawn wants char pointers; `args` outlives the call, so the strings' buffers stay valid.
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program is a path exactly as written.
  int rc = ::posix_spawn(&pid, args[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  // posix_spawn returns the error number rather than setting errno, so rc goes to strerror.
  if (rc != 0) return core::fail(fmt::format("start {}: {}", args[0], std::strerror(rc)));
  // The child is already running, so a PID file failure is only printed and the child's ID is
  // still returned.
  if (!pidfile.empty()) writePidFileOrSay(pidfile, pid);
  return static_cast<int>(pid);
}

bool maybeDaemonize(bool daemon, const std::string& pidfile, const std::vector<std::string>& argv) {
  if (daemon) {
    auto pid = startDaemon(withoutDaemonFlag(argv), pidfile);
    if (!pid) {
      std::fprintf(stderr, "daemonize: %s\n", pid.error().message().c_str());
      // The process exits here, so the caller never sees a failed start.
      std::exit(1);
    }
    std::printf("daemon started pid=%d\n", *pid);
    std::fflush(stdout);
    return true;
  }
  // Foreground case: the PID file gets this process's own ID.
  if (!pidfile.empty()) writePidFileOrSay(pidfile, static_cast<int>(::getpid()));
  return false;
}

}  // namespace orvane::cmd
