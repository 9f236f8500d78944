#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace orvane::core {

// Parses "300ms", "-1.5h", "2h45m", "1m30s" or a bare "0". Units: ns, us (or
// µs), ms, s, m, h.
Result<Duration> parseDuration(std::string_view text);

// Shortest exact text: "0s", "1.5µs", "10ms", "1.5s", "1m30s", "1h0m0s".
std::string formatDuration(Duration d);

}  // namespace orvane::core
