/*
 * Cleans paths lexically, never touching the filesystem: segments go onto a stack that ".." pops.
 */
#include "cmd/orvane/path_clean.hpp"

#include <vector>

namespace orvane::cmd {

std::string cleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  size_t start = 0;
  // The <= lets the text after the last separator take one turn. Trace "a/../../b": a is popped by
  // "..", the second ".." stays since the path is relative, then b, giving "../b".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment != "..") {
      kept.push_back(segment);
    } else if (!kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(segment);  // a relative path may climb above its start
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string dirOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/x" give "/".
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace orvane::cmd
