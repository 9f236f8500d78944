#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "adapter/mount_options.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/filesystem.hpp"

namespace orvane::fuse {

class mountSession;

// Changes are invalidated by notification; the timeout bounds what no event
// reports (provider listings, stream sizes).
inline constexpr double kDefaultCacheTimeout = 1.0;

// Serves a filesystem as a directory of the host through the kernel's FUSE
// interface. Reads ReadOnly, AllowOther, Debug (a trace line per kernel
// request) and ShutdownTimeout of the options. Thread-safe; mu_ guards
// session_.
class Server {
 public:
  Server(std::shared_ptr<core::FileSystem> fs, std::string mountPoint, adapter::MountOptions opts);
  // Unmounts what is still mounted.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& MountPoint() const { return mountPoint_; }

  // Mounts the tree and serves kernel requests on threads of its own until
  // Unmount. A mount left behind by a process that died is cleaned first; a
  // mount point that is missing, not a directory or in use fails.
  core::Status Mount(const core::Context& ctx);
  // Unmounts at once, then waits (bounded by the options' ShutdownContext)
  // for the programs still using the mount to let go; past the bound their
  // requests are cut off. The mount point is left unmounted either way.
  core::Status Unmount(const core::Context& ctx);

  // How long the kernel may trust names and attributes it was given
  // (kDefaultCacheTimeout unless set); takes effect at the next Mount.
  void setCacheTimeout(double seconds);
  // The inode numbers the kernel holds now; 0 while unmounted.
  std::size_t inodeCount();

 private:
  const std::shared_ptr<core::FileSystem> fs_;
  const std::string mountPoint_;
  const adapter::MountOptions opts_;
  std::mutex mu_;
  std::unique_ptr<mountSession> session_;  // guarded by mu_; set while mounted
  double cacheTimeout_;                    // guarded by mu_
};

std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string mountPoint,
                            adapter::MountOptions opts);

}  // namespace orvane::fuse
