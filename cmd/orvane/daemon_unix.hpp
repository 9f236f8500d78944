#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"

namespace orvane::cmd {

// When `daemon` is set, starts this command again as a detached child
// (without the daemon flag), prints "daemon started pid=N" and returns true:
// the caller ends with status 0. A start failure prints "daemonize: ..." and
// exits the process with status 1. Otherwise writes this process's ID to
// `pidfile` (when set) and returns false.
bool maybeDaemonize(bool daemon, const std::string& pidfile, const std::vector<std::string>& argv);

// Starts `args[0]` (a path as written, not searched for) with `args` in a new
// session, standard streams on /dev/null; writes its ID to `pidfile` when
// set. Returns the child's ID.
core::Result<int> startDaemon(const std::vector<std::string>& args, const std::string& pidfile);

// `argv` without the daemon flag in any form the flag parser accepts.
std::vector<std::string> withoutDaemonFlag(const std::vector<std::string>& argv);

// Writes "<pid>\n" to `path` (created or truncated, mode 0644), all of it.
core::Status writePidFile(const std::string& path, int pid);

// The full command line of this process, program name first.
const std::vector<std::string>& processArgs();
void setProcessArgs(std::vector<std::string> argv);

}  // namespace orvane::cmd
