// Building a filesystem from the configuration, and bringing a running one
// in line with it.
#include <fmt/format.h>

#include "cmd/orvane/config.hpp"
#include "core/skill.hpp"
#include "provider/http/http_provider.hpp"

namespace orvane::cmd {

namespace {

using core::Error;
using core::Result;
using core::Status;

std::unexpected<Error> wrapped(std::string context, const Error& cause) {
  return core::fail(Error::wrap(context, cause));
}

}  // namespace

core::GlobalConfig Config::globalConfig() const {
  core::GlobalConfig global;
  global.SkillsRoot = SkillsRoot;
  global.MaxMounts = static_cast<int>(Limits.MaxMounts);
  global.MaxBlobSize = Limits.MaxBlobSize;
  global.MaxTotalBlobBytes = Limits.MaxTotalBlobBytes;
  return global;
}

Result<std::shared_ptr<core::FileSystem>> Config::BuildFS() const {
  auto fs = core::NewFS(globalConfig());

  for (const core::SkillConfig& skill : Skills) {
    if (auto st = fs->Skills().Generate(skill); !st) {
      return wrapped(fmt::format("generate skill {}", skill.Name), st.error());
    }
    if (auto st = fs->MountSkillAtRoot(skill); !st) {
      return wrapped(fmt::format("mount skill {} at root", skill.Name), st.error());
    }
  }
  for (const ProviderConfig& p : Providers) {
    // A reply is at most what a blob may hold: larger ones are refused while
    // they arrive instead of being gathered in memory first.
    auto provider = httpprovider::Provider::New(p.ID, p.URL)
                        ->WithRetry(0, core::Duration{0})
                        ->WithMaxResponseSize(fs->config().MaxBlobSize);
    if (auto st = fs->RegisterProvider(std::move(provider)); !st) {
      return wrapped(fmt::format("register provider {}", p.ID), st.error());
    }
  }
  for (const MountConfig& m : Mounts) {
    auto entry = m.toMountEntry();
    if (!entry) return wrapped(fmt::format("mount {}", m.Path), entry.error());
    if (auto st = fs->Mount(m.Path, std::move(*entry)); !st) {
      return wrapped(fmt::format("mount {}", m.Path), st.error());
    }
  }
  return fs;
}

Result<std::shared_ptr<core::FileSystem>> buildFS(const std::string& configPath) {
  if (configPath.empty()) return core::NewFS(core::GlobalConfig{});
  auto config = LoadConfig(configPath);
  if (!config) return wrapped("load config", config.error());
  return config->BuildFS();
}

Status Config::Reload(core::FileSystem& fs) const {
  // Every record is translated and every change checked before the running
  // table is touched; the table then changes all at once or not at all.
  std::vector<core::MountEntry> wanted;
  wanted.reserve(Mounts.size());
  for (const MountConfig& m : Mounts) {
    auto entry = m.toMountEntry();
    if (!entry) return wrapped(fmt::format("mount {}", m.Path), entry.error());
    entry->Path = m.Path;
    wanted.push_back(std::move(*entry));
  }
  return fs.ApplyDiff(core::DiffSnapshots(fs.Snapshot(), wanted));
}

}  // namespace orvane::cmd
