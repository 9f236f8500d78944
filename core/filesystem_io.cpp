/*
 * Serves node content and resolves links. Read and Write wrap readNode and writeNode with an audit
 * record and metrics. Those functions match the path under the shared lock, check the caller's
 * namespace and mode, then dispatch on kind: blobs and links are answered from the table, streams
 * go to the stream table, and API nodes go to a provider, optionally through a per-mount serial
 * queue and a writeback store. mu_ is released before any stream or provider call, so those calls
 * work on copies taken under the lock. A blob write retakes mu_ exclusively and starts over if the
 * entry was replaced in between.
 */
#include <boost/json.hpp>

#include "core/filesystem_impl.hpp"
#include "core/json_text.hpp"
#include "core/permissions.hpp"
#include "core/posix_error.hpp"
#include "core/serial.hpp"

namespace orvane::core {

namespace {

// FollowLink fails with Loop once this many ReadLink calls have all returned links.
constexpr int kMaxLinkHops = 16;

// Joins a relative link target to the directory of `from` and resolves "."
// and ".." segments and doubled slashes.
std::string resolveLinkTarget(std::string_view from, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = target;
  } else {
    size_t slash = from.rfind('/');
    // A link at the root, or a from with no slash, resolves relative targets against "/".
    joined =
        (slash == 0 || slash == std::string_view::npos) ? "/" : std::string(from.substr(0, slash));
    joined.append("/").append(target);
  }
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(segment);
  }
  std::string clean;
  for (std::string_view part : parts) clean.append("/").append(part);
  return clean.empty() ? "/" : clean;
}

}  // namespace

// Builds the JSON stored in place of a failed writeback write. It holds the error message and the
// expected schema, which is compact JSON when it parses, a quoted string when it does not, and
// null when empty. It also holds a hint such as "see /x.schema" for path "/x".
std::string schemaErrJSON(std::string_view schema, const Error& err, std::string_view path) {
  std::string out = "{\"error\":";
  appendJsonString(out, err.message(), /*escapeHTML=*/true);
  out += ",\"expected_schema\":";
  if (schema.empty()) {
    out += "null";
  } else if (auto compact = compactJson(schema, /*escapeHTML=*/true)) {
    out += *compact;
  } else {
    appendJsonString(out, schema, /*escapeHTML=*/true);
  }
  out += ",\"hint\":";
  appendJsonString(
      out, "write valid JSON matching expected_schema; see " + std::string(path) + ".schema",
      /*escapeHTML=*/true);
  out += "}";
  return out;
}

Result<Bytes> fsImpl::Read(const Context& ctx, std::string_view path,
                           const CallerIdentity& caller) {
  auto shared = ReadShared(ctx, path, caller);
  if (!shared) return fail(shared.error());
  // Turns the shared content into an owned Bytes value for callers that need one.
  return shared->Data.str();
}

Result<NodeContent> fsImpl::ReadShared(const Context& ctx, std::string_view path,
                                       const CallerIdentity& caller) {
  // One audit record and one metric sample cover the whole readNode call, failures included.
  auditSpan span = audit(std::string(OpRead), std::string(path), caller);
  auto start = metrics_.now();
  Result<NodeContent> result = readNode(ctx, path, caller);
  metrics_.record(OpRead, start, result);
  span.finish(result);
  return result;
}

Result<NodeContent> fsImpl::readNode(const Context& ctx, std::string_view path,
                                     const CallerIdentity& caller) {
  // The system's own files: read-only blobs owned by the default owner.
  auto systemFile = [&](Result<Bytes> bytes) -> Result<NodeContent> {
    if (!bytes) return fail(bytes.error());
    const auto size = static_cast<int64_t>(bytes->size());
    return NodeContent{SharedBytes(std::move(*bytes)),
                       core::Stat{std::string(path), NodeKind(KindBlob), 0444, cfg_.DefaultUID,
                                  cfg_.DefaultGID, size}};
  };
  // These are answered before mu_ is taken and without namespace or mode checks, always as mode
  // 0444.
  if (path == "/sys/metrics") return systemFile(Prometheus());
  if (auto name = skillFilePath(path)) return systemFile(skills_.ReadSkillFile(*name));

  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  const MountEntry& mount = match->mount();
  // As in the change checks, an entry outside the caller's namespace reads as missing rather than
  // denied.
  if (!canAccessNamespace(caller, mount)) return fail(posix(Errno::NoEntry, OpRead, path));
  if (!canAccess(caller, mount.UID, mount.GID, mount.Mode, OpRead)) {
    return fail(posix(Errno::Access, OpRead, path));
  }
  if (mount.Kind == KindDir || mount.Kind == KindDynamicDir) {
    return fail(posix(Errno::IsDir, OpRead, path));
  }
  // Kinds that cannot hold content fail with NoSys rather than a permission error.
  if (mount.Kind != KindBlob && mount.Kind != KindLink && mount.Kind != KindStream &&
      mount.Kind != KindAPI) {
    return fail(posix(Errno::NoSys, OpRead, path));
  }
  // Taken while the lock is held, since mount is not safe to use once the lock is released.
  core::Stat stat = statOfLocked(path, mount);
  auto with = [&](Result<Bytes> bytes) -> Result<NodeContent> {
    if (!bytes) return fail(bytes.error());
    return NodeContent{SharedBytes(std::move(*bytes)), std::move(stat)};
  };
  if (mount.Kind == KindBlob) return NodeContent{mount.BlobData, std::move(stat)};
  if (mount.Kind == KindLink) return NodeContent{SharedBytes(mount.LinkPath), std::move(stat)};
  if (mount.Kind == KindStream) {
    // The config is copied before unlocking for the same reason.
    std::optional<StreamConfig> config = mount.Stream;
    lock.unlock();
    return with(readStream(ctx, path, config));
  }

  if (mount.Writeback) {
    // A stored outcome of an earlier writeback write is returned instead of calling the provider.
    if (auto stored = writeback_.get(path)) return with(std::move(*stored));
  }
  auto binding = providerFor(mount, OpRead, path);
  if (!binding) return fail(binding.error());
  // Params are copied out of the match before the lock is released.
  ParamSet params = match->params;
  lock.unlock();
  return with(readProvider(ctx, std::move(*binding), path, params, caller));
}

Result<Bytes> fsImpl::readStream(const Context& ctx, std::string_view path,
                                 const std::optional<StreamConfig>& config) {
  // Reads at most one chunk. For example, a 4096-byte buffer with MaxChunkSize 1024 reads up to
  // 1024 bytes, and a MaxChunkSize of 0 keeps the full buffer. The read blocks until data arrives.
  std::shared_ptr<streamBuffer> stream = streams_.getOrCreate(path, config);
  pooledBuffer buffer = bufPool_.get();
  size_t want = buffer.size();
  if (config && config->MaxChunkSize > 0 && static_cast<size_t>(config->MaxChunkSize) < want) {
    want = static_cast<size_t>(config->MaxChunkSize);
  }
  auto n = stream->read(ctx, buffer.span().first(want), /*nonblock=*/false);
  if (!n) return fail(n.error());
  return Bytes(buffer.data(), *n);
}

Result<Bytes> fsImpl::readProvider(const Context& ctx, providerBinding binding,
                                   std::string_view path, const ParamSet& params,
                                   const CallerIdentity& caller) {
  // A synchronous call returns the provider's bytes and records success or failure in the
  // provider's breaker.
  if (!binding.cap->Async) {
    auto data = invokeProvider(ctx, binding, OpRead, path, params, {}, caller);
    recordBreakerResult(binding.cap->ProviderID, data.has_value());
    return data;
  }
  // The task outlives the request: it owns copies of what it needs and uses
  // the filesystem's own context, which ends when the filesystem does.
  auto ownedParams = params.ToMap();
  tasks_.spawn([this, ctx = lifetime_.ctx, binding = std::move(binding), path = std::string(path),
                ownedParams = std::move(ownedParams), caller] {
    ParamSet set;
    if (ownedParams) {
      for (const auto& [key, value] : *ownedParams) set.set(key, value);
    }
    auto data = invokeProvider(ctx, binding, OpRead, path, set, {}, caller);
    recordBreakerResult(binding.cap->ProviderID, data.has_value());
  });
  // An asynchronous read answers at once with empty content. The task's result only feeds the
  // breaker and never reaches this caller.
  return Bytes();
}

Status fsImpl::Write(const Context& ctx, std::string_view path, std::string_view payload,
                     const CallerIdentity& caller) {
  auditSpan span = audit(std::string(OpWrite), std::string(path), caller);
  auto start = metrics_.now();
  Status result = writeNode(ctx, path, payload, caller);
  metrics_.record(OpWrite, start, result);
  span.finish(result);
  return result;
}

Status fsImpl::writeNode(const Context& ctx, std::string_view path, std::string_view payload,
                         const CallerIdentity& caller) {
  // A blob write gives up the shared lock before it takes the exclusive one;
  // should the path hold another entry by then, the write starts over.
  constexpr int kAttempts = 8;
  // Each pass rematches the path, because the entry may have changed while no lock was held.
  for (int attempt = 1;; ++attempt) {
    std::shared_lock lock(mu_);
    auto match = router_.match(path);
    if (!match) return fail(match.error());
    const MountEntry& mount = match->mount();
    if (!canAccessNamespace(caller, mount)) return fail(posix(Errno::NoEntry, OpWrite, path));
    if (!canAccess(caller, mount.UID, mount.GID, mount.Mode, OpWrite)) {
      return fail(posix(Errno::Access, OpWrite, path));
    }
    if (mount.Kind == KindBlob) {
      // The ID identifies this entry across the unlock, and writeBlob compares it to detect a
      // replacement.
      const uint64_t id = mount.ID;
      lock.unlock();
      if (beforeBlobWrite_) beforeBlobWrite_();
      bool stale = false;
      Status written = writeBlob(path, payload, caller, id, stale);
      if (!stale) return written;
      // After 8 stale attempts the write gives up with Busy.
      if (attempt == kAttempts) return fail(posix(Errno::Busy, OpWrite, path));
      continue;
    }
    if (mount.Kind == KindStream) {
      std::optional<StreamConfig> config = mount.Stream;
      lock.unlock();
      return writeStream(ctx, path, payload, config);
    }
    // Links, directories and every kind other than blob, stream and API fail with NoSys.
    if (mount.Kind != KindAPI) return fail(posix(Errno::NoSys, OpWrite, path));

    auto binding = providerFor(mount, OpWrite, path);
    if (!binding) return fail(binding.error());
    ParamSet params = match->params;
    // Holding the queue by shared_ptr keeps it alive after the lock is released and even if the
    // mount is removed.
    std::shared_ptr<serialQueue> queue = mount.serial;
    const bool writeback = mount.Writeback;
    std::string schema = mount.Schema;
    lock.unlock();
    return writeProvider(ctx, *binding, path, params, payload, caller, queue.get(), writeback,
                         schema);
  }
}

Status fsImpl::writeProvider(const Context& ctx, const providerBinding& binding,
                             std::string_view path, const ParamSet& params,
                             std::string_view payload, const CallerIdentity& caller,
                             serialQueue* queue, bool writeback, const std::string& schema) {
  // Runs the call through the mount's serial queue. With writeback, the writer always gets
  // success, and the store receives either the provider's bytes or schemaErrJSON built from the
  // failure.
  return runSerial(queue, [&]() -> Status {
    auto data = invokeProvider(ctx, binding, OpWrite, path, params, payload, caller);
    recordBreakerResult(binding.cap->ProviderID, data.has_value());
    if (!writeback) {
      if (!data) return fail(data.error());
      return {};
    }
    // The writer sees success; the next read of the path returns the outcome.
    writeback_.put(path, data ? std::move(*data) : schemaErrJSON(schema, data.error(), path));
    return {};
  });
}

Status fsImpl::writeBlob(std::string_view path, std::string_view payload,
                         const CallerIdentity& caller, uint64_t expected, bool& stale) {
  // The exclusive lock covers the ID check, the size check and the swap together, so no other
  // change can slip in between them.
  std::unique_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  MountEntry& mount = *match->mutableEntry();
  if (mount.ID != expected) {
    // Returns success with stale set; writeNode treats that as a cue to retry rather than as a
    // finished write.
    stale = true;
    return {};
  }
  if (!canAccess(caller, mount.UID, mount.GID, mount.Mode, OpWrite)) {
    return fail(posix(Errno::Access, OpWrite, path));
  }
  const auto size = static_cast<int64_t>(payload.size());
  const auto old = static_cast<int64_t>(mount.BlobData.size());
  // The total is checked with the old blob taken out. For example, 1000 bytes held, an old blob of
  // 200 bytes and a 300-byte payload give 1100, which fails with NoSpace if that exceeds
  // MaxTotalBlobBytes.
  if (size > cfg_.MaxBlobSize || blobBytes_ - old + size > cfg_.MaxTotalBlobBytes) {
    return fail(posix(Errno::NoSpace, OpWrite, path));
  }
  mount.BlobData = SharedBytes(payload);
  // Keeps blobBytes_ equal to the sum of BlobData over the table.
  blobBytes_ += size - old;
  events_.emit(Event{std::string(path), EventWrite});
  return {};
}

Status fsImpl::writeStream(const Context& ctx, std::string_view path, std::string_view payload,
                           const std::optional<StreamConfig>& config) {
  std::shared_ptr<streamBuffer> stream = streams_.getOrCreate(path, config);
  // Keeps writing until every byte is accepted, blocking as needed. The min guards against a
  // reported count larger than what remains.
  while (!payload.empty()) {
    auto accepted = stream->write(ctx, payload, /*nonblock=*/false);
    if (!accepted) return fail(accepted.error());
    payload.remove_prefix(std::min(*accepted, payload.size()));
  }
  events_.emit(Event{std::string(path), EventWrite});
  return {};
}

Result<std::string> fsImpl::ReadLink(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto match = router_.match(path);
  if (!match) return fail(match.error());
  // A non-link gives Invalid, which FollowLink takes as the end of the chain.
  if (match->mount().Kind != KindLink) return fail(posix(Errno::Invalid, OpRead, path));
  return match->mount().LinkPath;
}

// Returns the first path that is not a link, which is start itself if start is not a link. Any
// other error, such as a missing target, is returned as is. A chain of 15 links resolves, but a
// 16th link in the chain gives Loop.
Result<std::string> fsImpl::FollowLink(std::string_view start) const {
  std::string current(start);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    auto target = ReadLink(current);
    if (!target) {
      const PosixError* p = asPosix(target.error());
      if (p != nullptr && p->Code == Errno::Invalid) return current;
      return fail(target.error());
    }
    current = resolveLinkTarget(current, *target);
  }
  return fail(posix(Errno::Loop, OpRead, current));
}

}  // namespace orvane::core
