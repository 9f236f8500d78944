#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace orvane::core {

// Error codes of the core, spelled like the POSIX constants by errnoName().
enum class Errno {
  NoEntry,   // ENOENT
  Exists,    // EEXIST
  Invalid,   // EINVAL
  Access,    // EACCES
  NotDir,    // ENOTDIR
  IsDir,     // EISDIR
  NoSpace,   // ENOSPC
  NoSys,     // ENOSYS
  Busy,      // EBUSY
  Again,     // EAGAIN
  Pipe,      // EPIPE
  TimedOut,  // ETIMEDOUT
  Loop,      // ELOOP
  Comm,      // ECOMM
  Stale,     // ESTALE
  IO,        // EIO
};

std::string_view errnoName(Errno code);

// The error record of the core: a code, the operation, the path and an
// optional underlying error.
struct PosixError {
  Errno Code = Errno::IO;
  std::string Op;
  std::string Path;
  std::optional<Error> Err;

  // "CODE op path" or "CODE op path: cause"; empty fields keep their place.
  std::string text() const;
};

Error posix(Errno code, std::string_view op, std::string_view path,
            std::optional<Error> cause = std::nullopt);

// Turns the error of a provider call into a PosixError (see the table in the
// .cpp); an expired deadline anywhere in the chain wins over the text.
std::optional<Error> MapProviderError(const std::optional<Error>& err, std::string_view op,
                                      std::string_view path);

}  // namespace orvane::core
