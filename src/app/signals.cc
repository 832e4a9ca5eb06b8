#include "app/signals.h"

#include <pthread.h>

namespace q9::app {

StopSignals::StopSignals(CancelSource& run) {
  sigemptyset(&signals_);
  sigaddset(&signals_, SIGINT);
  sigaddset(&signals_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
  // Blocks in sigwait, so an idle tracker spends no wake-ups here.
  thread_ = std::jthread([this, &run](std::stop_token stop) {
    while (true) {
      int sig = 0;
      if (sigwait(&signals_, &sig) != 0) continue;
      if (stop.stop_requested()) return;
      run.Cancel();
    }
  });
}

StopSignals::~StopSignals() {
  thread_.request_stop();
  // Wakes the collecting thread with a signal meant for it alone.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

}  // namespace q9::app
