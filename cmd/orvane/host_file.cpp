/*
 * Reads a whole host file into memory, together with the device and inode numbers of what was
 * opened, and builds "<op> <path>: <reason>" errors. A scoped descriptor closes the file on every
 * return path of readHostFile.
 */
#include "cmd/orvane/host_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace orvane::cmd {

namespace {

class fileDescriptor {
 public:
  explicit fileDescriptor(int fd) : fd_(fd) {}
  ~fileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  fileDescriptor(const fileDescriptor&) = delete;
  fileDescriptor& operator=(const fileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string errnoText(int err) {
  return std::generic_category().message(err);
}

core::Error hostError(std::string_view op, std::string_view path, int err) {
  return core::Error(fmt::format("{} {}: {}", op, path, errnoText(err)));
}

core::Result<hostFile> readHostFile(const std::string& path) {
  // The device and inode come from fstat on this same descriptor, so they name the file whose
  // bytes are read even if the path is replaced meanwhile.
  const fileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return core::fail(hostError("open", path, errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return core::fail(hostError("stat", path, errno));
  hostFile file{.device = info.st_dev, .inode = info.st_ino};
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail(hostError("read", path, errno));
    if (n == 0) return file;
    file.text.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace orvane::cmd
