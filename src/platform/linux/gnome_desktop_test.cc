// The GNOME backend against a stand-in shell on a private session bus: how the extension's answer
// becomes a named application, what each state of a missing extension makes it say (once), the
// lock screen, and idle time from the idle monitor.
#include "platform/linux/gnome_desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/log.h"
#include "platform/linux/private_bus_test.h"

namespace q9::platform::linux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Child;
using testing::PrivateBus;

class GnomeDesktopTest : public testing::PrivateBusTest {
 protected:
  void SetUp() override {
    PrivateBusTest::SetUp();
    if (!bus_) return;
    bus_->UseInThisProcess();
    // logind is never asked on the machine's own system bus.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_ + "/no-system-bus").c_str(), 1);
    fs::create_directories(dir_ + "/applications");
    std::ofstream(dir_ + "/applications/org.q9.FixtureOne.desktop")
        << "[Desktop Entry]\nType=Application\nName=First Fixture\nExec=fixture-one\n";
    std::ofstream(dir_ + "/applications/fixture-two.desktop")
        << "[Desktop Entry]\nType=Application\nName=Second Fixture\nExec=fixture-two\n";
    log::SetSinkForTesting(&log_);
  }
  void TearDown() override {
    log::SetSinkForTesting(nullptr);
    shell_.reset();
    PrivateBusTest::TearDown();
  }

  void Answer(const std::string& json) { std::ofstream(dir_ + "/state.json") << json; }

  void StartShell() {
    auto c = Child::Spawn(
        {"/usr/bin/python3",
         std::string(Q9_TEST_SOURCE_DIR) + "/src/platform/linux/testdata/gnome_shell.py",
         dir_ + "/state.json"},
        bus_->Env(), dir_ + "/shell.log");
    ASSERT_TRUE(c) << c.error().message();
    shell_ = std::make_unique<Child>(std::move(*c));
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          std::ifstream in(dir_ + "/shell.log");
          std::string line;
          return std::getline(in, line) && line == "ready";
        },
        60s));
  }

  std::shared_ptr<GnomeDesktop> NewDesktop() {
    std::string apps = dir_ + "/applications";
    return GnomeDesktop::Create(
        {.load_index = [apps] { return AppIndex(LoadDesktopEntries({apps}).entries); }});
  }

  std::size_t Count(const std::string& what) const {
    std::size_t n = 0;
    for (auto at = log_.find(what); at != std::string::npos; at = log_.find(what, at + 1)) ++n;
    return n;
  }

  std::string log_;
  std::unique_ptr<Child> shell_;
};

TEST_F(GnomeDesktopTest, TheFocusedWindowIsNamedThroughTheApplicationIndex) {
  struct Case {
    std::string focus;  // the extension's answer
    std::string name, id;
    std::int32_t pid;
  };
  const Case cases[] = {
      // The Wayland app id names the desktop entry.
      {R"([true, "org.q9.FixtureOne", "", 4321, "Window"])", "First Fixture", "org.q9.FixtureOne",
       4321},
      // The entry the shell matched wins over a class that names none.
      {R"([true, "odd-class", "fixture-two", 17, "Window"])", "Second Fixture", "fixture-two", 17},
      // No entry at all: the class, lower-cased as the identifier.
      {R"([true, "Unknown.App", "", 0, ""])", "Unknown.App", "unknown.app", 0},
      // A pid beyond what a process id can be is no pid.
      {R"([true, "org.q9.FixtureOne", "", 4294967295, ""])", "First Fixture", "org.q9.FixtureOne",
       0},
  };
  Answer(R"({"focus": [false, "", "", 0, ""]})");
  StartShell();
  auto desktop = NewDesktop();
  for (const Case& c : cases) {
    Answer(R"({"focus": )" + c.focus + "}");
    auto info = desktop->Frontmost();
    ASSERT_TRUE(info) << c.focus << ": " << info.error().message();
    EXPECT_EQ(info->name, c.name) << c.focus;
    EXPECT_EQ(info->bundleID, c.id) << c.focus;
    EXPECT_EQ(info->pid, c.pid) << c.focus;
  }

  // No window focused: a failure, except behind the lock screen, which is an empty answer.
  Answer(R"({"focus": [false, "", "", 0, ""], "screensaver": false})");
  auto none = desktop->Frontmost();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no window has the focus");
  Answer(R"({"focus": [false, "", "", 0, ""], "screensaver": true})");
  auto locked = desktop->Frontmost();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(locked->name, "");
  EXPECT_TRUE(desktop->ScreenLocked());
}

TEST_F(GnomeDesktopTest, AnExtensionThatCannotAnswerIsExplainedOnce) {
  const std::string uuid = kGnomeExtensionUUID;
  struct Case {
    std::string extension;  // what the shell says about it
    std::string reason;     // the error, and the reason logged
    std::string hint;       // part of the advice logged with it
  };
  const Case cases[] = {
      {"null", "the GNOME Shell extension " + uuid + " is not installed", "make install"},
      {R"({"state": 2})", "the GNOME Shell extension " + uuid + " is not enabled",
       "gnome-extensions enable " + uuid},
      {R"({"state": 3, "error": "SyntaxError: oops"})",
       "the GNOME Shell extension " + uuid + " failed to load: SyntaxError: oops", "reinstall"},
      {R"({"state": 6})", "the GNOME Shell extension " + uuid + " is not enabled",
       "gnome-extensions enable " + uuid},
      {R"({"state": 4})",
       "the GNOME Shell extension " + uuid + " does not support this GNOME Shell version",
       "release made for this GNOME version"},
  };
  Answer(R"({"focus": null})");
  StartShell();
  auto desktop = NewDesktop();
  for (const Case& c : cases) {
    Answer(R"({"focus": null, "extension": )" + c.extension + "}");
    log_.clear();
    for (int i = 0; i < 3; ++i) {
      auto info = desktop->Frontmost();
      ASSERT_FALSE(info) << c.extension;
      EXPECT_EQ(info.error().message(), c.reason) << c.extension;
    }
    EXPECT_EQ(Count("GNOME Shell cannot tell Q9 the focused window"), 1u) << log_;
    EXPECT_NE(log_.find(c.hint), std::string::npos) << log_;
  }

  // Behind the lock screen a missing object is no trouble: no window, nothing said.
  Answer(R"({"focus": null, "extension": {"state": 2}, "screensaver": true})");
  log_.clear();
  auto locked = desktop->Frontmost();
  ASSERT_TRUE(locked) << locked.error().message();
  EXPECT_EQ(locked->name, "");
  EXPECT_EQ(log_, "");

  // Working again: said once, and the next trouble is said again.
  Answer(R"({"focus": [true, "org.q9.FixtureOne", "", 1, ""]})");
  log_.clear();
  ASSERT_TRUE(desktop->Frontmost());
  ASSERT_TRUE(desktop->Frontmost());
  EXPECT_EQ(Count("reports the focused window again"), 1u) << log_;
  Answer(R"({"focus": null, "extension": {"state": 4}})");
  auto again = desktop->Frontmost();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), cases[4].reason);
  EXPECT_EQ(Count("GNOME Shell cannot tell Q9 the focused window"), 1u) << log_;
}

TEST_F(GnomeDesktopTest, IdleTimeComesFromTheIdleMonitorAndWithoutAShellNothingAnswers) {
  auto desktop = NewDesktop();
  // No shell on the bus at all.
  auto gone = desktop->Frontmost();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "GNOME Shell is not running on this session bus");
  EXPECT_EQ(desktop->IdleSeconds().count(), 0.0);
  EXPECT_FALSE(desktop->ScreenLocked());

  Answer(R"({"idle_ms": 4500})");
  StartShell();
  EXPECT_DOUBLE_EQ(desktop->IdleSeconds().count(), 4.5);
  Answer(R"({"idle_ms": null})");
  EXPECT_EQ(desktop->IdleSeconds().count(), 0.0);
}

}  // namespace
}  // namespace q9::platform::linux
