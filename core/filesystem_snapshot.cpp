#include <unordered_map>

#include "core/filesystem.hpp"

namespace orvane::core {

std::vector<MountEntry> FileSystem::Snapshot() const {
  std::shared_lock lock(mu_);
  return router_.snapshot();
}

Status FileSystem::Restore(const std::vector<MountEntry>& entries) {
  std::unique_lock lock(mu_);
  for (const MountEntry& stored : router_.snapshot()) (void)router_.remove(stored.Path);
  for (const MountEntry& entry : entries) {
    if (auto added = router_.add(entry); !added) return fail(added.error());
  }
  return {};
}

bool mountEntryEqual(const MountEntry& a, const MountEntry& b) {
  const bool sameStream =
      a.Stream.has_value() == b.Stream.has_value() &&
      (!a.Stream || (a.Stream->Capacity == b.Stream->Capacity && a.Stream->Mode == b.Stream->Mode));
  const bool sameSkill =
      a.Skill.has_value() == b.Skill.has_value() &&
      (!a.Skill || (a.Skill->Name == b.Skill->Name && a.Skill->Enabled == b.Skill->Enabled));
  return a.Kind == b.Kind && a.Mode == b.Mode && a.UID == b.UID && a.GID == b.GID &&
         a.LinkPath == b.LinkPath && a.Visibility == b.Visibility && a.BlobData == b.BlobData &&
         sameStream && sameSkill;
}

SnapshotDiff DiffSnapshots(const std::vector<MountEntry>& oldEntries,
                           const std::vector<MountEntry>& newEntries) {
  // A path listed twice is indexed by its later entry.
  auto index = [](const std::vector<MountEntry>& entries) {
    std::unordered_map<std::string_view, const MountEntry*> byPath;
    for (const MountEntry& e : entries) byPath[e.Path] = &e;
    return byPath;
  };
  const auto oldByPath = index(oldEntries);
  const auto newByPath = index(newEntries);

  SnapshotDiff diff;
  for (const MountEntry& entry : newEntries) {
    auto old = oldByPath.find(entry.Path);
    if (old == oldByPath.end()) {
      diff.Added.push_back(entry);
    } else if (!mountEntryEqual(*old->second, entry)) {
      diff.Modified.push_back(MountEntryChange{entry.Path, *old->second, entry});
    }
  }
  for (const MountEntry& entry : oldEntries) {
    if (!newByPath.contains(entry.Path)) diff.Removed.push_back(entry);
  }
  return diff;
}

}  // namespace orvane::core
