// The tracker's run sequence over a scripted desktop, for process tests that need it to record
// without a display: the frontmost application is always "Editor" (or a browser, below), never
// idle. It also refreshes the safety copy and rolls up far more often than the tracker does, so
// that a test killing it catches it in the middle of those writes. SIGINT and SIGTERM stop it in
// order, as they stop q9.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/run.h"
#include "app/signals.h"
#include "core/log.h"
#include "monitor/samplers.h"
#include "platform/fake/scripted_probes.h"
#ifdef Q9_FAULT_VFS
#include "support/fault_vfs.h"
#endif

int main() {
  using namespace std::chrono_literals;
#ifdef Q9_FAULT_VFS
  // The build for storage-fault tests: every database file goes through the failing VFS.
  q9::testing::InstallFaultVfs();
#endif
  q9::log::SetupFromEnvironment();

  q9::CancelSource run;
  q9::app::StopSignals stop_signals(run);

  auto cfg = q9::config::DefaultConfig();
  if (!cfg) {
    std::fprintf(stderr, "config: %s\n", cfg.error().message().c_str());
    return 1;
  }
  cfg->RollupPeriod = 300ms;

  q9::platform::fake::ScriptedProbes script;
  script.SetFrontmost("Editor", 4242, "org.gnome.TextEditor");
  // With Q9_SCRIPTED_URL the frontmost application is a browser showing that address instead.
  if (const char* url = std::getenv("Q9_SCRIPTED_URL"); url && *url) {
    script.SetFrontmost("Firefox", 4243, "firefox-esr");
    script.SetURL(url);
  }
  // With Q9_SCRIPTED_IDLE (seconds) nobody has touched the keyboard for that long.
  if (const char* idle = std::getenv("Q9_SCRIPTED_IDLE"); idle && *idle) {
    script.SetIdle(std::chrono::duration<double>(std::atof(idle)));
  }
  q9::app::Platform platform{
      .MakeSampler =
          [&] { return std::make_unique<q9::monitor::ProbeSampler>(script.Bind(), "Scripted"); },
      .SafeCopy = {.first = 100ms, .period = 250ms},
  };
  auto st = q9::app::Run(run.context(), nullptr, *cfg, platform);
  if (!st) {
    q9::log::Info(fmt::format("run: {}", st.error()));
    return 1;
  }
  return 0;
}
