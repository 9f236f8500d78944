#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/types.hpp"

namespace orvane::core {

// What the lock table knows of one lock holder (an open handle): a number that
// is never reused, and the kind of lock it holds. `kind` is written by the
// lock manager under the state lock of the holder's path and read anywhere.
struct lockHolder {
  explicit lockHolder(uint64_t holderID) : id(holderID) {}
  const uint64_t id;
  std::atomic<LockKind> kind{LockNone};
};

// The advisory lock of one path: any number of shared holders, or one
// exclusive holder. `mu` guards every field and `cond` waits on it; it is an
// innermost lock.
struct lockState {
  std::mutex mu;
  std::condition_variable_any cond;
  std::vector<uint64_t> shared;  // holder ids; usually a handful
  uint64_t excl = 0;             // holder id, 0 when none
  // Set once the manager forgot this state; waiters move to the fresh one.
  bool purged = false;
};

// Whole-file advisory locks keyed by path text, taken by handles.
//
// A blocking request waits on its path's condition variable, bounded by the
// earlier of now + the wait limit and the context's deadline. The wait wakes
// at that deadline by itself, at once when the context is cancelled (the wait
// watches the context's stop token), and on every release or purge of the
// path (notify_all); each wake re-tests the grant. So no helper thread is
// needed per wait.
//
// Thread-safe. mu_ guards states_ only and is never held while a state's lock
// is taken. Lock order: the filesystem's mount-table lock, then mu_, then a
// state's lock.
class lockManager {
 public:
  // A `deadlockTimeout` of 0 means defaultLockTimeout.
  explicit lockManager(Duration deadlockTimeout = Duration(0));
  lockManager(const lockManager&) = delete;
  lockManager& operator=(const lockManager&) = delete;

  // Takes `kind` on `path` for `holder`. Holding the other kind, the holder
  // first lets go of it, so another holder may get in between. Fails with
  // "EINVAL" for a kind that is neither shared nor exclusive, "EBUSY" when
  // busy and `nonblock`, "ETIMEDOUT" at the deadline or, carrying the
  // context's error, when the context ends while waiting.
  Status acquire(const Context& ctx, std::string_view path, lockHolder& holder, LockKind kind,
                 bool nonblock);
  // Lets go of whatever `holder` holds on `path`; wakes the path's waiters.
  Status release(std::string_view path, lockHolder& holder);
  // Forgets the path's state. Its holders keep their kind until they
  // release; its waiters are woken and carry on against a fresh state.
  void purge(std::string_view path);
  // The path's state, created on first use.
  std::shared_ptr<lockState> stateFor(std::string_view path);

  Duration deadlockTimeout() const { return deadlockTimeout_; }

 private:
  struct pathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<lockState> find(std::string_view path);

  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<lockState>, pathHash, std::equal_to<>>
      states_;  // guarded by mu_
  const Duration deadlockTimeout_;
};

}  // namespace orvane::core
