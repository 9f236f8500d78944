/*
 * Runs the filesystem's lifecycle and bookkeeping: audit spans that time an operation and hand it
 * to the configured audit callback, registration of providers and change notifiers, shutdown
 * hooks, and the Prometheus text export. Providers live in a map guarded by `mu_`, while clean-up
 * hooks sit in their own list under `cleanupMu_`. Shutdown closes handles first, then streams and
 * event subscriptions, and runs the hooks last, newest first.
 */
#include <algorithm>

#include "core/filesystem_impl.hpp"
#include "core/log.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

// A handle closed by the filesystem has no caller left to hear of a failed
// final flush: it goes to the log.
void closeLogged(Handle& handle, const Context& ctx) {
  if (auto closed = handle.Close(ctx); !closed) {
    defaultLogger()->warn("close handle", {{"path", handle.Path()}, {"err", closed.error()}});
  }
}

}  // namespace

// Both clocks are read at construction: the wall time stamps the entry, and the steady time
// measures the duration without being moved by clock changes.
auditSpan::auditSpan(const AuditFunc* fn, std::string op, std::string path, CallerIdentity caller)
    : fn_(fn),
      op_(std::move(op)),
      path_(std::move(path)),
      caller_(std::move(caller)),
      wallStart_(std::chrono::system_clock::now()),
      start_(std::chrono::steady_clock::now()) {}

// A default-constructed span has a null function, so finishing it does nothing; otherwise the
// callback gets the steady time elapsed since construction and the optional error.
void auditSpan::finish(const std::optional<Error>& err) const {
  if (fn_ == nullptr) return;
  (*fn_)(
      AuditEntry{wallStart_, op_, path_, caller_, err, std::chrono::steady_clock::now() - start_});
}

auditSpan fsImpl::audit(std::string op, std::string path, const CallerIdentity& caller) const {
  // No clock is read and nothing is copied when auditing is off.
  if (!cfg_.AuditFunc) return auditSpan();
  return auditSpan(&cfg_.AuditFunc, std::move(op), std::move(path), caller);
}

Status fsImpl::RegisterProvider(std::shared_ptr<Provider> provider) {
  // A null provider or one with an empty ID is rejected as invalid before any lock is taken.
  if (!provider) return fail(posix(Errno::Invalid, "", ""));
  std::string id = provider->ID();
  if (id.empty()) return fail(posix(Errno::Invalid, "", ""));
  std::unique_lock lock(mu_);
  // IDs are unique: a second provider under an existing ID fails with Exists and leaves the first
  // in place.
  if (providers_.contains(id)) return fail(posix(Errno::Exists, "", id));
  providers_.emplace(std::move(id), std::move(provider));
  return {};
}

std::map<std::string, std::string> fsImpl::ProviderHealth(const Context& ctx) const {
  std::map<std::string, std::string> health;
  std::shared_lock lock(mu_);
  for (const auto& [id, provider] : providers_) {
    // Health checks are optional: a provider that is not HealthCheckable reports "unknown", the
    // others "healthy" or the error message, all under the shared lock.
    auto* checkable = dynamic_cast<HealthCheckable*>(provider.get());
    if (checkable == nullptr) {
      health[id] = "unknown";
    } else if (auto ok = checkable->HealthCheck(ctx); ok) {
      health[id] = "healthy";
    } else {
      health[id] = "unhealthy: " + ok.error().message();
    }
  }
  return health;
}

std::function<void()> fsImpl::RegisterNotifier(EventFunc fn, std::string prefix) {
  uint64_t id = events_.register_(std::move(fn), std::move(prefix));
  // A filesystem that is already gone has no subscribers left to drop.
  return [weak = weak_from_this(), id] {
    if (auto self = weak.lock()) self->events_.unregister(id);
  };
}

void fsImpl::OnShutdown(CleanupFunc fn) {
  std::lock_guard lock(cleanupMu_);
  cleanup_.push_back(std::move(fn));
}

void fsImpl::runCleanup() {
  std::vector<CleanupFunc> hooks;
  {
    std::lock_guard lock(cleanupMu_);
    // Swapping under the lock empties the list, so a second run finds nothing, and the hooks then
    // run without `cleanupMu_` held.
    hooks.swap(cleanup_);
  }
  // Hooks run in reverse registration order; a failing hook is logged and the rest still run.
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) {
    if (auto done = (*it)(); !done) defaultLogger()->warn("clean-up hook", {{"err", done.error()}});
  }
}

Status fsImpl::Shutdown(const Context& ctx) {
  // Each handle is closed only while `ctx` is still live; with no handles
  // the context is not consulted.
  for (const std::shared_ptr<Handle>& handle : handles_.snapshot()) {
    // A context that ends midway returns its error at once, leaving later handles open and the
    // streams, events and hooks untouched.
    if (auto err = ctx.err()) return fail(*err);
    closeLogged(*handle, ctx);
  }
  streams_.closeAll();
  events_.clear();
  runCleanup();
  return {};
}

void fsImpl::CloseAllHandles() {
  // Every handle in the snapshot is closed with a background context, so no deadline cuts it
  // short; failures are only logged.
  for (const std::shared_ptr<Handle>& handle : handles_.snapshot()) {
    closeLogged(*handle, Context::background());
  }
}

std::string fsImpl::Prometheus() const {
  std::string text = metrics_.Prometheus();
  size_t mounts = 0, providers = 0;
  {
    std::shared_lock lock(mu_);
    mounts = router_.count();
    providers = providers_.size();
  }
  // Mount and provider counts are read under the shared lock; breaker states and the active handle
  // count are gathered after it is released.
  std::vector<breakerGauge> breakers = breakerStates();
  const auto active = static_cast<uint64_t>(handles_.Active());
  appendFilesystemGauges(text, filesystemGauges{mounts, active, providers, breakers});
  return text;
}

}  // namespace orvane::core
