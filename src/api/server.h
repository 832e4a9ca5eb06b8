// Server: the dashboard API's shared state, one per process, and the route table it mounts on the
// request router. Handlers run concurrently on the HTTP server's threads; the fields set at
// construction never change, the monitor state is swapped whole, the extension's last sign of life
// is atomic, and the setup issues sit behind their own mutex.
#pragma once

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "http/http.h"
#include "http/router.h"
#include "store/reports_dashboard.h"
#include "monitor/live.h"

namespace q9::store {
class Store;
}
namespace q9::monitor {
class Sampler;
}
namespace q9::sync {
class Syncer;
}

namespace q9::api {

// A newer release the update checker knows of.
struct Release {
  std::string version;
  std::string url;
};

struct Options {
  store::Store* store = nullptr;
  std::string monitor_name;
  std::shared_ptr<monitor::Sampler> sampler;
  std::chrono::milliseconds idle_threshold{60000};
  std::chrono::milliseconds active_threshold{120000};
  bool debug_enabled = false;
  std::function<std::optional<Release>()> updates;          // may be empty
  std::function<std::string(const std::string&)> app_icon;  // may be empty
  std::function<bool(const std::string&)> has_app_icon;     // may be empty
  std::function<void(const Context&)> rescan_browsers;      // may be empty
  sync::Syncer* sync = nullptr;  // the view over several computers; absent: this one only
  // The pause and what the sampling loop sees now; without it the status routes answer 500.
  monitor::Live* live = nullptr;
};

// Routes whose handlers may wait long: a tab report asks the desktop (through the sampler) which
// application is in front, a restore, a backup, an export and "sync now" work through the whole
// database, and forgetting rewrites the safety copy.
// The HTTP server runs them off its network threads.
bool MayWaitLong(std::string_view method, std::string_view raw_path);

// The computers a dashboard answer counts: the range's, the goals', and where the others' rows
// come from.
struct DashboardDevices {
  store::DeviceChoice devices;
  store::DeviceChoice goal_devices;
  store::OtherDevicesLoader others;
};

// The `device` parameter: absent or "all", "this", or device ids separated by commas ("this" may
// stand among them).
Result<store::DeviceChoice> parseDeviceChoice(std::string_view text);

// The backup archive with `json` as its one entry, sealed when a password is given.
Result<std::string> buildBackupZip(std::string_view json, std::string_view password);
// True for a failed password check or authentication code.
bool isPasswordError(const Error& err);

class Server {
 public:
  // Fills the fields and stores the first monitor state ("unknown" when the name is empty).
  static std::unique_ptr<Server> New(Options options);

  // Registers every route of the table on the router.
  void Mount(http::Router& router);

  // The sampler's display name and the sampler, replaced whole once the monitor runs.
  void SetMonitor(std::string name, std::shared_ptr<monitor::Sampler> sampler);
  std::string MonitorName() const;
  // Whether the sampler answers: nullopt before its first answer, "" while it answers, else the
  // reason of its latest failure. The health report tells the page, which says what to do.
  void SetSamplingError(std::string error);
  std::optional<std::string> SamplingError() const;

  void ReportSetupIssue(const std::string& issue);
  void ClearSetupIssue(const std::string& issue);
  std::vector<std::string> SetupIssues() const;

  // The browser extension's last sign of life (Unix seconds, 0 = never): loaded once before
  // serving, bumped by its endpoints and by natively read addresses, written once at shutdown.
  Status LoadExtensionSeen(const Context& ctx);
  void BumpExtensionSeen();
  Status PersistExtensionSeen(const Context& ctx);
  std::int64_t ExtensionSeenAt() const { return extension_seen_at_.load(); }

  store::Store* store() const { return options_.store; }

 private:
  explicit Server(Options options);

  struct MonitorState {
    std::string name;
    std::shared_ptr<monitor::Sampler> sampler;
  };

  // Read endpoints (dashboard.cc, server.cc).
  void health(http::Request& req, http::Response& res);
  void dashboard(http::Request& req, http::Response& res);
  void catalog(http::Request& req, http::Response& res);
  void debugRecent(http::Request& req, http::Response& res);
  // The export download, backup and restore (backup.cc).
  void MountBackup(http::Router& router);
  void exportDocument(http::Request& req, http::Response& res);
  void backup(http::Request& req, http::Response& res);
  std::shared_ptr<http::BodySink> restoreSink(const http::Request& head);
  void restore(http::Request& req, http::Response& res);
  void dismissDatabaseRecovered(http::Request& req, http::Response& res);

  // Browser-extension endpoints (extension.cc).
  void browserTab(http::Request& req, http::Response& res);
  void extensionPing(http::Request& req, http::Response& res);
  // The frontmost application, unless nobody is at the keyboard; empty when it cannot be told.
  std::string resolveFocusedApp(const Context& ctx);

  // Several computers (devices.cc).
  void getDevices(http::Request& req, http::Response& res);
  void syncNow(http::Request& req, http::Response& res);
  void setSync(http::Request& req, http::Response& res);
  Status syncSettings(const Context& ctx, boost::json::object& out);
  Result<DashboardDevices> dashboardDevices(const Context& ctx, store::DeviceChoice choice);
  // What the tracker does now, the pause and forgetting (status.cc).
  void status(http::Request& req, http::Response& res);
  void pause(http::Request& req, http::Response& res);
  void resume(http::Request& req, http::Response& res);
  void forget(http::Request& req, http::Response& res);
  Result<boost::json::object> statusJSON(const Context& ctx, const monitor::Live::Snapshot& snap);

  // Settings endpoints (settings.cc).
  void getSettings(http::Request& req, http::Response& res);
  void setAutostart(http::Request& req, http::Response& res);
  void setNotifications(http::Request& req, http::Response& res);
  void setLanguage(http::Request& req, http::Response& res);
  void setNativeBrowserSampling(http::Request& req, http::Response& res);
  void setTerminalProcess(http::Request& req, http::Response& res);
  void setWeekStart(http::Request& req, http::Response& res);
  void setUpdateCheck(http::Request& req, http::Response& res);
  void setMediaCountsAsActive(http::Request& req, http::Response& res);

  bool hasIcon(const std::string& name) const;
  // (active, blocked) of reading browser addresses natively.
  std::pair<bool, bool> nativeBrowserState(const Context& ctx) const;
  // The desktop's accessibility switch, through the current sampler (off before it runs). Asked
  // over the session bus on a thread of its own, one question at a time, and waited for at most
  // a moment: a bus that stops answering holds that thread, never a request (the last answer
  // stands meanwhile).
  bool accessibilityTrusted() const;
  void requestAccessibilityTrust() const;
  bool catalogRows(const Context& ctx, http::Response& res, boost::json::object& out);
  Result<boost::json::array> listWebsites(const Context& ctx);
  Result<boost::json::array> evaluateGoals(const Context& ctx, std::int64_t anchor,
                                           std::int64_t up_to);

  // Website rules (websites.cc).
  void addWebsite(http::Request& req, http::Response& res);
  void updateWebsite(http::Request& req, http::Response& res);
  void deleteWebsite(http::Request& req, http::Response& res);

  // Applications, tags and icons (apps.cc).
  void updateApp(http::Request& req, http::Response& res);
  void deleteApp(http::Request& req, http::Response& res);
  void appIconFile(http::Request& req, http::Response& res);
  void updateTag(http::Request& req, http::Response& res);
  void deleteTag(http::Request& req, http::Response& res);
  // Goals (goals.cc).
  void listGoals(http::Request& req, http::Response& res);
  void addGoal(http::Request& req, http::Response& res);
  void reorderGoals(http::Request& req, http::Response& res);
  void updateGoal(http::Request& req, http::Response& res);
  void deleteGoal(http::Request& req, http::Response& res);

  Options options_;
  std::atomic<std::shared_ptr<const MonitorState>> mon_;
  std::atomic<std::int64_t> extension_seen_at_{0};
  mutable std::mutex setup_mu_;
  std::vector<std::string> setup_issues_;  // guarded by setup_mu_
  struct DesktopQuestion;  // the accessibility question in flight and its last answer
  std::shared_ptr<DesktopQuestion> ax_;
  mutable std::mutex sampling_mu_;
  std::optional<std::string> sampling_error_;  // guarded by sampling_mu_
};

}  // namespace q9::api
