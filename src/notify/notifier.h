// What the notification evaluator hands the desktop: one notification, and the delivery that puts
// it on screen. Kept apart from the evaluator so a delivery needs nothing else of it.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q9::notify {

// One notification.
struct Notification {
  std::string Title;
  std::string Body;
  // An earlier notification this one replaces on screen; 0 = a new notification.
  std::uint32_t ReplacesID = 0;
  std::string Icon;
  // How long it stays on screen; -1 leaves it to the desktop.
  std::int32_t ExpireMs = -1;
  // Appended to the dashboard address to form the address opened on click; empty = start page.
  std::string Path;
  // Label of an open action; empty = none.
  std::string OpenLabel;
};

// Delivery. Send returns the identifier the notification got (pass it as ReplacesID to replace
// it), or an error when it could not be shown, so the caller may try again later.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Result<std::uint32_t> Send(const Context& ctx, const Notification& notification) = 0;
  virtual Status Close() = 0;
};

}  // namespace q9::notify
