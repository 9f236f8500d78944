#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::fuse {

// The kernel errno for a core error: the code of the first PosixError in its
// chain, EIO when there is none or the code has no kernel counterpart here.
int toErrno(const core::Error& err);
// 0 for success.
int toErrno(const core::Status& status);

// The core's open flags for the kernel's open(2) flags: the access mode, plus
// O_APPEND and O_NONBLOCK; everything else is the front end's business.
core::OpenFlags openFlagsFromFUSE(uint32_t flags);

}  // namespace orvane::fuse
