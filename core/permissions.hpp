#pragma once

#include <cstdint>
#include <string_view>

#include "core/types.hpp"

namespace orvane::core {

// A caller sees an entry when either side has no namespace or both match.
bool canAccessNamespace(const CallerIdentity& caller, const MountEntry& entry);

// Mode-bit check for "read" or "write": owner bits when the caller owns the
// node, else group bits when the group matches, else the other bits. uid 0
// has no exception.
bool canAccess(const CallerIdentity& caller, uint32_t uid, uint32_t gid, uint32_t mode,
               std::string_view op);

}  // namespace orvane::core
