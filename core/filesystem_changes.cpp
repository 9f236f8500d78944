// Changes of the tree asked for by clients, checked against the caller.
#include "core/filesystem_impl.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

// Where a client's node lives, and the mode of the root and of implied
// directories, which have no entry of their own.
constexpr uint32_t kImpliedDirMode = 0755;

// Builds the failure that every check in this file returns: a POSIX error carrying the code, the
// operation and the path, wrapped by fail.
std::unexpected<Error> changeError(Errno code, std::string_view op, std::string_view path) {
  return fail(posix(code, op, path));
}

// Cuts at the last slash, so "/a/b" gives "/a", and a path directly under the root such as "/a"
// (slash at 0) gives "/". With no slash at all, rfind gives npos and the whole path comes back.
std::string_view parentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

// True for the path itself or any descendant: "/sys/x" is under "/sys", but "/system" is not,
// because the character right after the prefix must be a slash.
bool isUnder(std::string_view path, std::string_view top) {
  return path == top ||
         (path.starts_with(top) && path.size() > top.size() && path[top.size()] == '/');
}

// A segment that starts with ":" would make the router treat a client's
// file name as a parameter that captures every sibling name.
bool hasParameterSegment(std::string_view path) {
  // Matches a colon only when it starts a segment, so a colon inside a name, as in "/a/b:c", is
  // allowed.
  return path.find("/:") != std::string_view::npos;
}

}  // namespace

// The root, everything at or under /sys and /skills, and any generated entry cannot be changed by
// clients. The create, remove and place checks call this first, so these paths fail with Access
// before any other test.
bool fsImpl::isProtectedLocked(std::string_view path) const {
  if (path == "/" || isUnder(path, "/sys") || isUnder(path, "/skills")) return true;
  // Only the entry stored at this path counts here.
  const MountEntry* entry = router_.at(path);
  return entry != nullptr && entry->generated;
}

// Decides whether the caller may change the parent's listing. A parent outside the caller's
// namespace is reported as absent (NoEntry) rather than denied. A parent with no entry of its own
// is judged as mode 0755 with the configured default owner. Errors name the parent, not the path.
Status fsImpl::checkParentWriteLocked(std::string_view path, const CallerIdentity& caller,
                                      std::string_view op) const {
  std::string_view parent = parentOf(path);
  if (auto match = router_.match(parent)) {
    const MountEntry& dir = match->mount();
    if (!canAccessNamespace(caller, dir)) return changeError(Errno::NoEntry, op, parent);
    if (!canAccess(caller, dir.UID, dir.GID, dir.Mode, OpWrite)) {
      return changeError(Errno::Access, op, parent);
    }
    return {};
  }
  // The root and implied directories have no entry, so their owner and mode come from the
  // configuration and kImpliedDirMode.
  if (!canAccess(caller, cfg_.DefaultUID, cfg_.DefaultGID, kImpliedDirMode, OpWrite)) {
    return changeError(Errno::Access, op, parent);
  }
  return {};
}

// The parent must be the root, a stored Dir or DynamicDir, or a directory implied by entries below
// it. A file as parent gives NotDir, and nothing at or below the parent gives NoEntry.
Status fsImpl::checkParentIsDirLocked(std::string_view path) const {
  std::string_view parent = parentOf(path);
  if (parent == "/") return {};
  if (auto match = router_.match(parent)) {
    const NodeKind& kind = match->mount().Kind;
    if (kind == KindDir || kind == KindDynamicDir) return {};
    return changeError(Errno::NotDir, OpStat, parent);
  }
  // No node of its own: a directory only while nodes below it imply one.
  if (router_.node(parent)) return {};
  return changeError(Errno::NoEntry, OpStat, parent);
}

// Shared gate for putting a new node at path. The order decides the error: protected gives Access,
// reserved or parameter-like gives Invalid, occupied gives the caller's `taken` code, and only
// then is parent write access checked. So an existing protected path reports Access, not Exists.
Status fsImpl::checkCreateLocked(std::string_view path, const CallerIdentity& caller,
                                 Errno taken) const {
  if (isProtectedLocked(path)) return changeError(Errno::Access, OpWrite, path);
  if (isReservedPath(path) || hasParameterSegment(path)) {
    return changeError(Errno::Invalid, OpStat, path);
  }
  if (router_.at(path) != nullptr) return changeError(taken, OpStat, path);
  return checkParentWriteLocked(path, caller, OpWrite);
}

// An entry outside the caller's namespace gets the same NoEntry as a missing entry, so its
// existence stays hidden.
Status fsImpl::checkRemoveLocked(std::string_view path, const CallerIdentity& caller) const {
  if (isProtectedLocked(path)) return changeError(Errno::Access, OpWrite, path);
  const MountEntry* entry = router_.at(path);
  if (entry == nullptr || !canAccessNamespace(caller, *entry)) {
    return changeError(Errno::NoEntry, OpStat, path);
  }
  return checkParentWriteLocked(path, caller, OpWrite);
}

// Answers an access question under the shared lock without changing anything. Create only asks
// whether the path could be created. CreateInDirectory also refuses an implied directory and needs
// a real directory as parent. Every other kind checks the matched entry.
Status fsImpl::CheckAccess(std::string_view path, const CallerIdentity& caller, Access what) {
  if (auto ok = normalizePath(path); !ok) return ok;
  std::shared_lock lock(mu_);
  if (what == Access::Create || what == Access::CreateInDirectory) {
    if (auto ok = checkCreateLocked(path, caller, Errno::Exists); !ok) return ok;
    if (what == Access::Create) return {};
    // No entry is stored here, so a node can only be a directory implied by entries below it.
    if (router_.node(path)) return changeError(Errno::Exists, OpStat, path);
    return checkParentIsDirLocked(path);
  }
  // Anything other than Read, Write included, is checked against the write permission.
  const std::string_view op = what == Access::Read ? OpRead : OpWrite;
  auto match = router_.match(path);
  if (!match) {
    // The system's own nodes can be read by anyone; nothing else is there.
    if (what == Access::Read && (path == "/sys/metrics" || skillFilePath(path))) return {};
    // For every other path, the router's own error is returned unchanged.
    return fail(match.error());
  }
  const MountEntry& entry = match->mount();
  if (!canAccessNamespace(caller, entry)) return changeError(Errno::NoEntry, op, path);
  // Generated entries may be read by clients but never written.
  if (what == Access::Write && entry.generated) return changeError(Errno::Access, op, path);
  if (!canAccess(caller, entry.UID, entry.GID, entry.Mode, op)) {
    return changeError(Errno::Access, op, path);
  }
  return {};
}

// Runs while mu_ is still held exclusively and only after a change fully succeeded, so events go
// out only for changes that took effect. The lock order allows taking the event bus lock inside
// mu_.
void fsImpl::emitAll(const std::vector<Event>& events) {
  for (const Event& event : events) events_.emit(event);
}

// Places entry at path for Mount and Rename. With overwrite, an existing entry can be replaced if
// the caller may write both it and its parent. With moveFrom, the source is removed in the same
// step. Every check runs before the table changes, and events are collected for the caller to
// emit.
Status fsImpl::placeLocked(const std::string& path, MountEntry entry, const CallerIdentity& caller,
                           const PlaceOptions& options, std::vector<Event>& events) {
  if (isProtectedLocked(path)) return changeError(Errno::Access, OpWrite, path);
  if (isReservedPath(path) || hasParameterSegment(path)) {
    return changeError(Errno::Invalid, OpStat, path);
  }
  const MountEntry* existing = router_.at(path);
  if (existing != nullptr) {
    // Without overwrite, an occupied path fails with Exists before any permission check.
    if (!options.overwrite) return changeError(Errno::Exists, OpStat, path);
    if (!canAccessNamespace(caller, *existing) ||
        !canAccess(caller, existing->UID, existing->GID, existing->Mode, OpWrite)) {
      return changeError(Errno::Access, OpWrite, path);
    }
    if (auto ok = checkParentWriteLocked(path, caller, OpWrite); !ok) return ok;
  } else if (auto ok = checkCreateLocked(path, caller, Errno::Exists); !ok) {
    return ok;
  }
  // requireParent adds the stricter existence tests that CheckAccess applies for
  // CreateInDirectory.
  if (options.requireParent) {
    // A directory implied by nodes below it exists too, as far as a client
    // that asks for an existing parent can tell.
    if (existing == nullptr && router_.node(path)) return changeError(Errno::Exists, OpStat, path);
    if (auto ok = checkParentIsDirLocked(path); !ok) return ok;
  }

  const std::string& source = options.moveFrom;
  const MountEntry* moved = nullptr;
  if (!source.empty()) {
    // Into itself or below itself: the destination would go with the source.
    if (isUnder(path, source)) return changeError(Errno::Invalid, OpStat, path);
    // The source must pass the same protection, namespace and parent-write checks as an unmount.
    if (auto ok = checkRemoveLocked(source, caller); !ok) return ok;
    moved = router_.at(source);
  }

  // Counts what the change gives back for prepareEntryLocked. For example, replacing a 100-byte
  // blob while moving a 40-byte one frees 140 bytes and 2 mounts.
  int64_t freedBytes = 0;
  size_t freedMounts = 0;
  for (const MountEntry* gone : {existing, moved}) {
    if (gone == nullptr) continue;
    freedBytes += static_cast<int64_t>(gone->BlobData.size());
    ++freedMounts;
  }
  if (auto ok = prepareEntryLocked(path, entry, freedBytes, freedMounts); !ok) return ok;

  // Everything is checked: take the old nodes out, put the new one in, and
  // put the old ones back should the router refuse it.
  std::shared_ptr<const MountEntry> replaced, movedOut;
  // Both removals happen before addLocked, so the new entry never collides with either old one.
  if (existing != nullptr) replaced = removeLocked(path).value_or(nullptr);
  if (moved != nullptr) movedOut = removeLocked(source).value_or(nullptr);
  if (auto added = addLocked(entry); !added) {
    // Their places are free again, so putting them back cannot fail.
    if (replaced) (void)addLocked(*replaced);
    if (movedOut) (void)addLocked(*movedOut);
    return fail(added.error());
  }
  if (replaced) {
    // Only the replaced entry loses its lock state, stream and skill files. A failure here is only
    // logged, because the table has already changed.
    if (auto forgot = forgetRemovedLocked(path, *replaced); !forgot) {
      defaultLogger()->warn("remove skill files", {{"path", path}, {"err", forgot.error()}});
    }
    events.push_back(Event{path, EventRemove});
  }
  // A moved node keeps its lock state and stream where they are filed.
  if (movedOut) events.push_back(Event{source, EventRemove});
  // Remove events come first, so a listener sees the old node go before the new one appears.
  events.push_back(Event{path, EventCreate});
  return {};
}

// Normalizes the target and any move source, validates the entry, then places it under the
// exclusive lock. Because the lambda is the single exit, every outcome reaches span.finish and is
// audited exactly once.
Status fsImpl::Mount(std::string_view pathView, MountEntry entry, const CallerIdentity& caller,
                     const PlaceOptions& options) {
  std::string path(pathView);
  auditSpan span = audit("mount", path, caller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(path); !ok) return ok;
    if (!options.moveFrom.empty()) {
      if (auto ok = normalizePath(options.moveFrom); !ok) return ok;
    }
    if (!entry.Validate()) return changeError(Errno::Invalid, OpStat, path);
    std::unique_lock lock(mu_);
    std::vector<Event> events;
    if (auto ok = placeLocked(path, std::move(entry), caller, options, events); !ok) return ok;
    emitAll(events);
    return {};
  }();
  span.finish(result);
  return result;
}

// With subtree, deletes every path below as well as the entry itself. Without it, deletes only the
// entry. A path with nothing stored but entries below can therefore only be removed with subtree,
// and a path with neither gives NoEntry. Namespace is checked on the top entry only.
Status fsImpl::removeTreeLocked(const std::string& path, const CallerIdentity& caller,
                                const RemoveOptions& options, std::vector<Event>& events) {
  if (isProtectedLocked(path)) return changeError(Errno::Access, OpWrite, path);
  const MountEntry* entry = router_.at(path);
  std::vector<std::string> doomed;
  // The paths below are listed first and the path itself is added last, so children are removed
  // and reported before their top.
  if (options.subtree) doomed = router_.pathsBelow(path);
  if (entry != nullptr) {
    if (!canAccessNamespace(caller, *entry)) return changeError(Errno::NoEntry, OpStat, path);
    doomed.push_back(path);
  }
  if (doomed.empty()) return changeError(Errno::NoEntry, OpStat, path);
  if (auto ok = checkParentWriteLocked(path, caller, OpWrite); !ok) return ok;

  for (const std::string& gonePath : doomed) {
    auto removed = removeLocked(gonePath);
    if (!removed) continue;  // listed under this same lock: always there
    if (auto forgot = forgetRemovedLocked(gonePath, **removed); !forgot) {
      defaultLogger()->warn("remove skill files", {{"path", gonePath}, {"err", forgot.error()}});
    }
    events.push_back(Event{gonePath, EventRemove});
  }
  return {};
}

// Same shape as Mount: normalize, take the exclusive lock, remove, then emit the collected events
// and audit the result.
Status fsImpl::Unmount(std::string_view pathView, const CallerIdentity& caller,
                       const RemoveOptions& options) {
  std::string path(pathView);
  auditSpan span = audit("unmount", path, caller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(path); !ok) return ok;
    std::unique_lock lock(mu_);
    std::vector<Event> events;
    if (auto ok = removeTreeLocked(path, caller, options, events); !ok) return ok;
    emitAll(events);
    return {};
  }();
  span.finish(result);
  return result;
}

// Copies the source entry and places the copy at the new path with moveFrom set, so placeLocked
// removes the source within the same locked step. A missing source fails with NoEntry before any
// permission check.
Status fsImpl::Rename(std::string_view oldView, std::string_view newView,
                      const CallerIdentity& caller, bool overwrite) {
  std::string oldPath(oldView), newPath(newView);
  auditSpan span = audit("rename", oldPath + "->" + newPath, caller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(oldPath); !ok) return ok;
    if (auto ok = normalizePath(newPath); !ok) return ok;
    std::unique_lock lock(mu_);
    const MountEntry* source = router_.at(oldPath);
    if (source == nullptr) return changeError(Errno::NoEntry, OpStat, oldPath);
    MountEntry moved = *source;
    std::vector<Event> events;
    // Fills overwrite and moveFrom from the arguments; requireParent keeps its default.
    PlaceOptions options{overwrite, oldPath};
    if (auto ok = placeLocked(newPath, std::move(moved), caller, options, events); !ok) return ok;
    emitAll(events);
    return {};
  }();
  span.finish(result);
  return result;
}

}  // namespace orvane::core
