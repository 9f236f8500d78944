/*
 * Resolves which provider serves an operation on a mount, then performs the call with a timeout,
 * parameter building and an optional result cache. It also keeps the per-provider circuit
 * breakers. invokeProvider() takes the binding that providerFor() returns, and breakers are
 * created on first lookup and reported sorted by provider.
 */
#include <algorithm>

#include "core/cache_key.hpp"
#include "core/filesystem_impl.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

Result<providerBinding> fsImpl::providerFor(const MountEntry& mount, std::string_view op,
                                            std::string_view path) const {
  auto capIt = mount.Ops.find(op);
  // Checks run in this order: a missing or empty capability gives ENOSYS, an unknown provider ID
  // gives ECOMM, and an open breaker gives ECOMM with a cause naming the provider.
  if (capIt == mount.Ops.end() || !capIt->second) return fail(posix(Errno::NoSys, op, path));
  const std::shared_ptr<CapConfig>& cap = capIt->second;
  auto providerIt = providers_.find(cap->ProviderID);
  if (providerIt == providers_.end()) return fail(posix(Errno::Comm, op, path));
  if (breakerOpen(cap->ProviderID)) {
    return fail(posix(Errno::Comm, op, path,
                      Error("circuit breaker open for provider " + cap->ProviderID)));
  }
  return providerBinding{cap, providerIt->second};
}

Result<Bytes> fsImpl::invokeProvider(const Context& callerCtx, const providerBinding& binding,
                                     std::string_view op, std::string_view path,
                                     const ParamSet& params, std::string_view payload,
                                     const CallerIdentity& caller) {
  const CapConfig& cap = *binding.cap;
  // Every call has a limit: a provider that never answers holds its caller
  // for the binding's own timeout, or the filesystem's.
  const Duration limit = cap.Timeout.count() > 0 ? cap.Timeout : cfg_.ProviderTimeout;
  CancelableContext limited = withTimeout(callerCtx, limit);
  // `ctx` points into `limited`, which must stay alive until Invoke returns.
  const Context* ctx = &limited.ctx;

  ParamMap table;
  if (cap.ParamsFn) {
    std::optional<PathParams> pathParams = params.ToMap();
    OpContext opCtx{std::string(path), std::string(op), caller};
    // An empty parameter set hands the builder an empty map, and a builder failure becomes EINVAL
    // with the builder's error as its cause.
    auto built = cap.ParamsFn(pathParams ? *pathParams : PathParams{}, payload, opCtx);
    if (!built) return fail(posix(Errno::Invalid, op, path, built.error()));
    table = std::move(*built);
  } else {
    params.Each([&](std::string_view key, std::string_view value) {
      table.insert_or_assign(std::string(key), boost::json::string(value));
    });
  }

  std::string cacheKey;
  if (cap.CacheTTL.count() > 0) {
    // The key is built from the final parameter table, so calls with identical parameters share an
    // entry, and a hit skips the provider entirely.
    cacheKey = providerCacheKey(cap.ProviderID, cap.Action, table);
    if (auto hit = results_.get(cacheKey, now())) {
      metrics_.recordCacheHit();
      return std::move(*hit);
    }
    metrics_.recordCacheMiss();
  }

  auto result = binding.provider->Invoke(*ctx, cap.Action, table);
  // Failures are never stored, so an error is retried on the next call.
  if (!result) return fail(*MapProviderError(result.error(), op, path));
  if (!cacheKey.empty()) {
    const auto at = now();
    results_.put(std::move(cacheKey), result->Data, at + cap.CacheTTL, at);
  }
  return std::move(result->Data);
}

circuitBreaker& fsImpl::breakerFor(const std::string& id) const {
  std::lock_guard lock(breakersMu_);
  // Breakers are created on first lookup and live on the heap, so the returned reference stays
  // usable after the lock is released.
  auto& slot = breakers_[id];
  if (!slot) slot = std::make_unique<circuitBreaker>();
  return *slot;
}

bool fsImpl::breakerOpen(const std::string& id) const {
  // With breakers disabled, no breaker is created or consulted.
  if (!cfg_.Breaker.Enabled) return false;
  return breakerFor(id).open(cfg_.Breaker, now());
}

void fsImpl::recordBreakerResult(const std::string& id, bool success) {
  if (!cfg_.Breaker.Enabled) return;
  breakerFor(id).record(cfg_.Breaker, success, now());
}

std::vector<breakerGauge> fsImpl::breakerStates() const {
  std::vector<breakerGauge> states;
  {
    std::lock_guard lock(breakersMu_);
    for (const auto& [id, breaker] : breakers_) {
      states.push_back(breakerGauge{id, breaker->currentState()});
    }
  }
  std::sort(states.begin(), states.end(),
            [](const breakerGauge& a, const breakerGauge& b) { return a.provider < b.provider; });
  return states;
}

}  // namespace orvane::core
