/*
 * Turns the text of a configuration file into a Config. parseJson parses the whole text with
 * Boost.JSON and reports syntax errors by line and column; decodeConfig then hands the top-level
 * object to decodeTop, which fills each part through an objectReader and one decode function per
 * record type. objectReader finds keys exactly or by letter case, treats null as absent, leaves a
 * field untouched when its key is absent, and names a failing value by its path, as in "cfg.json:
 * mounts[2].mode: expected a string, found a number". Each decoder stops at its first failing
 * field.
 */
#include "cmd/orvane/config_json.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace orvane::cmd {

namespace {

namespace json = boost::json;
using core::Result;
using core::Status;

// "line 3, column 7" of the byte at `offset`.
std::string positionOf(std::string_view text, size_t offset) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return fmt::format("line {}, column {}", line, offset - lineStart + 1);
}

Result<json::value> parseJson(std::string_view text, std::string_view file) {
  json::parse_options options;
  options.max_depth = 10000;
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // consumed is how far write got before failing, so the reported position points at the offending
  // byte; finish runs only after a clean write, to catch a document that ends too early.
  const size_t consumed = parser.write(text.data(), text.size(), ec);
  if (!ec) parser.finish(ec);
  if (ec) {
    return core::fail(
        fmt::format("{}: invalid JSON at {}: {}", file, positionOf(text, consumed), ec.message()));
  }
  return parser.release();
}

// The three number kinds all read as "a number" in messages; the last return covers any kind the
// switch does not name.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return "null";
    case json::kind::bool_:
      return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "a number";
    case json::kind::string:
      return "a string";
    case json::kind::array:
      return "an array";
    case json::kind::object:
      return "an object";
  }
  return "a value";
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Lowers ASCII capitals only, by adding 32; every other byte must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads the fields of one JSON object; `where` names the object in error
// messages ("" for the top level, "mounts[2]" for a mount).
class objectReader {
 public:
  // Keeps a reference to object and a view of file, so both must outlive the reader; where is
  // owned.
  objectReader(const json::object& object, std::string_view file, std::string where)
      : object_(object), file_(file), where_(std::move(where)) {}

  // When the key is absent or null, out keeps whatever it held, so values set before decoding
  // survive.
  Status text(std::string_view key, std::string& out) const {
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_string()) return typeError(at, "a string", v);
      out = std::string(v.get_string());
      return {};
    });
  }

  Status flag(std::string_view key, bool& out) const {
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_bool()) return typeError(at, "a boolean", v);
      out = v.get_bool();
      return {};
    });
  }

  // Absent or null leaves out untouched, which is nullopt for a fresh record, so "agents" can tell
  // absence apart from an explicit false.
  Status optionalFlag(std::string_view key, std::optional<bool>& out) const {
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_bool()) return typeError(at, "a boolean", v);
      out = v.get_bool();
      return {};
    });
  }

  // A null entry of the list reads as "".
  Status textList(std::string_view key, std::vector<std::string>& out) const {
    return list(key, out, [&](const json::value& v, const std::string& at, std::string& item) {
      return textValue(v, at, item);
    });
  }

  // A whole number from 0 to `max`.
  Status count(std::string_view key, int64_t max, int64_t& out) const {
    // Accepts a signed integer, an unsigned one no larger than max, or a whole-valued double
    // within 0 to max: 5.0 gives 5, while 5.5, -1 and values above max fail with the range
    // message; non-numbers fail with a type message.
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      std::optional<int64_t> n;
      if (v.is_int64()) n = v.get_int64();
      if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(max)) {
        n = static_cast<int64_t>(v.get_uint64());
      }
      if (v.is_double() && v.get_double() >= 0 && v.get_double() <= static_cast<double>(max) &&
          v.get_double() == static_cast<double>(static_cast<int64_t>(v.get_double()))) {
        n = static_cast<int64_t>(v.get_double());
      }
      if (!v.is_number()) return typeError(at, "a number", v);
      if (!n || *n < 0 || *n > max) {
        return core::fail(
            fmt::format("{}: {}: expected a whole number from 0 to {}", file_, at, max));
      }
      out = *n;
      return {};
    });
  }

  // One nested record, decoded by `decode` (its reader and the record).
  template <typename T, typename Decode>
  Status record(std::string_view key, T& out, Decode decode) const {
    // The nested reader carries the nested path, so its errors read like "limits.maxMounts".
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_object()) return typeError(at, "an object", v);
      return decode(objectReader(v.get_object(), file_, at), out);
    });
  }

  // A null value of the map reads as "".
  Status textMap(std::string_view key, std::map<std::string, std::string>& out) const {
    // Builds a fresh map and replaces out only after every value has been read; entries appear in
    // messages as "metadata.<key>".
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_object()) return typeError(at, "an object", v);
      std::map<std::string, std::string> map;
      for (const auto& member : v.get_object()) {
        std::string item;
        auto st = textValue(member.value(), fmt::format("{}.{}", at, member.key()), item);
        if (!st) return st;
        map.insert_or_assign(std::string(member.key()), std::move(item));
      }
      out = std::move(map);
      return {};
    });
  }

  // A list of records, each decoded by `decode` (an object's reader and the
  // record to fill); a null entry is an empty record.
  template <typename T, typename Decode>
  Status records(std::string_view key, std::vector<T>& out, Decode decode) const {
    // Each item starts default-constructed and a null entry leaves it so; any error names the item
    // by index, as in "mounts[2]".
    return list(key, out, [&](const json::value& v, const std::string& at, T& item) -> Status {
      if (v.is_null()) return {};
      if (!v.is_object()) return typeError(at, "an object", v);
      return decode(objectReader(v.get_object(), file_, at), item);
    });
  }

 private:
  // The value under `key`: the exact key, or else the last key that differs
  // only in letter case. Null counts as absent.
  const json::value* find(std::string_view key, std::string& foundKey) const {
    // An exact key wins even if its value is null, which then counts as absent without trying case
    // variants. Otherwise every member is scanned and the last case-insensitive match is kept: for
    // "path" in {"Path":1,"PATH":2} it is "PATH". foundKey keeps the spelling from the file for
    // messages.
    if (auto it = object_.find(key); it != object_.end()) {
      foundKey = key;
      return it->value().is_null() ? nullptr : &it->value();
    }
    const json::value* found = nullptr;
    for (const auto& member : object_) {
      if (equalIgnoringCase(member.key(), key)) {
        found = &member.value();
        foundKey = member.key();
      }
    }
    return found == nullptr || found->is_null() ? nullptr : found;
  }

  template <typename Fill>
  Status read(std::string_view key, Fill fill) const {
    std::string foundKey;
    const json::value* v = find(key, foundKey);
    // A missing key is success and leaves the target untouched.
    if (v == nullptr) return {};
    // At the top level the key stands alone; below it, the object's path is the prefix.
    return fill(*v, where_.empty() ? foundKey : fmt::format("{}.{}", where_, foundKey));
  }

  template <typename T, typename FillItem>
  Status list(std::string_view key, std::vector<T>& out, FillItem fillItem) const {
    return read(key, [&](const json::value& v, const std::string& at) -> Status {
      if (!v.is_array()) return typeError(at, "an array", v);
      // Items are built in a local vector and moved into out only after all succeed, so a failure
      // leaves out as it was.
      std::vector<T> items(v.get_array().size());
      for (size_t i = 0; i < items.size(); ++i) {
        auto st = fillItem(v.get_array()[i], fmt::format("{}[{}]", at, i), items[i]);
        if (!st) return st;
      }
      out = std::move(items);
      return {};
    });
  }

  Status textValue(const json::value& v, const std::string& at, std::string& out) const {
    if (v.is_null()) return {};
    if (!v.is_string()) return typeError(at, "a string", v);
    out = std::string(v.get_string());
    return {};
  }

  // Returned through Status, this makes the read fail with a message naming the file, the path,
  // the wanted kind and the kind found.
  std::unexpected<core::Error> typeError(const std::string& at, std::string_view want,
                                         const json::value& got) const {
    return core::fail(fmt::format("{}: {}: expected {}, found {}", file_, at, want, kindName(got)));
  }

  const json::object& object_;
  std::string_view file_;
  std::string where_;
};

Status decodeProvider(const objectReader& r, ProviderConfig& p) {
  if (auto st = r.text("id", p.ID); !st) return st;
  return r.text("url", p.URL);
}

Status decodeMount(const objectReader& r, MountConfig& m) {
  // The order of this table fixes which field's error is reported when several are wrong.
  const std::pair<std::string_view, std::string*> texts[] = {
      {"path", &m.Path},     {"kind", &m.Kind},   {"mode", &m.Mode},
      {"data", &m.Data},     {"link", &m.Link},   {"provider", &m.Provider},
      {"read", &m.Read},     {"write", &m.Write}, {"writeParams", &m.WriteParams},
      {"schema", &m.Schema},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = r.text(key, *field); !st) return st;
  }
  if (auto st = r.flag("serial", m.Serial); !st) return st;
  if (auto st = r.flag("writeback", m.Writeback); !st) return st;
  return r.optionalFlag("agents", m.Agents);
}

Status decodeSkill(const objectReader& r, core::SkillConfig& s) {
  const std::pair<std::string_view, std::string*> texts[] = {
      {"name", &s.Name},
      {"description", &s.Description},
      {"version", &s.Version},
      {"author", &s.Author},
      {"license", &s.License},
      {"compatibility", &s.Compatibility},
      {"bodyTemplate", &s.BodyTemplate},
      {"agentsTemplate", &s.AgentsTemplate},
  };
  for (const auto& [key, field] : texts) {
    if (auto st = r.text(key, *field); !st) return st;
  }
  const std::pair<std::string_view, std::vector<std::string>*> lists[] = {
      {"platforms", &s.Platforms},
      {"allowedTools", &s.AllowedTools},
      {"scripts", &s.Scripts},
      {"references", &s.References},
  };
  for (const auto& [key, field] : lists) {
    if (auto st = r.textList(key, *field); !st) return st;
  }
  if (auto st = r.flag("enabled", s.Enabled); !st) return st;
  if (auto st = r.flag("exposeAtRoot", s.ExposeAtRoot); !st) return st;
  return r.textMap("metadata", s.Metadata);
}

Status decodeLimits(const objectReader& r, LimitsConfig& l) {
  // maxMounts must fit in an int; the two byte limits may use the whole int64_t range.
  constexpr int64_t kMaxInt = std::numeric_limits<int>::max();
  constexpr int64_t kMaxSize = std::numeric_limits<int64_t>::max();
  if (auto st = r.count("maxMounts", kMaxInt, l.MaxMounts); !st) return st;
  if (auto st = r.count("maxBlobSize", kMaxSize, l.MaxBlobSize); !st) return st;
  return r.count("maxTotalBlobBytes", kMaxSize, l.MaxTotalBlobBytes);
}

// Sections are read in this order and the first error ends decoding; sections absent from the file
// keep their empty defaults.
Status decodeTop(const objectReader& r, Config& c) {
  if (auto st = r.records("mounts", c.Mounts, decodeMount); !st) return st;
  if (auto st = r.records("providers", c.Providers, decodeProvider); !st) return st;
  if (auto st = r.text("skillsRoot", c.SkillsRoot); !st) return st;
  if (auto st = r.records("skills", c.Skills, decodeSkill); !st) return st;
  if (auto st = r.record("limits", c.Limits, decodeLimits); !st) return st;
  return r.textList("includes", c.Includes);
}

}  // namespace

Result<Config> decodeConfig(std::string_view text, std::string_view file) {
  auto parsed = parseJson(text, file);
  if (!parsed) return core::fail(parsed.error());
  Config config;
  // A document of just null decodes to an empty Config.
  if (parsed->is_null()) return config;
  if (!parsed->is_object()) {
    // Any other non-object, such as an array, fails with the kind found.
    return core::fail(
        fmt::format("{}: expected an object at the top level, found {}", file, kindName(*parsed)));
  }
  if (auto st = decodeTop(objectReader(parsed->get_object(), file, ""), config); !st) {
    return core::fail(st.error());
  }
  return config;
}

}  // namespace orvane::cmd
