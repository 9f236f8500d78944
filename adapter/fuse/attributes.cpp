#include "adapter/fuse/attributes.hpp"

#include "adapter/fuse/inode_table.hpp"

namespace orvane::fuse {

uint32_t typeBits(std::string_view kind) {
  if (kind == core::KindDir || kind == core::KindDynamicDir) return S_IFDIR;
  if (kind == core::KindLink) return S_IFLNK;
  return S_IFREG;
}

uint32_t fileMode(const core::Stat& stat) {
  return typeBits(stat.Kind) | (stat.Mode & 07777);
}

struct stat fillAttr(const core::Stat& stat, uint64_t ino) {
  struct stat attr {};
  attr.st_ino = ino;
  attr.st_mode = fileMode(stat);
  attr.st_uid = stat.UID;
  attr.st_gid = stat.GID;
  attr.st_size = stat.Kind == core::KindAPI ? kAPIFileSize : stat.Size;
  // A link count of zero reads as "deleted" to the kernel and to tools;
  // directories claim the two links of "." and "..".
  attr.st_nlink = S_ISDIR(attr.st_mode) ? 2 : 1;
  // Whole blocks, so that copying tools do not take the file for sparse.
  attr.st_blocks = (attr.st_size + 511) / 512;
  return attr;
}

struct stat rootAttr() {
  struct stat attr {};
  attr.st_ino = inodeTable::kRoot;
  attr.st_mode = kRootMode;
  attr.st_nlink = 2;
  return attr;
}

}  // namespace orvane::fuse
