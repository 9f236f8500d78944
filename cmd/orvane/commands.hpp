#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace orvane::cmd {

inline constexpr std::string_view kVersion = "0.1.0";

// The revision of the sources and the build time, fixed when the program is
// built; "unknown" when the build did not supply them.
struct BuildInfo {
  std::string_view gitCommit = "unknown";
  std::string_view buildTime = "unknown";
};

// The words after the command word.
using Args = std::span<const std::string>;

// Command entry points; each returns the process exit status.
int cmdWebDAV(Args args);
int cmdWebSocket(Args args);
int cmdFUSE(Args args);
int cmdStop(Args args);
int cmdValidate(Args args);
int cmdHealth(Args args);

// The command list, headed by `program` as the user typed it.
void usage(std::ostream& out, std::string_view program);

// "orvane 0.1.0" followed by the revision, build time and compiler lines.
void printVersion(std::ostream& out, const BuildInfo& build);

// Runs the command named by argv[1] with the words after it; returns the exit
// status. `version` prints to standard output, usage goes to standard error.
int dispatch(std::span<const std::string> argv, const BuildInfo& build);

}  // namespace orvane::cmd
