// What the run sequence hands the main thread's menu once the services are up.
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "tray/tray.h"

namespace q9::app {

struct Params {
  // A fresh dashboard link each call (signed in when access control is on).
  std::function<std::string()> DashboardURL;
  // The user's interface language for the menu's texts.
  std::string Lang;
  // The quit item's action.
  std::function<void()> OnQuit;
  // Pausing and forgetting from the menu.
  tray::Controls Controls;
};

using ParamsQueue = OneSlot<Params>;

}  // namespace q9::app
