/*
 * Loads a colon-separated user file into Credentials and checks passwords against its crypt
 * hashes. Parse reads the text line by line and skips blank lines and '#' comments. For each user
 * it checks the hash by prefix and alphabet, takes the identity from the uid and gid fields or
 * from a numeric user name, and rejects duplicate names. The first hash seen becomes a decoy.
 * Verify hashes the password with crypt_rn and compares the result in constant time, spending the
 * same work on unknown names whenever a decoy exists.
 */
#include "adapter/webdav/credentials.hpp"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace orvane::webdav {

namespace {

// A hash needs at least one character after one of these prefixes.
constexpr std::string_view kHashPrefixes[] = {"$2a$", "$2b$", "$2y$", "$6$", "$y$"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' is trimmed too, so files with CRLF line ends parse.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The crypt alphabet, "$" separators and "rounds=" settings; anything else
// is no hash.
bool hashCharsValid(std::string_view hash) {
  for (char c : hash) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '/' || c == '$' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// Hashes `password` with the settings of `stored` and compares the outcome
// with `stored` in constant time.
bool hashMatches(std::string_view password, const std::string& stored) {
  // crypt works on C strings: a password with a NUL byte would be cut short.
  if (password.find('\0') != std::string_view::npos) return false;
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  // The stored hash carries its own method and salt, so passing it as the setting reproduces the
  // same string for the right password.
  const char* computed = crypt_rn(phrase.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  // A result starting with '*' is a failure token and never matches. Lengths are compared first,
  // so CRYPTO_memcmp reads stored.size() bytes that exist in both strings.
  bool equal = computed != nullptr && computed[0] != '*' &&
               std::strlen(computed) == stored.size() &&
               CRYPTO_memcmp(computed, stored.data(), stored.size()) == 0;
  // Both the crypt work area and the copy of the password are wiped before returning.
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  return equal;
}

}  // namespace

bool isSupportedHash(std::string_view hash) {
  for (std::string_view prefix : kHashPrefixes) {
    if (hash.starts_with(prefix) && hash.size() > prefix.size()) return true;
  }
  return false;
}

core::Result<std::shared_ptr<const Credentials>> Credentials::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(fmt::format("auth file {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return core::fail(fmt::format("auth file {}: read failed", path));
  auto parsed = Parse(text.str());
  if (!parsed)
    return core::fail(core::Error::wrap(fmt::format("auth file {}", path), parsed.error()));
  return parsed;
}

namespace {

// A whole decimal number below 2^32, or nothing.
std::optional<uint32_t> parseID(std::string_view text) {
  // More than ten digits never fit in 32 bits. Ten digits still may, so "4294967296" gets through
  // the loop and is refused by the range check.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t colon = line.find(':');
    // Every colon ends a field. "u:h:" gives three fields, the last one empty, and a line without
    // a colon gives a single field.
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// The identity a line gives its user: from the uid and gid fields, else from
// a user name that is a number.
core::Result<core::CallerIdentity> identityOf(const std::vector<std::string_view>& fields,
                                              int lineNumber) {
  const std::string_view user = fields[0];
  // Parse guarantees 2, 4 or 5 fields here. With two fields, a user named "1000" gets uid and gid
  // 1000.
  if (fields.size() == 2) {
    auto id = parseID(user);
    if (!id) {
      return core::fail(fmt::format(
          "line {}: user {} is not a number and has no uid:gid after the hash", lineNumber, user));
    }
    return core::CallerIdentity{*id, *id, ""};
  }
  auto uid = parseID(fields[2]);
  auto gid = parseID(fields[3]);
  if (!uid || !gid) {
    return core::fail(
        fmt::format("line {}: uid and gid of user {} must be whole numbers", lineNumber, user));
  }
  // The optional fifth field is kept as written; without it the string is empty.
  return core::CallerIdentity{*uid, *gid, fields.size() == 5 ? std::string(fields[4]) : ""};
}

}  // namespace

core::Result<std::shared_ptr<const Credentials>> Credentials::Parse(std::string_view text) {
  std::shared_ptr<Credentials> creds(new Credentials());
  int lineNumber = 0;
  while (!text.empty()) {
    // Skipped lines are counted too, so error messages name the actual line in the file.
    ++lineNumber;
    size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string_view> fields = splitFields(line);
    // Three fields would be a uid without a gid. An empty fields[0] rejects a line that starts
    // with ':'.
    if (fields.size() < 2 || fields.size() == 3 || fields.size() > 5 || fields[0].empty()) {
      return core::fail(fmt::format("line {}: want user:hash[:uid:gid[:namespace]]", lineNumber));
    }
    std::string name(fields[0]);
    std::string_view hash = fields[1];
    if (!isSupportedHash(hash) || !hashCharsValid(hash)) {
      return core::fail(fmt::format(
          "line {}: password of user {} is not a bcrypt, SHA-512-crypt or yescrypt hash",
          lineNumber, name));
    }
    if (creds->users_.contains(name)) {
      return core::fail(fmt::format("line {}: user {} listed twice", lineNumber, name));
    }
    auto identity = identityOf(fields, lineNumber);
    if (!identity) return core::fail(identity.error());
    // Only the hash of the first listed user becomes the decoy.
    if (creds->decoy_.empty()) creds->decoy_ = hash;
    creds->users_.emplace(std::move(name), user{std::string(hash), std::move(*identity)});
  }
  return std::shared_ptr<const Credentials>(std::move(creds));
}

std::optional<core::CallerIdentity> Credentials::Verify(std::string_view name,
                                                        std::string_view password) const {
  auto it = users_.find(std::string(name));
  if (it == users_.end()) {
    // With no users there is no decoy, and an unknown name returns at once.
    if (!decoy_.empty()) (void)hashMatches(password, decoy_);  // the same cost as a known user
    return std::nullopt;
  }
  if (!hashMatches(password, it->second.hash)) return std::nullopt;
  return it->second.identity;
}

}  // namespace orvane::webdav
