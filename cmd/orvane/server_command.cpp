/*
 * Shared run of the server commands: runServer blocks the stop signals before the logger or the
 * filesystem are set up, mounts the front end, installs the SIGHUP reloader when a configuration
 * file is given, then sleeps in sigwait until SIGINT or SIGTERM and tears down in reverse order.
 */
#include "cmd/orvane/server_command.hpp"

#include <signal.h>

#include "adapter/open_file_limit.hpp"
#include "cmd/orvane/config.hpp"
#include "cmd/orvane/logger.hpp"
#include "cmd/orvane/reload_unix.hpp"

namespace orvane::cmd {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    size_t comma = text.find(',');
    // Empty pieces are kept: "a, b,,c" gives "a", "b", "", "c", and a text of only spaces gives
    // one empty string.
    out.emplace_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

void blockServerSignals(bool withReload) {
  if (withReload) {
    blockSignals({SIGINT, SIGTERM, SIGHUP});
  } else {
    blockSignals({SIGINT, SIGTERM});
  }
}

void waitForStopSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int signal = 0;
  // sigwait returns nonzero only on failure; the loop retries until a stop signal is taken, and
  // which one does not matter.
  while (sigwait(&stop, &signal) != 0) {
  }
}

core::Status reloadFromFile(const std::string& configPath, core::FileSystem& fs) {
  auto config = LoadConfig(configPath);
  if (!config) return core::fail(config.error());
  return config->Reload(fs);
}

int runServer(const serverSettings& settings, const frontEndFactory& make) {
  blockServerSignals(/*withReload=*/!settings.config.empty());
  core::setDefaultLogger(setupLogger(settings.logLevel, settings.logFile));
  auto log = core::defaultLogger();

  auto fs = buildFS(settings.config);
  if (!fs) {
    log->error("build fs", {{"err", fs.error()}});
    return 1;
  }
  std::shared_ptr<core::FileSystem> served = *fs;
  // Each connection of a network front end holds a descriptor.
  if (auto limit = adapter::raiseOpenFileLimit(); !limit) {
    log->warn("open file limit", {{"err", limit.error()}});
  }
  std::unique_ptr<frontEnd> server = make(served, *log);
  if (!server) return 1;
  if (auto mounted = server->Mount(core::Context::background()); !mounted) {
    log->error("mount", {{"err", mounted.error()}});
    return 1;
  }
  server->announce(*log);

  // The reload function holds the served filesystem by shared pointer and the path by value, so
  // both stay alive as long as the installed reloader.
  setupConfigReload(settings.config, [configPath = settings.config, served] {
    return reloadFromFile(configPath, *served);
  });

  waitForStopSignal();
  log->info("shutting down");
  // A failed unmount exits with 1 and skips Shutdown; a failed Shutdown is only logged and the
  // exit status stays 0.
  if (auto stopped = server->Unmount(core::Context::background()); !stopped) {
    log->error("unmount", {{"err", stopped.error()}});
    return 1;
  }
  if (auto down = served->Shutdown(core::Context::background()); !down) {
    log->error("shutdown", {{"err", down.error()}});
  }
  return 0;
}

}  // namespace orvane::cmd
