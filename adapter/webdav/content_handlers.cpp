// GET, HEAD, PUT, DELETE and MKCOL.
#include <fmt/format.h>

#include "adapter/webdav/errors.hpp"
#include "adapter/webdav/etag.hpp"
#include "adapter/webdav/server.hpp"

namespace orvane::webdav {

void Server::handleGet(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  // The content is shared, not copied: a blob over the limit costs nothing
  // to refuse, and the reply sends the bytes the table holds.
  auto node = fs_->ReadShared(r.ctx, path, caller);
  if (!node) return writeError(w, node.error());
  const core::SharedBytes& content = node->Data;
  const auto total = static_cast<int64_t>(content.size());
  if (tooLarge(total)) {
    adapter::writeTextError(w, 500, "response too large");
    return;
  }
  const std::string& tag = etagOf(content);
  w.header().set("ETag", tag);
  std::string_view ifNoneMatch = r.headers.get("If-None-Match");
  if (!ifNoneMatch.empty() && matchETag(ifNoneMatch, tag)) {
    w.writeHeader(304);
    return;
  }
  w.header().set("Content-Type", contentTypeFromKind(node->Stat.Kind));
  w.header().set("Accept-Ranges", "bytes");

  std::string_view rangeHeader = r.headers.get("Range");
  if (!rangeHeader.empty()) {
    auto range = parseRange(rangeHeader, total);
    if (!range) {
      // The length tells the client which ranges it could have asked for.
      w.header().set("Content-Range", fmt::format("bytes */{}", total));
      adapter::writeTextError(w, 416, "range not satisfiable");
      return;
    }
    const int64_t length = range->end - range->start + 1;
    w.header().set("Content-Range", fmt::format("bytes {}-{}/{}", range->start, range->end, total));
    w.header().set("Content-Length", std::to_string(length));
    w.writeHeader(206);
    (void)w.writeShared(content, static_cast<size_t>(range->start), static_cast<size_t>(length));
    return;
  }
  w.header().set("Content-Length", std::to_string(total));
  w.writeHeader(200);
  if (total > 0) (void)w.writeShared(content, 0, content.size());
}

void Server::handleHead(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  auto stat = fs_->Stat(path, caller);
  if (!stat) return writeError(w, stat.error());
  // Only local content is read: HEAD never calls a provider.
  if (stat->Kind == core::KindBlob || stat->Kind == core::KindLink) {
    if (auto node = fs_->ReadShared(r.ctx, path, caller)) {
      w.header().set("ETag", etagOf(node->Data));
    }
  }
  w.header().set("Content-Type", contentTypeFromKind(stat->Kind));
  if (!isCollection(stat->Kind)) w.header().set("Accept-Ranges", "bytes");
  w.header().set("Content-Length", std::to_string(stat->Size));
  w.writeHeader(200);
}

void Server::handlePut(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  if (refuseReadOnly(w)) return;
  if (!checkPutPreconditions(w, r, path, caller)) return;
  // Refused before the body is asked for, so a client waiting for "100
  // Continue" never uploads what would be refused.
  bool creating = false;
  if (auto allowed = fs_->CheckAccess(path, caller, core::Access::Write); !allowed) {
    creating = opts_.PutCreates && isNoEntry(allowed.error());
    if (!creating) return writeError(w, allowed.error());
    auto mayCreate = fs_->CheckAccess(path, caller, core::Access::CreateInDirectory);
    if (!mayCreate) return writeCreateError(w, mayCreate.error(), path);
  }
  if (r.contentLength && *r.contentLength > static_cast<uint64_t>(requestLimit())) {
    adapter::writeTextError(w, 413, "request body too large");
    return;
  }
  auto body = r.readBody(static_cast<uint64_t>(requestLimit()));
  if (!body) {
    adapter::writeTextError(w, 413, "request body too large");
    return;
  }
  if (creating) {
    // A node made by another client since the check above is not replaced:
    // that creation race answers 409 and the client may try again.
    if (auto created = createBlob(path, std::move(*body), caller); !created) {
      return writeCreateError(w, created.error(), path);
    }
    invalidate(path);
    w.writeHeader(201);
    return;
  }
  if (auto written = fs_->Write(r.ctx, path, *body, caller); !written) {
    return writeError(w, written.error());
  }
  invalidate(path);
  w.writeHeader(204);
}

core::Status Server::createBlob(const std::string& path, std::string content,
                                const Caller& caller) {
  core::MountEntry entry;
  entry.Kind = core::KindBlob;
  entry.Mode = 0644;
  entry.UID = caller.UID;
  entry.GID = caller.GID;
  entry.BlobData = std::move(content);
  return fs_->Mount(path, std::move(entry), caller, core::PlaceOptions{.requireParent = true});
}

bool Server::checkPutPreconditions(Writer& w, const Req& r, const std::string& path,
                                   const Caller& caller) {
  std::string_view ifMatch = r.headers.get("If-Match");
  if (!ifMatch.empty()) {
    auto current = fs_->ReadShared(r.ctx, path, caller);
    if (!current) w.header().set("ETag", "");
    if (!current || !matchETag(ifMatch, etagOf(current->Data))) {
      adapter::writeTextError(w, 412, "precondition failed");
      return false;
    }
  }
  std::string_view ifNoneMatch = r.headers.get("If-None-Match");
  if (ifNoneMatch.empty()) return true;
  // "*": create only when absent; a tag: write only when the content differs.
  bool refuse = false;
  if (ifNoneMatch == "*") {
    refuse = exists(path, caller);
  } else if (auto current = fs_->ReadShared(r.ctx, path, caller)) {
    refuse = etagOf(current->Data) == ifNoneMatch;
  }
  if (refuse) adapter::writeTextError(w, 412, "precondition failed");
  return !refuse;
}

void Server::handleDelete(Writer& w, Req&, const std::string& path, const Caller& caller) {
  if (refuseReadOnly(w)) return;
  // A collection goes with everything beneath it.
  if (auto removed = fs_->Unmount(path, caller, core::RemoveOptions{.subtree = true}); !removed) {
    return writeError(w, removed.error());
  }
  invalidate(path);
  w.writeHeader(204);
}

void Server::handleMkcol(Writer& w, Req&, const std::string& path, const Caller& caller) {
  if (refuseReadOnly(w)) return;
  core::MountEntry entry;
  entry.Kind = core::KindDir;
  entry.Mode = 0755;
  entry.UID = caller.UID;
  entry.GID = caller.GID;
  if (!opts_.PutCreates) {
    if (auto mounted = fs_->Mount(path, std::move(entry), caller, core::PlaceOptions{}); !mounted) {
      return writeError(w, mounted.error());
    }
  } else {
    // RFC 4918: an existing resource answers 405, a missing parent 409.
    auto mounted = fs_->Mount(path, std::move(entry), caller, {.requireParent = true});
    if (!mounted && isExists(mounted.error())) {
      w.header().set("Allow", kAllowAll);
      adapter::writeTextError(w, 405, "method not allowed");
      return;
    }
    if (!mounted) return writeCreateError(w, mounted.error(), path);
  }
  invalidate(path);
  w.writeHeader(201);
}

}  // namespace orvane::webdav
