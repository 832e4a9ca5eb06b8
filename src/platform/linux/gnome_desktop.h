// The GNOME Shell desktop on Wayland behind the probe seam. Wayland tells ordinary programs nothing
// about other windows, so the focused window comes from Q9's small shell extension, which answers
// on the session bus under the shell's own name; idle time from Mutter's idle monitor; the lock
// from the shell's screensaver interface, else the session buses' usual answers. The window is
// named through the application index just as on X11.
//
// When the extension is not installed, not enabled or broken, every frontmost-application probe
// fails with that reason, and the tracker says once, clearly, what to do; the rest of it (the
// dashboard above all) carries on. One GnomeDesktop serves one process; every method may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/linux/xdg.h"
#include "platform/probes.h"

namespace q9::platform::linux {

class SessionBus;
class Accessibility;

// The extension's identifier: its folder below gnome-shell/extensions and what
// `gnome-extensions enable` takes.
inline constexpr char kGnomeExtensionUUID[] = "q9-focus@small-hours-ledger";

// What the extension reports about the focused window.
struct GnomeWindow {
  bool found = false;    // false: no window has the focus (or the screen is locked)
  std::string wm_class;  // the window's class: the Wayland app id, or X11 WM_CLASS under Xwayland
  std::string app_id;    // the desktop-file id the shell matched the window to, or ""
  std::int32_t pid = 0;  // 0 when unknown
  std::string title;
};

class GnomeDesktop : public std::enable_shared_from_this<GnomeDesktop> {
 public:
  struct Options {
    std::function<bool()> terminal_process;  // whether terminals are named by their program
    std::function<AppIndex()> load_index;    // the application index; LoadAppIndex when empty
  };

  static std::shared_ptr<GnomeDesktop> Create(Options options);
  ~GnomeDesktop();

  // The focused window as the extension reports it; an error that says why when it cannot be
  // asked (no shell, the extension missing, disabled or broken).
  Result<GnomeWindow> FocusedWindow();

  Result<FrontmostInfo> Frontmost();
  std::chrono::duration<double> IdleSeconds();
  bool ScreenLocked();
  bool AccessibilityTrusted();
  void RequestAccessibility();
  std::string FocusedURL(std::int32_t pid, const std::string& family);

  // The probe functions, bound to this desktop (they keep it alive).
  Probes MakeProbes();

 private:
  explicit GnomeDesktop(Options options);
  struct Shell;

  // Logs the extension's trouble once per distinct reason; forgets it when the extension answers.
  void reportExtension(const std::string& reason, const std::string& hint);

  Options options_;
  std::unique_ptr<Shell> shell_;  // the session-bus connection to the shell; locks itself
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Accessibility> accessibility_;

  std::mutex report_mu_;
  std::string reported_;  // guarded by report_mu_: the extension trouble last logged, or ""

  std::mutex index_mu_;
  AppIndex index_;                                      // guarded by index_mu_
  std::chrono::steady_clock::time_point index_loaded_;  // guarded by index_mu_
  bool index_ever_loaded_ = false;                      // guarded by index_mu_
};

}  // namespace q9::platform::linux
