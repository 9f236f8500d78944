/*
 * Tests the mount-table side of FileSystem: path rules, mount validation and limits, rename and
 * unmount with their events and audit records, and parameterised paths. It also covers snapshots
 * with diffing and restore, provider registration and health, notifier cancellation, shutdown
 * hooks and config checks in NewFS. The fixture builds a fresh FileSystem for each test through
 * NewFS. It collects every audit entry under a mutex and every event through a notifier registered
 * with an empty prefix. Helpers build minimal MountEntry values by kind and read the Errno out of
 * failed results.
 */
#include "core/filesystem.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/posix_error.hpp"
#include "core/provider.hpp"

namespace orvane::core {
namespace {

// A registered provider for table checks; these tests make no provider calls.
class namedProvider : public Provider {
 public:
  explicit namedProvider(std::string id) : id_(std::move(id)) {}
  std::string ID() const override { return id_; }
  // Invoke always fails; these tests only need the provider registered under its ID.
  Result<ProviderResult> Invoke(const Context&, std::string_view, const ParamMap&) override {
    return fail("not called");
  }

 private:
  std::string id_;
};

// Adds HealthCheckable so ProviderHealth reports this provider as healthy or unhealthy, according
// to the flag fixed at construction.
class checkedProvider : public namedProvider, public HealthCheckable {
 public:
  checkedProvider(std::string id, bool healthy) : namedProvider(std::move(id)), healthy_(healthy) {}
  Status HealthCheck(const Context&) override {
    if (healthy_) return {};
    return fail("down");
  }

 private:
  bool healthy_;
};

// Only Kind is set, leaving Mount to fill in path, mode, owner and ID.
MountEntry entryOf(std::string_view kind) {
  MountEntry e;
  e.Kind = kind;
  return e;
}

// An API entry whose read operation names a provider; Mount refuses it unless that provider is
// registered.
MountEntry apiReading(std::string provider) {
  MountEntry e = entryOf(KindAPI);
  auto cap = std::make_shared<CapConfig>();
  cap->ProviderID = std::move(provider);
  cap->Action = "read";
  e.Ops["read"] = cap;
  return e;
}

template <typename T>
Errno codeOf(const Result<T>& r) {
  // Successes and errors that are not PosixError both come out as Errno::IO.
  const PosixError* p = r ? nullptr : asPosix(r.error());
  return p ? p->Code : Errno::IO;
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(GlobalConfig{}); }

  void reset(GlobalConfig cfg) {
    // The collectors go in the config before NewFS, so every audited operation of the new instance
    // is recorded.
    cfg.AuditFunc = [this](AuditEntry e) {
      std::lock_guard lock(auditMu);
      audits.push_back(std::move(e));
    };
    fs = NewFS(cfg);
    fs->RegisterNotifier([this](const Event& e) { events.push_back(e); }, "");
  }

  // Reducing events to path and kind pairs lets a whole sequence be compared in one EXPECT_EQ.
  std::vector<std::pair<std::string, int>> eventList() const {
    std::vector<std::pair<std::string, int>> out;
    for (const Event& e : events) out.emplace_back(e.Path, e.Kind);
    return out;
  }

  std::shared_ptr<FileSystem> fs;
  std::vector<Event> events;
  std::mutex auditMu;
  std::vector<AuditEntry> audits;
};

// Paths must be absolute, with no trailing slash and no empty, "." or ".." segment; "/" and
// ":name" segments are valid.
TEST(PathRulesTest, NormalizeAndReserved) {
  for (const char* good : {"/", "/a", "/a/b", "/:id"}) {
    EXPECT_TRUE(normalizePath(good)) << good;
  }
  for (const char* bad : {"", "a", "/a/", "//a", "/a//b", "/./a", "/a/.."}) {
    auto got = normalizePath(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("EINVAL stat ") + bad);
  }
  // Reserved roots match whole segments only, so "/system" and "/debugger" stay open.
  for (const char* reserved : {"/sys", "/sys/x", "/healthz", "/healthz/x", "/debug"}) {
    EXPECT_TRUE(isReservedPath(reserved)) << reserved;
  }
  for (const char* open : {"/system", "/debugger", "/", "/x/sys"}) {
    EXPECT_FALSE(isReservedPath(open)) << open;
  }
}

TEST_F(FileSystemTest, MountRefusals) {
  ASSERT_TRUE(fs->RegisterProvider(std::make_shared<namedProvider>("crm")));
  struct Case {
    std::string path;
    MountEntry entry;
    Errno want;
  };
  const Case cases[] = {
      {"/sys", entryOf(KindBlob), Errno::Invalid},
      {"/healthz/x", entryOf(KindBlob), Errno::Invalid},
      {"/a/", entryOf(KindBlob), Errno::Invalid},
      {"a", entryOf(KindBlob), Errno::Invalid},
      {"/nokind", entryOf(""), Errno::Invalid},
      {"/unregistered", apiReading("remote"), Errno::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Comparing errnoName strings makes a mismatch print readable names instead of numbers.
    EXPECT_EQ(errnoName(codeOf(fs->Mount(c.path, c.entry))), errnoName(c.want));
  }
  MountEntry absent = entryOf(KindAPI);
  // A null capability in Ops is refused, just like an unregistered provider.
  absent.Ops["read"] = nullptr;
  EXPECT_EQ(codeOf(fs->Mount("/absent", absent)), Errno::Invalid);
  EXPECT_TRUE(fs->Mount("/system", entryOf(KindBlob)));
  EXPECT_TRUE(fs->Mount("/crm", apiReading("crm")));
  // Mounting over a taken path fails with Exists whatever the new kind.
  EXPECT_EQ(codeOf(fs->Mount("/crm", entryOf(KindBlob))), Errno::Exists);
}

TEST_F(FileSystemTest, BindingsNeedSomeProvider) {
  auto got = fs->Mount("/x", apiReading("remote"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "EINVAL stat /x");
}

TEST_F(FileSystemTest, MountFillsDefaults) {
  GlobalConfig cfg;
  cfg.DefaultUID = 1000;
  cfg.DefaultGID = 100;
  reset(cfg);
  MountEntry e = entryOf(KindBlob);
  // The caller's ID is not kept: Mount numbers entries itself, giving 1 to the first mount; a true
  // Serial leaves a non-null serial member on the stored entry.
  e.ID = 77;
  e.Serial = true;
  ASSERT_TRUE(fs->Mount("/f", e));
  auto got = fs->Resolve("/f");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Entry.Path, "/f");
  // An entry with no mode gets 0444, and its owner comes from the configured defaults.
  EXPECT_EQ(got->Entry.Mode, 0444u);
  EXPECT_EQ(got->Entry.UID, 1000u);
  EXPECT_EQ(got->Entry.GID, 100u);
  EXPECT_EQ(got->Entry.ID, 1u);
  EXPECT_NE(got->Entry.serial, nullptr);
  // A path with no ":name" segment resolves without a parameter map.
  EXPECT_FALSE(got->Params);
}

TEST_F(FileSystemTest, Limits) {
  GlobalConfig cfg;
  cfg.MaxMounts = 2;
  cfg.MaxBlobSize = 4;
  reset(cfg);
  // MaxBlobSize is inclusive: 4 bytes fit, and 5 give NoSpace.
  MountEntry exact = entryOf(KindBlob);
  exact.BlobData = "1234";
  EXPECT_TRUE(fs->Mount("/exact", exact));
  MountEntry over = exact;
  over.BlobData = "12345";
  EXPECT_EQ(codeOf(fs->Mount("/over", over)), Errno::NoSpace);
  // The refused blob took no slot, so /exact and /second fill the two allowed mounts, and
  // unmounting one frees a slot for /third.
  EXPECT_TRUE(fs->Mount("/second", entryOf(KindDir)));
  EXPECT_EQ(codeOf(fs->Mount("/third", entryOf(KindDir))), Errno::NoSpace);
  ASSERT_TRUE(fs->Unmount("/second"));
  EXPECT_TRUE(fs->Mount("/third", entryOf(KindDir)));
}

TEST_F(FileSystemTest, UnmountAndRenameEvents) {
  ASSERT_TRUE(fs->Mount("/a", entryOf(KindBlob)));
  ASSERT_TRUE(fs->Rename("/a", "/b"));
  ASSERT_TRUE(fs->Unmount("/b"));
  // A rename is seen as a remove of the old path followed by a create of the new one.
  EXPECT_EQ(
      eventList(),
      (std::vector<std::pair<std::string, int>>{
          {"/a", EventCreate}, {"/a", EventRemove}, {"/b", EventCreate}, {"/b", EventRemove}}));
  EXPECT_EQ(codeOf(fs->Unmount("/b")), Errno::NoEntry);
  // A malformed path is reported as Invalid, not as a missing entry.
  EXPECT_EQ(codeOf(fs->Remove("/b/")), Errno::Invalid);
}

TEST_F(FileSystemTest, FailedRenamePutsTheEntryBack) {
  ASSERT_TRUE(fs->Mount("/a", entryOf(KindBlob)));
  ASSERT_TRUE(fs->Mount("/b", entryOf(KindDir)));
  events.clear();
  // /a was 1 and /b was 2, so /a coming back as 3 shows it was taken out and stored again, with no
  // event for the failed rename.
  EXPECT_EQ(codeOf(fs->Rename("/a", "/b")), Errno::Exists);
  auto back = fs->Resolve("/a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Entry.Kind, "blob");
  EXPECT_EQ(back->Entry.ID, 3u);  // stored again, so numbered again
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(codeOf(fs->Rename("/missing", "/c")), Errno::NoEntry);
}

TEST_F(FileSystemTest, ResolveCapturesParameters) {
  // ":id" matches exactly one segment, so "/users" has nothing to capture and does not resolve.
  ASSERT_TRUE(fs->Mount("/users/:id", entryOf(KindBlob)));
  auto got = fs->Resolve("/users/42");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->Params);
  EXPECT_EQ(got->Params->at("id"), "42");
  std::string path = "/users/7";
  // ResolveParams gives the captures through a Params object read with Get rather than as a map.
  auto params = fs->ResolveParams(path);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->Params.Get("id"), "7");
  EXPECT_EQ(codeOf(fs->Resolve("/users")), Errno::NoEntry);
}

TEST_F(FileSystemTest, AuditRecordsMountTableOperations) {
  ASSERT_TRUE(fs->Mount("/a", entryOf(KindBlob)));
  // The failed rename is still audited, with both paths joined by "->" and the error kept; the
  // error names the bad destination.
  ASSERT_FALSE(fs->Rename("/a", "/b/"));
  ASSERT_TRUE(fs->Unmount("/a"));
  ASSERT_EQ(audits.size(), 3u);
  EXPECT_EQ(audits[0].Op, "mount");
  EXPECT_EQ(audits[0].Path, "/a");
  EXPECT_FALSE(audits[0].Err);
  EXPECT_EQ(audits[1].Op, "rename");
  EXPECT_EQ(audits[1].Path, "/a->/b/");
  ASSERT_TRUE(audits[1].Err);
  EXPECT_EQ(audits[1].Err->message(), "EINVAL stat /b/");
  EXPECT_EQ(audits[2].Op, "unmount");
  // The duration is measured, so only its sign can be checked.
  EXPECT_GE(audits[2].Duration.count(), 0);
}

TEST_F(FileSystemTest, SnapshotRestoreAndDiff) {
  ASSERT_TRUE(fs->RegisterProvider(std::make_shared<namedProvider>("p")));
  ASSERT_TRUE(fs->Mount("/api", apiReading("p")));
  ASSERT_TRUE(fs->Mount("/x", entryOf(KindBlob)));
  std::vector<MountEntry> before = fs->Snapshot();
  ASSERT_EQ(before.size(), 2u);

  std::vector<MountEntry> after = before;
  for (MountEntry& e : after) {
    // Changing an API capability leaves the entries equal for DiffSnapshots, so Ops are not among
    // the compared fields.
    if (e.Path == "/api") e.Ops["read"] = std::make_shared<CapConfig>(CapConfig{"p", "other"});
  }
  SnapshotDiff same = DiffSnapshots(before, after);
  EXPECT_TRUE(same.Added.empty() && same.Removed.empty() && same.Modified.empty());

  for (MountEntry& e : after) {
    if (e.Path == "/x") e.Kind = KindDir;
  }
  MountEntry added = entryOf(KindDir);
  added.Path = "/new";
  after.push_back(added);
  // Removes /api at whichever position Snapshot returned it.
  after.erase(after.begin() + (after[0].Path == "/api" ? 0 : 1));
  SnapshotDiff diff = DiffSnapshots(before, after);
  ASSERT_EQ(diff.Modified.size(), 1u);
  EXPECT_EQ(diff.Modified[0].Path, "/x");
  EXPECT_EQ(diff.Modified[0].Old.Kind, "blob");
  EXPECT_EQ(diff.Modified[0].New.Kind, "dir");
  ASSERT_EQ(diff.Added.size(), 1u);
  EXPECT_EQ(diff.Added[0].Path, "/new");
  ASSERT_EQ(diff.Removed.size(), 1u);
  EXPECT_EQ(diff.Removed[0].Path, "/api");

  // Restore replaces the whole table and stores each entry anew, so the IDs continue past the two
  // already used, and /api is gone.
  ASSERT_TRUE(fs->Restore(after));
  std::vector<MountEntry> restored = fs->Snapshot();
  ASSERT_EQ(restored.size(), 2u);
  for (const MountEntry& e : restored) EXPECT_GT(e.ID, 2u);
  EXPECT_FALSE(fs->Resolve("/api"));
}

TEST(MountEntryEqualTest, ComparesOnlyTheListedFields) {
  MountEntry a = entryOf(KindStream);
  a.Stream = StreamConfig{16, BackpressureDrop, 0};
  a.Skill = SkillConfig{};
  a.Skill->Name = "s";
  MountEntry b = a;
  b.ID = 9;
  b.Path = "/elsewhere";
  b.Serial = true;
  b.Namespace = "n";
  b.Writeback = true;
  b.Schema = "{}";
  b.Stream->MaxChunkSize = 4;
  b.Skill->Description = "other";
  // ID, Path, Serial, Namespace, Writeback, Schema, stream chunk size and skill description are
  // ignored; stream capacity, skill enablement and whether a skill is present are compared.
  EXPECT_TRUE(mountEntryEqual(a, b));
  b.Stream->Capacity = 32;
  EXPECT_FALSE(mountEntryEqual(a, b));
  b = a;
  b.Skill->Enabled = true;
  EXPECT_FALSE(mountEntryEqual(a, b));
  b = a;
  b.Skill.reset();
  EXPECT_FALSE(mountEntryEqual(a, b));
}

TEST_F(FileSystemTest, ProvidersAndHealth) {
  // The message for a null provider carries no id; a duplicate is reported with its id.
  EXPECT_EQ(fs->RegisterProvider(nullptr).error().message(), "EINVAL  ");
  EXPECT_EQ(codeOf(fs->RegisterProvider(std::make_shared<namedProvider>(""))), Errno::Invalid);
  ASSERT_TRUE(fs->RegisterProvider(std::make_shared<namedProvider>("plain")));
  ASSERT_TRUE(fs->RegisterProvider(std::make_shared<checkedProvider>("up", true)));
  ASSERT_TRUE(fs->RegisterProvider(std::make_shared<checkedProvider>("down", false)));
  EXPECT_EQ(fs->RegisterProvider(std::make_shared<namedProvider>("up")).error().message(),
            "EEXIST  up");
  // A provider without HealthCheckable reports unknown, and a failing check reports its error text
  // after "unhealthy: ".
  auto health = fs->ProviderHealth(Context::background());
  EXPECT_EQ(health, (std::map<std::string, std::string>{
                        {"down", "unhealthy: down"}, {"plain", "unknown"}, {"up", "healthy"}}));
}

TEST_F(FileSystemTest, NotifierCancelIsIdempotent) {
  int seen = 0;
  // The "/a" prefix excludes /b, so only the /a mount counts; cancelling twice must be harmless,
  // and the later unmount of /a goes unseen.
  auto cancel = fs->RegisterNotifier([&](const Event&) { ++seen; }, "/a");
  ASSERT_TRUE(fs->Mount("/a", entryOf(KindBlob)));
  ASSERT_TRUE(fs->Mount("/b", entryOf(KindBlob)));
  cancel();
  cancel();
  ASSERT_TRUE(fs->Unmount("/a"));
  EXPECT_EQ(seen, 1);
}

TEST_F(FileSystemTest, ShutdownRunsHooksInReverseAndDropsSubscribers) {
  std::vector<std::string> order;
  // Hooks run last-registered first, and an error from one neither stops the others nor makes
  // Shutdown fail.
  fs->OnShutdown([&]() -> Status {
    order.push_back("A");
    return {};
  });
  fs->OnShutdown([&]() -> Status {
    order.push_back("B");
    return fail("ignored");
  });
  ASSERT_TRUE(fs->Shutdown(Context::background()));
  EXPECT_EQ(order, (std::vector<std::string>{"B", "A"}));
  size_t before = events.size();
  // Mounts still work after Shutdown, but subscribers, including the fixture's notifier, receive
  // nothing.
  ASSERT_TRUE(fs->Mount("/late", entryOf(KindBlob)));
  EXPECT_EQ(events.size(), before);
  // A second Shutdown succeeds without running the hooks again.
  ASSERT_TRUE(fs->Shutdown(Context::background()));
  EXPECT_EQ(order.size(), 2u);  // hooks run once
}

TEST(NewFSDeathTest, InvalidConfigStopsTheProcess) {
  GlobalConfig cfg;
  cfg.LockTimeout = std::chrono::nanoseconds(-1);
  // NewFS checks its config and ends the process on a negative LockTimeout, so only a death test
  // can observe it.
  EXPECT_DEATH(NewFS(cfg), "invalid GlobalConfig: LockTimeout must be non-negative");
}

}  // namespace
}  // namespace orvane::core
