// The real tracker on a private desktop with stand-in media players on its session bus: with no
// input past the idle threshold, a player of the focused program that plays keeps the samples
// coming; a paused one, one of another program, the setting switched off and a locked screen do
// not. And without a session bus the tracker says once that media is not watched.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/desktop_session_testing.h"
#include "support/harness.h"
#include "support/x_desktop.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kOwnPlayer = "org.mpris.MediaPlayer2.standin";
constexpr const char* kOtherPlayer = "org.mpris.MediaPlayer2.other.instance7";

std::string Fixture(const std::string& name) {
  return std::string(Q9_TEST_SOURCE_DIR) + "/src/platform/linux/testdata/" + name;
}

class DesktopMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = StartXDesktop(sandbox_);
    if (!s) GTEST_SKIP() << "the X server cannot start here: " << s.error().message();
    session_ = std::move(*s);
    // The watcher's debug records tell when the tracker has heard of a player's change.
    sandbox_.env["HL_LOG_LEVEL"] = "debug";
  }

  // A first orderly run makes the database; then the test's settings go in: a sample every
  // second and an idle threshold of three.
  void Prepare() {
    ASSERT_EQ(FirstRunThen(sandbox_,
                           "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
                           "UPDATE meta SET value = '3' WHERE key = 'idle_threshold_seconds';"
                           "INSERT OR REPLACE INTO meta (key, value) VALUES "
                           "('terminal_process', '0');"),
              "");
  }

  // A stand-in player on the desktop's bus, ready once it owns its name.
  void StartPlayer(const std::string& name, const std::string& entry, const std::string& status) {
    const std::string log = name + ".log";
    ASSERT_TRUE(session_->Spawn(
        {"/usr/bin/python3", PrivateBus::StandInScript(), "player", name, entry, status}, {}, log));
    ASSERT_TRUE(
        Eventually([&] { return ReadFile(session_->dir() + "/" + log).starts_with("ready"); }, 60s))
        << ReadFile(session_->dir() + "/" + log);
  }
  // Changes a player's status and waits until the tracker has heard of it.
  void SetStatus(Process& tracker, const std::string& name, const std::string& status) {
    const std::string heard = "name=" + name + " status=" + status;
    const size_t before = Count(tracker.err(), heard);
    auto out = session_->Run(
        {"/usr/bin/python3", PrivateBus::StandInScript(), "player-status", name, status});
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_TRUE(Eventually([&] { return Count(tracker.err(), heard) > before; }, 60s))
        << tracker.err();
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  std::int64_t AllSamples() { return SampleCount(sandbox_.db_path()); }
  void Input() { MovePointer(*session_); }
  void Focus(const std::string& pattern, const std::string& by = "--class") {
    ASSERT_FALSE(FocusWindow(*session_, pattern, by).empty()) << pattern;
  }

  // The tracker, started and recording while the user is busy (a failure is recorded otherwise).
  std::unique_ptr<Process> StartTracker() {
    auto tracker = std::make_unique<Process>(sandbox_, std::vector<std::string>{});
    EXPECT_TRUE(tracker->WaitForLog("monitor active")) << tracker->err();
    EXPECT_TRUE(Eventually(
        [&] {
          Input();
          return AllSamples() >= 2;
        },
        60s))
        << tracker->err();
    return tracker;
  }

  // Samples keep arriving although nobody touches anything.
  bool KeepsRecording() {
    const std::int64_t before = AllSamples();
    return Eventually([&] { return AllSamples() >= before + 3; }, 60s);
  }
  // Nothing more is recorded: a tick in flight may still land, then the count holds for a while.
  bool StopsRecording() {
    std::this_thread::sleep_for(2s);
    const std::int64_t before = AllSamples();
    std::this_thread::sleep_for(4s);
    return AllSamples() == before;
  }

  Sandbox sandbox_;
  std::unique_ptr<DesktopSession> session_;
};

TEST_F(DesktopMediaTest, PlayingMediaOfTheFocusedProgramKeepsAnIdleUserPresent) {
  Prepare();
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "sleep", "600"}, {}, "xterm.log"));
  ASSERT_TRUE(session_->Spawn({"xmessage", "-name", "q9-message", "hello"}, {}, "xmessage.log"));
  Focus("q9-message", "--classname");
  Focus("XTerm");
  // The terminal's player names the terminal's desktop entry; the other one the message window's.
  StartPlayer(kOwnPlayer, "fixture-term", "Playing");
  StartPlayer(kOtherPlayer, "q9-message", "Stopped");

  auto tracker_running = StartTracker();
  ASSERT_FALSE(HasFailure());
  Process& tracker = *tracker_running;

  // No input past the threshold while the focused program plays: the samples keep coming, as the
  // terminal's, and the day is not cut.
  std::this_thread::sleep_for(6s);  // the threshold plus room
  EXPECT_TRUE(KeepsRecording()) << tracker.err();
  EXPECT_EQ(QueryOne(sandbox_.db_path(),
                     "SELECT DISTINCT a.name FROM samples s JOIN apps a ON a.id = s.app_id"),
            "Terminal Fixture");

  // Paused: the plain idle rule again.
  SetStatus(tracker, kOwnPlayer, "Paused");
  EXPECT_TRUE(StopsRecording());

  // Playing in another program than the focused one changes nothing.
  SetStatus(tracker, kOtherPlayer, "Playing");
  EXPECT_TRUE(StopsRecording());

  // The focused program plays again: recording resumes without any input.
  SetStatus(tracker, kOwnPlayer, "Playing");
  EXPECT_TRUE(KeepsRecording()) << tracker.err();

  // The setting off restores the plain idle rule at once; on again, the player counts again.
  auto off = HttpRequest(sandbox_.port(), "PUT", "/api/settings/media-counts-as-active",
                         {{"Content-Type", "application/json"}}, R"({"enabled":false})");
  ASSERT_EQ(off.status, 204) << off.body;
  EXPECT_TRUE(StopsRecording());
  auto on = HttpRequest(sandbox_.port(), "PUT", "/api/settings/media-counts-as-active",
                        {{"Content-Type", "application/json"}}, R"({"enabled":true})");
  ASSERT_EQ(on.status, 204) << on.body;
  EXPECT_TRUE(KeepsRecording()) << tracker.err();

  // A locked screen wins over a playing player.
  auto saver = session_->Spawn({"/usr/bin/python3", Fixture("screensaver.py"), "active"}, {},
                               "screensaver.log");
  ASSERT_TRUE(saver);
  ASSERT_TRUE(Eventually(
      [&] { return ReadFile(session_->dir() + "/screensaver.log").starts_with("ready"); }, 60s));
  EXPECT_TRUE(StopsRecording());
  (*saver)->Kill();
  EXPECT_TRUE(KeepsRecording()) << tracker.err();

  EXPECT_EQ(StopInOrder(tracker), "");
  EXPECT_EQ(tracker.err().find("playing media does not count"), std::string::npos) << tracker.err();
}

TEST_F(DesktopMediaTest, APlayerStartedInTheFocusedTerminalIsItsOwn) {
  Prepare();
  // The player names nothing the terminal is known by; it runs inside the terminal.
  const std::string script = PrivateBus::StandInScript();
  ASSERT_TRUE(session_->Spawn({"xterm", "-e", "/usr/bin/python3", script, "player",
                               "org.mpris.MediaPlayer2.console", "", "Playing"},
                              {}, "xterm.log"));
  Focus("XTerm");

  auto tracker_running = StartTracker();
  ASSERT_FALSE(HasFailure());
  Process& tracker = *tracker_running;
  std::this_thread::sleep_for(6s);
  EXPECT_TRUE(KeepsRecording()) << tracker.err();
  SetStatus(tracker, "org.mpris.MediaPlayer2.console", "Stopped");
  EXPECT_TRUE(StopsRecording());

  EXPECT_EQ(StopInOrder(tracker), "");
}

TEST_F(DesktopMediaTest, WithoutASessionBusItSaysSoOnce) {
  sandbox_.env.erase("DBUS_SESSION_BUS_ADDRESS");
  sandbox_.unset.push_back("DBUS_SESSION_BUS_ADDRESS");
  sandbox_.env["XDG_RUNTIME_DIR"] = sandbox_.root() + "/no-runtime";
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  ASSERT_TRUE(tracker.WaitForLog("playing media does not count as activity")) << tracker.err();
  EXPECT_EQ(StopInOrder(tracker), "");
  const std::string err = tracker.err();
  const std::string line = "playing media does not count as activity";
  EXPECT_EQ(err.find(line), err.rfind(line)) << err;
}

}  // namespace
}  // namespace q9::testing
