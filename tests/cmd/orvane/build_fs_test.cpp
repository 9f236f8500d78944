// Building a filesystem from a configuration, and reloading it.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "cmd/orvane/config.hpp"
#include "core/posix_error.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd {
namespace {

using testing::TempDir;
using testing::writeFile;

// An empty mode leaves the choice to BuildFS: the first test shows a dir mounted without one gets
// 0755.
MountConfig mount(std::string path, std::string kind, std::string mode = "") {
  MountConfig m;
  m.Path = std::move(path);
  m.Kind = std::move(kind);
  m.Mode = std::move(mode);
  return m;
}

MountConfig blob(std::string path, std::string data) {
  MountConfig m = mount(std::move(path), "blob");
  m.Data = std::move(data);
  return m;
}

// ExposeAtRoot puts SKILL.md and AGENTS.md at the filesystem root as well as writing them under
// SkillsRoot/<name>, as the first test checks.
core::SkillConfig rootSkill() {
  core::SkillConfig s;
  s.Enabled = true;
  s.Name = "crm";
  s.Description = "Customer records";
  s.BodyTemplate = "# {{.Name}}";
  s.AgentsTemplate = "agents of {{.Name}}";
  s.ExposeAtRoot = true;
  return s;
}

// A set, so the comparisons ignore the order Snapshot returns entries in.
std::set<std::string> snapshotPaths(const core::FileSystem& fs) {
  std::set<std::string> out;
  for (const auto& e : fs.Snapshot()) out.insert(e.Path);
  return out;
}

TEST(BuildTest, SkillsThenProvidersThenMounts) {
  TempDir dir;
  Config config;
  config.SkillsRoot = dir.at("skills");
  config.Skills = {rootSkill()};
  config.Providers = {{"crm", "http://127.0.0.1:1"}};
  // The api mount only names the provider "crm"; it mounts because providers are registered before
  // any mount, whereas the failure cases show an unregistered name makes the mount fail.
  MountConfig api = mount("/crm/users/:id", "api");
  api.Provider = "crm";
  api.Read = "get";
  config.Mounts = {mount("/docs", "dir"), blob("/docs/readme", "hi"), api};

  auto fs = config.BuildFS();
  ASSERT_TRUE(fs) << fs.error().message();
  // The two root skill files plus the three configured mounts, and nothing else.
  EXPECT_EQ(snapshotPaths(**fs), (std::set<std::string>{"/SKILL.md", "/AGENTS.md", "/docs",
                                                        "/docs/readme", "/crm/users/:id"}));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "skills/crm/SKILL.md"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "skills/crm/AGENTS.md"));
  auto stat = (*fs)->Stat("/docs", {});
  ASSERT_TRUE(stat);
  // No mode was configured for /docs, so this is the default a dir receives.
  EXPECT_EQ(stat->Mode, 0755u);
}

// Each error is prefixed with the step that failed ("generate skill", "register provider" or
// "mount <path>"), and keeps the inner error's POSIX code where there is one.
TEST(BuildTest, FailuresNameTheStep) {
  TempDir dir;
  MountConfig unlisted = mount("/x", "api");
  unlisted.Provider = "nobody";
  unlisted.Read = "get";

  struct Case {
    const char* name;
    Config config;
    std::string want;
    bool posix;
  };
  // Without a SkillsRoot there is nowhere to write the skill files, so generation fails with
  // EINVAL.
  auto withSkills = [&](bool root) {
    Config c;
    if (root) c.SkillsRoot = dir.at("skills");
    c.Skills = {rootSkill()};
    return c;
  };
  Config noRoot = withSkills(false);
  Config twoProviders;
  twoProviders.Providers = {{"p", "http://a"}, {"p", "http://b"}};
  Config unknownProvider;
  unknownProvider.Providers = {{"crm", "http://a"}};
  unknownProvider.Mounts = {unlisted};
  Config noProviders;
  // With no providers at all the mount fails exactly as with an unlisted one.
  noProviders.Mounts = {unlisted};
  Config rootTaken = withSkills(true);
  // The root skill files are created before the mounts, so a configured blob at /SKILL.md finds
  // its path taken.
  rootTaken.Mounts = {blob("/SKILL.md", "mine")};
  Config badMode;
  badMode.Mounts = {mount("/m", "blob", "9")};
  Config reserved;
  // A path under /sys is refused as a mount target.
  reserved.Mounts = {mount("/sys/x", "dir")};
  Config twice;
  twice.Mounts = {mount("/d", "dir"), mount("/d", "dir")};

  const Case cases[] = {
      {"skills without a skills root", noRoot, "generate skill crm: EINVAL write skillsRoot", true},
      {"duplicate provider", twoProviders, "register provider p: EEXIST  p", true},
      {"unlisted provider", unknownProvider, "mount /x: EINVAL stat /x", true},
      {"no providers at all", noProviders, "mount /x: EINVAL stat /x", true},
      {"root skill file taken", rootTaken, "mount /SKILL.md: EEXIST stat /SKILL.md", true},
      {"bad mode", badMode, R"(mount /m: invalid mode "9": parsing "9": invalid syntax)", false},
      {"reserved path", reserved, "mount /sys/x: EINVAL stat /sys/x", true},
      {"path taken", twice, "mount /d: EEXIST stat /d", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fs = c.config.BuildFS();
    ASSERT_FALSE(fs);
    EXPECT_EQ(fs.error().message(), c.want);
    // Only the bad-mode failure is a parse error rather than a POSIX one.
    EXPECT_EQ(core::isPosix(fs.error()), c.posix);
  }
}

TEST(BuildTest, BuildFSFromPath) {
  // An empty path is not an error: it gives a filesystem with no entries.
  auto empty = buildFS("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->Snapshot().empty());

  TempDir dir;
  auto missing = buildFS(dir.at("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "load config: open " + dir.at("none.json") + ": No such file or directory");

  // The file is JSON with a single blob mount, so the built tree holds only /a.
  writeFile(dir.path() / "c.json", R"({"mounts": [{"path": "/a", "kind": "blob", "data": "x"}]})");
  auto built = buildFS(dir.at("c.json"));
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(snapshotPaths(**built), (std::set<std::string>{"/a"}));
}

// A filesystem built from `initial`, with every change event recorded as
// "+path" or "-path".
class ReloadTest : public ::testing::Test {
 protected:
  // Each call replaces fs_, so a test can build a fresh filesystem per case; the notifier locks
  // mu_ because takeEvents reads the same list.
  void build(const Config& initial) {
    auto built = initial.BuildFS();
    ASSERT_TRUE(built) << built.error().message();
    fs_ = *built;
    fs_->RegisterNotifier(
        [this](const core::Event& e) {
          std::lock_guard lock(mu_);
          // EventRemove is recorded as "-", every other kind as "+", so a replaced entry shows as
          // "-path" followed by "+path".
          events_.push_back((e.Kind == core::EventRemove ? "-" : "+") + e.Path);
        },
        "");
  }

  std::vector<std::string> takeEvents() {
    std::lock_guard lock(mu_);
    // Hands back the events so far and leaves the list empty, so each call sees only what happened
    // since the previous one.
    return std::exchange(events_, {});
  }

  // Mount indices used below: 0 is /docs, 1 is /docs/a, 2 is the api mount /api, 3 is /b.
  Config base() const {
    Config c;
    c.Providers = {{"crm", "http://127.0.0.1:1"}};
    MountConfig api = mount("/api", "api");
    api.Provider = "crm";
    api.Read = "get";
    c.Mounts = {mount("/docs", "dir"), blob("/docs/a", "one"), api, blob("/b", "b")};
    return c;
  }

  std::shared_ptr<core::FileSystem> fs_;
  std::mutex mu_;
  std::vector<std::string> events_;  // guarded by mu_
};

// Reloading the same config keeps every configured mount untouched, yet removes the root skill
// files and anything a client mounted; a second reload then has nothing left to remove.
TEST_F(ReloadTest, UnchangedFileDropsOnlyRootSkillsAndClientEntries) {
  TempDir dir;
  Config config = base();
  config.SkillsRoot = dir.at("skills");
  config.Skills = {rootSkill()};
  build(config);
  core::MountEntry made;
  made.Kind = "blob";
  // Mounted directly on the filesystem, not listed in the config, so Reload treats it as something
  // to remove.
  ASSERT_TRUE(fs_->Mount("/docs/made-by-client", made));
  // Drops the events of the build and of the client mount, so only the reload's events are
  // checked.
  takeEvents();

  ASSERT_TRUE(config.Reload(*fs_));
  auto events = takeEvents();
  // Sorted because the order of these three removals is not part of what is checked.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events,
            (std::vector<std::string>{"-/AGENTS.md", "-/SKILL.md", "-/docs/made-by-client"}));
  EXPECT_EQ(snapshotPaths(*fs_), (std::set<std::string>{"/docs", "/docs/a", "/api", "/b"}));

  ASSERT_TRUE(config.Reload(*fs_));
  EXPECT_TRUE(takeEvents().empty());
}

// Blob data, mode and kind count as changes and replace the entry; the api mount's read action,
// provider, serial flag and schema do not, and leave no event.
TEST_F(ReloadTest, OnlyComparedFieldsCountAsChanges) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"blob data", [](Config& c) { c.Mounts[1].Data = "two"; }, {"-/docs/a", "+/docs/a"}},
      {"read action", [](Config& c) { c.Mounts[2].Read = "fetch"; }, {}},
      {"provider, serial, schema",
       [](Config& c) {
         c.Mounts[2].Provider = "other";
         c.Mounts[2].Serial = true;
         c.Mounts[2].Schema = "s";
       },
       {}},
      {"mode", [](Config& c) { c.Mounts[3].Mode = "0600"; }, {"-/b", "+/b"}},
      {"kind", [](Config& c) { c.Mounts[3] = mount("/b", "dir"); }, {"-/b", "+/b"}},
      {"removal, change, addition in that order",
       [](Config& c) {
         // Together these show the order of events: removals first, then changed entries as remove
         // and add, then additions.
         c.Mounts[1].Data = "changed";
         c.Mounts.erase(c.Mounts.begin() + 3);
         c.Mounts.push_back(blob("/new", "n"));
       },
       {"-/b", "-/docs/a", "+/docs/a", "+/new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh filesystem per case, since the previous case's reload changed it.
    build(base());
    takeEvents();
    Config next = base();
    c.change(next);
    auto st = next.Reload(*fs_);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(takeEvents(), c.want);
  }

  build(base());
  Config next = base();
  next.Mounts[3].Mode = "0600";
  // A mode change is applied, not only announced: /b reports 0600 afterwards.
  ASSERT_TRUE(next.Reload(*fs_));
  auto stat = fs_->Stat("/b", {});
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->Mode, 0600u);
}

// Each of two reloads of an unchanged config still replaces /z, and the mounted node reports 0444
// rather than 0.
TEST_F(ReloadTest, ModeZeroIsReplacedOnEveryReload) {
  Config config;
  config.Mounts = {mount("/z", "blob", "0")};
  build(config);
  takeEvents();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(config.Reload(*fs_));
    EXPECT_EQ(takeEvents(), (std::vector<std::string>{"-/z", "+/z"}));
  }
  EXPECT_EQ(fs_->Stat("/z", {})->Mode, 0444u);
}

TEST_F(ReloadTest, AFailedReloadChangesNothing) {
  build(base());
  takeEvents();

  Config bad = base();
  bad.Mounts[0].Data = "ignored";
  bad.Mounts.erase(bad.Mounts.begin() + 1);
  // The unknown kind fails the reload after the removal of /docs/a was planned, yet no event is
  // sent at all.
  bad.Mounts.push_back(mount("/bad", "folder"));
  auto st = bad.Reload(*fs_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(mount /bad: unknown kind "folder")");
  EXPECT_TRUE(takeEvents().empty());

  // A removal, then an addition that fails: the removal is undone too.
  const std::set<std::string> before = snapshotPaths(*fs_);
  // Here the removal of /b is performed and then undone once the added api mount fails.
  Config partly = base();
  partly.Mounts.erase(partly.Mounts.begin() + 3);
  MountConfig unknown = mount("/x", "api");
  unknown.Provider = "nobody";
  unknown.Read = "get";
  partly.Mounts.push_back(unknown);
  st = partly.Reload(*fs_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mount /x: EINVAL stat /x");
  // No events at all: neither the removal of /b nor its undoing is notified, and the tree is as
  // before.
  EXPECT_TRUE(takeEvents().empty());
  EXPECT_EQ(snapshotPaths(*fs_), before);
}

}  // namespace
}  // namespace orvane::cmd
