// Loading the configuration file: includes, the JSON reading rules,
// environment references and the AGENTS.md rule.
#include "cmd/orvane/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

#include "cmd/orvane/env_expand.hpp"
#include "cmd/orvane/path_clean.hpp"
#include "tests/cmd/orvane/cmd_test_support.hpp"

namespace orvane::cmd {
namespace {

using testing::TempDir;
using testing::writeFile;

// Keeps order and duplicates, so the tests can check merge order and a file merged twice.
std::vector<std::string> mountPaths(const Config& c) {
  std::vector<std::string> out;
  for (const auto& m : c.Mounts) out.push_back(m.Path);
  return out;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // A value of nullopt unsets the variable; the earlier value, or its absence, is kept in old_.
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  // Restores the earlier value, or unsets the variable when it was unset before.
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Includes resolve against the directory of the file naming them: sub/a.json's "b.json" is
// x/sub/b.json. Merging is depth first, so a file's own lists come first, then each include in
// list order with its own includes before the next sibling: /top, /a, /b, /c.
TEST(ConfigLoadTest, IncludesResolveAgainstTheirOwnFileAndMergeInOrder) {
  TempDir dir;
  writeFile(dir.path() / "x/top.json", R"({
    "skillsRoot": "/top/skills",
    "providers": [{"id": "p-top", "url": "http://top"}],
    "skills": [{"name": "s-top"}],
    "mounts": [{"path": "/top", "kind": "dir"}],
    "includes": ["sub/a.json", "c.json"]
  })");
  writeFile(dir.path() / "x/sub/a.json", R"({
    "skillsRoot": "/ignored",
    "providers": [{"id": "p-a", "url": "http://a"}],
    "skills": [{"name": "s-a"}],
    "mounts": [{"path": "/a", "kind": "dir"}],
    "includes": ["b.json"]
  })");
  writeFile(dir.path() / "x/sub/b.json", R"({"mounts": [{"path": "/b", "kind": "dir"}],
    "providers": [{"id": "p-b"}], "skills": [{"name": "s-b"}]})");
  writeFile(dir.path() / "x/c.json", R"({"mounts": [{"path": "/c", "kind": "dir"}]})");

  auto config = LoadConfig(dir.at("x/top.json"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(mountPaths(*config), (std::vector<std::string>{"/top", "/a", "/b", "/c"}));
  ASSERT_EQ(config->Providers.size(), 3u);
  EXPECT_EQ(config->Providers[0].ID, "p-top");
  EXPECT_EQ(config->Providers[1].ID, "p-a");
  EXPECT_EQ(config->Providers[2].ID, "p-b");
  ASSERT_EQ(config->Skills.size(), 3u);
  EXPECT_EQ(config->Skills[2].Name, "s-b");
  // Only the top file's skillsRoot counts; a.json's "/ignored" is dropped.
  EXPECT_EQ(config->SkillsRoot, "/top/skills");
  // The includes list is consumed while loading and left empty in the result.
  EXPECT_TRUE(config->Includes.empty());
}

TEST(ConfigLoadTest, IncludePathsAreExpandedAndCleaned) {
  TempDir dir;
  writeFile(dir.path() / "conf/a.json", R"({"mounts": [{"path": "/from-a", "kind": "dir"}]})");
  writeFile(dir.path() / "top/top.json",
            R"({"includes": ["${CONF_DIR}/a.json", "..//conf/./a.json"]})");
  {
    // "${CONF_DIR}/a.json" becomes <dir>/conf/a.json, and "..//conf/./a.json" joined to <dir>/top
    // cleans to the same text, so the second is a repeat and skipped.
    ScopedEnv env("CONF_DIR", dir.at("conf"));
    auto config = LoadConfig(dir.at("top/top.json"));
    ASSERT_TRUE(config) << config.error().message();
    // The expanded absolute path and the cleaned relative one are the same
    // text, so the second is a repeat.
    EXPECT_EQ(mountPaths(*config), (std::vector<std::string>{"/from-a"}));
  }
  {
    // Unset, the reference is empty and the include becomes the absolute
    // path /a.json.
    ScopedEnv env("CONF_DIR", std::nullopt);
    // With CONF_DIR unset the first include expands to "/a.json", which does not exist; the error
    // names the include and the failed open.
    auto config = LoadConfig(dir.at("top/top.json"));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), "include /a.json: open /a.json: No such file or directory");
  }
}

// "a.json" and "./a.json" clean to the same path, and "top.json" is the loading file itself; both
// are skipped silently rather than treated as a cycle.
TEST(ConfigLoadTest, RepeatedIncludesAndSelfIncludesLoadOnce) {
  TempDir dir;
  writeFile(dir.path() / "a.json", R"({"mounts": [{"path": "/a", "kind": "dir"}]})");
  writeFile(dir.path() / "top.json", R"({"mounts": [{"path": "/top", "kind": "dir"}],
    "includes": ["a.json", "./a.json", "top.json"]})");
  auto config = LoadConfig(dir.at("top.json"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(mountPaths(*config), (std::vector<std::string>{"/top", "/a"}));
}

TEST(ConfigLoadTest, IncludeCycleThroughSeveralFilesIsAnErrorNamingTheCycle) {
  TempDir dir;
  writeFile(dir.path() / "a.json", R"({"includes": ["b.json"]})");
  writeFile(dir.path() / "b.json", R"({"includes": ["c.json"]})");
  writeFile(dir.path() / "c.json", R"({"includes": ["a.json"]})");
  auto config = LoadConfig(dir.at("a.json"));
  ASSERT_FALSE(config);
  const std::string a = dir.at("a.json"), b = dir.at("b.json"), c = dir.at("c.json");
  // For a → b → c → a, three include prefixes are followed by the cycle a -> b -> c -> a, with
  // absolute paths.
  EXPECT_EQ(config.error().message(), "include " + b + ": include " + c + ": include " + a +
                                          ": include cycle: " + a + " -> " + b + " -> " + c +
                                          " -> " + a);

  // A file reached twice without a cycle (a diamond) is merged twice.
  writeFile(dir.path() / "d/top.json", R"({"includes": ["l.json", "r.json"]})");
  // shared.json is reached through l.json and through r.json; as no file includes an ancestor of
  // itself, it is merged once per path, giving /s twice.
  writeFile(dir.path() / "d/l.json", R"({"includes": ["shared.json"]})");
  writeFile(dir.path() / "d/r.json", R"({"includes": ["shared.json"]})");
  writeFile(dir.path() / "d/shared.json", R"({"mounts": [{"path": "/s", "kind": "dir"}]})");
  auto diamond = LoadConfig(dir.at("d/top.json"));
  ASSERT_TRUE(diamond) << diamond.error().message();
  EXPECT_EQ(mountPaths(*diamond), (std::vector<std::string>{"/s", "/s"}));
}

TEST(ConfigLoadTest, FailuresNameTheFileAndTheKey) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // after "<file>: "
  };
  const Case cases[] = {
      {"syntax", "{\n  \"mounts\": [\n    {\"path\": \"/a\",,}\n  ]\n}",
       "invalid JSON at line 3, column 19: syntax error"},
      {"empty file", "", "invalid JSON at line 1, column 1: incomplete JSON"},
      {"trailing text", "{} {}", "invalid JSON at line 1, column 4: extra data"},
      {"top-level array", "[]", "expected an object at the top level, found an array"},
      {"text where a list belongs", R"({"mounts": "x"})",
       "mounts: expected an array, found a string"},
      {"number as mode", R"({"mounts": [{"path": "/a"}, {"path": "/b", "mode": 644}]})",
       "mounts[1].mode: expected a string, found a number"},
      {"key as written", R"({"Mounts": [{"Serial": "yes"}]})",
       "Mounts[0].Serial: expected a boolean, found a string"},
      {"text as agents", R"({"mounts": [{"agents": "false"}]})",
       "mounts[0].agents: expected a boolean, found a string"},
      {"mount not an object", R"({"mounts": [1]})",
       "mounts[0]: expected an object, found a number"},
      {"metadata value", R"({"skills": [{"metadata": {"k": 1}}]})",
       "skills[0].metadata.k: expected a string, found a number"},
      {"list entry", R"({"includes": ["a", true]})",
       "includes[1]: expected a string, found a boolean"},
      {"limits not an object", R"({"limits": 5})", "limits: expected an object, found a number"},
      {"limit as text", R"({"limits": {"maxBlobSize": "1M"}})",
       "limits.maxBlobSize: expected a number, found a string"},
      {"negative limit", R"({"limits": {"maxTotalBlobBytes": -1}})",
       "limits.maxTotalBlobBytes: expected a whole number from 0 to 9223372036854775807"},
      {"fractional limit", R"({"limits": {"maxMounts": 1.5}})",
       "limits.maxMounts: expected a whole number from 0 to 2147483647"},
      {"limit beyond an int", R"({"limits": {"maxMounts": 3000000000}})",
       "limits.maxMounts: expected a whole number from 0 to 2147483647"},
      {"provider id", R"({"providers": [{"id": 5}]})",
       "providers[0].id: expected a string, found a number"},
  };
  // The same file name is rewritten for each case, so the expected prefix is the same path every
  // time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.at("bad.json");
    writeFile(file, c.text);
    auto config = LoadConfig(file);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), file + ": " + c.want);
  }

  const std::string missing = dir.at("missing.json");
  auto config = LoadConfig(missing);
  ASSERT_FALSE(config);
  // A file that cannot be opened is reported as "open <path>: ..." with no file prefix before it.
  EXPECT_EQ(config.error().message(), "open " + missing + ": No such file or directory");

  auto directory = LoadConfig(dir.path().string());
  ASSERT_FALSE(directory);
  // A directory opens but cannot be read, so the failure is reported by the read step.
  EXPECT_EQ(directory.error().message(), "read " + dir.path().string() + ": Is a directory");

  writeFile(dir.path() / "outer.json", R"({"includes": ["bad.json"]})");
  auto nested = LoadConfig(dir.at("outer.json"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "include " + dir.at("bad.json") + ": " + dir.at("bad.json") +
                                          ": providers[0].id: expected a string, found a number");
}

// Only the top file's limits count; 2e3 is accepted as 2000 because it is a whole number, and the
// unknown key "other" is ignored.
TEST(ConfigDecodeTest, LimitsReachTheFilesystem) {
  TempDir dir;
  writeFile(dir.path() / "inc.json", R"({"limits": {"maxMounts": 1}})");
  writeFile(dir.path() / "c.json", R"({"includes": ["inc.json"], "limits":
      {"maxMounts": 5, "maxBlobSize": 2e3, "maxTotalBlobBytes": 4096, "other": true}})");
  auto config = LoadConfig(dir.at("c.json"));
  ASSERT_TRUE(config) << config.error().message();
  // The included file's limits do not count, like its skills root.
  core::GlobalConfig global = config->globalConfig();
  EXPECT_EQ(global.MaxMounts, 5);
  EXPECT_EQ(global.MaxBlobSize, 2000);
  EXPECT_EQ(global.MaxTotalBlobBytes, 4096);
  auto fs = config->BuildFS();
  ASSERT_TRUE(fs);
  // The limits decoded from the file are the ones the built filesystem runs with.
  EXPECT_EQ((*fs)->config().MaxMounts, 5);

  writeFile(dir.path() / "none.json", "{}");
  auto defaults = LoadConfig(dir.at("none.json"))->BuildFS();
  ASSERT_TRUE(defaults);
  // Without a limits object the filesystem keeps its defaults, such as a MaxBlobSize of 64 MiB.
  EXPECT_EQ((*defaults)->config().MaxTotalBlobBytes, core::defaultMaxTotalBlobBytes);
  EXPECT_EQ((*defaults)->config().MaxBlobSize, 64 << 20);
}

// Keys match without regard to case ("MOUNTS", "KIND"), but an exactly spelled key wins over a
// folded one; unknown keys are ignored, and null leaves a field at its default.
TEST(ConfigDecodeTest, ReadingRules) {
  TempDir dir;
  const std::string file = dir.at("c.json");
  writeFile(file, R"({
    "MOUNTS": [
      {"Path": "/folded", "KIND": "dir", "unknown": {"deep": [1, 2]}},
      {"path": "/exact", "Path": "/folded-loses", "kind": "blob", "mode": null, "data": null},
      null,
      {"path": "/agents-true", "agents": true},
      {"path": "/agents-false", "agents": false},
      {"path": "/agents-null", "agents": null, "serial": true, "writeback": true,
       "writeParams": "json", "schema": "{id}", "provider": "p", "read": "r", "write": "w",
       "link": "/l"}
    ],
    "providers": null,
    "skills": [{
      "enabled": true, "name": "n", "description": "d", "version": "1", "author": "a",
      "license": "MIT", "platforms": ["linux", null], "compatibility": "c",
      "metadata": {"k": "v", "empty": null}, "allowedTools": ["t"], "bodyTemplate": "b",
      "agentsTemplate": "g", "scripts": ["s"], "references": ["r"], "exposeAtRoot": true
    }],
    "extra": 42
  })");
  auto config = LoadConfig(file);
  ASSERT_TRUE(config) << config.error().message();
  ASSERT_EQ(config->Mounts.size(), 6u);
  const auto& m = config->Mounts;
  EXPECT_EQ(m[0].Path, "/folded");
  EXPECT_EQ(m[0].Kind, "dir");
  // "path" wins over "Path" in the same object, and a null mode stays empty.
  EXPECT_EQ(m[1].Path, "/exact");
  EXPECT_EQ(m[1].Mode, "");
  // A null list entry still becomes a mount, one with every field at its default, so the list
  // holds six.
  EXPECT_EQ(m[2].Path, "");
  EXPECT_EQ(m[3].Agents, std::optional<bool>(true));
  EXPECT_EQ(m[4].Agents, std::optional<bool>(false));
  EXPECT_EQ(m[5].Agents, std::nullopt);
  // A null agents value and an absent one both leave the optional empty, unlike an explicit true
  // or false.
  EXPECT_EQ(m[0].Agents, std::nullopt);
  EXPECT_TRUE(m[5].Serial);
  EXPECT_TRUE(m[5].Writeback);
  EXPECT_EQ(m[5].WriteParams, "json");
  EXPECT_EQ(m[5].Schema, "{id}");
  EXPECT_EQ(m[5].Provider, "p");
  EXPECT_EQ(m[5].Read, "r");
  EXPECT_EQ(m[5].Write, "w");
  EXPECT_EQ(m[5].Link, "/l");
  // A null list decodes as an empty one.
  EXPECT_TRUE(config->Providers.empty());

  ASSERT_EQ(config->Skills.size(), 1u);
  core::SkillConfig want;
  want.Enabled = true;
  want.Name = "n";
  want.Description = "d";
  want.Version = "1";
  want.Author = "a";
  want.License = "MIT";
  // A null string inside a list becomes an empty string.
  want.Platforms = {"linux", ""};
  want.Compatibility = "c";
  // A null metadata value becomes an empty string under its key.
  want.Metadata = {{"k", "v"}, {"empty", ""}};
  want.AllowedTools = {"t"};
  want.BodyTemplate = "b";
  want.AgentsTemplate = "g";
  want.Scripts = {"s"};
  want.References = {"r"};
  want.ExposeAtRoot = true;
  EXPECT_EQ(config->Skills[0], want);
}

// A document that is only null, with or without surrounding spaces, loads like an empty object.
TEST(ConfigDecodeTest, NullFileAndMissingKeysGiveEmptyConfig) {
  TempDir dir;
  for (const char* text : {"null", " null\n", "{}"}) {
    SCOPED_TRACE(text);
    writeFile(dir.path() / "c.json", text);
    auto config = LoadConfig(dir.at("c.json"));
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_TRUE(config->Mounts.empty());
    EXPECT_TRUE(config->Providers.empty());
    EXPECT_TRUE(config->Skills.empty());
    EXPECT_EQ(config->SkillsRoot, "");
  }
}

TEST(ConfigExpandTest, ReferenceSyntax) {
  const std::map<std::string, std::string, std::less<>> env = {
      {"HOME", "/home/u"}, {"A_1", "x"},  {"5", "five"}, {"$", "dollar"},
      {"A B", "spaced"},   {"*", "star"}, {"1", "one"},
  };
  // Unknown names give an empty string, so an unset variable and an empty one expand alike.
  const EnvLookup lookup = [&](std::string_view name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  // "$A_1B" takes the whole run A_1B as the name, which is unset, giving ""; "$12" takes one digit
  // as the name, giving "one" then "2"; "$$" and "$*" name the single character; "${" with no
  // closing brace drops the "${"; a "$" before a space, a slash or the end stays as written.
  const std::pair<std::string, std::string> cases[] = {
      {"${HOME}/x", "/home/u/x"},
      {"$HOME/x", "/home/u/x"},
      {"$A_1.b", "x.b"},
      {"$A_1B", ""},  // the longest run is the name
      {"cost: $5", "cost: five"},
      {"$12", "one2"},  // a digit never starts a longer name
      {"$$", "dollar"},
      {"$*x", "starx"},
      {"${A B}", "spaced"},
      {"${}x", "x"},
      {"a${HOME", "aHOME"},
      {"price $", "price $"},
      {"$ x", "$ x"},
      {"$/", "$/"},
      {"$UNSET-", "-"},
      {"${UNSET}", ""},
      {"$HOME$HOME", "/home/u/home/u"},
      {"no refs", "no refs"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(expandReferences(in, lookup), want);
  }
}

// Only the listed fields are expanded; provider id, mount kind, schema and metadata keys are kept
// as written.
TEST(ConfigExpandTest, OnlyTheListedValuesAreExpandedOnce) {
  ScopedEnv v("ORVANE_T_V", "v");
  // Holds a reference itself, to show that an expanded value is not expanded a second time.
  ScopedEnv twice("ORVANE_T_TWICE", "$ORVANE_T_V");
  TempDir dir;
  const std::string ref = "$ORVANE_T_V";
  writeFile(dir.path() / "inc.json", R"({"mounts": [{"path": "/inc/$ORVANE_T_TWICE"}]})");
  writeFile(dir.path() / "c.json", R"({
    "skillsRoot": "$ORVANE_T_V",
    "includes": ["inc.json"],
    "providers": [{"id": "$ORVANE_T_V", "url": "$ORVANE_T_V"}],
    "mounts": [{"path": "$ORVANE_T_V", "kind": "$ORVANE_T_V", "mode": "$ORVANE_T_V",
      "data": "$ORVANE_T_V", "link": "$ORVANE_T_V", "provider": "$ORVANE_T_V",
      "read": "$ORVANE_T_V", "write": "$ORVANE_T_V", "writeParams": "$ORVANE_T_V",
      "schema": "$ORVANE_T_V"}],
    "skills": [{"name": "$ORVANE_T_V", "description": "$ORVANE_T_V", "version": "$ORVANE_T_V",
      "author": "$ORVANE_T_V", "license": "$ORVANE_T_V", "compatibility": "$ORVANE_T_V",
      "bodyTemplate": "$ORVANE_T_V", "agentsTemplate": "$ORVANE_T_V",
      "platforms": ["$ORVANE_T_V"], "allowedTools": ["$ORVANE_T_V"],
      "scripts": ["$ORVANE_T_V"], "references": ["$ORVANE_T_V"],
      "metadata": {"$ORVANE_T_V": "$ORVANE_T_V"}}]
  })");
  auto config = LoadConfig(dir.at("c.json"));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->SkillsRoot, "v");
  // The provider id keeps the reference text, while its URL is expanded.
  EXPECT_EQ(config->Providers[0].ID, ref);
  EXPECT_EQ(config->Providers[0].URL, "v");

  const MountConfig& m = config->Mounts[0];
  for (const std::string* field :
       {&m.Path, &m.Mode, &m.Data, &m.Link, &m.Provider, &m.Read, &m.Write, &m.WriteParams}) {
    EXPECT_EQ(*field, "v");
  }
  // Kind and schema are not in the expanded set, so the reference text stays.
  EXPECT_EQ(m.Kind, ref);
  EXPECT_EQ(m.Schema, ref);
  // Expanded once, in the file that holds it; the merged value is not
  // expanded again.
  EXPECT_EQ(config->Mounts[1].Path, "/inc/$ORVANE_T_V");

  const core::SkillConfig& s = config->Skills[0];
  for (const std::string* field :
       {&s.Name, &s.Description, &s.Version, &s.Author, &s.License, &s.Compatibility,
        &s.BodyTemplate, &s.AgentsTemplate, &s.Platforms[0], &s.AllowedTools[0], &s.Scripts[0],
        &s.References[0]}) {
    EXPECT_EQ(*field, "v");
  }
  // Metadata values are expanded, their keys are not.
  EXPECT_EQ(s.Metadata, (std::map<std::string, std::string>{{ref, "v"}}));
}

// Each dir or dynamic_dir mount needs a blob mounted at its path plus "/AGENTS.md" unless agents
// is false; agents true acts as unset, a link does not count, a trailing slash is dropped, "/"
// needs "/AGENTS.md", and no other normalising takes place.
TEST(ConfigAgentsTest, DirMountsNeedAnAgentsBlob) {
  auto mount = [](std::string path, std::string kind, std::optional<bool> agents = std::nullopt) {
    MountConfig m;
    m.Path = std::move(path);
    m.Kind = std::move(kind);
    m.Agents = agents;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<MountConfig> mounts;
    std::string wantError;
  };
  const Case cases[] = {
      {"no dirs", {mount("/a", "blob"), mount("/s", "stream")}, ""},
      {"trailing slash", {mount("/docs/", "dir"), mount("/docs/AGENTS.md", "blob")}, ""},
      {"agents false", {mount("/docs", "dir", false)}, ""},
      {"agents true",
       {mount("/docs", "dir", true)},
       R"(dir mount "/docs" requires an "/docs/AGENTS.md" child or `agents: false`)"},
      {"link does not count",
       {mount("/docs", "dir"), mount("/docs/AGENTS.md", "link")},
       R"(dir mount "/docs" requires an "/docs/AGENTS.md" child or `agents: false`)"},
      {"root", {mount("/", "dir"), mount("/AGENTS.md", "blob")}, ""},
      {"root without",
       {mount("/", "dir")},
       R"(dir mount "/" requires an "/AGENTS.md" child or `agents: false`)"},
      {"dynamic dir, first failing reported",
       {mount("/ok", "dir", false), mount("/dyn", "dynamic_dir"), mount("/x", "dir")},
       R"(dir mount "/dyn" requires an "/dyn/AGENTS.md" child or `agents: false`)"},
      {"no normalisation",
       {mount("/a//b", "dir"), mount("/a/b/AGENTS.md", "blob")},
       R"(dir mount "/a//b" requires an "/a//b/AGENTS.md" child or `agents: false`)"},
      {"quoted",
       {mount("/q\"", "dir")},
       R"(dir mount "/q\"" requires an "/q\"/AGENTS.md" child or `agents: false`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.Mounts = c.mounts;
    // Checks only the mount list; nothing is loaded or mounted.
    auto st = config.validateAgents();
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.wantError);
    }
  }
}

// Purely textual: repeated slashes and "." parts vanish, ".." removes the part before it, stays at
// the front of a relative path and is dropped at the root; empty input gives ".", and a trailing
// slash is removed.
TEST(ConfigLoadTest, CleanPathResolvesLexically) {
  const std::pair<std::string, std::string> cases[] = {
      {"a//b/./c", "a/b/c"},
      {"/a/../../b", "/b"},
      {"a/../..", ".."},
      {"./", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"", "."},
      {"../a/../b", "../b"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(cleanPath(in), want);
  }
  // dirOf gives "." for a bare file name and "/" for a file at the root.
  EXPECT_EQ(dirOf("top.json"), ".");
  EXPECT_EQ(dirOf("/etc/x/top.json"), "/etc/x");
  EXPECT_EQ(dirOf("/top.json"), "/");
}

}  // namespace
}  // namespace orvane::cmd
