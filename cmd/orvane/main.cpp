#include <string>
#include <vector>

#include "cmd/orvane/commands.hpp"
#include "cmd/orvane/daemon_unix.hpp"

namespace orvane::cmd {
// Defined by the build_info.cpp that the build generates.
extern const char* const gitCommit;
extern const char* const buildTime;
}  // namespace orvane::cmd

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  orvane::cmd::setProcessArgs(args);  // a detaching server starts itself again
  return orvane::cmd::dispatch(args, {orvane::cmd::gitCommit, orvane::cmd::buildTime});
}
