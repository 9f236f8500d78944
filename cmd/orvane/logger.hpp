#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/log.hpp"

namespace orvane::cmd {

// "debug", "warn" and "error" select their level; any other text, "info" and
// "WARN" included, selects INFO.
core::LogLevel parseLogLevel(std::string_view text);

// The process logger of a server command: JSON lines appended to `logFile`,
// or to standard error when `logFile` is empty or cannot be opened.
std::shared_ptr<core::Logger> setupLogger(std::string_view levelText, const std::string& logFile);

}  // namespace orvane::cmd
