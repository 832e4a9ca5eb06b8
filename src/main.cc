// The q9 entry point: the tracker itself, or a short-lived client of a running one.
//
// A tracker run blocks SIGINT and SIGTERM in every thread and collects them on one thread of its
// own, so the first one cancels the run context and any later ones are swallowed until the run
// sequence has returned. The main thread belongs to the menu's loop; the run sequence works on a
// background thread.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/mainloop.h"
#include "app/run.h"
#include "cli/cli.h"
#include "config/config.h"
#include "config/lock.h"
#include "core/log.h"

namespace {

[[noreturn]] void Fatal(const std::string& message) {
  q9::log::Info(message);
  std::exit(1);
}

int RunTracker(const q9::cli::StartFlags& flags) {
  q9::log::SetupFromEnvironment();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  q9::CancelSource run;
  std::atomic<bool> run_returned{false};
  // Blocks in sigwait, so an idle tracker spends no wake-ups here; woken for good at the end by a
  // signal sent to this thread alone.
  std::jthread signal_thread([&](std::stop_token stop) {
    while (true) {
      int sig = 0;
      if (sigwait(&stop_signals, &sig) != 0) continue;
      if (stop.stop_requested()) return;
      if (!run_returned.load()) run.Cancel();
    }
  });

  auto cfg = q9::config::DefaultConfig();
  if (!cfg) Fatal(fmt::format("config: {}", cfg.error()));
  cfg->Quit = [&run] { run.Cancel(); };
  cfg->OpenDashboard = flags.open && !flags.login;

  q9::app::ParamsQueue menu_params;
  q9::OneSlot<q9::Status> result;
  q9::Context ctx = run.context();
  std::jthread run_thread([&] {
    result.TryPut(q9::app::Run(ctx, &menu_params, *cfg));
    run.Cancel();
  });

  if (auto st = q9::app::RunMainLoop(ctx, &menu_params); !st) {
    Fatal(fmt::format("mainloop: {}", st.error()));
  }
  std::optional<q9::Status> outcome = result.Take(q9::Context());
  run_thread.join();
  run_returned.store(true);
  signal_thread.request_stop();
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();

  if (!outcome || *outcome) return 0;
  const q9::Error& err = outcome->error();
  if (q9::Is(err, q9::config::ErrAnotherInstance())) {
    if (flags.login) {
      q9::log::Info("Q9 is already running; this start at login leaves it be");
      return 0;
    }
    if (auto st = q9::cli::runOpen({}); !st) {
      Fatal(fmt::format("Q9 is already running, and its dashboard could not be opened: {}",
                        st.error()));
    }
    return 0;
  }
  Fatal(fmt::format("run: {}", err));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  q9::cli::StartFlags flags = q9::cli::TakeStartFlags(args);
  if (args.empty()) return RunTracker(flags);

  const std::string& command = args.front();
  if (command == "-h" || command == "help" || command == "--help") {
    std::cout << q9::cli::kUsage << std::flush;
    return 0;
  }
  if (command == "open") {
    std::vector<std::string> options(args.begin() + 1, args.end());
    if (auto st = q9::cli::runOpen(options); !st) {
      std::cerr << "q9 open: " << st.error().message() << "\n";
      return 1;
    }
    return 0;
  }
  std::cerr << "q9: unknown command " << q9::Quote(command) << " (try: q9 open)\n";
  return 2;
}
