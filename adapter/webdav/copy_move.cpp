// COPY and MOVE.
#include "adapter/webdav/copy_move.hpp"

#include <boost/url/parse.hpp>

#include "adapter/webdav/errors.hpp"
#include "adapter/webdav/etag.hpp"
#include "adapter/webdav/paths.hpp"
#include "adapter/webdav/server.hpp"
#include "core/posix_error.hpp"

namespace orvane::webdav {

core::Result<std::string> destinationPath(const adapter::Request& r) {
  if (!r.headers.has("Destination")) return core::fail("missing Destination header");
  auto parsed = boost::urls::parse_uri_reference(r.headers.get("Destination"));
  if (!parsed) return core::fail("bad Destination header: " + parsed.error().message());
  std::string path = parsed->path();
  if (path.empty()) return std::string("/");
  return std::string(dropTrailingSlash(path));
}

void Server::handleCopy(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  copyOrMove(w, r, path, caller, /*move=*/false);
}

void Server::handleMove(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  copyOrMove(w, r, path, caller, /*move=*/true);
}

void Server::copyOrMove(Writer& w, Req& r, const std::string& src, const Caller& caller,
                        bool move) {
  if (refuseReadOnly(w)) return;
  auto dst = destinationPath(r);
  if (!dst) {
    adapter::writeTextError(w, 400, "bad destination");
    return;
  }
  // Replacing the destination first would remove the source itself.
  if (*dst == src) {
    adapter::writeTextError(w, 403, "forbidden");
    return;
  }
  if (!checkCopyMovePreconditions(w, r, src, *dst, caller)) return;
  const bool replacing = exists(*dst, caller);
  if (replacing && r.headers.get("Overwrite") == "F") {
    adapter::writeTextError(w, 412, "precondition failed");
    return;
  }
  // The new node is ready before anything changes; the filesystem then
  // replaces the destination (and removes the source of a move) in one step
  // that either happens whole or not at all.
  auto entry = copyResource(src, caller);
  if (!entry) return writeError(w, entry.error());
  core::PlaceOptions place{
      .overwrite = true, .moveFrom = move ? src : std::string(), .requireParent = opts_.PutCreates};
  if (auto placed = fs_->Mount(*dst, std::move(*entry), caller, place); !placed) {
    return writeCreateError(w, placed.error(), *dst);
  }
  invalidate(src);
  invalidate(*dst);
  w.writeHeader(replacing ? 204 : 201);
}

bool Server::checkCopyMovePreconditions(Writer& w, const Req& r, const std::string& src,
                                        const std::string& dst, const Caller& caller) {
  auto refuse = [&] {
    adapter::writeTextError(w, 412, "precondition failed");
    return false;
  };
  if (r.headers.has("If-Match")) {
    std::string_view ifMatch = r.headers.get("If-Match");
    auto content = fs_->ReadShared(r.ctx, src, caller);
    if (!content || !matchETag(ifMatch, etagOf(content->Data))) return refuse();
  }
  if (r.headers.has("If-None-Match")) {
    std::string_view ifNoneMatch = r.headers.get("If-None-Match");
    if (ifNoneMatch == "*") {
      if (fs_->Stat(dst, caller)) return refuse();
    } else if (auto content = fs_->ReadShared(r.ctx, dst, caller);
               content && etagOf(content->Data) == ifNoneMatch) {
      return refuse();
    }
  }
  return true;
}

bool Server::exists(const std::string& path, const Caller& caller) {
  return statForListing(path, caller).has_value();
}

core::Result<core::MountEntry> Server::copyResource(const std::string& src, const Caller& caller) {
  auto stat = fs_->Stat(src, caller);
  if (!stat) return core::fail(stat.error());
  core::MountEntry entry;
  entry.Mode = stat->Mode;
  entry.UID = stat->UID;
  entry.GID = stat->GID;
  // The copy is never cut short by the client going away.
  const core::Context background;
  if (stat->Kind == core::KindBlob || stat->Kind == core::KindLink) {
    // A blob's copy shares the source's bytes until either is written.
    auto content = fs_->ReadShared(background, src, caller);
    if (!content) return core::fail(content.error());
    entry.Kind = stat->Kind;
    if (stat->Kind == core::KindBlob) {
      entry.BlobData = std::move(content->Data);
    } else {
      entry.LinkPath = content->Data.str();
    }
  } else if (stat->Kind == core::KindDir || stat->Kind == core::KindDynamicDir) {
    // A directory has no content to read, but copying it is still reading it.
    if (auto readable = fs_->CheckAccess(src, caller, core::Access::Read); !readable) {
      return core::fail(readable.error());
    }
    entry.Kind = core::KindDir;
  } else {
    return core::fail(core::posix(core::Errno::Invalid, "copy", src));
  }
  return entry;
}

}  // namespace orvane::webdav
