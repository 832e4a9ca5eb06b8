// The browser extension's endpoints: tab reports, which become website samples of the browser
// that shows them, and pings, which only say that the extension is there. Both move the
// extension's last sign of life, which is written back once, at the orderly stop.
#include <boost/json.hpp>
#include <chrono>

#include "api/json.h"
#include "api/server.h"
#include "api/website_entry.h"
#include "core/log.h"
#include "monitor/loop.h"
#include "monitor/sampler.h"
#include "store/store.h"

namespace q9::api {

void Server::browserTab(http::Request& req, http::Response& res) {
  std::string host, path, family;
  std::int64_t ts = 0;  // the extension's clock: accepted, never used
  if (auto st = decodeJSON(res, req,
                           {Bind("host", &host), Bind("path", &path), Bind("ts", &ts),
                            Bind("browser_family", &family)});
      !st) {
    return writeError(res, 400, st.error());
  }
  auto checked_host = checkHost(host, Wildcard::kRefuse, Strictness::kLenient);
  if (!checked_host) return writeError(res, 400, checked_host.error());
  auto checked_path = normalizePath(path);
  if (!checked_path) return writeError(res, 400, checked_path.error());

  const WallTime now = std::chrono::system_clock::now();
  // While tracking is paused no report is taken, and none counts as a sign of life either: its
  // time would tell when the browser was in use.
  if (options_.live && options_.live->Paused(now)) {
    res.status = 204;
    return;
  }
  BumpExtensionSeen();
  const std::string app = resolveFocusedApp(req.ctx);
  store::Store& db = *options_.store;

  // A tab report from a known browser family while an application is in front corroborates that
  // the application is a browser, once a scan of the installed browsers agrees.
  if (!app.empty() && (family == "safari" || family == "firefox" || family == "chromium")) {
    if (!db.IsBrowserCandidate(app) && options_.rescan_browsers) options_.rescan_browsers(req.ctx);
    if (db.IsBrowserCandidate(app)) {
      if (auto st = db.SetIsBrowser(req.ctx, app, true); !st) {
        log::Debug("browser-tab corroboration", {{"app", app}, {"err", st.error()}});
      }
    }
  }

  // Nothing to record (no rule, not a browser, the instant taken) is no failure.
  if (auto st = db.RecordWebsiteSample(req.ctx, {now, *checked_host, *checked_path, app}); !st) {
    return writeError(res, 500, st.error());
  }
  res.status = 204;
}

void Server::extensionPing(http::Request&, http::Response& res) {
  // Whatever the body holds, it is never read.
  BumpExtensionSeen();
  res.status = 204;
}

std::string Server::resolveFocusedApp(const Context& ctx) {
  std::shared_ptr<const MonitorState> state = mon_.load();
  if (!state->sampler) return "";
  const Context limited = ctx.WithTimeout(std::chrono::seconds(2));
  auto* app_sampler = dynamic_cast<monitor::AppSampler*>(state->sampler.get());
  auto got = app_sampler ? app_sampler->FocusedApp(limited) : state->sampler->Sample(limited);
  if (!got) {
    log::Warn("browser-tab sampler", {{"err", got.error()}});
    return "";
  }
  // Nobody at the keyboard: the tab says nothing about what was in front, unless the browser in
  // front is playing what the user watches or listens to.
  if (got->App.empty()) return "";
  if (got->IdleTime >= options_.idle_threshold &&
      !monitor::PresentIn(*got, options_.idle_threshold,
                          got->MediaPlaying && options_.store->MediaCountsAsActive(ctx))) {
    return "";
  }
  return got->App;
}

}  // namespace q9::api
