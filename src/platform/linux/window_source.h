// Where the desktop learns which window is active and how long the user has been idle: the X
// server, or a Wayland compositor through its protocols. One source serves one Desktop; its calls
// may come from any thread, so each source serialises itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "core/error.h"

namespace q9::platform::linux {

struct ActiveWindow {
  unsigned long id = 0;
  pid_t pid = 0;            // the owning process; 0 when the desktop does not say
  std::string wm_instance;  // WM_CLASS instance part ("Navigator"); empty on Wayland
  std::string wm_class;     // WM_CLASS class part ("firefox-esr"), or the Wayland app_id
  std::string title;        // the window title, where the source knows it
};

class WindowSource {
 public:
  virtual ~WindowSource() = default;
  // The window the desktop calls active; an error when there is none or it cannot be known.
  virtual Result<ActiveWindow> Active() = 0;
  // Time since the last keyboard or mouse input.
  virtual Result<std::chrono::milliseconds> IdleTime() = 0;
  // True once the connection behind the source is gone for good; the desktop then opens a new one.
  virtual bool Lost() const { return false; }
};

}  // namespace q9::platform::linux
