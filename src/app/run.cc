#include "app/run.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "access/access.h"
#include "access/files.h"
#include "access/listen.h"
#include "api/middleware.h"
#include "api/server.h"
#include "app/notify_reader.h"
#include "app/store_writer.h"
#include "appnames/appnames.h"
#include "browsers/browsers.h"
#include "config/lock.h"
#include "config/version.h"
#include "core/log.h"
#include "core/process.h"
#include "core/strings.h"
#include "http/http_server.h"
#include "http/router.h"
#include "i18n/i18n.h"
#include "monitor/live.h"
#include "monitor/loop.h"
#include "monitor/samplers.h"
#include "notify/notify.h"
#include "platform/linux/desktop_backend.h"
#include "platform/linux/mpris.h"
#include "platform/linux/notifications.h"
#include "store/store.h"
#include "sync/identity.h"
#include "sync/sync.h"
#include "tray/icon.h"
#include "tray/tray.h"
#include "update/update.h"
#include "web/web.h"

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

// Lets actions that outside threads start (the menu's pause and forget items) use what the run
// sequence owns only while it is there: Close waits for an action under way and refuses later
// ones.
class Gate {
 public:
  // Runs f unless closed; false when it did not.
  bool Run(const std::function<void()>& f) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    f();
    return true;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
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

http::Handler httpHandler(http::Handler mux, access::Access* access, const std::string& listen_addr,
                          int port) {
  const bool loopback = config::IsLoopbackAddr(listen_addr);
  const std::string p = std::to_string(port);
  http::Handler h = std::move(mux);
  if (access) h = access->Middleware(loopback ? "localhost:" + p : "", std::move(h));
  h = api::OriginCheck(std::move(h));
  if (loopback) {
    h = api::HostCheck({"localhost:" + p, "127.0.0.1:" + p, "[::1]:" + p}, std::move(h));
  }
  return api::SecurityHeaders(std::move(h));
}

std::function<void()> rateLimited(std::chrono::milliseconds min_gap, std::function<void()> action) {
  struct State {
    std::mutex mu;
    bool ran = false;                            // guarded by mu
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

std::string samplerName(const monitor::Sampler& sampler) {
  std::string name = sampler.TypeName();
  return name.empty() ? "active" : name;
}

Status Run(const Context& ctx, ParamsQueue* menu_params, config::Config cfg, Platform platform) {
  // 1. Who we are.
  log::Info("starting", {{"version", version::VersionOrDev()},
                         {"commit", version::Commit()},
                         {"build_date", version::BuildDate()}});

  // Room for every connection the server lets in, so that its own caps, and not the soft limit
  // of open descriptors, decide who gets served.
  const long open_files = RaiseOpenFileLimit();

  // 2–3. The instance lock comes first and goes last.
  const std::string data_dir = config::DirOf(cfg.DBPath);
  const std::string lock_path = data_dir + "/q9.lock";
  auto lock = config::Acquire(lock_path);
  if (!lock) return Fail(lock.error());
  bool port_file_written = false;
  Defer release_lock([&] {
    // 34. The port file goes just before the lock, so a client never finds a port without a
    // tracker behind it for longer than it must.
    if (port_file_written) access::RemovePort(data_dir);
    if (auto st = (*lock)->Release(); !st)
      log::Warn("release instance lock", {{"err", st.error()}});
  });
  log::Info("instance lock acquired", {{"path", lock_path}});

  // 4–5. The database, checked first and put back from its safety copy when damaged.
  store::Options opts{.SampleInterval = cfg.SampleInterval, .IdleThreshold = cfg.IdleThreshold};
  auto opened = store::Store::OpenRecovering(ctx, cfg.DBPath, opts);
  if (opened.recovered) {
    log::Warn("the database was damaged; went back to its safety copy",
              {{"copy", store::SafeCopyPath(cfg.DBPath)},
               {"damaged_kept_as", store::DamagedPath(cfg.DBPath)}});
  }
  if (!opened.store) return Fail(Errorf("open store: {}", opened.store.error()));
  std::unique_ptr<store::Store> db = std::move(*opened.store);
  Defer close_db([&] {
    if (auto st = db->Close(); !st) log::Error("db close", {{"err", st.error()}});
  });
  log::Info("store opened", {{"path", cfg.DBPath}});

  // 6. Reading the browser's address is on unless the user switched it off.
  db->SetNativeBrowserSamplingDefault(true);

  // 7. The name resolver: display titles from the desktop's application index, and the memory of
  // which desktop id belongs to which recorded name (for icons).
  std::unique_ptr<appnames::Resolver> resolver = appnames::Resolver::NewResolver(data_dir);
  db->SetAppTitleFunc([r = resolver.get()](const std::string& name) { return r->Title(name); });

  // 7–8. Applications registered without a title get one from the name resolver, once it is
  // installed as the store's title function; without one this finds nothing to fill.
  if (auto [count, err] = db->BackfillAppTitles(ctx); err) {
    log::Warn("fill in app names", {{"err", *err}});
  } else if (count > 0) {
    log::Info("filled in app names from menu entries", {{"count", count}});
  }

  // 9. Settings defaults: always the built-in values, never environment overrides.
  if (auto st = db->SeedConfigDefaults(ctx, std::chrono::seconds(5), std::chrono::seconds(60),
                                       std::chrono::seconds(120), config::kDefaultHTTPAddr);
      !st) {
    return Fail(Errorf("seed config defaults: {}", st.error()));
  }

  // 10. Installed browsers become candidates, and applications already known as them are marked.
  browsers::scanBrowsers(ctx, *db, "auto-detected browsers");

  // 11. Effective durations: the settings override the configuration.
  const auto sample_interval = db->SampleInterval();
  const auto idle_threshold = db->IdleThreshold();
  const auto active_threshold = db->LoadActiveThreshold(
      ctx, std::chrono::duration_cast<store::Duration>(cfg.ActiveThreshold));

  // What the tracker does now, and a pause kept from the last run (ended by itself meanwhile
  // when its time passed).
  auto live_loaded = monitor::Live::Load(ctx, db.get());
  if (!live_loaded) return Fail(Errorf("load the pause: {}", live_loaded.error()));
  std::unique_ptr<monitor::Live> live = std::move(*live_loaded);
  if (std::int64_t until = live->Current().paused_until; until != 0) {
    log::Info("tracking is paused", {{"until", until}});
  }

  // 12. The listen address: the setting wins only when HL_HTTP_ADDR is not set.
  std::string listen_addr = cfg.HTTPAddr;
  if (EnvOr("HL_HTTP_ADDR").empty()) {
    if (auto setting = db->GetMetaString(ctx, "http_addr"); setting && !setting->value.empty()) {
      listen_addr = setting->value;
    }
  }
  auto host_port = config::SplitHostPort(listen_addr);
  if (!host_port)
    return Fail(Errorf("invalid http addr {}: {}", Quote(listen_addr), host_port.error()));

  // 13. Listen; the fallback range applies only to the built-in default address.
  std::string link_port = host_port->port;
  access::Listener listener;
  {
    const bool fallback = listen_addr == config::kDefaultHTTPAddr && EnvOr("HL_HTTP_ADDR").empty();
    auto listened = access::Listen(listen_addr, fallback);
    if (!listened) {
      log::Error("http listen", {{"addr", listen_addr}, {"err", listened.error()}});
    } else {
      listener = std::move(*listened);
      if (auto st = access::WritePort(data_dir, listener.port()); !st) {
        log::Warn("write port file", {{"err", st.error()}});
      } else {
        port_file_written = true;
      }
      link_port = std::to_string(listener.port());
      log::Info("listening", {{"addr", listener.addr()}});
    }
  }

  // 14. Access control, unless switched off for this run.
  std::unique_ptr<access::Access> guard;
  if (http::EqualFold(EnvOr("HL_AUTH"), "off")) {
    log::Warn("access control disabled by HL_AUTH=off");
  } else {
    auto loaded = access::Access::Load(data_dir);
    if (!loaded) return Fail(loaded.error());
    guard = std::move(*loaded);
    std::string preference;
    if (auto got = db->GetLanguage(ctx); got) preference = *got;
    std::string page_lang = i18n::Resolve(preference);
    access::Text text{
        .Title = i18n::T(page_lang, "signin.title"),
        .Body = i18n::T(page_lang, "signin.body"),
        .Expired = i18n::T(page_lang, "signin.expired"),
        .Searching = i18n::T(page_lang, "signin.searching"),
        .Lang = page_lang,
    };
    guard->Page = [text](bool expired) { return access::SignInPage(expired, text); };
  }

  // 15. The dashboard link: signed in with a fresh code when access control is on.
  const std::string base_url = "http://localhost:" + link_port;
  std::function<std::string()> dashboard_url = [base_url, a = guard.get()] {
    return a ? base_url + "/auth?code=" + a->NewCode() : base_url;
  };

  // The view over several computers: this computer's device id (made again when the database
  // came from another machine) and the device files in the synced folder. Without it the tracker
  // still runs as a single computer.
  std::unique_ptr<sync::Syncer> syncer;
  if (auto opened_sync = sync::Syncer::Open(ctx, {.store = db.get(),
                                                  .data_dir = data_dir,
                                                  .machine_id = sync::ReadMachineId(),
                                                  .host_name = sync::HostName()});
      !opened_sync) {
    log::Warn("sync unavailable", {{"err", opened_sync.error()}});
  } else {
    syncer = std::move(*opened_sync);
  }

  // The dashboard server's parts outlive every task (declared before them, destroyed after).
  std::unique_ptr<api::Server> api_server;
  std::unique_ptr<update::Checker> checker;
  http::Router router;
  std::unique_ptr<http::Server> http_server;

  Tasks tasks;
  Event serving;  // given once the HTTP server serves

  // 16. Background upkeep of the database: hourly rollup and the safety copy.
  tasks.Start([&ctx, &db, period = cfg.RollupPeriod] { db->RollupLoop(ctx, period); });
  tasks.Start([&ctx, &db, schedule = platform.SafeCopy] { db->SafeCopyLoop(ctx, schedule); });
  // The end of a pause, and the answers to status requests that wait for a change.
  tasks.Start([&ctx, &live] { live->Run(ctx); });

  // The synced folder: this computer's file written, the others' read.
  if (syncer) tasks.Start([&ctx, &syncer] { syncer->Run(ctx); });

  // 18. The dashboard's browser-tab endpoint asks for a rescan when it meets a browser the scan
  // missed; at most once a minute.
  std::function<void()> rescan_browsers = rateLimited(std::chrono::seconds(60), [&ctx, &db] {
    browsers::scanBrowsers(ctx, *db, "rescanned browsers");
  });

  // 17. The update check: a minute after start, then daily, while the user's setting allows it.
  checker = update::Checker::New(version::Version(),
                                 [&db](const Context& c) { return db->UpdateCheckEnabled(c); });
  tasks.Start([&ctx, &checker] { checker->Run(ctx); });

  // 19. The dashboard server.
  api_server = api::Server::New(api::Options{
      .store = db.get(),
      .monitor_name = "starting",
      .idle_threshold = idle_threshold,
      .active_threshold = active_threshold,
      .debug_enabled = db->LoadDebugEnabled(ctx),
      .updates = [c = checker.get()]() -> std::optional<api::Release> {
        auto release = c->Available();
        if (!release) return std::nullopt;
        return api::Release{release->Version, release->URL};
      },
      .app_icon = [r = resolver.get()](const std::string& name) { return r->Icon(name); },
      .has_app_icon = [r = resolver.get()](const std::string& name) { return r->HasIcon(name); },
      .rescan_browsers = [rescan_browsers](const Context&) { rescan_browsers(); },
      .sync = syncer.get(),
      .live = live.get(),
  });
  if (auto notice = db->RecoveryNoticePending(ctx); !notice) {
    log::Warn("read the database recovery notice", {{"err", notice.error()}});
  } else if (notice->found) {
    log::Info("the dashboard says the safety copy was used, until the notice is hidden",
              {{"recovered_at",
                std::chrono::duration_cast<std::chrono::seconds>(notice->value.time_since_epoch())
                    .count()}});
    api_server->ReportSetupIssue("database_recovered");
  }
  if (auto st = api_server->LoadExtensionSeen(ctx); !st) {
    log::Warn("load extension_seen_at", {{"err", st.error()}});
  }

  // 20. The monitor: the sampler over the desktop's probes, shared with the dashboard server
  // through the locking wrapper.
  tasks.Start([&ctx, &db, &platform, &api_server, &resolver, &live, sample_interval,
               idle_threshold] {
    std::unique_ptr<monitor::Sampler> inner =
        platform.MakeSampler ? platform.MakeSampler() : nullptr;
    if (!inner) {
      // The desktop this session runs (X11, or a Wayland compositor's family). Without a display
      // or a way to know the focused window it still starts: every sample then fails with the
      // reason, which the loop logs once, and the rest of the tracker carries on.
      namespace lnx = platform::linux;
      auto desktop = lnx::OpenDesktop(
          lnx::ChooseBackend(lnx::SessionEnv::FromProcess()),
          {.terminal_process = [&ctx, &db] { return db->TerminalProcessEnabled(ctx); }});
      // Media players are watched on the session bus whatever the desktop is.
      desktop.probes.playingMedia = lnx::MprisWatcher::Probe(lnx::MprisWatcher::Start());
      inner = std::make_unique<monitor::ProbeSampler>(std::move(desktop.probes),
                                                      std::move(desktop.type_name));
    }
    const std::string type = samplerName(*inner);
    auto sampler = std::make_shared<monitor::LockingSampler>(std::move(inner));
    api_server->SetMonitor(type, sampler);
    log::Info("monitor active",
              {{"type", type}, {"interval", sample_interval}, {"idle_threshold", idle_threshold}});
    StoreWriter writer(*db, &resolver->sources(),
                       [&api_server] { api_server->BumpExtensionSeen(); }, live.get());
    writer.OnSamplingState([&api_server](const std::string& error) {
      api_server->SetSamplingError(error);
    });
    auto st = monitor::Run(ctx, *sampler, writer, sample_interval, idle_threshold);
    if (!st && !Is(st.error(), monitor::ErrCanceled())) {
      log::Error("monitor exited", {{"err", st.error()}});
    }
    if (sampler->InCall()) {
      // A call into the desktop never came back (a frozen X server) and was left behind; it
      // still uses the sampler, which therefore must outlive this run: it is kept, on purpose,
      // until the process ends.
      static std::vector<std::shared_ptr<monitor::LockingSampler>>* kept =
          new std::vector<std::shared_ptr<monitor::LockingSampler>>;
      kept->push_back(sampler);
      return;
    }
    IgnoreError(sampler->Close());  // the probes hold nothing to release
  });

  // 21. Routes, then the page files for everything else, inside the handler chain.
  api_server->Mount(router);
  router.Fallback(web::Handler());
  // The chain only ever serves on the listener, so its port is the one the Host check needs; a
  // configured port that could not be listened on (even one that is not a number) never matters.
  const int chain_port = listener.valid() ? listener.port() : 0;
  http::Handler chain = httpHandler(router.AsHandler(), guard.get(), listen_addr, chain_port);
  // The same checks without the router, for a request that waits for leave to send its body: it
  // gets that leave only when the checks would let the whole request through. A request that
  // reaches the end of this chain is marked by a status no real answer has.
  constexpr int kPassed = -1;
  http::Handler checks =
      httpHandler([](http::Request&, http::Response& res) { res.status = kPassed; }, guard.get(),
                  listen_addr, chain_port);

  // 22. The HTTP server: 5 s to read a request's headers, 120 s for an idle keep-alive connection,
  // each connection's peer recorded for access control.
  http::ServerOptions server_options{
      .handler = std::move(chain),
      .body_limit = [&router](
                        std::string_view method,
                        std::string_view raw_path) { return router.BodyLimit(method, raw_path); },
      .body_sink = [&router](const http::Request& head,
                             bool* streams) { return router.Sink(head, streams); },
      .conn_context = access::ConnContext,
      .blocking = api::MayWaitLong,
      .precheck =
          [checks](http::Request& req, http::Response& res) {
            checks(req, res);
            return res.status == kPassed;
          },
      .read_header_timeout = 5s,
      .idle_timeout = 120s,
  };
  // Connections are capped below the descriptors the process may open, leaving room for the
  // database, its safety copy, the desktop's connections and the files of a restore.
  // A very low limit keeps half of it for them; the owner's room shrinks along.
  constexpr long kOtherFiles = 128;
  if (open_files > 0 && open_files - kOtherFiles < static_cast<long>(server_options.max_conns)) {
    server_options.max_conns =
        static_cast<size_t>(std::max(open_files - kOtherFiles, open_files / 2));
    server_options.owner_reserve =
        std::min(server_options.owner_reserve, server_options.max_conns / 4);
  }
  http::closeUnusedConnsOnShutdown(server_options);
  http_server = std::make_unique<http::Server>(std::move(server_options));

  // 23. Serve; "serving" tells the first-launch opener the dashboard answers.
  if (listener.valid()) {
    tasks.Start([&serving, &http_server, fds = listener.Release()] {
      serving.Set();
      if (auto st = http_server->Serve(fds); !st) log::Error("http server", {{"err", st.error()}});
    });
  }

  // 24–25. The menu's parameters.
  std::string preference;
  if (auto got = db->GetLanguage(ctx); got) {
    preference = *got;
  } else {
    log::Warn("read user language", {{"err", got.error()}});
  }
  const std::string lang = i18n::Resolve(preference);
  // The menu's pause and forget items, kept away from the database once the run winds down.
  auto gate = std::make_shared<Gate>();
  Defer close_gate([gate] { gate->Close(); });
  tray::Controls controls{
      .paused_until = [gate, l = live.get()] {
        std::int64_t until = 0;
        gate->Run([&] { until = l->Current().paused_until; });
        return until;
      },
      .pause =
          [gate, l = live.get()](tray::PauseChoice choice) {
            gate->Run([&] {
              const std::int64_t now = SystemClock::Get().NowUnix();
              std::int64_t until = monitor::kUntilResumed;
              if (choice == tray::PauseChoice::kQuarterHour) until = now + 15 * 60;
              if (choice == tray::PauseChoice::kHour) until = now + 3600;
              if (choice == tray::PauseChoice::kTomorrow) until = monitor::NextMorning(now);
              if (auto st = l->Pause(Context(), until); !st) {
                log::Error("pause from the menu", {{"err", st.error()}});
              }
            });
          },
      .resume =
          [gate, l = live.get()] {
            gate->Run([&] {
              if (auto st = l->Resume(Context()); !st) {
                log::Error("resume from the menu", {{"err", st.error()}});
              }
            });
          },
      .forget_last =
          [gate, d = db.get()](std::int64_t seconds) {
            gate->Run([&] {
              const WallTime now = std::chrono::system_clock::now() + 1s;
              auto removed = d->Forget(Context(), now - std::chrono::seconds(seconds), now, false);
              if (!removed) {
                log::Error("forget from the menu", {{"err", removed.error()}});
                return;
              }
              log::Info("forgot the last minutes",
                        {{"seconds", seconds},
                         {"app_samples", removed->AppSamples},
                         {"hourly_rows", removed->HourlyRows}});
              if (auto st = d->RefreshSafeCopy(Context()); !st) {
                log::Warn("refresh the safety copy after forgetting", {{"err", st.error()}});
              }
            });
          },
  };
  live->Listen([](const monitor::Live::Snapshot&) { tray::Refresh(); });
  if (menu_params) {
    std::function<void()> quit = cfg.Quit ? cfg.Quit : [] {};
    menu_params->TryPut(Params{dashboard_url, lang, quit, controls});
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
      // Opened through the menu's loop on the main thread, without waiting for the browser.
      tray::OpenDashboard(dashboard_url());
      if (auto st = db->MarkFirstLaunchDone(ctx); !st) {
        log::Warn("persist first-launch flag", {{"err", st.error()}});
      }
    });
  }

  // 27. The notification evaluator, delivering to the desktop's notification server. A click on a
  // notification opens a signed-in link, as the menu does, made at the moment of the click (a
  // browser without the session cookie would otherwise meet the sign-in page); notifications show
  // the program's icon.
  tasks.Start([&ctx, &db, &syncer, &live, base_url, dashboard_url, data_dir,
               period = cfg.NotifyPeriod, active_threshold] {
    NotifyReader reader(*db, syncer.get(), live.get());
    auto icon = [data_dir]() -> std::string {
      auto found = tray::NotificationIcon(data_dir);
      if (found) return *found;
      log::Warn("notify: write the notification icon", {{"err", found.error()}});
      return "";
    };
    auto notifier = platform::linux::DBusNotifier::Create(
        base_url, platform::linux::DBusNotifier::Options{
                      .link = [base_url, dashboard_url](const std::string& path) {
                        return path.empty() ? dashboard_url() : base_url + path;
                      },
                      .icon = icon,
                  });
    notify::Run(ctx, reader, *notifier, period, active_threshold);
  });

  // 28. Serve until told to stop.
  while (!ctx.Cancelled()) Event().Wait(ctx, std::chrono::hours(1));

  // 29–34. Shutdown, in the reverse order of start-up.
  log::Info("shutting down");

  // Status requests waiting for a change are answered now, so they do not hold the stop.
  live->Close();

  // 30. Requests in flight get the grace period; connections that never sent one close at once.
  if (auto st = http_server->Shutdown(cfg.HTTPShutdownGrace); !st) {
    log::Error("http shutdown", {{"err", st.error()}});
  }
  // A restore or an export cut off by the grace period ends at its next look at its cancelled
  // context, before the database closes under it; a handler stuck in a call into the desktop
  // never returns and is left behind.
  if (!http_server->WaitForWorkers(2s)) {
    log::Warn("a request handler has not returned; leaving it behind", {{"component", "http"}});
  }

  // 31. The extension's last sign of life is written once, now.
  if (auto st = api_server->PersistExtensionSeen(Context().WithTimeout(2s)); !st) {
    log::Warn("persist extension_seen_at", {{"err", st.error()}});
  }

  tasks.Wait();

  // This computer's file, once more after the last rollup, so the others see the day so far.
  if (syncer) {
    if (auto st = syncer->WriteNow(Context().WithTimeout(10s)); !st) {
      log::Warn("write device file at stop", {{"err", st.error()}});
    }
  }
  return Ok();
}

}  // namespace q9::app
