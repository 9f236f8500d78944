/*
 * Validates mount entries and global configuration and fills in default limits. Each Validate
 * returns a failing Status for the first broken rule it meets, and an empty Status when none is
 * broken; for GlobalConfig a zero limit is allowed, since withDefaults replaces it, while a
 * negative one is rejected.
 */
#include "core/types.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace orvane::core {

bool isValidKind(std::string_view kind) {
  return kind == KindBlob || kind == KindDir || kind == KindLink || kind == KindAPI ||
         kind == KindStream || kind == KindDynamicDir;
}

Status MountEntry::Validate() const {
  // quote escapes the kind, so an empty or binary kind still gives a readable one-line message.
  if (!isValidKind(Kind)) return fail(fmt::format("invalid kind {}", quote(Kind)));
  // Content fields may only be set on their own kind: blob data on a blob, a link target on a
  // link.
  if (!BlobData.empty() && Kind != KindBlob) {
    return fail(fmt::format("BlobData set for non-blob kind {}", quote(Kind)));
  }
  if (!LinkPath.empty() && Kind != KindLink) {
    return fail(fmt::format("LinkPath set for non-link kind {}", quote(Kind)));
  }
  if (Stream) {
    if (Kind != KindStream) {
      return fail(fmt::format("stream config set for non-stream kind {}", quote(Kind)));
    }
    // Capacity 0 is rejected, while MaxChunkSize 0 passes as no limit.
    if (Stream->Capacity <= 0) return fail("stream capacity must be positive");
    if (Stream->MaxChunkSize < 0) return fail("stream MaxChunkSize must be non-negative");
  }
  if (Skill && Skill->Enabled && Skill->Name.empty()) return fail("enabled skill requires Name");
  if (!Visibility.empty() && Visibility != "public" && Visibility != "private") {
    return fail(fmt::format("invalid visibility {}", quote(Visibility)));
  }
  // A key mapped to nullptr is an absent binding and passes; only bound operations need a
  // provider.
  for (const auto& [op, cap] : Ops) {
    if (cap && cap->ProviderID.empty()) {
      return fail(fmt::format("operation {} requires ProviderID", quote(op)));
    }
  }
  return {};
}

Status GlobalConfig::Validate() const {
  struct Rule {
    bool violated;
    const char* message;
  };
  // Checked in array order, so only the first failing rule is reported: MaxMounts -1 with
  // LockTimeout -1 reports MaxMounts.
  const Rule rules[] = {
      {MaxOpenHandles < 0, "MaxOpenHandles must be non-negative"},
      {MaxMounts < 0, "MaxMounts must be non-negative"},
      {MaxBlobSize < 0, "MaxBlobSize must be non-negative"},
      {ZeroCopyThreshold < 0, "ZeroCopyThreshold must be non-negative"},
      {StatCacheTTL.count() < 0, "StatCacheTTL must be non-negative"},
      {LockTimeout.count() < 0, "LockTimeout must be non-negative"},
      {Breaker.FailureThreshold < 0, "Breaker.FailureThreshold must be non-negative"},
      {Breaker.ResetTimeout.count() < 0, "Breaker.ResetTimeout must be non-negative"},
      {Breaker.HalfOpenMaxCalls < 0, "Breaker.HalfOpenMaxCalls must be non-negative"},
      {MaxTotalBlobBytes < 0, "MaxTotalBlobBytes must be non-negative"},
      {ProviderTimeout.count() < 0, "ProviderTimeout must be non-negative"},
  };
  for (const Rule& rule : rules) {
    if (rule.violated) return fail(rule.message);
  }
  return {};
}

GlobalConfig GlobalConfig::withDefaults() const {
  // Works on a copy: zero fields get defaults, while negatives and StatCacheTTL stay as given.
  GlobalConfig out = *this;
  if (out.MaxOpenHandles == 0) out.MaxOpenHandles = 65536;
  if (out.MaxMounts == 0) out.MaxMounts = 10000;
  // 64LL << 20 is 67,108,864 bytes (64 MiB).
  if (out.MaxBlobSize == 0) out.MaxBlobSize = 64LL << 20;
  if (out.ZeroCopyThreshold == 0) out.ZeroCopyThreshold = 4096;
  if (out.LockTimeout.count() == 0) out.LockTimeout = defaultLockTimeout;
  if (out.Breaker.FailureThreshold == 0) out.Breaker.FailureThreshold = 5;
  if (out.Breaker.ResetTimeout.count() == 0) out.Breaker.ResetTimeout = std::chrono::seconds(30);
  if (out.Breaker.HalfOpenMaxCalls == 0) out.Breaker.HalfOpenMaxCalls = 1;
  if (out.MaxTotalBlobBytes == 0) out.MaxTotalBlobBytes = defaultMaxTotalBlobBytes;
  if (out.ProviderTimeout.count() == 0) out.ProviderTimeout = defaultProviderTimeout;
  return out;
}

}  // namespace orvane::core
