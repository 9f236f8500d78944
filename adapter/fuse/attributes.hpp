#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

#include "core/types.hpp"

namespace orvane::fuse {

// What the kernel is told about every node: directories for "dir" and
// "dynamic_dir", symbolic links for "link", regular files for the rest.
inline constexpr uint32_t kRootMode = S_IFDIR | 0555;
inline constexpr int64_t kAPIFileSize = 1 << 20;

uint32_t typeBits(std::string_view kind);
// Type bits OR the permission bits of the stat.
uint32_t fileMode(const core::Stat& stat);
// Kernel attributes of a node. "api" files report kAPIFileSize, since their
// content is only known once the provider answers. Times stay zero.
struct stat fillAttr(const core::Stat& stat, uint64_t ino);
struct stat rootAttr();

}  // namespace orvane::fuse
