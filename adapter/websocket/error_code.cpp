/*
 * Turns a core error into a reply code: POSIX-style errors by their code to 400, 404, 403, 409 or
 * 408, anything else to 500.
 */
#include "adapter/websocket/error_code.hpp"

#include "core/posix_error.hpp"

namespace orvane::websocket {

int errorCode(const core::Error& err) {
  const core::PosixError* posix = core::asPosix(err);
  if (posix == nullptr) return 500;
  switch (posix->Code) {
    case core::Errno::Invalid:
      return 400;
    case core::Errno::NoEntry:
      return 404;
    case core::Errno::Access:
      return 403;
    case core::Errno::Exists:
      return 409;
    case core::Errno::TimedOut:
      return 408;
    default:
      return 500;
  }
}

}  // namespace orvane::websocket
