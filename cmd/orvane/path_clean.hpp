#pragma once

#include <string>
#include <string_view>

namespace orvane::cmd {

// The lexically shortest path naming the same file as `path`: repeated
// separators, "." and ".." resolved ("/.." is "/"), no trailing separator;
// "." when nothing is left of a relative path.
std::string cleanPath(std::string_view path);

// Everything before the last separator of `path`, cleaned; "." when there
// is none.
std::string dirOf(std::string_view path);

}  // namespace orvane::cmd
