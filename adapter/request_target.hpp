#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::adapter {

struct RequestTarget {
  std::string path;      // percent-decoded
  std::string rawQuery;  // after "?", as sent
};

// Splits a request target ("/a%20b?x=1", "http://host/a", "*") into its
// decoded path and raw query; nullopt for a malformed target or escape.
// "%2F" decodes to "/" like every other escape.
std::optional<RequestTarget> parseRequestTarget(std::string_view target);

}  // namespace orvane::adapter
