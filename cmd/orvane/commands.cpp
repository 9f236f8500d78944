/*
 * Routes the first argument to a command entry point through a fixed table, and prints the usage
 * text and the version report. dispatch tries the table first and handles version itself, since
 * printing it needs the BuildInfo that entry points do not take.
 */
#include "cmd/orvane/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <utility>

namespace orvane::cmd {

namespace {

using EntryPoint = int (*)(Args);

// Lookup is a linear scan by exact, case-sensitive match; a new command needs an entry here, a
// declaration in the header and a line in the usage text.
constexpr std::array<std::pair<std::string_view, EntryPoint>, 6> kCommands{{
    {"webdav", cmdWebDAV},
    {"websocket", cmdWebSocket},
    {"fuse", cmdFUSE},
    {"stop", cmdStop},
    {"validate", cmdValidate},
    {"health", cmdHealth},
}};

#if defined(__clang__)
constexpr std::string_view kCompilerLabel = "clang:";
constexpr std::string_view kCompilerVersion = __clang_version__;
#else
constexpr std::string_view kCompilerLabel = "gcc:";
constexpr std::string_view kCompilerVersion = __VERSION__;
#endif

// A version line: the label padded so that every value starts in column 11.
std::string versionLine(std::string_view label, std::string_view value) {
  // Two spaces plus an 8-wide left-aligned label: "git:" becomes "  git:    ", so the value begins
  // in column 11.
  return fmt::format("  {:<8}{}\n", label, value);
}

}  // namespace

void usage(std::ostream& out, std::string_view program) {
  out << fmt::format("Usage: {} <command> [options]\n\n", program)
      << "Commands:\n"
         "  webdav    Start WebDAV server\n"
         "  websocket Start WebSocket server\n"
         "  fuse      Mount FUSE filesystem (Linux only)\n"
         "  stop      Stop a running daemon by pidfile\n"
         "  validate  Validate configuration file\n"
         "  health    Check server health endpoint\n"
         "  version   Print version\n"
      << std::flush;
}

void printVersion(std::ostream& out, const BuildInfo& build) {
  // Trailing spaces of the compiler version string are trimmed so the line ends with the version
  // itself.
  std::string_view compiler = kCompilerVersion;
  while (compiler.ends_with(' ')) compiler.remove_suffix(1);
  out << fmt::format("orvane {}\n", kVersion) << versionLine("git:", build.gitCommit)
      << versionLine("built:", build.buildTime) << versionLine(kCompilerLabel, compiler)
      << std::flush;
}

int dispatch(std::span<const std::string> argv, const BuildInfo& build) {
  const std::string_view program = argv.empty() ? "orvane" : std::string_view(argv[0]);
  if (argv.size() < 2) {
    usage(std::cerr, program);
    return 1;
  }
  const std::string& command = argv[1];
  // Safe because argv holds at least two words here; with exactly two, rest is empty.
  const Args rest = argv.subspan(2);
  for (const auto& [word, entryPoint] : kCommands) {
    if (command == word) return entryPoint(rest);
  }
  if (command == "version") {
    printVersion(std::cout, build);
    return 0;
  }
  usage(std::cerr, program);
  return 1;
}

}  // namespace orvane::cmd
