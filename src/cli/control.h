// The commands that control a running tracker from the terminal and feed status bars: status,
// pause, resume, forget and report. They find the tracker as `q9 open` does (port and token files
// in the data directory) and speak its API; `report` reads the database itself, read-only, when no
// tracker runs.
//
// Each returns the process's exit status: 0 on success, 1 on an error (written to standard error),
// 2 on a usage error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace q9::cli {

// Whether `command` is one of these commands.
bool IsControlCommand(const std::string& command);
// Runs it with the arguments after the command word.
int RunControl(const std::string& command, const std::vector<std::string>& args);

// "90s", "15m", "1h", "1h30m", "2d": whole seconds; nothing for anything else (a bare number,
// an unknown unit, zero).
std::optional<std::int64_t> ParseDuration(const std::string& text);
// "0m", "45m", "3h 05m".
std::string FormatDuration(std::int64_t seconds);

}  // namespace q9::cli
