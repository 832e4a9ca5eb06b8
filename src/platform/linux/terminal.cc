#include "platform/linux/terminal.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace q9::platform::linux {
namespace {

// The fields of /proc/PID/stat this file needs.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;
  pid_t ppid = 0;
  pid_t session = 0;
  int tty_nr = 0;
  pid_t tpgid = -1;
  unsigned long long start_time = 0;
};

// The start of a file, at most 8 KiB: all of a stat line, and of a command line the program's
// name. A command line holds every argument, which can run to megabytes, and is read on every
// sampling tick while a terminal is in front.
std::string ReadFile(const std::string& path) {
  constexpr std::streamsize kMaxBytes = 8192;
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string out(static_cast<size_t>(kMaxBytes), '\0');
  f.read(out.data(), kMaxBytes);
  out.resize(static_cast<size_t>(f.gcount()));
  return out;
}

std::optional<ProcStat> ReadStat(const std::string& proc_root, pid_t pid) {
  std::string text = ReadFile(proc_root + "/" + std::to_string(pid) + "/stat");
  // The command name is in parentheses and may itself hold blanks and parentheses, so the fields
  // after it are found from the last closing parenthesis.
  std::size_t open = text.find('(');
  std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcStat st;
  st.pid = pid;
  st.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::string state;
  long long fields[19] = {};
  rest >> state;
  // ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt utime stime cutime cstime
  // priority nice num_threads itrealvalue starttime
  for (long long& f : fields) {
    if (!(rest >> f)) return std::nullopt;
  }
  st.ppid = static_cast<pid_t>(fields[0]);
  st.session = static_cast<pid_t>(fields[2]);
  st.tty_nr = static_cast<int>(fields[3]);
  st.tpgid = static_cast<pid_t>(fields[4]);
  st.start_time = static_cast<unsigned long long>(fields[18]);
  return st;
}

std::string ProgramName(const std::string& proc_root, const ProcStat& st) {
  std::string cmdline = ReadFile(proc_root + "/" + std::to_string(st.pid) + "/cmdline");
  std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  if (std::size_t slash = argv0.rfind('/'); slash != std::string::npos)
    argv0 = argv0.substr(slash + 1);
  if (!argv0.empty() && argv0[0] == '-') argv0 = argv0.substr(1);  // login shells: "-bash"
  // argv[0] is untruncated where comm stops at 15 bytes, but a program may set it to anything, so
  // it is trusted only when it agrees with comm.
  if (!argv0.empty() && argv0.find(' ') == std::string::npos && argv0.starts_with(st.comm)) {
    return argv0;
  }
  return st.comm;
}

}  // namespace

bool IsTerminalEmulator(const DesktopEntry* entry, std::string_view wm_class) {
  if (entry) {
    for (const std::string& c : entry->categories) {
      if (c == "TerminalEmulator") return true;
    }
  }
  static constexpr std::array<std::string_view, 16> kKnown = {
      "xterm",          "uxterm",        "gnome-terminal-server",
      "gnome-terminal", "konsole",       "xfce4-terminal",
      "terminator",     "tilix",         "alacritty",
      "kitty",          "urxvt",         "rxvt",
      "lxterminal",     "mate-terminal", "foot",
      "st-256color"};
  std::string lower = LowerASCII(wm_class);
  return !lower.empty() && std::find(kKnown.begin(), kKnown.end(), lower) != kKnown.end();
}

std::optional<ForegroundProgram> TerminalForeground(pid_t terminal_pid,
                                                    const std::string& proc_root) {
  if (terminal_pid <= 0) return std::nullopt;
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return std::nullopt;
  std::vector<ProcStat> all;
  while (dirent* d = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto st = ReadStat(proc_root, static_cast<pid_t>(pid))) all.push_back(std::move(*st));
  }
  ::closedir(dir);

  std::multimap<pid_t, const ProcStat*> children;
  std::map<pid_t, const ProcStat*> by_pid;
  for (const ProcStat& st : all) {
    children.emplace(st.ppid, &st);
    by_pid.emplace(st.pid, &st);
  }
  // Breadth-first below the terminal; a session leader on a terminal is a shell the terminal runs.
  std::optional<ForegroundProgram> best;
  unsigned long long best_start = 0;
  std::vector<pid_t> queue{terminal_pid};
  for (std::size_t i = 0; i < queue.size() && i < 4096; ++i) {
    auto [lo, hi] = children.equal_range(queue[i]);
    for (auto it = lo; it != hi; ++it) {
      const ProcStat& child = *it->second;
      if (child.tty_nr != 0 && child.session == child.pid && child.tpgid > 0) {
        auto fg = by_pid.find(child.tpgid);
        if (fg != by_pid.end() && (!best || fg->second->start_time >= best_start)) {
          best = ForegroundProgram{fg->second->pid, ProgramName(proc_root, *fg->second)};
          best_start = fg->second->start_time;
        }
        continue;  // what runs inside that session belongs to it, not to the terminal
      }
      queue.push_back(child.pid);
    }
  }
  return best;
}

}  // namespace q9::platform::linux
