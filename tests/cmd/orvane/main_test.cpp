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

extern char** environ;

namespace orvane::cmd {
namespace {

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

using File = std::unique_ptr<FILE, decltype(&std::fclose)>;

std::string readAll(FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  return text;
}

// Runs ORVANE_BIN with argv[0] = `program` and the given arguments.
ProcessResult runOrvane(std::vector<std::string> args, std::string program = "orvane") {
  const char* bin = std::getenv("ORVANE_BIN");
  if (bin == nullptr) {
    ADD_FAILURE() << "ORVANE_BIN is not set; run through ctest";
    return {};
  }
  File out(std::tmpfile(), &std::fclose);
  File err(std::tmpfile(), &std::fclose);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), STDERR_FILENO);

  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << bin;
    return {};
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ProcessResult run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = readAll(out.get());
  run.err = readAll(err.get());
  return run;
}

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
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Webdav"}, {"VERSION"}, {"help"}, {"-h"}, {""}, {"webdav2"},
  };
  for (const auto& args : cases) {
    std::string shown = args.empty() ? "(none)" : "\"" + args[0] + "\"";
    ProcessResult run = runOrvane(args);
    EXPECT_EQ(run.status, 1) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, usageFor("orvane")) << shown;
  }
}

TEST(MainTest, UsageNamesTheProgramAsInvoked) {
  ProcessResult run = runOrvane({}, "./bin/orvane-dev");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, usageFor("./bin/orvane-dev"));
}

TEST(MainTest, CommandsNotYetWrittenSayASoAndFail) {
  for (std::string command : {"websocket", "fuse"}) {
    ProcessResult run = runOrvane({command, "-flag", "word"});
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.out, "") << command;
    EXPECT_EQ(run.err, "orvane " + command + ": not implemented yet\n");
  }
}

// Line 1 names the version, the others put their values in column 11.
void expectVersionBlock(const std::string& text) {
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
    EXPECT_EQ(line.find_first_not_of(' ', line.find(':') + 1), 10u) << line;
  }
}

TEST(VersionTest, BinaryPrintsBlockAndIgnoresExtraWords) {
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
  printVersion(out, BuildInfo{});
  EXPECT_TRUE(out.str().starts_with("orvane 0.1.0\n  git:    unknown\n  built:  unknown\n"))
      << out.str();
}

}  // namespace
}  // namespace orvane::cmd
