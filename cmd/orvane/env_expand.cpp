#include "cmd/orvane/env_expand.hpp"

#include <cstdlib>
#include <string>

namespace orvane::cmd {

namespace {

// Names of one character, which end the reference at once ($12 is $1, "2").
bool isSpecialName(char c) {
  switch (c) {
    case '*':
    case '#':
    case '$':
    case '@':
    case '!':
    case '?':
    case '-':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

bool isNameChar(char c) {
  return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The reference that follows a "$": its name and how many bytes after the
// "$" it spans. An empty name with a non-zero width is malformed and dropped;
// an empty name with width zero is no reference at all.
struct Reference {
  std::string_view name;
  size_t width = 0;
};

Reference readReference(std::string_view rest) {
  if (rest.front() == '{') {
    const size_t close = rest.find('}', 1);
    if (close == std::string_view::npos) return {{}, 1};  // "${" alone
    return {rest.substr(1, close - 1), close + 1};        // "${}" gives no name
  }
  if (isSpecialName(rest.front())) return {rest.substr(0, 1), 1};
  size_t n = 0;
  while (n < rest.size() && isNameChar(rest[n])) ++n;
  return {rest.substr(0, n), n};
}

}  // namespace

std::string expandReferences(std::string_view text, const EnvLookup& lookup) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;  // text before this index is already in `out`
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '$') continue;
    out.append(text.substr(copied, i - copied));
    const Reference ref = readReference(text.substr(i + 1));
    if (!ref.name.empty()) {
      out += lookup(ref.name);
    } else if (ref.width == 0) {
      out += '$';
    }
    i += ref.width;
    copied = i + 1;
  }
  if (copied < text.size()) out.append(text.substr(copied));
  return out;
}

std::string expandEnvText(std::string_view text) {
  return expandReferences(text, [](std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    return value == nullptr ? std::string() : std::string(value);
  });
}

}  // namespace orvane::cmd
