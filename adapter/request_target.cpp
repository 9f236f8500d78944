/*
 * Turns an HTTP request target into a decoded path and its raw query. The query is cut off at the
 * first '?', an absolute-form target is reduced to its path, and only then are percent escapes
 * decoded, so an encoded "%3F" stays in the path.
 */
#include "adapter/request_target.hpp"

namespace orvane::adapter {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // An escape needs two more characters. A trailing "%4" or a "%zz" makes the whole target
    // malformed, while "a%20b" gives "a b".
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = hexValue(in[i + 1]);
    int lo = hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The path part of an absolute-form target without its query
// ("http://host:80/p"), or nullopt.
std::optional<std::string_view> pathOfAbsoluteForm(std::string_view target) {
  size_t scheme = target.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = target.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::string_view("/");
  return rest.substr(slash);
}

}  // namespace

std::optional<RequestTarget> parseRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", ""};
  std::string_view query;
  size_t mark = target.find('?');
  if (mark != std::string_view::npos) {
    query = target.substr(mark + 1);
    target = target.substr(0, mark);
  }
  std::string_view rawPath = target;
  // An empty target also takes this branch and fails in pathOfAbsoluteForm.
  if (rawPath.empty() || rawPath.front() != '/') {
    std::optional<std::string_view> p = pathOfAbsoluteForm(target);
    if (!p) return std::nullopt;
    rawPath = *p;
  }
  std::optional<std::string> path = percentDecode(rawPath);
  if (!path) return std::nullopt;
  return RequestTarget{std::move(*path), std::string(query)};
}

}  // namespace orvane::adapter
