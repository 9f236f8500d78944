#include "cmd/orvane/server_command.hpp"

#include <signal.h>

#include "cmd/orvane/config.hpp"
#include "cmd/orvane/reload_unix.hpp"

namespace orvane::cmd {

namespace {

std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (;;) {
    size_t comma = text.find(',');
    out.emplace_back(trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

void blockServerSignals(bool withReload) {
  if (withReload) {
    blockSignals({SIGINT, SIGTERM, SIGHUP});
  } else {
    blockSignals({SIGINT, SIGTERM});
  }
}

void waitForStopSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int signal = 0;
  while (sigwait(&stop, &signal) != 0) {
  }
}

core::Status reloadFromFile(const std::string& configPath, core::FileSystem& fs) {
  auto config = LoadConfig(configPath);
  if (!config) return core::fail(config.error());
  return config->Reload(fs);
}

}  // namespace orvane::cmd
