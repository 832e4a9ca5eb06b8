// Starting other programs: always with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace q9 {

// Runs argv[0] (looked up in PATH) with argv and waits for it; fails when it cannot start or ends
// with a failure.
Status RunCommand(const std::vector<std::string>& argv);

// Starts argv[0] (looked up in PATH) in a session of its own, with the signal mask and
// dispositions a fresh program expects, and returns without waiting; a background thread reaps it.
// For programs that may live long (xdg-open waits for a browser it starts).
Status StartDetached(const std::vector<std::string>& argv);

}  // namespace q9
