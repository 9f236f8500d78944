// Stat, Readdir, Read and Write of the node kinds that need no provider, the
// synthetic nodes, links, and the skills exposed in the tree.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "core/filesystem.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {
namespace {

// Default-constructed caller used by most tests. PermissionBits shows that uid 0 gets no bypass of
// mode bits.
const CallerIdentity kRoot{};

template <typename T>
std::string codeOf(const Result<T>& r) {
  if (r) return "ok";
  const PosixError* p = asPosix(r.error());
  return p ? std::string(errnoName(p->Code)) : "not posix: " + r.error().message();
}

MountEntry node(std::string_view kind, uint32_t mode = 0644) {
  MountEntry e;
  e.Kind = kind;
  e.Mode = mode;
  return e;
}

MountEntry blob(std::string data, uint32_t mode = 0644) {
  MountEntry e = node(KindBlob, mode);
  e.BlobData = std::move(data);
  return e;
}

MountEntry link(std::string target) {
  // Links are always mounted with mode 0777.
  MountEntry e = node(KindLink, 0777);
  e.LinkPath = std::move(target);
  return e;
}

// A filesystem with a temporary skills root and a record of its events.
class NodeOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in this buffer, so the buffer must stay writable.
    char dir[] = "/tmp/orvane-nodeops-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root_ = dir;
    GlobalConfig cfg;
    cfg.SkillsRoot = root_;
    // 16 bytes is the blob size limit that BlobWritesReplaceContentWithinTheLimit probes at 16 and
    // 17.
    cfg.MaxBlobSize = 16;
    fs = NewFS(cfg);
    // The empty prefix records every event the filesystem emits.
    fs->RegisterNotifier([this](const Event& e) { events.push_back(e); }, "");
  }
  void TearDown() override {
    // The filesystem is destroyed before its skills directory is deleted.
    fs.reset();
    std::filesystem::remove_all(root_);
  }

  void mount(const std::string& path, const MountEntry& e) {
    auto ok = fs->Mount(path, e);
    ASSERT_TRUE(ok) << path << ": " << ok.error().message();
  }

  Result<Bytes> read(std::string_view path, const CallerIdentity& who = kRoot) {
    return fs->Read(Context::background(), path, who);
  }
  Status write(std::string_view path, std::string_view data, const CallerIdentity& who = kRoot) {
    return fs->Write(Context::background(), path, data, who);
  }
  std::vector<std::string> names(std::string_view path, const CallerIdentity& who = kRoot) {
    std::vector<std::string> out;
    auto listed = fs->Readdir(path, who);
    // A failed listing is reported here but still returns an empty vector, so the caller's
    // comparison fails with context too.
    EXPECT_TRUE(listed) << path << ": " << listed.error().message();
    if (listed) {
      for (const DirEntry& e : *listed) out.push_back(e.Name);
    }
    return out;
  }

  static SkillConfig skill(std::string name, bool atRoot, std::string agents = "") {
    SkillConfig s;
    s.Enabled = true;
    s.Name = std::move(name);
    s.Description = "demo skill";
    s.ExposeAtRoot = atRoot;
    s.AgentsTemplate = std::move(agents);
    return s;
  }

  std::string root_;
  std::shared_ptr<FileSystem> fs;
  std::vector<Event> events;
};

TEST_F(NodeOpsTest, StatSizesAndSyntheticNodes) {
  mount("/a/b", blob("hello"));
  mount("/l", link("/x/y"));
  mount("/d", node(KindDir, 0755));
  struct Case {
    std::string path;
    std::string want;  // "kind mode size" or an error code
  };
  // The link size of 4 is the length of "/x/y". "/a" is only a path prefix of a mount, and "/" is
  // not a node, so both stat as ENOENT even though Readdir lists them. A trailing slash is EINVAL.
  // SKILL.md exists only once a skill is mounted.
  const Case cases[] = {
      {"/a/b", "blob 644 5"},   {"/l", "link 777 4"},
      {"/d", "dir 755 0"},      {"/sys", "dir 555 0"},
      {"/skills", "dir 555 0"}, {"/a", "ENOENT"},
      {"/", "ENOENT"},          {"/skills/demo/SKILL.md", "ENOENT"},
      {"/a/b/", "EINVAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = fs->Stat(c.path, kRoot);
    if (!st) {
      EXPECT_EQ(codeOf(st), c.want);
      continue;
    }
    // {:o} prints the mode in octal so it matches the case strings.
    EXPECT_EQ(fmt::format("{} {:o} {}", st->Kind, st->Mode, st->Size), c.want);
    EXPECT_EQ(st->Path, c.path);
  }
  // /sys/metrics is a blob holding the rendered metrics, so its size is positive.
  auto metrics = fs->Stat("/sys/metrics", kRoot);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->Kind, "blob");
  EXPECT_GT(metrics->Size, 0);
}

TEST_F(NodeOpsTest, ReaddirOfRootDirectoriesAndFiles) {
  mount("/a/b", blob("x"));
  // A real mount named "skills" still yields one "skills" entry in the root listing.
  mount("/skills", blob("shadow"));  // a mount named like a synthetic directory
  EXPECT_EQ(names("/"), (std::vector<std::string>{"a", "skills", "sys"}));
  EXPECT_EQ(names("/a"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names("/sys"), (std::vector<std::string>{"metrics"}));
  EXPECT_EQ(codeOf(fs->Readdir("/a/b", kRoot)), "ENOTDIR");
  EXPECT_EQ(codeOf(fs->Readdir("/nothing", kRoot)), "ENOENT");
}

TEST_F(NodeOpsTest, NamespacesHideMounts) {
  // A mount with an empty namespace is visible to every caller.
  for (auto [name, ns] : {std::pair{"mine", "team-a"}, {"theirs", "team-b"}, {"shared", ""}}) {
    MountEntry e = blob("x");
    e.Namespace = ns;
    mount(std::string("/d/") + name, e);
  }
  const CallerIdentity teamA{0, 0, "team-a"};
  // The team-a caller sees its own mount and the shared one; kRoot, with an empty namespace, sees
  // all three.
  EXPECT_EQ(names("/d", teamA), (std::vector<std::string>{"mine", "shared"}));
  EXPECT_EQ(names("/d"), (std::vector<std::string>{"mine", "shared", "theirs"}));
  // A mount in another namespace answers ENOENT, not EACCES, to stat, read and write alike.
  EXPECT_EQ(codeOf(fs->Stat("/d/theirs", teamA)), "ENOENT");
  EXPECT_EQ(codeOf(read("/d/theirs", teamA)), "ENOENT");
  EXPECT_EQ(codeOf(write("/d/theirs", "y", teamA)), "ENOENT");
  EXPECT_TRUE(read("/d/mine", teamA));
}

TEST_F(NodeOpsTest, PermissionBits) {
  MountEntry e = blob("secret", 0640);
  e.UID = 1000;
  e.GID = 100;
  mount("/f", e);
  MountEntry groupOnly = blob("g", 0060);
  groupOnly.UID = 1000;
  groupOnly.GID = 100;
  mount("/g", groupOnly);
  struct Case {
    std::string path;
    CallerIdentity who;
    std::string read, write;
  };
  // /f is 0640 owned by 1000:100, so the owner reads and writes, group 100 only reads, and anyone
  // else, uid 0 included, gets nothing. /g is 0060: the owner is refused even though its gid
  // matches, so owner bits apply before group bits.
  const Case cases[] = {
      {"/f", {1000, 1, ""}, "ok", "ok"},           {"/f", {2000, 100, ""}, "ok", "EACCES"},
      {"/f", {2000, 200, ""}, "EACCES", "EACCES"}, {"/f", {0, 0, ""}, "EACCES", "EACCES"},
      {"/g", {1000, 100, ""}, "EACCES", "EACCES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " uid " + std::to_string(c.who.UID));
    EXPECT_EQ(codeOf(read(c.path, c.who)), c.read);
    EXPECT_EQ(codeOf(write(c.path, "z", c.who)), c.write);
  }
}

TEST_F(NodeOpsTest, BlobWritesReplaceContentWithinTheLimit) {
  mount("/b", blob(""));
  // The mount's own event is cleared so that only write events are counted.
  events.clear();
  ASSERT_TRUE(write("/b", "0123456789"));
  // Each write replaces the blob: after ten bytes, "abc" reads back as just "abc".
  ASSERT_TRUE(write("/b", "abc"));
  EXPECT_EQ(read("/b").value(), "abc");
  EXPECT_TRUE(write("/b", std::string(16, 'x')));
  // 17 bytes exceeds the 16-byte limit. The content stays as before and no event is emitted, so
  // three successful writes leave three events.
  EXPECT_EQ(codeOf(write("/b", std::string(17, 'y'))), "ENOSPC");
  EXPECT_EQ(read("/b").value(), std::string(16, 'x'));
  EXPECT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().Kind, EventWrite);
  EXPECT_EQ(fs->Stat("/b", kRoot)->Size, 16);
}

TEST_F(NodeOpsTest, KindsThatCannotBeReadOrWritten) {
  mount("/d", node(KindDir, 0755));
  mount("/l", link("target"));
  // Directories refuse reads with EISDIR and writes with ENOSYS. Reading a link returns its raw
  // target text.
  EXPECT_EQ(codeOf(read("/d")), "EISDIR");
  EXPECT_EQ(codeOf(write("/d", "x")), "ENOSYS");
  EXPECT_EQ(read("/l").value(), "target");
  EXPECT_EQ(codeOf(write("/l", "x")), "ENOSYS");
  // /sys itself is not readable, and /sys/metrics refuses writes with ENOENT.
  EXPECT_EQ(codeOf(read("/sys")), "ENOENT");
  EXPECT_EQ(codeOf(write("/sys/metrics", "x")), "ENOENT");
  // Any identity, even one in a namespace, can read metrics. The reads above have already recorded
  // a "read" series.
  auto metrics = read("/sys/metrics", CallerIdentity{5, 5, "ns"});
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->find("orvane_operations_total{op=\"read\"}"), std::string::npos);
}

TEST_F(NodeOpsTest, LinksResolveAndLoop) {
  mount("/a", link("b"));
  mount("/b", link("/c"));
  mount("/c", blob("end"));
  mount("/self", link("self"));
  mount("/dir/up", link("../c"));
  mount("/dangling", link("/missing"));
  // Relative targets resolve against the link's directory: /a → "b" → /b → "/c". "../c" from /dir
  // also lands on /c.
  EXPECT_EQ(fs->FollowLink("/a").value(), "/c");
  EXPECT_EQ(fs->FollowLink("/dir/up").value(), "/c");
  // A non-link resolves to itself.
  EXPECT_EQ(fs->FollowLink("/c").value(), "/c");
  EXPECT_EQ(codeOf(fs->FollowLink("/self")), "ELOOP");
  EXPECT_EQ(codeOf(fs->FollowLink("/dangling")), "ENOENT");
  // ReadLink returns the unresolved target and refuses non-links with EINVAL.
  EXPECT_EQ(codeOf(fs->ReadLink("/c")), "EINVAL");
  EXPECT_EQ(fs->ReadLink("/a").value(), "b");
}

TEST_F(NodeOpsTest, ChainOfFifteenLinksResolvesSixteenDoNot) {
  // Builds a chain /n0 → /n1 → … → /n16, where /n16 is the blob.
  for (int i = 0; i < 16; ++i) mount("/n" + std::to_string(i), link("/n" + std::to_string(i + 1)));
  mount("/n16", blob("end"));
  // 15 hops from /n1 still resolve; the 16 hops from /n0 hit ELOOP.
  EXPECT_EQ(fs->FollowLink("/n1").value(), "/n16");
  EXPECT_EQ(codeOf(fs->FollowLink("/n0")), "ELOOP");
}

TEST_F(NodeOpsTest, StreamWritesInChunksAndEmitsOnce) {
  MountEntry s = node(KindStream, 0666);
  s.Stream = StreamConfig{64, BackpressureBlock, 4};
  mount("/s", s);
  events.clear();
  // One ten-byte write emits a single event, however many chunks it is stored in.
  ASSERT_TRUE(write("/s", "0123456789"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Kind, EventWrite);
  EXPECT_EQ(fs->Stat("/s", kRoot)->Size, 10);
  // Reads take at most one chunk at a time.
  EXPECT_EQ(read("/s").value(), "0123");
  EXPECT_EQ(read("/s").value(), "4567");
  ASSERT_TRUE(fs->Unmount("/s"));
}

TEST_F(NodeOpsTest, StreamReadWaitsForAWriter) {
  mount("/s", node(KindStream, 0666));
  // Whichever thread runs first, the main thread's read waits until "late" has been written.
  std::thread writer([this] { ASSERT_TRUE(write("/s", "late")); });
  EXPECT_EQ(read("/s").value(), "late");
  writer.join();
}

TEST_F(NodeOpsTest, StatAndReadAreCountedAndAudited) {
  GlobalConfig cfg;
  std::vector<std::string> audited;
  cfg.AuditFunc = [&](AuditEntry e) {
    audited.push_back(e.Op + " " + e.Path + (e.Err ? " failed" : ""));
  };
  // A fresh filesystem replaces the one from SetUp, this time with the audit callback.
  fs = NewFS(cfg);
  mount("/f", blob("x"));
  (void)fs->Stat("/f", kRoot);
  (void)read("/missing");
  (void)fs->Readdir("/", kRoot);
  EXPECT_EQ(audited,
            (std::vector<std::string>{"mount /f", "stat /f", "read /missing failed", "readdir /"}));
  std::string text = fs->Prometheus();
  EXPECT_NE(text.find("orvane_operation_errors_total{op=\"read\"} 1"), std::string::npos);
  EXPECT_NE(text.find("orvane_operations_total{op=\"stat\"} 1"), std::string::npos);
  // With no providers registered, the providers gauge is 0 and no breaker lines are rendered.
  EXPECT_NE(text.find("orvane_mounts_total 1\n"), std::string::npos);
  EXPECT_NE(text.find("orvane_providers_total 0\n"), std::string::npos);
  EXPECT_EQ(text.find("orvane_breaker_state"), std::string::npos);
}

TEST_F(NodeOpsTest, SkillMountExposesFilesInTheTree) {
  MountEntry e = node(KindDir, 0755);
  // ExposeAtRoot also writes /SKILL.md and /AGENTS.md. The {{.Name}} in the template becomes
  // "demo" and is appended after a blank line.
  e.Skill = skill("demo", /*atRoot=*/true, "agents of {{.Name}}");
  mount("/tools", e);
  EXPECT_EQ(names("/skills"), (std::vector<std::string>{"demo"}));
  EXPECT_EQ(names("/skills/demo"), (std::vector<std::string>{"SKILL.md"}));
  auto file = read("/skills/demo/SKILL.md");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("name: demo"), std::string::npos);
  EXPECT_EQ(fs->Stat("/skills/demo/SKILL.md", kRoot)->Size, static_cast<int64_t>(file->size()));
  EXPECT_EQ(read("/SKILL.md").value(), *file);
  EXPECT_TRUE(read("/AGENTS.md").value().ends_with("\n\nagents of demo"));
  std::vector<std::string> created;
  for (const Event& ev : events) created.push_back(ev.Path);
  // The two root files are created, and their events emitted, before the mount's own event.
  EXPECT_EQ(created, (std::vector<std::string>{"/SKILL.md", "/AGENTS.md", "/tools"}));

  // Unmounting removes the skill but leaves the root copies.
  ASSERT_TRUE(fs->Unmount("/tools"));
  EXPECT_TRUE(names("/skills").empty());
  EXPECT_EQ(codeOf(read("/skills/demo/SKILL.md")), "ENOENT");
  EXPECT_TRUE(read("/SKILL.md"));
  // Only UnmountSkillAtRoot removes the root copies.
  ASSERT_TRUE(fs->UnmountSkillAtRoot());
  EXPECT_EQ(codeOf(read("/AGENTS.md")), "ENOENT");
}

TEST_F(NodeOpsTest, SecondRootSkillFailsTheMountAndLeavesNoEntry) {
  MountEntry first = node(KindDir, 0755);
  first.Skill = skill("one", true);
  mount("/one", first);
  MountEntry second = node(KindDir, 0755);
  second.Skill = skill("two", true);
  // Only one skill may sit at the root. The second mount fails EEXIST and leaves no entry at its
  // path.
  EXPECT_EQ(codeOf(fs->Mount("/two", second)), "EEXIST");
  EXPECT_EQ(codeOf(fs->Stat("/two", kRoot)), "ENOENT");
}

TEST_F(NodeOpsTest, RootSkillEntriesCountTowardsTheMountLimit) {
  GlobalConfig cfg;
  cfg.SkillsRoot = root_;
  cfg.MaxMounts = 2;
  fs = NewFS(cfg);
  MountEntry e = node(KindDir, 0755);
  e.Skill = skill("demo", true);
  // With MaxMounts at 2, the mount and /SKILL.md fill the limit, so the next mount fails ENOSPC.
  mount("/tools", e);  // the mount and /SKILL.md
  EXPECT_EQ(codeOf(fs->Mount("/more", node(KindDir))), "ENOSPC");
}

}  // namespace
}  // namespace orvane::core
