// Run: the tracker's life from start to orderly stop. It takes the instance lock, opens (and if need
// be recovers) the database, wires every service, starts the background tasks, hands the menu its
// parameters, and when ctx is cancelled shuts everything down in the reverse order. It returns an
// error only when the start fails before the services run.
#pragma once

#include <functional>
#include <memory>

#include "app/params.h"
#include "config/config.h"
#include "core/error.h"
#include "monitor/sampler.h"
#include "store/store.h"

namespace q9::app {

// The pieces of the run that depend on the desktop, chosen by the entry point: the real desktop's
// by default, scripted ones in a test build of the tracker.
struct Platform {
  // Builds the sampler over the desktop's probes. Empty: the X11 desktop's probes.
  std::function<std::unique_ptr<monitor::Sampler>()> MakeSampler;
  // When the safety copy is refreshed.
  store::SafeCopySchedule SafeCopy;
};

Status Run(const Context& ctx, ParamsQueue* menu_params, config::Config cfg,
           Platform platform = {});

// The sampler's kind for the health report ("X11"); "active" when it names none.
std::string samplerName(const monitor::Sampler& sampler);

// An action that runs `action` at most once per min_gap; calls inside the gap return at once.
std::function<void()> rateLimited(std::chrono::milliseconds min_gap, std::function<void()> action);

}  // namespace q9::app
