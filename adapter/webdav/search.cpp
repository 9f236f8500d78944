// SEARCH: a name search over the mount table.
#include "adapter/webdav/search.hpp"

#include <fnmatch.h>

#include <pugixml.hpp>

#include "adapter/webdav/etag.hpp"
#include "adapter/webdav/paths.hpp"
#include "adapter/webdav/server.hpp"
#include "adapter/webdav/xml_reply.hpp"

namespace orvane::webdav {

namespace {

// Drops a namespace prefix, so "D:searchrequest" and "searchrequest" both give "searchrequest";
// the namespace itself is never compared.
std::string_view localName(const pugi::xml_node& node) {
  std::string_view name = node.name();
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childByLocalName(const pugi::xml_node& parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    // Only element children count, and the first with the name wins; when none matches, a null
    // node is returned, which tests false.
    if (child.type() == pugi::node_element && localName(child) == name) return child;
  }
  return {};
}

std::string textOf(const pugi::xml_node& node) {
  std::string text;
  // Only direct text and CDATA children are joined, so text inside elements nested in the literal
  // is left out.
  for (pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  return text;
}

// Whether fnmatch would read `glob` as intended: every bracket expression
// closed and no backslash left without a character to quote.
bool globWellFormed(std::string_view glob) {
  for (size_t i = 0; i < glob.size(); ++i) {
    if (glob[i] == '\\') {
      // A backslash quotes the next character, which is skipped; in "abc\" there is nothing left
      // to quote, so the glob is malformed.
      if (++i == glob.size()) return false;
    } else if (glob[i] == '[') {
      // Trace of "[!]x]": j skips the "!" and the leading "]", then stops at the last "]", so the
      // bracket closes; "[abc" runs to the end and fails.
      size_t j = i + 1;
      if (j < glob.size() && (glob[j] == '!' || glob[j] == '^')) ++j;
      if (j < glob.size() && glob[j] == ']') ++j;  // a leading "]" is a member
      while (j < glob.size() && glob[j] != ']') ++j;
      if (j == glob.size()) return false;
      // Scanning resumes after the closing bracket, so a backslash or "[" inside a bracket
      // expression is not read as one of its own.
      i = j;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> parseSearchRequest(std::string_view body) {
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root || localName(root) != "searchrequest") return std::nullopt;
  pugi::xml_node node = root;
  // Each step must be an element child of the one before; a missing step yields the empty pattern
  // rather than nothing, so such a request is still answered, not refused.
  for (std::string_view step : {"basicsearch", "where", "like", "literal"}) {
    node = childByLocalName(node, step);
    if (!node) return std::string();
  }
  return textOf(node);
}

std::string likeToGlob(std::string_view pattern) {
  std::string glob(pattern);
  for (char& c : glob) {
    // Other glob characters pass through, so "[", "*" and "\" in the pattern keep their glob
    // meaning; "a_%.txt" becomes "a?*.txt".
    if (c == '%') c = '*';
    if (c == '_') c = '?';
  }
  return glob;
}

bool globMatch(const std::string& glob, const std::string& name) {
  if (!globWellFormed(glob)) return false;
  // With flags 0, "*" and "?" also match "/" and a backslash quotes the next character; an empty
  // glob matches only an empty name.
  return fnmatch(glob.c_str(), name.c_str(), 0) == 0;
}

void Server::handleSearch(Writer& w, Req& r, const std::string&, const Caller& caller) {
  auto body = r.readBody(static_cast<uint64_t>(requestLimit()));
  // Only an oversized body gets 413; any other read failure leaves the pattern unset and falls
  // through to the same 400 as an unparseable body.
  if (!body && adapter::isBodyTooLarge(body.error())) {
    adapter::writeTextError(w, 413, "request body too large");
    return;
  }
  std::optional<std::string> pattern;
  if (body) pattern = parseSearchRequest(*body);
  if (!pattern) {
    adapter::writeTextError(w, 400, "invalid search body");
    return;
  }
  multistatusWriter out(now());
  searchEntries(r.ctx, *pattern, caller, out);
  writeXmlReply(w, 207, std::move(out).finish());
}

void Server::searchEntries(const core::Context& ctx, std::string_view pattern, const Caller& caller,
                           multistatusWriter& out) {
  const std::string glob = likeToGlob(pattern);
  // Only the mount table is searched, each entry matched by the last segment of its mount path.
  for (const core::MountEntry& mount : fs_->Snapshot()) {
    std::string name(lastSegment(mount.Path));
    // fnmatch reads C strings: a name with a NUL byte cannot match as a whole.
    if (name.find('\0') != std::string::npos || !globMatch(glob, name)) continue;
    core::SharedBytes content;
    // As in PROPFIND, a stream keeps its data for its readers.
    if (mount.Kind != core::KindStream) {
      // A failed read is not an error: the entry is still listed, with length 0 and no etag,
      // exactly as an empty node is.
      if (auto node = fs_->ReadShared(ctx, mount.Path, caller)) content = std::move(node->Data);
    }
    out.add(mount.Path, static_cast<int64_t>(content.size()), contentTypeFromKind(mount.Kind),
            content.empty() ? "" : etagOf(content), isCollection(mount.Kind));
  }
}

}  // namespace orvane::webdav
