// Which desktop the tracker runs on, chosen once at start from the session's environment, and the
// probes for it. X11 sessions read the X server; Wayland sessions ask the compositor through the
// protocols its family offers: wlroots compositors (sway, Hyprland, river, Wayfire, labwc, ...)
// and KDE Plasma (KWin) through WaylandWindows, GNOME through our shell extension (GnomeDesktop).
#pragma once

#include <string>

#include "platform/linux/desktop.h"
#include "platform/probes.h"

namespace q9::platform::linux {

enum class Backend { kX11, kWlroots, kKDE, kGnome };

// What the choice looks at, as the session set it.
struct SessionEnv {
  std::string session_type;     // XDG_SESSION_TYPE: "x11", "wayland", "tty", ...
  std::string wayland_display;  // WAYLAND_DISPLAY
  std::string current_desktop;  // XDG_CURRENT_DESKTOP: colon-separated names ("ubuntu:GNOME")

  static SessionEnv FromProcess();
};

// A Wayland session (XDG_SESSION_TYPE says so, or it says nothing and WAYLAND_DISPLAY is set) is
// KDE when XDG_CURRENT_DESKTOP names KDE, GNOME when it names GNOME, and otherwise taken for a
// wlroots compositor, whose protocols are looked for when connecting. Everything else is X11.
Backend ChooseBackend(const SessionEnv& env);

// The sampler type name the health report shows: "X11", "wayland-wlroots", "wayland-kde",
// "wayland-gnome".
std::string BackendTypeName(Backend backend);

struct DesktopProbes {
  Probes probes;
  std::string type_name;
};

// The probes of `backend` over one Desktop built from `options` (whose window source it sets).
// When the desktop turns out to offer no way to know the focused window, that is logged once and
// every sample fails with the reason; the rest of the tracker keeps working.
DesktopProbes OpenDesktop(Backend backend, Desktop::Options options);

}  // namespace q9::platform::linux
