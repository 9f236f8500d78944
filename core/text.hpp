#pragma once

#include <string>
#include <string_view>

namespace orvane::core {

// Double-quoted text with backslash escapes for quotes, backslashes and
// non-printable characters; valid printable UTF-8 is kept as it is.
std::string quote(std::string_view text);

}  // namespace orvane::core
