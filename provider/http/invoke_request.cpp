#include "provider/http/invoke_request.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane::httpprovider {
namespace {

namespace json = boost::json;

constexpr char kHexDigits[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is not one (bad lead byte, bad continuation, overlong form, surrogate, or
// beyond U+10FFFF). Sets `code` to the decoded code point.
std::size_t decodeUtf8(std::string_view s, unsigned& code) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  code = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return length;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            appendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t length = decodeUtf8(s.substr(i), code);
    if (length == 0) {
      appendUnicodeEscape(out, 0xFFFD);  // one replacement per invalid byte
      ++i;
      continue;
    }
    // Valid in JSON but line terminators in JavaScript, where JSON is often pasted.
    if (code == 0x2028 || code == 0x2029) {
      appendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, length));
    }
    i += length;
  }
  out += '"';
}

core::Status appendDouble(std::string& out, double d) {
  if (std::isnan(d)) return core::fail("json: unsupported value: NaN");
  if (std::isinf(d))
    return core::fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  double magnitude = std::fabs(d);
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
  std::vector<const json::key_value_pair*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  out += '{';
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, members[i]->key());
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
      appendString(out, v.get_string());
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
  appendString(out, action);
  out += ",\"params\":{";
  bool first = true;
  for (const auto& [key, value] : params) {  // the map is already in ascending key order
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (auto ok = appendValue(out, value); !ok) return core::fail(ok.error());
  }
  out += "}}";
  return out;
}

}  // namespace orvane::httpprovider
