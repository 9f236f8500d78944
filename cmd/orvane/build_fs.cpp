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

Result<std::shared_ptr<core::FileSystem>> Config::BuildFS() const {
  core::GlobalConfig global;
  global.SkillsRoot = SkillsRoot;
  auto fs = core::NewFS(global);

  for (const core::SkillConfig& skill : Skills) {
    if (auto st = fs->Skills().Generate(skill); !st) {
      return wrapped(fmt::format("generate skill {}", skill.Name), st.error());
    }
    if (auto st = fs->MountSkillAtRoot(skill); !st) {
      return wrapped(fmt::format("mount skill {} at root", skill.Name), st.error());
    }
  }
  for (const ProviderConfig& p : Providers) {
    auto provider = httpprovider::Provider::New(p.ID, p.URL)->WithRetry(0, core::Duration{0});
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
  const std::vector<core::MountEntry> old = fs.Snapshot();

  // Every record is translated before anything changes, so that a bad
  // record leaves the running table alone.
  std::vector<core::MountEntry> wanted;
  wanted.reserve(Mounts.size());
  for (const MountConfig& m : Mounts) {
    auto entry = m.toMountEntry();
    if (!entry) return wrapped(fmt::format("mount {}", m.Path), entry.error());
    entry->Path = m.Path;
    wanted.push_back(std::move(*entry));
  }

  const core::SnapshotDiff diff = core::DiffSnapshots(old, wanted);
  for (const core::MountEntry& gone : diff.Removed) {
    if (auto st = fs.Unmount(gone.Path); !st) {
      return wrapped(fmt::format("unmount {}", gone.Path), st.error());
    }
  }
  for (const core::MountEntryChange& change : diff.Modified) {
    if (auto st = fs.Unmount(change.Path); !st) {
      return wrapped(fmt::format("unmount {}", change.Path), st.error());
    }
    if (auto st = fs.Mount(change.New.Path, change.New); !st) {
      return wrapped(fmt::format("mount {}", change.New.Path), st.error());
    }
  }
  for (const core::MountEntry& added : diff.Added) {
    if (auto st = fs.Mount(added.Path, added); !st) {
      return wrapped(fmt::format("mount {}", added.Path), st.error());
    }
  }
  return {};
}

}  // namespace orvane::cmd
