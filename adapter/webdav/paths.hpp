#pragma once

#include <string>
#include <string_view>

namespace orvane::webdav {

// The filesystem path named by a decoded URL path, or empty text when the
// path is refused. "" and "/" name the root; one trailing "/" is dropped, so
// "/sub/" names "/sub"; empty, "." and ".." segments are refused.
std::string sanitizePath(std::string_view urlPath);

// `path` without one trailing "/" (the root stays "/").
std::string_view dropTrailingSlash(std::string_view path);

// The child `name` of directory `parent`: "/" and "a" give "/a".
std::string childPath(std::string_view parent, std::string_view name);

// The directory holding `path`: "/a/b" gives "/a", "/a" gives "/".
std::string_view parentPath(std::string_view path);

// The last segment of `path`; "/" for the root.
std::string_view lastSegment(std::string_view path);

// True when `path` is `prefix` itself or lies below it.
bool isAtOrBelow(std::string_view path, std::string_view prefix);

}  // namespace orvane::webdav
