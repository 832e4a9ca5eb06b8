/*
 * Hands the menu parameters to the tray's main loop once they arrive, or returns when the context
 * ends first.
 */
#include "app/mainloop.h"

#include "tray/tray.h"

namespace q9::app {

Status RunMainLoop(const Context& ctx, ParamsQueue* params) {
  std::optional<Params> got = params ? params->Take(ctx) : std::nullopt;
  if (!got) return Ok();
  return tray::RunMain(ctx, got->DashboardURL, got->Lang, got->OnQuit, got->Controls);
}

}  // namespace q9::app
