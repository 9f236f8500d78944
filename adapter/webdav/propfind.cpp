// PROPFIND and PROPPATCH.
#include "adapter/webdav/errors.hpp"
#include "adapter/webdav/etag.hpp"
#include "adapter/webdav/paths.hpp"
#include "adapter/webdav/server.hpp"
#include "adapter/webdav/xml_reply.hpp"
#include "core/posix_error.hpp"

namespace orvane::webdav {

namespace {

constexpr int kUnlimited = -1;
constexpr uint32_t kImplicitDirMode = 0555;
constexpr std::string_view kStatusOK = "HTTP/1.1 200 OK";

// A listed name that would not name a child (a provider may return anything),
// or the placeholder of a parameter, which names no child of its own.
bool isChildName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         !name.starts_with(':');
}

}  // namespace

core::Result<core::Stat> Server::statForListing(const std::string& path, const Caller& caller) {
  auto stat = fs_->Stat(path, caller);
  if (stat) return stat;
  const core::PosixError* posix = core::asPosix(stat.error());
  if (posix == nullptr || posix->Code != core::Errno::NoEntry) return stat;
  // The root and the directories implied by deeper mounts have no entry of
  // their own, but they can be listed: present them as directories. A path
  // whose mounts are all gone lists empty and stays gone.
  if (path != "/") {
    auto entries = fs_->Readdir(path, caller);
    if (!entries || entries->empty()) return stat;
  }
  return core::Stat{path, core::NodeKind(core::KindDir), kImplicitDirMode, 0, 0, 0};
}

int Server::propfindMaxDepth(const Req& r) const {
  std::string_view depth = r.headers.has("Depth") ? r.headers.get("Depth") : "infinity";
  if (depth == "0") return 0;
  if (depth == "1") return 1;
  if (depth != "infinity") return 0;
  if (opts_.MaxPropfindDepth < 0) return kUnlimited;
  if (opts_.MaxPropfindDepth == 0) return adapter::DefaultMaxPropfindDepth;
  return opts_.MaxPropfindDepth;
}

void Server::handlePropfind(Writer& w, Req& r, const std::string& path, const Caller& caller) {
  multistatusWriter out(now());
  if (auto listed = propfindRecursive(r.ctx, path, 0, propfindMaxDepth(r), caller, out, nullptr);
      !listed) {
    return writeError(w, listed.error());
  }
  writeXmlReply(w, 207, std::move(out).finish());
}

core::Status Server::propfindRecursive(const core::Context& ctx, const std::string& path, int depth,
                                       int maxDepth, const Caller& caller, multistatusWriter& out,
                                       const core::ChildInfo* listed) {
  // A client that went away ends the walk instead of the whole tree being read.
  if (auto ended = ctx.err()) return core::fail(*ended);
  std::optional<propCache::Hit> hit;
  if (propCache_) hit = propCache_->get(path);
  if (!hit) {
    auto found = describeNode(ctx, path, caller, listed);
    if (!found) return core::fail(found.error());
    if (propCache_) propCache_->set(path, found->etag, found->stat);
    hit = std::move(*found);
  }
  const size_t self = out.mark();
  const bool collection = isCollection(hit->stat.Kind);
  out.add(path, hit->stat.Size, contentTypeFromKind(hit->stat.Kind), hit->etag, collection);

  if ((maxDepth != kUnlimited && depth >= maxDepth) || !collection) return {};
  // The children come with what they hold, found from this directory's
  // node rather than by a walk from the root for each.
  auto children = fs_->ReaddirPlus(path, caller);
  if (!children) {
    // A directory a provider listed has no listing of its own to give.
    if (listed != nullptr && isNoEntry(children.error())) return {};
    out.rewind(self);
    return core::fail(children.error());
  }
  out.expect(children->size());
  for (const core::ChildInfo& child : *children) {
    if (!isChildName(child.Entry.Name)) continue;
    const size_t before = out.mark();
    // A failing child drops out with its subtree; the listing goes on.
    if (!propfindRecursive(ctx, childPath(path, child.Entry.Name), depth + 1, maxDepth, caller, out,
                           &child)) {
      out.rewind(before);
    }
  }
  return {};
}

core::Result<propCache::Hit> Server::describeNode(const core::Context& ctx, const std::string& path,
                                                  const Caller& caller,
                                                  const core::ChildInfo* listed) {
  std::optional<core::Stat> stat;
  if (listed != nullptr && listed->Stat) {
    stat = *listed->Stat;
    if (listed->Content) {
      const core::SharedBytes& content = *listed->Content;
      stat->Size = static_cast<int64_t>(content.size());
      return propCache::Hit{std::move(*stat), content.empty() ? "" : etagOf(content)};
    }
  } else {
    auto found = statForListing(path, caller);
    if (!found) {
      // A name a provider listed in a "dynamic_dir" has no node to stat: it
      // is shown as listed, and nothing is read for it.
      if (listed == nullptr || !isNoEntry(found.error())) return core::fail(found.error());
      const core::DirEntry& entry = listed->Entry;
      return propCache::Hit{core::Stat{path, entry.Kind, entry.Mode, 0, 0, 0}, ""};
    }
    stat = std::move(*found);
  }
  std::string tag;
  // Reading a stream would take its data away from its readers (and wait
  // for data when it is empty): streams are listed without a tag. A
  // collection has no content to read.
  if (stat->Kind != core::KindStream && !isCollection(stat->Kind)) {
    if (auto node = fs_->ReadShared(ctx, path, caller)) {
      // The length of what was read, which for an "api" file is not the
      // size the filesystem reports.
      stat->Size = static_cast<int64_t>(node->Data.size());
      if (!node->Data.empty()) tag = etagOf(node->Data);
    }
  }
  return propCache::Hit{std::move(*stat), std::move(tag)};
}

void Server::handleProppatch(Writer& w, Req&, const std::string& path, const Caller&) {
  if (refuseReadOnly(w)) return;
  invalidate(path);
  PropResponse r;
  r.Href = path;
  r.Status = kStatusOK;
  writeXmlReply(w, 207, multistatusXml({r}));
}

}  // namespace orvane::webdav
