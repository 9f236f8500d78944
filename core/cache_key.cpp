/*
 * Builds text cache keys from a provider, an action and JSON parameters by rendering values in a
 * plain form: strings unquoted, numbers as text, objects as key-sorted maps, arrays as
 * space-separated lists, recursing through appendPlainValue and appendMap.
 */
#include "core/cache_key.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <vector>

namespace orvane::core {

namespace {

void appendDouble(std::string& out, double d) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  // std::to_chars without a precision writes the shortest text that reads back as the same double,
  // such as "0.5"; on failure end is replaced by buf so nothing is appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

template <typename Entries>
void appendMap(std::string& out, const Entries& sorted) {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : sorted) {
    if (!first) out += ' ';
    first = false;
    out.append(key.data(), key.size()).append(":");
    appendPlainValue(out, *value);
  }
  out += "]";
}

}  // namespace

void appendPlainValue(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += value.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(value.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(value.get_uint64());
      break;
    case boost::json::kind::double_:
      appendDouble(out, value.get_double());
      break;
    case boost::json::kind::string:
      out.append(value.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ' ';
        first = false;
        appendPlainValue(out, element);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      std::vector<std::pair<std::string_view, const boost::json::value*>> sorted;
      for (const auto& member : value.get_object())
        sorted.emplace_back(member.key(), &member.value());
      // Sorting the key and pointer pairs puts members in ascending key order, so two objects with
      // the same members give the same text whatever their insertion order.
      std::sort(sorted.begin(), sorted.end());
      appendMap(out, sorted);
      break;
    }
  }
}

std::string providerCacheKey(std::string_view providerID, std::string_view action,
                             const ParamMap& params) {
  std::string key;
  key.reserve(providerID.size() + action.size() + 16 * (params.size() + 1));
  // Provider "p", action "get" and params {n: 7, s: "x"} give "p|get|map[n:7 s:x]".
  key.append(providerID).append("|").append(action).append("|");
  std::vector<std::pair<std::string_view, const boost::json::value*>> sorted;
  sorted.reserve(params.size());
  for (const auto& [name, value] : params) sorted.emplace_back(name, &value);
  appendMap(key, sorted);  // ParamMap is already in key order
  return key;
}

}  // namespace orvane::core
