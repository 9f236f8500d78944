/*
 * Bounds the number of requests in progress with a mutex, a condition variable and two counters.
 * Acquire waits on freed_ until a slot is free or the context ends, and Release decrements the
 * count and wakes one waiter. The middlewares take a slot before calling next and return it
 * through a guard's destructor. The per-connection one uses a shared holder instead, which a
 * take-over can keep alive.
 */
#include "adapter/middleware/conn_limit.hpp"

namespace orvane::middleware {

void ConnLimiter::Acquire() {
  (void)Acquire(core::Context::background());
}

bool ConnLimiter::Acquire(const core::Context& ctx) {
  std::unique_lock lock(mu_);
  auto hasFreeSlot = [this] { return slots_ <= 0 || count_ < slots_; };
  ++waiting_;
  // waiting_ spans the whole wait, so Waiting also counts a caller whose slot is free at once
  // while it is inside.
  bool got = ctx.wait(freed_, lock, hasFreeSlot);
  --waiting_;
  if (!got) return false;
  ++count_;
  return true;
}

void ConnLimiter::Release() {
  {
    std::lock_guard lock(mu_);
    if (count_ > 0) --count_;
  }
  freed_.notify_one();
}

int64_t ConnLimiter::Active() const {
  std::lock_guard lock(mu_);
  return count_;
}

int64_t ConnLimiter::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

std::shared_ptr<ConnLimiter> NewConnLimiter(int64_t slots) {
  return std::make_shared<ConnLimiter>(slots);
}

namespace {

struct SlotGuard {
  ConnLimiter& limiter;
  ~SlotGuard() { limiter.Release(); }
};

// A slot that can be handed on to a taken connection.
struct SharedSlot {
  std::shared_ptr<ConnLimiter> limiter;
  ~SharedSlot() { limiter->Release(); }
};

}  // namespace

adapter::Middleware ConnLimit(std::shared_ptr<ConnLimiter> limiter) {
  return [limiter](adapter::Handler next) -> adapter::Handler {
    return [limiter, next = std::move(next)](adapter::ResponseWriter& w, adapter::Request& req) {
      if (!limiter->Acquire(req.ctx)) return;
      SlotGuard slot{*limiter};
      next(w, req);
    };
  };
}

adapter::Middleware ConnLimitPerConnection(std::shared_ptr<ConnLimiter> limiter) {
  return [limiter](adapter::Handler next) -> adapter::Handler {
    return [limiter, next = std::move(next)](adapter::ResponseWriter& w, adapter::Request& req) {
      if (!limiter->Acquire(req.ctx)) return;
      // Without a take-over this local is the only owner, so the slot is released when the handler
      // returns.
      auto slot = std::make_shared<SharedSlot>(limiter);
      // Held until the request ends, or with a take-over the connection.
      if (req.takeover != nullptr) req.takeover->hold(slot);
      next(w, req);
    };
  };
}

}  // namespace orvane::middleware
