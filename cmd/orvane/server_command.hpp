#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/filesystem.hpp"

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

}  // namespace orvane::cmd
