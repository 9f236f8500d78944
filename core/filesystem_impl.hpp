// The machinery behind FileSystem: the mount table, the handle, lock and
// stream tables, timers, provider calls, the result cache and the breakers.
// Only the core and its tests include this header.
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
#include "core/filesystem.hpp"
#include "core/flock.hpp"
#include "core/handle_table.hpp"
#include "core/metrics.hpp"
#include "core/params.hpp"
#include "core/posix_error.hpp"
#include "core/provider.hpp"
#include "core/result_cache.hpp"
#include "core/router.hpp"
#include "core/skill.hpp"
#include "core/stream.hpp"
#include "core/task_group.hpp"
#include "core/timer.hpp"
#include "core/types.hpp"
#include "core/writeback.hpp"

namespace orvane::core {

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

// The filesystem itself.
//
// mu_ guards router_, providers_ and blobBytes_. Lock order, outer first: a
// handle's lock (held across the filesystem write of a flush); mu_; then
// the skill generator's, the lock manager's, the stream table's and the
// event bus's locks; the breaker table's, then one breaker's; the result
// cache's; a lock state's lock; the timer queue's lock. cleanupMu_ is never
// held with another. Functions named ...Locked require mu_ held
// exclusively by the caller.
class fsImpl final : public FileSystem, public std::enable_shared_from_this<fsImpl> {
  struct token {
    explicit token() = default;
  };

 public:
  // Use NewFS: a filesystem is always owned by a shared_ptr.
  fsImpl(token, GlobalConfig cfg);
  fsImpl(const fsImpl&) = delete;
  fsImpl& operator=(const fsImpl&) = delete;
  ~fsImpl() override;

  const GlobalConfig& config() const override { return cfg_; }
  void setClock(ClockFunc clock) override;

  Result<core::Stat> Stat(std::string_view path, const CallerIdentity& caller) override;
  Result<std::vector<DirEntry>> Readdir(std::string_view path,
                                        const CallerIdentity& caller) override;
  Result<Bytes> Read(const Context& ctx, std::string_view path,
                     const CallerIdentity& caller) override;
  Result<NodeContent> ReadShared(const Context& ctx, std::string_view path,
                                 const CallerIdentity& caller) override;
  Result<std::vector<ChildInfo>> ReaddirPlus(std::string_view path,
                                             const CallerIdentity& caller) override;
  std::optional<NodeKind> KindHint(std::string_view path) const override;
  Status Write(const Context& ctx, std::string_view path, std::string_view payload,
               const CallerIdentity& caller) override;
  Result<std::shared_ptr<Handle>> Open(std::string_view path, OpenFlags flags,
                                       const CallerIdentity& caller) override;
  Result<std::string> ReadLink(std::string_view path) const override;
  Result<std::string> FollowLink(std::string_view path) const override;
  Status CheckAccess(std::string_view path, const CallerIdentity& caller, Access what) override;

  Status Mount(std::string_view path, MountEntry entry, const CallerIdentity& caller,
               const PlaceOptions& options) override;
  Status Unmount(std::string_view path, const CallerIdentity& caller,
                 const RemoveOptions& options) override;
  Status Rename(std::string_view oldPath, std::string_view newPath, const CallerIdentity& caller,
                bool overwrite) override;

  Status Mount(std::string_view path, MountEntry entry) override;
  Status Unmount(std::string_view path) override;
  Status Rename(std::string_view oldPath, std::string_view newPath) override;
  Status ApplyDiff(const SnapshotDiff& diff) override;
  Status MountSkillAtRoot(const SkillConfig& skill) override;
  Status UnmountSkillAtRoot() override;

  Result<Resolved> Resolve(std::string_view path) const override;
  Result<ResolvedParams> ResolveParams(std::string_view path) const override;
  std::vector<MountEntry> Snapshot() const override;
  Status Restore(const std::vector<MountEntry>& entries) override;

  Status RegisterProvider(std::shared_ptr<Provider> provider) override;
  std::map<std::string, std::string> ProviderHealth(const Context& ctx) const override;

  std::function<void()> RegisterNotifier(EventFunc fn, std::string prefix) override;
  void OnShutdown(CleanupFunc fn) override;
  Status Shutdown(const Context& ctx) override;
  void CloseAllHandles() override;

  SkillGenerator& Skills() override { return skills_; }
  std::string Prometheus() const override;

  // The machinery, for handles and tests.
  Metrics& metrics() { return metrics_; }
  streamManager& streams() { return streams_; }
  eventBus& events() { return events_; }
  handleManager& handles() { return handles_; }
  lockManager& locks() { return locks_; }
  // Delayed flushes of buffered handles; reads the filesystem's clock.
  timerQueue& timers() { return timers_; }
  // Blob bytes held by the mount table.
  int64_t blobBytes() const;
  // Runs in a blob write between giving up the shared lock and taking the
  // exclusive one, where another change can slip in; for tests.
  void TEST_setBeforeBlobWrite(std::function<void()> hook) { beforeBlobWrite_ = std::move(hook); }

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
  friend std::shared_ptr<FileSystem> NewFS(const GlobalConfig& cfg);

  Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

  // Stat and Readdir.
  Result<core::Stat> statNode(std::string_view path, const CallerIdentity& caller);
  Result<std::vector<DirEntry>> listNode(std::string_view path, const CallerIdentity& caller);
  std::vector<DirEntry> filterDirEntriesByNamespace(std::vector<DirEntry> entries,
                                                    std::string_view parent,
                                                    const CallerIdentity& caller) const;
  Result<std::vector<DirEntry>> listDynamicDir(const Context& ctx, const MountEntry& mount,
                                               std::string_view path, const ParamSet& params,
                                               const CallerIdentity& caller);

  // Read and Write.
  Result<NodeContent> readNode(const Context& ctx, std::string_view path,
                               const CallerIdentity& caller);
  // Stat of a stored entry at `path`; requires mu_ (shared).
  core::Stat statOfLocked(std::string_view path, const MountEntry& mount) const;
  Result<Bytes> readStream(const Context& ctx, std::string_view path,
                           const std::optional<StreamConfig>& config);
  Result<Bytes> readProvider(const Context& ctx, providerBinding binding, std::string_view path,
                             const ParamSet& params, const CallerIdentity& caller);
  Status writeNode(const Context& ctx, std::string_view path, std::string_view payload,
                   const CallerIdentity& caller);
  // Replaces the content of the blob `expected`, if the path still holds it.
  Status writeBlob(std::string_view path, std::string_view payload, const CallerIdentity& caller,
                   uint64_t expected, bool& stale);
  Status writeStream(const Context& ctx, std::string_view path, std::string_view payload,
                     const std::optional<StreamConfig>& config);
  Status writeProvider(const Context& ctx, const providerBinding& binding, std::string_view path,
                       const ParamSet& params, std::string_view payload,
                       const CallerIdentity& caller, serialQueue* queue, bool writeback,
                       const std::string& schema);

  // The mount table.
  Status mountChecked(const std::string& path, MountEntry entry);
  Status prepareEntryLocked(const std::string& path, MountEntry& entry, int64_t freedBlobBytes,
                            size_t freedMounts) const;
  Status checkBindingsLocked(const MountEntry& entry, const std::string& path) const;
  Result<std::shared_ptr<const MountEntry>> addLocked(const MountEntry& entry);
  Result<std::shared_ptr<const MountEntry>> removeLocked(std::string_view path);
  // Lock state and stream of a removed path; its skill files when it had any.
  Status forgetRemovedLocked(const std::string& path, const MountEntry& removed);
  Status addRootSkillFileLocked(const char* path, Bytes content);

  // Client changes.
  Status checkCreateLocked(std::string_view path, const CallerIdentity& caller, Errno taken) const;
  Status checkRemoveLocked(std::string_view path, const CallerIdentity& caller) const;
  Status checkParentWriteLocked(std::string_view path, const CallerIdentity& caller,
                                std::string_view op) const;
  Status checkParentIsDirLocked(std::string_view path) const;
  bool isProtectedLocked(std::string_view path) const;
  Status placeLocked(const std::string& path, MountEntry entry, const CallerIdentity& caller,
                     const PlaceOptions& options, std::vector<Event>& events);
  Status removeTreeLocked(const std::string& path, const CallerIdentity& caller,
                          const RemoveOptions& options, std::vector<Event>& events);
  void emitAll(const std::vector<Event>& events);

  void runCleanup();

  const GlobalConfig cfg_;

  mutable std::shared_mutex mu_;
  router router_;                                                         // guarded by mu_
  std::unordered_map<std::string, std::shared_ptr<Provider>> providers_;  // guarded by mu_
  int64_t blobBytes_ = 0;  // guarded by mu_: the sum of BlobData over the table

  ClockFunc clock_;                        // set before use; read without a lock
  std::function<void()> beforeBlobWrite_;  // set before use; read without a lock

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

  resultCache results_;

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

// The implementation behind a filesystem made by NewFS.
inline fsImpl& impl(FileSystem& fs) {
  return static_cast<fsImpl&>(fs);
}

}  // namespace orvane::core
