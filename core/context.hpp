#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.hpp"

namespace orvane::core {

using Duration = std::chrono::nanoseconds;

// A cancellation scope with an optional deadline, passed down call chains.
// Cancelling a context cancels every context derived from it. The deadline is
// checked lazily: err() reports it once it has passed, and the waits below
// wake up at it; stop callbacks fire only on an explicit cancel.
// Copies share state; a default-constructed Context never ends.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context background() { return Context(); }

  // "context canceled" or "context deadline exceeded" once the context ended.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const;
  // Stops on cancel (not on deadline); use with std::stop_callback.
  std::stop_token stopToken() const;

  // Waits until pred() holds, the context ends, or `until` passes; returns
  // pred(). `lock` must be held.
  template <typename Lock, typename Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred,
            std::optional<Clock::time_point> until = std::nullopt) const {
    std::optional<Clock::time_point> limit = earliest(until, deadline());
    if (limit) return cv.wait_until(lock, stopToken(), *limit, std::move(pred));
    return cv.wait(lock, stopToken(), std::move(pred));
  }

  // Sleeps for `d` unless the context ends first; true when the full time passed.
  bool sleepFor(Duration d) const;

 private:
  struct State;
  friend class Canceler;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                   std::optional<Clock::time_point> b);

  std::shared_ptr<State> state_;
};

// Cancels its context when called or destroyed. Move-only.
class Canceler {
 public:
  Canceler() = default;
  Canceler(Canceler&&) noexcept = default;
  Canceler& operator=(Canceler&& other) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler() { (*this)(); }

  void operator()();

 private:
  friend struct ContextFactory;
  explicit Canceler(std::shared_ptr<Context::State> state) : state_(std::move(state)) {}
  std::shared_ptr<Context::State> state_;
};

struct CancelableContext {
  Context ctx;
  Canceler cancel;
};

[[nodiscard]] CancelableContext withCancel(const Context& parent);
[[nodiscard]] CancelableContext withDeadline(const Context& parent, Context::Clock::time_point at);
[[nodiscard]] CancelableContext withTimeout(const Context& parent, Duration timeout);

}  // namespace orvane::core
