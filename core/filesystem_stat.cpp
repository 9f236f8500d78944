/*
 * Answers stat and directory listings, including synthetic nodes that no mount backs: /sys with
 * its metrics blob, /skills with one directory per known skill, and each skill's SKILL.md. Other
 * paths go through the router under the shared lock, where namespace checks hide mounts of other
 * namespaces and permission bits decide whether ReaddirPlus attaches content. Dynamic directories
 * ask their provider for names as JSON, which is parsed here and merged with the routed children.
 * Stat and Readdir wrap the real work in an audit span and a metric record.
 */
#include <algorithm>
#include <boost/json.hpp>
#include <map>

#include "core/filesystem_impl.hpp"
#include "core/permissions.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

constexpr std::string_view kSkillsPrefix = "/skills/";
constexpr std::string_view kSkillFileSuffix = "/SKILL.md";

// Joins without doubling the slash at the root: ("/", "a") gives "/a", and ("/x", "a") gives
// "/x/a".
std::string childPath(std::string_view parent, std::string_view name) {
  std::string out(parent == "/" ? "" : parent);
  out.append("/").append(name);
  return out;
}

// The one error returned for every malformed dynamic listing, whatever is wrong with the JSON.
const char kDynamicFormatError[] =
    "dynamic directory entries must be a JSON array of names or {\"entries\": "
    "[{\"name\":\"...\"}]}";

// The member of `object` named `key`, matched exactly first, then ignoring case.
const boost::json::value* memberOf(const boost::json::object& object, std::string_view key) {
  // Folding is byte by byte with std::tolower, so multibyte characters compare as raw bytes; when
  // several members match ignoring case, the first in object order wins.
  if (auto it = object.find(key); it != object.end()) return &it->value();
  for (const auto& member : object) {
    std::string_view name = member.key();
    if (name.size() == key.size() &&
        std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return &member.value();
    }
  }
  return nullptr;
}

// Returns 0 for an empty string, any digit outside 0-7, or a value above UINT32_MAX, so malformed
// input looks the same as "0"; "755" gives 7*64 + 5*8 + 5 = 493.
uint32_t parseOctalMode(std::string_view text) {
  if (text.empty()) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return 0;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

// Yields the name only for a path one level below /skills, such as "/skills/foo" giving "foo";
// deeper paths yield nullopt, and the name must also pass isValidSkillName.
std::optional<std::string> skillDirPath(std::string_view path) {
  if (!path.starts_with(kSkillsPrefix)) return std::nullopt;
  std::string_view name = path.substr(kSkillsPrefix.size());
  if (name.find('/') != std::string_view::npos || !isValidSkillName(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> skillFilePath(std::string_view path) {
  if (!path.starts_with(kSkillsPrefix) || !path.ends_with(kSkillFileSuffix)) return std::nullopt;
  // Rejects paths where prefix and suffix overlap, such as "/skills/SKILL.md", whose name would
  // have negative length.
  if (path.size() < kSkillsPrefix.size() + kSkillFileSuffix.size()) return std::nullopt;
  std::string_view name = path.substr(kSkillsPrefix.size(),
                                      path.size() - kSkillsPrefix.size() - kSkillFileSuffix.size());
  if (!isValidSkillName(name)) return std::nullopt;
  return std::string(name);
}

std::vector<DirEntry> mergeDirEntries(const std::vector<DirEntry>& first,
                                      const std::vector<DirEntry>& second) {
  // Names from `first` win over `second`, and within `first` a later duplicate replaces an earlier
  // one; the result is sorted by name. For example, first {b, a} and second {a', c} give {a, b,
  // c}, with a from `first`.
  std::map<std::string, DirEntry> byName;
  for (const DirEntry& e : first) byName.insert_or_assign(e.Name, e);
  for (const DirEntry& e : second) byName.try_emplace(e.Name, e);
  std::vector<DirEntry> merged;
  merged.reserve(byName.size());
  for (auto& [name, entry] : byName) merged.push_back(std::move(entry));
  return merged;
}

// Accepts JSON null as an empty listing, an array of strings as names with empty kind and zero
// mode, or an object whose "entries" member (any letter case) is an array of objects with optional
// name, kind and mode; any other shape fails.
Result<std::vector<DirEntry>> parseDynamicEntries(std::string_view data) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(data, ec);
  if (ec) return fail(kDynamicFormatError);
  std::vector<DirEntry> entries;
  if (doc.is_null()) return entries;
  if (doc.is_array()) {
    for (const auto& element : doc.get_array()) {
      if (!element.is_string()) return fail(kDynamicFormatError);
      entries.push_back(DirEntry{std::string(element.get_string()), "", 0});
    }
    return entries;
  }
  if (!doc.is_object()) return fail(kDynamicFormatError);
  const boost::json::value* list = memberOf(doc.get_object(), "entries");
  if (list == nullptr || !list->is_array()) return fail(kDynamicFormatError);
  for (const auto& element : list->get_array()) {
    if (!element.is_object()) return fail(kDynamicFormatError);
    const auto& object = element.get_object();
    const auto* name = memberOf(object, "name");
    const auto* kind = memberOf(object, "kind");
    const auto* mode = memberOf(object, "mode");
    // Absent and null members are treated alike and leave the field at its default, but any other
    // non-string type, such as a numeric mode, is an error.
    if ((name && !name->is_string() && !name->is_null()) ||
        (kind && !kind->is_string() && !kind->is_null()) ||
        (mode && !mode->is_string() && !mode->is_null())) {
      return fail(kDynamicFormatError);
    }
    DirEntry entry;
    if (name && name->is_string()) entry.Name = name->get_string();
    if (kind && kind->is_string()) entry.Kind = kind->get_string();
    // Mode comes as an octal string such as "0644"; a malformed one becomes 0 rather than an
    // error.
    if (mode && mode->is_string()) entry.Mode = parseOctalMode(mode->get_string());
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<Stat> fsImpl::Stat(std::string_view path, const CallerIdentity& caller) {
  // The span opens before the timer starts and finishes after the metric is recorded, so the
  // audited duration also covers the metric call.
  auditSpan span = audit(std::string(OpStat), std::string(path), caller);
  auto start = metrics_.now();
  Result<core::Stat> result = statNode(path, caller);
  metrics_.record(OpStat, start, result);
  span.finish(result);
  return result;
}

Result<Stat> fsImpl::statNode(std::string_view path, const CallerIdentity& caller) {
  auto synthetic = [&](std::string_view kind, uint32_t mode, int64_t size) {
    return core::Stat{std::string(path), NodeKind(kind),  mode,
                      cfg_.DefaultUID,   cfg_.DefaultGID, size};
  };
  // Synthetic nodes are answered before any lock or namespace check, so every caller sees them,
  // owned by the configured default UID and GID.
  if (path == "/sys") return synthetic(KindDir, 0555, 0);
  if (path == "/sys/metrics") {
    // The size comes from a full metrics render, recomputed on every stat.
    return synthetic(KindBlob, 0444, static_cast<int64_t>(Prometheus().size()));
  }
  if (path == "/skills") return synthetic(KindDir, 0555, 0);
  // A path naming a skill that does not exist falls through to the router.
  if (auto name = skillDirPath(path); name && skills_.Exists(*name)) {
    return synthetic(KindDir, 0555, 0);
  }
  if (auto name = skillFilePath(path)) {
    auto content = skills_.ReadSkillFile(*name);
    if (!content) {
      // POSIX errors from the skill store pass through unchanged; any other error becomes NoEntry
      // wrapping the cause, and the router is not consulted.
      if (isPosix(content.error())) return fail(content.error());
      return fail(posix(Errno::NoEntry, OpStat, path, content.error()));
    }
    return synthetic(KindBlob, 0444, static_cast<int64_t>(content->size()));
  }

  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  const MountEntry& mount = match->mount();
  if (!canAccessNamespace(caller, mount)) return fail(posix(Errno::NoEntry, OpStat, path));
  // A mount of an unrecognised kind is reported as invalid rather than described.
  if (!isValidKind(mount.Kind)) return fail(posix(Errno::Invalid, OpStat, path));
  return statOfLocked(path, mount);
}

// Size depends on kind: the blob's byte count, the link target's length, the stream's current size
// from the stream table, and zero for directories and every other kind.
core::Stat fsImpl::statOfLocked(std::string_view path, const MountEntry& mount) const {
  int64_t size = 0;
  if (mount.Kind == KindBlob) {
    size = static_cast<int64_t>(mount.BlobData.size());
  } else if (mount.Kind == KindLink) {
    size = static_cast<int64_t>(mount.LinkPath.size());
  } else if (mount.Kind == KindStream) {
    size = streams_.size(path);
  }
  return core::Stat{std::string(path), mount.Kind, mount.Mode, mount.UID, mount.GID, size};
}

Result<std::vector<ChildInfo>> fsImpl::ReaddirPlus(std::string_view path,
                                                   const CallerIdentity& caller) {
  auto entries = Readdir(path, caller);
  if (!entries) return fail(entries.error());
  std::vector<ChildInfo> children;
  children.reserve(entries->size());
  std::shared_lock lock(mu_);
  // The synthetic directories hold no mounts of their own to describe.
  auto dir = (path == "/sys" || path == "/skills" || skillDirPath(path))
                 ? Result<const routeNode*>(fail(posix(Errno::NoEntry, OpReaddir, path)))
                 : router_.node(path);
  // `child` reuses one buffer cut back to `base` for each entry, so "/x" plus "a" gives "/x/a",
  // and at the root "" plus "a" gives "/a".
  std::string child(path == "/" ? "" : path);
  const size_t base = child.size();
  for (DirEntry& entry : *entries) {
    ChildInfo info{std::move(entry), std::nullopt, std::nullopt};
    // Each child is looked up one step below the listed directory's route node; a child with no
    // mount of its own, hidden by namespace or of unrecognised kind keeps an empty stat and
    // content.
    const routeNode* node = dir ? router_.nextRoute(**dir, info.Entry.Name) : nullptr;
    if (node != nullptr && node->mount && canAccessNamespace(caller, *node->mount) &&
        isValidKind(node->mount->Kind)) {
      const MountEntry& mount = *node->mount;
      child.resize(base);
      child.append("/").append(info.Entry.Name);
      info.Stat = statOfLocked(child, mount);
      // Content is attached only for readable blobs and links, and a link's content is its target
      // path, not the target's data.
      const bool readable = canAccess(caller, mount.UID, mount.GID, mount.Mode, OpRead);
      if (readable && mount.Kind == KindBlob) info.Content = mount.BlobData;
      if (readable && mount.Kind == KindLink) info.Content = SharedBytes(mount.LinkPath);
    }
    children.push_back(std::move(info));
  }
  return children;
}

// Reports the matched mount's kind with no namespace or permission check; nullopt when no route
// matches.
std::optional<NodeKind> fsImpl::KindHint(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return std::nullopt;
  return match->mount().Kind;
}

Result<std::vector<DirEntry>> fsImpl::Readdir(std::string_view path, const CallerIdentity& caller) {
  auditSpan span = audit(std::string(OpReaddir), std::string(path), caller);
  auto start = metrics_.now();
  Result<std::vector<DirEntry>> result = listNode(path, caller);
  metrics_.record(OpReaddir, start, result);
  span.finish(result);
  return result;
}

Result<std::vector<DirEntry>> fsImpl::listNode(std::string_view path,
                                               const CallerIdentity& caller) {
  // The /sys listing is fixed and takes no lock.
  if (path == "/sys") return std::vector<DirEntry>{{"metrics", NodeKind(KindBlob), 0444}};
  if (path == "/skills") {
    std::vector<DirEntry> skillEntries;
    for (const SkillConfig& skill : skills_.List()) {
      skillEntries.push_back(DirEntry{skill.Name, NodeKind(KindDir), 0555});
    }
    std::shared_lock lock(mu_);
    auto routed = router_.list(path);
    // With nothing routed at /skills only the skill directories are listed; otherwise a skill
    // shadows any routed entry of the same name.
    if (!routed) return skillEntries;
    return mergeDirEntries(skillEntries, *routed);
  }
  if (auto name = skillDirPath(path); name && skills_.Exists(*name)) {
    return std::vector<DirEntry>{{"SKILL.md", NodeKind(KindBlob), 0444}};
  }

  // Held for the whole listing, a dynamic directory's provider call included.
  std::shared_lock lock(mu_);
  std::shared_ptr<const MountEntry> dir;
  ParamSet params;
  // The root is listed straight from the router without a mount check, and a non-root path the
  // router cannot match is left for router_.list to judge.
  if (path != "/") {
    if (auto match = router_.match(path)) {
      const MountEntry& mount = match->mount();
      if (!canAccessNamespace(caller, mount)) return fail(posix(Errno::NoEntry, OpReaddir, path));
      if (mount.Kind != KindDir && mount.Kind != KindDynamicDir) {
        return fail(posix(Errno::NotDir, OpReaddir, path));
      }
      dir = *match->entry;
      params = match->params;
    }
  }
  auto listed = router_.list(path);
  if (!listed) return fail(listed.error());
  std::vector<DirEntry> entries = filterDirEntriesByNamespace(std::move(*listed), path, caller);

  if (dir && dir->Kind == KindDynamicDir) {
    // The provider is called with the filesystem's lifetime context, not a caller's; a provider
    // error or an empty reply leaves the routed entries as they are, and routed names win over
    // provider names that are the same.
    auto dynamic = listDynamicDir(lifetime_.ctx, *dir, path, params, caller);
    if (dynamic && !dynamic->empty()) entries = mergeDirEntries(entries, *dynamic);
    // Names starting with ':' are dropped after the merge, whether they came from the router or
    // the provider.
    std::erase_if(entries, [](const DirEntry& e) { return e.Name.starts_with(':'); });
  }
  if (path == "/") {
    entries.push_back(DirEntry{"sys", NodeKind(KindDir), 0555});
    entries.push_back(DirEntry{"skills", NodeKind(KindDir), 0555});
    // Merging into an empty first list keeps the earliest entry of each name, so a routed "sys" or
    // "skills" wins over the synthetic one, and the result is sorted by name.
    entries = mergeDirEntries({}, entries);
  }
  return entries;
}

std::vector<DirEntry> fsImpl::filterDirEntriesByNamespace(std::vector<DirEntry> entries,
                                                          std::string_view parent,
                                                          const CallerIdentity& caller) const {
  // Callers with no namespace see everything; otherwise entries whose mount has a different
  // non-empty namespace are removed, while unmatched names stay.
  if (caller.Namespace.empty()) return entries;
  std::erase_if(entries, [&](const DirEntry& e) {
    auto match = router_.match(childPath(parent, e.Name));
    if (!match) return false;
    const std::string& ns = match->mount().Namespace;
    return !ns.empty() && ns != caller.Namespace;
  });
  return entries;
}

Result<std::vector<DirEntry>> fsImpl::listDynamicDir(const Context& ctx, const MountEntry& mount,
                                                     std::string_view path, const ParamSet& params,
                                                     const CallerIdentity& caller) {
  // The provider is invoked as a read with no input data, and its reply must be in a format that
  // parseDynamicEntries accepts.
  auto binding = providerFor(mount, OpRead, path);
  if (!binding) return fail(binding.error());
  auto data = invokeProvider(ctx, *binding, OpRead, path, params, {}, caller);
  if (!data) return fail(data.error());
  auto entries = parseDynamicEntries(*data);
  if (!entries) return fail(entries.error());
  for (DirEntry& entry : *entries) {
    // Entries that already have a kind from the provider keep it and their mode; the others take
    // kind and mode from the mount the router matches at the child path, or else become a
    // directory with mode 0555.
    if (!entry.Kind.empty()) continue;
    if (auto match = router_.match(childPath(path, entry.Name))) {
      entry.Kind = match->mount().Kind;
      entry.Mode = match->mount().Mode;
    } else {
      entry.Kind = KindDir;
      entry.Mode = 0555;
    }
  }
  return entries;
}

}  // namespace orvane::core
