// Reading, writing, creating, renaming and removing through a real mount,
// with shell tools and plain system calls.
#include <sys/xattr.h>

#include <cstring>
#include <random>

#include "core/posix_error.hpp"
#include "tests/adapter/fuse/mount_fixture.hpp"

namespace orvane::fuse::testing {
namespace {

// Every test works under /work, a 0777 directory node, so that names can be created through the
// mount. The umask of 022 set here is what the expected modes in later tests assume.
class FileOpsTest : public MountFixture {
 protected:
  void SetUp() override {
    MountFixture::SetUp();
    // The base SetUp skips before building fs when /dev/fuse is unusable, so node() must not run
    // in that case.
    if (IsSkipped()) return;
    ::umask(022);
    node("/work", core::KindDir, 0777);
  }

  // `size` bytes of random data in a host file outside the mount.
  std::string randomFile(std::size_t size) {
    // The file sits beside the mount directory rather than inside it, so cp and cmp read it from
    // the host filesystem.
    std::string path = dir + ".src";
    // A fixed seed gives the same bytes on every run.
    std::mt19937 gen(42);
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }
};

TEST_F(FileOpsTest, ShellToolsKeepContentIntact) {
  blob("/work/old", "a much longer old content\n", 0666);
  mount();
  const std::string w = at("/work");
  // content reads the file back from the core, and readFile reads it through the kernel. Both must
  // agree.
  ASSERT_EQ(sh("echo hello > " + w + "/greeting"), 0);
  EXPECT_EQ(content("/work/greeting"), "hello\n");
  EXPECT_EQ(readFile(w + "/greeting"), "hello\n");

  // The new content is shorter than the old, so any leftover of the old content would show after
  // "short\n".
  ASSERT_EQ(sh("echo short > " + w + "/old"), 0) << "truncating an existing file";
  EXPECT_EQ(content("/work/old"), "short\n");

  // Copied in 128 KiB pieces by the kernel, written whole to the core.
  const std::string src = randomFile(5 << 20);
  // 5 << 20 bytes is 5 MiB, which the kernel sends as 40 pieces of 128 KiB.
  ASSERT_EQ(sh("cp " + src + " " + w + "/copy"), 0);
  EXPECT_EQ(sh("cmp " + src + " " + w + "/copy"), 0);
  ASSERT_EQ(sh("cp " + src + " " + w + "/old"), 0) << "onto an existing file";
  EXPECT_EQ(sh("cmp " + src + " " + w + "/old"), 0);
  EXPECT_EQ(content("/work/copy").size(), 5u << 20);
  std::filesystem::remove(src);

  ASSERT_EQ(sh("mkdir " + w + "/sub"), 0);
  // The target is relative, so the link in /work/sub resolves to /work/greeting.
  ASSERT_EQ(sh("ln -s ../greeting " + w + "/sub/link"), 0);
  EXPECT_EQ(readFile(w + "/sub/link"), "hello\n");
  ASSERT_EQ(sh("mv " + w + "/greeting " + w + "/sub/moved"), 0);
  EXPECT_FALSE(exists("/work/greeting"));
  EXPECT_EQ(content("/work/sub/moved"), "hello\n");
  EXPECT_EQ(readFile(w + "/sub/moved"), "hello\n");
  ASSERT_EQ(sh("rm " + w + "/sub/moved " + w + "/sub/link"), 0);
  ASSERT_EQ(sh("rmdir " + w + "/sub"), 0);
  EXPECT_FALSE(exists("/work/sub"));
  // ls -l stats every entry, so attributes must still answer after all the moves and removals.
  EXPECT_EQ(sh("ls -l " + w + " > /dev/null"), 0);
}

TEST_F(FileOpsTest, NewNodesTakeTheirModes) {
  mount();
  const int fd = ::open(at("/work/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ASSERT_EQ(::close(fd), 0);
  auto f = fs->Stat("/work/f", core::CallerIdentity{});
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Kind, core::KindBlob);
  // 0644 with a umask of 022 loses no bits, so the core must keep 0644.
  EXPECT_EQ(f->Mode, 0644u);
  EXPECT_EQ(content("/work/f"), "abc");

  ::umask(0);
  // With a umask of 0, mkdir asks for mode 0 exactly.
  ASSERT_EQ(::mkdir(at("/work/d").c_str(), 0), 0);
  struct stat st {};
  ASSERT_EQ(::stat(at("/work/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFDIR | 0444u) << "mode 0 takes the mount default";

  ASSERT_EQ(::symlink("/some/target", at("/work/l").c_str()), 0);
  ASSERT_EQ(::lstat(at("/work/l").c_str(), &st), 0);
  // A symlink reports 0777 whatever mode it was created with.
  EXPECT_EQ(st.st_mode, S_IFLNK | 0777u);
  char target[64] = {};
  // 12 is the length of "/some/target". readlink adds no terminator; the zeroed buffer supplies
  // it.
  ASSERT_EQ(::readlink(at("/work/l").c_str(), target, sizeof target - 1), 12);
  EXPECT_STREQ(target, "/some/target");
}

TEST_F(FileOpsTest, Errnos) {
  blob("/work/f", "content", 0666);
  // /work/full gets a child only so that rmdir finds it not empty.
  blob("/work/full/child", "x");
  // The API node's truncate to 0 succeeds, while truncating the blob /work/f fails.
  node("/work/api", core::KindAPI, 0666);
  // A directory with a child, which rename refuses with EXDEV; it must still be in place
  // afterwards.
  node("/work/dir", core::KindDir, 0777);
  blob("/work/dir/inside", "x");
  mount();
  const std::string w = at("/work");
  struct Case {
    const char* name;
    std::function<int()> call;
    int want;
  } cases[] = {
      {"open the root for writing", [&] { return errnoOf(::open(dir.c_str(), O_WRONLY)); }, EISDIR},
      {"create for reading only",
       [&] { return errnoOf(::open((w + "/ro").c_str(), O_RDONLY | O_CREAT, 0644)); }, EINVAL},
      {"truncate a blob", [&] { return errnoOf(::truncate((w + "/f").c_str(), 2)); }, EOPNOTSUPP},
      {"truncate an api file", [&] { return errnoOf(::truncate((w + "/api").c_str(), 0)); }, 0},
      {"mkdir over a file", [&] { return errnoOf(::mkdir((w + "/f").c_str(), 0755)); }, EEXIST},
      {"rmdir with children", [&] { return errnoOf(::rmdir((w + "/full").c_str())); }, ENOTEMPTY},
      {"unlink a missing name", [&] { return errnoOf(::unlink((w + "/none").c_str())); }, ENOENT},
      {"name too long",
       [&] { return errnoOf(::open((w + "/" + std::string(256, 'n')).c_str(), O_RDONLY)); },
       ENAMETOOLONG},
      {"remove the metrics", [&] { return errnoOf(::unlink(at("/sys/metrics").c_str())); }, EACCES},
      {"a parameter segment", [&] { return errnoOf(::mkdir((w + "/:id").c_str(), 0755)); }, EINVAL},
      {"move a directory with children",
       [&] { return errnoOf(::rename((w + "/dir").c_str(), (w + "/moved").c_str())); }, EXDEV},
      {"no extended attributes",
       [&] {
         // getxattr returns ssize_t. The cast fits errnoOf's int parameter, and -1 stays negative.
         return errnoOf(static_cast<int>(::getxattr((w + "/f").c_str(), "user.x", nullptr, 0)));
       },
       EOPNOTSUPP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // The failed create, truncate and rename must have changed nothing.
  EXPECT_FALSE(exists("/work/ro")) << "a failed create leaves nothing behind";
  EXPECT_EQ(content("/work/f"), "content");
  EXPECT_TRUE(exists("/work/dir/inside"));
}

TEST_F(FileOpsTest, PiecesAtOffsetsMakeOneFile) {
  mount();
  const int fd = ::open(at("/work/f").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // The writes arrive out of order ("world" at 6 before "hello " at 0), so the file must be
  // assembled by offset.
  ASSERT_EQ(::pwrite(fd, "world", 5, 6), 5);
  ASSERT_EQ(::pwrite(fd, "hello ", 6, 0), 6);
  // Offsets 11 to 13 were never written.
  ASSERT_EQ(::pwrite(fd, "!", 1, 14), 1);  // leaves a hole of three zero bytes
  char back[32] = {};
  // 15 bytes is offset 14 plus one byte.
  EXPECT_EQ(::pread(fd, back, sizeof back, 0), 15) << "the open reads its own writes";
  EXPECT_EQ(std::string(back, 15), std::string("hello world\0\0\0!", 15));
  // fsync pushes the whole file to the core before close, so content sees it already.
  ASSERT_EQ(::fsync(fd), 0);
  EXPECT_EQ(content("/work/f"), std::string("hello world\0\0\0!", 15));
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(readFile(at("/work/f")), std::string("hello world\0\0\0!", 15));
}

TEST_F(FileOpsTest, OneOpenReadsOneVersion) {
  std::string big(1 << 20, 'a');
  blob("/work/f", big, 0666);
  mount();
  // O_DIRECT keeps the page cache out of the way, so the later reads go to the server.
  const int fd = ::open(at("/work/f").c_str(), O_RDONLY | O_DIRECT);
  ASSERT_GE(fd, 0);
  std::string got(64 << 10, '\0');
  ASSERT_EQ(::read(fd, got.data(), got.size()), static_cast<ssize_t>(got.size()));
  // The core's copy becomes all "b" between two reads of the same open.
  ASSERT_TRUE(fs->Write(core::Context::background(), "/work/f", std::string(1 << 20, 'b'),
                        core::CallerIdentity{}));
  std::string rest(1 << 20, '\0');
  ssize_t n = 0, total = 0;
  while ((n = ::read(fd, rest.data() + total, rest.size() - total)) > 0) total += n;
  ::close(fd);
  // 1 MiB minus the 64 KiB already read. The rest must come from the old, all-"a" version.
  EXPECT_EQ(total, (1 << 20) - (64 << 10));
  EXPECT_EQ(rest.find('b'), std::string::npos) << "no piece of the new version";
}

TEST_F(FileOpsTest, FailedWriteReachesClose) {
  core::GlobalConfig cfg;
  cfg.MaxTotalBlobBytes = 1 << 20;
  // build replaces fs, so the /work made in SetUp is gone and has to be made again.
  build(cfg);
  node("/work", core::KindDir, 0777);
  mount();
  const std::string piece(600 << 10, 'x');
  // The total limit is 1 MiB. The first 600 KiB file fits, but the second would bring the total to
  // 1200 KiB. Its write is accepted and ENOSPC only shows on close.
  for (const char* name : {"/work/one", "/work/two"}) {
    SCOPED_TRACE(name);
    const int fd = ::open(at(name).c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
    const int closed = errnoOf(::close(fd));
    EXPECT_EQ(closed, std::string_view(name) == "/work/one" ? 0 : ENOSPC);
  }
  // The refused second file does not disturb the first.
  EXPECT_EQ(content("/work/one").size(), piece.size());
}

TEST_F(FileOpsTest, StreamsAndBufferedMountsWritePerRequest) {
  core::MountEntry stream;
  stream.Kind = core::KindStream;
  stream.Mode = 0666;
  put("/work/events", stream);
  core::MountEntry buffered;
  buffered.Kind = core::KindBlob;
  buffered.Mode = 0666;
  buffered.BufferPolicy = core::WriteBufferPolicy{core::WriteBuffered, 0, {}, true};
  put("/work/log", buffered);
  mount();

  const int writer = ::open(at("/work/events").c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  // Each write becomes one chunk of the stream.
  ASSERT_EQ(::write(writer, "one ", 4), 4);
  ASSERT_EQ(::write(writer, "two", 3), 3);
  ::close(writer);
  // O_NONBLOCK means a read with nothing queued cannot hang the test.
  const int reader = ::open(at("/work/events").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  char buf[4] = {};
  ASSERT_EQ(::read(reader, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "one ");
  ASSERT_EQ(::read(reader, buf, 4), 3) << "the rest of the chunk comes next";
  EXPECT_EQ(std::string(buf, 3), "two");
  ::close(reader);

  // A newline flushes by the mount's policy, each flush one core write.
  const int log = ::open(at("/work/log").c_str(), O_WRONLY);
  ASSERT_GE(log, 0);
  ASSERT_EQ(::write(log, "line\n", 5), 5);
  // The newline makes the data reach the core before close.
  EXPECT_EQ(content("/work/log"), "line\n");
  ::close(log);
}

TEST_F(FileOpsTest, RenameReplacesAndKeepsTheOpenFile) {
  blob("/work/a", "from a", 0666);
  blob("/work/b", "from b", 0666);
  mount();
  const int fd = ::open(at("/work/a").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The rename replaces /work/b, and the open descriptor stays with the node now named /work/b.
  ASSERT_EQ(::rename(at("/work/a").c_str(), at("/work/b").c_str()), 0);
  EXPECT_FALSE(exists("/work/a"));
  EXPECT_EQ(content("/work/b"), "from a");
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0) << "the moved node keeps answering under its new name";
  // 6 is the length of "from a".
  EXPECT_EQ(st.st_size, 6);
  ::close(fd);
  EXPECT_EQ(readFile(at("/work/b")), "from a");
  blob("/work/c", "c", 0666);
  // RENAME_NOREPLACE refuses because /work/c exists.
  EXPECT_EQ(errnoOf(::renameat2(AT_FDCWD, at("/work/b").c_str(), AT_FDCWD, at("/work/c").c_str(),
                                RENAME_NOREPLACE)),
            EEXIST);
}

}  // namespace
}  // namespace orvane::fuse::testing
