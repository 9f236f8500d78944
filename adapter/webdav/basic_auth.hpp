#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::webdav {

// Standard Base64 (RFC 4648, padded form), or nothing when `text` is not.
std::optional<std::string> decodeBase64(std::string_view text);

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of an "Authorization" value "Basic <base64 of user:password>",
// or nothing when the value is not of that form.
std::optional<BasicCredentials> parseBasicAuth(std::string_view header);

}  // namespace orvane::webdav
