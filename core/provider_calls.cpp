#include <algorithm>

#include "core/cache_key.hpp"
#include "core/filesystem.hpp"
#include "core/posix_error.hpp"

namespace orvane::core {

Result<providerBinding> FileSystem::providerFor(const MountEntry& mount, std::string_view op,
                                                std::string_view path) const {
  auto capIt = mount.Ops.find(op);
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

Result<Bytes> FileSystem::invokeProvider(const Context& callerCtx, const providerBinding& binding,
                                         std::string_view op, std::string_view path,
                                         const ParamSet& params, std::string_view payload,
                                         const CallerIdentity& caller) {
  const CapConfig& cap = *binding.cap;
  CancelableContext limited;
  const Context* ctx = &callerCtx;
  if (cap.Timeout.count() > 0) {
    limited = withTimeout(callerCtx, cap.Timeout);
    ctx = &limited.ctx;
  }

  ParamMap table;
  if (cap.ParamsFn) {
    std::optional<PathParams> pathParams = params.ToMap();
    OpContext opCtx{std::string(path), std::string(op), caller};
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
    cacheKey = providerCacheKey(cap.ProviderID, cap.Action, table);
    if (auto hit = cachedResult(cacheKey)) {
      metrics_.recordCacheHit();
      return std::move(*hit);
    }
    metrics_.recordCacheMiss();
  }

  auto result = binding.provider->Invoke(*ctx, cap.Action, table);
  if (!result) return fail(*MapProviderError(result.error(), op, path));
  if (!cacheKey.empty()) storeResult(std::move(cacheKey), *result, cap.CacheTTL);
  return std::move(result->Data);
}

std::optional<Bytes> FileSystem::cachedResult(const std::string& key) {
  std::lock_guard lock(providerCacheMu_);
  auto it = providerCache_.find(key);
  if (it == providerCache_.end() || now() >= it->second.expires) return std::nullopt;
  return it->second.result.Data;
}

void FileSystem::storeResult(std::string key, const ProviderResult& result, Duration ttl) {
  auto expires = now() + ttl;
  std::lock_guard lock(providerCacheMu_);
  providerCache_.insert_or_assign(std::move(key), providerCacheEntry{result, expires});
}

circuitBreaker& FileSystem::breakerFor(const std::string& id) const {
  std::lock_guard lock(breakersMu_);
  auto& slot = breakers_[id];
  if (!slot) slot = std::make_unique<circuitBreaker>();
  return *slot;
}

bool FileSystem::breakerOpen(const std::string& id) const {
  if (!cfg_.Breaker.Enabled) return false;
  return breakerFor(id).open(cfg_.Breaker, now());
}

void FileSystem::recordBreakerResult(const std::string& id, bool success) {
  if (!cfg_.Breaker.Enabled) return;
  breakerFor(id).record(cfg_.Breaker, success, now());
}

std::vector<breakerGauge> FileSystem::breakerStates() const {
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
