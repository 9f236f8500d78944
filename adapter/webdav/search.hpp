#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::webdav {

// The pattern of a SEARCH body: the text of searchrequest/basicsearch/where/
// like/literal, elements matched by local name in any namespace. Nothing
// when the body is not XML or its document element is not "searchrequest";
// an absent "literal" gives the empty pattern.
std::optional<std::string> parseSearchRequest(std::string_view body);

// The shell glob of a SQL-like pattern: "%" becomes "*", "_" becomes "?".
std::string likeToGlob(std::string_view pattern);

// True when the glob matches the whole of `name`; a malformed glob (an
// unclosed bracket expression, a trailing backslash) matches nothing.
bool globMatch(const std::string& glob, const std::string& name);

}  // namespace orvane::webdav
