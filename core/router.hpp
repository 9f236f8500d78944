#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/params.hpp"
#include "core/route_edges.hpp"
#include "core/types.hpp"

namespace orvane::core {

struct routeNode;

// Literal children of a node, by segment, in ascending byte order.
using staticChildren = std::map<std::string, std::unique_ptr<routeNode>, std::less<>>;

// One path segment of the mount tree. Nodes are created by add() and deleted
// by remove() once nothing is stored at or below them; a node without an
// entry is an implicit directory.
struct routeNode {
  staticChildren statics;
  std::unique_ptr<routeNode> param;  // at most one parameter child
  std::string paramKey;              // name of `param`, without ':'
  // Mutable only under the owner's exclusive lock (blob writes).
  std::shared_ptr<MountEntry> mount;
};

struct routeMatch {
  // The stored entry (valid while the table lock is held; copy the pointer
  // to keep the entry beyond that).
  const std::shared_ptr<MountEntry>* entry = nullptr;
  ParamSet params;

  const MountEntry& mount() const { return **entry; }
  // For changes in place, under the owner's exclusive lock.
  MountEntry* mutableEntry() const { return entry->get(); }
};

// The segments of a mount path ("/" gives none); a trailing slash is tolerated.
Result<std::vector<std::string_view>> cleanParts(std::string_view path);

NodeKind nodeKind(const routeNode& node);
uint32_t nodeMode(const routeNode& node);

// The mount table's route tree. It has no lock of its own: the owning
// filesystem serialises add/remove against everything else.
class router {
 public:
  router() = default;
  router(const router&) = delete;
  router& operator=(const router&) = delete;

  Result<std::shared_ptr<const MountEntry>> add(const MountEntry& entry);
  // Removes the entry stored under exactly `path` (":name" segments name
  // parameter children) and the nodes left holding nothing.
  Result<std::shared_ptr<const MountEntry>> remove(std::string_view path);
  // The entry stored under exactly `path`, as remove() finds it, or nullptr.
  const MountEntry* at(std::string_view path) const;
  // The paths of the entries stored below `path` (not at it), deepest first.
  std::vector<std::string> pathsBelow(std::string_view path) const;
  // Parameter values in the result view `path`.
  Result<routeMatch> match(std::string_view path) const;
  Result<const routeNode*> node(std::string_view path) const;
  Result<std::vector<DirEntry>> list(std::string_view path) const;
  // Copies of every stored entry, parents before children.
  std::vector<MountEntry> snapshot() const;
  size_t count() const { return stored_; }

  // The child to follow for `segment`: the literal child, else the parameter child.
  const routeNode* nextRoute(const routeNode& node, std::string_view segment) const;

 private:
  routeNode* addStatic(routeNode& parent, std::string_view segment);
  // The node of exactly `path`, or nullptr; with `trail`, the nodes passed
  // on the way (the root first).
  routeNode* exactNode(std::string_view path, std::vector<routeNode*>* trail) const;
  void pruneEmpty(const std::vector<routeNode*>& trail, std::string_view path);

  template <typename OnParam>
  Result<const routeNode*> walk(std::string_view path, OnParam&& onParam) const;

  routeNode root_;
  size_t stored_ = 0;  // entries currently stored, kept so count() is O(1)
  routeEdges edges_;   // lookup index over every node's `statics`
  std::atomic<uint64_t> seq_{0};
};

}  // namespace orvane::core
