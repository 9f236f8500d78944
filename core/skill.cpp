/*
 * Writes skill directories to disk from a SkillConfig. Generate validates the config, then renders
 * the body and the optional agents template against a SkillRecord that exposes the config's fields
 * by name. It creates the directory, writes SKILL.md and AGENTS.md (front matter plus rendered
 * body) through temporary files renamed into place, and records the config in skills_ under mu_.
 * Remove deletes the directory and the record; List, Exists and the read functions consult skills_
 * under a shared lock or read the files back. Every name is checked with isValidSkillName before
 * it becomes part of a path.
 */
#include "core/skill.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/posix_error.hpp"

namespace orvane::core {

namespace {

// Limits are in bytes, not characters, and validateSkillConfig enforces them for enabled
// configurations only.
constexpr size_t maxDescriptionBytes = 1024;
constexpr size_t maxCompatibilityBytes = 500;
// Modes are set explicitly with chmod or fchmod after creation, so the process umask cannot narrow
// them.
constexpr mode_t dirMode = 0755;
constexpr mode_t fileMode = 0644;

// ---------------------------------------------------------------------------
// Template data

class SkillRecord final : public TemplateRecord {
 public:
  // The record holds its own copy of the configuration, and templates reach its fields by name
  // through field().
  explicit SkillRecord(SkillConfig cfg) : cfg_(std::move(cfg)) {}

  std::string typeName() const override { return "SkillConfig"; }

  std::vector<std::string_view> fieldNames() const override {
    std::vector<std::string_view> names;
    for (const Field& f : fields) names.push_back(f.name);
    return names;
  }

  // A linear search of the table below; an unknown name gives nullopt.
  std::optional<TemplateValue> field(std::string_view name) const override {
    for (const Field& f : fields) {
      if (f.name == name) return f.get(cfg_);
    }
    return std::nullopt;
  }

 private:
  struct Field {
    std::string_view name;
    // Each row's lambda has no captures and converts to this plain function pointer, so every row
    // has the same type.
    TemplateValue (*get)(const SkillConfig&);
  };
  // In declaration order of SkillConfig.
  static constexpr Field fields[] = {
      {"Enabled", [](const SkillConfig& c) { return TemplateValue(c.Enabled); }},
      {"Name", [](const SkillConfig& c) { return TemplateValue(c.Name); }},
      {"Description", [](const SkillConfig& c) { return TemplateValue(c.Description); }},
      {"Version", [](const SkillConfig& c) { return TemplateValue(c.Version); }},
      {"Author", [](const SkillConfig& c) { return TemplateValue(c.Author); }},
      {"License", [](const SkillConfig& c) { return TemplateValue(c.License); }},
      {"Platforms", [](const SkillConfig& c) { return TemplateValue::textList(c.Platforms); }},
      {"Compatibility", [](const SkillConfig& c) { return TemplateValue(c.Compatibility); }},
      {"Metadata", [](const SkillConfig& c) { return TemplateValue::textMap(c.Metadata); }},
      {"AllowedTools",
       [](const SkillConfig& c) { return TemplateValue::textList(c.AllowedTools); }},
      {"BodyTemplate", [](const SkillConfig& c) { return TemplateValue(c.BodyTemplate); }},
      {"AgentsTemplate", [](const SkillConfig& c) { return TemplateValue(c.AgentsTemplate); }},
      {"Scripts", [](const SkillConfig& c) { return TemplateValue::textList(c.Scripts); }},
      {"References", [](const SkillConfig& c) { return TemplateValue::textList(c.References); }},
      {"ExposeAtRoot", [](const SkillConfig& c) { return TemplateValue(c.ExposeAtRoot); }},
  };

  SkillConfig cfg_;
};

Result<std::string> renderTemplate(std::string name, std::string_view source,
                                   const TemplateValue& data) {
  // A parse error is returned unchanged, and nothing is rendered.
  auto tmpl = Template::parse(std::move(name), source);
  if (!tmpl) return fail(tmpl.error());
  return tmpl->render(data);
}

// ---------------------------------------------------------------------------
// File texts

std::string skillFileText(const SkillConfig& cfg, std::string_view body) {
  std::string out = "---\n";
  const auto line = [&](std::string_view key, std::string_view value) {
    // Optional keys with an empty value are left out: a Version of "" writes no version line. name
    // and description are always written.
    if (!value.empty()) out.append(key).append(": ").append(value).append("\n");
  };
  out.append("name: ").append(cfg.Name).append("\n");
  out.append("description: ").append(cfg.Description).append("\n");
  line("version", cfg.Version);
  line("author", cfg.Author);
  line("license", cfg.License);
  if (!cfg.Platforms.empty()) {
    // Written as an inline list: {"linux", "mac"} gives "platforms: [linux, mac]", with each value
    // written as it is.
    out.append(fmt::format("platforms: [{}]\n", fmt::join(cfg.Platforms, ", ")));
  }
  line("compatibility", cfg.Compatibility);
  if (!cfg.AllowedTools.empty()) {
    out.append("allowed-tools:\n");
    for (const std::string& tool : cfg.AllowedTools) out.append("  - ").append(tool).append("\n");
  }
  if (!cfg.Metadata.empty()) {
    out.append("metadata:\n");
    for (const auto& [key, value] : cfg.Metadata) {
      out.append("  ").append(key).append(": ").append(value).append("\n");
    }
  }
  // A blank line separates the closing delimiter from the body.
  out.append("---\n\n").append(body);
  return out;
}

std::string agentsFileText(const SkillConfig& cfg, std::string_view body) {
  // The agents file carries only name and description in its front matter.
  return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}", cfg.Name, cfg.Description, body);
}

// ---------------------------------------------------------------------------
// Disk

// "op path: reason", like the errors of the standard file operations.
Error osError(std::string_view op, std::string_view path, int err) {
  // The reason text comes from errno through generic_category.
  return Error(fmt::format("{} {}: {}", op, path, std::generic_category().message(err)));
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can mean lost data).
  int reset() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    // Set to -1 so the destructor does not close a descriptor that reset() already closed.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Creates `path` and missing parents with mode 0755 whatever the umask; an
// existing directory is left as it is.
Status makeDirs(const std::string& path) {
  struct stat existing {};
  // An existing directory returns at once; anything else at `path` falls through to the loop and
  // fails with the error of its prefix.
  if (::stat(path.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) return {};
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each pass takes the prefix up to the next slash: "/srv/skills/a" creates "/srv", then
    // "/srv/skills", then the whole path. Starting the search at pos + 1 skips a leading slash.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    // An empty prefix, or one ending in "/" from a doubled or trailing slash, names no new
    // directory.
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), dirMode) == 0) {
      // mkdir's mode is narrowed by the umask, hence the chmod.
      if (::chmod(prefix.c_str(), dirMode) != 0) return fail(osError("chmod", prefix, errno));
      continue;
    }
    int err = errno;
    struct stat st {};
    // EEXIST is accepted only for a directory, which also covers another process creating it
    // first; a file there is reported as ENOTDIR.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return fail(osError("mkdir", prefix, err));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // A short write leaves the rest for the next pass, and EINTR retries the same write.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A temporary file that is deleted unless it was renamed into place.
class TempFile {
 public:
  TempFile(int dirFd, std::string name, int fd) : dirFd_(dirFd), name_(std::move(name)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Closes the descriptor before unlinking. On every early return of writeFileAtomically after
    // the temporary exists, this removes it.
    fd_.reset();
    if (!renamed_) ::unlinkat(dirFd_, name_.c_str(), 0);
  }

  int fd() const { return fd_.get(); }
  int close() { return fd_.reset(); }
  int renameTo(std::string_view target) {
    int rc = ::renameat(dirFd_, name_.c_str(), dirFd_, std::string(target).c_str());
    renamed_ = rc == 0;
    return rc;
  }

 private:
  int dirFd_;
  std::string name_;
  UniqueFd fd_;
  bool renamed_ = false;
};

// Writes dir/file through a temporary file in the same directory and renames
// it into place: the file is either the old one or the complete new one.
Status writeFileAtomically(const std::string& dir, std::string_view file, std::string_view data) {
  // Shared by all calls in the process; together with the pid it keeps temporary names apart
  // across threads and processes.
  static std::atomic<uint64_t> seq{0};
  const std::string path = fmt::format("{}/{}", dir, file);
  // O_NOFOLLOW: a symbolic link planted as root/<name> must not redirect the
  // write outside the skills root.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dirFd.get() < 0) return fail(osError("open", dir, errno));

  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    // The leading dot hides the temporary from ordinary listings, as in ".SKILL.md.tmp-<pid>-<n>".
    tmpName = fmt::format(".{}.tmp-{}-{}", file, ::getpid(), seq.fetch_add(1));
    // O_EXCL never opens an existing name. On EEXIST the next sequence number is tried, up to 101
    // attempts in all.
    fd = ::openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, fileMode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      return fail(osError("open", fmt::format("{}/{}", dir, tmpName), errno));
    }
  }
  // From here on, every return leaves the temporary's removal to the destructor unless the rename
  // succeeded.
  TempFile tmp(dirFd.get(), tmpName, fd);
  // Sets the mode regardless of the umask applied at creation.
  if (::fchmod(tmp.fd(), fileMode) != 0) return fail(osError("chmod", path, errno));
  if (auto st = writeAll(tmp.fd(), data, path); !st) return st;
  // Flushed before the rename so that a crash cannot leave an empty file.
  if (::fsync(tmp.fd()) != 0) return fail(osError("sync", path, errno));
  // Closed and checked before the rename, so a failed close is reported instead of the file being
  // published.
  if (tmp.close() != 0) return fail(osError("close", path, errno));
  // renameat replaces the target in one step within the directory opened above; on success the
  // destructor leaves the file alone.
  if (tmp.renameTo(file) != 0) return fail(osError("rename", path, errno));
  return {};
}

Result<Bytes> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(osError("open", path, errno));
  Bytes out;
  char buf[16384];
  for (;;) {
    // Reads to end of file in 16 KiB chunks and retries on EINTR.
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

bool isValidSkillName(std::string_view name) {
  // Allows lower-case ASCII letters, digits and hyphens, but not a leading hyphen: "my-skill2"
  // passes, while "My" and "-x" fail. With no '/' or '.', a valid name stays one path component
  // under the root.
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || !lowerOrDigit(name.front())) return false;
  return std::ranges::all_of(name, [&](char c) { return lowerOrDigit(c) || c == '-'; });
}

Status validateSkillConfig(const SkillConfig& cfg) {
  // A disabled configuration passes unchecked.
  if (!cfg.Enabled) return {};
  bool ok = isValidSkillName(cfg.Name) && !cfg.Description.empty() &&
            cfg.Description.size() <= maxDescriptionBytes &&
            cfg.Compatibility.size() <= maxCompatibilityBytes;
  if (!ok) return fail(posix(Errno::Invalid, OpWrite, cfg.Name));
  return {};
}

TemplateValue skillTemplateData(const SkillConfig& cfg) {
  return TemplateValue(std::make_shared<const SkillRecord>(cfg));
}

SkillGenerator::SkillGenerator(std::string root) : root_(std::move(root)) {}

std::string SkillGenerator::skillDir(std::string_view name) const {
  // Avoids a doubled slash when the root already ends in one.
  if (!root_.empty() && root_.back() == '/') return fmt::format("{}{}", root_, name);
  return fmt::format("{}/{}", root_, name);
}

Status SkillGenerator::Generate(const SkillConfig& cfg) {
  // Without a root there is nowhere to write, so this is Invalid.
  if (root_.empty()) return fail(posix(Errno::Invalid, OpWrite, "skillsRoot"));
  if (auto st = validateSkillConfig(cfg); !st) return st;
  // A disabled configuration skips validation but still names a directory.
  if (!isValidSkillName(cfg.Name)) return fail(posix(Errno::Invalid, OpWrite, cfg.Name));

  // Render everything before touching the disk, so that a template error
  // leaves the files of an earlier generation as they were.
  const TemplateValue data = skillTemplateData(cfg);
  auto body = renderTemplate("skill", cfg.BodyTemplate, data);
  if (!body) return fail(body.error());
  std::optional<std::string> agents;
  // AGENTS.md is written only when there is an agents template; an AGENTS.md already on disk is
  // not removed here.
  if (!cfg.AgentsTemplate.empty()) {
    auto rendered = renderTemplate("agents", cfg.AgentsTemplate, data);
    if (!rendered) return fail(rendered.error());
    agents = agentsFileText(cfg, *rendered);
  }

  const std::string dir = skillDir(cfg.Name);
  // Files are written in order. A failure partway can leave a new SKILL.md beside an old
  // AGENTS.md, with skills_ unchanged.
  if (auto st = makeDirs(dir); !st) return st;
  if (auto st = writeFileAtomically(dir, "SKILL.md", skillFileText(cfg, *body)); !st) return st;
  if (agents) {
    if (auto st = writeFileAtomically(dir, "AGENTS.md", *agents); !st) return st;
  }

  // The config is recorded only after every file is in place, and it replaces any configuration
  // with the same name.
  std::unique_lock lock(mu_);
  skills_.insert_or_assign(cfg.Name, cfg);
  return {};
}

Status SkillGenerator::Remove(std::string_view name) {
  // Unlike Generate, no root means nothing to remove, and the call counts as a success.
  if (root_.empty()) return {};
  if (!isValidSkillName(name)) return fail(posix(Errno::Invalid, OpWrite, name));
  const std::string dir = skillDir(name);
  std::error_code ec;
  // remove_all deletes a symbolic link itself, never what it points to.
  std::filesystem::remove_all(dir, ec);
  // remove_all reports no error for a directory that is not there, so removing an unknown name
  // succeeds.
  if (ec) return fail(osError("remove", dir, ec.value()));

  std::unique_lock lock(mu_);
  if (auto it = skills_.find(name); it != skills_.end()) skills_.erase(it);
  return {};
}

std::vector<SkillConfig> SkillGenerator::List() const {
  std::shared_lock lock(mu_);
  std::vector<SkillConfig> out;
  out.reserve(skills_.size());
  for (const auto& [name, cfg] : skills_) out.push_back(cfg);
  return out;  // the map keeps names in ascending byte order
}

bool SkillGenerator::Exists(std::string_view name) const {
  std::shared_lock lock(mu_);
  return skills_.contains(name);
}

Result<Bytes> SkillGenerator::ReadSkillFile(std::string_view name) const {
  if (!isValidSkillName(name)) return fail(posix(Errno::Invalid, OpRead, name));
  // SKILL.md is read only for a skill that this generator has recorded.
  if (!Exists(name)) return fail(posix(Errno::NoEntry, OpRead, name));
  return readFile(skillDir(name) + "/SKILL.md");
}

Result<Bytes> SkillGenerator::ReadAgentsFile(std::string_view name) const {
  // The host file as written by Generate; the name must still be a safe one.
  if (!isValidSkillName(name)) return fail(posix(Errno::Invalid, OpRead, name));
  // Unlike ReadSkillFile, no record is needed here; a missing file fails at open.
  return readFile(skillDir(name) + "/AGENTS.md");
}

}  // namespace orvane::core
