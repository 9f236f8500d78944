#pragma once

// The live mount: the libfuse session, its request threads, the inode table
// and the kernel notifications. Private to the FUSE front end.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "adapter/fuse/change_events.hpp"
#include "adapter/fuse/file_handle.hpp"
#include "adapter/fuse/inode_table.hpp"
#include "adapter/fuse/notifier.hpp"
#include "adapter/mount_options.hpp"
#include "core/context.hpp"
#include "core/filesystem.hpp"

namespace orvane::fuse {

// Every core call of the front end runs as this caller.
inline const core::CallerIdentity kFUSECaller{};

// A directory listing taken at opendir, served in pieces by readdir.
struct dirListing {
  uint64_t ino = 0;
  std::vector<core::DirEntry> entries;
};

// The kernel requests of one mount (node_ops.cpp).
const fuse_lowlevel_ops& nodeOperations();

// Lock order: the core's locks (events arrive under them), then mu_ of the
// inode table, then the notifier's; filesMu_ and workersMu_ are never held
// while calling the core.
class mountSession {
 public:
  mountSession(core::FileSystem& fs, std::string mountPoint, const adapter::MountOptions& opts,
               double cacheTimeout);
  ~mountSession();
  mountSession(const mountSession&) = delete;
  mountSession& operator=(const mountSession&) = delete;

  core::Status start();
  // Detaches the mount, waits for its users within `stopCtx`, then ends the
  // request threads and the session. Returns the context's error when the
  // wait ran out.
  core::Status stop(const core::Context& stopCtx);

  core::FileSystem& fs() { return fs_; }
  bool readOnly() const { return readOnly_; }
  // Seconds the kernel may keep names and attributes.
  double cacheTimeout() const { return cacheTimeout_; }
  inodeTable& inodes() { return *inodes_; }
  // Ends when the session is cut off.
  const core::Context& lifetime() const { return lifetime_.ctx; }

  // Ownership of open files and listings, so that whatever the kernel never
  // released is closed when the session ends.
  fileHandle* adopt(std::unique_ptr<fileHandle> file);
  std::unique_ptr<fileHandle> disown(fileHandle* file);
  // The size of content written through an open of `ino` and not yet
  // handed to the core, if any.
  std::optional<int64_t> pendingSize(uint64_t ino);
  dirListing* adopt(std::unique_ptr<dirListing> listing);
  std::unique_ptr<dirListing> disown(dirListing* listing);

 private:
  void workerLoop();
  void spawnWorkerLocked();
  bool waitForWorkers(const core::Context& stopCtx);
  void endWorkers();
  void sendNotice(const notice& n);
  void sweepCaches();
  void abortConnection();
  void releaseLeftovers();

  core::FileSystem& fs_;
  const std::string mountPoint_;
  const bool readOnly_;
  const bool allowOther_;
  const bool debug_;
  const double cacheTimeout_;
  // Shared with the event subscription, which may still be delivering an
  // event while the session ends.
  std::shared_ptr<inodeTable> inodes_;
  core::CancelableContext lifetime_;
  fuse_session* session_ = nullptr;
  bool mounted_ = false;
  std::atomic<bool> stopping_{false};  // the request threads must end
  uint32_t connection_ = 0;            // the kernel's number of this mount's connection
  std::shared_ptr<notifier> notifier_;
  std::function<void()> unsubscribe_;

  std::mutex workersMu_;
  std::condition_variable_any workersDone_;
  std::vector<std::thread> workers_;  // guarded by workersMu_
  int live_ = 0;                      // guarded by workersMu_: threads still serving
  int idle_ = 0;                      // guarded by workersMu_: threads waiting for a request

  std::mutex filesMu_;
  std::unordered_map<fileHandle*, std::unique_ptr<fileHandle>> files_;     // guarded by filesMu_
  std::unordered_map<dirListing*, std::unique_ptr<dirListing>> listings_;  // guarded by filesMu_
};

}  // namespace orvane::fuse
