// The real tracker on a private session bus, with a stand-in notification server and a stand-in
// status-notifier watcher (tests/support/dbus_standins.py): what it shows, what a click opens, and
// its menu in the tray.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

std::vector<json::object> JsonLines(const std::string& path) {
  std::vector<json::object> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  }
  return out;
}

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
  EXPECT_EQ(labels, (std::vector<std::string>{"Dashboard öffnen", "separator", "Q9 beenden"}));

  ASSERT_TRUE(bus_->Client({"click", service, "3"}));
  auto exit = q9.Wait(60s);
  ASSERT_TRUE(exit) << q9.err();
  EXPECT_EQ(exit->status, 0) << q9.err();
  EXPECT_NE(q9.err().find("shutting down"), std::string::npos) << q9.err();
}

}  // namespace
}  // namespace q9::testing
