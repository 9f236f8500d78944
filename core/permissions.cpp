/*
 * Namespace visibility and Unix-style mode-bit checks for callers.
 */
#include "core/permissions.hpp"

namespace orvane::core {

bool canAccessNamespace(const CallerIdentity& caller, const MountEntry& entry) {
  return caller.Namespace.empty() || entry.Namespace.empty() || caller.Namespace == entry.Namespace;
}

bool canAccess(const CallerIdentity& caller, uint32_t uid, uint32_t gid, uint32_t mode,
               std::string_view op) {
  uint32_t needed = 0;
  if (op == OpRead) {
    needed = 4;
  } else if (op == OpWrite) {
    needed = 2;
  }
  // Only one class of bits is consulted, owner before group. For mode 0754 an owner gets 7, a
  // group member 5 and anyone else 4, so a write (bit 2) fails for others.
  uint32_t classBits = mode & 7;
  if (caller.UID == uid) {
    classBits = (mode >> 6) & 7;
  } else if (caller.GID == gid) {
    classBits = (mode >> 3) & 7;
  }
  return (classBits & needed) != 0;
}

}  // namespace orvane::core
