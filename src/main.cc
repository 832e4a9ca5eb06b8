// The q9 entry point: the tracker itself, or a short-lived client of a running one.
//
// A tracker run collects SIGINT and SIGTERM on a thread of their own (StopSignals). The main
// thread belongs to the menu's loop; the run sequence works on a background thread.
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/mainloop.h"
#include "app/run.h"
#include "app/signals.h"
#include "cli/cli.h"
#include "cli/control.h"
#include "config/config.h"
#include "config/lock.h"
#include "core/log.h"

namespace {

// Exits with status 1 through std::exit, which does not unwind the caller's stack, so objects
// there are not destroyed.
[[noreturn]] void Fatal(const std::string& message) {
  q9::log::Info(message);
  std::exit(1);
}

int RunTracker(const q9::cli::StartFlags& flags) {
  q9::log::SetupFromEnvironment();

  // SIGPIPE is ignored so a write to a closed socket or pipe returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  q9::CancelSource run;
  // Kept in an optional so it can be torn down once the run thread has been joined, before the
  // outcome is acted on.
  std::optional<q9::app::StopSignals> stop_signals(std::in_place, run);

  auto cfg = q9::config::DefaultConfig();
  if (!cfg) Fatal(fmt::format("config: {}", cfg.error()));
  // Quitting from the menu cancels the same source that a signal cancels, which ends both Run and
  // the main loop through ctx.
  cfg->Quit = [&run] { run.Cancel(); };
  cfg->OpenDashboard = flags.open && !flags.login;

  q9::app::ParamsQueue menu_params;
  q9::OneSlot<q9::Status> result;
  q9::Context ctx = run.context();
  // Whatever Run returns, the thread cancels run afterwards, so RunMainLoop on this thread returns
  // too.
  std::jthread run_thread([&] {
    result.TryPut(q9::app::Run(ctx, &menu_params, *cfg));
    run.Cancel();
  });

  if (auto st = q9::app::RunMainLoop(ctx, &menu_params); !st) {
    Fatal(fmt::format("mainloop: {}", st.error()));
  }
  std::optional<q9::Status> outcome = result.Take(q9::Context());
  run_thread.join();
  stop_signals.reset();

  // A missing result and a successful one both count as a clean exit.
  if (!outcome || *outcome) return 0;
  const q9::Error& err = outcome->error();
  // When another instance holds the lock, a start at login leaves it alone, and any other start
  // opens that instance's dashboard instead.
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
  // Start flags are taken out of args first, so a command line of only start flags still runs the
  // tracker.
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
  if (q9::cli::IsControlCommand(command)) {
    return q9::cli::RunControl(command, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  std::cerr << "q9: unknown command " << q9::Quote(command) << " (try: q9 open)\n";
  // Exit status 2 marks a usage error, distinct from 1 for a command that failed.
  return 2;
}
