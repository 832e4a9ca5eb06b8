// Which program a terminal emulator is running in the foreground, read from /proc: the terminal's
// shells sit on pseudo-terminals, and each terminal's foreground process group is the program the
// user is looking at ("vim", "htop", or the shell itself at its prompt).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/xdg.h"

namespace q9::platform::linux {

// Whether an application is a terminal emulator: its desktop entry says so (TerminalEmulator
// category), or its window class is one of the well-known terminals.
bool IsTerminalEmulator(const DesktopEntry* entry, std::string_view wm_class);

struct ForegroundProgram {
  pid_t pid = 0;
  std::string name;  // the program's name: argv[0]'s base name, else the kernel's comm
};

// The foreground program of the terminal whose process is `terminal_pid`: among the processes below
// it that lead a session on a terminal, the one whose foreground process group started last (for a
// terminal with several tabs, the most recently started program). Nothing when the terminal runs
// no session. `proc_root` is "/proc" except in tests.
std::optional<ForegroundProgram> TerminalForeground(pid_t terminal_pid,
                                                    const std::string& proc_root = "/proc");

}  // namespace q9::platform::linux
