#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

namespace orvane::webdav {

// The users allowed to present Basic credentials, read from an htpasswd-style
// file of "user:hash" lines. Only hashed passwords are accepted: bcrypt
// ($2a$, $2b$, $2y$), SHA-512-crypt ($6$) and yescrypt ($y$). Blank lines and
// lines starting with "#" are skipped. Immutable once loaded, so any number
// of threads may verify at once. No message ever holds a password or a hash.
class Credentials {
 public:
  // Reads and parses the file at `path`.
  static core::Result<std::shared_ptr<const Credentials>> Load(const std::string& path);
  // Parses the text of such a file.
  static core::Result<std::shared_ptr<const Credentials>> Parse(std::string_view text);

  // True when `user` is known and `password` hashes to its stored hash. An
  // unknown user costs one hash computation too, so timing does not tell
  // which users exist.
  bool Verify(std::string_view user, std::string_view password) const;

  size_t size() const { return hashes_.size(); }

 private:
  Credentials() = default;

  std::unordered_map<std::string, std::string> hashes_;  // user to stored hash
  std::string decoy_;  // a stored hash, hashed against for unknown users
};

// True when `hash` starts with the prefix of a supported algorithm.
bool isSupportedHash(std::string_view hash);

}  // namespace orvane::webdav
