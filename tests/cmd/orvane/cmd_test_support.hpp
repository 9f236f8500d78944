// Helpers of the command-layer tests: temporary directories, files, and
// runs of the built binary.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::cmd::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orvane-cmd-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  // `relative` under the directory, as text.
  std::string at(const std::string& relative) const { return (path_ / relative).string(); }

 private:
  fs::path path_;
};

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> extraEnv;  // "NAME=value"
  std::string workDir;                // empty: the test's own
  std::string program = "orvane";     // argv[0] as the process sees it
};

inline std::string readAllOf(FILE* file) {
  std::rewind(file);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  return text;
}

// Runs ORVANE_BIN with the given arguments and waits for it.
inline ProcessResult runOrvane(std::vector<std::string> args, const RunOptions& options = {}) {
  const char* bin = std::getenv("ORVANE_BIN");
  if (bin == nullptr) {
    ADD_FAILURE() << "ORVANE_BIN is not set; run through ctest";
    return {};
  }
  using File = std::unique_ptr<FILE, decltype(&std::fclose)>;
  File out(std::tmpfile(), &std::fclose);
  File err(std::tmpfile(), &std::fclose);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), STDERR_FILENO);
  if (!options.workDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workDir.c_str());
  }

  std::string program = options.program;
  std::vector<char*> argv{program.data()};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> extra = options.extraEnv;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (std::string& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawn(&pid, bin, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << bin;
    return {};
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ProcessResult run;
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  run.out = readAllOf(out.get());
  run.err = readAllOf(err.get());
  return run;
}

// Starts the binary in the background with argv[0] = its full path, standard
// input from /dev/null and its output to the files "stdout" and "stderr" of
// `dir`.
inline pid_t startOrvane(const TempDir& dir, std::vector<std::string> args) {
  const char* bin = std::getenv("ORVANE_BIN");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.at("stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.at("stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string program = bin;
  std::vector<char*> argv{program.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, bin, &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits at most `limit` for `pid` to end: its exit status, 128 + the signal
// that ended it, or -1 when it is still running.
inline int waitExit(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int status = 0;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The "addr" of the first log record with message `msg` (such as
// "webdav listening") in the JSON lines of `log`; "" when there is none yet.
inline std::string loggedAddr(const std::string& log, std::string_view msg) {
  const std::string key = R"("msg":")" + std::string(msg) + R"(","addr":")";
  const size_t at = log.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  const size_t end = log.find('"', start);
  return end == std::string::npos ? "" : log.substr(start, end - start);
}

// Starts `command` as a daemon writing the PID file "pid" and its log to
// "log" of `dir`, and checks that the parent exits 0 and names the daemon's
// PID both on its output and in the PID file.
inline void startDaemon(const TempDir& dir, const std::string& command,
                        std::vector<std::string> extra) {
  std::vector<std::string> args{command, "-daemon",     "-pidfile",  dir.at("pid"),
                                "-addr", "127.0.0.1:0", "-log-file", dir.at("log")};
  args.insert(args.end(), extra.begin(), extra.end());
  ASSERT_EQ(waitExit(startOrvane(dir, std::move(args))), 0);
  std::smatch m;
  std::string out = readFile(dir.at("stdout"));
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(daemon started pid=(\d+)\n)"))) << out;
  EXPECT_EQ(readFile(dir.at("pid")), m[1].str() + "\n");
}

}  // namespace orvane::cmd::testing
