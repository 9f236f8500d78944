#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvane::cmd {

// A whole file and the identity of what was read.
struct hostFile {
  std::string text;
  dev_t device = 0;
  ino_t inode = 0;
};

// Errors read "open <path>: <reason>" or "read <path>: <reason>".
core::Result<hostFile> readHostFile(const std::string& path);

// "<op> <path>: <reason of errno err>".
core::Error hostError(std::string_view op, std::string_view path, int err);

// The reason text of errno `err`.
std::string errnoText(int err);

}  // namespace orvane::cmd
