#include "adapter/webdav/credentials.hpp"

#include <crypt.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace orvane::webdav {

namespace {

constexpr std::string_view kHashPrefixes[] = {"$2a$", "$2b$", "$2y$", "$6$", "$y$"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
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
  const char* computed = crypt_rn(phrase.c_str(), stored.c_str(), data.get(), sizeof(crypt_data));
  bool equal = computed != nullptr && computed[0] != '*' &&
               std::strlen(computed) == stored.size() &&
               CRYPTO_memcmp(computed, stored.data(), stored.size()) == 0;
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

core::Result<std::shared_ptr<const Credentials>> Credentials::Parse(std::string_view text) {
  std::shared_ptr<Credentials> creds(new Credentials());
  int lineNumber = 0;
  while (!text.empty()) {
    ++lineNumber;
    size_t newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline));
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    if (line.empty() || line.front() == '#') continue;

    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return core::fail(fmt::format("line {}: want user:hash", lineNumber));
    }
    std::string user(line.substr(0, colon));
    std::string_view hash = line.substr(colon + 1);
    if (!isSupportedHash(hash) || !hashCharsValid(hash)) {
      return core::fail(fmt::format(
          "line {}: password of user {} is not a bcrypt, SHA-512-crypt or yescrypt hash",
          lineNumber, user));
    }
    if (creds->hashes_.contains(user)) {
      return core::fail(fmt::format("line {}: user {} listed twice", lineNumber, user));
    }
    if (creds->decoy_.empty()) creds->decoy_ = hash;
    creds->hashes_.emplace(std::move(user), std::string(hash));
  }
  return std::shared_ptr<const Credentials>(std::move(creds));
}

bool Credentials::Verify(std::string_view user, std::string_view password) const {
  auto it = hashes_.find(std::string(user));
  if (it == hashes_.end()) {
    if (!decoy_.empty()) (void)hashMatches(password, decoy_);
    return false;
  }
  return hashMatches(password, it->second);
}

}  // namespace orvane::webdav
