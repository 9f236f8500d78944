// From "mounts" records to mount entries, and the JSON parameter builder.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cmd/orvane/config.hpp"

namespace orvane::cmd {
namespace {

MountConfig mount(std::string kind, std::string mode = "") {
  MountConfig m;
  m.Path = "/m";
  m.Kind = std::move(kind);
  m.Mode = std::move(mode);
  return m;
}

// The mode string is read as octal digits only, and an empty mode falls back to 0644 for blob,
// api, stream and link and to 0755 for dir and dynamic_dir. "37777777777" is eleven octal digits
// whose 32 bits are all ones, so it gives 0xFFFFFFFF. "40000000000" is one more than that and is
// out of range. A "0o" prefix, a sign, a leading space and the digit 8 are syntax errors. Leading
// zeros are accepted. Kind names are matched case-sensitively, so "Blob" is unknown.
TEST(TranslateTest, ModeParsingAndDefaults) {
  struct Case {
    std::string kind;
    std::string mode;
    // Checked only when wantError is empty.
    uint32_t want = 0;
    // The exact error message expected; empty means the conversion must succeed.
    std::string wantError;
  };
  const Case cases[] = {
      {"blob", "", 0644, ""},
      {"api", "", 0644, ""},
      {"stream", "", 0644, ""},
      {"link", "", 0644, ""},
      {"dir", "", 0755, ""},
      {"dynamic_dir", "", 0755, ""},
      {"blob", "644", 0644, ""},
      {"dir", "0600", 0600, ""},
      {"blob", "0", 0, ""},
      {"blob", "00000000000000000000644", 0644, ""},
      {"blob", "37777777777", 0xFFFFFFFF, ""},
      {"blob", "40000000000", 0,
       R"(invalid mode "40000000000": parsing "40000000000": value out of range)"},
      {"blob", "0o644", 0, R"(invalid mode "0o644": parsing "0o644": invalid syntax)"},
      {"blob", "-1", 0, R"(invalid mode "-1": parsing "-1": invalid syntax)"},
      {"blob", "+644", 0, R"(invalid mode "+644": parsing "+644": invalid syntax)"},
      {"blob", "8", 0, R"(invalid mode "8": parsing "8": invalid syntax)"},
      {"blob", " 644", 0, R"(invalid mode " 644": parsing " 644": invalid syntax)"},
      // The mode is checked before the kind.
      {"bogus", "9", 0, R"(invalid mode "9": parsing "9": invalid syntax)"},
      {"bogus", "", 0, R"(unknown kind "bogus")"},
      {"Blob", "", 0, R"(unknown kind "Blob")"},
      {"${KIND}", "", 0, R"(unknown kind "${KIND}")"},
      {"", "", 0, R"(unknown kind "")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.mode);
    MountConfig m = mount(c.kind, c.mode);
    // Without this, the dynamic_dir row would fail with "requires a read action" instead of
    // showing its default mode.
    m.Read = "get";  // which a dynamic_dir needs
    auto entry = m.toMountEntry();
    // Rows with an error only check the message and skip the checks on the entry.
    if (!c.wantError.empty()) {
      ASSERT_FALSE(entry);
      EXPECT_EQ(entry.error().message(), c.wantError);
      continue;
    }
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->Mode, c.want);
    EXPECT_EQ(entry->Kind, c.kind);
    EXPECT_EQ(entry->Path, "");  // the caller mounts it at its path
  }
}

// One configuration has every field filled and is converted as each kind in turn. Each entry must
// keep only the fields its kind uses and drop the rest.
TEST(TranslateTest, EachKindSetsOnlyItsOwnFields) {
  MountConfig full = mount("");
  full.Data = "content";
  full.Link = "/target";
  full.Provider = "crm";
  full.Read = "get";
  full.Write = "put";
  full.WriteParams = "json";
  full.Serial = true;
  full.Writeback = true;
  full.Schema = "{name}";

  // Copies the full configuration and swaps in the kind. A failed conversion is recorded as a
  // non-fatal failure and yields a default entry, so the remaining checks still run.
  auto as = [&](const char* kind) {
    MountConfig m = full;
    m.Kind = kind;
    auto entry = m.toMountEntry();
    EXPECT_TRUE(entry) << entry.error().message();
    return entry.value_or(core::MountEntry{});
  };

  const core::MountEntry blob = as("blob");
  EXPECT_EQ(blob.BlobData, "content");
  EXPECT_TRUE(blob.Ops.empty());
  EXPECT_FALSE(blob.Serial);
  EXPECT_EQ(blob.LinkPath, "");

  const core::MountEntry link = as("link");
  EXPECT_EQ(link.LinkPath, "/target");
  EXPECT_EQ(link.BlobData, "");

  // Neither dir nor stream takes any operation, flag or schema. Even the "stream" kind leaves the
  // Stream flag false.
  for (const char* kind : {"dir", "stream"}) {
    const core::MountEntry e = as(kind);
    EXPECT_TRUE(e.Ops.empty()) << kind;
    EXPECT_FALSE(e.Serial || e.Writeback || e.Stream) << kind;
    EXPECT_EQ(e.Schema, "") << kind;
  }

  // A dynamic_dir keeps only the read binding and Serial. Write, WriteParams, Writeback and Schema
  // are all dropped.
  const core::MountEntry dyn = as("dynamic_dir");
  ASSERT_EQ(dyn.Ops.size(), 1u);
  EXPECT_EQ(dyn.Ops.at("read")->ProviderID, "crm");
  EXPECT_EQ(dyn.Ops.at("read")->Action, "get");
  EXPECT_TRUE(dyn.Serial);
  EXPECT_FALSE(dyn.Writeback);
  EXPECT_EQ(dyn.Schema, "");

  // An api keeps both bindings under the same provider, and both flags and the schema. Only the
  // write binding gets a parameter builder, because WriteParams is "json".
  const core::MountEntry api = as("api");
  ASSERT_EQ(api.Ops.size(), 2u);
  EXPECT_EQ(api.Ops.at("read")->ProviderID, "crm");
  EXPECT_EQ(api.Ops.at("read")->Action, "get");
  EXPECT_FALSE(api.Ops.at("read")->ParamsFn);
  EXPECT_EQ(api.Ops.at("write")->ProviderID, "crm");
  EXPECT_EQ(api.Ops.at("write")->Action, "put");
  EXPECT_TRUE(api.Ops.at("write")->ParamsFn);
  EXPECT_TRUE(api.Serial);
  EXPECT_TRUE(api.Writeback);
  EXPECT_EQ(api.Schema, "{name}");
  EXPECT_EQ(api.UID, 0u);
  // Each binding starts synchronous, with a zero timeout and a zero cache TTL.
  for (const auto& [op, cap] : api.Ops) {
    EXPECT_FALSE(cap->Async);
    EXPECT_EQ(cap->Timeout.count(), 0);
    EXPECT_EQ(cap->CacheTTL.count(), 0);
  }
}

// An api with no read or write is valid and has no bindings. An empty provider defaults to
// "remote".
TEST(TranslateTest, ApiBindingsAndDefaultProvider) {
  MountConfig none = mount("api");
  auto empty = none.toMountEntry();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Ops.empty());

  MountConfig readOnly = mount("api");
  readOnly.Read = "get";
  auto r = readOnly.toMountEntry();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Ops.size(), 1u);
  EXPECT_EQ(r->Ops.at("read")->ProviderID, "remote");

  // Only the exact lowercase "json" installs a builder. "JSON", an empty string and "form" all
  // leave none, and none of them is an error.
  for (const char* params : {"JSON", "", "form"}) {
    MountConfig upper = mount("api");
    upper.Write = "put";
    upper.WriteParams = params;
    auto w = upper.toMountEntry();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->Ops.at("write")->ProviderID, "remote");
    EXPECT_FALSE(w->Ops.at("write")->ParamsFn) << params;
  }

  MountConfig dynamic = mount("dynamic_dir");
  dynamic.Path = "/list/:id";
  dynamic.Write = "put";
  auto noRead = dynamic.toMountEntry();
  ASSERT_FALSE(noRead);
  // The error names the mount's path, so a dynamic_dir needs a read action even when it has a
  // write.
  EXPECT_EQ(noRead.error().message(), R"(dynamic_dir mount "/list/:id" requires a read action)");
}

// The builder merges the payload object over the path parameters. On a clash the payload wins, so
// "id" is 8 here rather than "7". "org" comes only from the path, which makes four keys: id, x,
// nested and org. Numbers come back as doubles, nested ones included.
TEST(TranslateTest, JsonWriteParamsOverlayPathParameters) {
  MountConfig m = mount("api");
  m.Path = "/crm/users/:id";
  m.Write = "update";
  m.WriteParams = "json";
  auto entry = m.toMountEntry();
  ASSERT_TRUE(entry);
  const core::ParamsFn& build = entry->Ops.at("write")->ParamsFn;
  ASSERT_TRUE(build);
  const core::PathParams path{{"id", "7"}, {"org", "acme"}};
  const core::OpContext op;

  auto params = build(path, R"({"id": 8, "x": "y", "nested": {"n": 1, "list": [2, "z"]}})", op);
  ASSERT_TRUE(params) << params.error().message();
  ASSERT_EQ(params->size(), 4u);
  ASSERT_TRUE(params->at("id").is_double());
  EXPECT_EQ(params->at("id").get_double(), 8.0);
  EXPECT_EQ(params->at("x"), boost::json::value("y"));
  EXPECT_EQ(params->at("org"), boost::json::value("acme"));
  const auto& nested = params->at("nested").as_object();
  EXPECT_TRUE(nested.at("n").is_double());
  EXPECT_TRUE(nested.at("list").as_array()[0].is_double());
  EXPECT_EQ(nested.at("list").as_array()[1], boost::json::value("z"));

  // An empty payload, or "null" with or without surrounding spaces, contributes nothing. The
  // result is then just the two path parameters, still strings.
  for (const char* payload : {"", "null", " null "}) {
    SCOPED_TRACE(payload);
    auto only = build(path, payload, op);
    ASSERT_TRUE(only) << only.error().message();
    EXPECT_EQ(only->size(), 2u);
    EXPECT_EQ(only->at("id"), boost::json::value("7"));
  }
}

// The message is "write to <mount path> expects a valid JSON object; got <quoted payload>:
// <reason>". The payload is quoted with its escapes, as in \" and \n. A non-empty Schema adds ".
// Expected schema: <schema>". The builder is called directly, so Write and WriteParams need not be
// set.
TEST(TranslateTest, JsonWriteParamsRefuseNonObjects) {
  MountConfig m = mount("api");
  m.Path = "/crm/users/:id";
  struct Case {
    std::string payload;
    std::string schema;
    std::string want;
  };
  const Case cases[] = {
      {"[1,2]", "",
       R"(write to /crm/users/:id expects a valid JSON object; got "[1,2]": expected a JSON object, found an array)"},
      {"[1,2]", "{\"name\": string}",
       R"(write to /crm/users/:id expects a valid JSON object; got "[1,2]": expected a JSON object, found an array. Expected schema: {"name": string})"},
      {"42", "",
       R"(write to /crm/users/:id expects a valid JSON object; got "42": expected a JSON object, found a number)"},
      {"{\"a\":", "",
       R"(write to /crm/users/:id expects a valid JSON object; got "{\"a\":": incomplete JSON)"},
      {"{} x", "",
       R"(write to /crm/users/:id expects a valid JSON object; got "{} x": extra data)"},
      {"name=x\n", "",
       R"(write to /crm/users/:id expects a valid JSON object; got "name=x\n": syntax error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Set on every row so the schema of the second row does not carry into later rows.
    m.Schema = c.schema;
    auto params = m.jsonWriteParams({{"id", "7"}}, c.payload, core::OpContext{});
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().message(), c.want);
  }
}

}  // namespace
}  // namespace orvane::cmd
