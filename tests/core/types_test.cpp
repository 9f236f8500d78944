/*
 * Checks the configuration and access rules: MountEntry::Validate's rules for each kind,
 * GlobalConfig's check for negative values and its defaults, Unix mode-bit and namespace checks,
 * OpenFlags::Has, and quote's Go-style escaping. Each Validate case starts from a valid blob entry
 * and makes one change, so each message comes from that one rule.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/permissions.hpp"
#include "core/text.hpp"

namespace orvane::core {
namespace {

using namespace std::chrono_literals;

TEST(MountEntryValidateTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(MountEntry&)> change;
    // Fields that belong to another kind are rejected as well as bad values.
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid blob", [](MountEntry&) {}, ""},
      {"empty kind", [](MountEntry& e) { e.Kind = ""; }, R"(invalid kind "")"},
      {"unknown kind", [](MountEntry& e) { e.Kind = "Blob"; }, R"(invalid kind "Blob")"},
      {"blob data on dir",
       [](MountEntry& e) {
         e.Kind = "dir";
         e.BlobData = "x";
       },
       R"(BlobData set for non-blob kind "dir")"},
      {"link path on blob", [](MountEntry& e) { e.LinkPath = "/t"; },
       R"(LinkPath set for non-link kind "blob")"},
      {"stream on dir",
       [](MountEntry& e) {
         e.Kind = "dir";
         e.Stream = StreamConfig{1, BackpressureBlock, 0};
       },
       R"(stream config set for non-stream kind "dir")"},
      {"stream capacity 0",
       [](MountEntry& e) {
         e.Kind = "stream";
         e.Stream = StreamConfig{};
       },
       "stream capacity must be positive"},
      {"stream negative chunk",
       [](MountEntry& e) {
         e.Kind = "stream";
         e.Stream = StreamConfig{10, BackpressureDrop, -1};
       },
       "stream MaxChunkSize must be non-negative"},
      {"enabled skill without name",
       [](MountEntry& e) {
         e.Skill = SkillConfig{};
         e.Skill->Enabled = true;
       },
       "enabled skill requires Name"},
      {"disabled skill without name", [](MountEntry& e) { e.Skill = SkillConfig{}; }, ""},
      {"visibility", [](MountEntry& e) { e.Visibility = "Public"; },
       R"(invalid visibility "Public")"},
      {"binding without provider",
       [](MountEntry& e) {
         e.Kind = "api";
         e.Ops["read"] = std::make_shared<CapConfig>();
       },
       R"(operation "read" requires ProviderID)"},
      {"absent binding passes",
       [](MountEntry& e) {
         e.Kind = "api";
         // A key mapped to a null CapConfig is not checked for a ProviderID; only a present
         // CapConfig needs one.
         e.Ops["write"] = nullptr;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MountEntry e;
    e.Kind = "blob";
    c.change(e);
    auto got = e.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(GlobalConfigTest, ValidateReportsFirstNegativeField) {
  GlobalConfig ok;
  EXPECT_TRUE(ok.Validate());
  GlobalConfig both;
  // Both fields are negative, but only the first one checked, MaxMounts, is reported.
  both.MaxMounts = -1;
  both.Breaker.HalfOpenMaxCalls = -1;
  ASSERT_FALSE(both.Validate());
  EXPECT_EQ(both.Validate().error().message(), "MaxMounts must be non-negative");
  GlobalConfig reset;
  reset.Breaker.ResetTimeout = -1ns;
  EXPECT_EQ(reset.Validate().error().message(), "Breaker.ResetTimeout must be non-negative");
}

TEST(GlobalConfigTest, WithDefaultsFillsOnlyZeroFields) {
  GlobalConfig c;
  c.MaxMounts = 7;
  c.Breaker.Enabled = true;
  // Only zero fields take defaults: MaxMounts stays 7, Enabled stays true, and StatCacheTTL stays
  // 0, so a zero TTL has no default. 64 << 20 is 64 MiB.
  GlobalConfig d = c.withDefaults();
  EXPECT_EQ(d.MaxOpenHandles, 65536);
  EXPECT_EQ(d.MaxMounts, 7);
  EXPECT_EQ(d.MaxBlobSize, 64 << 20);
  EXPECT_EQ(d.ZeroCopyThreshold, 4096);
  EXPECT_EQ(d.StatCacheTTL, 0ns);
  EXPECT_EQ(d.LockTimeout, 30s);
  EXPECT_EQ(d.Breaker.FailureThreshold, 5);
  EXPECT_EQ(d.Breaker.ResetTimeout, 30s);
  EXPECT_EQ(d.Breaker.HalfOpenMaxCalls, 1);
  EXPECT_TRUE(d.Breaker.Enabled);
}

TEST(AccessTest, ModeBits) {
  struct Case {
    const char* name;
    CallerIdentity caller;
    uint32_t uid, gid, mode;
    std::string_view op;
    bool want;
  };
  // The first class that matches decides: the owner of a 0070 file is refused, though its group
  // bits would allow reading. uid 0 gets no bypass either.
  const Case cases[] = {
      {"owner bits win over group", {1000, 50, ""}, 1000, 50, 0070, OpRead, false},
      {"group bits", {1001, 50, ""}, 1000, 50, 0040, OpRead, true},
      {"other bits", {1001, 51, ""}, 1000, 50, 0004, OpRead, true},
      {"uid 0 has no exception", {0, 0, ""}, 1000, 1000, 0600, OpRead, false},
      {"owner write", {7, 7, ""}, 7, 7, 0200, OpWrite, true},
      {"owner read-only refuses write", {7, 7, ""}, 7, 7, 0444, OpWrite, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canAccess(c.caller, c.uid, c.gid, c.mode, c.op), c.want);
  }
}

TEST(AccessTest, Namespaces) {
  MountEntry open, inB;
  inB.Namespace = "b";
  // An entry with no namespace is open to every caller, and a caller with no namespace reaches
  // entries in any namespace.
  EXPECT_TRUE(canAccessNamespace({0, 0, "a"}, open));
  EXPECT_FALSE(canAccessNamespace({0, 0, "a"}, inB));
  EXPECT_TRUE(canAccessNamespace({0, 0, ""}, inB));
  EXPECT_TRUE(canAccessNamespace({0, 0, "b"}, inB));
}

TEST(OpenFlagsTest, HasAnyBit) {
  OpenFlags rw = OpenRead | OpenWrite;
  EXPECT_TRUE(rw.Has(OpenWrite));
  // Has is true when any one of the given bits is set, not only when all are.
  EXPECT_TRUE(rw.Has(OpenWrite | OpenAppend));
  EXPECT_FALSE(rw.Has(OpenAppend | OpenNonBlock));
}

TEST(QuoteTest, EscapesLikeGo) {
  EXPECT_EQ(quote("plain"), R"("plain")");
  EXPECT_EQ(quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(quote("\n\t\x01\x7f"), R"("\n\t\x01\x7f")");
  EXPECT_EQ(quote("h\xC3\xA9llo"), "\"h\xC3\xA9llo\"");
  EXPECT_EQ(quote("\xff"), R"("\xff")");
  EXPECT_EQ(quote("\xC2\x85"), R"("\u0085")");
}

}  // namespace
}  // namespace orvane::core
