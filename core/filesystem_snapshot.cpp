/*
 * Captures, restores and diffs the mount table. Snapshot copies the router's entries under a
 * shared lock and Restore replaces them wholesale. DiffSnapshots compares two entry lists by path,
 * and ApplyDiff applies that result under the exclusive lock, undoing each completed step if a
 * later one fails and emitting change events only on success.
 */
#include <fmt/format.h>

#include <unordered_map>

#include "core/filesystem_impl.hpp"
#include "core/log.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

std::vector<MountEntry> fsImpl::Snapshot() const {
  std::shared_lock lock(mu_);
  return router_.snapshot();
}

Status fsImpl::Restore(const std::vector<MountEntry>& entries) {
  std::unique_lock lock(mu_);
  // Children first, so that every path listed is still there when removed.
  std::vector<MountEntry> stored = router_.snapshot();
  // Removal errors are ignored; removals and additions both happen under the one exclusive lock.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) (void)removeLocked(it->Path);
  for (const MountEntry& entry : entries) {
    // The first entry that fails to add ends the restore with its error; entries added before it
    // stay in place.
    if (auto added = addLocked(entry); !added) return fail(added.error());
  }
  return {};
}

namespace {

// Prefixes the error with the step and path, for example "unmount /a".
std::unexpected<Error> stepError(std::string_view step, std::string_view path, const Error& err) {
  return fail(Error::wrap(fmt::format("{} {}", step, path), err));
}

}  // namespace

Status fsImpl::ApplyDiff(const SnapshotDiff& diff) {
  // Modified entries come before added ones, the same order in which they are applied below.
  std::vector<MountEntry> incoming;
  for (const MountEntryChange& change : diff.Modified) incoming.push_back(change.New);
  for (const MountEntry& added : diff.Added) incoming.push_back(added);
  std::vector<std::string> outgoing;
  for (const MountEntry& removed : diff.Removed) outgoing.push_back(removed.Path);

  // Every new entry passes the checks of Mount before the table is touched.
  for (const MountEntry& entry : incoming) {
    if (auto ok = normalizePath(entry.Path); !ok) return stepError("mount", entry.Path, ok.error());
    if (isReservedPath(entry.Path) || !entry.Validate()) {
      return stepError("mount", entry.Path, posix(Errno::Invalid, OpStat, entry.Path));
    }
    if (entry.Skill && entry.Skill->Enabled) {
      if (auto ok = skills_.Generate(*entry.Skill); !ok) {
        return stepError("mount", entry.Path, ok.error());
      }
    }
  }

  std::unique_lock lock(mu_);
  // Each step done, with what undoes it: a path added, or an entry removed.
  struct step {
    // Path of the mount this step added; empty when the step was a removal.
    std::string added;
    // The entry this step removed, kept so rollback can re-add it; null for an addition.
    std::shared_ptr<const MountEntry> removed;
  };
  std::vector<step> done;
  auto rollback = [&] {
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      // Undone in reverse order, each place is as the step found it.
      if (it->removed) {
        (void)addLocked(*it->removed);
      } else {
        (void)removeLocked(it->added);
      }
    }
  };
  std::vector<Event> events;
  auto removeStep = [&](const std::string& path) -> Status {
    auto removed = removeLocked(path);
    if (!removed) return stepError("unmount", path, removed.error());
    // The removed entry is kept rather than forgotten here so rollback can restore it; its skill
    // files are dropped only once the whole diff succeeds.
    done.push_back(step{"", *removed});
    events.push_back(Event{path, EventRemove});
    return {};
  };
  auto addStep = [&](MountEntry entry) -> Status {
    const std::string path = entry.Path;
    if (auto ok = prepareEntryLocked(path, entry, 0, 0); !ok) {
      return stepError("mount", path, ok.error());
    }
    auto added = addLocked(entry);
    if (!added) return stepError("mount", path, added.error());
    done.push_back(step{path, nullptr});
    events.push_back(Event{path, EventCreate});
    return {};
  };

  // Order of steps: removals, then each modification as remove-then-add at the same path, then
  // additions, then root skill mounts for enabled skills; the first failure stops the sequence.
  Status result = [&]() -> Status {
    for (const std::string& path : outgoing) {
      if (auto ok = removeStep(path); !ok) return ok;
    }
    for (const MountEntryChange& change : diff.Modified) {
      if (auto ok = removeStep(change.Path); !ok) return ok;
      if (auto ok = addStep(change.New); !ok) return ok;
    }
    for (const MountEntry& added : diff.Added) {
      if (auto ok = addStep(added); !ok) return ok;
    }
    for (const MountEntry& entry : incoming) {
      if (!entry.Skill || !entry.Skill->Enabled) continue;
      // A skill-mount failure rolls back the table steps recorded in `done`.
      if (auto ok = MountSkillAtRoot(*entry.Skill); !ok) {
        return stepError("mount", entry.Path, ok.error());
      }
    }
    return {};
  }();
  if (!result) {
    rollback();
    return result;
  }
  // Removed entries are forgotten only after success; a failure here is logged and does not fail
  // the diff.
  for (const step& s : done) {
    if (!s.removed) continue;
    if (auto forgot = forgetRemovedLocked(s.removed->Path, *s.removed); !forgot) {
      defaultLogger()->warn("remove skill files",
                            {{"path", s.removed->Path}, {"err", forgot.error()}});
    }
  }
  // Events are emitted after the table is final, in the order the steps ran, with the lock still
  // held.
  emitAll(events);
  return {};
}

// Path is not compared, since entries are matched by path; of a stream only capacity and mode
// count, and of a skill only name and enabled.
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

// Paths only in the new list are Added, in that list's order; paths in both whose entries differ
// are Modified; paths only in the old list are Removed. For example, old {/a, /b} and new {/b
// changed, /c} give Added {/c}, Modified {/b}, Removed {/a}.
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
  // A path listed twice in the new list is visited once per occurrence, so it can appear twice in
  // Added or Modified.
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
