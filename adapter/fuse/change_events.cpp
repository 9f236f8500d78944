/*
 * Turns core tree events into kernel cache notices on a notifier, using the inode table to find
 * which directories and nodes the kernel knows.
 */
#include "adapter/fuse/change_events.hpp"

#include <string>

namespace orvane::fuse {

namespace {

void postEntry(std::string_view path, const inodeTable& inodes, notifier& out) {
  auto [parent, name] = splitPath(path);
  // "/" has no name in a parent, so the root posts nothing.
  if (name.empty()) return;
  // A directory the kernel was never given caches nothing beneath it.
  auto parentIno = inodes.inodeOf(parent);
  if (!parentIno) return;
  out.post(notice{notice::Kind::Entry, *parentIno, std::string(name)});
}

}  // namespace

std::pair<std::string_view, std::string_view> splitPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // A path with no slash is taken as a name in the root.
  if (slash == std::string_view::npos) return {"/", path};
  // "/a/b" gives "/a" and "b"; a slash at index 0 makes the parent "/".
  std::string_view parent = slash == 0 ? std::string_view("/") : path.substr(0, slash);
  return {parent, path.substr(slash + 1)};
}

void handleEvent(const core::Event& event, inodeTable& inodes, notifier& out) {
  switch (event.Kind) {
    case core::EventCreate:
      postEntry(event.Path, inodes, out);
      return;
    case core::EventWrite:
      // The root's content is never invalidated by inode.
      if (auto ino = inodes.inodeOf(event.Path); ino && *ino != inodeTable::kRoot) {
        out.post(notice{notice::Kind::Inode, *ino, {}});
      }
      postEntry(event.Path, inodes, out);
      return;
    case core::EventRemove:
      // Detaching only this path leaves the parent's inode, so postEntry still finds it.
      if (event.Path != "/") inodes.detach(event.Path);
      postEntry(event.Path, inodes, out);
      return;
    default:
      return;
  }
}

}  // namespace orvane::fuse
