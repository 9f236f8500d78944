// From a "mounts" record of the configuration file to a mount entry.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>

#include "cmd/orvane/config.hpp"
#include "core/text.hpp"

namespace orvane::cmd {

namespace {

using core::Result;

constexpr uint32_t defaultFileMode = 0644;
constexpr uint32_t defaultDirMode = 0755;

// Octal digits only: no sign, no prefix but leading zeros, within 32 bits.
Result<uint32_t> parseOctalMode(std::string_view text) {
  // Digits accumulate in base 8 with a range check after each one, so the 64-bit sum never wraps:
  // "755" gives 493, while "40000000000" reaches 2^32 on its last digit and fails as out of range.
  // An empty text would give 0, but the only caller skips an empty Mode.
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') {
      return core::fail(fmt::format("parsing {}: invalid syntax", core::quote(text)));
    }
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) {
      return core::fail(fmt::format("parsing {}: value out of range", core::quote(text)));
    }
  }
  return static_cast<uint32_t>(value);
}

std::shared_ptr<core::CapConfig> binding(std::string_view provider, const std::string& action) {
  auto cap = std::make_shared<core::CapConfig>();
  // An empty provider falls back to defaultProviderID.
  cap->ProviderID = provider.empty() ? std::string(defaultProviderID) : std::string(provider);
  cap->Action = action;
  return cap;
}

// A payload object's numbers all become doubles, at every depth.
boost::json::value numbersAsDoubles(boost::json::value v) {
  if (v.is_int64()) return boost::json::value(static_cast<double>(v.get_int64()));
  if (v.is_uint64()) return boost::json::value(static_cast<double>(v.get_uint64()));
  if (v.is_array()) {
    for (auto& item : v.get_array()) item = numbersAsDoubles(std::move(item));
  } else if (v.is_object()) {
    for (auto& member : v.get_object())
      member.value() = numbersAsDoubles(std::move(member.value()));
  }
  return v;
}

// The payload as a JSON object, nothing for the literal null, or the
// parser's complaint.
Result<std::optional<boost::json::object>> parsePayloadObject(std::string_view payload) {
  boost::json::parse_options options;
  // Nesting deeper than this makes parse set an error code, which becomes the returned failure.
  options.max_depth = 10000;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(payload, ec, {}, options);
  if (ec) return core::fail(ec.message());
  if (parsed.is_null()) return std::nullopt;
  if (!parsed.is_object()) {
    // Null and objects are handled above, so anything left that is not an array, string or boolean
    // is a number.
    const char* found = parsed.is_array()    ? "an array"
                        : parsed.is_string() ? "a string"
                        : parsed.is_bool()   ? "a boolean"
                                             : "a number";
    return core::fail(fmt::format("expected a JSON object, found {}", found));
  }
  return std::move(parsed.get_object());
}

}  // namespace

Result<core::MountEntry> MountConfig::toMountEntry() const {
  // The mode is checked before the kind, so a record with both a bad mode and an unknown kind
  // reports the mode. A blank Mode means 0644, or 0755 for dir and dynamic_dir below.
  uint32_t mode = defaultFileMode;
  if (!Mode.empty()) {
    auto parsed = parseOctalMode(Mode);
    if (!parsed) {
      return core::fail(
          core::Error::wrap(fmt::format("invalid mode {}", core::quote(Mode)), parsed.error()));
    }
    mode = *parsed;
  }
  if (!core::isValidKind(Kind))
    return core::fail(fmt::format("unknown kind {}", core::quote(Kind)));
  const bool isDir = Kind == core::KindDir || Kind == core::KindDynamicDir;
  if (isDir && Mode.empty()) mode = defaultDirMode;

  core::MountEntry entry;
  entry.Kind = Kind;
  entry.Mode = mode;
  // Each kind copies only its own fields; Serial goes to dynamic_dir and api entries, Writeback
  // and Schema only to api entries.
  if (Kind == core::KindBlob) {
    entry.BlobData = Data;
  } else if (Kind == core::KindLink) {
    entry.LinkPath = Link;
  } else if (Kind == core::KindDynamicDir) {
    if (Read.empty()) {
      return core::fail(
          fmt::format("dynamic_dir mount {} requires a read action", core::quote(Path)));
    }
    entry.Ops.emplace(core::OpRead, binding(Provider, Read));
    entry.Serial = Serial;
  } else if (Kind == core::KindAPI) {
    // An api mount may bind read, write, both or neither; each bound action goes to the same
    // provider.
    if (!Read.empty()) entry.Ops.emplace(core::OpRead, binding(Provider, Read));
    if (!Write.empty()) {
      auto cap = binding(Provider, Write);
      if (WriteParams == "json") {
        // Only what the builder reads, so that the closure stays small.
        MountConfig target;
        target.Path = Path;
        target.Schema = Schema;
        // The lambda owns its MountConfig by value, so the write operation does not depend on the
        // lifetime of this MountConfig.
        cap->ParamsFn = [target = std::move(target)](const core::PathParams& params,
                                                     std::string_view payload,
                                                     const core::OpContext& op) {
          return target.jsonWriteParams(params, payload, op);
        };
      }
      entry.Ops.emplace(core::OpWrite, std::move(cap));
    }
    entry.Serial = Serial;
    entry.Writeback = Writeback;
    entry.Schema = Schema;
  }
  return entry;
}

Result<core::ParamMap> MountConfig::jsonWriteParams(const core::PathParams& pathParams,
                                                    std::string_view payload,
                                                    const core::OpContext&) const {
  core::ParamMap params;
  // Path parameters go in first and payload members with the same name overwrite them: path
  // {id:"7"} with payload {"id":3,"x":1} yields id 3.0 and x 1.0.
  for (const auto& [name, value] : pathParams) params.insert_or_assign(name, value);
  // An empty payload, like the JSON literal null below, leaves just the path parameters.
  if (payload.empty()) return params;

  auto object = parsePayloadObject(payload);
  if (!object) {
    std::string message = fmt::format("write to {} expects a valid JSON object; got {}: {}", Path,
                                      core::quote(payload), object.error().message());
    // The schema text, when configured, is appended so the writer sees what shape was wanted.
    if (!Schema.empty()) message += fmt::format(". Expected schema: {}", Schema);
    return core::fail(std::move(message));
  }
  if (!object->has_value()) return params;
  for (auto& member : **object) {
    params.insert_or_assign(std::string(member.key()), numbersAsDoubles(std::move(member.value())));
  }
  return params;
}

}  // namespace orvane::cmd
