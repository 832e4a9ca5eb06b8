// The X server as the tracker sees it: the active window (EWMH _NET_ACTIVE_WINDOW with its
// _NET_WM_PID and WM_CLASS) and the time since the last input (the MIT-SCREEN-SAVER extension).
// One connection of our own, opened at construction and reopened after the server went away; the
// calls are serialised by an internal mutex, so any thread may use one X11Display.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "platform/linux/window_source.h"

namespace q9::platform::linux {

class X11Display final : public WindowSource {
 public:
  // Connects to `display_name`, or to $DISPLAY when empty. Fails without a display or when the
  // server cannot be reached.
  static Result<std::unique_ptr<X11Display>> Open(const std::string& display_name = "");
  ~X11Display() override;
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  // The window the window manager calls active (pid from _NET_WM_PID); an error when there is
  // none.
  Result<ActiveWindow> Active() override;
  // Time since the last keyboard or mouse input.
  Result<std::chrono::milliseconds> IdleTime() override;

 private:
  struct Impl;
  explicit X11Display(std::unique_ptr<Impl> impl);
  Status ensureConnected();  // caller holds mu_

  std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // guarded by mu_
};

}  // namespace q9::platform::linux
