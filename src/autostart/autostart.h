// Start at login: an XDG autostart entry, `q9.desktop` in the user's autostart folder
// ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart), that runs the tracker's executable with
// `--login`. Session managers that follow the XDG autostart rules start it when the user logs in.
//
// The calls keep no state and may be made from any thread; each reads the environment afresh.
// Errors read "autostart: register: …" and "autostart: unregister: …" (and "autostart: …" when
// the entry cannot be read).
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace q9::autostart {

// Where entries live: the user's folder, then the system's folders in order of preference
// ($XDG_CONFIG_DIRS, else /etc/xdg, each with /autostart).
struct Folders {
  std::string user;
  std::vector<std::string> system;
};
// From the environment. An empty user folder means neither XDG_CONFIG_HOME nor HOME says where.
Folders DefaultFolders();

// Whether an entry starts the tracker at login: the user's entry decides when there is one (an
// entry marked Hidden=true, or switched off with X-GNOME-Autostart-enabled=false, is off);
// otherwise a system entry of the same name does.
Result<bool> Enabled(const Folders& folders = DefaultFolders());
// Writes the user's entry for exec_path (absolute) with --login, replacing any entry atomically.
Status Enable(const std::string& exec_path, const Folders& folders = DefaultFolders());
// Removes the user's entry; when a system entry would still start the tracker, leaves a Hidden
// entry in its place, which is how a user turns a system entry off. Nothing to remove is success.
Status Disable(const Folders& folders = DefaultFolders());

// The absolute path of the running executable; "cannot find executable path" when the system
// does not say.
Result<std::string> ExecutablePath();

// The entry's text for an executable (exposed for tests).
Result<std::string> EntryText(const std::string& exec_path);

}  // namespace q9::autostart
