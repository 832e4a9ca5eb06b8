// The real tracker on a private desktop (X server, window manager, session bus): what it records
// when windows of different programs are focused, when the user stops giving input, while a
// screensaver says the screen is locked, and for a terminal; and what it learns from the desktop's
// application entries (browsers, titles).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"
#include "support/x_desktop.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;

std::string Fixture(const std::string& name) {
  return std::string(Q9_TEST_SOURCE_DIR) + "/src/platform/linux/testdata/" + name;
}

using namespace std::chrono_literals;

class DesktopTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StartXDesktop(sandbox_, /*with_browser=*/true);
    if (!s) GTEST_SKIP() << "the X server cannot start here: " << s.error().message();
    session_ = std::move(*s);
  }

  // A first orderly run makes the database; then the test's settings and rows go in.
  void Prepare(const std::string& sql) { ASSERT_EQ(FirstRunThen(sandbox_, sql), ""); }

  std::int64_t Samples(const std::string& app) { return SampleCount(sandbox_.db_path(), app); }
  std::int64_t AllSamples() { return SampleCount(sandbox_.db_path()); }
  void Input() { MovePointer(*session_); }
  std::string Focus(const std::string& pattern, const std::string& by = "--class") {
    return FocusWindow(*session_, pattern, by);
  }

  Sandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopTrackingTest, FocusedProgramsAreRecordedByDisplayNameAndEntriesAreFound) {
  Prepare(
      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('terminal_process', '0');"
      "INSERT INTO apps (name, created_at) VALUES ('Fixture Browser', 1), ('xmessage', 1);");
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "600"}, {}, "xterm.log"));
  ASSERT_TRUE(session_->Spawn({"xmessage", "-name", "q9-message", "hello"}, {}, "xmessage.log"));

  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  // The browser entry was found and the application already known by its name marked; the
  // application recorded under its executable's name got the entry's title.
  EXPECT_NE(tracker.err().find("auto-detected browsers"), std::string::npos) << tracker.err();
  EXPECT_NE(tracker.err().find("Fixture Browser"), std::string::npos) << tracker.err();
  EXPECT_EQ(
      QueryOne(sandbox_.db_path(), "SELECT is_browser FROM apps WHERE name = 'Fixture Browser'"),
      "1");
  EXPECT_EQ(QueryOne(sandbox_.db_path(), "SELECT title FROM apps WHERE name = 'xmessage'"),
            "Message Fixture");

  Focus("XTerm");
  EXPECT_TRUE(Eventually([&] { return Samples("Terminal Fixture") > 0; }, 60s)) << tracker.err();
  Focus("q9-message", "--classname");
  EXPECT_TRUE(Eventually([&] { return Samples("Message Fixture") > 0; }, 60s)) << tracker.err();

  // With the terminal switch on, the terminal is recorded as the program it runs in front.
  ASSERT_EQ(
      ExecSql(sandbox_.db_path(), "UPDATE meta SET value = '1' WHERE key = 'terminal_process'"),
      "");
  Focus("XTerm");
  EXPECT_TRUE(Eventually([&] { return Samples("sleep") > 0; }, 60s)) << tracker.err();

  // The identifiers behind the names are remembered for the icons.
  std::string sources = ReadFile(sandbox_.data_dir() + "/app-sources.json");
  EXPECT_NE(sources.find("\"Terminal Fixture\":\"fixture-term\""), std::string::npos) << sources;
  EXPECT_NE(sources.find("\"Message Fixture\":\"q9-message\""), std::string::npos) << sources;

  EXPECT_EQ(StopInOrder(tracker), "");
  EXPECT_EQ(tracker.err().find("sample failed"), std::string::npos) << tracker.err();
}

TEST_F(DesktopTrackingTest, IdleTimeAndALockedScreenRecordNothing) {
  Prepare(
      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
      "UPDATE meta SET value = '3' WHERE key = 'idle_threshold_seconds';"
      "INSERT OR REPLACE INTO meta (key, value) VALUES ('terminal_process', '0');");
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "600"}, {}, "xterm.log"));
  Focus("XTerm");
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();

  // Active: samples arrive.
  ASSERT_TRUE(Eventually(
      [&] {
        Input();
        return Samples("Terminal Fixture") >= 2;
      },
      60s))
      << tracker.err();

  // No input past the threshold: nothing more is recorded.
  std::this_thread::sleep_for(6s);  // the threshold plus room for a tick in flight
  const std::int64_t idle_before = AllSamples();
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(AllSamples(), idle_before);

  // Input again: recording resumes.
  ASSERT_TRUE(Eventually(
      [&] {
        Input();
        return AllSamples() > idle_before;
      },
      60s));

  // A screensaver saying it is active: nothing is recorded, input or not.
  auto saver = session_->Spawn({"/usr/bin/python3", Fixture("screensaver.py"), "active"}, {},
                               "screensaver.log");
  ASSERT_TRUE(saver);
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(session_->dir() + "/screensaver.log").starts_with("ready"); }, 60s));
  for (int i = 0; i < 20; ++i) {  // two seconds of input, for a tick in flight to land
    Input();
    std::this_thread::sleep_for(100ms);
  }
  const std::int64_t locked_before = AllSamples();
  for (int i = 0; i < 40; ++i) {
    Input();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(AllSamples(), locked_before);

  // The screensaver gone: recording resumes.
  (*saver)->Kill();
  EXPECT_TRUE(Eventually(
      [&] {
        Input();
        return AllSamples() > locked_before;
      },
      60s));

  EXPECT_EQ(StopInOrder(tracker), "");
}

}  // namespace
}  // namespace q9::testing
