// The pieces of the FUSE front end that need no kernel: errno and flag
// mapping, the inode table, the notices a change calls for, and the open
// file's handling of pieces, versions and streams.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "adapter/fuse/change_events.hpp"
#include "adapter/fuse/errno_map.hpp"
#include "adapter/fuse/file_handle.hpp"
#include "adapter/fuse/inode_table.hpp"
#include "adapter/fuse/notifier.hpp"
#include "core/posix_error.hpp"

namespace orvane::fuse {
namespace {

using namespace std::chrono_literals;
using core::Errno;

// Stale, Comm and IO all collapse to EIO; every other code has its own errno.
TEST(ErrnoMapTest, CoreCodesBecomeKernelErrnos) {
  struct Case {
    Errno code;
    int want;
  } cases[] = {
      {Errno::NoEntry, ENOENT}, {Errno::Access, EACCES},      {Errno::Exists, EEXIST},
      {Errno::Invalid, EINVAL}, {Errno::TimedOut, ETIMEDOUT}, {Errno::Busy, EBUSY},
      {Errno::Again, EAGAIN},   {Errno::NoSpace, ENOSPC},     {Errno::Pipe, EPIPE},
      {Errno::NotDir, ENOTDIR}, {Errno::IsDir, EISDIR},       {Errno::NoSys, ENOSYS},
      {Errno::Loop, ELOOP},     {Errno::Stale, EIO},          {Errno::Comm, EIO},
      {Errno::IO, EIO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(core::errnoName(c.code)));
    EXPECT_EQ(toErrno(core::posix(c.code, "read", "/x")), c.want);
  }
  // Found through wrapping; plain errors and success.
  auto wrapped = core::Error::wrap("mount /x", core::posix(Errno::NoSpace, "write", "/x"));
  EXPECT_EQ(toErrno(wrapped), ENOSPC);
  EXPECT_EQ(toErrno(core::Error("no code")), EIO);
  EXPECT_EQ(toErrno(core::Status{}), 0);
}

// openFlagsFromFUSE keeps the access mode, append and non-blocking, and drops O_TRUNC, O_CREAT and
// O_EXCL. An access mode of 3, with both bits set, maps to read only.
TEST(ErrnoMapTest, OpenFlags) {
  struct Case {
    const char* name;
    uint32_t flags;
    core::OpenFlags want;
  } cases[] = {
      {"read only", O_RDONLY, core::OpenRead},
      {"write only", O_WRONLY, core::OpenWrite},
      {"read and write", O_RDWR, core::OpenRead | core::OpenWrite},
      {"access mode 3", 3, core::OpenRead},
      {"append", O_WRONLY | O_APPEND, core::OpenWrite | core::OpenAppend},
      {"non-blocking", O_RDONLY | O_NONBLOCK, core::OpenRead | core::OpenNonBlock},
      {"others ignored", O_WRONLY | O_TRUNC | O_CREAT | O_EXCL, core::OpenWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(openFlagsFromFUSE(c.flags), c.want);
  }
}

// Each remember counts one kernel reference. /a remembered twice needs two forgets of 1 before its
// entry is gone.
TEST(InodeTableTest, NumbersFollowTheKernelsReferences) {
  inodeTable table;
  const uint64_t a = table.remember("/a");
  // Numbers start above kRoot, and the path / always maps to kRoot.
  EXPECT_GT(a, inodeTable::kRoot);
  EXPECT_EQ(table.remember("/a"), a);
  EXPECT_EQ(table.pathOf(a), "/a");
  EXPECT_EQ(table.inodeOf("/"), inodeTable::kRoot);

  table.forget(a, 1);
  EXPECT_EQ(table.inodeOf("/a"), a) << "one reference is left";
  table.forget(a, 1);
  EXPECT_EQ(table.size(), 0u);
  EXPECT_FALSE(table.pathOf(a));
  EXPECT_NE(table.remember("/a"), a) << "numbers are never reused";
}

TEST(InodeTableTest, DetachAndMove) {
  inodeTable table;
  const uint64_t a = table.remember("/a");
  // detach drops the name but keeps the number's path, so lookups by /a fail while pathOf(a) still
  // answers.
  table.detach("/a");
  EXPECT_FALSE(table.inodeOf("/a"));
  EXPECT_EQ(table.pathOf(a), "/a") << "the kernel may still ask about it";
  const uint64_t again = table.remember("/a");
  EXPECT_NE(again, a);

  // A rename onto /a: the moved number takes the name, the old one is detached.
  const uint64_t b = table.remember("/b");
  // move gives /a to b and takes /b away; the number that held /a before, again, becomes detached.
  table.move(b, "/a");
  EXPECT_EQ(table.inodeOf("/a"), b);
  EXPECT_FALSE(table.inodeOf("/b"));
  EXPECT_EQ(table.pathOf(b), "/a");
  // Forgetting the displaced number must not take /a away from b.
  table.forget(again, 1);
  EXPECT_EQ(table.inodeOf("/a"), b) << "forgetting the replaced number leaves the new one";
}

// Collects what a notifier sends.
class recordedNotices {
 public:
  // Appends each notice under the lock and wakes any waitFor.
  notifier::SendFunc sender() {
    return [this](const notice& n) {
      std::lock_guard lock(mu_);
      sent_.push_back(n);
      cv_.notify_all();
    };
  }
  // Waits up to 10 s for count notices, then returns everything received, so a shortfall shows as
  // a mismatch rather than a hang.
  std::vector<notice> waitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return sent_.size() >= count; });
    return sent_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<notice> sent_;
};

// The cases are built before the table exists. Entry notices with ino 0 get /a's number and Inode
// notices get /a/f's number further down.
TEST(ChangeEventsTest, NoticesForEachKindOfChange) {
  using K = notice::Kind;
  struct Case {
    const char* name;
    core::Event event;
    std::vector<notice> want;
  } cases[] = {
      {"create under a known directory", {"/a/b", core::EventCreate}, {{K::Entry, 0, "b"}}},
      {"create under an unknown directory", {"/x/b", core::EventCreate}, {}},
      {"create at the root", {"/top", core::EventCreate}, {{K::Entry, inodeTable::kRoot, "top"}}},
      {"write of a known file",
       {"/a/f", core::EventWrite},
       {{K::Inode, 1, ""}, {K::Entry, 0, "f"}}},
      {"write of an unknown file", {"/a/g", core::EventWrite}, {{K::Entry, 0, "g"}}},
      {"remove", {"/a/f", core::EventRemove}, {{K::Entry, 0, "f"}}},
      {"unknown kind", {"/a/f", static_cast<core::EventKind>(3)}, {}},
      {"path ending in a slash", {"/a/", core::EventCreate}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    inodeTable table;
    const uint64_t dir = table.remember("/a");
    const uint64_t file = table.remember("/a/f");
    recordedNotices recorded;
    {
      notifier out(
          recorded.sender(), [] {}, 16);
      handleEvent(c.event, table, out);
      // A marker after the case's notices shows that nothing more was sent.
      out.post(notice{K::Entry, 999, "end"});
      std::vector<notice> want = c.want;
      for (notice& n : want) {
        if (n.kind == K::Entry && n.ino == 0) n.ino = dir;
        if (n.kind == K::Inode) n.ino = file;
      }
      want.push_back(notice{K::Entry, 999, "end"});
      EXPECT_EQ(recorded.waitFor(want.size()), want);
    }
    // A remove also drops /a/f from the table; the other events keep its number.
    if (c.event.Kind == core::EventRemove) {
      EXPECT_FALSE(table.inodeOf("/a/f"));
    } else {
      EXPECT_EQ(table.inodeOf("/a/f"), file);
    }
  }
}

// The sender holds the notifier's thread on the first notice until release, so the other 19 posts
// pile up against a limit of 4. The sweep runs instead of the queue growing, and at most 5 notices
// get sent: the held one plus the 4 queued.
TEST(NotifierTest, OverflowSweepsInsteadOfGrowing) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, swept = false;
  std::vector<notice> sent;
  notifier out(
      [&](const notice& n) {
        std::unique_lock lock(mu);
        sent.push_back(n);
        cv.wait(lock, [&] { return release; });  // holds the thread on the first notice
      },
      [&] {
        std::lock_guard lock(mu);
        swept = true;
        cv.notify_all();
      },
      4);
  for (uint64_t i = 0; i < 20; ++i) out.post(notice{notice::Kind::Inode, i, {}});
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return swept; }));
    EXPECT_LE(sent.size(), 5u);
  }
}

// ---- Open files against a real filesystem.

class FileHandleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::GlobalConfig cfg;
    // A 1 MiB limit, so a write at offset 1 << 20 goes past it.
    cfg.MaxBlobSize = 1 << 20;
    fs = core::NewFS(cfg);
  }
  void blob(const std::string& path, const std::string& data, uint32_t mode = 0644) {
    core::MountEntry e;
    e.Kind = core::KindBlob;
    e.Mode = mode;
    e.BlobData = data;
    ASSERT_TRUE(fs->Mount(path, e));
  }
  // Opens through the core and wraps the core handle in a fileHandle. The write tests pass the
  // current content as base.
  std::unique_ptr<fileHandle> open(const std::string& path, core::OpenFlags flags, ioMode mode,
                                   std::optional<core::Bytes> base = std::nullopt) {
    auto handle = fs->Open(path, flags, core::CallerIdentity{});
    EXPECT_TRUE(handle);
    return std::make_unique<fileHandle>(*fs, *handle, path, 7, mode, std::move(base));
  }
  std::string content(const std::string& path) {
    return fs->Read(ctx, path, core::CallerIdentity{}).value_or("<error>");
  }
  // read hands its data to the callback; got stays "<no reply>" if the callback never runs.
  std::string readAt(fileHandle& f, std::size_t size, uint64_t offset) {
    std::string got = "<no reply>";
    auto st = f.read(ctx, size, offset, [&](std::string_view data) { got = data; });
    EXPECT_TRUE(st);
    return got;
  }

  core::Context ctx;
  std::shared_ptr<core::FileSystem> fs;
};

TEST_F(FileHandleTest, PiecesLandAtTheirOffsetsAndGoOutWhole) {
  blob("/f", "0123456789");
  auto f = open("/f", core::OpenWrite, ioMode::Whole, core::Bytes("0123456789"));
  // "CD" at offset 2 replaces "23". "xy" at offset 14 leaves offsets 10 to 13 as four zeros, for
  // 16 bytes in all.
  ASSERT_TRUE(f->write(ctx, "CD", 2));
  ASSERT_TRUE(f->write(ctx, "xy", 14));  // past the end: a hole of zeros
  EXPECT_EQ(content("/f"), "0123456789") << "nothing goes out before the flush";
  ASSERT_TRUE(f->flush(ctx));
  EXPECT_EQ(content("/f"), std::string("01CD456789\0\0\0\0xy", 16));

  ASSERT_TRUE(f->write(ctx, "Z", 0));
  // The write at offset 0 came after the flush, so only release can send it.
  ASSERT_TRUE(f->release(ctx)) << "release writes out what the flush did not";
  EXPECT_EQ(content("/f")[0], 'Z');
}

TEST_F(FileHandleTest, TruncationEmptiesAtOnce) {
  blob("/f", "old content");
  auto f = open("/f", core::OpenWrite, ioMode::Whole, core::Bytes("old content"));
  // The truncation reaches the core at once, before any later write or release.
  ASSERT_TRUE(f->truncate(ctx));
  EXPECT_EQ(content("/f"), "");
  ASSERT_TRUE(f->write(ctx, "new", 0));
  ASSERT_TRUE(f->release(ctx));
  EXPECT_EQ(content("/f"), "new");
}

TEST_F(FileHandleTest, OneOpenReadsOneVersion) {
  blob("/f", "first version");
  auto f = open("/f", core::OpenRead, ioMode::Whole);
  EXPECT_EQ(readAt(*f, 5, 0), "first");
  ASSERT_TRUE(fs->Write(ctx, "/f", "SECOND VERSION!", core::CallerIdentity{}));
  // Offset 5 for up to 100 bytes returns the rest of the 13-byte first version, not the newer
  // content.
  EXPECT_EQ(readAt(*f, 100, 5), " version");
  EXPECT_EQ(readAt(*f, 10, 100), "") << "past the end";
  ASSERT_TRUE(f->release(ctx));
}

// Once the kernel has a read's answer it may release the open on another
// thread at once; the answer must not depend on the handle being alive.
TEST_F(FileHandleTest, TheAnswerOutlivesTheHandle) {
  blob("/f", "0123456789");
  core::MountEntry stream;
  stream.Kind = core::KindStream;
  stream.Mode = 0666;
  ASSERT_TRUE(fs->Mount("/st", stream));
  struct Case {
    std::string path;
    ioMode mode;
    std::string want;
  };
  // The callback destroys the handle before copying the data, so the data must not live inside the
  // handle. The blob answers bytes 2 to 5, while the stream answers from its start whatever the
  // offset.
  for (const Case& c : {Case{"/f", ioMode::Whole, "2345"}, Case{"/st", ioMode::Stream, "abcd"}}) {
    SCOPED_TRACE(c.path);
    auto f = open(c.path, core::OpenRead | core::OpenWrite | core::OpenNonBlock, c.mode);
    if (c.mode == ioMode::Stream) {
      ASSERT_TRUE(f->write(ctx, "abcdef", 0));
    }
    std::string got;
    auto st = f->read(ctx, 4, 2, [&](std::string_view data) {
      f.reset();
      got = data;
    });
    EXPECT_TRUE(st);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(FileHandleTest, WritesBeyondTheBlobLimitFail) {
  blob("/f", "");
  auto f = open("/f", core::OpenWrite, ioMode::Whole, core::Bytes());
  // One byte at offset 1 << 20 ends past MaxBlobSize, so the write fails with ENOSPC before any
  // flush.
  auto written = f->write(ctx, "x", 1 << 20);
  ASSERT_FALSE(written);
  EXPECT_EQ(toErrno(written.error()), ENOSPC);
  ASSERT_TRUE(f->release(ctx));
}

TEST_F(FileHandleTest, AFailedWriteOutReachesFlush) {
  blob("/g", "");
  auto f = open("/g", core::OpenWrite, ioMode::Whole, core::Bytes());
  ASSERT_TRUE(f->write(ctx, "data", 0));
  // Removing /g before the flush makes the write-out fail with ENOENT.
  ASSERT_TRUE(fs->Unmount("/g"));
  auto flushed = f->flush(ctx);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(toErrno(flushed.error()), ENOENT);
  (void)f->release(ctx);
}

TEST_F(FileHandleTest, StreamsTakeOneChunkPerRequest) {
  core::MountEntry e;
  e.Kind = core::KindStream;
  e.Mode = 0666;
  ASSERT_TRUE(fs->Mount("/s", e));
  auto f = open("/s", core::OpenRead | core::OpenWrite | core::OpenNonBlock, ioMode::Stream);
  ASSERT_TRUE(f->write(ctx, "hello", 0));
  ASSERT_TRUE(f->write(ctx, " world", 5));
  // The offset is the kernel's count of bytes read so far: a stream has no
  // positions, so it must not skip bytes.
  EXPECT_EQ(readAt(*f, 5, 0), "hello");
  // The second read gets the second chunk whole, even though 100 bytes were asked for.
  EXPECT_EQ(readAt(*f, 100, 5), " world");
  ASSERT_TRUE(f->release(ctx));
}

}  // namespace
}  // namespace orvane::fuse
