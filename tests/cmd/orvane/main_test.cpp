// Runs the built orvane binary, as a user would.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/orvane/commands.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd {
namespace {

using testing::ProcessResult;
using testing::runOrvane;

// The expected usage text, exact to the byte, with the program name shown as the process was
// invoked.
std::string usageFor(const std::string& program) {
  return "Usage: " + program +
         " <command> [options]\n\n"
         "Commands:\n"
         "  webdav    Start WebDAV server\n"
         "  websocket Start WebSocket server\n"
         "  fuse      Mount FUSE filesystem (Linux only)\n"
         "  stop      Stop a running daemon by pidfile\n"
         "  validate  Validate configuration file\n"
         "  health    Check server health endpoint\n"
         "  version   Print version\n";
}

TEST(MainTest, UnknownOrMissingCommandPrintsUsageAndFails) {
  // Command names match exactly and case-sensitively. No argument, an empty one, help words and
  // near misses all fail alike.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Webdav"}, {"VERSION"}, {"help"}, {"-h"}, {""}, {"webdav2"},
  };
  for (const auto& args : cases) {
    std::string shown = args.empty() ? "(none)" : "\"" + args[0] + "\"";
    ProcessResult run = runOrvane(args);
    EXPECT_EQ(run.status, 1) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // Usage goes to standard error only, with status 1.
    EXPECT_EQ(run.err, usageFor("orvane")) << shown;
  }
}

TEST(MainTest, UsageNamesTheProgramAsInvoked) {
  // The usage line repeats the program path the process was started by.
  ProcessResult run = runOrvane({}, {.program = "./bin/orvane-dev"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, usageFor("./bin/orvane-dev"));
}

// Line 1 names the version, the others put their values in column 11.
void expectVersionBlock(const std::string& text) {
  // The first line is matched exactly. git and built need a non-blank value, and the last line
  // takes one more lower-case key, which may contain '+', padded by spaces.
  static const std::regex block(
      "orvane 0\\.1\\.0\n"
      "  git:    \\S[^\n]*\n"
      "  built:  \\S[^\n]*\n"
      "  [a-z+]+: +\\S[^\n]*\n");
  EXPECT_TRUE(std::regex_match(text, block)) << text;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    // The first non-space after the first colon must sit at index 10. In `  git:    x` the colon
    // is at 5 and four spaces fill 6 to 9.
    EXPECT_EQ(line.find_first_not_of(' ', line.find(':') + 1), 10u) << line;
  }
}

TEST(VersionTest, BinaryPrintsBlockAndIgnoresExtraWords) {
  // Words after `version` are ignored.
  ProcessResult run = runOrvane({"version", "extra", "words"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  expectVersionBlock(run.out);
}

TEST(VersionTest, BlockCarriesBuildValues) {
  std::ostringstream out;
  printVersion(out, BuildInfo{"0123456789ab", "2024-05-01T10:20Z"});
  expectVersionBlock(out.str());
  EXPECT_TRUE(
      out.str().starts_with("orvane 0.1.0\n  git:    0123456789ab\n  built:  2024-05-01T10:20Z\n"))
      << out.str();
}

TEST(VersionTest, MissingBuildValuesReadUnknown) {
  std::ostringstream out;
  // Empty build values print as `unknown`.
  printVersion(out, BuildInfo{});
  EXPECT_TRUE(out.str().starts_with("orvane 0.1.0\n  git:    unknown\n  built:  unknown\n"))
      << out.str();
}

}  // namespace
}  // namespace orvane::cmd
