// The desktop's own description of its applications: the .desktop files in the XDG data
// directories, the index built from them, and icon look-up through the icon theme. Plain file
// reading only, so the browser scan and the name resolver can use it without pulling in X11 or
// GLib. Everything here is safe to call from any thread; an AppIndex is immutable once built.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/strings.h"

namespace q9::platform::linux {

// One application entry ([Desktop Entry] group of a .desktop file).
struct DesktopEntry {
  std::string path;              // the file's full path
  std::string id;                // desktop-file id: path below "applications", '/' turned to '-'
  std::string name;              // Name
  std::string exec;              // Exec, as written
  std::string exec_binary;       // base name of the program Exec starts ("" when none)
  std::string try_exec;          // TryExec
  std::string startup_wm_class;  // StartupWMClass
  std::string icon;              // Icon: a theme name or an absolute path
  std::vector<std::string> categories;
  std::vector<std::string> mime_types;
  bool terminal = false;
  bool no_display = false;
};

// $XDG_DATA_HOME (else ~/.local/share) followed by $XDG_DATA_DIRS (else /usr/local/share and
// /usr/share), duplicates dropped, in that order of precedence.
std::vector<std::string> DataDirs();
// DataDirs() each with "/applications" appended.
std::vector<std::string> ApplicationDirs();

// Parses the text of a .desktop file. Entries that are not applications, or are Hidden, answer
// nullopt; a file without a [Desktop Entry] group is an error.
Result<std::optional<DesktopEntry>> ParseDesktopEntry(std::string_view text);

// Reads every .desktop file below the given application directories (recursively). An id found in
// an earlier directory shadows the same id later, as the XDG rules say; a Hidden entry shadows too,
// so a user can hide a system entry. A directory that is missing or unreadable is skipped; any
// other listing failure ends the walk and is returned together with the entries found so far.
struct LoadedEntries {
  std::vector<DesktopEntry> entries;  // in directory order, then file-name order
  std::optional<Error> err;
};
LoadedEntries LoadDesktopEntries(const std::vector<std::string>& application_dirs);

// Splits an Exec value into words by the desktop-entry quoting rules. Fails on an unterminated
// quote.
Result<std::vector<std::string>> SplitExec(std::string_view exec);
// The argument vector that opens `url` with the entry's Exec: %u %U %f %F become the url as one
// argument (once), other field codes are dropped, and the url is appended when Exec names no file.
// Never passes through a shell.
Result<std::vector<std::string>> ExecArgv(std::string_view exec, const std::string& url);
// Base name of the program an Exec value starts, skipping an "env VAR=value" prefix.
std::string ExecBinary(std::string_view exec);

// Finds an icon file (PNG or SVG) for an Icon value: an absolute path is taken when it exists; a
// name is looked up in the hicolor theme (and the common fallbacks) of every data directory,
// preferring the size closest to `size`, then in the pixmaps folders. Empty when nothing is found.
std::string FindIcon(const std::vector<std::string>& data_dirs, const std::string& icon, int size);

// The application index: entries found by window class, desktop id, package and executable name.
class AppIndex {
 public:
  AppIndex() = default;
  explicit AppIndex(std::vector<DesktopEntry> entries);

  // Looks a key up (trimmed, lower-cased): by StartupWMClass, then desktop id, then package (the
  // last component of a reverse-domain id, "org.gnome.Nautilus" → "nautilus"), then executable.
  const DesktopEntry* Find(std::string_view key) const;
  // The entry with exactly this desktop id.
  const DesktopEntry* ById(std::string_view id) const;
  const std::vector<DesktopEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<DesktopEntry> entries_;
  std::map<std::string, std::size_t, std::less<>> by_wm_class_, by_id_, by_package_, by_exec_;
};

// The index of the applications installed for this user right now.
AppIndex LoadAppIndex();

using q9::LowerASCII;
using q9::TrimSpace;

}  // namespace q9::platform::linux
