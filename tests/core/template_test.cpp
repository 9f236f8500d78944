/*
 * Tests a text template engine whose syntax and printed forms follow Go's text/template: a
 * template is parsed once, then rendered against TemplateValue data. Person is a minimal
 * TemplateRecord backed by a sorted map, and person() builds the shared fixture with a true and an
 * empty value of each kind. render() parses under the name "t" and returns either the parse error
 * or the render result. Table tests check output, parse errors and render errors; each error
 * message carries the template name, line and column.
 */
#include "core/template.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace orvane::core {
namespace {

// A record with a fixed set of fields, standing in for any caller's data.
class Person final : public TemplateRecord {
 public:
  // Field values are held by value, so each render sees a fixed set of fields.
  explicit Person(std::map<std::string, TemplateValue> fields) : fields_(std::move(fields)) {}

  std::string typeName() const override { return "Person"; }
  // The names come out in the map's sorted order; printing a whole record follows it, which is why
  // {{.}} shows A before B.
  std::vector<std::string_view> fieldNames() const override {
    std::vector<std::string_view> names;
    // The views point into fields_' keys and stay valid only while this Person lives.
    for (const auto& [name, value] : fields_) names.push_back(name);
    return names;
  }
  // A missing field returns nullopt, which rendering reports as "can't evaluate field ... in type
  // Person".
  std::optional<TemplateValue> field(std::string_view name) const override {
    auto it = fields_.find(std::string(name));
    if (it == fields_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, TemplateValue> fields_;
};

TemplateValue person() {
  // Meta is given "b" before "a"; the tests expect key order a, b when it is printed or ranged
  // over.
  return TemplateValue(std::make_shared<const Person>(std::map<std::string, TemplateValue>{
      {"Name", "demo"},
      {"Empty", ""},
      {"On", true},
      {"Off", false},
      {"Platforms", TemplateValue::textList({"linux", "darwin"})},
      {"None", TemplateValue::textList({})},
      {"Meta", TemplateValue::textMap({{"b", "2"}, {"a", "1"}})},
      {"NoMeta", TemplateValue::textMap({})},
  }));
}

Result<std::string> render(std::string_view source, const TemplateValue& data = person()) {
  auto tmpl = Template::parse("t", source);
  if (!tmpl) return fail(tmpl.error());
  return tmpl->render(data);
}

struct Case {
  const char* name;
  const char* source;
  const char* want;
};

TEST(TemplateTest, Renders) {
  // In if, empty text, false, an empty list or map, and a missing map key all count as false. {{-
  // and -}} strip all whitespace, newlines included, next to the action, but a dash with no space
  // before }} is plain text.
  const Case cases[] = {
      {"plain text", "no actions }} here", "no actions }} here"},
      {"field", "Hello {{.Name}}!", "Hello demo!"},
      {"spaces and newlines in action", "{{ .Name }}{{\n.Name\n}}", "demodemo"},
      {"list as Go prints it", "{{.Platforms}} {{.None}}", "[linux darwin] []"},
      {"map as Go prints it", "{{.Meta}} {{.NoMeta}}", "map[a:1 b:2] map[]"},
      {"flag", "{{.On}} {{.Off}}", "true false"},
      {"map key as field", "{{.Meta.b}}", "2"},
      {"missing map key", "{{.Meta.zz}}", "<no value>"},
      {"root variable", "{{$.Name}}", "demo"},
      {"if true", "{{if .Name}}yes{{else}}no{{end}}", "yes"},
      {"if empty text", "{{if .Empty}}yes{{else}}no{{end}}", "no"},
      {"if false", "{{if .Off}}yes{{end}}", ""},
      {"if empty list", "{{if .None}}yes{{else}}no{{end}}", "no"},
      {"if empty map", "{{if .NoMeta}}yes{{else}}no{{end}}", "no"},
      {"if missing map key", "{{if .Meta.zz}}yes{{else}}no{{end}}", "no"},
      {"else if chain", "{{if .Off}}1{{else if .Empty}}2{{else if .On}}3{{else}}4{{end}}", "3"},
      {"else if falls through", "{{if .Off}}1{{else if .Empty}}2{{else}}4{{end}}", "4"},
      {"range list", "{{range .Platforms}}<{{.}}>{{end}}", "<linux><darwin>"},
      {"range map values in key order", "{{range .Meta}}{{.}},{{end}}", "1,2,"},
      {"range key and value", "{{range $k, $v := .Meta}}{{$k}}: {{$v}};{{end}}", "a: 1;b: 2;"},
      {"range index and element", "{{range $i, $p := .Platforms}}{{$i}}={{$p}} {{end}}",
       "0=linux 1=darwin "},
      {"range one variable is the element", "{{range $p := .Platforms}}{{$p}}{{end}}",
       "linuxdarwin"},
      {"range else on empty", "{{range .None}}x{{else}}empty{{end}}", "empty"},
      {"root inside range", "{{range .Platforms}}{{$.Name}}/{{.}} {{end}}",
       "demo/linux demo/darwin "},
      {"nested range", "{{range $p := .Platforms}}{{range $.Meta}}{{$p}}{{.}}{{end}}{{end}}",
       "linux1linux2darwin1darwin2"},
      {"comment", "a{{/* note {{ }} */}}b", "ab"},
      {"trim both sides", "a \n\t {{- .Name -}} \r\n b", "ademob"},
      {"trim around comment", "a  {{- /* x */ -}}  b", "ab"},
      {"dash without space is no trim marker", "a {{.Name}}- b", "a demo- b"},
      {"trim keeps the list tidy", "tools:\n{{- range .Platforms}}\n  - {{.}}\n{{- end}}\ndone",
       "tools:\n  - linux\n  - darwin\ndone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(c.source);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(TemplateTest, ParseErrorsNameTemplateAndPosition) {
  // Positions are line:column, counted from 1. The unclosed action reports the "{{" itself, while
  // keyword errors report the word after it: in "x{{end}}", x is column 1, "{{" columns 2-3 and
  // "end" column 4.
  const Case cases[] = {
      {"unclosed action", "ab\n  {{.Name", "template: t:2:3: unclosed action"},
      {"missing end", "x\n{{if .On}}y", "template: t:2:3: missing {{end}} for {{if}}"},
      {"missing end of else-if chain", "{{if .On}}{{else if .Off}}",
       "template: t:1:3: missing {{end}} for {{if}}"},
      {"missing end of range", "{{if .On}}{{end}}{{range .None}}",
       "template: t:1:20: missing {{end}} for {{range}}"},
      {"stray end", "x{{end}}", "template: t:1:4: unexpected {{end}}"},
      {"stray else", "{{ else }}", "template: t:1:4: unexpected {{else}}"},
      {"second else", "{{if .On}}{{else}}{{else}}{{end}}", "template: t:1:21: unexpected {{else}}"},
      {"unclosed comment", "a{{/* x }}", "template: t:1:2: unclosed comment"},
      {"text after comment", "{{/* x */ .Name}}",
       "template: t:1:1: comment ends before closing delimiter"},
      {"empty action", "{{ }}", "template: t:1:1: empty action"},
      {"unknown function", "{{printf .Name}}", "template: t:1:3: function \"printf\" not defined"},
      {"unsupported keyword", "{{with .Name}}{{end}}",
       "template: t:1:3: unsupported action \"with\""},
      {"undefined variable", "{{$x}}", "template: t:1:3: undefined variable \"$x\""},
      {"range variable out of scope", "{{range $v := .None}}{{end}}{{$v}}",
       "template: t:1:31: undefined variable \"$v\""},
      {"range variable not in else", "{{range $v := .None}}{{else}}{{$v}}{{end}}",
       "template: t:1:32: undefined variable \"$v\""},
      {"two values", "{{.Name .Empty}}", "template: t:1:9: unexpected \".Empty\" after \".Name\""},
      {"pipe", "{{.Name | x}}", "template: t:1:9: unexpected \"|\" in action"},
      {"too many range variables", "{{range $a, $b, $c := .None}}{{end}}",
       "template: t:1:3: malformed range declaration"},
      {"if without value", "{{if}}{{end}}", "template: t:1:3: missing value for if"},
      {"dash alone", "{{- -}}", "template: t:1:5: unexpected \"-\" in action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Template::parse("t", c.source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TemplateTest, RenderErrorsNameTemplateAndPosition) {
  // Render errors add `executing "t" at <chain>` with the whole field chain. A missing map key
  // yields no value, and taking a field of it fails with "nil data".
  const Case cases[] = {
      {"unknown field", "line\n  {{.Nope}}",
       "template: t:2:5: executing \"t\" at <.Nope>: can't evaluate field Nope in type Person"},
      {"field of a text", "{{.Name.Size}}",
       "template: t:1:3: executing \"t\" at <.Name.Size>: can't evaluate field Size in type "
       "string"},
      {"field of a range element", "{{range .Platforms}}{{.Name}}{{end}}",
       "template: t:1:23: executing \"t\" at <.Name>: can't evaluate field Name in type string"},
      {"field of a missing map key", "{{.Meta.zz.y}}",
       "template: t:1:3: executing \"t\" at <.Meta.zz.y>: nil data; no entry for key \"y\""},
      {"range over a text", "{{range .Name}}{{end}}",
       "template: t:1:9: executing \"t\" at <.Name>: range can't iterate over demo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = render(c.source);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(TemplateTest, ParsedOnceRendersEachValue) {
  auto tmpl = Template::parse("t", "{{.Name}}:{{range .}}{{.}}{{end}}");
  ASSERT_TRUE(tmpl) << tmpl.error().message();
  EXPECT_EQ(tmpl->name(), "t");
  // Plain maps work as data; {{range .}} over the one-entry map yields its value, so each render
  // prints the name twice.
  const TemplateValue a = TemplateValue::Map{{"Name", "a"}};
  const TemplateValue b = TemplateValue::Map{{"Name", "b"}};
  // Rendering a, then b, then a again shows that no state from one render carries into the next.
  EXPECT_EQ(tmpl->render(a).value(), "a:a");
  EXPECT_EQ(tmpl->render(b).value(), "b:b");
  EXPECT_EQ(tmpl->render(a).value(), "a:a");
}

TEST(TemplateTest, PrintsRecordAndNothing) {
  // A value holding nothing prints "<no value>"; a record prints its field values in braces,
  // separated by spaces.
  EXPECT_EQ(render("{{.}}", TemplateValue()).value(), "<no value>");
  auto rec = TemplateValue(std::make_shared<const Person>(
      std::map<std::string, TemplateValue>{{"A", "x"}, {"B", TemplateValue::textList({"y"})}}));
  EXPECT_EQ(render("{{.}}", rec).value(), "{x [y]}");
  EXPECT_EQ(render("{{if .}}set{{end}}", rec).value(), "set");
}

TEST(TemplateTest, DeepNestingIsAParseErrorNotACrash) {
  std::string source;
  // 5000 nested ifs with no end; the parser must report the depth as an error, and only that
  // phrase is checked.
  for (int i = 0; i < 5000; ++i) source += "{{if .On}}";
  auto got = Template::parse("t", source);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("nested too deeply"), std::string::npos);
}

}  // namespace
}  // namespace orvane::core
