/*
 * Names the core's error codes, formats PosixError text and turns provider errors into PosixError
 * values by matching their message against a fixed table.
 */
#include "core/posix_error.hpp"

#include <array>
#include <utility>

namespace orvane::core {

std::string_view errnoName(Errno code) {
  switch (code) {
    case Errno::NoEntry:
      return "ENOENT";
    case Errno::Exists:
      return "EEXIST";
    case Errno::Invalid:
      return "EINVAL";
    case Errno::Access:
      return "EACCES";
    case Errno::NotDir:
      return "ENOTDIR";
    case Errno::IsDir:
      return "EISDIR";
    case Errno::NoSpace:
      return "ENOSPC";
    case Errno::NoSys:
      return "ENOSYS";
    case Errno::Busy:
      return "EBUSY";
    case Errno::Again:
      return "EAGAIN";
    case Errno::Pipe:
      return "EPIPE";
    case Errno::TimedOut:
      return "ETIMEDOUT";
    case Errno::Loop:
      return "ELOOP";
    case Errno::Comm:
      return "ECOMM";
    case Errno::Stale:
      return "ESTALE";
    case Errno::IO:
      return "EIO";
  }
  // Reached only for a value outside the enumerators, which then reads as EIO.
  return "EIO";
}

std::string PosixError::text() const {
  std::string out;
  // Fields are joined with single spaces even when empty: code NoEntry, op "read" and an empty
  // path give "ENOENT read ".
  out.append(errnoName(Code)).append(" ").append(Op).append(" ").append(Path);
  if (Err) out.append(": ").append(Err->message());
  return out;
}

Error posix(Errno code, std::string_view op, std::string_view path, std::optional<Error> cause) {
  return Error::fromPosix(PosixError{code, std::string(op), std::string(path), std::move(cause)});
}

namespace {
constexpr std::array<std::pair<std::string_view, Errno>, 10> kProviderCodes{{
    {"NOT_FOUND", Errno::NoEntry},
    {"PERMISSION_DENIED", Errno::Access},
    {"ALREADY_EXISTS", Errno::Exists},
    {"INVALID_ARGUMENT", Errno::Invalid},
    {"NOT_SUPPORTED", Errno::NoSys},
    {"UNAVAILABLE", Errno::Comm},
    {"TIMEOUT", Errno::TimedOut},
    {"BUSY", Errno::Busy},
    {"PIPE", Errno::Pipe},
    {"STALE", Errno::Stale},
}};
}  // namespace

std::optional<Error> MapProviderError(const std::optional<Error>& err, std::string_view op,
                                      std::string_view path) {
  if (!err) return std::nullopt;
  // The deadline is tested first, so a timed-out call maps to ETIMEDOUT even when its message
  // matches a table entry.
  if (isDeadlineExceeded(*err)) return posix(Errno::TimedOut, op, path, err);
  Errno code = Errno::IO;
  for (const auto& [text, mapped] : kProviderCodes) {
    // The whole message must equal the table text exactly; anything else, such as "not found",
    // stays EIO. The original error is kept as the cause either way.
    if (err->message() == text) {
      code = mapped;
      break;
    }
  }
  return posix(code, op, path, err);
}

}  // namespace orvane::core
