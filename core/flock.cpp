/*
 * Keeps one advisory lock state per path in a map and grants shared or exclusive locks to holders.
 * acquire fetches the path's state through stateFor, then loops under that state's mutex. On each
 * pass it moves to a fresh state if the old one was purged, grants the lock when it is grantable,
 * or fails or waits on the condition variable. release and purge change a state under its mutex
 * and then notify_all outside it, which wakes those waiters to test again. A holder's kind is
 * atomic and changes only under the state mutex of its path.
 */
#include "core/flock.hpp"

#include <algorithm>

#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

using Clock = Context::Clock;

std::unexpected<Error> lockError(Errno code, std::string_view path,
                                 std::optional<Error> cause = std::nullopt) {
  // Every lock error names OpWrite as its operation and can carry an optional cause.
  return fail(posix(code, OpWrite, path, std::move(cause)));
}

bool isSharedHolder(const lockState& state, uint64_t id) {
  return std::find(state.shared.begin(), state.shared.end(), id) != state.shared.end();
}

void removeSharedHolder(lockState& state, uint64_t id) {
  // grant never pushes an id that is already present, so this removes at most one entry.
  std::erase(state.shared, id);
}

// Shared requests are refused only by another exclusive holder; an exclusive
// request also needs the shared set empty or holding nothing but itself.
bool grantable(const lockState& state, uint64_t id, LockKind kind) {
  // An exclusive holder other than `id` blocks both kinds; the holder's own exclusive lock does
  // not block it.
  if (state.excl != 0 && state.excl != id) return false;
  if (kind == LockShared) return true;
  // Example: with shared = {7}, holder 7 asking for exclusive is granted, and grant moves it out
  // of the shared list.
  return state.shared.empty() || (state.shared.size() == 1 && state.shared.front() == id);
}

// A holder holds one lock at most: granting one kind drops the other.
void grant(lockState& state, lockHolder& holder, LockKind kind) {
  if (kind == LockShared) {
    if (!isSharedHolder(state, holder.id)) state.shared.push_back(holder.id);
    // A holder taking shared over its own exclusive lock gives up the exclusive lock.
    if (state.excl == holder.id) state.excl = 0;
  } else {
    removeSharedHolder(state, holder.id);
    state.excl = holder.id;
  }
  holder.kind.store(kind);
}

// A holder whose kind dates from a forgotten state holds nothing once its
// request against the fresh state fails.
void forgetStaleKind(const lockState& state, lockHolder& holder) {
  if (state.excl != holder.id && !isSharedHolder(state, holder.id)) holder.kind.store(LockNone);
}

Clock::time_point lockDeadline(const Context& ctx, Duration limit) {
  const Clock::time_point now = Clock::now();
  // Saturates rather than overflowing: a huge limit makes the deadline time_point::max().
  Clock::time_point deadline =
      limit >= Clock::time_point::max() - now ? Clock::time_point::max() : now + limit;
  // The earlier of the context's deadline and the wait limit wins.
  if (auto ctxDeadline = ctx.deadline(); ctxDeadline && *ctxDeadline < deadline) {
    deadline = *ctxDeadline;
  }
  return deadline;
}

}  // namespace

lockManager::lockManager(Duration deadlockTimeout)
    : deadlockTimeout_(deadlockTimeout.count() == 0 ? defaultLockTimeout : deadlockTimeout) {}

Status lockManager::acquire(const Context& ctx, std::string_view path, lockHolder& holder,
                            LockKind kind, bool nonblock) {
  if (kind != LockShared && kind != LockExclusive) return lockError(Errno::Invalid, path);
  // The held kind is read before any state lock is taken.
  const LockKind held = holder.kind.load();
  // Upgrades and downgrades are a release followed by a fresh request.
  if (held != LockNone && held != kind) (void)release(path, holder);

  // Computed once, so retries after a purge share one deadline instead of restarting the wait.
  const Clock::time_point deadline = lockDeadline(ctx, deadlockTimeout_);
  std::shared_ptr<lockState> state = stateFor(path);
  std::unique_lock lock(state->mu);
  for (;;) {
    if (state->purged) {
      // The state lock is dropped before stateFor takes mu_, to keep the order mu_ before a
      // state's lock.
      lock.unlock();
      state = stateFor(path);
      lock = std::unique_lock(state->mu);
      continue;
    }
    // Also true when the holder already holds `kind` here.
    if (grantable(*state, holder.id, kind)) {
      grant(*state, holder, kind);
      return {};
    }
    forgetStaleKind(*state, holder);
    if (nonblock) return lockError(Errno::Busy, path);
    // An already expired deadline fails without waiting.
    if (deadline <= Clock::now()) return lockError(Errno::TimedOut, path);

    // The predicate is tested again on every wake; a purge also ends the wait so the loop can move
    // to the fresh state.
    ctx.wait(
        state->cond, lock, [&] { return state->purged || grantable(*state, holder.id, kind); },
        deadline);
    // When the context ends, its error is kept as the cause of the ETIMEDOUT.
    if (auto err = ctx.err()) return lockError(Errno::TimedOut, path, *err);
    // Only a strictly passed deadline fails; otherwise the loop tests the grant again.
    if (Clock::now() > deadline) return lockError(Errno::TimedOut, path);
  }
}

Status lockManager::release(std::string_view path, lockHolder& holder) {
  // find, not stateFor, so that releasing on an unknown or purged path creates no state.
  std::shared_ptr<lockState> state = find(path);
  if (!state) {
    holder.kind.store(LockNone);
    return {};
  }
  {
    std::lock_guard lock(state->mu);
    removeSharedHolder(*state, holder.id);
    if (state->excl == holder.id) state->excl = 0;
    holder.kind.store(LockNone);
  }
  // Notified after the mutex is dropped, so woken waiters do not block on it at once.
  state->cond.notify_all();
  return {};
}

void lockManager::purge(std::string_view path) {
  std::shared_ptr<lockState> state;
  {
    std::lock_guard lock(mu_);
    auto it = states_.find(path);
    if (it == states_.end()) return;
    state = std::move(it->second);
    // Requests made after this get a new state from stateFor; waiters on the old state see purged.
    states_.erase(it);
  }
  {
    std::lock_guard lock(state->mu);
    state->purged = true;
  }
  state->cond.notify_all();
}

std::shared_ptr<lockState> lockManager::stateFor(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = states_.find(path);
  if (it == states_.end()) {
    // The string key is built only on insert; the transparent hash lets lookups take a
    // string_view.
    it = states_.emplace(std::string(path), std::make_shared<lockState>()).first;
  }
  return it->second;
}

std::shared_ptr<lockState> lockManager::find(std::string_view path) {
  std::lock_guard lock(mu_);
  auto it = states_.find(path);
  return it == states_.end() ? nullptr : it->second;
}

}  // namespace orvane::core
