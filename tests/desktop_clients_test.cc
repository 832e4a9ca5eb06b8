// The real tracker against the real desktop programs people run beside it, each on a private X
// server and session bus of its own: the notification servers dunst and xfce4-notifyd (what a
// notification carries, what a click opens, what it says), and the status-notifier hosts
// status-notifier-watcher with gtk-sni-tray-standalone and xfce4-panel (started before the
// tracker, after it, and restarted while it runs). What the tracker asked of a notification server
// is read off the bus by a monitor (tests/support/bus_monitor.py, what dbus-monitor does).
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"
#include "support/json_lines.h"
#include "support/x_desktop.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// The monitor's records of one member ("Notify", "ActionInvoked", ...).
std::vector<json::object> Records(const std::string& path, const std::string& member) {
  std::vector<json::object> out;
  for (json::object& r : JsonLines(path)) {
    if (r.at("member").as_string() == member) out.push_back(std::move(r));
  }
  return out;
}

// A zone in which it is about noon now, so that the last hour of samples lies within today
// whenever the test runs.
std::string NoonZone() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  const int east = 12 - utc.tm_hour;
  return "QNT" + std::to_string(-east);
}

// Samples of "Editor" every 5 s over [now - from_ago, now - to_ago) (negative: from now on).
std::string Samples(int from_ago, int to_ago) {
  const std::string grid = "((CAST(strftime('%s','now') AS INTEGER) / 5) * 5)";
  return "WITH RECURSIVE t(ts) AS (SELECT " + grid + " - " + std::to_string(from_ago) +
         " UNION ALL SELECT ts + 5 FROM t WHERE ts + 5 < " + grid + " - " +
         std::to_string(to_ago) +
         ") INSERT INTO samples (ts, app_id) SELECT ts, (SELECT id FROM apps WHERE name = "
         "'Editor') FROM t WHERE NOT EXISTS (SELECT 1 FROM samples s WHERE s.ts = t.ts);";
}

std::string Settings(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string sql = "INSERT INTO meta (key, value) VALUES ";
  for (size_t i = 0; i < kv.size(); ++i) {
    sql += (i ? ", ('" : "('") + kv[i].first + "', '" + kv[i].second + "')";
  }
  return sql + " ON CONFLICT(key) DO UPDATE SET value = excluded.value;";
}

const std::string kEditor = "INSERT INTO apps (name, created_at) VALUES ('Editor', 0);";

// A one-minute budget on all time, 65 seconds into it.
const std::string kOverBudget =
    Settings({{"notify_enabled", "1"}, {"notify_goals_enabled", "1"}}) + kEditor +
    "INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at, "
    "position) VALUES ('total', '', 'daily', 'at_most', 60, 1, 0, 1);" +
    Samples(65, 0);

// Starts the bus monitor in the session, recording into `log`, and waits until it watches.
void StartMonitor(DesktopSession& session, const std::string& log) {
  auto monitor = session.Spawn(
      {"/usr/bin/python3", std::string(Q9_TEST_SOURCE_DIR) + "/tests/support/bus_monitor.py", log},
      {}, "monitor.log");
  ASSERT_TRUE(monitor) << monitor.error().message();
  ASSERT_TRUE(Eventually([&] {
    return ReadFile(session.dir() + "/monitor.log").find("ready") != std::string::npos;
  })) << ReadFile(session.dir() + "/monitor.log");
}

// The two notification servers, as each is started and as a click reaches each.
struct Server {
  std::string name;
  std::vector<std::string> argv;
};

void PrintTo(const Server& s, std::ostream* os) { *os << s.name; }

const Server kDunst{"dunst", {"dunst"}};
const Server kXfce{"xfce4_notifyd", {"/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd"}};

class NotificationServerTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    sandbox_.env["TZ"] = NoonZone();
    auto s = StartXDesktop(sandbox_);
    if (!s) GTEST_SKIP() << "no X server: " << s.error().message();
    session_ = std::move(*s);
    // The tracker needs no display to notify; without one it records nothing of its own, so the
    // test's samples alone make the totals.
    sandbox_.env.erase("DISPLAY");
    sandbox_.unset.push_back("DISPLAY");
    // Signed in through a one-time code, as a user is.
    sandbox_.env.erase("HL_AUTH");
    sandbox_.unset.push_back("HL_AUTH");
  }

  // Makes the database (a first orderly run without the desktop's bus), then the test's rows.
  void Prepare(const std::string& sql) {
    Sandbox& s = sandbox_;
    const std::string bus = s.env["DBUS_SESSION_BUS_ADDRESS"];
    s.env.erase("DBUS_SESSION_BUS_ADDRESS");
    s.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_EQ(FirstRunThen(s, sql), "");
    std::erase(s.unset, "DBUS_SESSION_BUS_ADDRESS");
    s.env["DBUS_SESSION_BUS_ADDRESS"] = bus;
  }

  bool NameOwned(const std::string& name) {
    auto out = session_->Run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                              "--object-path", "/org/freedesktop/DBus", "--method",
                              "org.freedesktop.DBus.NameHasOwner", name});
    return out && out->find("true") != std::string::npos;
  }

  // Starts the server and the monitor beside it, with `extra` in the server's environment.
  void StartServer(const std::map<std::string, std::string>& extra = {}) {
    ASSERT_NO_FATAL_FAILURE(StartMonitor(*session_, Monitor()));
    auto server = session_->Spawn(GetParam().argv, extra, "server.log");
    ASSERT_TRUE(server) << server.error().message();
    ASSERT_TRUE(Eventually([&] { return NameOwned("org.freedesktop.Notifications"); }, 30s))
        << ReadFile(session_->dir() + "/server.log");
  }

  std::string Monitor() const { return sandbox_.root() + "/notify.jsonl"; }

  // Clicks the notification as a user would: dunst's own command for its default action (what a
  // left click does), and xfce4-notifyd's labelled button on its popup (a click elsewhere on it
  // only closes it).
  void Click() {
    if (GetParam().name == "dunst") {
      ASSERT_TRUE(session_->Run({"dunstctl", "action", "0"}));
      return;
    }
    // Where the button is, from the popup's accessibility tree; then a real click there.
    std::string at;
    ASSERT_TRUE(Eventually(
        [&] {
          auto out = session_->Run({"/usr/bin/python3",
                                    std::string(Q9_TEST_SOURCE_DIR) +
                                        "/tests/support/atspi_button.py",
                                    "xfce4-notifyd", "Open dashboard"});
          if (out) at = *out;
          return out.has_value();
        },
        30s));
    std::istringstream in(at);
    std::string x, y;
    in >> x >> y;
    ASSERT_TRUE(session_->Run({"xdotool", "mousemove", x, y, "click", "1"}));
  }

  // What dunst shows (its history, which a notification joins once closed): the latest with this
  // icon file and body. Nothing to check with xfce4-notifyd, which keeps no such record.
  void ExpectDunstShowed(const std::string& icon_path, const std::string& body) {
    if (GetParam().name != "dunst") return;
    json::array history;
    ASSERT_TRUE(Eventually(
        [&] {
          auto out = session_->Run({"dunstctl", "history"});
          if (out) history = json::parse(*out).at("data").as_array().at(0).as_array();
          return !history.empty();
        },
        30s));
    const json::object& seen = history.at(0).as_object();
    EXPECT_EQ(seen.at("icon_path").at("data").as_string(), icon_path);
    EXPECT_EQ(seen.at("body").at("data").as_string(), body);
  }

  Sandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_P(NotificationServerTest, ABudgetNoticeCarriesTheIconAndAClickOpensASignedInDashboard) {
  Prepare(kOverBudget);
  StartServer();
  Process q9(sandbox_, {});

  ASSERT_TRUE(Eventually([&] { return !Records(Monitor(), "Notify").empty(); }, 60s))
      << q9.err();
  json::object shown = Records(Monitor(), "Notify")[0];
  EXPECT_EQ(shown.at("summary").as_string(), "Over budget: total active time");
  // Over by five seconds: the time so far must not read as the limit itself.
  EXPECT_EQ(shown.at("body").as_string(), "1m 5s on total active time today (limit was 1m).");
  // No icon theme here holds the program's icon: the drawn one, written to the data directory.
  const std::string icon = sandbox_.data_dir() + "/q9.png";
  EXPECT_EQ(shown.at("app_icon").as_string(), icon);
  EXPECT_EQ(ReadFile(icon).substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(shown.at("hints").at("desktop-entry").as_string(), "q9");
  EXPECT_EQ(shown.at("actions"), (json::array{"default", "", "open", "Open dashboard"}));

  // A click opens the dashboard signed in: the link carries a one-time code the tracker accepts.
  const std::string before = sandbox_.opened_links();
  Click();
  ASSERT_TRUE(Eventually([&] { return sandbox_.opened_links() != before; }, 30s))
      << q9.err() << ReadFile(Monitor());
  const std::string link = sandbox_.opened_links().substr(before.size());
  const std::string prefix = "http://localhost:" + std::to_string(sandbox_.port()) + "/auth?code=";
  ASSERT_TRUE(link.starts_with(prefix)) << link;
  const std::string target = link.substr(link.find("/auth"), link.size() - 1 - link.find("/auth"));
  HttpResponse signin = HttpRequest(
      sandbox_.port(), "GET", target,
      {{"Host", "localhost:" + std::to_string(sandbox_.port())}});
  EXPECT_EQ(signin.status, 302) << signin.body;
  EXPECT_EQ(signin.header("location"), "/");
  EXPECT_NE(signin.header("set-cookie"), "");

  // Clicked, the notice joined dunst's history with the icon it showed.
  ExpectDunstShowed(icon, "1m 5s on total active time today (limit was 1m).");
  EXPECT_EQ(StopInOrder(q9, 60s), "");
}

TEST_P(NotificationServerTest, TheStandUpReminderCountsOneMinuteInTheSingularWithTheThemeIcon) {
  // An icon theme holding the program's icon, as the package installs it.
  const std::string share = sandbox_.root() + "/xdg";
  const std::string themed = share + "/icons/hicolor/48x48/apps/q9.png";
  fs::create_directories(fs::path(themed).parent_path());
  fs::copy_file("/usr/share/icons/hicolor/index.theme", share + "/icons/hicolor/index.theme");
  // Any PNG serves; this one comes with xfce4-notifyd.
  fs::copy_file("/usr/share/icons/hicolor/48x48/apps/org.xfce.notification.png", themed);
  Prepare(Settings({{"notify_enabled", "1"},
                    {"notify_activity_enabled", "1"},
                    {"notify_activity_minutes", "1"},
                    {"notify_activity_phrase", "1"}}) +
          kEditor + Samples(40, 0));
  StartServer({{"XDG_DATA_DIRS", share}});
  Process q9(sandbox_, {});
  // The streak goes on while the tracker watches it, a sample ahead of the clock.
  std::time_t fed = 0;
  bool shown = Eventually(
      [&] {
        if (std::time(nullptr) != fed) {
          fed = std::time(nullptr);
          EXPECT_EQ(ExecSql(sandbox_.db_path(), Samples(0, -10)), "");
        }
        return !Records(Monitor(), "Notify").empty();
      },
      180s);
  ASSERT_TRUE(shown) << q9.err();
  json::object n = Records(Monitor(), "Notify")[0];
  EXPECT_EQ(n.at("summary").as_string(), "Time to step away");
  EXPECT_EQ(n.at("body").as_string(),
            "1 minute without a pause. A short walk can clear your head.");
  EXPECT_EQ(n.at("app_icon").as_string(), "q9");
  // dunst found the name in the theme.
  if (GetParam().name == "dunst") {
    ASSERT_TRUE(session_->Run({"dunstctl", "close"}));
  }
  ExpectDunstShowed(themed, "1 minute without a pause. A short walk can clear your head.");
  EXPECT_EQ(StopInOrder(q9, 60s), "");
}

// The status-notifier hosts, each as it is started.
struct Host {
  std::string name;
  // Programs started in order; stopped in reverse.
  std::vector<std::vector<std::string>> programs;
};

void PrintTo(const Host& h, std::ostream* os) { *os << h.name; }

const Host kSniTray{"status_notifier_watcher",
                    {{"status-notifier-watcher"}, {"gtk-sni-tray-standalone", "--bottom"}}};
const Host kXfcePanel{"xfce4_panel", {{"xfce4-panel", "--disable-wm-check"}}};

// A panel with the status tray alone, where xfce4-panel reads its configuration.
constexpr const char* kPanelConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";

class TrayHostTest : public ::testing::TestWithParam<Host> {
 protected:
  void SetUp() override {
    auto s = StartXDesktop(sandbox_);
    if (!s) GTEST_SKIP() << "no X server: " << s.error().message();
    session_ = std::move(*s);
    const std::string channels = session_->dir() + "/config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    WriteFile(channels + "/xfce4-panel.xml", kPanelConfig);
    ASSERT_NO_FATAL_FAILURE(StartMonitor(*session_, Monitor()));
  }

  std::string Monitor() const { return sandbox_.root() + "/bus.jsonl"; }

  void StartHost() {
    for (size_t i = 0; i < GetParam().programs.size(); ++i) {
      auto child = session_->Spawn(GetParam().programs[i], {},
                                   "host-" + std::to_string(starts_) + "-" + std::to_string(i) +
                                       ".log");
      ASSERT_TRUE(child) << child.error().message();
      host_.push_back(*child);
    }
    ++starts_;
  }

  void StopHost() {
    for (auto it = host_.rbegin(); it != host_.rend(); ++it) (*it)->Kill();
    host_.clear();
    // Gone from the bus: the watcher's name has no owner.
    ASSERT_TRUE(Eventually([&] { return !Watcher(); }, 30s));
  }

  // The items the watcher holds, or nullopt while no watcher answers.
  std::optional<std::string> Watcher() {
    auto out = session_->Run({"gdbus", "call", "--session", "--dest",
                              "org.kde.StatusNotifierWatcher", "--object-path",
                              "/StatusNotifierWatcher", "--method",
                              "org.freedesktop.DBus.Properties.Get",
                              "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"});
    if (!out) return std::nullopt;
    return *out;
  }

  // The callers that read the tracker's item so far.
  std::set<std::string> Readers(const std::string& item) {
    std::set<std::string> out;
    for (const json::object& r : JsonLines(Monitor())) {
      if (r.at("member").as_string() != "Get" && r.at("member").as_string() != "GetAll") continue;
      if (!r.at("destination").is_string()) continue;
      const std::string to(r.at("destination").as_string());
      if (to == item || to == unique_) out.insert(std::string(r.at("sender").as_string()));
    }
    return out;
  }

  // Waits until the watcher holds the tracker's item and a caller not among `before` (the host)
  // read it; the reason when it does not happen.
  std::string WaitShown(const Process& q9, const std::set<std::string>& before) {
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(q9.pid()) + "-1";
    bool shown = Eventually(
        [&] {
          for (const json::object& r : Records(Monitor(), "RegisterStatusNotifierItem")) {
            if (r.at("args").as_array().at(0).as_string() == item) {
              unique_ = r.at("sender").as_string().c_str();
            }
          }
          auto items = Watcher();
          if (!items || items->find(item) == std::string::npos) return false;
          for (const std::string& reader : Readers(item)) {
            if (!before.contains(reader)) return true;
          }
          return false;
        },
        60s);
    if (shown) return "";
    return "the host does not show the item " + item + "; watcher: " + Watcher().value_or("none") +
           "\nbus: " + ReadFile(Monitor()) + "\ntracker: " + q9.err();
  }

  Sandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
  std::vector<Child*> host_;
  int starts_ = 0;
  std::string unique_;  // the tracker's unique name on the bus, once seen
};

TEST_P(TrayHostTest, TheIconAppearsWhenTheHostStartsAfterTheTracker) {
  Process q9(sandbox_, {});
  ASSERT_TRUE(q9.WaitForLog("tray: no status-notifier host")) << q9.err();
  StartHost();
  EXPECT_EQ(WaitShown(q9, {}), "");
  EXPECT_EQ(StopInOrder(q9, 60s), "");
}

TEST_P(TrayHostTest, TheIconAppearsWhenTheHostRunsFirstAndAgainAfterItRestarts) {
  StartHost();
  ASSERT_TRUE(Eventually([&] { return Watcher().has_value(); }, 60s));
  Process q9(sandbox_, {});
  ASSERT_EQ(WaitShown(q9, {}), "");
  // A watcher refuses a registration that comes between owning its name and exporting its
  // object, which a quick tracker meets now and then: a few restarts meet it.
  for (int restart = 0; restart < 3; ++restart) {
    SCOPED_TRACE(restart);
    StopHost();
    const std::set<std::string> before =
        Readers("org.kde.StatusNotifierItem-" + std::to_string(q9.pid()) + "-1");
    StartHost();
    ASSERT_EQ(WaitShown(q9, before), "");
  }
  EXPECT_EQ(StopInOrder(q9, 60s), "");
}

INSTANTIATE_TEST_SUITE_P(Hosts, TrayHostTest, ::testing::Values(kSniTray, kXfcePanel),
                         [](const auto& p) { return p.param.name; });

INSTANTIATE_TEST_SUITE_P(Servers, NotificationServerTest, ::testing::Values(kDunst, kXfce),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace q9::testing
