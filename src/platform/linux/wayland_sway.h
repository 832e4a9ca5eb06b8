// sway's IPC, for the one thing its Wayland protocols do not tell: the process behind the focused
// window. A short connection per question to the socket sway names in SWAYSOCK.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"

namespace q9::platform::linux {

// The IPC socket of the sway this process runs under: $SWAYSOCK, else the one socket sway leaves in
// $XDG_RUNTIME_DIR for this user ("sway-ipc.<uid>.<pid>.sock") that answers. "" when none.
std::string SwaySocketPath();

struct SwayWindow {
  pid_t pid = 0;
  std::string app_id;  // the Wayland app_id, or the X11 class of an Xwayland window
};

// The focused window in sway's tree (GET_TREE); an error when sway does not answer or nothing
// holds the focus.
Result<SwayWindow> SwayFocused(const std::string& socket_path);

// The same, from a GET_TREE answer; exposed for tests.
Result<SwayWindow> SwayFocusedInTree(const std::string& json);

}  // namespace q9::platform::linux
