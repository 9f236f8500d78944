// Environment references in the configuration, and the AGENTS.md rule.
#include <fmt/format.h>

#include <set>

#include "cmd/orvane/config.hpp"
#include "cmd/orvane/env_expand.hpp"
#include "core/text.hpp"

namespace orvane::cmd {

namespace {

void expandAll(std::vector<std::string>& values) {
  for (std::string& value : values) value = expandEnvText(value);
}

// Kind and Schema are left as written; the non-string fields Serial, Writeback and Agents are not
// touched.
void expandMount(MountConfig& m) {
  for (std::string* field :
       {&m.Path, &m.Mode, &m.Data, &m.Link, &m.Provider, &m.Read, &m.Write, &m.WriteParams}) {
    *field = expandEnvText(*field);
  }
}

// Expands every string field, each entry of the four lists and each metadata value; metadata keys
// stay as written.
void expandSkill(core::SkillConfig& s) {
  for (std::string* field : {&s.Name, &s.Description, &s.Version, &s.Author, &s.License,
                             &s.Compatibility, &s.BodyTemplate, &s.AgentsTemplate}) {
    *field = expandEnvText(*field);
  }
  for (auto* list : {&s.Platforms, &s.AllowedTools, &s.Scripts, &s.References}) expandAll(*list);
  for (auto& [key, value] : s.Metadata) value = expandEnvText(value);
}

}  // namespace

// Works in place, field by field; includes are expanded too, so their paths may use environment
// references.
void Config::expandEnv() {
  SkillsRoot = expandEnvText(SkillsRoot);
  expandAll(Includes);
  for (ProviderConfig& p : Providers) p.URL = expandEnvText(p.URL);
  for (MountConfig& m : Mounts) expandMount(m);
  for (core::SkillConfig& s : Skills) expandSkill(s);
}

// Collects blob mounts whose path ends in /AGENTS.md, then requires one at <dir>/AGENTS.md for
// each dir or dynamic dir mount; the first mount lacking it is reported.
core::Status Config::validateAgents() const {
  std::set<std::string, std::less<>> agentsBlobs;
  for (const MountConfig& m : Mounts) {
    if (m.Kind == core::KindBlob && m.Path.ends_with("/AGENTS.md")) agentsBlobs.insert(m.Path);
  }
  for (const MountConfig& m : Mounts) {
    if (m.Kind != core::KindDir && m.Kind != core::KindDynamicDir) continue;
    // Only an explicit false opts out; an absent value counts the same as true.
    if (m.Agents == false) continue;
    std::string_view dir = m.Path;
    // One trailing slash is dropped, so "/docs/" and "/docs" both need "/docs/AGENTS.md", and a
    // path of "/" needs "/AGENTS.md".
    if (dir.ends_with('/')) dir.remove_suffix(1);
    const std::string child = fmt::format("{}/AGENTS.md", dir);
    if (!agentsBlobs.contains(child)) {
      return core::fail(fmt::format("dir mount {} requires an {} child or `agents: false`",
                                    core::quote(m.Path), core::quote(child)));
    }
  }
  return {};
}

}  // namespace orvane::cmd
