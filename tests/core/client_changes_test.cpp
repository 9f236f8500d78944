// Changes of the tree asked for by clients: permissions, protected nodes,
// limits, and that a failed change leaves everything as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/filesystem.hpp"
#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"
#include "core/provider.hpp"

namespace orvane::core {
namespace {

// Alice and Bob share group 100, which makes group permission bits matter between them. Eve is in
// group 300, so only the "other" bits apply to her on Alice's nodes.
const CallerIdentity kRoot{0, 0, ""};
const CallerIdentity kAlice{1000, 100, ""};
const CallerIdentity kBob{2000, 100, ""};
const CallerIdentity kEve{3000, 300, ""};

// The entry is owned by the owner's UID and GID. The data becomes BlobData, and the path is given
// at mount time.
MountEntry node(std::string_view kind, uint32_t mode, const CallerIdentity& owner,
                std::string data = "") {
  MountEntry e;
  e.Kind = kind;
  e.Mode = mode;
  e.UID = owner.UID;
  e.GID = owner.GID;
  e.BlobData = std::move(data);
  return e;
}

// Turns a result into "ok", the errno name of a PosixError, or otherwise the error message, so
// expectations can be compared as strings.
template <typename T>
std::string codeOf(const Result<T>& r) {
  if (r) return "ok";
  const PosixError* p = asPosix(r.error());
  return p ? std::string(errnoName(p->Code)) : r.error().message();
}

class ClientChangesTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(GlobalConfig{}); }

  // The notifier is registered before the base tree is mounted, so events is cleared again at the
  // end. Tests therefore see only their own changes. The base tree has 5 mounts, and its two blobs
  // hold 11 bytes ("s3cret" 6 plus "notes" 5), which the limit tests count on.
  void reset(GlobalConfig cfg) {
    fs = NewFS(cfg);
    events.clear();
    fs->RegisterNotifier([this](const Event& e) { events.emplace_back(e.Path, e.Kind); }, "");
    // Alice's home: 0755, a group-writable share, a read-only directory.
    ASSERT_TRUE(fs->Mount("/home", node(KindDir, 0755, kAlice)));
    ASSERT_TRUE(fs->Mount("/share", node(KindDir, 0775, kAlice)));
    ASSERT_TRUE(fs->Mount("/ro", node(KindDir, 0555, kAlice)));
    ASSERT_TRUE(fs->Mount("/home/secret", node(KindBlob, 0600, kRoot, "s3cret")));
    ASSERT_TRUE(fs->Mount("/home/notes", node(KindBlob, 0444, kAlice, "notes")));
    events.clear();
  }

  // A new 0644 blob holding "new", owned by who and mounted as who.
  Status create(const std::string& path, const CallerIdentity& who, PlaceOptions opts = {}) {
    return fs->Mount(path, node(KindBlob, 0644, who, "new"), who, opts);
  }

  // Reads as root. A failure yields "<CODE>", so it compares as a string.
  std::string content(const std::string& path) {
    auto read = fs->Read(Context::background(), path, kRoot);
    return read ? *read : "<" + codeOf(read) + ">";
  }

  std::shared_ptr<FileSystem> fs;
  std::vector<std::pair<std::string, int>> events;
};

// Each case starts from a fresh tree because several cases remove or move /home/notes. Creating
// needs write permission on the parent, and a user cannot create at the root or under an implied
// directory. Removing depends on the parent directory, not on the file's own mode or owner.
// Replacing, with the first PlaceOptions field set, needs write permission on the existing file.
TEST_F(ClientChangesTest, PermissionTable) {
  struct Case {
    const char* name;
    std::function<Status(FileSystem&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"create at the root as root",
       [](FileSystem& f) { return f.Mount("/new", node(KindDir, 0755, kRoot), kRoot, {}); }, "ok"},
      {"create at the root as a user",
       [](FileSystem& f) { return f.Mount("/new", node(KindDir, 0755, kAlice), kAlice, {}); },
       "EACCES"},
      {"create in own directory",
       [](FileSystem& f) { return f.Mount("/home/a", node(KindBlob, 0644, kAlice), kAlice, {}); },
       "ok"},
      {"create in another's 0755 directory",
       [](FileSystem& f) { return f.Mount("/home/b", node(KindBlob, 0644, kBob), kBob, {}); },
       "EACCES"},
      {"create in a group-writable directory",
       [](FileSystem& f) { return f.Mount("/share/b", node(KindBlob, 0644, kBob), kBob, {}); },
       "ok"},
      {"create in a group-writable directory, other group",
       [](FileSystem& f) { return f.Mount("/share/e", node(KindBlob, 0644, kEve), kEve, {}); },
       "EACCES"},
      {"create in own read-only directory",
       [](FileSystem& f) { return f.Mount("/ro/a", node(KindDir, 0755, kAlice), kAlice, {}); },
       "EACCES"},
      {"create under an implied directory as a user",
       [](FileSystem& f) { return f.Mount("/deep/er/x", node(KindDir, 0755, kAlice), kAlice, {}); },
       "EACCES"},
      {"create where a node is",
       [](FileSystem& f) {
         return f.Mount("/home/notes", node(KindBlob, 0644, kAlice), kAlice, {});
       },
       "EEXIST"},
      {"remove a read-only file from a writable directory",
       [](FileSystem& f) { return f.Unmount("/home/notes", kAlice, {}); }, "ok"},
      {"remove another's file from own directory",
       [](FileSystem& f) { return f.Unmount("/home/secret", kAlice, {}); }, "ok"},
      {"remove from a directory not writable to the caller",
       [](FileSystem& f) { return f.Unmount("/home/notes", kBob, {}); }, "EACCES"},
      {"remove a top-level node as a user",
       [](FileSystem& f) { return f.Unmount("/home", kAlice, {}); }, "EACCES"},
      {"replace a 0600 file of another",
       [](FileSystem& f) {
         return f.Mount("/home/secret", node(KindBlob, 0644, kAlice), kAlice, {true, ""});
       },
       "EACCES"},
      {"replace a 0444 own file",
       [](FileSystem& f) {
         return f.Mount("/home/notes", node(KindBlob, 0644, kAlice), kAlice, {true, ""});
       },
       "EACCES"},
      {"move out of a directory not writable to the caller",
       [](FileSystem& f) { return f.Rename("/home/notes", "/share/notes", kBob, false); },
       "EACCES"},
      {"move between writable directories",
       [](FileSystem& f) { return f.Rename("/home/notes", "/share/notes", kAlice, false); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset(GlobalConfig{});
    EXPECT_EQ(codeOf(c.change(*fs)), c.want);
  }
}

// /AGENTS.md is added through Restore, with the current snapshot plus a generated entry built by
// an immediately invoked lambda. The cases run on one tree without reset: even root gets EACCES
// for the root, generated files, /sys and /skills. A reserved path and a ":id" segment give
// EINVAL. The final checks confirm that nothing changed and no event was sent.
TEST_F(ClientChangesTest, SystemNodesCannotBeChanged) {
  GlobalConfig cfg;
  reset(cfg);
  MountEntry agents = node(KindBlob, 0644, kRoot, "instructions");
  agents.generated = true;  // as the mount table marks an exposed skill file
  ASSERT_TRUE(impl(*fs).Restore([&] {
    auto entries = fs->Snapshot();
    agents.Path = "/AGENTS.md";
    entries.push_back(agents);
    return entries;
  }()));

  struct Case {
    const char* name;
    std::function<Status(FileSystem&)> change;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"remove the root", [](FileSystem& f) { return f.Unmount("/", kRoot, {true}); }, "EACCES"},
      {"replace the root",
       [](FileSystem& f) {
         return f.Mount("/", node(KindBlob, 0644, kRoot), kRoot, {true, ""});
       },
       "EACCES"},
      {"move onto the root", [](FileSystem& f) { return f.Rename("/home", "/", kRoot, true); },
       "EACCES"},
      {"replace a generated file",
       [](FileSystem& f) {
         return f.Mount("/AGENTS.md", node(KindBlob, 0644, kRoot), kRoot, {true, ""});
       },
       "EACCES"},
      {"remove a generated file", [](FileSystem& f) { return f.Unmount("/AGENTS.md", kRoot, {}); },
       "EACCES"},
      {"move a generated file",
       [](FileSystem& f) { return f.Rename("/AGENTS.md", "/x.md", kRoot, false); }, "EACCES"},
      {"create under /sys",
       [](FileSystem& f) { return f.Mount("/sys/x", node(KindDir, 0755, kRoot), kRoot, {}); },
       "EACCES"},
      {"remove /sys/metrics", [](FileSystem& f) { return f.Unmount("/sys/metrics", kRoot, {}); },
       "EACCES"},
      {"create under /skills",
       [](FileSystem& f) { return f.Mount("/skills/x", node(KindDir, 0755, kRoot), kRoot, {}); },
       "EACCES"},
      {"create at a reserved path",
       [](FileSystem& f) { return f.Mount("/healthz/x", node(KindDir, 0755, kRoot), kRoot, {}); },
       "EINVAL"},
      {"create a parameter segment",
       [](FileSystem& f) { return f.Mount("/home/:id", node(KindBlob, 0644, kRoot), kRoot, {}); },
       "EINVAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(codeOf(c.change(*fs)), c.want);
  }
  EXPECT_EQ(content("/AGENTS.md"), "instructions");
  EXPECT_TRUE(fs->Stat("/home", kRoot));
  EXPECT_TRUE(events.empty());
}

// With an 8-byte cap, a 9-byte blob gets ENOSPC even when the second PlaceOptions field names a
// node to move from. Both the target and the source keep their content.
TEST_F(ClientChangesTest, FailedReplaceOrMoveLeavesBothNodes) {
  GlobalConfig cfg;
  cfg.MaxBlobSize = 8;
  reset(cfg);
  ASSERT_TRUE(create("/home/dst", kAlice));
  // Too large: refused after every other check, with the old node still there.
  auto big = node(KindBlob, 0644, kAlice, "123456789");
  EXPECT_EQ(codeOf(fs->Mount("/home/dst", big, kAlice, {true, "/home/notes"})), "ENOSPC");
  EXPECT_EQ(content("/home/dst"), "new");
  EXPECT_EQ(content("/home/notes"), "notes");
  // A source the caller may not remove: nothing moves, nothing is replaced.
  EXPECT_EQ(
      codeOf(fs->Mount("/share/x", node(KindBlob, 0644, kBob, "x"), kBob, {true, "/home/dst"})),
      "EACCES");
  EXPECT_EQ(content("/home/dst"), "new");
  EXPECT_EQ(codeOf(fs->Stat("/share/x", kRoot)), "ENOENT");
}

TEST_F(ClientChangesTest, MoveReplacesAndEmitsInOrder) {
  ASSERT_TRUE(create("/share/a", kAlice));
  ASSERT_TRUE(fs->Mount("/share/b", node(KindBlob, 0664, kAlice, "old-b"), kAlice, {}));
  events.clear();
  // Without the replace flag, an existing target refuses the move.
  EXPECT_EQ(codeOf(fs->Rename("/share/a", "/share/b", kAlice, false)), "EEXIST");
  ASSERT_TRUE(fs->Rename("/share/a", "/share/b", kAlice, true));
  EXPECT_EQ(content("/share/b"), "new");
  EXPECT_EQ(codeOf(fs->Stat("/share/a", kRoot)), "ENOENT");
  // A replacing move reports the removal of the target, then the removal of the source, then the
  // creation at the target.
  EXPECT_EQ(events,
            (std::vector<std::pair<std::string, int>>{
                {"/share/b", EventRemove}, {"/share/a", EventRemove}, {"/share/b", EventCreate}}));
}

TEST_F(ClientChangesTest, SubtreeRemoval) {
  ASSERT_TRUE(fs->Mount("/home/d", node(KindDir, 0755, kAlice), kAlice, {}));
  ASSERT_TRUE(fs->Mount("/home/d/e", node(KindDir, 0755, kAlice), kAlice, {}));
  ASSERT_TRUE(create("/home/d/e/f", kAlice));
  // An implied directory: /home/i has no node of its own.
  ASSERT_TRUE(fs->Mount("/home/i/j", node(KindBlob, 0644, kRoot)));
  events.clear();

  // Without the recursive flag only /home/d itself goes, and its descendants stay mounted.
  ASSERT_TRUE(fs->Unmount("/home/d", kAlice, {}));  // the node alone
  EXPECT_TRUE(fs->Stat("/home/d/e/f", kRoot));
  ASSERT_TRUE(fs->Mount("/home/d", node(KindDir, 0755, kAlice), kAlice, {}));
  events.clear();

  ASSERT_TRUE(fs->Unmount("/home/d", kAlice, {true}));
  for (const char* gone : {"/home/d", "/home/d/e", "/home/d/e/f"}) {
    EXPECT_EQ(codeOf(fs->Stat(gone, kRoot)), "ENOENT") << gone;
  }
  EXPECT_EQ(codeOf(fs->Readdir("/home/d", kRoot)), "ENOENT");
  // A recursive removal reports the deepest node first.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, int>>{{"/home/d/e/f", EventRemove},
                                                              {"/home/d/e", EventRemove},
                                                              {"/home/d", EventRemove}}));

  // /home/i has no node of its own, so a plain removal finds nothing. A recursive one removes what
  // lies below it, and once that is gone a second attempt gives ENOENT.
  EXPECT_EQ(codeOf(fs->Unmount("/home/i", kAlice, {})), "ENOENT");
  ASSERT_TRUE(fs->Unmount("/home/i", kAlice, {true}));
  EXPECT_EQ(codeOf(fs->Readdir("/home/i", kRoot)), "ENOENT");
  EXPECT_EQ(codeOf(fs->Unmount("/home/i", kAlice, {true})), "ENOENT");
}

// The base tree holds 5 mounts and 11 bytes. Adding 9 bytes reaches the 20-byte cap, so adding 1
// more byte, or rewriting /home/a with 10 bytes, would make 21. Replacing /home/a first frees its
// 9 bytes. Emptying it leaves 11. Two directories bring the count to 8, so a ninth mount is
// refused. Removing the 6-byte secret leaves 5 bytes.
TEST_F(ClientChangesTest, LimitsOnMountsAndBlobBytes) {
  GlobalConfig cfg;
  cfg.MaxTotalBlobBytes = 20;
  cfg.MaxMounts = 8;
  reset(cfg);  // 5 mounts holding 11 bytes
  auto blob = [](std::string data) { return node(KindBlob, 0644, kAlice, std::move(data)); };
  ASSERT_TRUE(fs->Mount("/home/a", blob("123456789"), kAlice, {}));  // 20 bytes
  EXPECT_EQ(codeOf(fs->Mount("/home/b", blob("1"), kAlice, {})), "ENOSPC");
  EXPECT_EQ(codeOf(fs->Write(Context::background(), "/home/a", "1234567890", kAlice)), "ENOSPC");
  // Replacing frees what the old node held.
  ASSERT_TRUE(fs->Mount("/home/a", blob("abcdefghi"), kAlice, {true, ""}));
  ASSERT_TRUE(fs->Write(Context::background(), "/home/a", "", kAlice));
  EXPECT_EQ(impl(*fs).blobBytes(), 11);
  ASSERT_TRUE(fs->Mount("/home/b", node(KindDir, 0755, kAlice), kAlice, {}));
  ASSERT_TRUE(fs->Mount("/home/c", node(KindDir, 0755, kAlice), kAlice, {}));
  EXPECT_EQ(codeOf(fs->Mount("/home/d", node(KindDir, 0755, kAlice), kAlice, {})), "ENOSPC");
  ASSERT_TRUE(fs->Unmount("/home/secret", kAlice, {}));
  EXPECT_EQ(impl(*fs).blobBytes(), 5);
}

TEST_F(ClientChangesTest, CheckAccessAnswersLikeTheOperation) {
  struct Case {
    const char* path;
    CallerIdentity who;
    Access what;
    const char* want;
  };
  // Each row expects the same code the matching operation would return. For example, creating at a
  // missing path depends on write permission on /home, which Alice has and Bob lacks. /sys/metrics
  // is readable by anyone but cannot be created even by root.
  const Case cases[] = {
      {"/home/secret", kAlice, Access::Read, "EACCES"},
      {"/home/secret", kRoot, Access::Write, "ok"},
      {"/home/notes", kAlice, Access::Write, "EACCES"},
      {"/home/missing", kAlice, Access::Write, "ENOENT"},
      {"/home/missing", kAlice, Access::Create, "ok"},
      {"/home/missing", kBob, Access::Create, "EACCES"},
      {"/home/notes", kAlice, Access::Create, "EEXIST"},
      {"/sys/metrics", kEve, Access::Read, "ok"},
      {"/sys/metrics", kRoot, Access::Create, "EACCES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " as " + std::to_string(c.who.UID));
    EXPECT_EQ(codeOf(fs->CheckAccess(c.path, c.who, c.what)), c.want);
  }
}

TEST_F(ClientChangesTest, BlobWriteNeverLandsInAnotherKindOfEntry) {
  // The path is remounted as a directory just before the write takes the
  // exclusive lock: the write must notice and start over, not fill the
  // directory's entry with blob bytes.
  ASSERT_TRUE(fs->Mount("/x", node(KindBlob, 0666, kRoot)));
  // The hook runs before each write attempt but remounts only the first time. Because remounts
  // must end at 1, the retry has to fail on the directory before reaching the hook again.
  int remounts = 0;
  impl(*fs).TEST_setBeforeBlobWrite([&] {
    if (remounts++ > 0) return;
    ASSERT_TRUE(fs->Unmount("/x"));
    ASSERT_TRUE(fs->Mount("/x", node(KindDir, 0777, kRoot)));
  });
  // The retried write finds a directory, and writing to it gives ENOSYS.
  EXPECT_EQ(codeOf(fs->Write(Context::background(), "/x", "payload", kRoot)), "ENOSYS");
  EXPECT_EQ(remounts, 1);
  auto resolved = fs->Resolve("/x");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->Entry.Kind, KindDir);
  EXPECT_TRUE(resolved->Entry.BlobData.empty());
  // Still the base tree's 11 bytes: neither the 7-byte payload nor the empty /x counts.
  EXPECT_EQ(impl(*fs).blobBytes(), 11);
}

// The diff removes the first snapshot entry and adds /fine and a clash at /home/notes. The clash
// makes the whole diff fail. Afterwards the set of paths matches the earlier snapshot, sorted so
// that snapshot order does not matter, and no event was sent.
TEST_F(ClientChangesTest, ApplyDiffIsAllOrNothing) {
  const std::vector<MountEntry> before = fs->Snapshot();
  SnapshotDiff diff;
  diff.Removed.push_back(before.at(0));
  MountEntry fine = node(KindBlob, 0644, kRoot, "x");
  fine.Path = "/fine";
  diff.Added.push_back(fine);
  MountEntry clash = node(KindBlob, 0644, kRoot, "y");
  clash.Path = "/home/notes";  // taken, and not being removed
  diff.Added.push_back(clash);

  auto applied = fs->ApplyDiff(diff);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "mount /home/notes: EEXIST stat /home/notes");
  std::vector<std::string> paths;
  for (const MountEntry& e : fs->Snapshot()) paths.push_back(e.Path);
  std::vector<std::string> want;
  for (const MountEntry& e : before) want.push_back(e.Path);
  std::sort(paths.begin(), paths.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(paths, want);
  EXPECT_TRUE(events.empty());

  // Without the clash, the same diff applies: /fine appears and the removed entry is gone.
  diff.Added.pop_back();
  ASSERT_TRUE(fs->ApplyDiff(diff));
  EXPECT_EQ(content("/fine"), "x");
  EXPECT_EQ(codeOf(fs->Stat(before.at(0).Path, kRoot)), "ENOENT");
}

}  // namespace
}  // namespace orvane::core
