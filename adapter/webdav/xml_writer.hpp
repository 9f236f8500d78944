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

// Builds one "D:multistatus" document (no declaration, no white space, no
// self-closing elements) straight into the buffer that becomes the reply
// body: literal fragments appended, text copied as it is unless it needs
// escaping, the two dates of the request formatted once.
class multistatusWriter {
 public:
  explicit multistatusWriter(std::chrono::system_clock::time_point now, size_t expected = 0);

  // One "D:response" with the full property set of a node; `etag` is left
  // out when empty.
  void add(std::string_view href, int64_t length, std::string_view contentType,
           std::string_view etag, bool collection);
  // One "D:response" with the properties as given.
  void add(const PropResponse& r);

  // Makes room for `responses` more responses at once, so that a long
  // listing is not copied again each time the buffer doubles.
  void expect(size_t responses);

  // Where the document ends now; rewind() drops what was added after it.
  size_t mark() const { return out_.size(); }
  void rewind(size_t mark) { out_.resize(mark); }

  std::string finish() &&;

 private:
  void open(std::string_view href);
  void close(std::string_view status);

  std::string out_;
  std::string creationDate_;
  std::string lastModified_;
};

// One "D:multistatus" document of `responses`.
std::string multistatusXml(const std::vector<PropResponse>& responses);

// The "D:prop" document that answers a LOCK with `token`.
std::string lockDiscoveryXml(std::string_view token);

}  // namespace orvane::webdav
