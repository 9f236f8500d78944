/*
 * Reads the process's open-descriptor limits with getrlimit, lifts the soft limit to the hard one
 * when it is lower, and works out from the soft limit how many sockets a server may keep open,
 * capping every limit at kUnlimited.
 */
#include "adapter/open_file_limit.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace orvane::adapter {

namespace {

constexpr size_t kMinReserve = 64;
// Where the system reports no limit, a bound that still stops runaway growth.
constexpr size_t kUnlimited = 1 << 20;

size_t asCount(rlim_t value) {
  if (value == RLIM_INFINITY) return kUnlimited;
  return static_cast<size_t>(std::min<rlim_t>(value, kUnlimited));
}

}  // namespace

core::Result<size_t> raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return core::fail(std::string("getrlimit: ") + std::strerror(errno));
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return core::fail(std::string("setrlimit: ") + std::strerror(errno));
    }
    limit = raised;
  }
  return asCount(limit.rlim_cur);
}

size_t defaultSocketLimit() {
  rlimit limit{};
  size_t soft = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) soft = asCount(limit.rlim_cur);
  size_t reserve = std::max(kMinReserve, soft / 16);
  // For a soft limit of 1024 the reserve is 64, so 960 sockets are allowed. For 100 the reserve is
  // still 64, and 100 is not above 128, so half of it, 50, is allowed.
  return soft > reserve * 2 ? soft - reserve : soft / 2;
}

}  // namespace orvane::adapter
