// The shipped example configuration, served with its example provider.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "cmd/orvane/config.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Found relative to this source file's path, so the test needs the source tree at the location it
// was compiled from.
const fs::path kExamples = fs::path(__FILE__).parent_path() / "../../../examples";

// examples/provider.py on a free port; stopped when the object goes.
class ExampleProvider {
 public:
  // Sends the child's stdout into a pipe and discards its stderr. If the pipe or the spawn fails,
  // pid_ ends up -1 and url_ ends up empty, which the test reports.
  ExampleProvider() {
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string script = (kExamples / "provider.py").string();
    std::vector<std::string> args = {"python3", script, "--port", "0"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // On failure the child id is not relied on, so it is reset to keep the destructor from
    // signalling anything.
    if (rc != 0) pid_ = -1;
    url_ = readReadyLine(out[0]);
    ::close(out[0]);
  }
  // SIGTERM, then waitpid to reap the child so it does not outlive the test.
  ~ExampleProvider() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // "http://127.0.0.1:<port>/", or empty when it did not start.
  const std::string& url() const { return url_; }

 private:
  static std::string readReadyLine(int fd) {
    std::string line;
    const std::string prefix = "listening on ";
    while (!line.ends_with('\n')) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 10000) <= 0) return "";
      char c;
      if (::read(fd, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line.starts_with(prefix) ? line.substr(prefix.size()) : "";
  }

  pid_t pid_ = -1;
  std::string url_;
};

// Loads the shipped config, points its only provider at the spawned one, builds the served tree
// and checks reads, a write round trip, a rejected write, a listing and the static entries.
TEST(BuildTest, ShippedExampleAnswersThroughItsProvider) {
  ExampleProvider provider;
  ASSERT_FALSE(provider.url().empty()) << "python3 examples/provider.py did not start";

  auto config = LoadConfig((kExamples / "orvane.json").string());
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_TRUE(config->validateAgents());
  TempDir dir;
  config->SkillsRoot = dir.at("skills");
  ASSERT_EQ(config->Providers.size(), 1u);
  // The size check above makes sure this override reaches the config's one provider.
  config->Providers[0].URL = provider.url();
  auto built = config->BuildFS();
  ASSERT_TRUE(built) << built.error().message();
  core::FileSystem& served = **built;
  const auto ctx = core::Context::background();

  std::set<std::string> kinds;
  for (const auto& e : served.Snapshot()) kinds.insert(e.Kind);
  EXPECT_EQ(kinds, (std::set<std::string>{"blob", "dir", "link", "api", "stream", "dynamic_dir"}));

  auto user = served.Read(ctx, "/crm/users/1", {});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(boost::json::parse(*user).at("name"), "Ada Lovelace");

  auto written = served.Write(ctx, "/crm/users/2", R"({"email": "g@example.com"})", {});
  ASSERT_TRUE(written) << written.error().message();
  user = served.Read(ctx, "/crm/users/2", {});
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(boost::json::parse(*user).at("email"), "g@example.com");

  // A body that is not JSON is rejected, and the error names the expected schema.
  auto refused = served.Write(ctx, "/crm/users/2", "name=x", {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Expected schema"), std::string::npos);

  auto teams = served.Readdir("/crm/teams", {});
  ASSERT_TRUE(teams) << teams.error().message();
  std::vector<std::string> names;
  for (const auto& e : *teams) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"AGENTS.md", "research", "sales", "support"}));

  auto motd = served.Read(ctx, "/motd", {});
  ASSERT_TRUE(motd);
  EXPECT_TRUE(motd->starts_with("Welcome, ")) << *motd;
  EXPECT_EQ(served.Stat("/SKILL.md", {}).has_value(), true);
}

}  // namespace
}  // namespace orvane::cmd
