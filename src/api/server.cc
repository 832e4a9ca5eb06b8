/*
 * Holds the dashboard's shared server state and registers its endpoints. Mount binds each route
 * pattern to a member handler through a lambda that captures this, so the Server must outlive the
 * router. The monitor name and sampler sit in an atomically swapped immutable MonitorState. Setup
 * issues, the sampling error and the extension-seen time each have their own lock or atomic.
 * accessibilityTrusted runs the sampler's accessibility probe on a detached thread, lets
 * concurrent callers share one pending probe, and waits at most one second before falling back to
 * the last answer.
 */
#include "api/server.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/json.h"
#include "config/version.h"
#include "monitor/sampler.h"
#include "store/store.h"

namespace q9::api {

std::unique_ptr<Server> Server::New(Options options) {
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

Server::Server(Options options)
    : options_(std::move(options)), ax_(std::make_shared<DesktopQuestion>()) {
  // An empty monitor name is stored as "unknown". The state is set here because handlers load mon_
  // and dereference it without a null check.
  std::string name = options_.monitor_name.empty() ? "unknown" : options_.monitor_name;
  mon_.store(std::make_shared<const MonitorState>(MonitorState{name, options_.sampler}));
}

void Server::Mount(http::Router& router) {
  using Method = void (Server::*)(http::Request&, http::Response&);
  // Each handler lambda captures this, so calls to a route after the Server is destroyed would
  // reach a dead object.
  auto route = [this, &router](std::string_view pattern, Method method) {
    router.Handle(pattern,
                  [this, method](http::Request& q, http::Response& r) { (this->*method)(q, r); });
  };
  route("GET /api/health", &Server::health);
  route("GET /api/dashboard", &Server::dashboard);
  route("GET /api/catalog", &Server::catalog);
  // The export download, backup and restore.
  MountBackup(router);
  // The catalogue: applications, their icons and tags.
  route("PUT /api/apps/{name}", &Server::updateApp);
  route("DELETE /api/apps/{name}", &Server::deleteApp);
  route("GET /api/apps/{name}/icon", &Server::appIconFile);
  route("PUT /api/tags/{tag}", &Server::updateTag);
  route("DELETE /api/tags/{tag}", &Server::deleteTag);
  route("POST /api/websites/{host...}", &Server::addWebsite);
  route("PUT /api/websites/{host...}", &Server::updateWebsite);
  route("DELETE /api/websites/{host...}", &Server::deleteWebsite);
  route("POST /api/browser-tab", &Server::browserTab);
  route("POST /api/extension/ping", &Server::extensionPing);
  route("GET /api/settings", &Server::getSettings);
  route("PUT /api/settings/autostart", &Server::setAutostart);
  route("PUT /api/settings/notifications", &Server::setNotifications);
  route("PUT /api/settings/language", &Server::setLanguage);
  route("PUT /api/settings/native-browser-sampling", &Server::setNativeBrowserSampling);
  route("PUT /api/settings/terminal-process", &Server::setTerminalProcess);
  route("PUT /api/settings/week-start", &Server::setWeekStart);
  route("PUT /api/settings/update-check", &Server::setUpdateCheck);
  route("PUT /api/settings/media-counts-as-active", &Server::setMediaCountsAsActive);
  route("PUT /api/settings/sync", &Server::setSync);
  route("GET /api/devices", &Server::getDevices);
  route("POST /api/sync", &Server::syncNow);
  route("DELETE /api/setup-issues/database_recovered", &Server::dismissDatabaseRecovered);
  // Goals; the literal "order" wins over an id.
  route("GET /api/goals", &Server::listGoals);
  route("POST /api/goals", &Server::addGoal);
  route("PUT /api/goals/order", &Server::reorderGoals);
  route("PUT /api/goals/{id}", &Server::updateGoal);
  route("DELETE /api/goals/{id}", &Server::deleteGoal);
  route("GET /api/debug/recent", &Server::debugRecent);
  // What the tracker does now; the pause.
  route("GET /api/status", &Server::status);
  route("POST /api/pause", &Server::pause);
  route("POST /api/resume", &Server::resume);
  route("POST /api/forget", &Server::forget);
}

bool MayWaitLong(std::string_view method, std::string_view raw_path) {
  // Matches exact method and path pairs only; any other request, including HEAD for these POST
  // paths, returns false.
  return (method == "POST" && (raw_path == "/api/browser-tab" || raw_path == "/api/restore" ||
                               raw_path == "/api/backup" || raw_path == "/api/sync" ||
                               raw_path == "/api/forget")) ||
         ((method == "GET" || method == "HEAD") && raw_path == "/api/export");
}

// The shared_ptr lets a detached probe thread keep this alive after the Server is gone. asked
// counts probes started; a finishing probe copies it into answered; a waiter is done once answered
// reaches the asked value it saw.
struct Server::DesktopQuestion {
  std::mutex mu;
  std::condition_variable cv;
  bool asking = false;         // guarded by mu
  std::uint64_t asked = 0;     // guarded by mu: questions started
  std::uint64_t answered = 0;  // guarded by mu: the question the last answer belongs to
  bool last = false;           // guarded by mu
  std::chrono::steady_clock::time_point asked_at;  // guarded by mu: when the last one started
};

namespace {
// How long a request waits for the desktop's answer before going on with the last one.
constexpr auto kDesktopAnswerWait = std::chrono::milliseconds(1000);
}  // namespace

bool Server::accessibilityTrusted() const {
  std::shared_ptr<const MonitorState> state = mon_.load();
  // A sampler that is not an AccessibilityProber reports false without any probe.
  if (!dynamic_cast<const monitor::AccessibilityProber*>(state->sampler.get())) return false;
  std::shared_ptr<DesktopQuestion> q = ax_;
  std::unique_lock lock(q->mu);
  const auto now = std::chrono::steady_clock::now();
  // A question already unanswered for longer than a request waits is stuck: nobody waits for it
  // again, the last answer stands until it comes back.
  if (q->asking && now - q->asked_at >= kDesktopAnswerWait) return q->last;
  // While a probe is running no new thread starts; callers in its first second share it.
  if (!q->asking) {
    q->asking = true;
    q->asked_at = now;
    ++q->asked;
    // The thread holds the sampler, so that a late answer still has it to come back through.
    std::thread([q, state] {
      auto* prober = dynamic_cast<const monitor::AccessibilityProber*>(state->sampler.get());
      const bool trusted = prober->AccessibilityTrusted();
      std::lock_guard done(q->mu);
      q->last = trusted;
      q->answered = q->asked;
      q->asking = false;
      q->cv.notify_all();
    }).detach();
  }
  const std::uint64_t want = q->asked;
  // The wait lasts at most 1000 ms; on timeout the previous answer, false before any probe
  // finishes, is returned. The predicate also covers spurious wake-ups.
  q->cv.wait_for(lock, kDesktopAnswerWait, [&] { return q->answered >= want; });
  return q->last;
}

void Server::requestAccessibilityTrust() const {
  std::shared_ptr<const MonitorState> state = mon_.load();
  if (!dynamic_cast<const monitor::AccessibilityProber*>(state->sampler.get())) return;
  // Nobody waits for the answer: the request goes on its way at once.
  std::thread([state] {
    dynamic_cast<const monitor::AccessibilityProber*>(state->sampler.get())
        ->RequestAccessibilityTrust();
  }).detach();
}

void Server::SetMonitor(std::string name, std::shared_ptr<monitor::Sampler> sampler) {
  // The whole state is replaced at once, so readers see either the old name and sampler or the new
  // pair, never a mix.
  mon_.store(
      std::make_shared<const MonitorState>(MonitorState{std::move(name), std::move(sampler)}));
}

std::string Server::MonitorName() const { return mon_.load()->name; }

void Server::SetSamplingError(std::string error) {
  std::lock_guard lock(sampling_mu_);
  sampling_error_ = std::move(error);
}

// nullopt means no result has been recorded yet; health reports an empty string as "ok" and any
// other text as "failing".
std::optional<std::string> Server::SamplingError() const {
  std::lock_guard lock(sampling_mu_);
  return sampling_error_;
}

void Server::ReportSetupIssue(const std::string& issue) {
  std::lock_guard lock(setup_mu_);
  // Reporting the same issue twice keeps a single entry.
  if (std::find(setup_issues_.begin(), setup_issues_.end(), issue) == setup_issues_.end()) {
    setup_issues_.push_back(issue);
  }
}

void Server::ClearSetupIssue(const std::string& issue) {
  std::lock_guard lock(setup_mu_);
  // std::erase removes every equal entry; an issue not listed is a no-op.
  std::erase(setup_issues_, issue);
}

std::vector<std::string> Server::SetupIssues() const {
  std::lock_guard lock(setup_mu_);
  return setup_issues_;
}

Status Server::LoadExtensionSeen(const Context& ctx) {
  auto seen = options_.store->GetExtensionSeenAt(ctx);
  if (!seen) return Fail(seen.error());
  // Loads the stored time into the in-memory atomic; BumpExtensionSeen changes only the atomic
  // until PersistExtensionSeen writes it back.
  extension_seen_at_.store(*seen);
  return Ok();
}

void Server::BumpExtensionSeen() {
  // Stored as whole seconds since the system clock's epoch.
  auto now = std::chrono::system_clock::now();
  extension_seen_at_.store(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

Status Server::PersistExtensionSeen(const Context& ctx) {
  return options_.store->SetExtensionSeenAt(ctx, extension_seen_at_.load());
}

void Server::health(http::Request& req, http::Response& res) {
  // If store stats fail, health answers 500 and omits the version and sampling members.
  auto stats = options_.store->Stats(req.ctx);
  if (!stats) {
    writeError(res, 500, stats.error());
    return;
  }
  boost::json::object body;
  body["ok"] = true;
  body["version"] = version::VersionOrDev();
  // Commit and build date are left out when empty rather than sent as empty strings.
  if (std::string commit = version::Commit(); !commit.empty()) body["commit"] = commit;
  if (std::string date = version::BuildDate(); !date.empty()) body["build_date"] = date;
  body["os"] = "linux";
  body["monitor"] = MonitorName();
  // "starting" until the sampler first answered, then "ok" or "failing" with the reason.
  if (std::optional<std::string> error = SamplingError(); !error) {
    body["sampling"] = "starting";
  } else if (error->empty()) {
    body["sampling"] = "ok";
  } else {
    body["sampling"] = "failing";
    body["sampling_error"] = *error;
  }
  body["schema_version"] = stats->SchemaVersion;
  body["apps"] = stats->Apps;
  body["hourly_rows"] = stats->HourlyRows;
  body["samples_pending_rollup"] = stats->SamplesPendingRollup;
  // The last-sample and last-rollup times are present only when the store has them.
  if (stats->LastSampleTS) body["last_sample_ts"] = *stats->LastSampleTS;
  if (stats->LastRollupTS) body["last_rollup_ts"] = *stats->LastRollupTS;
  writeJSON(res, 200, body);
}

void Server::dismissDatabaseRecovered(http::Request& req, http::Response& res) {
  // The issue is removed from memory only after the store succeeds, so a failure leaves it listed.
  if (auto st = options_.store->DismissRecoveryNotice(req.ctx); !st) {
    writeError(res, 500, st.error());
    return;
  }
  ClearSetupIssue("database_recovered");
  res.status = 204;
}

}  // namespace q9::api
