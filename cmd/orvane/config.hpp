#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filesystem.hpp"
#include "core/provider.hpp"
#include "core/types.hpp"

namespace orvane::cmd {

// The provider ID of bindings whose mount names none.
inline constexpr std::string_view defaultProviderID = "remote";

struct ProviderConfig {
  std::string ID;   // "id"
  std::string URL;  // "url"
};

// One "mounts" record of the configuration file.
struct MountConfig {
  std::string Path;         // "path"
  std::string Kind;         // "kind"
  std::string Mode;         // "mode": octal digits
  std::string Data;         // "data"
  std::string Link;         // "link"
  std::string Provider;     // "provider"
  std::string Read;         // "read"
  std::string Write;        // "write"
  std::string WriteParams;  // "writeParams"
  bool Serial = false;      // "serial"
  bool Writeback = false;   // "writeback"
  std::string Schema;       // "schema"
  // "agents": absent, true or false.
  std::optional<bool> Agents;

  // The mount entry this record describes, without its path.
  core::Result<core::MountEntry> toMountEntry() const;

  // The parameter builder of "writeParams": "json": the path parameters,
  // overlaid with the keys of the written JSON object.
  core::Result<core::ParamMap> jsonWriteParams(const core::PathParams& pathParams,
                                               std::string_view payload,
                                               const core::OpContext& op) const;
};

// "limits": bounds of the filesystem; 0 (or absent) keeps the default.
struct LimitsConfig {
  int64_t MaxMounts = 0;          // "maxMounts": entries of the mount table
  int64_t MaxBlobSize = 0;        // "maxBlobSize": one blob, and one provider reply
  int64_t MaxTotalBlobBytes = 0;  // "maxTotalBlobBytes": all blobs together
};

// The configuration file: providers, mounts and generated skills.
struct Config {
  std::vector<MountConfig> Mounts;        // "mounts"
  std::vector<ProviderConfig> Providers;  // "providers"
  std::string SkillsRoot;                 // "skillsRoot"
  std::vector<core::SkillConfig> Skills;  // "skills"
  std::vector<std::string> Includes;      // "includes"
  LimitsConfig Limits;                    // "limits"; those of included files are ignored

  // Replaces environment references ($NAME, ${NAME}) in the values that may
  // hold them; "kind", "schema", provider IDs and keys are left alone.
  void expandEnv();

  // Every "dir" and "dynamic_dir" mount not marked "agents": false needs a
  // "blob" mount at <path>/AGENTS.md.
  core::Status validateAgents() const;

  // The settings of the filesystem this configuration builds.
  core::GlobalConfig globalConfig() const;

  // A new filesystem holding this configuration's skills, providers and
  // mounts, in that order.
  core::Result<std::shared_ptr<core::FileSystem>> BuildFS() const;

  // Brings the mount table of `fs` in line with this configuration's mounts:
  // removals, then changes, then additions, all or none of them. Providers,
  // skills and limits stay as they are.
  core::Status Reload(core::FileSystem& fs) const;
};

// Reads the configuration file at `path` with its includes merged (their
// providers, skills and mounts after this file's own) and "includes" emptied.
core::Result<Config> LoadConfig(const std::string& path);

// The filesystem of a server command: built from the file at `configPath`,
// or empty when no file is given.
core::Result<std::shared_ptr<core::FileSystem>> buildFS(const std::string& configPath);

}  // namespace orvane::cmd
