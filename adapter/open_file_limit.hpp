#pragma once

#include <cstddef>

#include "core/error.hpp"

namespace orvane::adapter {

// Raises the soft limit on open descriptors to the hard one (servers hold a
// descriptor per connection); returns the soft limit now in force.
core::Result<size_t> raiseOpenFileLimit();

// How many sockets a server may hold open: the soft descriptor limit less a
// reserve (a sixteenth, at least 64) for files, provider calls and logs.
size_t defaultSocketLimit();

}  // namespace orvane::adapter
