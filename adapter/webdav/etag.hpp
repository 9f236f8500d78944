#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/shared_bytes.hpp"

namespace orvane::webdav {

// A strong entity tag: the first 8 bytes of the SHA-256 digest of `content`
// as 16 lowercase hex digits, in double quotes.
std::string etag(std::string_view content);

// The tag of shared content, computed once per version of it.
const std::string& etagOf(const core::SharedBytes& content);

// True when `header` is exactly `tag` or exactly "*"; no list parsing.
bool matchETag(std::string_view header, std::string_view tag);

// True for the kinds that list children ("dir", "dynamic_dir").
bool isCollection(std::string_view kind);

// The content type of a node kind.
std::string_view contentTypeFromKind(std::string_view kind);

struct ByteRange {
  int64_t start = 0;
  int64_t end = 0;  // inclusive
};

// The first range of a "bytes=" header value over content of `total` bytes,
// or nothing when it cannot be satisfied.
std::optional<ByteRange> parseRange(std::string_view header, int64_t total);

}  // namespace orvane::webdav
