// The status-bar menu: an icon in the desktop's tray with "Open Dashboard" (a submenu of browsers
// when two or more are installed) and "Quit Q9". It owns the process's main thread: RunMain runs
// the menu's event loop there until the run context ends.
//
// This half holds the actions and the browser list and builds the texts; the desktop's half
// (platform/linux/status_item) exports the item and runs the loop.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q9::tray {

// Installs the menu and runs its loop on the calling thread (the process's main thread) until ctx
// ends; then returns success. Only one menu per process: a second call fails and changes nothing.
// dashboard_url gives the address to open (it may mint a sign-in code each time), lang the
// language of the texts, on_quit what the quit item does.
Status RunMain(const Context& ctx, std::function<std::string()> dashboard_url,
               const std::string& lang, std::function<void()> on_quit);

// Opens the address in the default browser as the open item does; any thread, before or while the
// loop runs (the opening itself happens on the loop's thread). Addresses that are not openable
// are ignored.
void OpenDashboard(const std::string& address);

// An address that parses, has the scheme "http" or "https" exactly, and a host.
bool openableURL(const std::string& address);

}  // namespace q9::tray
