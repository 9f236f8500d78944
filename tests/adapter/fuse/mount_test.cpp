// Mounting, attributes, listings and inode numbers through a real mount.
#include <dirent.h>
#include <sys/mount.h>

#include <cstring>
#include <map>
#include <set>

#include "tests/adapter/fuse/mount_fixture.hpp"

namespace orvane::fuse::testing {
namespace {

// Adds nothing to the fixture; it only names the suite.
class MountTest : public MountFixture {};

// Collects the names in a directory, including . and .., or returns an empty set when the
// directory cannot be opened.
std::set<std::string> listNames(const std::string& path) {
  std::set<std::string> names;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  return names;
}

TEST_F(MountTest, AttributesOfEachKind) {
  blob("/motd", "hello", 0640);
  node("/docs", core::KindDir, 0750);
  node("/api", core::KindAPI, 0666);
  core::MountEntry link;
  link.Kind = core::KindLink;
  link.Mode = 0777;
  link.LinkPath = "motd";  // the kernel reads absolute targets from the host root
  put("/latest", link);
  blob("/deep/er/file", "x");
  mount();

  struct Case {
    const char* path;
    mode_t mode;
    off_t size;
  } cases[] = {
      {"", S_IFDIR | 0555, 0},  // the root, writable server or not
      {"/motd", S_IFREG | 0640, 5},
      {"/docs", S_IFDIR | 0750, 0},
      {"/api", S_IFREG | 0666, 1 << 20},  // before it was ever read
      {"/latest", S_IFLNK | 0777, 4},
      {"/deep", S_IFDIR | 0555, 0},  // implied by a deeper mount
      {"/sys/metrics", S_IFREG | 0444, -1},
  };
  // A size of -1 means the size is not checked. The link's size of 4 is the length of its target
  // "motd".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    ASSERT_EQ(::lstat(at(c.path).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, c.mode);
    if (c.size >= 0) {
      EXPECT_EQ(st.st_size, c.size);
    }
  }
  // readFile follows the relative target motd to /motd.
  EXPECT_EQ(readFile(at("/latest")), "hello") << "the kernel follows the link";
  EXPECT_EQ(readFile(at("/deep/er/file")), "x");
  EXPECT_NE(readFile(at("/sys/metrics")).find("orvane_"), std::string::npos);

  struct stat missing {};
  EXPECT_EQ(errnoOf(::stat(at("/nothing").c_str(), &missing)), ENOENT);
}

TEST_F(MountTest, ListingsShowKindsAndModes) {
  blob("/a", "1");
  node("/d", core::KindDir);
  core::MountEntry link;
  link.Kind = core::KindLink;
  link.LinkPath = "a";
  put("/l", link);
  mount();
  // skills and sys appear even though the test mounted neither.
  EXPECT_EQ(listNames(at("")), (std::set<std::string>{".", "..", "a", "d", "l", "skills", "sys"}));

  DIR* d = ::opendir(at("").c_str());
  ASSERT_NE(d, nullptr);
  std::map<std::string, unsigned char> types;
  while (dirent* e = ::readdir(d)) types[e->d_name] = e->d_type;
  ::closedir(d);
  EXPECT_EQ(types["a"], DT_REG);
  EXPECT_EQ(types["d"], DT_DIR);
  EXPECT_EQ(types["l"], DT_LNK);
  EXPECT_EQ(listNames(at("/sys")), (std::set<std::string>{".", "..", "metrics"}));

  // opendir on a blob fails with ENOTDIR.
  DIR* notDir = ::opendir(at("/a").c_str());
  EXPECT_EQ(notDir, nullptr);
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(MountTest, InodeNumbersAreStableUntilTheNodeIsReplaced) {
  blob("/f", "1");
  // With the cache timeout at 0, both stats ask the server and must get the same number.
  mount({}, 0);  // no caching: every stat asks the server
  struct stat first {
  }, second{}, third{};
  ASSERT_EQ(::stat(at("/f").c_str(), &first), 0);
  ASSERT_EQ(::stat(at("/f").c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);

  ASSERT_TRUE(fs->Unmount("/f"));
  blob("/f", "2");
  // Once the node is removed and mounted again, the server hands out a new number. eventually
  // allows time for the change to reach the kernel.
  ASSERT_TRUE(eventually(
      [&] { return ::stat(at("/f").c_str(), &third) == 0 && third.st_ino != first.st_ino; }));
}

TEST_F(MountTest, TheKernelsForgetsKeepTheTableSmall) {
  node("/many", core::KindDir);
  for (int i = 0; i < 200; ++i) blob("/many/f" + std::to_string(i), "x");
  mount();
  // Each stat makes the kernel look up one name, and the server keeps an inode number for it.
  for (int i = 0; i < 200; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(at("/many/f" + std::to_string(i)).c_str(), &st), 0);
  }
  EXPECT_GE(server->inodeCount(), 200u);
  // Removing the nodes drops the kernel's entries, and with them its inodes.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(fs->Unmount("/many/f" + std::to_string(i)));
  // Only a small remainder of numbers may stay held once the kernel forgets the removed entries.
  EXPECT_TRUE(eventually([&] { return server->inodeCount() < 10; }))
      << server->inodeCount() << " inodes still held";
}

TEST_F(MountTest, MountPointProblems) {
  struct Case {
    const char* name;
    std::string mountPoint;
    const char* want;
  } cases[] = {
      {"missing", dir + "/missing", "No such file or directory"},
      {"a file", "/dev/null", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is built directly rather than through mount(), so TearDown never tries to unmount
    // it.
    Server s(fs, c.mountPoint, {});
    auto mounted = s.Mount(core::Context::background());
    ASSERT_FALSE(mounted);
    EXPECT_NE(mounted.error().message().find(c.want), std::string::npos)
        << mounted.error().message();
  }

  mount();
  // A second server on a directory that is already mounted must fail without disturbing the first.
  Server second(fs, dir, {});
  auto mounted = second.Mount(core::Context::background());
  ASSERT_FALSE(mounted);
  EXPECT_NE(mounted.error().message().find("already mounted"), std::string::npos);
  EXPECT_TRUE(isMountRoot(dir)) << "the first mount is untouched";
}

TEST_F(MountTest, UnmountLeavesNothingMounted) {
  Server never(fs, dir, {});
  // Unmount on a server that never mounted succeeds.
  EXPECT_TRUE(never.Unmount(core::Context::background())) << "nothing mounted: nothing to do";

  blob("/f", "data");
  mount();
  ASSERT_TRUE(isMountRoot(dir));
  ASSERT_TRUE(server->Unmount(core::Context::background()));
  EXPECT_FALSE(isMountRoot(dir));
  // After unmounting, the host directory is empty again.
  EXPECT_FALSE(std::filesystem::exists(at("/f")));
  // Mounting again on the same directory works.
  ASSERT_TRUE(server->Mount(core::Context::background()));
  EXPECT_EQ(readFile(at("/f")), "data");
}

TEST_F(MountTest, UnmountIsBoundedWhileAFileStaysOpen) {
  blob("/f", "data");
  adapter::MountOptions opts;
  opts.ShutdownTimeout = 200ms;
  mount(opts);
  // The open file keeps the mount busy. Unmount gives up after the 200 ms ShutdownTimeout and
  // reports a deadline error, yet the mount is gone all the same.
  const int fd = ::open(at("/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto stopped = server->Unmount(core::Context::background());
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::isDeadlineExceeded(stopped.error()));
  EXPECT_FALSE(isMountRoot(dir));
  char buf[8];
  EXPECT_LT(::read(fd, buf, sizeof buf), 0) << "the connection was cut off";
  ::close(fd);
}

TEST_F(MountTest, ReadOnlyMount) {
  blob("/f", "data", 0666);
  node("/d", core::KindDir, 0777);
  adapter::MountOptions opts;
  opts.ReadOnly = true;
  mount(opts);
  // Reads work. Every write-side call gets EROFS, even a create in the 0777 directory, and the
  // data stays as it was.
  EXPECT_EQ(readFile(at("/f")), "data");
  EXPECT_EQ(errnoOf(::open(at("/f").c_str(), O_WRONLY)), EROFS);
  EXPECT_EQ(errnoOf(::mkdir(at("/d/new").c_str(), 0755)), EROFS);
  EXPECT_EQ(errnoOf(::unlink(at("/f").c_str())), EROFS);
  EXPECT_EQ(errnoOf(::open(at("/d/new").c_str(), O_WRONLY | O_CREAT, 0644)), EROFS);
  EXPECT_EQ(content("/f"), "data");
}

}  // namespace
}  // namespace orvane::fuse::testing
