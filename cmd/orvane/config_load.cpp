// Loading a configuration file with its includes.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <set>

#include "cmd/orvane/config.hpp"
#include "cmd/orvane/config_json.hpp"
#include "cmd/orvane/host_file.hpp"
#include "cmd/orvane/path_clean.hpp"

namespace orvane::cmd {

namespace {

using core::Result;

// One file of the chain of includes being loaded.
struct loadingFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
};

// "include cycle: a.json -> b.json -> a.json", from the first file of the
// cycle down to `repeated`.
core::Error cycleError(const std::vector<loadingFile>& chain, const loadingFile& repeated) {
  auto first = std::find_if(chain.begin(), chain.end(), [&](const loadingFile& f) {
    return f.device == repeated.device && f.inode == repeated.inode;
  });
  std::string text = "include cycle:";
  for (auto it = first; it != chain.end(); ++it) text += fmt::format(" {} ->", it->path);
  text += " " + repeated.path;
  return core::Error(text);
}

// Loads `path`; `chain` holds the files that include it, outermost first.
// A file that is already in the chain (the same file on disk, whatever the
// path that names it) would be loaded without end, so it is an error.
Result<Config> loadConfig(const std::string& path, std::vector<loadingFile>& chain) {
  auto content = readHostFile(path);
  if (!content) return core::fail(content.error());
  const loadingFile self{path, content->device, content->inode};
  for (const loadingFile& outer : chain) {
    if (outer.device == self.device && outer.inode == self.inode) {
      return core::fail(cycleError(chain, self));
    }
  }

  auto config = decodeConfig(content->text, path);
  if (!config) return config;
  config->expandEnv();

  const std::string base = dirOf(path);
  std::set<std::string, std::less<>> visited{path};
  chain.push_back(self);
  for (const std::string& include : config->Includes) {
    const std::string target = include.starts_with('/') ? include : cleanPath(base + "/" + include);
    if (!visited.insert(target).second) continue;
    auto included = loadConfig(target, chain);
    if (!included) {
      chain.pop_back();
      return core::fail(core::Error::wrap(fmt::format("include {}", target), included.error()));
    }
    auto append = [](auto& to, auto& from) {
      std::move(from.begin(), from.end(), std::back_inserter(to));
    };
    append(config->Providers, included->Providers);
    append(config->Skills, included->Skills);
    append(config->Mounts, included->Mounts);
  }
  chain.pop_back();
  config->Includes.clear();
  return config;
}

}  // namespace

Result<Config> LoadConfig(const std::string& path) {
  std::vector<loadingFile> chain;
  return loadConfig(path, chain);
}

}  // namespace orvane::cmd
