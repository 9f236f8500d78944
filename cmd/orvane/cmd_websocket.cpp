// The websocket server command.
#include <memory>

#include "adapter/mount_options.hpp"
#include "adapter/websocket/server.hpp"
#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/daemon_unix.hpp"
#include "cmd/orvane/flags.hpp"
#include "cmd/orvane/server_command.hpp"
#include "core/log.hpp"

namespace orvane::cmd {

namespace {

using namespace std::chrono_literals;

// Holds the parsed websocket flags; define binds each field by pointer, so the object must outlive
// parsing and the factory that reads it.
struct websocketFlags {
  std::string addr, config, logLevel, logFile, pidfile, allowedOrigins, corsOrigins;
  bool readonly = false, daemon = false, debug = false;
  int maxConnections = 0;
  core::Duration shutdownTimeout{0};

  // Listens on :8081 by default, one port above the webdav default.
  void define(FlagSet& fs) {
    fs.String("addr", ":8081", "WebSocket listen address", &addr);
    fs.Bool("readonly", false, "Read-only mode", &readonly);
    fs.String("config", "", "Path to JSON config file", &config);
    fs.String("log-level", "info", "Log level (debug, info, warn, error)", &logLevel);
    fs.String("log-file", "", "Path to log file", &logFile);
    fs.Bool("daemon", false, "Run as background daemon", &daemon);
    fs.String("pidfile", "", "Path to PID file", &pidfile);
    fs.String("allowed-origins", "", "Comma-separated allowed origins (empty = allow all)",
              &allowedOrigins);
    fs.String("cors-origins", "", "Comma-separated CORS origins (empty = allow all)", &corsOrigins);
    fs.Int("max-connections", 0, "Max concurrent connections (0 = unlimited)", &maxConnections);
    fs.Bool("debug", false, "Enable /debug/pprof endpoints", &debug);
    fs.Duration("shutdown-timeout", 30s, "Graceful shutdown timeout", &shutdownTimeout);
  }

  // Unlike the webdav command, allowed origins and CORS origins come from two separate flags here;
  // rate limits, gzip, size limits and TLS are not set and keep the MountOptions defaults.
  adapter::MountOptions options() const {
    adapter::MountOptions opts;
    opts.ReadOnly = readonly;
    opts.AllowedOrigins = splitList(allowedOrigins);
    opts.CORSOrigins = splitList(corsOrigins);
    opts.MaxConnections = maxConnections;
    opts.Debug = debug;
    opts.ShutdownTimeout = shutdownTimeout;
    return opts;
  }
};

// Adapts websocket::Server to frontEnd: Mount and Unmount forward to the server, and announce logs
// the address it reports.
class websocketFront : public frontEnd {
 public:
  websocketFront(std::shared_ptr<core::FileSystem> fs, const websocketFlags& flags)
      : server_(std::move(fs), flags.addr, flags.options()) {}
  core::Status Mount(const core::Context& ctx) override { return server_.Mount(ctx); }
  core::Status Unmount(const core::Context& ctx) override { return server_.Unmount(ctx); }
  void announce(core::Logger& log) override {
    log.info("websocket listening", {{"addr", server_.Addr()}});
  }

 private:
  websocket::Server server_;
};

}  // namespace

// Same order as cmdWebDAV: parse, then maybe daemonize, where true means this process returns 0
// without serving.
int cmdWebSocket(Args args) {
  websocketFlags flags;
  FlagSet flagSet("websocket");
  flags.define(flagSet);
  if (auto parsed = flagSet.parse(args); parsed.exitStatus) return *parsed.exitStatus;
  if (maybeDaemonize(flags.daemon, flags.pidfile, processArgs())) return 0;

  // The factory needs no credentials, so it ignores the logger and never returns null; flags is
  // captured by reference and stays valid for the whole runServer call.
  return runServer(
      {flags.config, flags.logLevel, flags.logFile},
      [&flags](std::shared_ptr<core::FileSystem> fs, core::Logger&) -> std::unique_ptr<frontEnd> {
        return std::make_unique<websocketFront>(std::move(fs), flags);
      });
}

}  // namespace orvane::cmd
