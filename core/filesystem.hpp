#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/buffer_pool.hpp"
#include "core/circuit_breaker.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/flock.hpp"
#include "core/handles.hpp"
#include "core/metrics.hpp"
#include "core/params.hpp"
#include "core/router.hpp"
#include "core/skill.hpp"
#include "core/stream.hpp"
#include "core/task_group.hpp"
#include "core/timer.hpp"
#include "core/types.hpp"
#include "core/writeback.hpp"

namespace orvane::core {

inline constexpr std::string_view reservedPaths[] = {"/sys", "/healthz", "/debug"};

struct MountEntryChange {
  std::string Path;
  MountEntry Old;
  MountEntry New;
};

struct SnapshotDiff {
  std::vector<MountEntry> Added;
  std::vector<MountEntry> Removed;
  std::vector<MountEntryChange> Modified;
};

// A resolved mount: a copy of the entry and its path parameters.
struct Resolved {
  MountEntry Entry;
  std::optional<PathParams> Params;  // nothing when the path captured none
};

struct ResolvedParams {
  MountEntry Entry;
  ParamSet Params;  // values view the resolved path
};

using CleanupFunc = std::function<Status()>;

// The capability a mount binds to an operation, and its provider.
struct providerBinding {
  std::shared_ptr<CapConfig> cap;
  std::shared_ptr<Provider> provider;
};

// Completes one audit record; does nothing when auditing is off.
class auditSpan {
 public:
  auditSpan() = default;
  auditSpan(const AuditFunc* fn, std::string op, std::string path, CallerIdentity caller);
  void finish(const std::optional<Error>& err) const;
  template <typename T>
  void finish(const Result<T>& result) const {
    if (fn_ != nullptr) finish(result ? std::nullopt : std::optional<Error>(result.error()));
  }

 private:
  const AuditFunc* fn_ = nullptr;
  std::string op_;
  std::string path_;
  CallerIdentity caller_;
  std::chrono::system_clock::time_point wallStart_;
  std::chrono::steady_clock::time_point start_;
};

// The virtual filesystem: the mount table and everything that serves it.
//
// Lock order, outer first: a handle's lock (held across the filesystem write
// of a flush); mu_; then the skill generator's, the lock manager's, the
// stream table's and the event bus's locks; a lock state's lock; the timer
// queue's lock. cleanupMu_ is never held with another.
class FileSystem : public std::enable_shared_from_this<FileSystem> {
  struct token {
    explicit token() = default;
  };

 public:
  // Use NewFS: a filesystem is always owned by a shared_ptr.
  FileSystem(token, GlobalConfig cfg);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  using Clock = std::chrono::steady_clock;
  using ClockFunc = std::function<Clock::time_point()>;

  ~FileSystem();
  const GlobalConfig& config() const { return cfg_; }
  // Replaces the clock of the breakers, the result cache and the operation
  // timings; for tests, before the filesystem is used.
  void setClock(ClockFunc clock);

  Result<core::Stat> Stat(std::string_view path, const CallerIdentity& caller);
  Result<std::vector<DirEntry>> Readdir(std::string_view path, const CallerIdentity& caller);
  Result<Bytes> Read(const Context& ctx, std::string_view path, const CallerIdentity& caller);
  Status Write(const Context& ctx, std::string_view path, std::string_view payload,
               const CallerIdentity& caller);
  // Checks the caller's access once and returns an open handle on the path.
  Result<std::shared_ptr<Handle>> Open(std::string_view path, OpenFlags flags,
                                       const CallerIdentity& caller);
  Result<std::string> ReadLink(std::string_view path) const;
  Result<std::string> FollowLink(std::string_view path) const;

  Status Mount(std::string_view path, MountEntry entry);
  Status Unmount(std::string_view path);
  Status Remove(std::string_view path) { return Unmount(path); }
  Status Rename(std::string_view oldPath, std::string_view newPath);
  // Takes no lock: Mount calls it holding mu_, the builder before serving.
  Status MountSkillAtRoot(const SkillConfig& skill);
  Status UnmountSkillAtRoot();

  Result<Resolved> Resolve(std::string_view path) const;
  Result<ResolvedParams> ResolveParams(std::string_view path) const;
  std::vector<MountEntry> Snapshot() const;
  Status Restore(const std::vector<MountEntry>& entries);

  Status RegisterProvider(std::shared_ptr<Provider> provider);
  std::map<std::string, std::string> ProviderHealth(const Context& ctx) const;

  // Returns a function that ends the subscription; calling it twice is harmless.
  std::function<void()> RegisterNotifier(EventFunc fn, std::string prefix);
  void OnShutdown(CleanupFunc fn);
  Status Shutdown(const Context& ctx);
  void CloseAllHandles();

  SkillGenerator& Skills() { return skills_; }
  Metrics& metrics() { return metrics_; }
  streamManager& streams() { return streams_; }
  eventBus& events() { return events_; }
  handleManager& handles() { return handles_; }
  lockManager& locks() { return locks_; }
  // Delayed flushes of buffered handles; reads the filesystem's clock.
  timerQueue& timers() { return timers_; }

  // The metrics text followed by the filesystem gauges.
  std::string Prometheus() const;

  auditSpan audit(std::string op, std::string path, const CallerIdentity& caller) const;

  // Provider calls. providerFor runs under mu_ (shared); the others without it.
  Result<providerBinding> providerFor(const MountEntry& mount, std::string_view op,
                                      std::string_view path) const;
  Result<Bytes> invokeProvider(const Context& ctx, const providerBinding& binding,
                               std::string_view op, std::string_view path, const ParamSet& params,
                               std::string_view payload, const CallerIdentity& caller);
  circuitBreaker& breakerFor(const std::string& providerID) const;
  bool breakerOpen(const std::string& providerID) const;
  void recordBreakerResult(const std::string& providerID, bool success);
  // The state of every breaker, by provider id.
  std::vector<breakerGauge> breakerStates() const;

 private:
  struct providerCacheEntry {
    ProviderResult result;
    Clock::time_point expires;
  };

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }
  Result<core::Stat> statNode(std::string_view path, const CallerIdentity& caller);
  Result<std::vector<DirEntry>> listNode(std::string_view path, const CallerIdentity& caller);
  std::vector<DirEntry> filterDirEntriesByNamespace(std::vector<DirEntry> entries,
                                                    std::string_view parent,
                                                    const CallerIdentity& caller) const;
  Result<std::vector<DirEntry>> listDynamicDir(const Context& ctx, const MountEntry& mount,
                                               std::string_view path, const ParamSet& params,
                                               const CallerIdentity& caller);
  Result<Bytes> readNode(const Context& ctx, std::string_view path, const CallerIdentity& caller);
  Result<Bytes> readStream(const Context& ctx, std::string_view path,
                           const std::optional<StreamConfig>& config);
  Result<Bytes> readProvider(const Context& ctx, providerBinding binding, std::string_view path,
                             const ParamSet& params, const CallerIdentity& caller);
  Status writeNode(const Context& ctx, std::string_view path, std::string_view payload,
                   const CallerIdentity& caller);
  Status writeBlob(std::string_view path, std::string_view payload, const CallerIdentity& caller);
  Status writeStream(const Context& ctx, std::string_view path, std::string_view payload,
                     const std::optional<StreamConfig>& config);
  std::optional<Bytes> cachedResult(const std::string& key);
  void storeResult(std::string key, const ProviderResult& result, Duration ttl);

  Status mountLocked(const std::string& path, MountEntry entry);
  Status checkBindings(const MountEntry& entry, const std::string& path) const;
  Status addRootSkillFile(const char* path, Bytes content);
  void runCleanup();
  friend std::shared_ptr<FileSystem> NewFS(const GlobalConfig& cfg);

  const GlobalConfig cfg_;

  mutable std::shared_mutex mu_;
  router router_;                                                         // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Provider>> providers_;  // guarded by mu_

  ClockFunc clock_;  // set before use; read without a lock

  streamManager streams_;
  SkillGenerator skills_;
  eventBus events_;
  Metrics metrics_;
  writebackStore writeback_;
  bufferPool bufPool_{static_cast<size_t>(streamReadChunk)};

  mutable std::mutex breakersMu_;
  // Guarded by breakersMu_ while a breaker is found or created; each breaker
  // guards its own fields.
  mutable std::unordered_map<std::string, std::unique_ptr<circuitBreaker>> breakers_;

  std::mutex providerCacheMu_;
  std::unordered_map<std::string, providerCacheEntry>
      providerCache_;  // guarded by providerCacheMu_

  std::mutex cleanupMu_;
  std::vector<CleanupFunc> cleanup_;  // guarded by cleanupMu_

  // Background work (asynchronous reads, dynamic listings) runs under this
  // context, cancelled by the destructor before the tasks are joined.
  CancelableContext lifetime_;
  taskGroup tasks_;

  // Declared last, so destroyed first: the handle table closes the handles
  // still open while everything their flushes use is alive, and the timer
  // thread ends before the rest goes.
  lockManager locks_{cfg_.LockTimeout};
  timerQueue timers_{[this] { return now(); }};
  handleManager handles_{cfg_.MaxOpenHandles};
};

// Recognise the generator's paths: "/skills/<name>" and "/skills/<name>/SKILL.md".
std::optional<std::string> skillDirPath(std::string_view path);
std::optional<std::string> skillFilePath(std::string_view path);
Result<std::vector<DirEntry>> parseDynamicEntries(std::string_view data);
std::vector<DirEntry> mergeDirEntries(const std::vector<DirEntry>& first,
                                      const std::vector<DirEntry>& second);
std::string schemaErrJSON(std::string_view schema, const Error& err, std::string_view path);

// Builds a filesystem; an invalid configuration is a programming error of
// the embedding code and stops the process.
std::shared_ptr<FileSystem> NewFS(const GlobalConfig& cfg);

Status normalizePath(std::string_view path);
bool isReservedPath(std::string_view path);
bool mountEntryEqual(const MountEntry& a, const MountEntry& b);
SnapshotDiff DiffSnapshots(const std::vector<MountEntry>& oldEntries,
                           const std::vector<MountEntry>& newEntries);

}  // namespace orvane::core
