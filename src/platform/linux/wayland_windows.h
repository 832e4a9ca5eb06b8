// A Wayland compositor as a window source: the active toplevel from the wlroots foreign-toplevel
// protocol (sway, Hyprland, river, Wayfire, labwc, ...) or from KDE's plasma window management
// (KWin grants it to programs whose desktop entry asks for it), and the idle time from
// ext_idle_notify_v1 or, where that is missing, org_kde_kwin_idle. One connection of our own with
// one thread that reads its events; the answers come from the state those events keep, so a probe
// never waits on the compositor. Under sway, whose toplevel protocol carries no process id, the pid
// comes from sway's IPC.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "platform/linux/window_source.h"

namespace q9::platform::linux {

class WaylandWindows final : public WindowSource {
 public:
  // Connects to `display` (a socket name or path; "" means $WAYLAND_DISPLAY, else "wayland-0")
  // and learns the compositor's globals. Fails only when there is no compositor to talk to; a
  // compositor that offers no toplevel protocol gives a source whose Active() says so.
  static Result<std::unique_ptr<WaylandWindows>> Connect(const std::string& display = "");
  ~WaylandWindows() override;
  WaylandWindows(const WaylandWindows&) = delete;
  WaylandWindows& operator=(const WaylandWindows&) = delete;

  Result<ActiveWindow> Active() override;
  Result<std::chrono::milliseconds> IdleTime() override;
  bool Lost() const override;

  // Whether the compositor tells which window is active, and whether it tells idle time.
  bool KnowsFocus() const;
  bool KnowsIdle() const;
  // Which protocols serve: "zwlr_foreign_toplevel_manager_v1", "org_kde_plasma_window_management"
  // or ""; "ext_idle_notifier_v1", "org_kde_kwin_idle" or "".
  std::string FocusProtocol() const;
  std::string IdleProtocol() const;

  struct Impl;

 private:
  explicit WaylandWindows(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace q9::platform::linux
