/*
 * Does pure string work on slash-separated paths, with no filesystem access. sanitizePath refuses
 * malformed URL paths, and the other helpers split and join paths that start with "/".
 */
#include "adapter/webdav/paths.hpp"

namespace orvane::webdav {

std::string sanitizePath(std::string_view urlPath) {
  if (urlPath.empty() || urlPath == "/") return "/";
  if (urlPath.front() != '/') return {};
  std::string_view rest = urlPath.substr(1);
  // Only one trailing slash is dropped: "/a//" becomes "a/", and its empty last segment is then
  // refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  // "//" leaves nothing: a doubled slash, not the root.
  if (rest.empty()) return {};
  for (size_t pos = 0;;) {
    size_t slash = rest.find('/', pos);
    std::string_view segment =
        rest.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment.empty() || segment == "." || segment == "..") return {};
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string path;
  path.reserve(rest.size() + 1);
  path += '/';
  path.append(rest);
  return path;
}

std::string_view dropTrailingSlash(std::string_view path) {
  if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

std::string childPath(std::string_view parent, std::string_view name) {
  std::string out(parent);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string_view parentPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // A slash at index 0 means the parent is the root, and a path with no slash at all also gives
  // "/".
  if (slash == 0 || slash == std::string_view::npos) return "/";
  return path.substr(0, slash);
}

std::string_view lastSegment(std::string_view path) {
  if (path.empty() || path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isAtOrBelow(std::string_view path, std::string_view prefix) {
  if (path == prefix) return true;
  if (prefix == "/") return path.starts_with('/');
  // The check for "/" after the prefix keeps "/ab" from counting as below "/a".
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

}  // namespace orvane::webdav
