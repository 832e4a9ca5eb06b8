// The tray on Linux desktops: a StatusNotifierItem with its menu exported over
// com.canonical.dbusmenu, spoken over GDBus on the GLib default main context (no GTK: it would cost
// more memory than the rest of the tracker). The item registers with the desktop's
// org.kde.StatusNotifierWatcher, at once when one runs, else as soon as one appears; without a
// session bus it shows nothing.
//
// RunStatusItem blocks on the calling thread (the process's main thread) running the default
// context's loop until StopStatusItem; the actions run on that thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace q9::platform::linux {

struct StatusItemConfig {
  std::string tooltip;
  std::string open_title;
  std::string quit_title;
  // Square images, pixels 0xAARRGGBB row by row, at every size drawn.
  struct Icon {
    int size = 0;
    std::vector<std::uint32_t> pixels;
  };
  // Draws the icons; called the first time a tray host asks for them, not at start (most starts
  // under a desktop without a tray never need them), and kept from then on.
  std::function<std::vector<Icon>()> icons;

  // Icons for while tracking is paused, drawn like `icons` the first time they are needed.
  std::function<std::vector<Icon>()> paused_icons;

  // Items between the open item and the quit item (pausing, forgetting), asked again each time
  // the menu is about to open and at every RefreshStatusItem. An id names the same action for as
  // long as the process runs, so a click on an item that has gone meanwhile does nothing; ids lie
  // between 10 and 99.
  struct Entry {
    int id = 0;
    std::string title;  // empty: a separator
    std::function<void()> action;
  };
  std::function<std::vector<Entry>()> entries;
  // Whether the icon shows the pause, and the line under the tooltip's title (empty: none);
  // asked at every RefreshStatusItem.
  std::function<bool()> paused;
  std::function<std::string()> tooltip_body;

  std::function<void()> open;  // the open item (when it has no browser submenu) or a click
  // The browsers for the submenu, asked each time the menu is about to open; fewer than two
  // names mean no submenu.
  std::function<std::vector<std::string>()> browser_names;
  std::function<void(int index)> open_in;
  std::function<void()> quit;
};

// Exports the item and runs the loop until StopStatusItem; then withdraws it.
void RunStatusItem(const StatusItemConfig& config);
// Asks the entries, the tooltip and the pause again and tells the tray host what changed;
// callable from any thread (the work is queued to the loop).
void RefreshStatusItem();
// Stops the loop; callable from any thread, before or while it runs.
void StopStatusItem();
// Opens an address with xdg-open from the loop's thread (queued; any thread may call it).
void QueueOpenURL(const std::string& url);

// The dbusmenu label for a text: underscores doubled, since a single one marks an access key.
std::string MenuLabel(const std::string& text);

}  // namespace q9::platform::linux
