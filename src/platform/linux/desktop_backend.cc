#include "platform/linux/desktop_backend.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "core/log.h"
#include "platform/linux/gnome_desktop.h"
#include "platform/linux/wayland_windows.h"

namespace q9::platform::linux {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool NamesDesktop(const std::string& list, std::string_view name) {
  std::string_view rest = list;
  while (!rest.empty()) {
    const std::size_t colon = rest.find(':');
    const std::string item = LowerASCII(TrimSpace(rest.substr(0, colon)));
    if (item == name) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// Said once per process, however often the connection is made again.
std::atomic<bool> told_no_focus{false};
std::atomic<bool> told_no_idle{false};

// The window source of a Wayland session, saying what it found the first time.
Result<std::unique_ptr<WindowSource>> OpenWayland(Backend backend) {
  auto windows = WaylandWindows::Connect();
  if (!windows) return Fail(windows.error());
  const std::string type = BackendTypeName(backend);
  if (!(*windows)->KnowsFocus() && !told_no_focus.exchange(true)) {
    std::string why =
        "the compositor offers neither zwlr_foreign_toplevel_manager_v1 nor "
        "org_kde_plasma_window_management";
    if (backend == Backend::kKDE) {
      why +=
          "; KWin grants window management only to programs whose desktop entry lists it in "
          "X-KDE-Wayland-Interfaces, which the installed q9.desktop does";
    }
    log::Warn(
        "this desktop offers no way to know the focused window; nothing is recorded, "
        "the dashboard keeps working",
        {{"component", "monitor"}, {"type", type}, {"reason", why}});
  }
  if (!(*windows)->KnowsIdle() && !told_no_idle.exchange(true)) {
    log::Warn("this desktop offers no idle protocol; idle time is not known",
              {{"component", "monitor"}, {"type", type}});
  }
  log::Debug("wayland protocols", {{"component", "monitor"},
                                   {"focus", (*windows)->FocusProtocol()},
                                   {"idle", (*windows)->IdleProtocol()}});
  return std::unique_ptr<WindowSource>(std::move(*windows));
}

}  // namespace

SessionEnv SessionEnv::FromProcess() {
  return SessionEnv{.session_type = Env("XDG_SESSION_TYPE"),
                    .wayland_display = Env("WAYLAND_DISPLAY"),
                    .current_desktop = Env("XDG_CURRENT_DESKTOP")};
}

Backend ChooseBackend(const SessionEnv& env) {
  const std::string type = LowerASCII(TrimSpace(env.session_type));
  const bool wayland =
      type == "wayland" || ((type.empty() || type == "tty") && !env.wayland_display.empty());
  if (!wayland) return Backend::kX11;
  if (NamesDesktop(env.current_desktop, "kde")) return Backend::kKDE;
  if (NamesDesktop(env.current_desktop, "gnome")) return Backend::kGnome;
  return Backend::kWlroots;
}

std::string BackendTypeName(Backend backend) {
  switch (backend) {
    case Backend::kX11:
      return "X11";
    case Backend::kWlroots:
      return "wayland-wlroots";
    case Backend::kKDE:
      return "wayland-kde";
    case Backend::kGnome:
      return "wayland-gnome";
  }
  return "X11";
}

DesktopProbes OpenDesktop(Backend backend, Desktop::Options options) {
  switch (backend) {
    case Backend::kX11:
      options.open_source = nullptr;  // the X server of options.display
      break;
    case Backend::kWlroots:
    case Backend::kKDE:
      options.open_source = [backend] { return OpenWayland(backend); };
      break;
    case Backend::kGnome: {
      // GNOME's compositor offers neither toplevel protocol: the focused window comes from our
      // shell extension, which says itself, once, when it cannot answer.
      auto gnome = GnomeDesktop::Create({.terminal_process = std::move(options.terminal_process),
                                         .load_index = std::move(options.load_index)});
      return DesktopProbes{gnome->MakeProbes(), BackendTypeName(backend)};
    }
  }
  auto desktop = Desktop::Create(std::move(options));
  return DesktopProbes{desktop->MakeProbes(), BackendTypeName(backend)};
}

}  // namespace q9::platform::linux
