#include "core/filesystem.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/posix_error.hpp"
#include "core/serial.hpp"

namespace orvane::core {

namespace {

std::unexpected<Error> statError(Errno code, std::string_view path) {
  return fail(posix(code, OpStat, path));
}

const CallerIdentity kSystemCaller{};

}  // namespace

std::shared_ptr<FileSystem> NewFS(const GlobalConfig& cfg) {
  if (auto valid = cfg.Validate(); !valid) {
    std::fprintf(stderr, "invalid GlobalConfig: %s\n", valid.error().message().c_str());
    std::abort();
  }
  return std::make_shared<FileSystem>(FileSystem::token{}, cfg.withDefaults());
}

FileSystem::FileSystem(token, GlobalConfig cfg)
    : cfg_(std::move(cfg)),
      skills_(cfg_.SkillsRoot),
      metrics_(&events_, [this] { return now(); }),
      lifetime_(withCancel(Context::background())) {}

FileSystem::~FileSystem() {
  lifetime_.cancel();
  tasks_.joinAll();
}

void FileSystem::setClock(ClockFunc clock) {
  clock_ = std::move(clock);
}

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
    if (path.size() > reserved.size() && path.starts_with(reserved) &&
        path[reserved.size()] == '/') {
      return true;
    }
  }
  return false;
}

Status FileSystem::Mount(std::string_view pathView, MountEntry entry) {
  std::string path(pathView);
  auditSpan span = audit("mount", path, kSystemCaller);
  Status result = mountLocked(path, std::move(entry));
  span.finish(result);
  return result;
}

Status FileSystem::mountLocked(const std::string& path, MountEntry entry) {
  if (auto ok = normalizePath(path); !ok) return ok;
  if (isReservedPath(path)) return statError(Errno::Invalid, path);
  // Validated as given, before defaults: an entry without a kind is refused.
  if (!entry.Validate()) return statError(Errno::Invalid, path);

  std::unique_lock lock(mu_);
  if (cfg_.MaxMounts > 0 && router_.count() >= static_cast<size_t>(cfg_.MaxMounts)) {
    return statError(Errno::NoSpace, path);
  }
  if (entry.Kind == KindBlob && static_cast<int64_t>(entry.BlobData.size()) > cfg_.MaxBlobSize) {
    return statError(Errno::NoSpace, path);
  }
  if (!entry.Ops.empty() && providers_.empty()) return statError(Errno::Invalid, path);

  entry.Path = path;
  if (entry.Mode == 0) entry.Mode = 0444;
  if (entry.UID == 0) entry.UID = cfg_.DefaultUID;
  if (entry.GID == 0) entry.GID = cfg_.DefaultGID;
  entry.serial = entry.Serial ? std::make_shared<serialQueue>() : nullptr;
  if (auto ok = checkBindings(entry, path); !ok) return ok;

  auto stored = router_.add(entry);
  if (!stored) return fail(stored.error());

  const auto& skill = (*stored)->Skill;
  if (skill && skill->Enabled) {
    if (auto generated = skills_.Generate(*skill); !generated) {
      (void)router_.remove(path);
      return generated;
    }
    if (auto exposed = MountSkillAtRoot(*skill); !exposed) {
      (void)router_.remove(path);
      return exposed;
    }
  }
  events_.emit(Event{path, EventCreate});
  return {};
}

Status FileSystem::checkBindings(const MountEntry& entry, const std::string& path) const {
  for (const auto& [op, cap] : entry.Ops) {
    if (!cap || !providers_.contains(cap->ProviderID)) return statError(Errno::Invalid, path);
  }
  return {};
}

Status FileSystem::Unmount(std::string_view pathView) {
  std::string path(pathView);
  auditSpan span = audit("unmount", path, kSystemCaller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(path); !ok) return ok;
    std::unique_lock lock(mu_);
    auto removed = router_.remove(path);
    if (!removed) return fail(removed.error());
    const auto& skill = (*removed)->Skill;
    if (skill && skill->Enabled) {
      if (auto gone = skills_.Remove(skill->Name); !gone) return gone;
    }
    locks_.purge(path);
    streams_.remove(path);
    events_.emit(Event{path, EventRemove});
    return {};
  }();
  span.finish(result);
  return result;
}

Status FileSystem::Rename(std::string_view oldView, std::string_view newView) {
  std::string oldPath(oldView), newPath(newView);
  auditSpan span = audit("rename", oldPath + "->" + newPath, kSystemCaller);
  Status result = [&]() -> Status {
    if (auto ok = normalizePath(oldPath); !ok) return ok;
    if (auto ok = normalizePath(newPath); !ok) return ok;
    std::unique_lock lock(mu_);
    auto removed = router_.remove(oldPath);
    if (!removed) return fail(removed.error());
    MountEntry moved = **removed;
    moved.Path = newPath;
    if (auto added = router_.add(moved); !added) {
      moved.Path = oldPath;
      (void)router_.add(moved);
      return fail(added.error());
    }
    events_.emit(Event{oldPath, EventRemove});
    events_.emit(Event{newPath, EventCreate});
    return {};
  }();
  span.finish(result);
  return result;
}

Status FileSystem::MountSkillAtRoot(const SkillConfig& skill) {
  if (!skill.ExposeAtRoot) return {};
  auto skillFile = skills_.ReadSkillFile(skill.Name);
  if (!skillFile) return fail(skillFile.error());
  if (auto ok = addRootSkillFile("/SKILL.md", std::move(*skillFile)); !ok) return ok;
  if (skill.AgentsTemplate.empty()) return {};
  auto agentsFile = skills_.ReadAgentsFile(skill.Name);
  if (!agentsFile) return fail(agentsFile.error());
  return addRootSkillFile("/AGENTS.md", std::move(*agentsFile));
}

Status FileSystem::addRootSkillFile(const char* path, Bytes content) {
  MountEntry entry;
  entry.Path = path;
  entry.Kind = KindBlob;
  entry.Mode = 0444;
  entry.UID = cfg_.DefaultUID;
  entry.GID = cfg_.DefaultGID;
  entry.BlobData = std::move(content);
  if (auto added = router_.add(entry); !added) return fail(added.error());
  events_.emit(Event{path, EventCreate});
  return {};
}

Status FileSystem::UnmountSkillAtRoot() {
  (void)router_.remove("/AGENTS.md");
  auto removed = router_.remove("/SKILL.md");
  if (!removed) return fail(removed.error());
  return {};
}

Result<Resolved> FileSystem::Resolve(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  return Resolved{match->mount(), match->params.ToMap()};
}

Result<ResolvedParams> FileSystem::ResolveParams(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  return ResolvedParams{match->mount(), match->params};
}

}  // namespace orvane::core
