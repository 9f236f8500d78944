#include "core/json_text.hpp"

#include <boost/json/parse.hpp>

namespace orvane::core {

namespace {

// The UTF-8 sequence at the start of `s`: its length, or 0 when the first byte
// does not start a valid sequence (overlong forms and surrogates included).
size_t validSequenceLength(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks bounds and a byte range; a narrower lo and hi apply only to the second byte.
  auto continuation = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned char b = byte(0);
  if (b < 0x80) return 1;
  // C0 and C1 are rejected because they would encode ASCII in two bytes.
  if (b >= 0xC2 && b <= 0xDF) return continuation(1) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    // After E0 the second byte must be at least A0 (no overlong forms); after ED it must be at
    // most 9F (no surrogates).
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    // After F0 the second byte must be at least 90 (no overlong forms); after F4 at most 8F, which
    // caps the code point at U+10FFFF. F5 and above fall through to 0.
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

void appendUnicodeEscape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

void appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
  }
  appendUnicodeEscape(out, c);
}

bool isHTMLSpecial(unsigned char c) {
  return c == '<' || c == '>' || c == '&';
}

bool needsEscape(unsigned char c, bool escapeHTML) {
  return c < 0x20 || c == '"' || c == '\\' || c >= 0x80 || (escapeHTML && isHTMLSpecial(c));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, bool escapeHTML) {
  out.push_back('"');
  size_t plainStart = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes that need no escape are only skipped past; the run is copied at the next escape or at
    // the end.
    if (!needsEscape(c, escapeHTML)) {
      ++i;
      continue;
    }
    out.append(text.substr(plainStart, i - plainStart));
    if (c >= 0x80) {
      // A sequence cut short by the end of the text measures 0.
      size_t len = validSequenceLength(text.substr(i));
      if (len == 0) {
        out.append("\\ufffd");
        len = 1;
      } else if (text.substr(i, len) == "\u2028" || text.substr(i, len) == "\u2029") {
        // Valid JSON either way, but JavaScript readers choke on them raw.
        out.append(text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
      } else {
        // Valid multibyte sequences are copied unchanged.
        out.append(text.substr(i, len));
      }
      i += len;
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
      ++i;
    } else if (isHTMLSpecial(c)) {
      appendUnicodeEscape(out, c);
      ++i;
    } else {
      appendControlEscape(out, c);
      ++i;
    }
    // The next plain run starts after the bytes just escaped.
    plainStart = i;
  }
  out.append(text.substr(plainStart));
  out.push_back('"');
}

std::optional<std::string> compactJson(std::string_view json, bool escapeHTML) {
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (ec) return std::nullopt;
  std::string out;
  // Escapes can still make the output longer than this reservation.
  out.reserve(json.size());
  bool inString = false;
  for (size_t i = 0; i < json.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(json[i]);
    if (inString) {
      if (c == '\\') {
        out.push_back(json[i]);
        out.push_back(json[++i]);  // a valid document never ends inside an escape
      } else if (c == '"') {
        inString = false;
        out.push_back('"');
      } else if (escapeHTML && isHTMLSpecial(c)) {
        appendUnicodeEscape(out, c);
      } else if (json.substr(i).starts_with("\u2028") || json.substr(i).starts_with("\u2029")) {
        // U+2028 is E2 80 A8 and U+2029 is E2 80 A9, so the third byte picks the escape and i
        // skips the other two bytes.
        out.append(json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        i += 2;
      } else {
        out.push_back(json[i]);
      }
      continue;
    }
    // These four are JSON's only white space; outside strings they are dropped.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') inString = true;
    out.push_back(json[i]);
  }
  return out;
}

}  // namespace orvane::core
