#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"

namespace orvane::core {

class TemplateRecord;

// A value seen by a template: nothing, a flag, an integer, a text, a list, a
// map with text keys (iterated in key order) or a record with named fields.
// Lists, maps and records are shared, so copies are cheap.
class TemplateValue {
 public:
  using List = std::vector<TemplateValue>;
  using Map = std::map<std::string, TemplateValue, std::less<>>;

  TemplateValue() = default;
  // Constrained so that neither pointers nor integers silently become flags.
  template <std::same_as<bool> B>
  TemplateValue(B flag) : v_(flag) {}
  template <std::integral I>
  requires(!std::same_as<I, bool>) TemplateValue(I number) : v_(static_cast<int64_t>(number)) {}
  TemplateValue(std::string text) : v_(std::move(text)) {}
  TemplateValue(const char* text) : v_(std::string(text)) {}
  TemplateValue(List list) : v_(std::make_shared<const List>(std::move(list))) {}
  TemplateValue(Map map) : v_(std::make_shared<const Map>(std::move(map))) {}
  TemplateValue(std::shared_ptr<const TemplateRecord> record) : v_(std::move(record)) {}

  static TemplateValue textList(const std::vector<std::string>& items);
  static TemplateValue textMap(const std::map<std::string, std::string>& entries);

  bool isNil() const { return std::holds_alternative<std::monostate>(v_); }
  const bool* flag() const { return std::get_if<bool>(&v_); }
  const int64_t* number() const { return std::get_if<int64_t>(&v_); }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const List* list() const;
  const Map* map() const;
  const TemplateRecord* record() const;

  // false, 0, nothing and empty texts, lists and maps are false; records are true.
  bool truthy() const;
  // The text a Go template prints: lists as "[a b]", maps as "map[k:v]",
  // records as "{field values}", nothing as "<no value>".
  std::string print() const;
  // "string", "bool", "int", "list", "map", "nil" or the record's type name.
  std::string typeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const TemplateRecord>>
      v_;
};

// Data with named fields; templates reach them with {{.Name}}.
class TemplateRecord {
 public:
  virtual ~TemplateRecord() = default;
  virtual std::string typeName() const = 0;
  // All field names in declaration order (used to print the whole record).
  virtual std::vector<std::string_view> fieldNames() const = 0;
  // The field's value, or nullopt when the record has no such field.
  virtual std::optional<TemplateValue> field(std::string_view name) const = 0;
};

// A parsed text template with "{{ }}" actions:
//   {{.Field}} {{.Field.Key}} {{.}} {{$}} {{$var}}      print a value
//   {{if X}}..{{else if Y}}..{{else}}..{{end}}          truthiness test
//   {{range X}}..{{.}}..{{else}}..{{end}}               list elements, map values in key order
//   {{range $v := X}} / {{range $k, $v := X}}           index or key, and element
//   {{/* comment */}}, "{{- " and " -}}" trim adjacent white space
// A missing map key is nothing; a missing record field is a render error.
// Errors read "template: NAME:LINE:COLUMN: ..." (1-based line and column).
// Immutable once parsed; render() may be called from several threads.
class Template {
 public:
  static Result<Template> parse(std::string name, std::string_view source);

  const std::string& name() const;
  Result<std::string> render(const TemplateValue& data) const;

  struct Tree;

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}
  std::shared_ptr<const Tree> tree_;
};

}  // namespace orvane::core
