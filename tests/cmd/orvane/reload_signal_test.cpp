// Reloading on hang-up signals, sent to this very process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "cmd/orvane/config.hpp"
#include "cmd/orvane/reload_unix.hpp"
#include "core/log.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::writeFile;

// Generous bound of waits that should end at once.
constexpr auto kPrompt = 10s;

// Collects the records of the process logger while alive.
class LogCapture {
 public:
  LogCapture() {
    core::setDefaultLogger(
        std::make_shared<core::Logger>(core::LogLevel::Debug, [this](std::string_view record) {
          std::lock_guard lock(mu_);
          records_.push_back(boost::json::parse(record).as_object());
          changed_.notify_all();
        }));
  }
  // The default logger is cleared because its callback points at this object, which is about to be
  // destroyed.
  ~LogCapture() { core::setDefaultLogger(nullptr); }

  // Waits until `count` records have arrived; returns them.
  std::vector<boost::json::object> waitFor(size_t count) {
    std::unique_lock lock(mu_);
    // Gives up after kPrompt even if fewer records have come. The returned copy may then be short,
    // which callers check by its size.
    changed_.wait_for(lock, kPrompt, [&] { return records_.size() >= count; });
    return records_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<boost::json::object> records_;  // guarded by mu_
};

void sendHangup() {
  // The signal goes to this very process, where the running reloader handles it.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
}

TEST(ReloadSignalTest, HangupRunsReloadAndLogsItsOutcome) {
  LogCapture logs;
  std::atomic<int> calls{0};
  // The first reload succeeds and every later one fails with the same message.
  auto reloader = hangupReloader::start([&]() -> core::Status {
    if (calls.fetch_add(1) == 0) return {};
    return core::fail("load config: boom");
  });
  ASSERT_TRUE(reloader) << reloader.error().message();

  sendHangup();
  auto records = logs.waitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("level"), "INFO");
  EXPECT_EQ(records[0].at("msg"), "config reloaded");
  EXPECT_EQ(records[0].size(), 3u);  // time, level, msg

  sendHangup();
  records = logs.waitFor(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("level"), "ERROR");
  EXPECT_EQ(records[1].at("msg"), "reload");
  // The failure is logged at ERROR, with the reload's message in `err`.
  EXPECT_EQ(records[1].at("err"), "load config: boom");
  EXPECT_EQ(calls.load(), 2);
}

TEST(ReloadSignalTest, HangupsDuringAReloadAreHeldAsOne) {
  LogCapture logs;
  std::latch firstStarted(1);
  std::latch releaseFirst(1);
  std::atomic<int> calls{0};
  auto reloader = hangupReloader::start([&]() -> core::Status {
    if (calls.fetch_add(1) == 0) {
      firstStarted.count_down();
      // The first reload blocks here until the test has sent more hang-ups.
      releaseFirst.wait();
    }
    return {};
  });
  ASSERT_TRUE(reloader);

  sendHangup();
  firstStarted.wait();
  // Five hang-ups arrive while one reload is still running.
  for (int i = 0; i < 5; ++i) sendHangup();
  releaseFirst.count_down();
  logs.waitFor(2);
  // They produce exactly one more reload, not five.
  EXPECT_EQ(calls.load(), 2);
  // Nothing more is queued: a third reload would follow the second at once.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 2);
}

TEST(ReloadSignalTest, OnlyOneReloaderAtATime) {
  auto first = hangupReloader::start([] { return core::Status{}; });
  ASSERT_TRUE(first);
  auto second = hangupReloader::start([] { return core::Status{}; });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a hang-up reloader is already running");
  // reset on the held value ends the first reloader; only after that may another one start.
  first->reset();
  auto third = hangupReloader::start([] { return core::Status{}; });
  EXPECT_TRUE(third);
}

TEST(ReloadSignalTest, HangupAppliesTheEditedFile) {
  LogCapture logs;
  TempDir dir;
  const std::string path = dir.at("orvane.json");
  writeFile(path, R"({"mounts": [{"path": "/a", "kind": "blob", "data": "one"}]})");
  auto config = LoadConfig(path);
  ASSERT_TRUE(config);
  auto fs = config->BuildFS();
  ASSERT_TRUE(fs);
  std::shared_ptr<core::FileSystem> served = *fs;

  // The lambda owns copies of the path and the pointer, so each reload changes the very filesystem
  // the test reads.
  auto reloader = hangupReloader::start([path, served]() -> core::Status {
    auto next = LoadConfig(path);
    if (!next) return core::fail(next.error());
    // The edited file is loaded and applied to the served filesystem; a load error becomes the
    // reload's failure.
    return next->Reload(*served);
  });
  ASSERT_TRUE(reloader);

  writeFile(path, R"({"mounts": [{"path": "/a", "kind": "blob", "data": "two"},
                                  {"path": "/b", "kind": "dir"}]})");
  sendHangup();
  auto records = logs.waitFor(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("msg"), "config reloaded");
  auto data = served->Read(core::Context::background(), "/a", {});
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "two");
  // The reload both changed an existing mount and added a new one.
  EXPECT_TRUE(served->Stat("/b", {}));

  writeFile(path, R"({"mounts": [{"path": "/a", "kind": "nope"}]})");
  sendHangup();
  records = logs.waitFor(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].at("msg"), "reload");
  EXPECT_EQ(records[1].at("err"), R"(mount /a: unknown kind "nope")");
  EXPECT_TRUE(served->Stat("/b", {}));  // the failed reload changed nothing
}

bool singleThreaded() {
  // Each thread of this process has an entry under /proc/self/task. An unreadable directory counts
  // as not single-threaded, which skips the test.
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  int count = 0;
  while (const dirent* e = ::readdir(tasks)) {
    // Skips the `.` and `..` entries.
    if (e->d_name[0] != '.') ++count;
  }
  ::closedir(tasks);
  return count == 1;
}

// Runs `body` in a child process and returns its wait status.
template <typename Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child swaps in a discarding Error-level logger in place of whatever the parent had
    // installed.
    core::setDefaultLogger(
        std::make_shared<core::Logger>(core::LogLevel::Error, [](std::string_view) {}));
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(ReloadSignalTest, ServerProcessReloadsOnlyWithAConfigFile) {
  if (!singleThreaded()) GTEST_SKIP() << "fork needs a single-threaded test process";

  // Without a configuration file nothing is installed: the signal's default
  // action ends the process.
  int status = inChild([] {
    // An empty configuration path installs no handler.
    setupConfigReload("", [] { return core::Status{}; });
    ::kill(::getpid(), SIGHUP);
    ::sleep(10);
    ::_exit(3);
  });
  // Had the signal been caught, the child would have slept and then exited with 3.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGHUP);

  int reloaded[2];
  ASSERT_EQ(::pipe(reloaded), 0);
  status = inChild([&] {
    ::close(reloaded[0]);
    setupConfigReload("orvane.json", [&] {
      // The reload callback reports through the pipe and exits the child with 0 at once.
      if (::write(reloaded[1], "r", 1) == 1) ::_exit(0);
      return core::Status{};
    });
    ::kill(::getpid(), SIGHUP);
    ::sleep(10);
    ::_exit(3);
  });
  ::close(reloaded[1]);
  // Exit status 0 together with the byte in the pipe shows that the callback ran.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char byte = 0;
  EXPECT_EQ(::read(reloaded[0], &byte, 1), 1);
  ::close(reloaded[0]);
}

}  // namespace
}  // namespace orvane::cmd
