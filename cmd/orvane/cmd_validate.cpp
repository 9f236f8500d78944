// `orvane validate`: loads a configuration file and builds it end to end.
#include <iostream>

#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/config.hpp"
#include "cmd/orvane/flags.hpp"

namespace orvane::cmd {

int cmdValidate(Args args) {
  std::string configPath;
  FlagSet flags("validate");
  flags.String("config", "", "Path to JSON config file (required)", &configPath);
  if (auto parsed = flags.parse(args); parsed.exitStatus) return *parsed.exitStatus;

  if (configPath.empty()) {
    std::cerr << "Usage: orvane validate -config <path>" << std::endl;
    return 1;
  }
  auto config = LoadConfig(configPath);
  if (!config) {
    std::cerr << "config load error: " << config.error().message() << std::endl;
    return 1;
  }
  auto fs = config->BuildFS();
  if (!fs) {
    std::cerr << "fs build error: " << fs.error().message() << std::endl;
    return 1;
  }
  // Shutdown fails only when its context ends, and this one never does.
  (void)(*fs)->Shutdown(core::Context::background());
  if (auto st = config->validateAgents(); !st) {
    std::cerr << "config validation error: " << st.error().message() << std::endl;
    return 1;
  }
  std::cout << "configuration valid" << std::endl;
  return 0;
}

}  // namespace orvane::cmd
