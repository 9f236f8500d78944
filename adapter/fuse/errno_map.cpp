/*
 * Translates core errors and kernel open flags between the core's terms and the kernel's for FUSE
 * replies.
 */
#include "adapter/fuse/errno_map.hpp"

#include <fcntl.h>

#include <cerrno>

#include "core/posix_error.hpp"

namespace orvane::fuse {

int toErrno(const core::Error& err) {
  const core::PosixError* posix = core::asPosix(err);
  // An error with no PosixError that asPosix can find becomes EIO.
  if (posix == nullptr) return EIO;
  switch (posix->Code) {
    case core::Errno::NoEntry:
      return ENOENT;
    case core::Errno::Access:
      return EACCES;
    case core::Errno::Exists:
      return EEXIST;
    case core::Errno::Invalid:
      return EINVAL;
    case core::Errno::TimedOut:
      return ETIMEDOUT;
    case core::Errno::Busy:
      return EBUSY;
    case core::Errno::Again:
      return EAGAIN;
    case core::Errno::NoSpace:
      return ENOSPC;
    case core::Errno::Pipe:
      return EPIPE;
    case core::Errno::NotDir:
      return ENOTDIR;
    case core::Errno::IsDir:
      return EISDIR;
    case core::Errno::NoSys:
      return ENOSYS;
    case core::Errno::Loop:
      return ELOOP;
    // Codes with no case here also fall back to EIO, so every error yields some errno.
    default:
      return EIO;
  }
}

int toErrno(const core::Status& status) {
  // A successful status maps to 0.
  return status ? 0 : toErrno(status.error());
}

core::OpenFlags openFlagsFromFUSE(uint32_t flags) {
  core::OpenFlags out;
  // O_RDONLY is 0 and cannot be tested as a bit, so the access-mode field is matched as a whole.
  switch (flags & O_ACCMODE) {
    case O_WRONLY:
      out = core::OpenWrite;
      break;
    case O_RDWR:
      out = core::OpenRead | core::OpenWrite;
      break;
    default:  // O_RDONLY, and the access mode 3 that Linux keeps for ioctl-only opens
      out = core::OpenRead;
      break;
  }
  // Other flags, such as O_CREAT, O_TRUNC and O_EXCL, are dropped here.
  if ((flags & O_APPEND) != 0) out = out | core::OpenAppend;
  if ((flags & O_NONBLOCK) != 0) out = out | core::OpenNonBlock;
  return out;
}

}  // namespace orvane::fuse
