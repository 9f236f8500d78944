#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "adapter/fuse/mount_session.hpp"
#include "core/log.hpp"

namespace orvane::fuse {

namespace {

// Request threads: a few wait for the kernel, more are started while all are
// busy (a provider that hangs holds only its own request), up to a bound.
constexpr int kInitialWorkers = 2;
constexpr std::size_t kMaxWorkers = 16;
constexpr std::size_t kNoticeCapacity = 4096;

int wakeSignal() {
  return SIGRTMIN + 7;
}

void ignoreWake(int) {}

// Installed only when a request thread has to be woken from its read; no
// SA_RESTART, so that the read returns EINTR.
void installWakeHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = ignoreWake;
    sigemptyset(&action.sa_mask);
    ::sigaction(wakeSignal(), &action, nullptr);
  });
}

}  // namespace

mountSession::mountSession(core::FileSystem& fs, std::string mountPoint,
                           const adapter::MountOptions& opts, double cacheTimeout)
    : fs_(fs),
      mountPoint_(std::move(mountPoint)),
      readOnly_(opts.ReadOnly),
      allowOther_(opts.AllowOther),
      debug_(opts.Debug),
      cacheTimeout_(cacheTimeout),
      inodes_(std::make_shared<inodeTable>()),
      lifetime_(core::withCancel(core::Context::background())) {}

mountSession::~mountSession() {
  if (session_ != nullptr) (void)stop(core::Context::background());
}

core::Status mountSession::start() {
  std::string options = "fsname=orvane,subtype=orvane";
  if (allowOther_) options += ",allow_other";
  if (readOnly_) options += ",ro";
  std::vector<std::string> words = {"orvane", "-o", options};
  if (debug_) words.push_back("-d");
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());

  session_ = fuse_session_new(&args, &nodeOperations(), sizeof(fuse_lowlevel_ops), this);
  fuse_opt_free_args(&args);
  if (session_ == nullptr) return core::fail("fuse: cannot create a session");
  if (fuse_session_mount(session_, mountPoint_.c_str()) != 0) {
    fuse_session_destroy(session_);
    session_ = nullptr;
    return core::fail(fmt::format("fuse: cannot mount {}", mountPoint_));
  }
  mounted_ = true;
  notifier_ = std::make_shared<notifier>([this](const notice& n) { sendNotice(n); },
                                         [this] { sweepCaches(); }, kNoticeCapacity);
  unsubscribe_ = fs_.RegisterNotifier(
      [inodes = inodes_, out = notifier_](const core::Event& e) { handleEvent(e, *inodes, *out); },
      "");
  {
    std::lock_guard lock(workersMu_);
    for (int i = 0; i < kInitialWorkers; ++i) spawnWorkerLocked();
  }
  // Answered by the threads just started (the kernel holds every request
  // until they have taken its first).
  struct stat mounted {};
  if (::stat(mountPoint_.c_str(), &mounted) == 0 && major(mounted.st_dev) == 0) {
    connection_ = minor(mounted.st_dev);
  }
  return {};
}

void mountSession::spawnWorkerLocked() {
  ++live_;
  ++idle_;
  workers_.emplace_back([this] {
    pthread_setname_np(pthread_self(), "orvane-fuse");
    workerLoop();
  });
}

void mountSession::workerLoop() {
  fuse_buf buf{};
  // Every idle thread waits in read(); the kernel hands each request to one.
  while (!stopping_.load()) {
    const int got = fuse_session_receive_buf(session_, &buf);
    if (got == -EINTR || got == -EAGAIN) continue;
    // 0: the kernel ended the connection (the mount is gone).
    if (got <= 0) break;
    {
      std::lock_guard lock(workersMu_);
      if (--idle_ == 0 && workers_.size() < kMaxWorkers && !stopping_.load()) {
        spawnWorkerLocked();
      }
    }
    fuse_session_process_buf(session_, &buf);
    {
      std::lock_guard lock(workersMu_);
      ++idle_;
    }
  }
  std::free(buf.mem);
  {
    std::lock_guard lock(workersMu_);
    --live_;
    --idle_;
  }
  workersDone_.notify_all();
}

bool mountSession::waitForWorkers(const core::Context& stopCtx) {
  std::unique_lock lock(workersMu_);
  return stopCtx.wait(workersDone_, lock, [this] { return live_ == 0; });
}

void mountSession::endWorkers() {
  stopping_ = true;
  std::unique_lock lock(workersMu_);
  // Threads still waiting for the kernel (its connection could not be cut
  // off) are woken by a signal whose handler does nothing.
  while (live_ > 0) {
    installWakeHandler();
    for (std::thread& t : workers_) pthread_kill(t.native_handle(), wakeSignal());
    workersDone_.wait_for(lock, std::chrono::milliseconds(10));
  }
  std::vector<std::thread> threads;
  threads.swap(workers_);
  lock.unlock();
  for (std::thread& t : threads) t.join();
}

core::Status mountSession::stop(const core::Context& stopCtx) {
  if (session_ == nullptr) return {};
  // Gone from the namespace at once; the connection ends when the last
  // program using the mount lets go of it.
  ::umount2(mountPoint_.c_str(), MNT_DETACH);
  core::Status result;
  if (!waitForWorkers(stopCtx)) {
    result = core::fail(stopCtx.err().value_or(core::Error::deadlineExceeded()));
    lifetime_.cancel();
    abortConnection();
  }
  endWorkers();
  if (unsubscribe_) unsubscribe_();
  if (notifier_) notifier_->stop();
  releaseLeftovers();
  if (mounted_) fuse_session_unmount(session_);
  fuse_session_destroy(session_);
  session_ = nullptr;
  return result;
}

// Cuts the connection off through the kernel's fuse control filesystem, so
// that programs still inside the mount get errors instead of waiting for
// answers that will never come.
void mountSession::abortConnection() {
  if (connection_ == 0) return;
  std::string dir = "/sys/fs/fuse/connections";
  bool ownMount = false;
  if (::access((dir + "/" + std::to_string(connection_)).c_str(), F_OK) != 0) {
    char temp[] = "/tmp/orvane-fusectl-XXXXXX";
    if (::mkdtemp(temp) == nullptr) return;
    dir = temp;
    if (::mount("fusectl", temp, "fusectl", 0, nullptr) != 0) {
      ::rmdir(temp);
      return;
    }
    ownMount = true;
  }
  const std::string abortFile = dir + "/" + std::to_string(connection_) + "/abort";
  if (int fd = ::open(abortFile.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    if (::write(fd, "1", 1) < 0) {
      core::defaultLogger()->warn("fuse abort", {{"err", std::strerror(errno)}});
    }
    ::close(fd);
  }
  if (ownMount) {
    ::umount2(dir.c_str(), MNT_DETACH);
    ::rmdir(dir.c_str());
  }
}

void mountSession::releaseLeftovers() {
  std::unordered_map<fileHandle*, std::unique_ptr<fileHandle>> files;
  {
    std::lock_guard lock(filesMu_);
    files.swap(files_);
    listings_.clear();
  }
  for (auto& [raw, file] : files) {
    if (auto released = file->release(core::Context::background()); !released) {
      core::defaultLogger()->warn("fuse release",
                                  {{"path", file->path()}, {"err", released.error()}});
    }
  }
}

fileHandle* mountSession::adopt(std::unique_ptr<fileHandle> file) {
  fileHandle* raw = file.get();
  std::lock_guard lock(filesMu_);
  files_.emplace(raw, std::move(file));
  return raw;
}

std::unique_ptr<fileHandle> mountSession::disown(fileHandle* file) {
  std::lock_guard lock(filesMu_);
  auto node = files_.extract(file);
  return node.empty() ? nullptr : std::move(node.mapped());
}

std::optional<int64_t> mountSession::pendingSize(uint64_t ino) {
  std::lock_guard lock(filesMu_);
  for (const auto& [raw, file] : files_) {
    if (file->ino() != ino) continue;
    if (const int64_t size = file->pendingSize(); size >= 0) return size;
  }
  return std::nullopt;
}

dirListing* mountSession::adopt(std::unique_ptr<dirListing> listing) {
  dirListing* raw = listing.get();
  std::lock_guard lock(filesMu_);
  listings_.emplace(raw, std::move(listing));
  return raw;
}

std::unique_ptr<dirListing> mountSession::disown(dirListing* listing) {
  std::lock_guard lock(filesMu_);
  auto node = listings_.extract(listing);
  return node.empty() ? nullptr : std::move(node.mapped());
}

void mountSession::sendNotice(const notice& n) {
  // The kernel answers ENOENT for what it no longer caches; nothing to do then.
  if (n.kind == notice::Kind::Inode) {
    (void)fuse_lowlevel_notify_inval_inode(session_, n.ino, 0, 0);
  } else {
    (void)fuse_lowlevel_notify_inval_entry(session_, n.ino, n.name.data(), n.name.size());
  }
}

void mountSession::sweepCaches() {
  for (const auto& [ino, path] : inodes_->entries()) {
    sendNotice(notice{notice::Kind::Inode, ino, {}});
    auto [parent, name] = splitPath(path);
    if (auto parentIno = inodes_->inodeOf(parent)) {
      sendNotice(notice{notice::Kind::Entry, *parentIno, std::string(name)});
    }
  }
}

}  // namespace orvane::fuse
