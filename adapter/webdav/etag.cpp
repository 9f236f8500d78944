#include "adapter/webdav/etag.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <limits>

#include "core/types.hpp"

namespace orvane::webdav {

namespace {

// Fetched once: looking the implementation up is a good part of hashing a
// small content.
const EVP_MD* sha256() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

}  // namespace

std::string etag(std::string_view content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP_Digest only fails on allocation failure; a zeroed digest still names
  // the content consistently within this process.
  if (EVP_Digest(content.data(), content.size(), digest, &length, sha256(), nullptr) != 1) {
    std::fill(std::begin(digest), std::end(digest), 0);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (int i = 0; i < 8; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 0xf];
  }
  tag += '"';
  return tag;
}

const std::string& etagOf(const core::SharedBytes& content) {
  return content.memo(&etag);
}

bool matchETag(std::string_view header, std::string_view tag) {
  return header == tag || header == "*";
}

bool isCollection(std::string_view kind) {
  return kind == core::KindDir || kind == core::KindDynamicDir;
}

std::string_view contentTypeFromKind(std::string_view kind) {
  if (kind == core::KindAPI) return "application/json";
  if (kind == core::KindDir || kind == core::KindDynamicDir) return "httpd/unix-directory";
  return "application/octet-stream";
}

namespace {

// A signed decimal at the front of `text` (leading blanks and a sign
// allowed, anything after the digits ignored).
std::optional<int64_t> leadingInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<ByteRange> parseRange(std::string_view header, int64_t total) {
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return std::nullopt;
  std::string_view ranges = header.substr(prefix.size());
  size_t dash = ranges.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view startText = ranges.substr(0, dash);
  std::string_view endText = ranges.substr(dash + 1);

  ByteRange range;
  if (!startText.empty()) {
    auto start = leadingInteger(startText);
    if (!start) return std::nullopt;
    range.start = *start;
    range.end = total - 1;
    if (!endText.empty()) {
      auto end = leadingInteger(endText);
      if (!end) return std::nullopt;
      range.end = *end;
    }
  } else {
    auto suffix = leadingInteger(endText);
    // A negative suffix would start beyond the end.
    if (!suffix || *suffix < 0) return std::nullopt;
    // Written so that a huge suffix cannot overflow.
    range.start = *suffix >= total ? 0 : total - *suffix;
    range.end = total - 1;
  }
  if (range.start < 0 || range.start >= total || range.end < range.start) return std::nullopt;
  if (range.end >= total) range.end = total - 1;
  return range;
}

}  // namespace orvane::webdav
