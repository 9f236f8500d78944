#include "core/text.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace orvane::core {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when invalid.
size_t decodeRune(std::string_view text, size_t i, uint32_t& rune) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
  unsigned char lead = byte(0);
  // Lead 0xC0–0xDF gives length 2, 0xE0–0xEF gives 3 and 0xF0–0xF7 gives 4; stray continuation
  // bytes and 0xF8 and up give 0.
  size_t len = lead < 0xC0 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  // 0x7F >> len keeps the lead's payload bits: lead 0xC3 followed by 0xA9 gives (0x03 << 6) | 0x29
  // = 0xE9.
  rune = lead & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (byte(k) & 0x3F);
  }
  static constexpr uint32_t kMinForLength[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past 0x10FFFF and surrogates.
  if (rune < kMinForLength[len] || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

bool isPrintableRune(uint32_t rune) {
  // C1 controls, the line and paragraph separators, and non-characters.
  if (rune < 0xA0) return false;
  if (rune == 0xAD || rune == 0x2028 || rune == 0x2029 || rune == 0xFEFF) return false;
  // True when the low 16 bits are 0xFFFE or 0xFFFF, in any plane.
  if ((rune & 0xFFFE) == 0xFFFE) return false;
  return true;
}

void appendEscapedRune(std::string& out, uint32_t rune) {
  if (rune < 0x10000) {
    out += fmt::format("\\u{:04x}", rune);
  } else {
    out += fmt::format("\\U{:08x}", rune);
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\x{:02x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    uint32_t rune = 0;
    size_t len = decodeRune(text, i, rune);
    // An invalid sequence escapes only its lead byte, and each following byte is looked at again
    // on its own.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    if (isPrintableRune(rune)) {
      out.append(text.substr(i, len));
    } else {
      appendEscapedRune(out, rune);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace orvane::core
