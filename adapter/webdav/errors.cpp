/*
 * Turns filesystem errors into HTTP replies: errorReplyFor maps a PosixError code to a status and
 * message, and the writers send that as a plain-text error. isNoEntry and isExists let handlers
 * test for the two codes they treat specially without building a reply. Any error that is not a
 * PosixError is answered as a server fault (500).
 */
#include "adapter/webdav/errors.hpp"

#include "adapter/webdav/paths.hpp"
#include "core/posix_error.hpp"

namespace orvane::webdav {

ErrorReply errorReplyFor(const core::Error& err) {
  const core::PosixError* posix = core::asPosix(err);
  if (posix == nullptr) return {500, "internal error"};
  switch (posix->Code) {
    case core::Errno::Invalid:
      return {400, "bad request"};
    case core::Errno::NoEntry:
      return {404, "not found"};
    case core::Errno::Access:
      return {403, "forbidden"};
    case core::Errno::Exists:
      return {409, "conflict"};
    case core::Errno::NoSpace:  // a limit of the tree: the client may free space and retry
      return {507, "insufficient storage"};
    default:
      return {500, "internal error"};
  }
}

bool isNoEntry(const core::Error& err) {
  const core::PosixError* posix = core::asPosix(err);
  return posix != nullptr && posix->Code == core::Errno::NoEntry;
}

bool isExists(const core::Error& err) {
  const core::PosixError* posix = core::asPosix(err);
  return posix != nullptr && posix->Code == core::Errno::Exists;
}

void writeError(adapter::ResponseWriter& w, const core::Error& err) {
  ErrorReply reply = errorReplyFor(err);
  adapter::writeTextError(w, reply.status, reply.message);
}

void writeCreateError(adapter::ResponseWriter& w, const core::Error& err, std::string_view path) {
  const core::PosixError* posix = core::asPosix(err);
  // Only a failure on the direct parent is a conflict. Creating "/a/b/c" gives 409 when the error
  // names "/a/b"; a NoEntry that names any other path still gets the usual table's 404.
  const bool parentMissing =
      posix != nullptr &&
      (posix->Code == core::Errno::NoEntry || posix->Code == core::Errno::NotDir) &&
      posix->Path == parentPath(path);
  if (parentMissing) return adapter::writeTextError(w, 409, "conflict");
  writeError(w, err);
}

}  // namespace orvane::webdav
