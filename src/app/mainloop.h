// The main thread's loop. The menu must own the process's first thread, so the entry point runs
// this there while the run sequence works on a background thread; they meet through the one-slot
// parameters queue and the shared run context.
#pragma once

#include "app/params.h"
#include "core/error.h"

namespace q9::app {

// Waits for the menu parameters or the end of ctx. With parameters, runs the menu until ctx ends.
// Returns no error when ctx ends first.
Status RunMainLoop(const Context& ctx, ParamsQueue* params);

}  // namespace q9::app
