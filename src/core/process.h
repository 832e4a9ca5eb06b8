// Starting other programs: always with an argument vector, never through a shell.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace q9 {

// Runs argv[0] (looked up in PATH) with argv and waits for it; fails when it cannot start or ends
// with a failure.
Status RunCommand(const std::vector<std::string>& argv);

}  // namespace q9
