/*
 * Runs the fuse subcommand: parses its flags, optionally daemonizes, tunes glibc malloc for large
 * per-open copies, then gives runServer a factory that wraps the filesystem it receives in a FUSE
 * front end. fuseFlags holds the parsed values and turns three of them into mount options.
 * fuseFront forwards Mount and Unmount to a fuse::Server built from the filesystem, the mount
 * point and those options.
 */
#include <malloc.h>

#include <iostream>
#include <memory>

#include "adapter/fuse/server.hpp"
#include "adapter/mount_options.hpp"
#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/daemon_unix.hpp"
#include "cmd/orvane/flags.hpp"
#include "cmd/orvane/server_command.hpp"
#include "core/log.hpp"

namespace orvane::cmd {

namespace {

// 256 << 20 = 268,435,456 bytes, that is 256 MiB.
constexpr int kLargeCopy = 256 << 20;

struct fuseFlags {
  std::string mountpoint, config, logLevel, logFile, pidfile;
  bool allowOther = false, readonly = false, daemon = false, debug = false;

  // Binds each flag to a field; the field holds its default until parse overwrites it.
  void define(FlagSet& fs) {
    fs.String("mountpoint", "/mnt/skills", "FUSE mount point", &mountpoint);
    fs.Bool("allow-other", false, "Allow other users to access the mount", &allowOther);
    fs.Bool("readonly", false, "Read-only mode", &readonly);
    fs.String("config", "", "Path to JSON config file", &config);
    fs.String("log-level", "info", "Log level (debug, info, warn, error)", &logLevel);
    fs.String("log-file", "", "Path to log file", &logFile);
    fs.Bool("daemon", false, "Run as background daemon", &daemon);
    fs.String("pidfile", "", "Path to PID file", &pidfile);
    fs.Bool("debug", false, "Trace every kernel request", &debug);
  }

  // Only readonly, allowOther and debug become mount options; the mount point is passed to the
  // server separately.
  adapter::MountOptions options() const {
    adapter::MountOptions opts;
    opts.ReadOnly = readonly;
    opts.AllowOther = allowOther;
    opts.Debug = debug;
    return opts;
  }
};

class fuseFront : public frontEnd {
 public:
  fuseFront(std::shared_ptr<core::FileSystem> fs, const fuseFlags& flags)
      : server_(std::move(fs), flags.mountpoint, flags.options()) {}
  core::Status Mount(const core::Context& ctx) override { return server_.Mount(ctx); }
  core::Status Unmount(const core::Context& ctx) override { return server_.Unmount(ctx); }
  // Writes to stderr directly as well as through the logger.
  void announce(core::Logger& log) override {
    std::cerr << "DEBUG: mount succeeded, waiting for signal" << std::endl;
    log.info("fuse mounted", {{"path", server_.MountPoint()}});
  }

 private:
  fuse::Server server_;
};

}  // namespace

int cmdFUSE(Args args) {
  fuseFlags flags;
  FlagSet flagSet("fuse");
  flags.define(flagSet);
  // When parsing sets an exit status, as for help or bad flags, the command ends with it.
  if (auto parsed = flagSet.parse(args); parsed.exitStatus) return *parsed.exitStatus;
  // A true result ends this process with status 0; the command continues only where it returns
  // false.
  if (maybeDaemonize(flags.daemon, flags.pidfile, processArgs())) return 0;

  // An open file's content is copied once per open, on whichever request
  // thread. Freed copies stay in one shared heap for the next, since
  // touching fresh pages costs far more than the copy itself (per-thread
  // heaps cannot hold copies this large, so those would map new memory).
  mallopt(M_ARENA_MAX, 1);
  // Both thresholds rise to 256 MiB: the mmap threshold decides which requests bypass the heap,
  // and the trim threshold decides how much free space at the heap top is kept before being
  // returned to the system.
  mallopt(M_MMAP_THRESHOLD, kLargeCopy);
  mallopt(M_TRIM_THRESHOLD, kLargeCopy);
  // The factory captures flags by reference, which holds because flags lives in cmdFUSE for the
  // whole runServer call.
  return runServer({flags.config, flags.logLevel, flags.logFile},
                   [&flags](std::shared_ptr<core::FileSystem> fs, core::Logger&) {
                     return std::make_unique<fuseFront>(std::move(fs), flags);
                   });
}

}  // namespace orvane::cmd
