// Entry points whose commands are still to come; each moves to a file of its
// own when its command is written.
#include <iostream>

#include "cmd/orvane/commands.hpp"

namespace orvane::cmd {

namespace {

int notImplemented(std::string_view command) {
  std::cerr << "orvane " << command << ": not implemented yet" << std::endl;
  return 1;
}

}  // namespace

int cmdFUSE(Args) {
  return notImplemented("fuse");
}

}  // namespace orvane::cmd
