/*
 * Writes the JSON body of a provider call by hand. encodeInvokeRequest writes the action and each
 * parameter, appendValue writes one value and recurses through arrays and objects, appendObject
 * writes members in sorted key order and appendDouble formats numbers; strings go through
 * core::appendJsonString with HTML escaping. A NaN or infinity anywhere fails the whole body, the
 * failure passed back up through each caller.
 */
#include "provider/http/invoke_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/json_text.hpp"

namespace orvane::httpprovider {
namespace {

namespace json = boost::json;

core::Status appendDouble(std::string& out, double d) {
  if (std::isnan(d)) return core::fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return core::fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double magnitude = std::fabs(d);
  // to_chars with a format but no precision gives the shortest round-trip digits in that format:
  // 0.000001 stays fixed as "0.000001", 1e-7 switches to exponent form, and 1e21 is written
  // "1e+21"; zero is fixed, "0".
  bool scientific = magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21);
  char buffer[64];
  auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d,
                    scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buffer, end - buffer);
  // "1e-07" becomes "1e-7"; positive exponents here always have two digits or more.
  if (auto e = text.find("e-0"); e != std::string_view::npos && e + 4 == text.size()) {
    out.append(text.substr(0, e + 2));
    out += text.back();
    return {};
  }
  out.append(text);
  return {};
}

core::Status appendValue(std::string& out, const json::value& v);

core::Status appendObject(std::string& out, const json::object& object) {
  // Pointers are sorted so members are ordered without copying them; string_view comparison orders
  // keys byte by byte as unsigned chars.
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    core::appendJsonString(out, members[i]->key(), /*escapeHTML=*/true);
    out += ':';
    if (auto ok = appendValue(out, members[i]->value()); !ok) return ok;
  }
  out += '}';
  return {};
}

core::Status appendValue(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      return {};
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return {};
    case json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      return {};
    case json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      return {};
    case json::kind::double_:
      return appendDouble(out, v.get_double());
    case json::kind::string:
      core::appendJsonString(out, v.get_string(), /*escapeHTML=*/true);
      return {};
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (auto ok = appendValue(out, element); !ok) return ok;
      }
      out += ']';
      return {};
    }
    case json::kind::object:
      return appendObject(out, v.get_object());
  }
  return {};
}

}  // namespace

core::Result<std::string> encodeInvokeRequest(std::string_view action,
                                              const core::ParamMap& params) {
  std::string out = "{\"action\":";
  core::appendJsonString(out, action, /*escapeHTML=*/true);
  out += ",\"params\":{";
  bool first = true;
  for (const auto& [key, value] : params) {  // the map is already in ascending key order
    if (!first) out += ',';
    first = false;
    core::appendJsonString(out, key, /*escapeHTML=*/true);
    out += ':';
    // The first failing value ends the encoding, and the partly written text is dropped.
    if (auto ok = appendValue(out, value); !ok) return core::fail(ok.error());
  }
  out += "}}";
  return out;
}

}  // namespace orvane::httpprovider
