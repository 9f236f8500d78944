/*
 * Runs the WebDAV server command. Flags are bound to a webdavFlags and parsed; the process may
 * then hand off to a daemon and return, and otherwise runServer receives the config and log
 * settings plus a factory that builds the front end from a filesystem and a logger. The factory
 * loads htpasswd credentials when -auth-file is given, and if loading fails it logs the error and
 * yields no front end. webdavFront owns a webdav::Server built from the filesystem, the listen
 * address and the MountOptions derived from the flags, and forwards Mount and Unmount to it.
 */
#include <memory>

#include "adapter/mount_options.hpp"
#include "adapter/webdav/credentials.hpp"
#include "adapter/webdav/server.hpp"
#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/daemon_unix.hpp"
#include "cmd/orvane/flags.hpp"
#include "cmd/orvane/server_command.hpp"
#include "core/log.hpp"

namespace orvane::cmd {

namespace {

using namespace std::chrono_literals;

// Each field is written by the flag set through the pointer define gives it, so this object must
// stay alive from define through parse and for as long as options() is read.
struct webdavFlags {
  std::string addr, config, logLevel, logFile, pidfile, tlsCert, tlsKey, corsOrigins;
  std::string trustedProxies, authFile;
  bool readonly = false, daemon = false, gzip = false, debug = false, putCreates = false;
  double rateLimitRPS = 0;
  int rateLimitBurst = 0, maxConnections = 0;
  core::Duration shutdownTimeout{0};
  int64_t maxRequestSize = 0, maxResponseSize = 0;

  void define(FlagSet& fs) {
    fs.String("addr", ":8080", "WebDAV listen address", &addr);
    fs.Bool("readonly", false, "Read-only mode", &readonly);
    fs.String("config", "", "Path to JSON config file", &config);
    fs.String("log-level", "info", "Log level (debug, info, warn, error)", &logLevel);
    fs.String("log-file", "", "Path to log file", &logFile);
    fs.Bool("daemon", false, "Run as background daemon", &daemon);
    fs.String("pidfile", "", "Path to PID file", &pidfile);
    fs.String("tls-cert", "", "TLS certificate file", &tlsCert);
    fs.String("tls-key", "", "TLS key file", &tlsKey);
    fs.String("cors-origins", "", "Comma-separated CORS origins (empty = allow all)", &corsOrigins);
    fs.Float("rate-limit-rps", 0, "Per-IP rate limit requests/sec (0 = unlimited)", &rateLimitRPS);
    fs.Int("rate-limit-burst", 0, "Rate limit burst size (0 = match RPS)", &rateLimitBurst);
    fs.Bool("gzip", false, "Enable gzip compression", &gzip);
    fs.Int("max-connections", 0, "Max concurrent connections (0 = unlimited)", &maxConnections);
    fs.Bool("debug", false, "Enable /debug/pprof endpoints", &debug);
    fs.Duration("shutdown-timeout", 30s, "Graceful shutdown timeout", &shutdownTimeout);
    fs.Int64("max-request-size", 0, "Max request body bytes (0 = 64MiB default)", &maxRequestSize);
    fs.Int64("max-response-size", 0, "Max response body bytes (0 = unlimited)", &maxResponseSize);
    fs.String("trusted-proxies", "",
              "Comma-separated proxy addresses or CIDR networks whose X-Forwarded-For is trusted",
              &trustedProxies);
    fs.String("auth-file", "", "Path to an htpasswd file of hashed Basic credentials", &authFile);
    fs.Bool("put-creates", false, "Let PUT create files", &putCreates);
  }

  adapter::MountOptions options() const {
    adapter::MountOptions opts;
    opts.ReadOnly = readonly;
    opts.TLSCertFile = tlsCert;
    opts.TLSKeyFile = tlsKey;
    opts.CORSOrigins = splitList(corsOrigins);
    // The webdav command has no allowed-origins flag, so the CORS origin list also serves as
    // AllowedOrigins.
    opts.AllowedOrigins = opts.CORSOrigins;
    opts.EnableGzip = gzip;
    opts.RateLimitRPS = rateLimitRPS;
    opts.RateLimitBurst = rateLimitBurst;
    opts.MaxConnections = maxConnections;
    opts.Debug = debug;
    opts.ShutdownTimeout = shutdownTimeout;
    opts.MaxRequestSize = maxRequestSize;
    opts.MaxResponseSize = maxResponseSize;
    opts.TrustedProxies = splitList(trustedProxies);
    opts.PutCreates = putCreates;
    return opts;
  }
};

class webdavFront : public frontEnd {
 public:
  // credentials is null when no auth file was given, and is handed to the server either way.
  webdavFront(std::shared_ptr<core::FileSystem> fs, const webdavFlags& flags,
              std::shared_ptr<const webdav::Credentials> credentials)
      : server_(std::move(fs), flags.addr, flags.options(), std::move(credentials)) {}
  core::Status Mount(const core::Context& ctx) override { return server_.Mount(ctx); }
  core::Status Unmount(const core::Context& ctx) override { return server_.Unmount(ctx); }
  void announce(core::Logger& log) override {
    log.info("webdav listening", {{"addr", server_.Addr()}});
  }

 private:
  webdav::Server server_;
};

}  // namespace

// Flags are parsed before the daemon decision, so a bad flag ends the command in the foreground;
// when maybeDaemonize returns true this process returns 0 without serving.
int cmdWebDAV(Args args) {
  webdavFlags flags;
  FlagSet flagSet("webdav");
  flags.define(flagSet);
  if (auto parsed = flagSet.parse(args); parsed.exitStatus) return *parsed.exitStatus;
  if (maybeDaemonize(flags.daemon, flags.pidfile, processArgs())) return 0;

  // The factory captures flags by reference, which holds because runServer is called and returns
  // within this function's frame.
  return runServer({flags.config, flags.logLevel, flags.logFile},
                   [&flags](std::shared_ptr<core::FileSystem> fs,
                            core::Logger& log) -> std::unique_ptr<frontEnd> {
                     std::shared_ptr<const webdav::Credentials> credentials;
                     if (!flags.authFile.empty()) {
                       auto loaded = webdav::Credentials::Load(flags.authFile);
                       if (!loaded) {
                         log.error("auth file", {{"err", loaded.error()}});
                         // On a bad auth file the error is logged under the key err and the
                         // factory returns null instead of a front end.
                         return nullptr;
                       }
                       credentials = *loaded;
                     }
                     return std::make_unique<webdavFront>(std::move(fs), flags,
                                                          std::move(credentials));
                   });
}

}  // namespace orvane::cmd
