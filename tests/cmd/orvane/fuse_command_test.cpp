// The `fuse` command as operators run it: the built binary mounting a
// configuration, reloading it on SIGHUP, unmounting on SIGTERM, and
// recovering the mount point of a server that was killed.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <chrono>
#include <thread>

#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd::testing {
namespace {

using namespace std::chrono_literals;

// Polls `probe` every 20ms until it returns true or `limit` (15s by default) has passed, then
// tries it once more after the loop, so a condition that turns true during the last sleep still
// counts.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 15s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (probe()) return true;
  }
  return probe();
}

bool isMountRoot(const std::string& path) {
  struct statx info {};
  // A failed statx reads as not a mount root, so a check for an unmounted point also passes when
  // the path cannot be examined at all.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &info) != 0) return false;
  return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

class FuseCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Where the FUSE device cannot be opened for reading and writing, tests are skipped rather
    // than failed, and GTEST_SKIP in SetUp keeps the test body from running.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing or not usable: the fuse command cannot mount here";
    }
    fs::create_directories(mnt);
    writeConfig("hello");
  }
  // Runs even after a failed assertion. A server still tracked in `pid` is killed and reaped, then
  // the mount point is lazily detached, which works even while files under it are busy. The result
  // is ignored because the point is often no longer mounted.
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      waitExit(pid);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
  }

  // The motd text is pasted into the JSON without escaping, so callers pass plain words. /motd is
  // a writable blob and /work a directory anyone may write, which the write and copy tests need.
  void writeConfig(const std::string& motd) {
    writeFile(config,
              R"({"skillsRoot": ")" + dir.at("skills") +
                  R"(", "mounts": [{"path": "/motd", "kind": "blob", "data": ")" + motd +
                  R"(", "mode": "0666"}, {"path": "/work", "kind": "dir", "mode": "0777"}]})");
  }

  pid_t start(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"fuse", "-config", config, "-mountpoint", mnt};
    // Extra flags go after the mount point.
    args.insert(args.end(), extra.begin(), extra.end());
    return startOrvane(dir, std::move(args));
  }
  std::string log() const { return readFile(dir.at("stderr")); }
  // Readiness is read from the server's log: each call rereads the whole stderr file and looks for
  // the mount record.
  bool mounted() const { return log().find(R"("msg":"fuse mounted")") != std::string::npos; }
  void startAndWait(std::vector<std::string> extra = {}) {
    // The pid is stored before waiting so TearDown kills the server even when the wait fails. An
    // ASSERT inside this helper returns only from the helper, not from the calling test.
    pid = start(std::move(extra));
    ASSERT_TRUE(eventually([&] { return mounted(); })) << log();
  }
  int stop(int sig = SIGTERM) {
    ::kill(pid, sig);
    const int status = waitExit(pid);
    // Cleared after reaping so TearDown does not signal a pid that may already belong to another
    // process. A server killed by a signal reports 128 plus the signal number, as the SIGKILL test
    // expects.
    pid = -1;
    return status;
  }

  TempDir dir;
  // Members are built in declaration order, so `dir` exists before these paths are taken from it.
  std::string mnt = dir.at("mnt");
  std::string config = dir.at("orvane.json");
  pid_t pid = -1;
};

TEST_F(FuseCommandTest, ServesTheTreeAndUnmountsOnSigterm) {
  startAndWait();
  EXPECT_NE(log().find("DEBUG: mount succeeded, waiting for signal"), std::string::npos);
  EXPECT_NE(log().find(R"("path":")" + mnt + "\""), std::string::npos);
  // The blob serves the data from the configuration, and /work accepts a new file that reads back
  // unchanged.
  EXPECT_EQ(readFile(mnt + "/motd"), "hello");
  writeFile(mnt + "/work/note", "written through the mount");
  EXPECT_EQ(readFile(mnt + "/work/note"), "written through the mount");

  EXPECT_EQ(stop(), 0) << log();
  EXPECT_NE(log().find(R"("msg":"shutting down")"), std::string::npos);
  EXPECT_FALSE(isMountRoot(mnt));
}

TEST_F(FuseCommandTest, ReloadsOnSighup) {
  startAndWait();
  EXPECT_EQ(readFile(mnt + "/motd"), "hello");
  writeConfig("changed");
  ::kill(pid, SIGHUP);
  // The reload happens in the server some time after the signal, so the new content is polled for
  // rather than read once.
  EXPECT_TRUE(eventually([&] { return readFile(mnt + "/motd") == "changed"; })) << log();
  EXPECT_NE(log().find(R"("msg":"config reloaded")"), std::string::npos);
  EXPECT_EQ(stop(), 0) << log();
}

TEST_F(FuseCommandTest, ReadOnlyFlag) {
  startAndWait({"-readonly"});
  EXPECT_EQ(readFile(mnt + "/motd"), "hello");
  // The blob's mode 0666 would allow writing, so the refusal comes from -readonly. errno is
  // checked right after the failed open, before anything else can change it.
  EXPECT_LT(::open((mnt + "/motd").c_str(), O_WRONLY), 0);
  EXPECT_EQ(errno, EROFS);
  EXPECT_EQ(stop(), 0);
}

TEST_F(FuseCommandTest, BadMountPointsAndFlags) {
  // A mount point that does not exist makes the command exit with 1 and log a `mount` record
  // carrying the system's error text.
  auto missing = runOrvane({"fuse", "-config", config, "-mountpoint", dir.at("none")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find(R"("msg":"mount")"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("No such file or directory"), std::string::npos) << missing.err;

  auto flag = runOrvane({"fuse", "-no-such-flag"});
  // An unknown flag exits with 2 and prints the flag help, recognised here by one flag's
  // description.
  EXPECT_EQ(flag.status, 2);
  EXPECT_NE(flag.err.find("Trace every kernel request"), std::string::npos) << flag.err;

  // A mount point already in use is left alone.
  startAndWait();
  // A second server on a busy mount point exits with 1, and the first one keeps serving.
  auto second = runOrvane({"fuse", "-config", config, "-mountpoint", mnt});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already mounted"), std::string::npos) << second.err;
  EXPECT_EQ(readFile(mnt + "/motd"), "hello");
  EXPECT_EQ(stop(), 0);
}

TEST_F(FuseCommandTest, DetachesWithAPidFile) {
  const std::string pidfile = dir.at("orvane.pid");
  RunOptions options;
  options.program = std::getenv("ORVANE_BIN");  // the child is started by this path
  auto parent = runOrvane({"fuse", "-daemon", "-pidfile", pidfile, "-config", config, "-mountpoint",
                           mnt, "-log-file", dir.at("daemon.log")},
                          options);
  ASSERT_EQ(parent.status, 0) << parent.err;
  ASSERT_TRUE(parent.out.starts_with("daemon started pid=")) << parent.out;
  // The pid is parsed from the text after the fixed prefix and kept in `pid`, so TearDown kills
  // the daemon if a later check fails.
  pid = std::stoi(parent.out.substr(std::string("daemon started pid=").size()));
  EXPECT_EQ(readFile(pidfile), std::to_string(pid) + "\n");
  EXPECT_TRUE(eventually([&] { return readFile(mnt + "/motd") == "hello"; }));
  // Not our child: wait for the mount point, not for an exit status.
  ::kill(pid, SIGTERM);
  // Signal 0 only tests whether the pid can still be signalled. The wait ends once the mount is
  // gone and the process no longer exists.
  EXPECT_TRUE(eventually([&] { return !isMountRoot(mnt) && ::kill(pid, 0) != 0; }));
  pid = -1;
}

TEST_F(FuseCommandTest, TheNextStartRecoversTheMountOfAKilledServer) {
  startAndWait();
  // After SIGKILL the server cannot unmount: the kernel keeps a FUSE mount with no server behind
  // it, and statfs on it fails with ENOTCONN.
  EXPECT_EQ(stop(SIGKILL), 128 + SIGKILL);
  struct statfs st {};
  EXPECT_NE(::statfs(mnt.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOTCONN) << "the dead server's mount is still there";

  // Starting again on the same point must clear that dead mount and serve anew.
  startAndWait();
  EXPECT_EQ(readFile(mnt + "/motd"), "hello");
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(isMountRoot(mnt));
}

TEST_F(FuseCommandTest, SigtermDuringACopyUnmountsAtOnceAndEndsAfterIt) {
  // The copy reads from a pipe that the test feeds, so it is still going
  // when the server is told to stop.
  const std::string fifo = dir.at("fifo");
  // The FIFO lets the test decide when the copy receives its data.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  startAndWait();
  const pid_t copier = ::fork();
  if (copier == 0) {
    ::execl("/bin/sh", "sh", "-c", ("cat " + fifo + " > " + mnt + "/work/big").c_str(), nullptr);
    ::_exit(127);
  }
  // Opening a FIFO for writing blocks until a reader opens it, so this returns once the copier's
  // cat has started.
  const int feed = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  // 256 << 10 is 262144 bytes, 256 KiB. A blocking pipe write returns only after all of it is
  // accepted, so the copy is under way before SIGTERM.
  const std::string piece(256 << 10, 'x');
  ASSERT_EQ(::write(feed, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));

  ::kill(pid, SIGTERM);
  // The mount point must stop being a mount root while the copier still holds its file open.
  EXPECT_TRUE(eventually([&] { return !isMountRoot(mnt); })) << "unmounted while the copy runs";
  // The second piece still goes through, so the copy keeps running into the detached mount.
  ASSERT_EQ(::write(feed, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  ::close(feed);
  EXPECT_EQ(waitExit(copier), 0) << "the copy finishes into the detached mount";
  // The server then exits with 0 once the copy has ended.
  EXPECT_EQ(waitExit(pid), 0) << log();
  pid = -1;
}

}  // namespace
}  // namespace orvane::cmd::testing
