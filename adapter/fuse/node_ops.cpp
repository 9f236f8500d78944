// The kernel's requests, each answered exactly once.
#include <fcntl.h>
#include <linux/fs.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "adapter/fuse/attributes.hpp"
#include "adapter/fuse/errno_map.hpp"
#include "adapter/fuse/mount_session.hpp"
#include "core/log.hpp"
#include "core/posix_error.hpp"

namespace orvane::fuse {

namespace {

constexpr std::size_t kMaxNameLength = 255;
// Listing entries of nodes the kernel has no number for yet.
constexpr ino_t kUnknownIno = 0xffffffff;

mountSession& sessionOf(fuse_req_t req) {
  return *static_cast<mountSession*>(fuse_req_userdata(req));
}

// 0, or the errno for a name that must not reach the core.
int checkName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return EINVAL;
  if (name.size() > kMaxNameLength) return ENAMETOOLONG;
  if (name.find('/') != std::string_view::npos) return EINVAL;
  return 0;
}

std::string joinPath(std::string_view parent, std::string_view name) {
  std::string out(parent == "/" ? "" : parent);
  out.append("/").append(name);
  return out;
}

// The path of `ino`, or nothing after replying with an error.
std::optional<std::string> pathOrReply(fuse_req_t req, fuse_ino_t ino) {
  auto path = sessionOf(req).inodes().pathOf(ino);
  if (!path) fuse_reply_err(req, ESTALE);
  return path;
}

// The path of the child `name` of `parent`, or nothing after replying.
std::optional<std::string> childOrReply(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (int bad = checkName(name); bad != 0) {
    fuse_reply_err(req, bad);
    return std::nullopt;
  }
  auto parentPath = pathOrReply(req, parent);
  if (!parentPath) return std::nullopt;
  return joinPath(*parentPath, name);
}

bool refuseReadOnly(fuse_req_t req) {
  if (!sessionOf(req).readOnly()) return false;
  fuse_reply_err(req, EROFS);
  return true;
}

// Stat, with the directories that deeper mounts imply (which have no entry
// of their own but are listed by their parents) shown as directories.
core::Result<core::Stat> statNode(core::FileSystem& fs, const std::string& path) {
  auto stat = fs.Stat(path, kFUSECaller);
  if (stat) return stat;
  const core::PosixError* posix = core::asPosix(stat.error());
  if (posix == nullptr || posix->Code != core::Errno::NoEntry) return stat;
  auto listed = fs.Readdir(path, kFUSECaller);
  if (!listed || listed->empty()) return stat;
  return core::Stat{
      path, core::NodeKind(core::KindDir), 0555, fs.config().DefaultUID, fs.config().DefaultGID, 0};
}

// The attributes of node `ino`: content written through an open of it and
// not yet handed to the core counts, or the kernel would cut reads short.
struct stat attrOf(mountSession& session, const core::Stat& stat, uint64_t ino) {
  struct stat attr = fillAttr(stat, ino);
  if (S_ISREG(attr.st_mode)) {
    if (auto pending = session.pendingSize(ino)) {
      attr.st_size = *pending;
      attr.st_blocks = (*pending + 511) / 512;
    }
  }
  return attr;
}

// Gives the kernel a new reference to `path` and answers with it. A reply
// the kernel never took (the request was interrupted) takes the reference
// back.
void replyEntry(fuse_req_t req, const std::string& path, const core::Stat& stat,
                fuse_file_info* created = nullptr) {
  inodeTable& inodes = sessionOf(req).inodes();
  fuse_entry_param e{};
  e.ino = inodes.remember(path);
  e.attr = attrOf(sessionOf(req), stat, e.ino);
  e.attr_timeout = sessionOf(req).cacheTimeout();
  e.entry_timeout = e.attr_timeout;
  const int sent = created ? fuse_reply_create(req, &e, created) : fuse_reply_entry(req, &e);
  if (sent != 0) inodes.forget(e.ino, 1);
}

bool isEmptyDir(core::FileSystem& fs, const std::string& path, int& err) {
  auto listed = fs.Readdir(path, kFUSECaller);
  if (!listed) {
    err = toErrno(listed.error());
    return false;
  }
  err = 0;
  return listed->empty();
}

// ---- Names and attributes.

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (checkName(name) != 0) {
    fuse_reply_err(req, std::strlen(name) > kMaxNameLength ? ENAMETOOLONG : ENOENT);
    return;
  }
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  auto stat = statNode(sessionOf(req).fs(), *path);
  if (!stat) return (void)fuse_reply_err(req, toErrno(stat.error()));
  replyEntry(req, *path, *stat);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  sessionOf(req).inodes().forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  inodeTable& inodes = sessionOf(req).inodes();
  for (size_t i = 0; i < count; ++i) inodes.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void replyAttr(fuse_req_t req, fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) {
    struct stat attr = rootAttr();
    fuse_reply_attr(req, &attr, sessionOf(req).cacheTimeout());
    return;
  }
  auto path = pathOrReply(req, ino);
  if (!path) return;
  auto stat = statNode(sessionOf(req).fs(), *path);
  if (!stat) return (void)fuse_reply_err(req, toErrno(stat.error()));
  struct stat attr = attrOf(sessionOf(req), *stat, ino);
  fuse_reply_attr(req, &attr, sessionOf(req).cacheTimeout());
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  replyAttr(req, ino);
}

// Attributes cannot be changed; an "api" file accepts and ignores changes
// (a truncation before a write, for one), as its size is not its content.
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
  if (ino == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EOPNOTSUPP);
  auto path = pathOrReply(req, ino);
  if (!path) return;
  auto stat = statNode(sessionOf(req).fs(), *path);
  if (!stat) return (void)fuse_reply_err(req, toErrno(stat.error()));
  if (stat->Kind != core::KindAPI) return (void)fuse_reply_err(req, EOPNOTSUPP);
  struct stat attr = fillAttr(*stat, ino);
  fuse_reply_attr(req, &attr, sessionOf(req).cacheTimeout());
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto path = pathOrReply(req, ino);
  if (!path) return;
  auto target = sessionOf(req).fs().ReadLink(*path);
  if (!target) return (void)fuse_reply_err(req, toErrno(target.error()));
  fuse_reply_readlink(req, target->c_str());
}

// ---- Directories.

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto path = pathOrReply(req, ino);
  if (!path) return;
  mountSession& session = sessionOf(req);
  auto listed = session.fs().Readdir(*path, kFUSECaller);
  if (!listed) return (void)fuse_reply_err(req, toErrno(listed.error()));
  auto listing = std::make_unique<dirListing>();
  listing->ino = ino;
  // A provider may list names that could never be looked up.
  for (core::DirEntry& entry : *listed) {
    if (checkName(entry.Name) == 0) listing->entries.push_back(std::move(entry));
  }
  dirListing* raw = session.adopt(std::move(listing));
  fi->fh = reinterpret_cast<uint64_t>(raw);
  if (fuse_reply_open(req, fi) != 0) session.disown(raw);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  const auto* listing = reinterpret_cast<const dirListing*>(fi->fh);
  std::string buf(size, '\0');
  std::size_t used = 0;
  // Offsets 0 and 1 are "." and "..", then the entries in the core's order.
  const std::size_t total = listing->entries.size() + 2;
  for (std::size_t next = static_cast<std::size_t>(offset); next < total; ++next) {
    struct stat attr {};
    std::string_view name;
    if (next < 2) {
      name = next == 0 ? "." : "..";
      attr.st_mode = S_IFDIR;
      attr.st_ino = next == 0 ? listing->ino : kUnknownIno;
    } else {
      const core::DirEntry& entry = listing->entries[next - 2];
      name = entry.Name;
      attr.st_mode = typeBits(entry.Kind) | (entry.Mode & 07777);
      attr.st_ino = kUnknownIno;
    }
    const std::string nameText(name);
    const std::size_t want = fuse_add_direntry(
        req, buf.data() + used, size - used, nameText.c_str(), &attr, static_cast<off_t>(next + 1));
    if (want > size - used) break;
    used += want;
  }
  fuse_reply_buf(req, buf.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  sessionOf(req).disown(reinterpret_cast<dirListing*>(fi->fh));
  fuse_reply_err(req, 0);
}

// ---- Opening files.

ioMode modeFor(std::string_view kind, bool bufferedByPolicy) {
  if (kind == core::KindStream) return ioMode::Stream;
  if (bufferedByPolicy) return ioMode::PerRequest;
  if (kind == core::KindAPI) return ioMode::WholeInOrder;
  return ioMode::Whole;
}

void setOpenFlags(fuse_file_info* fi, std::string_view kind) {
  // Blob contents change only through the core, which reports every change;
  // an "api" file's provider may answer differently at any time; a stream's
  // bytes are there once.
  fi->keep_cache = kind == core::KindBlob ? 1 : 0;
  fi->direct_io = kind == core::KindStream ? 1 : 0;
  fi->nonseekable = kind == core::KindStream ? 1 : 0;
}

void replyOpened(fuse_req_t req, fuse_file_info* fi, std::unique_ptr<fileHandle> file) {
  mountSession& session = sessionOf(req);
  fileHandle* raw = session.adopt(std::move(file));
  fi->fh = reinterpret_cast<uint64_t>(raw);
  if (fuse_reply_open(req, fi) != 0) {
    if (auto gone = session.disown(raw)) (void)gone->release(session.lifetime());
  }
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (ino == FUSE_ROOT_ID) return (void)fuse_reply_err(req, EISDIR);
  auto path = pathOrReply(req, ino);
  if (!path) return;
  mountSession& session = sessionOf(req);
  core::FileSystem& fs = session.fs();
  const core::OpenFlags flags = openFlagsFromFUSE(static_cast<uint32_t>(fi->flags));
  const bool writable = flags.Has(core::OpenWrite | core::OpenAppend);

  auto stat = fs.Stat(*path, kFUSECaller);
  if (!stat) return (void)fuse_reply_err(req, toErrno(stat.error()));
  auto handle = fs.Open(*path, flags, kFUSECaller);
  if (!handle) {
    // The filesystem's own files ("/sys/metrics", skill files) have no mount
    // to open a handle on; they are read whole instead.
    const core::PosixError* posix = core::asPosix(handle.error());
    if (writable || posix == nullptr || posix->Code != core::Errno::NoEntry) {
      return (void)fuse_reply_err(req, toErrno(handle.error()));
    }
    setOpenFlags(fi, stat->Kind);
    fi->keep_cache = 0;
    return replyOpened(
        req, fi,
        std::make_unique<fileHandle>(fs, nullptr, *path, ino, ioMode::Whole, std::nullopt));
  }

  bool buffered = false;
  std::optional<core::Bytes> base;
  if (writable && stat->Kind != core::KindStream) {
    // The mount's write policy decides how writes go out; a blob's current
    // content is what writes that do not truncate start from.
    if (auto resolved = fs.Resolve(*path)) {
      buffered =
          resolved->Entry.BufferPolicy && resolved->Entry.BufferPolicy->Mode == core::WriteBuffered;
      if (resolved->Entry.Kind == core::KindBlob) base = std::move(resolved->Entry.BlobData);
    }
  }
  const ioMode mode = modeFor(stat->Kind, buffered);
  auto file =
      std::make_unique<fileHandle>(fs, std::move(*handle), *path, ino, mode, std::move(base));
  if (writable && (fi->flags & O_TRUNC) != 0) {
    if (auto truncated = file->truncate(session.lifetime()); !truncated) {
      (void)file->release(session.lifetime());
      return (void)fuse_reply_err(req, toErrno(truncated.error()));
    }
  }
  setOpenFlags(fi, stat->Kind);
  replyOpened(req, fi, std::move(file));
}

// ---- File contents.

// Cancels the request's context when the kernel interrupts it (a signal to
// the program waiting for it). Call done() before replying.
class interruptScope {
 public:
  interruptScope(fuse_req_t req, const core::Context& parent)
      : req_(req), scope_(core::withCancel(parent)) {
    fuse_req_interrupt_func(req_, &interruptScope::onInterrupt, &scope_.cancel);
  }
  ~interruptScope() { done(); }
  interruptScope(const interruptScope&) = delete;
  interruptScope& operator=(const interruptScope&) = delete;

  const core::Context& ctx() const { return scope_.ctx; }
  void done() {
    if (req_ == nullptr) return;
    fuse_req_interrupt_func(req_, nullptr, nullptr);
    req_ = nullptr;
  }

 private:
  static void onInterrupt(fuse_req_t, void* data) { (*static_cast<core::Canceler*>(data))(); }

  fuse_req_t req_;
  core::CancelableContext scope_;
};

fileHandle& fileOf(fuse_file_info* fi) {
  return *reinterpret_cast<fileHandle*>(fi->fh);
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  interruptScope scope(req, sessionOf(req).lifetime());
  bool replied = false;
  auto read =
      fileOf(fi).read(scope.ctx(), size, static_cast<uint64_t>(offset), [&](std::string_view data) {
        scope.done();
        fuse_reply_buf(req, data.data(), data.size());
        replied = true;
      });
  if (replied) return;
  scope.done();
  fuse_reply_err(req, read ? EIO : toErrno(read.error()));
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* data, size_t size, off_t offset,
             fuse_file_info* fi) {
  if (refuseReadOnly(req)) return;
  interruptScope scope(req, sessionOf(req).lifetime());
  auto written =
      fileOf(fi).write(scope.ctx(), std::string_view(data, size), static_cast<uint64_t>(offset));
  scope.done();
  if (!written) return (void)fuse_reply_err(req, toErrno(written.error()));
  fuse_reply_write(req, size);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  interruptScope scope(req, sessionOf(req).lifetime());
  auto flushed = fileOf(fi).flush(scope.ctx());
  scope.done();
  fuse_reply_err(req, toErrno(flushed));
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info* fi) {
  opFlush(req, ino, fi);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  mountSession& session = sessionOf(req);
  auto file = session.disown(&fileOf(fi));
  // Nobody waits for this answer: a failure can only be logged.
  if (file) {
    if (auto released = file->release(session.lifetime()); !released) {
      core::defaultLogger()->warn("fuse release",
                                  {{"path", file->path()}, {"err", released.error()}});
    }
  }
  fuse_reply_err(req, 0);
}

// ---- Changes of the tree.

core::MountEntry newEntry(std::string_view kind, uint32_t mode) {
  core::MountEntry entry;
  entry.Kind = kind;
  entry.Mode = mode;
  return entry;
}

// Adds a node at `path` and answers with its entry; a node whose stat fails
// is taken out again.
void placeNode(fuse_req_t req, const std::string& path, core::MountEntry entry) {
  core::FileSystem& fs = sessionOf(req).fs();
  if (auto placed = fs.Mount(path, std::move(entry), kFUSECaller, core::PlaceOptions{}); !placed) {
    return (void)fuse_reply_err(req, toErrno(placed.error()));
  }
  auto stat = fs.Stat(path, kFUSECaller);
  if (!stat) {
    (void)fs.Unmount(path, kFUSECaller, core::RemoveOptions{});
    return (void)fuse_reply_err(req, toErrno(stat.error()));
  }
  replyEntry(req, path, *stat);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (refuseReadOnly(req)) return;
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  placeNode(req, *path, newEntry(core::KindDir, mode & 0777));
}

void opSymlink(fuse_req_t req, const char* target, fuse_ino_t parent, const char* name) {
  if (refuseReadOnly(req)) return;
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  core::MountEntry entry = newEntry(core::KindLink, 0777);
  entry.LinkPath = target;
  placeNode(req, *path, std::move(entry));
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
  if (refuseReadOnly(req)) return;
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  mountSession& session = sessionOf(req);
  core::FileSystem& fs = session.fs();
  if (auto placed =
          fs.Mount(*path, newEntry(core::KindBlob, mode & 0777), kFUSECaller, core::PlaceOptions{});
      !placed) {
    return (void)fuse_reply_err(req, toErrno(placed.error()));
  }
  auto undo = [&](const core::Error& err) {
    (void)fs.Unmount(*path, kFUSECaller, core::RemoveOptions{});
    fuse_reply_err(req, toErrno(err));
  };
  core::OpenFlags flags;
  const int access = fi->flags & O_ACCMODE;
  if (access == O_RDWR) flags = core::OpenRead;
  if (access == O_WRONLY || access == O_RDWR) flags = flags | core::OpenWrite;
  auto handle = fs.Open(*path, flags, kFUSECaller);
  if (!handle) return undo(handle.error());
  auto stat = fs.Stat(*path, kFUSECaller);
  if (!stat) {
    (void)(*handle)->Close(session.lifetime());
    return undo(stat.error());
  }
  inodeTable& inodes = session.inodes();
  fuse_entry_param e{};
  e.ino = inodes.remember(*path);
  e.attr = fillAttr(*stat, e.ino);
  e.attr_timeout = sessionOf(req).cacheTimeout();
  e.entry_timeout = e.attr_timeout;
  auto file = std::make_unique<fileHandle>(fs, std::move(*handle), *path, e.ino, ioMode::Whole,
                                           core::Bytes());
  fileHandle* raw = session.adopt(std::move(file));
  fi->fh = reinterpret_cast<uint64_t>(raw);
  setOpenFlags(fi, core::KindBlob);
  if (fuse_reply_create(req, &e, fi) != 0) {
    inodes.forget(e.ino, 1);
    if (auto gone = session.disown(raw)) (void)gone->release(session.lifetime());
  }
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (refuseReadOnly(req)) return;
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  fuse_reply_err(req,
                 toErrno(sessionOf(req).fs().Unmount(*path, kFUSECaller, core::RemoveOptions{})));
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (refuseReadOnly(req)) return;
  auto path = childOrReply(req, parent, name);
  if (!path) return;
  core::FileSystem& fs = sessionOf(req).fs();
  // Removing only the directory's own node would leave its children behind.
  int err = 0;
  if (!isEmptyDir(fs, *path, err)) return (void)fuse_reply_err(req, err != 0 ? err : ENOTEMPTY);
  fuse_reply_err(req, toErrno(fs.Unmount(*path, kFUSECaller, core::RemoveOptions{})));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
  if (refuseReadOnly(req)) return;
  if ((flags & RENAME_EXCHANGE) != 0) return (void)fuse_reply_err(req, EINVAL);
  auto from = childOrReply(req, parent, name);
  if (!from) return;
  auto to = childOrReply(req, newParent, newName);
  if (!to) return;
  mountSession& session = sessionOf(req);
  core::FileSystem& fs = session.fs();
  int err = 0;
  // The core moves one node, not the ones beneath it; "mv" copies a
  // directory with children when told that a move cannot be done.
  if (auto stat = fs.Stat(*from, kFUSECaller); stat && typeBits(stat->Kind) == S_IFDIR) {
    if (!isEmptyDir(fs, *from, err)) return (void)fuse_reply_err(req, err != 0 ? err : EXDEV);
  }
  if (auto target = fs.Stat(*to, kFUSECaller); target && typeBits(target->Kind) == S_IFDIR) {
    if (!isEmptyDir(fs, *to, err)) return (void)fuse_reply_err(req, err != 0 ? err : ENOTEMPTY);
  }
  const auto moved = session.inodes().inodeOf(*from);
  const bool overwrite = (flags & RENAME_NOREPLACE) == 0;
  if (auto renamed = fs.Rename(*from, *to, kFUSECaller, overwrite); !renamed) {
    return (void)fuse_reply_err(req, toErrno(renamed.error()));
  }
  // The kernel moves its entry and keeps using the node's number under the new name.
  if (moved) session.inodes().move(*moved, *to);
  fuse_reply_err(req, 0);
}

void opInit(void*, fuse_conn_info* conn) {
  // An open with O_TRUNC truncates in the open itself: the core cannot
  // change a blob's size on its own.
  if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readlink = opReadlink;
  ops.mkdir = opMkdir;
  ops.symlink = opSymlink;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  return ops;
}

}  // namespace

const fuse_lowlevel_ops& nodeOperations() {
  static const fuse_lowlevel_ops ops = makeOperations();
  return ops;
}

}  // namespace orvane::fuse
