// A real kernel mount of a filesystem for the tests, made in the test
// process itself; tests reach it with ordinary system calls and programs.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "adapter/fuse/server.hpp"
#include "core/filesystem.hpp"

namespace orvane::fuse::testing {

using namespace std::chrono_literals;

// Polls `probe` until it returns true, for at most `limit`.
template <typename Probe>
bool eventually(Probe probe, std::chrono::milliseconds limit = 10s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    if (probe()) return true;
  }
  return probe();
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs `command` with /bin/sh; its exit status.
inline int sh(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// errno of a failed call, 0 for success.
inline int errnoOf(int result) {
  return result < 0 ? errno : 0;
}

inline bool isMountRoot(const std::string& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE, &info) != 0) return false;
  return (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

class MountFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      GTEST_SKIP() << "/dev/fuse is missing or not usable: the FUSE mount tests cannot run here";
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-fuse-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    build(core::GlobalConfig{});
  }

  void TearDown() override {
    if (server) {
      EXPECT_TRUE(server->Unmount(core::Context::background()));
    }
    server.reset();
    if (!dir.empty()) ::rmdir(dir.c_str());
  }

  void build(const core::GlobalConfig& cfg) { fs = core::NewFS(cfg); }

  // Caches are trusted for an hour unless a test says otherwise, so that
  // only the front end's notifications can explain fresh answers.
  void mount(adapter::MountOptions opts = {}, double cacheTimeout = 3600) {
    server = std::make_unique<Server>(fs, dir, opts);
    server->setCacheTimeout(cacheTimeout);
    auto mounted = server->Mount(core::Context::background());
    ASSERT_TRUE(mounted) << mounted.error().message();
  }

  // The host path of virtual path `path`.
  std::string at(const std::string& path) const { return dir + path; }

  void put(const std::string& path, core::MountEntry entry) {
    auto ok = fs->Mount(path, std::move(entry));
    ASSERT_TRUE(ok) << path << ": " << ok.error().message();
  }
  void blob(const std::string& path, const std::string& data, uint32_t mode = 0644) {
    core::MountEntry e;
    e.Kind = core::KindBlob;
    e.Mode = mode;
    e.BlobData = data;
    put(path, e);
  }
  void node(const std::string& path, std::string_view kind, uint32_t mode = 0755) {
    core::MountEntry e;
    e.Kind = kind;
    e.Mode = mode;
    put(path, e);
  }
  std::string content(const std::string& path) {
    auto data = fs->Read(core::Context::background(), path, core::CallerIdentity{});
    return data ? *data : "<" + data.error().message() + ">";
  }
  bool exists(const std::string& path) {
    return fs->Stat(path, core::CallerIdentity{}).has_value();
  }

  std::string dir;
  std::shared_ptr<core::FileSystem> fs;
  std::unique_ptr<Server> server;
};

}  // namespace orvane::fuse::testing
