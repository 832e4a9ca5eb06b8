// Starting other programs: always with an argument vector, never through a shell. A started
// program gets the signal state a program expects: nothing blocked and every signal at its default
// action (the tracker blocks SIGINT and SIGTERM for its signal thread and ignores SIGPIPE, and a
// browser or xdg-open that inherited that would ignore the session's SIGTERM at logout).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/error.h"

namespace q9 {

// Starts argv[0] (looked up in PATH) with argv; new_session puts it in a session of its own, out of
// reach of signals meant for the tracker's process group. Returns its process id.
Result<pid_t> Spawn(const std::vector<std::string>& argv, bool new_session = false);

// Runs argv[0] (looked up in PATH) with argv and waits for it; fails when it cannot start or ends
// with a failure.
Status RunCommand(const std::vector<std::string>& argv);

// Starts argv[0] (looked up in PATH) in a session of its own and returns without waiting; a
// background thread reaps it. For programs that may live long (xdg-open waits for a browser it
// starts), so that nothing, a stop least of all, waits for them.
Status StartDetached(const std::vector<std::string>& argv);

// Raises this process's soft limit of open descriptors to its hard limit (a server that hits the
// soft limit first cannot even accept its owner's connections) and returns the soft limit now in
// force.
long RaiseOpenFileLimit();

}  // namespace q9
