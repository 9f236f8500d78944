/*
 * Mounts and unmounts a core::FileSystem through FUSE for Server. Mount checks the mount point,
 * then builds and starts a mountSession and stores it in session_ only once it has started, all
 * under mu_. Unmount takes session_ out under mu_ and stops it without the lock, so a slow stop
 * does not block inodeCount or setCacheTimeout. It then detaches the mount point whatever the stop
 * returned.
 */
#include "adapter/fuse/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>

#include <cerrno>
#include <cstring>

#include "adapter/fuse/mount_session.hpp"
#include "core/log.hpp"

namespace orvane::fuse {

namespace {

core::Status statMountPoint(const std::string& mountPoint, struct statx& out) {
  // STATX_TYPE asks only for the file type; flags 0 follow a symlink at the path.
  if (::statx(AT_FDCWD, mountPoint.c_str(), 0, STATX_TYPE, &out) == 0) return {};
  return core::fail(fmt::format("mount point {}: {}", mountPoint, std::strerror(errno)));
}

// A usable mount point is an existing directory with nothing mounted on it.
// A mount whose server died ("Transport endpoint is not connected") is
// removed first; statfs always asks the server, where a stat may be
// answered from the kernel's cache.
core::Status prepareMountPoint(const std::string& mountPoint) {
  struct statfs fsInfo {};
  // Any other statfs failure, such as a missing path, is left for statMountPoint below to report.
  if (::statfs(mountPoint.c_str(), &fsInfo) != 0 && errno == ENOTCONN) {
    // A plain unmount fails while the mount is busy; the lazy detach then takes it out of the tree
    // anyway.
    if (::umount2(mountPoint.c_str(), 0) != 0) ::umount2(mountPoint.c_str(), MNT_DETACH);
    core::defaultLogger()->info("stale mount removed", {{"path", mountPoint}});
  }
  struct statx info {};
  if (auto found = statMountPoint(mountPoint, info); !found) return found;
  if (!S_ISDIR(info.stx_mode)) {
    return core::fail(fmt::format("mount point {}: not a directory", mountPoint));
  }
  // The mask tells whether the filesystem reports the mount-root bit at all; if it does not, the
  // check is skipped and the directory is accepted.
  if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
      (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
    return core::fail(fmt::format("mount point {}: already mounted", mountPoint));
  }
  return {};
}

}  // namespace

Server::Server(std::shared_ptr<core::FileSystem> fs, std::string mountPoint,
               adapter::MountOptions opts)
    : fs_(std::move(fs)),
      mountPoint_(std::move(mountPoint)),
      opts_(std::move(opts)),
      cacheTimeout_(kDefaultCacheTimeout) {}

void Server::setCacheTimeout(double seconds) {
  std::lock_guard lock(mu_);
  cacheTimeout_ = seconds;
}

std::size_t Server::inodeCount() {
  std::lock_guard lock(mu_);
  // Read under mu_, so Unmount cannot take the session away during the call.
  return session_ ? session_->inodes().size() : 0;
}

// Any error from Unmount is dropped here.
Server::~Server() {
  (void)Unmount(core::Context::background());
}

core::Status Server::Mount(const core::Context&) {
  std::lock_guard lock(mu_);
  if (session_) return core::fail(fmt::format("mount point {}: already mounted", mountPoint_));
  if (auto ready = prepareMountPoint(mountPoint_); !ready) return ready;
  auto session = std::make_unique<mountSession>(*fs_, mountPoint_, opts_, cacheTimeout_);
  // A session that fails to start is destroyed here and session_ stays empty, so Mount can be
  // tried again.
  if (auto started = session->start(); !started) return started;
  session_ = std::move(session);
  return {};
}

core::Status Server::Unmount(const core::Context& ctx) {
  std::unique_ptr<mountSession> session;
  {
    std::lock_guard lock(mu_);
    // The swap under mu_ lets only one of several concurrent Unmount calls get the session; the
    // others return success at once.
    session.swap(session_);
  }
  if (!session) return {};
  auto stopCtx = opts_.ShutdownContext(ctx);
  // The stop runs without mu_ held, so other calls proceed while it waits for users of the mount.
  core::Status stopped = session->stop(stopCtx.ctx);
  // Whatever happened above, nothing stays mounted here.
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  return stopped;
}

std::unique_ptr<Server> New(std::shared_ptr<core::FileSystem> fs, std::string mountPoint,
                            adapter::MountOptions opts) {
  return std::make_unique<Server>(std::move(fs), std::move(mountPoint), std::move(opts));
}

}  // namespace orvane::fuse
