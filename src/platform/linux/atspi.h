// Reading a browser's address bar through the AT-SPI2 accessibility tree. The walk goes through the
// focused window of the application with a given process id, depth first, and takes the first
// editable text field (an "entry", "text" or editable "combo box") whose text is an address; web
// documents are never entered, so nothing a page shows can be taken for its address. The walk is
// bounded: at most 12 levels below the window, at most 600 elements, 0.5 seconds per request, and
// an application that stops answering ends the walk at once.
//
// libatspi keeps process-wide state and is not thread-safe, so walks are serialised process-wide,
// and libatspi runs on a GLib main context of its own that is drained before each walk.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace q9::platform::linux {

// The address a text field shows, or "": a text starting with one of the address prefixes
// ("http://", "about:", "chrome://", …) is taken as it is; a text without a scheme that reads as an
// address (no blank; a host with a dot, "localhost", a bracketed IPv6 address, or a single-label
// intranet name with a port or path; international names in their own script too; an optional
// port and path) is taken as https, because the browsers hide the scheme of the page they show.
std::string AddressFromField(std::string_view text);

class Accessibility {
 public:
  Accessibility();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // The address in the focused window of the application with this pid; "" when none is found or
  // the accessibility bus cannot be reached.
  std::string FocusedURL(pid_t pid);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;  // used under the process-wide walk lock
};

}  // namespace q9::platform::linux
