// The operator tools, run as a user runs them: validate, health and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/orvane/cmd_test_support.hpp"
#include "tests/support/test_http_server.hpp"

namespace orvane::cmd {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::runOrvane;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Found from this source file's own path, three directories up.
const fs::path kExamples = fs::path(__FILE__).parent_path() / "../../../examples";

// ---------------------------------------------------------------------------
// validate

TEST(ValidateTest, UsageAndFlagErrors) {
  // Without -config the command prints its usage and fails with 1.
  ProcessResult run = runOrvane({"validate"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Usage: orvane validate -config <path>\n");
  EXPECT_EQ(run.out, "");

  run = runOrvane({"validate", "-nope"});
  // An unknown flag is a flag error, with exit status 2.
  EXPECT_EQ(run.status, 2);
}

TEST(ValidateTest, EachFailureSaysWhatIsWrong) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string wantErr;  // "FILE" stands for the file's path
  };
  // Each case stops at a different stage, shown by its prefix: `config load error` for reading and
  // types, `fs build error` for building mounts, providers and skills, and `config validation
  // error` for the AGENTS.md rule. In the first case, column 13 is just past the twelfth and last
  // character, `[`.
  const Case cases[] = {
      {"malformed", "{\"mounts\": [",
       "config load error: FILE: invalid JSON at line 1, column 13: incomplete JSON\n"},
      {"wrong type", R"({"mounts": [{"path": "/a", "kind": "blob", "mode": 420}]})",
       "config load error: FILE: mounts[0].mode: expected a string, found a number\n"},
      {"bad mode", R"({"mounts": [{"path": "/a", "kind": "blob", "mode": "0o644"}]})",
       "fs build error: mount /a: invalid mode \"0o644\": parsing \"0o644\": invalid syntax\n"},
      {"unknown kind", R"({"mounts": [{"path": "/a", "kind": "file"}]})",
       "fs build error: mount /a: unknown kind \"file\"\n"},
      {"dynamic dir without read", R"({"providers": [{"id": "remote", "url": "http://127.0.0.1:1"}],
        "mounts": [{"path": "/d", "kind": "dynamic_dir", "agents": false}]})",
       "fs build error: mount /d: dynamic_dir mount \"/d\" requires a read action\n"},
      {"unknown provider", R"({"mounts": [{"path": "/a", "kind": "api", "read": "get"}]})",
       "fs build error: mount /a: EINVAL stat /a\n"},
      {"duplicate provider", R"({"providers": [{"id": "p"}, {"id": "p"}]})",
       "fs build error: register provider p: EEXIST  p\n"},
      {"skills without root", R"({"skills": [{"name": "s", "description": "d"}]})",
       "fs build error: generate skill s: EINVAL write skillsRoot\n"},
      {"dir without AGENTS.md", R"({"mounts": [{"path": "/docs", "kind": "dir"}]})",
       "config validation error: dir mount \"/docs\" requires an \"/docs/AGENTS.md\" child or "
       "`agents: false`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases reuse one file, overwritten each time.
    const std::string file = dir.at("c.json");
    writeFile(file, c.text);
    ProcessResult run = runOrvane({"validate", "-config", file});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    std::string want = c.wantErr;
    // Only the first `FILE` is replaced, which is the only one any case contains.
    if (auto at = want.find("FILE"); at != std::string::npos) want.replace(at, 4, file);
    EXPECT_EQ(run.err, want);
  }

  // A missing file fails at load with the open error.
  ProcessResult run = runOrvane({"validate", "-config", dir.at("none.json")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "config load error: open " + dir.at("none.json") + ": No such file or directory\n");
}

TEST(ValidateTest, ValidFileKeepsGeneratedSkills) {
  TempDir dir;
  writeFile(dir.path() / "c.json", R"({
    "skillsRoot": "skills",
    "skills": [{"enabled": true, "name": "notes", "description": "Notes",
                "bodyTemplate": "# {{.Name}}", "exposeAtRoot": true}],
    "mounts": [{"path": "/docs", "kind": "dir"},
               {"path": "/docs/AGENTS.md", "kind": "blob", "data": "read me"}]
  })");
  // A relative skills root is taken against the working directory.
  ProcessResult run = runOrvane({"validate", "-config", "c.json"}, {.workDir = dir.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration valid\n");
  EXPECT_EQ(run.err, "");
  // A valid configuration still writes its generated skills, here under the relative skills root
  // in the working directory.
  EXPECT_TRUE(fs::exists(dir.path() / "skills/notes/SKILL.md"));
}

TEST(ValidateTest, ShippedExampleIsValid) {
  TempDir work;
  // An absolute path is needed because the command runs in another directory, and canonical also
  // fails if the example is missing.
  const std::string config = fs::canonical(kExamples / "orvane.json").string();
  ProcessResult run = runOrvane({"validate", "-config", config}, {.workDir = work.path()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "configuration valid\n");
}

// ---------------------------------------------------------------------------
// health

using orvane::testing::answerInOrder;
using orvane::testing::RecordedRequest;
using orvane::testing::Reply;
using orvane::testing::TestHttpServer;

Reply redirectTo(std::string target) {
  // A 302 reply with an empty body and the given Location.
  Reply r = Reply::text(302, "");
  r.headers.push_back({"Location", std::move(target)});
  return r;
}

TEST(HealthTest, StatusDecidesTheOutcome) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    int wantStatus;
    std::string wantOut;
    std::string wantErr;
  };
  // Only status 200 is healthy, so even 201 fails. Redirects are followed, and the final status
  // decides the outcome.
  const Case cases[] = {
      {"ok", {Reply::text(200, "{\"status\":\"ok\"}")}, 0, "healthy\n", ""},
      {"unavailable", {Reply::text(503, "down")}, 1, "", "health check failed: status 503\n"},
      {"created is not ok", {Reply::text(201, "")}, 1, "", "health check failed: status 201\n"},
      {"redirect then ok", {redirectTo("/elsewhere"), Reply::text(200, "")}, 0, "healthy\n", ""},
      {"redirect then 503",
       {redirectTo("/elsewhere"), Reply::text(503, "")},
       1,
       "",
       "health check failed: status 503\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server(answerInOrder(c.replies));
    // server.url("") is the bare address; the command adds the default path itself.
    ProcessResult run = runOrvane({"health", "-addr", server.url("")});
    EXPECT_EQ(run.status, c.wantStatus);
    EXPECT_EQ(run.out, c.wantOut);
    EXPECT_EQ(run.err, c.wantErr);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    // With no -path, the first request is a GET of /healthz.
    EXPECT_EQ(requests[0].target, "/healthz");
  }
}

TEST(HealthTest, AddressAndPathMakeTheUrl) {
  TestHttpServer server;
  // An address ending in `/` is joined to the path without doubling the slash.
  ProcessResult run = runOrvane({"health", "-addr", server.url("/"), "-path", "/ready"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = runOrvane({"health", "-addr", server.url("/")});
  EXPECT_EQ(run.status, 0) << run.err;
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/ready");
  EXPECT_EQ(requests[1].target, "/healthz");  // one trailing "/" dropped, not doubled
}

TEST(HealthTest, RedirectsStopAfterTen) {
  TestHttpServer server([](const RecordedRequest&) { return redirectTo("/again"); });
  ProcessResult run = runOrvane({"health", "-addr", server.url("")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("health check failed: GET " + server.url("/healthz") + ": "))
      << run.err;
  // There are 11 requests: the first and ten redirects. The eleventh redirect is not followed, and
  // the command fails naming the GET of the original URL.
  EXPECT_EQ(server.requestCount(), 11u);  // the first request and ten redirects
}

TEST(HealthTest, NoAnswerFailsWithinTheTimeout) {
  TestHttpServer server([](const RecordedRequest&) { return Reply::neverAnswer(); });
  // With a 200ms timeout the check ends on its own. `imed out` matches the message whatever the
  // case of its first letter.
  ProcessResult run = runOrvane({"health", "-addr", server.url(""), "-timeout", "200ms"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("health check failed: GET ")) << run.err;
  EXPECT_NE(run.err.find("imed out"), std::string::npos) << run.err;

  server.stop();
  // With the server stopped, the connection itself fails.
  run = runOrvane({"health", "-addr", server.url("")});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("health check failed: GET ")) << run.err;

  // A timeout that is not a duration is a flag error, status 2.
  run = runOrvane({"health", "-timeout", "soon"});
  EXPECT_EQ(run.status, 2);
}

// ---------------------------------------------------------------------------
// stop

// A child process that the test owns; killed and collected when the test
// ends.
class Child {
 public:
  // args points into `argv`, which outlives the spawn call. args[0] is used as a path, not
  // searched for.
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output is discarded.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Children start with SIGTERM at its default action, whatever ours is.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    // setsigdefault takes effect only once POSIX_SPAWN_SETSIGDEF is set on the next line.
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    // A failed spawn is reported as a test failure; the child inherits this process's environment.
    EXPECT_EQ(posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps the child so none outlives the test; the results of both calls are ignored.
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // The wait status once it has ended.
  int collect() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return status;
  }

 private:
  pid_t pid_ = -1;
};

TEST(StopTest, UsageAndPidFileProblems) {
  TempDir dir;
  ProcessResult run = runOrvane({"stop"});
  EXPECT_EQ(run.status, 1);
  // Without -pidfile the command prints its usage and fails.
  EXPECT_EQ(run.err, "Usage: orvane stop -pidfile <path> [-mountpoint <path>]\n");

  run = runOrvane({"stop", "-pidfile", dir.at("none.pid")});
  EXPECT_EQ(run.status, 1);
  // A missing pid file fails with the open error.
  EXPECT_EQ(run.err, "read pidfile: open " + dir.at("none.pid") + ": No such file or directory\n");

  struct Case {
    std::string content;
    std::string wantErr;
  };
  // Text that is not a single integer fails to parse, and a number too big for 64 bits is out of
  // range. 4294967297 is 2^32 + 1: it parses but must be refused rather than cut to 32 bits, where
  // it would become pid 1.
  const Case cases[] = {
      {"abc\n", "parse pidfile: parsing \"abc\": invalid syntax\n"},
      {"", "parse pidfile: parsing \"\": invalid syntax\n"},
      {"12 34\n", "parse pidfile: parsing \"12 34\": invalid syntax\n"},
      {"99999999999999999999",
       "parse pidfile: parsing \"99999999999999999999\": value out of range\n"},
      // These would signal a process group, or every process there is.
      {"0\n", "find process: invalid pid 0\n"},
      {"-1\n", "find process: invalid pid -1\n"},
      {"4294967297\n", "find process: invalid pid 4294967297\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(dir.path() / "x.pid", c.content);
    run = runOrvane({"stop", "-pidfile", dir.at("x.pid")});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.wantErr);
    // A failed stop leaves the pid file in place.
    EXPECT_TRUE(fs::exists(dir.path() / "x.pid"));
  }
}

TEST(StopTest, ProcessThatExitsOnSigterm) {
  TempDir dir;
  Child child({"/bin/sleep", "60"});
  // Surrounding white space is allowed.
  writeFile(dir.path() / "s.pid", " " + std::to_string(child.pid()) + "\n");
  // A mount point that is not mounted does not keep the command from succeeding.
  ProcessResult run =
      runOrvane({"stop", "-pidfile", dir.at("s.pid"), "-mountpoint", dir.at("not-mounted")});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "stopped pid=" + std::to_string(child.pid()) + "\n");
  EXPECT_EQ(run.err, "");
  // Success removes the pid file.
  EXPECT_FALSE(fs::exists(dir.path() / "s.pid"));
  const int status = child.collect();
  // The child died from SIGTERM, which Child resets to its default action.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // Now gone: the signal cannot be sent.
  writeFile(dir.path() / "s.pid", std::to_string(child.pid()));
  // The child has already been reaped by collect, so its pid no longer names a process and the
  // send fails.
  run = runOrvane({"stop", "-pidfile", dir.at("s.pid")});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "send SIGTERM: No such process\n");
  EXPECT_TRUE(fs::exists(dir.path() / "s.pid"));
}

TEST(StopTest, ProcessThatIgnoresSigtermOutlastsTheProbes) {
  TempDir dir;
  const fs::path ready = dir.path() / "ready";
  // After -c, the next argument becomes $0, the ready file. The ignored TERM survives exec, so
  // sleep ignores it too.
  Child child({"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 60", ready.string()});
  // SIGTERM must not arrive before the shell has set it aside.
  for (int i = 0; i < 1000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(ready));
  writeFile(dir.path() / "s.pid", std::to_string(child.pid()) + "\n");
  ProcessResult run = runOrvane({"stop", "-pidfile", dir.at("s.pid")},
                                {.extraEnv = {"ORVANE_TEST_STOP_PROBE_INTERVAL=2ms"}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "pid " + std::to_string(child.pid()) +
                         " did not exit within 5s; try -9 or check logs\n");
  // The pid file is kept when the process did not exit.
  EXPECT_TRUE(fs::exists(dir.path() / "s.pid"));
}

}  // namespace
}  // namespace orvane::cmd
