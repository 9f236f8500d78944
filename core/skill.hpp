#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/template.hpp"
#include "core/types.hpp"

namespace orvane::core {

// True when `name` matches ^[a-z0-9][a-z0-9-]*$. Such a name is always one
// path segment other than "." and "..", so root/name stays inside root.
bool isValidSkillName(std::string_view name);

// A disabled configuration passes unchecked; an enabled one needs a valid
// name, a description of 1 to 1024 bytes and a compatibility text of at most
// 500 bytes. Failure: EINVAL write <name>.
Status validateSkillConfig(const SkillConfig& cfg);

// The data that skill templates see: a record of type "SkillConfig" with every
// field under its own name ({{.Name}}, {{range .Platforms}}, {{.Metadata.key}}).
TemplateValue skillTemplateData(const SkillConfig& cfg);

// Writes generated skills under a root directory on disk (root/<name>/SKILL.md
// and, with an agents template, AGENTS.md; directories 0755, files 0644) and
// keeps the registry of generated skills. Thread-safe. Disk work runs without
// the lock; files are replaced atomically, so readers never see a partial file.
class SkillGenerator {
 public:
  // An empty root means skills are not supported.
  explicit SkillGenerator(std::string root);

  const std::string& root() const { return root_; }

  // Renders and writes the skill's files, then registers it under its name.
  Status Generate(const SkillConfig& cfg);
  // Deletes root/<name> with its content and drops the name from the registry.
  Status Remove(std::string_view name);
  // The registered configurations, sorted by name.
  std::vector<SkillConfig> List() const;
  bool Exists(std::string_view name) const;
  // The current content of root/<name>/SKILL.md of a registered skill.
  Result<Bytes> ReadSkillFile(std::string_view name) const;
  // The AGENTS.md on disk under the skill's directory.
  Result<Bytes> ReadAgentsFile(std::string_view name) const;

 private:
  std::string skillDir(std::string_view name) const;

  const std::string root_;
  // Guards skills_ only. Inner to the mount-table lock; no other lock is
  // taken while it is held.
  mutable std::shared_mutex mu_;
  std::map<std::string, SkillConfig, std::less<>> skills_;  // guarded by mu_
};

}  // namespace orvane::core
