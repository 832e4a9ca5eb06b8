// The stop signals of a tracker process. SIGINT and SIGTERM are blocked in every thread and
// collected on one thread of their own: the first cancels the run, later ones change nothing (the
// stop is already under way), and once the run has returned they stay blocked, so they are ignored.
#pragma once

#include <signal.h>

#include <thread>

#include "core/context.h"

namespace q9::app {

class StopSignals {
 public:
  // Call on the main thread before any other thread starts, so every thread inherits the mask.
  explicit StopSignals(CancelSource& run);
  // Ends the collecting thread; the signals stay blocked.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  sigset_t signals_;
  std::jthread thread_;
};

}  // namespace q9::app
