#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::webdav {

// The users allowed to present Basic credentials, read from an htpasswd-style
// file of "user:hash[:uid:gid[:namespace]]" lines. Without the identity
// fields the user name must be a number, which is then the uid and the gid;
// no other name is let in as uid 0 by accident. Only hashed passwords are
// accepted: bcrypt ($2a$, $2b$, $2y$), SHA-512-crypt ($6$) and yescrypt
// ($y$). Blank lines and lines starting with "#" are skipped. Immutable once
// loaded, so any number of threads may verify at once. No message ever
// holds a password or a hash.
class Credentials {
 public:
  // Reads and parses the file at `path`.
  static core::Result<std::shared_ptr<const Credentials>> Load(const std::string& path);
  // Parses the text of such a file.
  static core::Result<std::shared_ptr<const Credentials>> Parse(std::string_view text);

  // The identity of `user` when it is known and `password` hashes to its
  // stored hash. An unknown user costs one hash computation too, so timing
  // does not tell which users exist.
  std::optional<core::CallerIdentity> Verify(std::string_view user,
                                             std::string_view password) const;

  size_t size() const { return users_.size(); }

 private:
  struct user {
    std::string hash;
    core::CallerIdentity identity;
  };

  Credentials() = default;

  std::unordered_map<std::string, user> users_;
  std::string decoy_;  // a stored hash, hashed against for unknown users
};

// True when `hash` starts with the prefix of a supported algorithm.
bool isSupportedHash(std::string_view hash);

}  // namespace orvane::webdav
