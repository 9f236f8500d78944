/*
 * Implements Context as a shared State holding a stop_source, an optional deadline and the first
 * cancel reason. A derived context gets its own State, whose deadline is the earlier of the
 * parent's and its own. It also gets a stop callback on the parent's token that copies the
 * parent's reason into the child. A Canceler shares the same State as its Context, and err() tests
 * the stop flag before the deadline.
 */
#include "core/context.hpp"

#include <functional>
#include <mutex>

namespace orvane::core {

// `reason` is written once, before `source` is stopped, under `mu`.
struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  std::mutex mu;
  std::optional<Error> reason;  // guarded by mu
  // Propagates a parent's cancel; destroyed with this state.
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  void cancel(const Error& why) {
    {
      std::lock_guard lock(mu);
      // Only the first cancel records its reason and requests the stop; later calls return here
      // with their reason dropped.
      if (reason) return;
      reason = why;
    }
    // request_stop runs the children's callbacks on this thread, and they call cancelReason() on
    // this state, so holding mu here would deadlock them.
    source.request_stop();
  }

  std::optional<Error> cancelReason() {
    std::lock_guard lock(mu);
    return reason;
  }
};

struct ContextFactory {
  static CancelableContext derive(const Context& parent,
                                  std::optional<Context::Clock::time_point> at) {
    auto state = std::make_shared<Context::State>();
    state->deadline = Context::earliest(parent.deadline(), at);
    if (parent.state_) {
      // Weak pointers, because the callback is stored in the child's own state: a strong child
      // pointer would keep that state alive through itself, and a vanished parent only loses its
      // reason.
      std::weak_ptr<Context::State> weakChild = state;
      std::weak_ptr<Context::State> weakParent = parent.state_;
      // If the parent is already cancelled, std::stop_callback runs the callback inside emplace,
      // so the child starts out cancelled.
      state->parentLink.emplace(parent.stopToken(), std::function<void()>([weakChild, weakParent] {
                                  auto child = weakChild.lock();
                                  auto from = weakParent.lock();
                                  if (!child) return;
                                  std::optional<Error> why;
                                  if (from) why = from->cancelReason();
                                  // With the parent state gone, the child still ends, with the
                                  // plain canceled error.
                                  child->cancel(why ? *why : Error::canceled());
                                }));
    }
    return CancelableContext{Context(state), Canceler(state)};
  }
};

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  if (state_->source.stop_requested()) {
    if (auto why = state_->cancelReason()) return why;
    return Error::canceled();
  }
  // The deadline is compared with the clock on every call; nothing stops the source when it
  // passes.
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error::deadlineExceeded();
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

std::stop_token Context::stopToken() const {
  if (!state_) return {};
  return state_->source.get_token();
}

bool Context::sleepFor(Duration d) const {
  auto until = Clock::now() + d;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so the wait ends only on a cancel or at the earlier of `until` and
  // the context's deadline.
  wait(
      cv, lock, [] { return false; }, until);
  // A deadline before `until` ends the wait early and makes done() true, so the result is false.
  return !done() && Clock::now() >= until;
}

std::optional<Context::Clock::time_point> Context::earliest(std::optional<Clock::time_point> a,
                                                            std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Canceler& Canceler::operator=(Canceler&& other) noexcept {
  if (this != &other) {
    (*this)();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Canceler::operator()() {
  if (state_) state_->cancel(Error::canceled());
}

CancelableContext withCancel(const Context& parent) {
  return ContextFactory::derive(parent, std::nullopt);
}

CancelableContext withDeadline(const Context& parent, Context::Clock::time_point at) {
  return ContextFactory::derive(parent, at);
}

CancelableContext withTimeout(const Context& parent, Duration timeout) {
  // The timeout is measured from this call.
  return ContextFactory::derive(parent, Context::Clock::now() + timeout);
}

}  // namespace orvane::core
