#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::core {

struct PosixError;

// An error value: a message text and, optionally, the error it wraps. Copies
// share one immutable representation, so passing errors around is cheap.
// Typed conditions (a PosixError, a cancelled or expired Context) stay
// reachable through any number of wrapping layers.
class Error {
 public:
  explicit Error(std::string message);

  // "context: <cause text>", keeping `cause` reachable.
  static Error wrap(std::string_view context, const Error& cause);
  // Exactly `message` as text, keeping `cause` reachable.
  static Error withCause(std::string message, const Error& cause);
  static Error canceled();
  static Error deadlineExceeded();
  static Error fromPosix(PosixError posix);

  const std::string& message() const;
  // The wrapped error, or nullptr.
  const Error* cause() const;
  // The PosixError held at this layer (not through wrapping), or nullptr.
  const PosixError* posixHere() const;
  bool isCanceledHere() const;
  bool isDeadlineExceededHere() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

// The first PosixError in the chain of `err`, or nullptr.
const PosixError* asPosix(const Error& err);
bool isPosix(const Error& err);
// True when `err` is, or wraps, an expired deadline.
bool isDeadlineExceeded(const Error& err);
// True when `err` is, or wraps, an explicit cancellation.
bool isCanceled(const Error& err);

}  // namespace orvane::core
