#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/params.hpp"
#include "core/types.hpp"

namespace orvane::core {

class Handle;
class Provider;
class SkillGenerator;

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

// How a client's new node treats what is already in the tree.
struct PlaceOptions {
  // Replace a node already at the path; replacing needs write permission on it.
  bool overwrite = false;
  // Non-empty: the node at this path goes away in the same step (a move);
  // that needs write permission on its parent directory.
  std::string moveFrom;
  // The parent must already be a directory (the root, a "dir" or
  // "dynamic_dir" node, or a directory implied by nodes below it): a
  // missing parent fails with "ENOENT", a parent that is a file with
  // "ENOTDIR", both naming the parent's path.
  bool requireParent = false;
};

struct RemoveOptions {
  // Also remove every node beneath the path, as for a collection. A path
  // with no node of its own but nodes beneath it (an implied directory)
  // can then be removed too.
  bool subtree = false;
};

// What ReadShared gives: the content, and the node it came from as Stat
// reports it.
struct NodeContent {
  SharedBytes Data;
  core::Stat Stat;
};

// One entry of ReaddirPlus: what Readdir lists, and for a child that is a
// node of the mount table its attributes and, for a blob or a link the
// caller may read, its content. Children the table does not hold (the
// system's own, those a provider lists) come without.
struct ChildInfo {
  DirEntry Entry;
  std::optional<core::Stat> Stat;
  std::optional<SharedBytes> Content;
};

// What CheckAccess asks of a caller.
enum class Access {
  Read,    // read the node at the path
  Write,   // write the node at the path
  Create,  // add a node at the path (write permission on its parent)
  // As Create, and the parent must already be a directory (see
  // PlaceOptions::requireParent).
  CreateInDirectory,
};

// The virtual filesystem that the front ends serve: node operations, open
// handles, changes of the mount table, change events, metrics and health.
// Made by NewFS; thread-safe.
//
// Changes of the tree come in two forms. Those that take a CallerIdentity
// are what clients ask for: they check the caller's permissions (creating
// or removing a node needs write permission on its parent directory, and
// the root and implied directories count as 0755 owned by the default
// owner; replacing a node also needs write permission on it), never touch
// the root, "/sys", "/skills" or the generated skill files at the root, and
// change nothing when they fail. Those without a caller are the
// configuration's own (building, reloading, embedding programs) and are not
// checked.
class FileSystem {
 public:
  using Clock = std::chrono::steady_clock;
  using ClockFunc = std::function<Clock::time_point()>;

  virtual ~FileSystem() = default;

  virtual const GlobalConfig& config() const = 0;
  // Replaces the clock of the breakers, the result cache and the operation
  // timings; for tests, before the filesystem is used.
  virtual void setClock(ClockFunc clock) = 0;

  // Node operations.
  virtual Result<core::Stat> Stat(std::string_view path, const CallerIdentity& caller) = 0;
  virtual Result<std::vector<DirEntry>> Readdir(std::string_view path,
                                                const CallerIdentity& caller) = 0;
  virtual Result<Bytes> Read(const Context& ctx, std::string_view path,
                             const CallerIdentity& caller) = 0;
  // As Read, with a blob's content shared instead of copied (what a reply
  // sends, and what an entity tag is kept with), and the node's attributes
  // found on the same way.
  virtual Result<NodeContent> ReadShared(const Context& ctx, std::string_view path,
                                         const CallerIdentity& caller) = 0;
  // As Readdir, with what each child holds, found from the directory's own
  // node instead of a walk from the root per child. Counted as one readdir.
  virtual Result<std::vector<ChildInfo>> ReaddirPlus(std::string_view path,
                                                     const CallerIdentity& caller) = 0;
  // The kind of node at `path`, for deciding how to serve a request: no
  // checks, no audit record, no metrics; nothing when no mount is there.
  virtual std::optional<NodeKind> KindHint(std::string_view path) const = 0;
  virtual Status Write(const Context& ctx, std::string_view path, std::string_view payload,
                       const CallerIdentity& caller) = 0;
  // Checks the caller's access once and returns an open handle on the path.
  virtual Result<std::shared_ptr<Handle>> Open(std::string_view path, OpenFlags flags,
                                               const CallerIdentity& caller) = 0;
  virtual Result<std::string> ReadLink(std::string_view path) const = 0;
  virtual Result<std::string> FollowLink(std::string_view path) const = 0;
  // Succeeds when the caller may do `what` at the path now, with the error
  // the operation itself would give otherwise. For checks before costly
  // work (an upload); the operation checks again.
  virtual Status CheckAccess(std::string_view path, const CallerIdentity& caller, Access what) = 0;

  // Changes of the tree asked for by a client, checked against the caller.
  virtual Status Mount(std::string_view path, MountEntry entry, const CallerIdentity& caller,
                       const PlaceOptions& options) = 0;
  virtual Status Unmount(std::string_view path, const CallerIdentity& caller,
                         const RemoveOptions& options) = 0;
  virtual Status Rename(std::string_view oldPath, std::string_view newPath,
                        const CallerIdentity& caller, bool overwrite) = 0;

  // Changes of the tree made by the configuration, unchecked.
  virtual Status Mount(std::string_view path, MountEntry entry) = 0;
  virtual Status Unmount(std::string_view path) = 0;
  Status Remove(std::string_view path) { return Unmount(path); }
  virtual Status Rename(std::string_view oldPath, std::string_view newPath) = 0;
  // Applies a whole set of changes, or none of them: every new entry is
  // checked first, and a step that fails undoes the steps before it.
  virtual Status ApplyDiff(const SnapshotDiff& diff) = 0;
  // Takes no lock: Mount calls it holding the table lock, the builder
  // before serving.
  virtual Status MountSkillAtRoot(const SkillConfig& skill) = 0;
  virtual Status UnmountSkillAtRoot() = 0;

  virtual Result<Resolved> Resolve(std::string_view path) const = 0;
  virtual Result<ResolvedParams> ResolveParams(std::string_view path) const = 0;
  virtual std::vector<MountEntry> Snapshot() const = 0;
  virtual Status Restore(const std::vector<MountEntry>& entries) = 0;

  virtual Status RegisterProvider(std::shared_ptr<Provider> provider) = 0;
  virtual std::map<std::string, std::string> ProviderHealth(const Context& ctx) const = 0;

  // Returns a function that ends the subscription; calling it twice is harmless.
  virtual std::function<void()> RegisterNotifier(EventFunc fn, std::string prefix) = 0;
  virtual void OnShutdown(CleanupFunc fn) = 0;
  virtual Status Shutdown(const Context& ctx) = 0;
  virtual void CloseAllHandles() = 0;

  virtual SkillGenerator& Skills() = 0;
  // The metrics text followed by the filesystem gauges.
  virtual std::string Prometheus() const = 0;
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
