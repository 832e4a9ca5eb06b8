// The Linux desktop behind the probe seam: the frontmost application from the window source (the
// X server, or a Wayland compositor) named through the application index, idle time, screen lock,
// accessibility and the browser address. One Desktop serves one process; every method may be
// called from any thread (each part serialises itself). Without a display it still answers: the
// frontmost-application probe fails with the reason on every call (the sampling loop logs it once)
// and nothing counts as idle.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/linux/xdg.h"
#include "platform/probes.h"

namespace q9::platform::linux {

class WindowSource;
class SessionBus;
class Accessibility;

class Desktop : public std::enable_shared_from_this<Desktop> {
 public:
  struct Options {
    std::string display;                     // "" means $DISPLAY
    std::function<bool()> terminal_process;  // whether terminals are named by their program
    std::function<AppIndex()> load_index;    // the application index; LoadAppIndex when empty
    // Opens the window source; the X server of `display` when empty. Called on first use and again
    // after the source was lost.
    std::function<Result<std::unique_ptr<WindowSource>>()> open_source;
  };

  static std::shared_ptr<Desktop> Create(Options options);
  ~Desktop();

  Result<FrontmostInfo> Frontmost();
  std::chrono::duration<double> IdleSeconds();
  bool ScreenLocked();
  bool AccessibilityTrusted();
  void RequestAccessibility();
  std::string FocusedURL(std::int32_t pid, const std::string& family);

  // The probe functions, bound to this desktop (they keep it alive).
  Probes MakeProbes();

 private:
  explicit Desktop(Options options);
  Result<WindowSource*> source();
  const DesktopEntry* lookup(const AppIndex& index, const std::string& wm_class,
                             const std::string& wm_instance, pid_t pid);

  Options options_;
  std::mutex source_mu_;
  std::unique_ptr<WindowSource> source_;  // guarded by source_mu_; opened on first use
  std::unique_ptr<SessionBus> bus_;
  std::unique_ptr<Accessibility> accessibility_;

  std::mutex index_mu_;
  AppIndex index_;                                      // guarded by index_mu_
  std::chrono::steady_clock::time_point index_loaded_;  // guarded by index_mu_
  bool index_ever_loaded_ = false;                      // guarded by index_mu_
};

}  // namespace q9::platform::linux
