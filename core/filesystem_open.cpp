/*
 * Opens a handle on a mounted path: the router picks the mount, the caller's namespace and the
 * mount's permission bits are checked for each requested access, and the handle is stored in the
 * handle table under a freshly acquired ID.
 */
#include "core/filesystem_impl.hpp"
#include "core/handles.hpp"
#include "core/permissions.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

Result<std::shared_ptr<Handle>> fsImpl::Open(std::string_view path, OpenFlags flags,
                                             const CallerIdentity& caller) {
  // At least one of read, write or append must be requested.
  if (!flags.Has(OpenRead | OpenWrite | OpenAppend)) {
    return fail(posix(Errno::Invalid, OpStat, path));
  }
  std::shared_ptr<const MountEntry> mount;
  WriteBufferPolicy policy;
  {
    std::shared_lock lock(mu_);
    auto match = router_.match(path);
    if (!match) return fail(match.error());
    const MountEntry& entry = match->mount();
    // A mount in another namespace is reported as absent rather than forbidden.
    if (!canAccessNamespace(caller, entry)) return fail(posix(Errno::NoEntry, OpStat, path));
    if (flags.Has(OpenRead) && !canAccess(caller, entry.UID, entry.GID, entry.Mode, OpRead)) {
      return fail(posix(Errno::Access, OpRead, path));
    }
    // Append counts as writing, so it needs write permission.
    if (flags.Has(OpenWrite | OpenAppend) &&
        !canAccess(caller, entry.UID, entry.GID, entry.Mode, OpWrite)) {
      return fail(posix(Errno::Access, OpWrite, path));
    }
    policy = entry.BufferPolicy.value_or(WriteBufferPolicy{});
    // The handle keeps the stored entry itself: it outlives an unmount or a
    // replacement without copying blob contents.
    mount = *match->entry;
  }

  auto id = handles_.acquire();
  // If no ID can be acquired, no handle is created.
  if (!id) return fail(id.error());
  auto handle = std::make_shared<Handle>(*this, *id, std::string(path), std::move(mount), caller,
                                         flags, policy);
  handles_.put(handle);
  return handle;
}

}  // namespace orvane::core
