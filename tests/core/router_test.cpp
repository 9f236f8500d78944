/*
 * Tests the router's path splitting (cleanParts), its add, match, remove, list and snapshot calls
 * on MountEntry values, and the ParamSet that holds captured parameters. Most tests mount blob
 * entries through the fixture, then check a success by the matched mount's path and a failure as a
 * PosixError code, operation and path. The cases show these rules: a literal child wins over a
 * parameter child with no backtracking, a mount holds at most eight parameters, a failed add
 * leaves stored entries alone, and removal prunes nodes that are left empty.
 */
#include "core/router.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/posix_error.hpp"

namespace orvane::core {
namespace {

// Builds a file entry with mode 0644; ID stays at its default because the router assigns its own.
MountEntry blobAt(std::string path) {
  MountEntry e;
  e.Path = std::move(path);
  e.Kind = KindBlob;
  e.Mode = 0644;
  return e;
}

// Starts from blobAt, so the two helpers differ only in Kind and Mode.
MountEntry dirAt(std::string path) {
  MountEntry e = blobAt(std::move(path));
  e.Kind = KindDir;
  e.Mode = 0755;
  return e;
}

// Holds a router and checks errors as (code, op) pairs.
class RouterTest : public ::testing::Test {
 protected:
  // An ASSERT in a void helper ends only the helper; the streamed path names the mount that was
  // refused.
  void mount(const std::string& path) { ASSERT_TRUE(r.add(blobAt(path))) << path; }

  // Codes are compared through errnoName so a mismatch prints readable names; a non-Posix error
  // fails here and prints its message.
  template <typename T>
  static void expectError(const Result<T>& got, Errno code, std::string_view op,
                          std::string_view path) {
    ASSERT_FALSE(got.has_value());
    const PosixError* p = asPosix(got.error());
    ASSERT_NE(p, nullptr) << got.error().message();
    EXPECT_EQ(errnoName(p->Code), errnoName(code));
    EXPECT_EQ(p->Op, op);
    EXPECT_EQ(p->Path, path);
  }

  router r;
};

TEST(CleanPartsTest, SplitsAndRefusesMalformedPaths) {
  struct Case {
    std::string path;
    std::vector<std::string_view> want;
    bool ok;
  };
  // "//a//" shows that leading and trailing slash runs are stripped, while an empty inner segment,
  // "." or "..", a relative path and the empty path are all refused.
  const Case cases[] = {
      {"/", {}, true},        {"/a/b", {"a", "b"}, true}, {"/a/", {"a"}, true},
      {"//a//", {"a"}, true},  // leading and trailing slashes are stripped
      {"", {}, false},        {"a/b", {}, false},         {"/a//b", {}, false},
      {"/a/./b", {}, false},  {"/a/..", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = cleanParts(c.path);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // The failure message joins the code name, the op "stat" and the raw path.
      EXPECT_EQ(got.error().message(), "EINVAL stat " + c.path);
    }
  }
}

// The mounts mix literals, parameters and a repeated parameter name so that one table covers
// precedence.
TEST_F(RouterTest, MatchTable) {
  for (const char* p : {"/users/:id", "/users/admin", "/a/b/c", "/a/:x/d", "/:p/:p", "/root"}) {
    mount(p);
  }
  struct Case {
    std::string path;
    std::string wantPath;  // empty: expect an error
    std::vector<std::pair<std::string_view, std::string_view>> wantParams;
    Errno code = Errno::NoEntry;
  };
  // "/a/b" only exists as an inner node of /a/b/c, so it has no entry and gives NoEntry, while
  // "/root/" fails as Invalid on its trailing slash before any lookup.
  const std::vector<Case> cases = {
      {"/users/admin", "/users/admin", {}},
      {"/users/42", "/users/:id", {{"id", "42"}}},
      {"/a/b/d", "", {}, Errno::NoEntry},  // the literal b is taken; no backtracking to :x
      {"/a/z/d", "/a/:x/d", {{"x", "z"}}},
      {"/a/b/c", "/a/b/c", {}},
      {"/x/y", "/:p/:p", {{"p", "x"}, {"p", "y"}}},
      {"/a/b", "", {}, Errno::NoEntry},  // implicit directory
      {"/users", "", {}, Errno::NoEntry},
      {"/root/", "", {}, Errno::Invalid},
      {"/a//b", "", {}, Errno::Invalid},
      {"/a/./c", "", {}, Errno::Invalid},
      {"relative", "", {}, Errno::Invalid},
      {"", "", {}, Errno::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = r.match(c.path);
    if (c.wantPath.empty()) {
      expectError(got, c.code, "stat", c.path);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->mount().Path, c.wantPath);
    std::vector<std::pair<std::string_view, std::string_view>> params;
    // Each visits pairs in capture order, so the comparison also checks that order.
    got->params.Each([&](std::string_view k, std::string_view v) { params.emplace_back(k, v); });
    EXPECT_EQ(params, c.wantParams);
  }
}

// For a repeated name Get returns the first capture while ToMap keeps the last, because later
// pairs overwrite earlier keys.
TEST_F(RouterTest, RepeatedParameterNameGetFirstToMapLast) {
  mount("/:p/:p");
  auto got = r.match("/first/second");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->params.Get("p"), "first");
  auto map = got->params.ToMap();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->at("p"), "second");
  EXPECT_EQ(got->params.Get("q"), std::nullopt);
}

// A node has a single parameter child, so "/a/:name/b" conflicts with ":id" as Exists, while
// "/a/:id/b" reuses it; count is 2 for /a/:id and /a/:id/b.
TEST_F(RouterTest, AddRefusals) {
  mount("/a/:id");
  expectError(r.add(blobAt("/a/:name/b")), Errno::Exists, "stat", "/a/:name/b");
  EXPECT_TRUE(r.add(blobAt("/a/:id/b")));
  expectError(r.add(blobAt("/a/:id")), Errno::Exists, "stat", "/a/:id");
  expectError(r.add(blobAt("/x/:")), Errno::Invalid, "stat", "/x/:");
  expectError(r.add(blobAt("x")), Errno::Invalid, "stat", "x");
  EXPECT_EQ(r.count(), 2u);
}

// Nine parameters are refused as Invalid; with eight, p7 captures the eighth segment, "8".
TEST_F(RouterTest, ParameterLimit) {
  std::string eight, nine;
  for (int i = 0; i < 8; ++i) eight += "/:p" + std::to_string(i);
  nine = eight + "/:p8";
  expectError(r.add(blobAt(nine)), Errno::Invalid, "stat", nine);
  mount(eight);
  auto got = r.match("/1/2/3/4/5/6/7/8");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->params.Len(), 8);
  EXPECT_EQ(got->params.Get("p7"), "8");
}

// The refused add must not replace or disturb the stored /a/:id entry.
TEST_F(RouterTest, FailedAddKeepsStoredEntries) {
  mount("/a/:id");
  ASSERT_FALSE(r.add(blobAt("/a/:other")));
  auto got = r.match("/a/7");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->mount().Path, "/a/:id");
  EXPECT_EQ(r.count(), 1u);
}

// add accepts the trailing slash, yet match refuses "/a/" as Invalid and finds the entry only
// through "/a".
TEST_F(RouterTest, TrailingSlashStoredButNotMatched) {
  mount("/a/");
  expectError(r.match("/a/"), Errno::Invalid, "stat", "/a/");
  EXPECT_TRUE(r.match("/a"));
}

// The supplied ID 99 is ignored: the first add gets 1 and the re-add after removal gets 2.
TEST_F(RouterTest, IdsCountFromOneAndAreNeverReused) {
  MountEntry e = blobAt("/a");
  e.ID = 99;
  auto first = r.add(e);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ID, 1u);
  ASSERT_TRUE(r.remove("/a"));
  auto again = r.add(e);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->ID, 2u);
}

// remove treats any ":name" segment as the node's parameter child, so ":anything" removes
// "/users/:id".
TEST_F(RouterTest, RemoveFollowsParameterChildByAnyName) {
  mount("/users/:id");
  auto removed = r.remove("/users/:anything");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)->Path, "/users/:id");
  expectError(r.remove("/users/:id"), Errno::NoEntry, "stat", "/users/:id");
  expectError(r.remove("/nothing"), Errno::NoEntry, "stat", "/nothing");
  expectError(r.remove("nothing"), Errno::Invalid, "stat", "nothing");
}

// /a/b has nothing stored after the removal, so it disappears; once /a/x goes too, /a is pruned
// and count drops to 0.
TEST_F(RouterTest, RemovingTheLastEntryBelowANodePrunesIt) {
  mount("/a/b/c");
  mount("/a/x");
  ASSERT_TRUE(r.remove("/a/b/c"));
  // Nothing is stored at or below /a/b any more: it is gone, /a stays.
  expectError(r.list("/a/b"), Errno::NoEntry, "stat", "/a/b");
  auto listing = r.list("/a");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, (std::vector<DirEntry>{{"x", "blob", 0644}}));
  ASSERT_TRUE(r.remove("/a/x"));
  expectError(r.list("/a"), Errno::NoEntry, "stat", "/a");
  EXPECT_EQ(r.count(), 0u);
  // Pruned edges are gone from the lookup index too: the names can be reused.
  mount("/a/b");
  EXPECT_TRUE(r.match("/a/b"));
  expectError(r.match("/a/b/c"), Errno::NoEntry, "stat", "/a/b/c");
}

TEST_F(RouterTest, PruningKeepsOtherEdgesFindable) {
  // Many siblings share the edge table's probe runs; removing some must not
  // cut the runs the others are found through.
  for (int i = 0; i < 200; ++i) mount("/d/n" + std::to_string(i));
  // Removes i = 0, 3, …, 198, which is 67 entries, and leaves 133 that must still match.
  for (int i = 0; i < 200; i += 3) ASSERT_TRUE(r.remove("/d/n" + std::to_string(i)));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(r.match("/d/n" + std::to_string(i)).has_value(), i % 3 != 0) << i;
  }
}

// Static children come out sorted by name, so "a" precedes "b" although it was added later, and
// the parameter child comes last.
TEST_F(RouterTest, ListOrdersStaticChildrenThenParameter) {
  mount("/d/b");
  ASSERT_TRUE(r.add(dirAt("/d/a")));
  mount("/d/:id");
  auto listing = r.list("/d");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, (std::vector<DirEntry>{
                          {"a", "dir", 0755}, {"b", "blob", 0644}, {":id", "blob", 0644}}));
  auto root = r.list("/");
  ASSERT_TRUE(root);
  // "d" has no entry of its own and is listed as "dir" with mode 0555.
  EXPECT_EQ(*root, (std::vector<DirEntry>{{"d", "dir", 0555}}));
}

// A blob gives NotDir under op "readdir", a missing node NoEntry under "stat", and a dynamic
// directory an empty listing.
TEST_F(RouterTest, ListRefusesFilesAndMissingNodes) {
  mount("/a");
  expectError(r.list("/a"), Errno::NotDir, "readdir", "/a");
  expectError(r.list("/missing"), Errno::NoEntry, "stat", "/missing");
  MountEntry dyn = dirAt("/dyn");
  dyn.Kind = KindDynamicDir;
  ASSERT_TRUE(r.add(dyn));
  auto listing = r.list("/dyn");
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->empty());
}

// The root entry is added last but must come first, which checks parent-before-child order rather
// than insertion order.
TEST_F(RouterTest, SnapshotCopiesEveryEntryParentsFirst) {
  for (const char* p : {"/a/b/c", "/a", "/a/:id", "/z"}) mount(p);
  ASSERT_TRUE(r.add(dirAt("/")));
  std::vector<MountEntry> snap = r.snapshot();
  ASSERT_EQ(snap.size(), 5u);
  EXPECT_EQ(r.count(), 5u);
  std::map<std::string, size_t> position;
  for (size_t i = 0; i < snap.size(); ++i) position[snap[i].Path] = i;
  EXPECT_EQ(position.at("/"), 0u);
  EXPECT_LT(position.at("/a"), position.at("/a/b/c"));
  EXPECT_LT(position.at("/a"), position.at("/a/:id"));
  // Copies: changing the snapshot leaves the table alone.
  snap[0].Mode = 0;
  // 0755 is the mode dirAt gave the root entry, so the snapshot edit did not reach it.
  EXPECT_EQ(r.match("/")->mount().Mode, 0755u);
}

// An empty set gives nullopt from ToMap rather than an empty map, and set stops silently at eight
// pairs: ten calls leave Len at 8.
TEST(ParamSetTest, HoldsEightPairsAndResets) {
  ParamSet set;
  EXPECT_EQ(set.ToMap(), std::nullopt);
  for (int i = 0; i < 10; ++i) set.set("k", "v");
  EXPECT_EQ(set.Len(), 8);
  set.Reset();
  EXPECT_EQ(set.Len(), 0);
  EXPECT_EQ(set.Get("k"), std::nullopt);
}

}  // namespace
}  // namespace orvane::core
