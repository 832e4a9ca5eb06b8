// The real tracker on a private session bus, with a stand-in notification server and a stand-in
// status-notifier watcher (tests/support/dbus_standins.py): what it shows, what a click opens, and
// its menu in the tray.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"
#include "support/json_lines.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

class DesktopNotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(sandbox_.root() + "/bus");
    auto b = PrivateBus::Start(sandbox_.root() + "/bus");
    ASSERT_TRUE(b) << b.error().message();
    bus_ = std::move(*b);
    std::erase(sandbox_.unset, "DBUS_SESSION_BUS_ADDRESS");
    sandbox_.env["DBUS_SESSION_BUS_ADDRESS"] = bus_->address();
    sandbox_.unset.push_back("XDG_RUNTIME_DIR");
    sandbox_.env["XDG_DATA_DIRS"] = sandbox_.root() + "/share";
    sandbox_.env["HL_AUTH"] = "off";
  }

  // A first orderly run makes the database; then the test's settings and rows go in.
  void Prepare(const std::string& sql) {
    {
      Process first(sandbox_, {});
      ASSERT_TRUE(first.WaitForLog("listening")) << first.err();
      // A first launch opens the dashboard; waiting for it keeps that opening out of the test.
      ASSERT_TRUE(Eventually([&] { return !sandbox_.opened_links().empty(); })) << first.err();
      first.Signal(SIGTERM);
      auto exit = first.Wait();
      ASSERT_TRUE(exit && exit->status == 0) << first.err();
    }
    ASSERT_EQ(ExecSql(sandbox_.db_path(), sql), "");
  }

  std::string WatcherLog() const { return sandbox_.root() + "/bus/watcher.jsonl"; }

  Sandbox sandbox_;
  std::unique_ptr<PrivateBus> bus_;
};

TEST_F(DesktopNotifyTest, TheMenuSpeaksTheUsersLanguageAndQuitEndsTheTracker) {
  Prepare(
      "INSERT INTO meta (key, value) VALUES ('user_language', 'de') "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  ASSERT_TRUE(bus_->StartStandIn({"watcher", WatcherLog()}, "watcher.log"));
  Process q9(sandbox_, {});
  ASSERT_TRUE(Eventually([&] { return !JsonLines(WatcherLog()).empty(); }, 60s)) << q9.err();
  const std::string service = JsonLines(WatcherLog())[0].at("service").as_string().c_str();

  auto menu = bus_->Client({"menu", service});
  ASSERT_TRUE(menu) << menu.error().message();
  json::object item = json::parse(*menu).as_object();
  EXPECT_EQ(item.at("ToolTip").at("title").as_string(), "Q9 — Buch der frühen Stunden");
  std::vector<std::string> labels;
  for (const json::value& child : item.at("menu").at("children").as_array()) {
    const json::object& props = child.at("props").as_object();
    labels.push_back(props.contains("label") ? props.at("label").as_string().c_str()
                                             : props.at("type").as_string().c_str());
  }
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "Dashboard öffnen", "separator", "15 Minuten pausieren",
                        "1 Stunde pausieren", "Bis morgen pausieren",
                        "Pausieren, bis ich fortsetze", "separator",
                        "Die letzten 5 Minuten vergessen", "Die letzten 15 Minuten vergessen",
                        "Die letzte Stunde vergessen", "separator", "Q9 beenden"}));

  ASSERT_TRUE(bus_->Client({"click", service, "3"}));
  auto exit = q9.Wait(60s);
  ASSERT_TRUE(exit) << q9.err();
  EXPECT_EQ(exit->status, 0) << q9.err();
  EXPECT_NE(q9.err().find("shutting down"), std::string::npos) << q9.err();
}

TEST_F(DesktopNotifyTest, TheMenuRegistersAgainUntilAWatcherThatStartsLateAcceptsIt) {
  Prepare("");
  Process q9(sandbox_, {});
  ASSERT_TRUE(q9.WaitForLog("tray: no status-notifier host")) << q9.err();
  // The watcher owns its name a second before its object answers: the first registration is
  // refused with UnknownObject, a later one is accepted.
  ASSERT_TRUE(bus_->StartStandIn({"watcher", WatcherLog(), "--late"}, "watcher.log"));
  ASSERT_TRUE(Eventually([&] { return !JsonLines(WatcherLog()).empty(); }, 60s)) << q9.err();
  EXPECT_EQ(JsonLines(WatcherLog())[0].at("service").as_string(),
            "org.kde.StatusNotifierItem-" + std::to_string(q9.pid()) + "-1");
  EXPECT_NE(q9.err().find("tray: menu shown in the status-notifier host"), std::string::npos)
      << q9.err();
  EXPECT_EQ(StopInOrder(q9, 60s), "");
}

// A zone in which it is about noon now, so that the last hour of samples lies within today
// whenever the test runs.
std::string NoonZone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int east = 12 - utc.tm_hour;     // hours east of UTC
  return "QNT" + std::to_string(-east);  // POSIX zones count hours west
}

// Samples of "Editor" every 5 s over [now - from_ago, now - to_ago).
std::string Samples(int from_ago, int to_ago) {
  return "WITH RECURSIVE t(ts) AS (SELECT (CAST(strftime('%s','now') AS INTEGER) / 5) * 5 - " +
         std::to_string(from_ago) +
         " UNION ALL SELECT ts + 5 FROM t WHERE ts + 5 < (CAST(strftime('%s','now') AS INTEGER) / "
         "5) "
         "* 5 - " +
         std::to_string(to_ago) +
         ") INSERT INTO samples (ts, app_id) SELECT ts, (SELECT id FROM apps WHERE name = "
         "'Editor') FROM t;";
}

constexpr const char* kGoalsOn =
    "INSERT INTO meta (key, value) VALUES ('notify_enabled', '1'), ('notify_goals_enabled', '1') "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value;"
    "INSERT INTO apps (name, created_at) VALUES ('Editor', 0);"
    "INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at, "
    "position) VALUES ('total', '', 'daily', 'at_least', 3600, 1, 0, 1);";

TEST_F(DesktopNotifyTest, AGoalMilestoneIsShownThenReplacedAndAClickOpensTheDashboard) {
  sandbox_.env["TZ"] = NoonZone();
  Prepare(std::string(kGoalsOn) + Samples(2700, 0));
  const std::string shown = sandbox_.root() + "/bus/shown.jsonl";
  ASSERT_TRUE(bus_->StartStandIn({"notifications", shown}, "notifications.log"));
  Process q9(sandbox_, {});

  // The first tick, at start: three quarters of the goal.
  ASSERT_TRUE(Eventually([&] { return JsonLines(shown).size() >= 1; }, 60s)) << q9.err();
  json::object first = JsonLines(shown)[0];
  EXPECT_EQ(first.at("app_name").as_string(), "Q9");
  EXPECT_EQ(first.at("summary").as_string(), "75% of your total active time goal");
  EXPECT_EQ(first.at("body").as_string(), "45m of 1h 0m today — you're close.");
  EXPECT_EQ(first.at("replaces_id").as_int64(), 0);
  EXPECT_EQ(first.at("expire_timeout").as_int64(), -1);
  EXPECT_EQ(first.at("actions"), (json::array{"default", "", "open", "Open dashboard"}));

  // A click on it opens the dashboard.
  const std::string before = sandbox_.opened_links();
  ASSERT_TRUE(bus_->Client({"invoke", std::to_string(first.at("id").as_int64()), "default"}));
  ASSERT_TRUE(Eventually([&] { return sandbox_.opened_links() != before; }, 30s)) << q9.err();
  EXPECT_EQ(sandbox_.opened_links(),
            before + "http://localhost:" + std::to_string(sandbox_.port()) + "\n");

  // The goal met, at the next tick a minute later: the same notification, replaced.
  ASSERT_EQ(ExecSql(sandbox_.db_path(), Samples(3600, 2700)), "");
  ASSERT_TRUE(Eventually([&] { return JsonLines(shown).size() >= 2; }, 180s)) << q9.err();
  json::object second = JsonLines(shown)[1];
  EXPECT_EQ(second.at("summary").as_string(), "Goal met: total active time");
  EXPECT_EQ(second.at("body").as_string(), "1h 0m on total active time today. Nice.");
  EXPECT_EQ(second.at("replaces_id"), first.at("id"));
  EXPECT_EQ(second.at("id"), first.at("id"));

  q9.Signal(SIGTERM);
  auto exit = q9.Wait(60s);
  ASSERT_TRUE(exit) << q9.err();
  EXPECT_EQ(exit->status, 0) << q9.err();
}

TEST_F(DesktopNotifyTest, WithoutABusTrackingGoesOnAndTheFailureIsLoggedOnce) {
  sandbox_.env["TZ"] = NoonZone();
  Prepare(std::string(kGoalsOn) + Samples(2700, 0));
  sandbox_.env.erase("DBUS_SESSION_BUS_ADDRESS");
  sandbox_.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
  Process q9(sandbox_, {});
  ASSERT_TRUE(q9.WaitForLog("notify: could not show the goal notification")) << q9.err();
  // The dashboard still answers.
  ASSERT_TRUE(q9.WaitForLog("listening")) << q9.err();
  EXPECT_EQ(HttpRequest(sandbox_.port(), "GET", "/api/health").status, 200);
  q9.Signal(SIGTERM);
  auto exit = q9.Wait(60s);
  ASSERT_TRUE(exit) << q9.err();
  EXPECT_EQ(exit->status, 0) << q9.err();
  const std::string err = q9.err();
  size_t warns = 0;
  for (size_t at = err.find("could not show the goal"); at != std::string::npos;
       at = err.find("could not show the goal", at + 1)) {
    ++warns;
  }
  EXPECT_EQ(warns, 1u) << err;
  EXPECT_NE(err.find("level=WARN msg=\"notify: could not show the goal notification (it is "
                     "retried while due)\" err=\"no session bus\" goal_id=1"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace q9::testing
