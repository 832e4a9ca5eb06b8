// Pausing the real tracker on a private X desktop with a focused window: from the tray's menu over
// D-Bus (a stand-in status-notifier watcher and the client a tray host would be), from the command
// line, and by a pause kept from an earlier run that ends by itself; a status bar following the
// tracker sees the pause, its end and every change of application.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"
#include "support/x_desktop.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The tracker's own clock: time() reads a coarser clock, which may still say the second before
// the one the tracker has reached.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::vector<json::object> JsonLines(const std::string& text) {
  std::vector<json::object> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(json::parse(line).as_object());
  }
  return out;
}

class DesktopControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StartXDesktop(sandbox_);
    if (!s) GTEST_SKIP() << "the X server cannot start here: " << s.error().message();
    session_ = std::move(*s);
  }

  void Prepare(const std::string& sql) {
    ASSERT_EQ(FirstRunThen(sandbox_,
                           "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
                           "INSERT OR REPLACE INTO meta (key, value) VALUES "
                           "('terminal_process', '0');" +
                               sql),
              "");
  }
  std::int64_t Samples(const std::string& app = "") { return SampleCount(sandbox_.db_path(), app); }
  std::string PausedRow() {
    return QueryOne(sandbox_.db_path(), "SELECT value FROM meta WHERE key = 'paused_until'");
  }
  void Input() { MovePointer(*session_); }
  std::string Focus(const std::string& pattern, const std::string& by = "--class") {
    return FocusWindow(*session_, pattern, by);
  }
  // Waits while input keeps coming, until `cond` holds.
  template <typename Cond>
  bool Until(Cond cond, std::chrono::milliseconds timeout = 60s) {
    return Eventually(
        [&] {
          Input();
          return cond();
        },
        timeout);
  }

  // The stand-ins a tray host is made of, on the desktop's own bus, run by Debian's interpreter
  // (which has the GObject bindings) whatever python3 comes first in PATH.
  std::string Script() const { return PrivateBus::StandInScript(); }
  static constexpr const char* kPython = "/usr/bin/python3";
  bool StartWatcher() {
    if (!session_->Spawn({kPython, Script(), "watcher", WatcherLog()}, {}, "watcher.log")) {
      return false;
    }
    return Eventually([&] {
      return ReadFile(session_->dir() + "/watcher.log").find("ready") != std::string::npos;
    }, 60s);
  }
  std::string WatcherLog() const { return sandbox_.root() + "/watcher.jsonl"; }
  Result<json::object> Menu(const std::string& service) {
    auto out = session_->Run({kPython, Script(), "menu", service});
    if (!out) return Fail(out.error());
    return json::parse(*out).as_object();
  }
  // The id of the item labelled `label`, or -1.
  static int ItemID(const json::object& menu, const std::string& label) {
    for (const json::value& child : menu.at("menu").at("children").as_array()) {
      const json::object& props = child.at("props").as_object();
      if (props.contains("label") && props.at("label").as_string() == label) {
        return static_cast<int>(child.at("id").as_int64());
      }
    }
    return -1;
  }
  bool Click(const std::string& service, int id) {
    return static_cast<bool>(
        session_->Run({kPython, Script(), "click", service, std::to_string(id)}));
  }

  Sandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopControlTest, TheTrayMenuPausesResumesAndForgetsAndPausedTimeRecordsNothing) {
  Prepare("");
  ASSERT_TRUE(StartWatcher()) << ReadFile(session_->dir() + "/watcher.log");
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "600"}, {}, "xterm.log"));
  Focus("XTerm");
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  ASSERT_TRUE(Until([&] { return Samples("Terminal Fixture") >= 2; })) << tracker.err();
  ASSERT_TRUE(Eventually([&] { return !ReadFile(WatcherLog()).empty(); }, 60s)) << tracker.err();
  const std::string service(
      JsonLines(ReadFile(WatcherLog()))[0].at("service").as_string().c_str());

  auto menu = Menu(service);
  ASSERT_TRUE(menu) << menu.error().message();
  const std::string active_icon(menu->at("IconDigest").as_string().c_str());
  EXPECT_EQ(menu->at("ToolTip").at("body").as_string(), "");
  const int pause_hour = ItemID(*menu, "Pause for 1 hour");
  ASSERT_GT(pause_hour, 0) << json::serialize(*menu);
  EXPECT_GT(ItemID(*menu, "Pause for 15 minutes"), 0);
  EXPECT_GT(ItemID(*menu, "Pause until tomorrow"), 0);
  EXPECT_GT(ItemID(*menu, "Pause until resumed"), 0);
  EXPECT_EQ(ItemID(*menu, "Resume"), -1);

  // Pause for an hour from the menu.
  const std::int64_t before = Now();
  ASSERT_TRUE(Click(service, pause_hour));
  ASSERT_TRUE(Eventually([&] { return !PausedRow().empty(); }, 30s)) << tracker.err();
  EXPECT_GE(std::stoll(PausedRow()), before + 3600);
  EXPECT_LE(std::stoll(PausedRow()), Now() + 3600);
  // The menu offers Resume, the tooltip says until when, the icon shows the pause.
  ASSERT_TRUE(Eventually(
      [&] {
        auto m = Menu(service);
        return m && ItemID(*m, "Resume") > 0;
      },
      30s));
  menu = Menu(service);
  ASSERT_TRUE(menu);
  EXPECT_EQ(ItemID(*menu, "Pause for 1 hour"), -1);
  EXPECT_EQ(std::string(menu->at("ToolTip").at("body").as_string()).rfind("Paused until ", 0), 0u)
      << json::serialize(*menu);
  EXPECT_NE(menu->at("IconDigest").as_string(), active_icon);

  // Nothing is recorded while paused, however much the user does.
  std::this_thread::sleep_for(1500ms);  // a tick already under way may still land
  const std::int64_t held = Samples();
  for (int i = 0; i < 20; ++i) {
    Input();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(Samples(), held);
  EXPECT_EQ(QueryOne(sandbox_.db_path(),
                     "SELECT count(*) FROM samples WHERE ts > " + std::to_string(before + 1)),
            "0");

  // Resume from the menu: recording goes on, and the menu, tooltip and icon are back.
  ASSERT_TRUE(Click(service, ItemID(*menu, "Resume")));
  ASSERT_TRUE(Eventually([&] { return PausedRow().empty(); }, 30s)) << tracker.err();
  ASSERT_TRUE(Until([&] { return Samples() > held + 1; })) << tracker.err();
  menu = Menu(service);
  ASSERT_TRUE(menu);
  EXPECT_GT(ItemID(*menu, "Pause for 1 hour"), 0);
  EXPECT_EQ(menu->at("ToolTip").at("body").as_string(), "");
  EXPECT_EQ(menu->at("IconDigest").as_string(), active_icon);

  // Forget the last five minutes from the menu: everything recorded so far goes.
  const int forget = ItemID(*menu, "Forget the last 5 minutes");
  ASSERT_GT(forget, 0);
  const std::int64_t clicked = Now();
  ASSERT_TRUE(Click(service, forget));
  ASSERT_TRUE(tracker.WaitForLog("forgot the last minutes")) << tracker.err();
  EXPECT_EQ(QueryOne(sandbox_.db_path(),
                     "SELECT count(*) FROM samples WHERE ts < " + std::to_string(clicked)),
            "0");
  EXPECT_EQ(StopInOrder(tracker), "");
}

TEST_F(DesktopControlTest, AKeptPauseEndsByItselfAndAStatusBarFollowsEveryChange) {
  // A pause an earlier run left, ending a few seconds after the start.
  const std::int64_t end = Now() + 8;
  Prepare("INSERT OR REPLACE INTO meta (key, value) VALUES ('paused_until', '" +
          std::to_string(end) + "');");
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "600"}, {}, "xterm.log"));
  ASSERT_TRUE(session_->Spawn({"xmessage", "-name", "q9-message", "hello"}, {}, "xmessage.log"));
  Focus("XTerm");
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("listening")) << tracker.err();
  Process bar(sandbox_, {"status", "--waybar", "--follow"});
  auto lines = [&] { return JsonLines(bar.out()); };
  auto last = [&] {
    auto l = lines();
    return l.empty() ? json::object{} : l.back();
  };

  // Paused from the start: nothing is recorded until the end, which comes by itself.
  if (Now() < end - 1) {
    ASSERT_TRUE(Eventually([&] { return !lines().empty(); }, 30s)) << bar.err();
    EXPECT_EQ(lines()[0]["class"].as_string(), "paused") << bar.out();
    EXPECT_EQ(Samples(), 0);
  }
  ASSERT_TRUE(Until([&] {
    json::object l = last();
    return l.contains("class") && l["class"].as_string() == "active" &&
           std::string(l["text"].as_string()).find("Terminal Fixture") != std::string::npos;
  }))
      << bar.out() << tracker.err();
  EXPECT_GE(Now(), end);
  // The pause reads as over from its second on; the row goes at the next wake of the tracker's
  // timer, a moment later.
  EXPECT_TRUE(Eventually([&] { return PausedRow().empty(); }, 30s));
  EXPECT_EQ(QueryOne(sandbox_.db_path(),
                     "SELECT count(*) FROM samples WHERE ts < " + std::to_string(end)),
            "0");
  ASSERT_TRUE(Until([&] { return Samples("Terminal Fixture") > 0; })) << tracker.err();

  // Another application in front: a new line names it.
  Focus("q9-message", "--classname");
  ASSERT_TRUE(Until([&] {
    return std::string(last()["text"].as_string()).find("Message Fixture") != std::string::npos;
  }))
      << bar.out();

  // A pause from the command line: a paused line, and nothing recorded.
  Exit e = RunQ9(sandbox_, {"pause", "15m"});
  ASSERT_EQ(e.status, 0) << e.err;
  ASSERT_TRUE(Eventually([&] { return last()["class"].as_string() == "paused"; }, 30s))
      << bar.out();
  std::this_thread::sleep_for(1500ms);
  const std::int64_t held = Samples();
  for (int i = 0; i < 15; ++i) {
    Input();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_EQ(Samples(), held);
  // Each line was printed because something changed: never the same line twice in a row.
  auto all = lines();
  for (size_t i = 1; i < all.size(); ++i) EXPECT_NE(all[i], all[i - 1]) << bar.out();

  bar.Signal(SIGTERM);
  bar.Wait();
  EXPECT_EQ(StopInOrder(tracker), "");
}

}  // namespace
}  // namespace q9::testing
