// Construction, paths and the mount table as the configuration changes it.
#include "core/filesystem.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"
#include "core/serial.hpp"

namespace orvane::core {

namespace {

// Every refusal in this file is reported with OpStat, whatever the operation.
std::unexpected<Error> statError(Errno code, std::string_view path) {
  return fail(posix(code, OpStat, path));
}

// The identity recorded in audit spans for the unchecked configuration changes.
const CallerIdentity kSystemCaller{};

}  // namespace

std::shared_ptr<FileSystem> NewFS(const GlobalConfig& cfg) {
  if (auto valid = cfg.Validate(); !valid) {
    std::fprintf(stderr, "invalid GlobalConfig: %s\n", valid.error().message().c_str());
    std::abort();
  }
  return std::make_shared<fsImpl>(fsImpl::token{}, cfg.withDefaults());
}

fsImpl::fsImpl(token, GlobalConfig cfg)
    : cfg_(std::move(cfg)),
      skills_(cfg_.SkillsRoot),
      metrics_(&events_, [this] { return now(); }),
      lifetime_(withCancel(Context::background())) {}

fsImpl::~fsImpl() {
  // Cancelled before joining, so that tasks watching the lifetime context can see it end before
  // joinAll waits for them.
  lifetime_.cancel();
  tasks_.joinAll();
}

void fsImpl::setClock(ClockFunc clock) {
  clock_ = std::move(clock);
}

// Checks without rewriting the path. It must start with '/' and must not end with one unless it is
// "/". Each segment between slashes must be non-empty and neither "." nor "..", so "/a//b" and
// "/a/./b" fail with Invalid.
Status normalizePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return statError(Errno::Invalid, path);
  if (path.size() == 1) return {};
  if (path.back() == '/') return statError(Errno::Invalid, path);
  for (size_t pos = 1;;) {
    size_t slash = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment.empty() || segment == "." || segment == "..") {
      return statError(Errno::Invalid, path);
    }
    if (slash == std::string_view::npos) return {};
    pos = slash + 1;
  }
}

bool isReservedPath(std::string_view path) {
  for (std::string_view reserved : reservedPaths) {
    if (path == reserved) return true;
    // A reserved prefix matches only at a segment boundary: "/sys/x" is reserved, while "/system"
    // is not.
    if (path.size() > reserved.size() && path.starts_with(reserved) &&
        path[reserved.size()] == '/') {
      return true;
    }
  }
  return false;
}

int64_t fsImpl::blobBytes() const {
  std::shared_lock lock(mu_);
  return blobBytes_;
}

// The caller holds mu_ exclusively. blobBytes_ follows the stored entry's BlobData whatever its
// kind, so removeLocked subtracts exactly what was added.
Result<std::shared_ptr<const MountEntry>> fsImpl::addLocked(const MountEntry& entry) {
  auto stored = router_.add(entry);
  if (!stored) return stored;
  blobBytes_ += static_cast<int64_t>((*stored)->BlobData.size());
  return stored;
}

Result<std::shared_ptr<const MountEntry>> fsImpl::removeLocked(std::string_view path) {
  auto removed = router_.remove(path);
  if (!removed) return removed;
  blobBytes_ -= static_cast<int64_t>((*removed)->BlobData.size());
  return removed;
}

Status fsImpl::prepareEntryLocked(const std::string& path, MountEntry& entry,
                                  int64_t freedBlobBytes, size_t freedMounts) const {
  // A MaxMounts of 0 means no limit. freedMounts and freedBlobBytes count what a replacement
  // releases: with MaxMounts 10, 10 mounts and one freed, 9 < 10 passes.
  if (cfg_.MaxMounts > 0 && router_.count() - freedMounts >= static_cast<size_t>(cfg_.MaxMounts)) {
    return statError(Errno::NoSpace, path);
  }
  const auto size = static_cast<int64_t>(entry.BlobData.size());
  // The per-blob cap applies to blob entries only; the total below counts the BlobData of any
  // kind.
  if (entry.Kind == KindBlob && size > cfg_.MaxBlobSize) return statError(Errno::NoSpace, path);
  if (blobBytes_ - freedBlobBytes + size > cfg_.MaxTotalBlobBytes) {
    return statError(Errno::NoSpace, path);
  }
  if (!entry.Ops.empty() && providers_.empty()) return statError(Errno::Invalid, path);

  entry.Path = path;
  // A zero Mode, UID or GID is taken as unset, so these fields cannot be given the value zero
  // through here.
  if (entry.Mode == 0) entry.Mode = 0444;
  if (entry.UID == 0) entry.UID = cfg_.DefaultUID;
  if (entry.GID == 0) entry.GID = cfg_.DefaultGID;
  entry.serial = entry.Serial ? std::make_shared<serialQueue>() : nullptr;
  // Entries prepared here are never marked generated; addRootSkillFileLocked sets that flag.
  entry.generated = false;
  return checkBindingsLocked(entry, path);
}

Status fsImpl::checkBindingsLocked(const MountEntry& entry, const std::string& path) const {
  for (const auto& [op, cap] : entry.Ops) {
    // A null capability, or one naming an unregistered provider, refuses the whole entry.
    if (!cap || !providers_.contains(cap->ProviderID)) return statError(Errno::Invalid, path);
  }
  return {};
}

Status fsImpl::Mount(std::string_view pathView, MountEntry entry) {
  std::string path(pathView);
  auditSpan span = audit("mount", path, kSystemCaller);
  // The audit span wraps the whole operation and records its outcome, refusals included.
  Status result = mountChecked(path, std::move(entry));
  span.finish(result);
  return result;
}

Status fsImpl::mountChecked(const std::string& path, MountEntry entry) {
  if (auto ok = normalizePath(path); !ok) return ok;
  if (isReservedPath(path)) return statError(Errno::Invalid, path);
  // Validated as given, before defaults: an entry without a kind is refused.
  if (!entry.Validate()) return statError(Errno::Invalid, path);

  // The lock is taken only after the checks that need no table state.
  std::unique_lock lock(mu_);
  if (auto ok = prepareEntryLocked(path, entry, 0, 0); !ok) return ok;
  auto stored = addLocked(entry);
  if (!stored) return fail(stored.error());

  const auto& skill = (*stored)->Skill;
  // On either failure the entry just added is removed again, which also restores blobBytes_.
  if (skill && skill->Enabled) {
    if (auto generated = skills_.Generate(*skill); !generated) {
      (void)removeLocked(path);  // the entry just added: its removal cannot fail
      return generated;
    }
    if (auto exposed = MountSkillAtRoot(*skill); !exposed) {
      (void)removeLocked(path);
      return exposed;
    }
  }
  // Emitted with mu_ still held exclusively, so subscribers run under the table lock.
  events_.emit(Event{path, EventCreate});
  return {};
}

// Drops the path's lock state and stream, then the generated skill if the removed entry had an
// enabled one.
Status fsImpl::forgetRemovedLocked(const std::string& path, const MountEntry& removed) {
  locks_.purge(path);
  streams_.remove(path);
  if (removed.Skill && removed.Skill->Enabled) return skills_.Remove(removed.Skill->Name);
  return {};
}

Status fsImpl::Unmount(std::string_view pathView) {
  std::string path(pathView);
  auditSpan span = audit("unmount", path, kSystemCaller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(path); !ok) return ok;
    std::unique_lock lock(mu_);
    auto removed = removeLocked(path);
    if (!removed) return fail(removed.error());
    const auto& skill = (*removed)->Skill;
    if (skill && skill->Enabled) {
      // The entry stays removed; its lock state and stream stay filed.
      if (auto gone = skills_.Remove(skill->Name); !gone) return gone;
    }
    // Only once the skill is gone are the locks and the stream dropped and the removal announced.
    locks_.purge(path);
    streams_.remove(path);
    events_.emit(Event{path, EventRemove});
    return {};
  }();
  span.finish(result);
  return result;
}

Status fsImpl::Rename(std::string_view oldView, std::string_view newView) {
  std::string oldPath(oldView), newPath(newView);
  auditSpan span = audit("rename", oldPath + "->" + newPath, kSystemCaller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(oldPath); !ok) return ok;
    if (auto ok = normalizePath(newPath); !ok) return ok;
    std::unique_lock lock(mu_);
    auto removed = removeLocked(oldPath);
    if (!removed) return fail(removed.error());
    // Copied out of the removed shared entry, since stored entries are const.
    MountEntry moved = **removed;
    moved.Path = newPath;
    // If the new path cannot take the entry, it is re-added at the old path and the failed add's
    // error is returned.
    if (auto added = addLocked(moved); !added) {
      moved.Path = oldPath;
      (void)addLocked(moved);  // back where it was, with a new ID
      return fail(added.error());
    }
    // Events go out only on success: a removal at the old path, then a creation at the new one.
    events_.emit(Event{oldPath, EventRemove});
    events_.emit(Event{newPath, EventCreate});
    return {};
  }();
  span.finish(result);
  return result;
}

Status fsImpl::MountSkillAtRoot(const SkillConfig& skill) {
  // Runs under the caller's lock. SKILL.md is placed first, and AGENTS.md only when the skill has
  // an AgentsTemplate.
  if (!skill.ExposeAtRoot) return {};
  auto skillFile = skills_.ReadSkillFile(skill.Name);
  if (!skillFile) return fail(skillFile.error());
  if (auto ok = addRootSkillFileLocked("/SKILL.md", std::move(*skillFile)); !ok) return ok;
  if (skill.AgentsTemplate.empty()) return {};
  auto agentsFile = skills_.ReadAgentsFile(skill.Name);
  if (!agentsFile) return fail(agentsFile.error());
  return addRootSkillFileLocked("/AGENTS.md", std::move(*agentsFile));
}

Status fsImpl::addRootSkillFileLocked(const char* path, Bytes content) {
  MountEntry entry;
  entry.Path = path;
  entry.Kind = KindBlob;
  entry.Mode = 0444;
  entry.UID = cfg_.DefaultUID;
  entry.GID = cfg_.DefaultGID;
  entry.BlobData = std::move(content);
  // generated marks these root files. They skip prepareEntryLocked, so the mount and size limits
  // are not applied to them, though blobBytes_ still counts them.
  entry.generated = true;
  if (auto added = addLocked(entry); !added) return fail(added.error());
  events_.emit(Event{path, EventCreate});
  return {};
}

Status fsImpl::UnmountSkillAtRoot() {
  (void)removeLocked("/AGENTS.md");  // absent when the skill has no agents file
  // Only a failure to remove SKILL.md is reported.
  auto removed = removeLocked("/SKILL.md");
  if (!removed) return fail(removed.error());
  return {};
}

Result<Resolved> fsImpl::Resolve(std::string_view path) const {
  // Lookups take the table lock shared, so they run alongside each other but wait for mounts,
  // unmounts and renames.
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  return Resolved{match->mount(), match->params.ToMap()};
}

Result<ResolvedParams> fsImpl::ResolveParams(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  // The ParamSet is kept as matched; its values refer into `path`, so the caller's string must
  // outlive the result.
  return ResolvedParams{match->mount(), match->params};
}

}  // namespace orvane::core
