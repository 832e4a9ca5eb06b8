// Desktop notifications over the session bus (org.freedesktop.Notifications). Each notification
// carries a "default" action and, where the server shows action buttons, an "open" action labelled
// with the notification's OpenLabel (some servers ignore a click on an unlabelled default); when
// the server reports either invoked, the address the link maker gives for the notification's Path
// is opened, made at that moment (a signed-in link carries a one-time code that must be fresh).
// Every notification names the program's icon and desktop entry. The identifier a notification
// gets is the one the server returns, and passing it as ReplacesID replaces that notification on
// screen.
//
// Send fails when there is no session bus, no notification server, or the server refuses, so the
// caller can try again while the notification is still due. The bus connection is opened on first
// use and again after it closed. Signals are handled on a thread of the notifier's own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "notify/notifier.h"

namespace q9::platform::linux {

class DBusNotifier final : public notify::Notifier {
 public:
  // How an address is opened; xdg-open (started without waiting) when empty.
  using Opener = std::function<void(const std::string& url)>;
  // The address a click on a notification with this Path opens.
  using Link = std::function<std::string(const std::string& path)>;

  struct Options {
    // Empty: the base address followed by the path.
    Link link;
    Opener open;
    // The app_icon of notifications that name none (an icon name of the theme or an absolute
    // path to an image), asked for once, at the first notification: most runs never show one.
    std::function<std::string()> icon;
    // The desktop-entry hint: the desktop file (without ".desktop") the notifications belong to.
    std::string desktop_entry = "q9";
  };

  // base_url: the dashboard's address without a path ("http://localhost:3737").
  static std::unique_ptr<DBusNotifier> Create(std::string base_url, Opener open = {});
  static std::unique_ptr<DBusNotifier> Create(std::string base_url, Options options);
  ~DBusNotifier() override;

  // The application name the server shows.
  static constexpr const char* kAppName = "Q9";

  Result<std::uint32_t> Send(const Context& ctx, const notify::Notification& n) override;
  // Stops listening and closes the connection; later calls do nothing.
  Status Close() override;

 private:
  struct Impl;
  explicit DBusNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Escapes the characters a server that reads markup would take for it (&, <, >).
std::string EscapeMarkup(const std::string& text);

}  // namespace q9::platform::linux
