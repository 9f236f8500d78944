#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem.hpp"
#include "core/log.hpp"

namespace orvane::cmd {

// An origin list from a flag: split at every ",", each piece trimmed; an
// empty text gives no list.
std::vector<std::string> splitList(std::string_view text);

// Blocks the stop signals (and SIGHUP when a reload will be installed) in the
// calling thread; call before any thread starts.
void blockServerSignals(bool withReload);

// Waits for SIGINT or SIGTERM, blocked earlier by blockServerSignals.
void waitForStopSignal();

// The reload function of the server commands: load the file again and bring
// the served filesystem in line with it.
core::Status reloadFromFile(const std::string& configPath, core::FileSystem& fs);

// A front end as the server commands run it.
class frontEnd {
 public:
  virtual ~frontEnd() = default;
  virtual core::Status Mount(const core::Context& ctx) = 0;
  // Bounds its own graceful stop.
  virtual core::Status Unmount(const core::Context& ctx) = 0;
  // Tells the operator where it serves ("webdav listening", "fuse mounted").
  virtual void announce(core::Logger& log) = 0;
};

// Makes the front end over the built filesystem; nullptr after logging why not.
using frontEndFactory =
    std::function<std::unique_ptr<frontEnd>(std::shared_ptr<core::FileSystem>, core::Logger&)>;

struct serverSettings {
  std::string config;
  std::string logLevel;
  std::string logFile;
};

// The run of a server command once its flags are parsed and it did not
// detach: logger, filesystem, front end, reload on SIGHUP (with a
// configuration file), then on SIGINT or SIGTERM unmount and shut down.
// Returns the exit status.
int runServer(const serverSettings& settings, const frontEndFactory& make);

}  // namespace orvane::cmd
