/*
 * Builds and queries the mount tree. add checks a path with cleanParts, then walks or creates
 * nodes: literal children through addStatic, which also indexes them in edges_, and one parameter
 * child per node. It stores a copy of the entry with a fresh ID at the end. match and node follow
 * live paths through walk, which prefers a literal child to the parameter at each segment. remove
 * and at address stored entries with exactNode, where ":name" selects the parameter child, and
 * remove then prunes the nodes left empty, bottom up.
 */
#include "core/router.hpp"

#include <algorithm>
#include <utility>

#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

bool isDotSegment(std::string_view segment) {
  return segment == "." || segment == "..";
}

std::unexpected<Error> statError(Errno code, std::string_view path) {
  return fail(posix(code, OpStat, path));
}

}  // namespace

// Accepts any number of leading and trailing slashes but rejects empty, "." and ".." segments:
// "/a/b/" gives {"a", "b"} and "/a//b" fails. The views point into `path`, which must outlive
// them.
Result<std::vector<std::string_view>> cleanParts(std::string_view path) {
  if (path.empty() || path.front() != '/') return statError(Errno::Invalid, path);
  std::string_view rest = path;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string_view> parts;
  if (rest.empty()) return parts;
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || isDotSegment(segment)) return statError(Errno::Invalid, path);
    parts.push_back(segment);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return parts;
}

const routeNode* router::nextRoute(const routeNode& node, std::string_view segment) const {
  // Literal first, so "/u/me" takes a static "me" even when ":id" also sits under "/u".
  if (const routeNode* child = edges_.find(&node, segment)) return child;
  return node.param.get();
}

routeNode* router::addStatic(routeNode& parent, std::string_view segment) {
  auto it = parent.statics.find(segment);
  if (it != parent.statics.end()) return it->second.get();
  // The map key is indexed, not `segment`. The key stays in place while it is in the map, and a
  // long segment's slot keeps only a pointer to its text.
  it = parent.statics.emplace(std::string(segment), std::make_unique<routeNode>()).first;
  edges_.insert(&parent, it->first, it->second.get());
  return it->second.get();
}

NodeKind nodeKind(const routeNode& node) {
  return node.mount ? node.mount->Kind : NodeKind(KindDir);
}

uint32_t nodeMode(const routeNode& node) {
  return node.mount ? node.mount->Mode : 0555;
}

Result<std::shared_ptr<const MountEntry>> router::add(const MountEntry& entry) {
  auto parts = cleanParts(entry.Path);
  if (!parts) return fail(parts.error());
  routeNode* current = &root_;
  int paramCount = 0;
  for (std::string_view segment : *parts) {
    if (segment.front() == ':') {
      // A bare ":" has no name and is refused, as is a path with more than inlineParams
      // parameters.
      if (++paramCount > inlineParams || segment.size() == 1) {
        return statError(Errno::Invalid, entry.Path);
      }
      std::string_view name = segment.substr(1);
      if (!current->param) {
        current->param = std::make_unique<routeNode>();
        current->paramKey = name;
      } else if (current->paramKey != name) {
        return statError(Errno::Exists, entry.Path);
      }
      current = current->param.get();
      continue;
    }
    current = addStatic(*current, segment);
  }
  if (current->mount) return statError(Errno::Exists, entry.Path);
  auto stored = std::make_shared<MountEntry>(entry);
  // fetch_add returns the previous count, so IDs start at 1.
  stored->ID = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
  current->mount = stored;
  ++stored_;
  return std::shared_ptr<const MountEntry>(std::move(stored));
}

routeNode* router::exactNode(std::string_view path, std::vector<routeNode*>* trail) const {
  // Parsed with cleanParts, so unlike walk a trailing slash is accepted here.
  auto parts = cleanParts(path);
  if (!parts) return nullptr;
  // The tree is const here only as far as this walk goes; callers that
  // change it hold the owner's exclusive lock.
  routeNode* current = const_cast<routeNode*>(&root_);
  for (std::string_view segment : *parts) {
    // Each node is pushed before descending, so trail ends with the parent of the final node;
    // remove appends that node itself.
    if (trail != nullptr) trail->push_back(current);
    routeNode* next = nullptr;
    if (segment.front() == ':') {
      next = current->param.get();  // whatever name follows the ":"
    } else if (auto it = current->statics.find(segment); it != current->statics.end()) {
      next = it->second.get();
    }
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

Result<std::shared_ptr<const MountEntry>> router::remove(std::string_view path) {
  // Checked separately so an invalid path reports Invalid, since exactNode gives nullptr both for
  // it and for an absent path.
  if (auto parts = cleanParts(path); !parts) return fail(parts.error());
  std::vector<routeNode*> trail;
  routeNode* node = exactNode(path, &trail);
  // A node without an entry is an implicit directory and counts as absent.
  if (node == nullptr || !node->mount) return statError(Errno::NoEntry, path);
  --stored_;
  std::shared_ptr<const MountEntry> removed = std::exchange(node->mount, nullptr);
  trail.push_back(node);
  pruneEmpty(trail, path);
  return removed;
}

void router::pruneEmpty(const std::vector<routeNode*>& trail, std::string_view path) {
  auto parts = cleanParts(path);
  if (!parts) return;
  // trail[i + 1] is the child of trail[i] reached by segment i.
  for (size_t i = parts->size(); i-- > 0;) {
    routeNode* child = trail[i + 1];
    if (child->mount || !child->statics.empty() || child->param) return;
    routeNode* parent = trail[i];
    std::string_view segment = (*parts)[i];
    if (segment.front() == ':') {
      parent->param.reset();
      parent->paramKey.clear();
    } else {
      // The edge goes first. A long segment's slot points at the map key's text, which erasing the
      // map entry would free before erase compares against it.
      edges_.erase(parent, segment);
      parent->statics.erase(parent->statics.find(segment));
    }
  }
}

const MountEntry* router::at(std::string_view path) const {
  const routeNode* node = exactNode(path, nullptr);
  return node != nullptr ? node->mount.get() : nullptr;
}

template <typename OnParam>
Result<const routeNode*> router::walk(std::string_view path, OnParam&& onParam) const {
  // Stricter than cleanParts: a doubled slash is refused, and a trailing slash yields an empty
  // final segment, which is also refused.
  if (path.empty() || path.front() != '/' || path.find("//") != std::string_view::npos) {
    return statError(Errno::Invalid, path);
  }
  const routeNode* current = &root_;
  // A path of "/" is the root itself.
  if (path.size() == 1) return current;
  size_t pos = 1;
  for (;;) {
    size_t slash = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? slash : slash - pos);
    if (segment.empty() || isDotSegment(segment)) return statError(Errno::Invalid, path);
    const routeNode* next = nextRoute(*current, segment);
    if (next == nullptr) return statError(Errno::NoEntry, path);
    // Only a segment reached through the parameter child is reported, with the parameter's name as
    // key and the segment as value.
    if (next == current->param.get()) onParam(current->paramKey, segment);
    current = next;
    if (slash == std::string_view::npos) return current;
    pos = slash + 1;
  }
}

Result<routeMatch> router::match(std::string_view path) const {
  routeMatch result;
  auto found = walk(
      path, [&](std::string_view key, std::string_view value) { result.params.set(key, value); });
  if (!found) return fail(found.error());
  if (!(*found)->mount) return statError(Errno::NoEntry, path);
  // Points at the shared_ptr inside the node, so it stays valid as long as that node does.
  result.entry = &(*found)->mount;
  return result;
}

Result<const routeNode*> router::node(std::string_view path) const {
  return walk(path, [](std::string_view, std::string_view) {});
}

Result<std::vector<DirEntry>> router::list(std::string_view path) const {
  auto found = node(path);
  if (!found) return fail(found.error());
  const routeNode& dir = **found;
  // Implicit directories (no entry) can be listed too; only an entry of another kind gives NotDir.
  if (dir.mount && dir.mount->Kind != KindDir && dir.mount->Kind != KindDynamicDir) {
    return fail(posix(Errno::NotDir, OpReaddir, path));
  }
  std::vector<DirEntry> entries;
  entries.reserve(dir.statics.size() + 1);
  for (const auto& [name, child] : dir.statics) {
    entries.push_back(DirEntry{name, nodeKind(*child), nodeMode(*child)});
  }
  if (dir.param) {
    // The parameter child appears under its ":name".
    entries.push_back(DirEntry{":" + dir.paramKey, nodeKind(*dir.param), nodeMode(*dir.param)});
  }
  return entries;
}

namespace {

template <typename Visit>
void depthFirst(const routeNode& root, Visit&& visit) {
  // Uses an explicit stack rather than recursion, so tree depth costs heap rather than call stack.
  std::vector<const routeNode*> pending{&root};
  while (!pending.empty()) {
    const routeNode* current = pending.back();
    pending.pop_back();
    visit(*current);
    // Pushed in reverse so that static children come before the parameter child.
    if (current->param) pending.push_back(current->param.get());
    for (const auto& [name, child] : current->statics) pending.push_back(child.get());
  }
}

}  // namespace

std::vector<std::string> router::pathsBelow(std::string_view path) const {
  std::vector<std::string> paths;
  const routeNode* top = exactNode(path, nullptr);
  if (top == nullptr) return paths;
  depthFirst(*top, [&](const routeNode& n) {
    // An entry at `top` itself is left out.
    if (&n != top && n.mount) paths.push_back(n.mount->Path);
  });
  // Parents come before their children in the walk: reversed, children first.
  std::reverse(paths.begin(), paths.end());
  return paths;
}

std::vector<MountEntry> router::snapshot() const {
  std::vector<MountEntry> entries;
  depthFirst(root_, [&](const routeNode& n) {
    // Pre-order, so each entry comes after its ancestors' entries.
    if (n.mount) entries.push_back(*n.mount);
  });
  return entries;
}

}  // namespace orvane::core
