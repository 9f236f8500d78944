/*
 * Tests validateSkillConfig and SkillGenerator, which renders a config's templates into SKILL.md
 * and an optional AGENTS.md under a root directory, keeps a registry read by List and Exists, and
 * reads and removes skill directories. Each fixture test works in its own mkdtemp directory with
 * the root one level down, so stray writes outside the root can be seen. The checks cover the
 * header layout, modes that ignore umask, no partial results on template or disk failure, names
 * that would leave the root, symlinks and concurrent use. Bad input fails as PosixError with op
 * "write" or "read"; disk failures return plain messages.
 */
#include "core/skill.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/posix_error.hpp"

namespace orvane::core {
namespace {

namespace fs = std::filesystem;

// Builds an enabled config that passes validation, whose default body renders the name.
SkillConfig skill(std::string name, std::string body = "Hello {{.Name}}") {
  SkillConfig cfg;
  cfg.Enabled = true;
  cfg.Name = std::move(name);
  cfg.Description = "Demo skill";
  cfg.BodyTemplate = std::move(body);
  return cfg;
}

// Unlike the router tests, this compares Code directly.
void expectPosix(const Error& err, Errno code, std::string_view op, std::string_view path) {
  const PosixError* p = asPosix(err);
  ASSERT_NE(p, nullptr) << err.message();
  EXPECT_EQ(p->Code, code) << err.message();
  EXPECT_EQ(p->Op, op);
  EXPECT_EQ(p->Path, path);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports a link itself; the 07777 mask keeps permission and special bits and drops the file
// type.
mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Lists direct children only, by file name, so leftover temporary files would show up.
std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
  return names;
}

// A fresh temporary directory per test; `root` is the skills root inside it,
// so that writes escaping the root would land in `base` and be seen.
class SkillTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable array; root itself is not
  // created here.
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-skill-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    root = base / "skills";
  }
  // The error_code overload keeps TearDown from throwing.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  fs::path base;
  fs::path root;
};

TEST(SkillValidationTest, Rules) {
  struct Case {
    const char* name;
    SkillConfig cfg;
    bool ok;
  };
  const auto with = [](auto change) {
    SkillConfig cfg = skill("demo");
    change(cfg);
    return cfg;
  };
  // Names allow lowercase letters, digits and hyphens without a leading hyphen; the description
  // must be 1 to 1024 bytes and the compatibility at most 500; a disabled config skips every
  // check.
  const Case cases[] = {
      {"plain", skill("demo"), true},
      {"digits and hyphens", skill("demo-tool-2"), true},
      {"one digit", skill("0"), true},
      {"upper case", skill("Demo"), false},
      {"leading hyphen", skill("-demo"), false},
      {"underscore", skill("demo_tool"), false},
      {"empty", skill(""), false},
      {"slash", skill("a/b"), false},
      {"dot dot", skill(".."), false},
      {"trailing newline", skill("demo\n"), false},
      {"description of 1024 bytes", with([](auto& c) { c.Description.assign(1024, 'x'); }), true},
      {"description of 1025 bytes", with([](auto& c) { c.Description.assign(1025, 'x'); }), false},
      {"empty description", with([](auto& c) { c.Description.clear(); }), false},
      {"compatibility of 500 bytes", with([](auto& c) { c.Compatibility.assign(500, 'x'); }), true},
      {"compatibility of 501 bytes", with([](auto& c) { c.Compatibility.assign(501, 'x'); }),
       false},
      {"disabled is not checked", with([](auto& c) {
         c.Enabled = false;
         c.Name = "Bad Name";
         c.Description.clear();
       }),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validateSkillConfig(c.cfg);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      expectPosix(st.error(), Errno::Invalid, "write", c.cfg.Name);
      EXPECT_EQ(st.error().message(), "EINVAL write " + c.cfg.Name);
    }
  }
}

// The header holds only name and description, then a blank line and the body with no newline
// added; with no agents template no AGENTS.md appears.
TEST_F(SkillTest, MinimalSkillFile) {
  SkillGenerator gen(root);
  ASSERT_TRUE(gen.Generate(skill("demo")));
  EXPECT_EQ(slurp(root / "demo" / "SKILL.md"),
            "---\nname: demo\ndescription: Demo skill\n---\n\nHello demo");
  EXPECT_EQ(namesIn(root / "demo"), std::set<std::string>{"SKILL.md"});
}

TEST_F(SkillTest, FullHeaderAndAgentsFile) {
  SkillConfig cfg = skill("demo", "{{range .AllowedTools}}* {{.}}\n{{end}}");
  cfg.Version = "1.2.0";
  cfg.Author = "Ops Team";
  cfg.License = "MIT";
  cfg.Platforms = {"linux", "darwin"};
  cfg.Compatibility = "needs: curl";
  cfg.AllowedTools = {"bash", "read"};
  cfg.Metadata = {{"b", "two"}, {"a", "one"}};
  cfg.AgentsTemplate = "Use {{.Name}} on {{.Platforms}}.";
  SkillGenerator gen(root.string() + "/");  // a trailing slash is harmless
  ASSERT_TRUE(gen.Generate(cfg));
  // Optional keys follow a fixed order, metadata is sorted by key (b was inserted before a),
  // platforms form an inline list, and "needs: curl" is written as is.
  EXPECT_EQ(slurp(root / "demo" / "SKILL.md"),
            "---\n"
            "name: demo\n"
            "description: Demo skill\n"
            "version: 1.2.0\n"
            "author: Ops Team\n"
            "license: MIT\n"
            "platforms: [linux, darwin]\n"
            "compatibility: needs: curl\n"
            "allowed-tools:\n"
            "  - bash\n"
            "  - read\n"
            "metadata:\n"
            "  a: one\n"
            "  b: two\n"
            "---\n"
            "\n"
            "* bash\n* read\n");
  // AGENTS.md carries only the name and description header, and a list field renders as "[linux
  // darwin]".
  EXPECT_EQ(slurp(root / "demo" / "AGENTS.md"),
            "---\nname: demo\ndescription: Demo skill\n---\n\nUse demo on [linux darwin].");
  EXPECT_EQ(namesIn(root / "demo"), (std::set<std::string>{"AGENTS.md", "SKILL.md"}));
}

// With umask 077 the defaults would be 0700 and 0600; the umask is restored before any assertion
// so a failure cannot leak it into later tests.
TEST_F(SkillTest, ModesDoNotDependOnUmask) {
  mode_t old = ::umask(077);
  SkillConfig cfg = skill("demo");
  cfg.AgentsTemplate = "x";
  SkillGenerator gen(root / "nested");
  auto st = gen.Generate(cfg);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(modeOf(root), 0755u);
  EXPECT_EQ(modeOf(root / "nested"), 0755u);
  EXPECT_EQ(modeOf(root / "nested" / "demo"), 0755u);
  EXPECT_EQ(modeOf(root / "nested" / "demo" / "SKILL.md"), 0644u);
  EXPECT_EQ(modeOf(root / "nested" / "demo" / "AGENTS.md"), 0644u);
}

TEST_F(SkillTest, TemplateFailureWritesNothingAndRegistersNothing) {
  SkillGenerator gen(root);
  SkillConfig bad = skill("demo", "{{.Nope}}");
  auto st = gen.Generate(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "template: skill:1:3: executing \"skill\" at <.Nope>: can't evaluate field Nope in "
            "type SkillConfig");
  EXPECT_FALSE(fs::exists(root / "demo" / "SKILL.md"));
  EXPECT_FALSE(gen.Exists("demo"));

  // A failing regeneration, of either template, keeps the earlier files.
  ASSERT_TRUE(gen.Generate(skill("demo")));
  const std::string before = slurp(root / "demo" / "SKILL.md");
  // An unclosed if in the body, a stray end in the agents template and an unknown field in the
  // agents template; each one fails even though the other template is valid.
  const char* broken[][2] = {{"{{if .Name}}", ""}, {"ok", "{{end}}"}, {"ok", "{{.Nope}}"}};
  for (const auto& [body, agents] : broken) {
    SCOPED_TRACE(std::string(body) + " / " + agents);
    SkillConfig cfg = skill("demo", body);
    cfg.AgentsTemplate = agents;
    cfg.Description = "changed";
    auto failed = gen.Generate(cfg);
    ASSERT_FALSE(failed);
    // rfind at position 0 returning 0 is a prefix check.
    EXPECT_EQ(failed.error().message().rfind("template: ", 0), 0u) << failed.error().message();
    EXPECT_EQ(slurp(root / "demo" / "SKILL.md"), before);
    EXPECT_FALSE(fs::exists(root / "demo" / "AGENTS.md"));
    // The registry still holds the earlier description, so a failed render registers nothing.
    EXPECT_EQ(gen.List().at(0).Description, "Demo skill");
  }
}

TEST_F(SkillTest, TemplatesSeeEveryField) {
  SkillConfig cfg = skill("demo",
                          "{{.Enabled}} {{.Scripts}} {{.References}} {{.ExposeAtRoot}} "
                          "{{.Metadata.k}} {{.Version}}|{{.Compatibility}}|{{len}}");
  cfg.Scripts = {"run.sh"};
  cfg.References = {"a.md", "b.md"};
  cfg.Metadata = {{"k", "v"}};
  SkillGenerator gen(root);
  // "len" is not a field: a parse error names the template "skill".
  auto st = gen.Generate(cfg);
  ASSERT_FALSE(st);
  // Calling len with no argument fails to parse, and the error names the template "skill" and
  // column 111.
  EXPECT_EQ(st.error().message(), "template: skill:1:111: function \"len\" not defined");
  // Cuts "|{{len}}", so "{{.Version}}|{{.Compatibility}}" renders as "|" with both empty, giving
  // the expected ending "v |".
  cfg.BodyTemplate.erase(cfg.BodyTemplate.rfind('|'));
  ASSERT_TRUE(gen.Generate(cfg));
  auto text = gen.ReadSkillFile("demo");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\n\ntrue [run.sh] [a.md b.md] false v |")) << *text;
}

// The names cover empty, ".", "..", traversal, a slash, an absolute path and an embedded NUL; each
// call reports the raw name as its path.
TEST_F(SkillTest, NamesCannotEscapeTheRoot) {
  SkillGenerator gen(root);
  ASSERT_TRUE(gen.Generate(skill("demo")));
  // A disabled configuration is not validated, but its name still becomes a
  // directory: it must be refused all the same.
  for (const std::string& name :
       {std::string(""), std::string(".."), std::string("../escape"), std::string("a/b"),
        std::string("/abs"), std::string("."), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    SkillConfig cfg = skill(name);
    cfg.Enabled = false;
    auto st = gen.Generate(cfg);
    ASSERT_FALSE(st);
    expectPosix(st.error(), Errno::Invalid, "write", name);
    auto removed = gen.Remove(name);
    ASSERT_FALSE(removed);
    expectPosix(removed.error(), Errno::Invalid, "write", name);
    auto read = gen.ReadSkillFile(name);
    ASSERT_FALSE(read);
    expectPosix(read.error(), Errno::Invalid, "read", name);
  }
  // Nothing was created beside or inside the root apart from the earlier demo.
  EXPECT_EQ(namesIn(base), std::set<std::string>{"skills"});
  EXPECT_EQ(namesIn(root), std::set<std::string>{"demo"});
  EXPECT_TRUE(fs::exists(root / "demo" / "SKILL.md"));
}

// root/evil is a directory link that points outside the root; Generate must fail without writing
// through it.
TEST_F(SkillTest, LinkInRootIsNotFollowed) {
  fs::create_directories(root);
  fs::create_directory(base / "outside");
  fs::create_directory_symlink(base / "outside", root / "evil");
  SkillGenerator gen(root);
  EXPECT_FALSE(gen.Generate(skill("evil")));
  EXPECT_TRUE(fs::is_empty(base / "outside"));
  EXPECT_FALSE(gen.Exists("evil"));
  // Removing deletes the link itself, not what it points to.
  std::ofstream(base / "outside" / "keep") << "x";
  ASSERT_TRUE(gen.Remove("evil"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "evil")));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
}

TEST_F(SkillTest, GenerateReadRemoveCycle) {
  SkillGenerator gen(root);
  ASSERT_TRUE(gen.Generate(skill("demo")));
  EXPECT_TRUE(gen.Exists("demo"));
  // ReadSkillFile returns the exact bytes on disk.
  EXPECT_EQ(gen.ReadSkillFile("demo").value(), slurp(root / "demo" / "SKILL.md"));

  // Reads go to the disk every time.
  std::ofstream(root / "demo" / "SKILL.md", std::ios::trunc) << "edited";
  EXPECT_EQ(gen.ReadSkillFile("demo").value(), "edited");

  ASSERT_TRUE(gen.Remove("demo"));
  EXPECT_FALSE(gen.Exists("demo"));
  EXPECT_FALSE(fs::exists(root / "demo"));
  auto read = gen.ReadSkillFile("demo");
  ASSERT_FALSE(read);
  // An unregistered name fails as NoEntry under op "read".
  expectPosix(read.error(), Errno::NoEntry, "read", "demo");

  // A registered skill whose file vanished reports the disk error as it is.
  ASSERT_TRUE(gen.Generate(skill("demo")));
  fs::remove(root / "demo" / "SKILL.md");
  read = gen.ReadSkillFile("demo");
  ASSERT_FALSE(read);
  // A registered skill with a missing file returns the plain open error, not a PosixError.
  EXPECT_FALSE(isPosix(read.error()));
  EXPECT_EQ(read.error().message(),
            "open " + (root / "demo" / "SKILL.md").string() + ": No such file or directory");
}

TEST_F(SkillTest, RemoveOfUnregisteredName) {
  SkillGenerator gen(root);
  // Remove succeeds with nothing to delete and also removes an unregistered directory tree.
  EXPECT_TRUE(gen.Remove("ghost"));  // nothing on disk either
  fs::create_directories(root / "ghost" / "sub");
  std::ofstream(root / "ghost" / "sub" / "f") << "x";
  ASSERT_TRUE(gen.Remove("ghost"));
  EXPECT_FALSE(fs::exists(root / "ghost"));
}

TEST_F(SkillTest, ListIsSortedAndKeepsLatestConfig) {
  SkillGenerator gen(root);
  for (const char* name : {"b", "a-2", "a", "10", "1"}) ASSERT_TRUE(gen.Generate(skill(name)));
  SkillConfig again = skill("b");
  again.Description = "second";
  ASSERT_TRUE(gen.Generate(again));
  std::vector<std::string> names;
  for (const SkillConfig& cfg : gen.List()) names.push_back(cfg.Name);
  // Sorted by byte order: "1" < "10" < "a" < "a-2" < "b"; regenerating "b" replaces its entry
  // rather than adding a second one.
  EXPECT_EQ(names, (std::vector<std::string>{"1", "10", "a", "a-2", "b"}));
  EXPECT_EQ(gen.List().back(), again);
}

TEST_F(SkillTest, WithoutRoot) {
  SkillGenerator gen("");
  auto st = gen.Generate(skill("demo"));
  ASSERT_FALSE(st);
  // The error path is the word "skillsRoot", not a directory.
  expectPosix(st.error(), Errno::Invalid, "write", "skillsRoot");
  // With no root, Remove succeeds even for a name that fails validation.
  EXPECT_TRUE(gen.Remove("demo"));
  EXPECT_TRUE(gen.Remove("Not Valid"));
  EXPECT_TRUE(gen.List().empty());
}

TEST_F(SkillTest, EmptyAgentsTemplateLeavesEarlierFile) {
  SkillGenerator gen(root);
  SkillConfig cfg = skill("demo");
  cfg.AgentsTemplate = "first";
  ASSERT_TRUE(gen.Generate(cfg));
  cfg.AgentsTemplate.clear();
  ASSERT_TRUE(gen.Generate(cfg));
  // An empty agents template leaves the earlier AGENTS.md in place.
  EXPECT_TRUE(slurp(root / "demo" / "AGENTS.md").ends_with("\n\nfirst"));
}

TEST_F(SkillTest, DiskFailuresAreReportedAndLeaveNoTemporaryFiles) {
  SkillGenerator gen(root);
  // SKILL.md is a directory: the final rename fails.
  fs::create_directories(root / "demo" / "SKILL.md" / "inside");
  auto st = gen.Generate(skill("demo"));
  ASSERT_FALSE(st);
  EXPECT_FALSE(isPosix(st.error()));
  EXPECT_EQ(st.error().message().rfind("rename " + (root / "demo" / "SKILL.md").string(), 0), 0u)
      << st.error().message();
  // Only the blocking directory remains, so the temporary file was removed.
  EXPECT_EQ(namesIn(root / "demo"), std::set<std::string>{"SKILL.md"});
  EXPECT_FALSE(gen.Exists("demo"));

  // The root is a file: the directory cannot be created.
  fs::remove_all(root);
  // With a file at the root path, mkdir fails with "Not a directory".
  std::ofstream(root) << "x";
  st = gen.Generate(skill("demo"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + root.string() + ": Not a directory");
}

TEST_F(SkillTest, ConcurrentGenerateAndRead) {
  SkillGenerator gen(root);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&gen, t] {
      for (int i = 0; i < 20; ++i) {
        // Even threads 0 and 2 share "shared" while threads 1 and 3 use "own-1" and "own-3", so
        // two writers contend for one file.
        SkillConfig cfg = skill(t % 2 == 0 ? "shared" : "own-" + std::to_string(t));
        cfg.Description = "run " + std::to_string(i);
        EXPECT_TRUE(gen.Generate(cfg));
        (void)gen.List();
        // Whole files only: never a partial text.
        auto text = gen.ReadSkillFile(cfg.Name);
        ASSERT_TRUE(text) << text.error().message();
        EXPECT_TRUE(text->starts_with("---\nname: " + cfg.Name + "\n"));
        EXPECT_TRUE(text->ends_with("\n\nHello " + cfg.Name));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::vector<std::string> names;
  for (const SkillConfig& cfg : gen.List()) names.push_back(cfg.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"own-1", "own-3", "shared"}));
  // Twenty rounds by two writers left no temporary files in the shared directory.
  EXPECT_EQ(namesIn(root / "shared"), std::set<std::string>{"SKILL.md"});
}

}  // namespace
}  // namespace orvane::core
