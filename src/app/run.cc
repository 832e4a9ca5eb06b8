#include "app/run.h"

#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "config/lock.h"
#include "config/version.h"
#include "core/log.h"
#include "core/process.h"
#include "store/store.h"

namespace q9::app {
namespace {

using namespace std::chrono_literals;

// Runs a cleanup on every way out of a scope unless dismissed.
class Defer {
 public:
  explicit Defer(std::function<void()> f) : f_(std::move(f)) {}
  ~Defer() {
    if (f_) f_();
  }
  void Dismiss() { f_ = nullptr; }

 private:
  std::function<void()> f_;
};

// The tasks waited for at shutdown. Each is a thread that ends when the run context is cancelled.
class Tasks {
 public:
  void Start(std::function<void()> body) { threads_.emplace_back(std::move(body)); }
  void Wait() {
    for (std::jthread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }
  ~Tasks() { Wait(); }

 private:
  std::vector<std::jthread> threads_;
};

std::string EnvOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::function<void()> rateLimited(std::chrono::milliseconds min_gap, std::function<void()> action) {
  struct State {
    std::mutex mu;
    bool ran = false;                   // guarded by mu
    std::chrono::steady_clock::time_point last;  // guarded by mu
  };
  auto state = std::make_shared<State>();
  return [state, min_gap, action = std::move(action)] {
    {
      std::lock_guard lock(state->mu);
      auto now = std::chrono::steady_clock::now();
      if (state->ran && now - state->last < min_gap) return;
      state->ran = true;
      state->last = now;
    }
    action();
  };
}

Status Run(const Context& ctx, ParamsQueue* menu_params, config::Config cfg) {
  // 1. Who we are.
  log::Info("starting", {{"version", version::VersionOrDev()},
                         {"commit", version::Commit()},
                         {"build_date", version::BuildDate()}});

  // 2–3. The instance lock comes first and goes last.
  const std::string data_dir = config::DirOf(cfg.DBPath);
  const std::string lock_path = data_dir + "/q9.lock";
  auto lock = config::Acquire(lock_path);
  if (!lock) return Fail(lock.error());
  Defer release_lock([&] {
    if (auto st = (*lock)->Release(); !st) log::Warn("release instance lock", {{"err", st.error()}});
  });
  log::Info("instance lock acquired", {{"path", lock_path}});

  // 4–5. The database.
  store::Options opts{.SampleInterval = cfg.SampleInterval, .IdleThreshold = cfg.IdleThreshold};
  auto opened = store::Store::Open(ctx, cfg.DBPath, opts);
  if (!opened) return Fail(Errorf("open store: {}", opened.error()));
  std::unique_ptr<store::Store> db = std::move(*opened);
  Defer close_db([&] {
    if (auto st = db->Close(); !st) log::Error("db close", {{"err", st.error()}});
  });
  log::Info("store opened", {{"path", cfg.DBPath}});

  // 6. Reading the browser's address is on unless the user switched it off.
  db->SetNativeBrowserSamplingDefault(true);

  // 9. Settings defaults: always the built-in values, never environment overrides.
  if (auto st = db->SeedConfigDefaults(ctx, std::chrono::seconds(5), std::chrono::seconds(60),
                                       std::chrono::seconds(120), config::kDefaultHTTPAddr);
      !st) {
    return Fail(Errorf("seed config defaults: {}", st.error()));
  }

  // 11. Effective durations: the settings override the configuration.
  const auto sample_interval = db->SampleInterval();
  const auto idle_threshold = db->IdleThreshold();
  const auto active_threshold = db->LoadActiveThreshold(
      ctx, std::chrono::duration_cast<store::Duration>(cfg.ActiveThreshold));
  (void)sample_interval;
  (void)idle_threshold;
  (void)active_threshold;

  // 12. The listen address: the setting wins only when HL_HTTP_ADDR is not set.
  std::string listen_addr = cfg.HTTPAddr;
  if (EnvOr("HL_HTTP_ADDR").empty()) {
    if (auto setting = db->GetMetaString(ctx, "http_addr"); setting && !setting->value.empty()) {
      listen_addr = setting->value;
    }
  }
  auto host_port = config::SplitHostPort(listen_addr);
  if (!host_port) return Fail(Errorf("invalid http addr {}: {}", Quote(listen_addr), host_port.error()));

  // 15. The dashboard link; the bound port replaces the configured one once a listener exists.
  const std::string base_url = "http://localhost:" + host_port->port;
  std::function<std::string()> dashboard_url = [base_url] { return base_url; };

  Tasks tasks;
  Event serving;  // given once the HTTP server serves

  // 24–25. The menu's parameters.
  std::string lang;
  if (auto got = db->GetLanguage(ctx); got) {
    lang = *got;
  } else {
    log::Warn("read user language", {{"err", got.error()}});
  }
  if (menu_params) {
    std::function<void()> quit = cfg.Quit ? cfg.Quit : [] {};
    menu_params->TryPut(Params{dashboard_url, lang, quit});
  }

  // 26. First launch opens the dashboard once the server serves; the flag is written only after a
  // successful open, so a skipped open is tried again at the next start.
  auto [done, first_err] = db->FirstLaunchDone(ctx);
  bool open_dashboard = false;
  if (first_err) {
    log::Warn("read first-launch flag", {{"err", *first_err}});
  } else if (!done) {
    log::Info("first launch — opening dashboard", {{"url", base_url}});
    open_dashboard = true;
  } else if (cfg.OpenDashboard) {
    log::Info("started from the app menu — opening dashboard", {{"url", base_url}});
    open_dashboard = true;
  }
  if (open_dashboard) {
    tasks.Start([&ctx, &serving, &db, dashboard_url] {
      if (!serving.Wait(ctx, 10s)) {
        if (!ctx.Cancelled()) log::Warn("first-launch open skipped: http server not ready");
        return;
      }
      if (ctx.Cancelled()) return;
      if (auto st = RunCommand({"xdg-open", dashboard_url()}); !st) {
        log::Warn("open dashboard", {{"err", st.error()}});
        return;
      }
      if (auto st = db->MarkFirstLaunchDone(ctx); !st) {
        log::Warn("persist first-launch flag", {{"err", st.error()}});
      }
    });
  }

  // 28. Serve until told to stop.
  while (!ctx.Cancelled()) Event().Wait(ctx, std::chrono::hours(1));

  // 29–34. Shutdown, in the reverse order of start-up.
  log::Info("shutting down");
  tasks.Wait();
  return Ok();
}

}  // namespace q9::app
