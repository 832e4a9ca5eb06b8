#include "app/mainloop.h"

namespace q9::app {

Status RunMainLoop(const Context& ctx, ParamsQueue* params) {
  std::optional<Params> got = params ? params->Take(ctx) : std::nullopt;
  if (!got) return Ok();
  // No status-bar menu is installed in this build yet: the thread waits for the stop, as the menu
  // loop would.
  Event never;
  while (!ctx.Done()) never.Wait(ctx, std::chrono::hours(1));
  return Ok();
}

}  // namespace q9::app
