/*
 * Maps kernel inode numbers to paths and back under a shared mutex, keeping a lookup count for
 * each inode. remember() hands out rising numbers and counts repeated lookups. forget() drops an
 * inode once the kernel's forgets reach that count. detach() and move() change only path bindings,
 * so an inode can outlive its path. The root is answered without the maps.
 */
#include "adapter/fuse/inode_table.hpp"

#include <mutex>

namespace orvane::fuse {

uint64_t inodeTable::remember(const std::string& path) {
  std::unique_lock lock(mu_);
  // A known path returns its inode and adds one lookup for the kernel to forget later.
  if (auto it = byPath_.find(path); it != byPath_.end()) {
    ++byIno_[it->second].lookups;
    return it->second;
  }
  // Numbers are never reused, since next_ only grows.
  const uint64_t ino = next_++;
  byIno_.emplace(ino, record{path, 1});
  byPath_.emplace(path, ino);
  return ino;
}

void inodeTable::forget(uint64_t ino, uint64_t count) {
  std::unique_lock lock(mu_);
  auto it = byIno_.find(ino);
  if (it == byIno_.end()) return;
  // With 3 lookups, forget(ino, 2) leaves 1; forget(ino, 3) or more removes the inode.
  if (it->second.lookups > count) {
    it->second.lookups -= count;
    return;
  }
  // The path entry goes only if it still names this inode; after detach() and a new remember() it
  // may name another.
  unlinkPathLocked(it->second.path, ino);
  byIno_.erase(it);
}

void inodeTable::unlinkPathLocked(std::string_view path, uint64_t ino) {
  auto it = byPath_.find(path);
  if (it != byPath_.end() && it->second == ino) byPath_.erase(it);
}

std::optional<std::string> inodeTable::pathOf(uint64_t ino) const {
  if (ino == kRoot) return std::string("/");
  std::shared_lock lock(mu_);
  auto it = byIno_.find(ino);
  if (it == byIno_.end()) return std::nullopt;
  return it->second.path;
}

std::optional<uint64_t> inodeTable::inodeOf(std::string_view path) const {
  if (path == "/") return kRoot;
  std::shared_lock lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return std::nullopt;
  return it->second;
}

void inodeTable::detach(std::string_view path) {
  std::unique_lock lock(mu_);
  // The record in byIno_ stays so the kernel can still forget it; the next remember() of this path
  // makes a new inode.
  if (auto it = byPath_.find(path); it != byPath_.end()) byPath_.erase(it);
}

void inodeTable::move(uint64_t ino, const std::string& to) {
  std::unique_lock lock(mu_);
  auto it = byIno_.find(ino);
  if (it == byIno_.end()) return;
  unlinkPathLocked(it->second.path, ino);
  it->second.path = to;
  // insert_or_assign takes the path from any inode that held it; that inode keeps its record but
  // has no path entry.
  byPath_.insert_or_assign(to, ino);
}

std::size_t inodeTable::size() const {
  std::shared_lock lock(mu_);
  return byIno_.size();
}

std::vector<std::pair<uint64_t, std::string>> inodeTable::entries() const {
  std::shared_lock lock(mu_);
  std::vector<std::pair<uint64_t, std::string>> out;
  out.reserve(byIno_.size());
  for (const auto& [ino, rec] : byIno_) out.emplace_back(ino, rec.path);
  return out;
}

}  // namespace orvane::fuse
