// The status-bar menu: an icon in the desktop's tray with "Open Dashboard" (a submenu of browsers
// when two or more are installed) and "Quit Q9". It owns the process's main thread: RunMain runs
// the menu's event loop there until the run context ends.
//
// This half holds the actions and the browser list and builds the texts; the desktop's half
// (platform/linux/status_item) exports the item and runs the loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q9::tray {

// The menu's pausing and forgetting. Without paused_until the items are left out.
enum class PauseChoice { kQuarterHour, kHour, kTomorrow, kUntilResumed };
struct Controls {
  // The pause as it stands: 0 = none, -1 = until resumed, else its end in Unix seconds.
  std::function<std::int64_t()> paused_until;
  std::function<void(PauseChoice)> pause;
  std::function<void()> resume;
  // Forgets what was recorded in the last `seconds`.
  std::function<void(std::int64_t seconds)> forget_last;
};

// Installs the menu and runs its loop on the calling thread (the process's main thread) until ctx
// ends; then returns success. Only one menu per process: a second call fails and changes nothing.
// dashboard_url gives the address to open (it may mint a sign-in code each time), lang the
// language of the texts, on_quit what the quit item does. The controls' actions run on a thread
// of their own, so the menu answers at once.
Status RunMain(const Context& ctx, std::function<std::string()> dashboard_url,
               const std::string& lang, std::function<void()> on_quit, Controls controls = {});

// The pause changed: the menu, the tooltip and the icon are brought up to date. Any thread.
void Refresh();

// "Paused until 14:30" (a later day with its name), "Paused until resumed", or "" when not
// paused; in `lang`.
std::string PauseText(const std::string& lang, std::int64_t paused_until, std::int64_t now);

// Opens the address in the default browser as the open item does; any thread, before or while the
// loop runs (the opening itself happens on the loop's thread). Addresses that are not openable
// are ignored.
void OpenDashboard(const std::string& address);

// An address that parses, has the scheme "http" or "https" exactly, and a host.
bool openableURL(const std::string& address);

}  // namespace q9::tray
