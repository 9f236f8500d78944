/*
 * Implements Error as a shared pointer to an immutable Rep holding the text, an optional wrapped
 * cause, an optional PosixError and a condition tag. Each factory builds its Rep once, so copies
 * only share it. The free predicates walk the cause chain from the outermost layer inward and stop
 * at the first layer that matches.
 */
#include "core/error.hpp"

#include "core/posix_error.hpp"

namespace orvane::core {

namespace {
enum class Condition { None, Canceled, DeadlineExceeded };
}  // namespace

struct Error::Rep {
  std::string text;
  std::optional<Error> cause;
  std::optional<PosixError> posix;
  Condition condition = Condition::None;
};

Error::Error(std::string message)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::nullopt, std::nullopt})) {}

Error Error::wrap(std::string_view context, const Error& cause) {
  std::string text;
  // The 2 is for ": "; wrap("open", e) with e's text "no such file" gives "open: no such file".
  text.reserve(context.size() + 2 + cause.message().size());
  text.append(context).append(": ").append(cause.message());
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string message, const Error& cause) {
  return Error(std::make_shared<const Rep>(Rep{std::move(message), cause, std::nullopt}));
}

// Never destroyed: contexts may be cancelled by objects torn down at exit.
Error Error::canceled() {
  static const Error* err = new Error(std::make_shared<const Rep>(
      Rep{"context canceled", std::nullopt, std::nullopt, Condition::Canceled}));
  // Each call returns a copy sharing the one leaked Rep.
  return *err;
}

Error Error::deadlineExceeded() {
  static const Error* err = new Error(std::make_shared<const Rep>(
      Rep{"context deadline exceeded", std::nullopt, std::nullopt, Condition::DeadlineExceeded}));
  return *err;
}

Error Error::fromPosix(PosixError posix) {
  // Filled field by field: g++ 12 at -O3 takes a local optional copy of the
  // cause for one that may be uninitialized.
  auto rep = std::make_shared<Rep>();
  rep->text = posix.text();
  // The PosixError's Err becomes this layer's cause, so the chain walks continue past this layer
  // into it.
  rep->cause = posix.Err;
  rep->posix = std::move(posix);
  return Error(std::shared_ptr<const Rep>(std::move(rep)));
}

const std::string& Error::message() const {
  return rep_->text;
}
const Error* Error::cause() const {
  return rep_->cause ? &*rep_->cause : nullptr;
}
const PosixError* Error::posixHere() const {
  return rep_->posix ? &*rep_->posix : nullptr;
}
bool Error::isCanceledHere() const {
  return rep_->condition == Condition::Canceled;
}
bool Error::isDeadlineExceededHere() const {
  return rep_->condition == Condition::DeadlineExceeded;
}

const PosixError* asPosix(const Error& err) {
  // The outermost layer is checked first, so when several layers hold a PosixError the outermost
  // one is returned.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const PosixError* p = e->posixHere()) return p;
  }
  return nullptr;
}

bool isPosix(const Error& err) {
  return asPosix(err) != nullptr;
}

bool isDeadlineExceeded(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->isDeadlineExceededHere()) return true;
  }
  return false;
}

bool isCanceled(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->isCanceledHere()) return true;
  }
  return false;
}

}  // namespace orvane::core
