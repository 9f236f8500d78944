#pragma once

#include <chrono>
#include <string>

#include "core/error.hpp"

namespace orvane::webdav {

// Opens a TCP connection to `address` ("host:port", "[v6]:port") up to
// `attempts` times, `pause` apart, and closes it at once; fails with
// "webdav server did not start" when none succeeds.
core::Status probeListener(const std::string& address, int attempts = 50,
                           std::chrono::milliseconds pause = std::chrono::milliseconds(10));

}  // namespace orvane::webdav
