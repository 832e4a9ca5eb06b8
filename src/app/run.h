// Run: the tracker's life from start to orderly stop. It takes the instance lock, opens (and if need
// be recovers) the database, wires every service, starts the background tasks, hands the menu its
// parameters, and when ctx is cancelled shuts everything down in the reverse order. It returns an
// error only when the start fails before the services run.
#pragma once

#include "app/params.h"
#include "config/config.h"
#include "core/error.h"

namespace q9::app {

Status Run(const Context& ctx, ParamsQueue* menu_params, config::Config cfg);

// An action that runs `action` at most once per min_gap; calls inside the gap return at once.
std::function<void()> rateLimited(std::chrono::milliseconds min_gap, std::function<void()> action);

}  // namespace q9::app
