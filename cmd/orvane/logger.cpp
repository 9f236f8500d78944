#include "cmd/orvane/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace orvane::cmd {

core::LogLevel parseLogLevel(std::string_view text) {
  if (text == "debug") return core::LogLevel::Debug;
  if (text == "warn") return core::LogLevel::Warn;
  if (text == "error") return core::LogLevel::Error;
  return core::LogLevel::Info;
}

std::shared_ptr<core::Logger> setupLogger(std::string_view levelText, const std::string& logFile) {
  core::LogSink sink = core::fdSink(STDERR_FILENO);
  if (!logFile.empty()) {
    // Appended to, never truncated, so that restarts keep earlier lines. An
    // unusable path quietly leaves the output on standard error.
    int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) sink = core::ownedFdSink(fd);
  }
  return std::make_shared<core::Logger>(parseLogLevel(levelText), std::move(sink));
}

}  // namespace orvane::cmd
