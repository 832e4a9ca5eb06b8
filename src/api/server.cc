#include "api/server.h"

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>

#include "api/json.h"
#include "config/version.h"
#include "store/store.h"

namespace q9::api {

std::unique_ptr<Server> Server::New(Options options) {
  return std::unique_ptr<Server>(new Server(std::move(options)));
}

Server::Server(Options options) : options_(std::move(options)) {
  std::string name = options_.monitor_name.empty() ? "unknown" : options_.monitor_name;
  mon_.store(std::make_shared<const MonitorState>(MonitorState{name, options_.sampler}));
}

void Server::Mount(http::Router& router) {
  router.Handle("GET /api/health", [this](http::Request& q, http::Response& r) { health(q, r); });
  MountBackup(router);
  router.Handle("PUT /api/settings/language",
                [this](http::Request& q, http::Response& r) { setLanguage(q, r); });
  router.Handle("DELETE /api/setup-issues/database_recovered",
                [this](http::Request& q, http::Response& r) { dismissDatabaseRecovered(q, r); });
  router.Handle("POST /api/websites/{host...}",
                [this](http::Request& q, http::Response& r) { addWebsite(q, r); });
  router.Handle("PUT /api/websites/{host...}",
                [this](http::Request& q, http::Response& r) { updateWebsite(q, r); });
  router.Handle("DELETE /api/websites/{host...}",
                [this](http::Request& q, http::Response& r) { deleteWebsite(q, r); });
  // The catalogue: applications, their icons and tags.
  router.Handle("PUT /api/apps/{name}",
                [this](http::Request& q, http::Response& r) { updateApp(q, r); });
  router.Handle("DELETE /api/apps/{name}",
                [this](http::Request& q, http::Response& r) { deleteApp(q, r); });
  router.Handle("GET /api/apps/{name}/icon",
                [this](http::Request& q, http::Response& r) { appIconFile(q, r); });
  router.Handle("PUT /api/tags/{tag}",
                [this](http::Request& q, http::Response& r) { updateTag(q, r); });
  router.Handle("DELETE /api/tags/{tag}",
                [this](http::Request& q, http::Response& r) { deleteTag(q, r); });
  // Goals; the literal "order" wins over an id.
  router.Handle("GET /api/goals", [this](http::Request& q, http::Response& r) { listGoals(q, r); });
  router.Handle("POST /api/goals", [this](http::Request& q, http::Response& r) { addGoal(q, r); });
  router.Handle("PUT /api/goals/order",
                [this](http::Request& q, http::Response& r) { reorderGoals(q, r); });
  router.Handle("PUT /api/goals/{id}",
                [this](http::Request& q, http::Response& r) { updateGoal(q, r); });
  router.Handle("DELETE /api/goals/{id}",
                [this](http::Request& q, http::Response& r) { deleteGoal(q, r); });
}

void Server::SetMonitor(std::string name, std::shared_ptr<monitor::Sampler> sampler) {
  mon_.store(
      std::make_shared<const MonitorState>(MonitorState{std::move(name), std::move(sampler)}));
}

std::string Server::MonitorName() const { return mon_.load()->name; }

void Server::ReportSetupIssue(const std::string& issue) {
  std::lock_guard lock(setup_mu_);
  if (std::find(setup_issues_.begin(), setup_issues_.end(), issue) == setup_issues_.end()) {
    setup_issues_.push_back(issue);
  }
}

void Server::ClearSetupIssue(const std::string& issue) {
  std::lock_guard lock(setup_mu_);
  std::erase(setup_issues_, issue);
}

std::vector<std::string> Server::SetupIssues() const {
  std::lock_guard lock(setup_mu_);
  return setup_issues_;
}

Status Server::LoadExtensionSeen(const Context& ctx) {
  auto seen = options_.store->GetExtensionSeenAt(ctx);
  if (!seen) return Fail(seen.error());
  extension_seen_at_.store(*seen);
  return Ok();
}

void Server::BumpExtensionSeen() {
  auto now = std::chrono::system_clock::now();
  extension_seen_at_.store(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

Status Server::PersistExtensionSeen(const Context& ctx) {
  return options_.store->SetExtensionSeenAt(ctx, extension_seen_at_.load());
}

void Server::health(http::Request& req, http::Response& res) {
  auto stats = options_.store->Stats(req.ctx);
  if (!stats) {
    writeError(res, 500, stats.error());
    return;
  }
  boost::json::object body;
  body["ok"] = true;
  body["version"] = version::VersionOrDev();
  if (std::string commit = version::Commit(); !commit.empty()) body["commit"] = commit;
  if (std::string date = version::BuildDate(); !date.empty()) body["build_date"] = date;
  body["os"] = "linux";
  body["monitor"] = MonitorName();
  body["schema_version"] = stats->SchemaVersion;
  body["apps"] = stats->Apps;
  body["hourly_rows"] = stats->HourlyRows;
  body["samples_pending_rollup"] = stats->SamplesPendingRollup;
  if (stats->LastSampleTS) body["last_sample_ts"] = *stats->LastSampleTS;
  if (stats->LastRollupTS) body["last_rollup_ts"] = *stats->LastRollupTS;
  writeJSON(res, 200, body);
}

void Server::dismissDatabaseRecovered(http::Request& req, http::Response& res) {
  if (auto st = options_.store->DismissRecoveryNotice(req.ctx); !st) {
    writeError(res, 500, st.error());
    return;
  }
  ClearSetupIssue("database_recovered");
  res.status = 204;
}

}  // namespace q9::api
