#pragma once

#include <string_view>
#include <utility>

#include "adapter/fuse/inode_table.hpp"
#include "adapter/fuse/notifier.hpp"
#include "core/types.hpp"

namespace orvane::fuse {

// The parent directory and last name of an absolute, clean path ("/a" gives
// "/" and "a").
std::pair<std::string_view, std::string_view> splitPath(std::string_view path);

// Turns a change of the tree into the kernel cache invalidations it calls
// for: the name in its directory for every change (when the kernel was given
// that directory), the node's cached content first for a write. A removal
// also takes the path out of the table, so that the next lookup makes a new
// inode. Runs on the thread that emitted the event, possibly under the
// core's table lock: it touches only the table and the queue.
void handleEvent(const core::Event& event, inodeTable& inodes, notifier& out);

}  // namespace orvane::fuse
