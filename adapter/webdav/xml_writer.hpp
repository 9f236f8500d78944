#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::webdav {

// Appends `text` as XML character data: &, <, >, tab, newline and carriage
// return as references (quotes stay as they are); bytes that are not valid UTF-8 and code
// points XML forbids as U+FFFD.
void appendXmlText(std::string& out, std::string_view text);

// `path` as a URI path: each segment percent-encoded (RFC 3986), keeping
// unreserved characters, sub-delimiters, ":" and "@".
std::string encodeHrefPath(std::string_view path);

// "2006-01-02T15:04:05Z" (UTC, whole seconds).
std::string formatRfc3339(std::chrono::system_clock::time_point t);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string formatRfc1123(std::chrono::system_clock::time_point t);

// The properties of one node.
struct Prop {
  std::string DisplayName;
  int64_t GetContentLength = 0;
  std::string GetContentType;
  std::string GetETag;      // left out when empty
  bool Collection = false;  // "D:resourcetype" holding "D:collection" when set
  std::string CreationDate;
  std::string GetLastModified;
  int64_t QuotaAvailableBytes = 0;
  int64_t QuotaUsedBytes = 0;
};

struct PropResponse {
  std::string Href;  // the node path, encoded when written
  Prop Props;
  std::string Status;
};

// One "D:multistatus" document: no declaration, no white space, no
// self-closing elements.
std::string multistatusXml(const std::vector<PropResponse>& responses);

// The "D:prop" document that answers a LOCK with `token`.
std::string lockDiscoveryXml(std::string_view token);

}  // namespace orvane::webdav
