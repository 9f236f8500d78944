#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

// Appends `text` as a JSON string the way a standard encoder writes it:
// control characters escaped, invalid UTF-8 bytes as \ufffd, U+2028 and
// U+2029 escaped, and with `escapeHTML` also <, > and & as \u003c, \u003e
// and \u0026.
void appendJsonString(std::string& out, std::string_view text, bool escapeHTML = false);

// `json` without insignificant white space (numbers and key order kept as
// written), or nothing when it is not one valid JSON value. With
// `escapeHTML`, <, > and & inside strings are escaped as above.
std::optional<std::string> compactJson(std::string_view json, bool escapeHTML = false);

}  // namespace orvane::core
