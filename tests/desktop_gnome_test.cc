// The real tracker on a throw-away headless GNOME Shell (Wayland only, private buses) with Q9's
// shell extension installed as the system's and enabled, and two native Wayland windows: what it
// records while each is focused in turn, nothing past the idle threshold or while logind says the
// session is locked, and again after input, and what it says, while the dashboard keeps answering,
// once the extension is switched off.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/gnome_session_testing.h"
#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSource = Q9_TEST_SOURCE_DIR;
const std::string kExtension = "q9-focus@small-hours-ledger";

class GnomeTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string apps = sandbox_.root() + "/xdg/applications";
    fs::create_directories(apps);
    std::ofstream(apps + "/org.q9.FixtureOne.desktop")
        << "[Desktop Entry]\nType=Application\nName=First Fixture\nExec=fixture-one\n";
    std::ofstream(apps + "/org.q9.FixtureTwo.desktop")
        << "[Desktop Entry]\nType=Application\nName=Second Fixture\nExec=fixture-two\n";

    fs::create_directories(sandbox_.root() + "/gnome");
    auto s = GnomeSession::Start(
        sandbox_.root() + "/gnome",
        {.system_extensions = {kSource + "/packaging/gnome-shell/" + kExtension},
         .user_extensions = {kSource + "/tests/support/gnome-shell/q9-test@small-hours-ledger"},
         .data_dirs = {sandbox_.root() + "/xdg"}});
    if (!s) GTEST_SKIP() << "gnome-shell cannot start here: " << s.error().message();
    session_ = std::move(*s);

    sandbox_.env["WAYLAND_DISPLAY"] = session_->waylandDisplay();
    sandbox_.env["XDG_RUNTIME_DIR"] = session_->runtimeDir();
    sandbox_.env["DBUS_SESSION_BUS_ADDRESS"] = session_->sessionBus();
    sandbox_.env["DBUS_SYSTEM_BUS_ADDRESS"] = session_->systemBus();
    sandbox_.env["XDG_SESSION_TYPE"] = "wayland";
    sandbox_.env["XDG_CURRENT_DESKTOP"] = "GNOME";
    sandbox_.env["XDG_DATA_DIRS"] = sandbox_.root() + "/xdg";
    sandbox_.env["XDG_CONFIG_HOME"] = sandbox_.root() + "/config";
    sandbox_.env["GSETTINGS_BACKEND"] = "memory";
    sandbox_.env["HL_AUTH"] = "off";
    sandbox_.unset = {"DISPLAY", "XAUTHORITY"};

    // Both windows up, and the extension answering, before anything is measured.
    for (const auto& [id, title] : {std::pair{"org.q9.FixtureOne", "Window One"},
                                    std::pair{"org.q9.FixtureTwo", "Window Two"}}) {
      const std::string log = std::string(id) + ".log";
      ASSERT_TRUE(session_->Spawn(
          {"/usr/bin/python3", kSource + "/tests/support/gtk_wayland_window.py", id, title}, {},
          log));
      ASSERT_TRUE(
          WaitUntil([&] { return ReadFile(session_->dir() + "/" + log) == "ready\n"; }, 120s) ||
          ReadFile(session_->dir() + "/" + log).starts_with("ready"))
          << ReadFile(session_->dir() + "/" + log);
    }
    ASSERT_TRUE(WaitUntil([&] { return Focused().has_value(); }, 120s)) << session_->Log();
    ASSERT_TRUE(session_->LeaveOverview(60s)) << session_->Log();
    // Leaving it focuses the topmost window; from then on the focus moves only when asked to.
    ASSERT_TRUE(WaitUntil([&] { return Focused().value_or("").starts_with("(true,"); }, 60s))
        << Focused().value_or("no answer");
  }

  // The extension's answer about the focused window, or nothing when it does not answer.
  std::optional<std::string> Focused() {
    auto out = session_->CallShell("/org/q9/FocusedWindow", "org.q9.FocusedWindow.Get");
    if (!out) return std::nullopt;
    return *out;
  }

  // Focuses the window with this title the way a click would, and waits until the shell says so.
  bool Focus(const std::string& title) {
    return WaitUntil(
        [&] {
          IgnoreError(
              session_->CallShell("/org/q9/TestControls", "org.q9.TestControls.Activate", {title}));
          auto f = Focused();
          return f && f->starts_with("(true,") && f->find("'" + title + "'") != std::string::npos;
        },
        60s);
  }

  // Pointer motion and a key press through Mutter's remote-desktop interface.
  bool Input() {
    auto out = Capture({"/usr/bin/python3", kSource + "/tests/support/gnome_remote_input.py"},
                       session_->Env(), 60s);
    return out && *out == "ok\n";
  }

  // The shell's own idle time in milliseconds, or -1 when it did not answer. Input is handled by
  // the shell when it gets to it, so on a busy machine this, not the moment the test sent it,
  // says when idleness began.
  std::int64_t ShellIdleMs() {
    auto out = Capture({"gdbus", "call", "--session", "--dest", "org.gnome.Mutter.IdleMonitor",
                        "--object-path", "/org/gnome/Mutter/IdleMonitor/Core", "--method",
                        "org.gnome.Mutter.IdleMonitor.GetIdletime"},
                       session_->Env(), 60s);
    if (!out) return -1;
    const auto at = out->find("uint64 ");
    if (at == std::string::npos) return -1;
    return std::strtoll(out->c_str() + at + 7, nullptr, 10);
  }

  // Calls the stand-in logind on the session's private system bus; whether it answered.
  bool Logind(const std::string& path, const std::string& method,
              const std::vector<std::string>& args) {
    std::vector<std::string> argv{
        "gdbus",         "call", "--system", "--dest", "org.freedesktop.login1",
        "--object-path", path,   "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return Capture(argv, session_->Env(), 30s).has_value();
  }

  // A first orderly run makes the database; then the test's settings go in.
  void Prepare(const std::string& sql) { ASSERT_EQ(FirstRunThen(sandbox_, sql, 60s), ""); }

  std::int64_t Samples(const std::string& app) { return SampleCount(sandbox_.db_path(), app); }
  // What was recorded, by name, and what the shell says has the focus, for failure messages.
  std::string Recorded() {
    std::string names =
        QueryOne(sandbox_.db_path(),
                 "SELECT group_concat(name || ': ' || n, ', ') FROM (SELECT a.name, "
                 "count(*) AS n FROM samples s JOIN apps a ON a.id = s.app_id "
                 "GROUP BY a.name)");
    return "recorded {" + names + "}, focus " + Focused().value_or("unknown");
  }
  std::int64_t AllSamples() { return SampleCount(sandbox_.db_path()); }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  static std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  Sandbox sandbox_;
  std::unique_ptr<GnomeSession> session_;
};

TEST_F(GnomeTrackingTest, FocusedWindowsAreRecordedByNameAndAMissingExtensionIsSaidOnce) {
  // Nobody gives input here, so idle time must not end the recording.
  Prepare(
      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
      "UPDATE meta SET value = '3000' WHERE key = 'idle_threshold_seconds';");
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active", 60s)) << tracker.err();
  EXPECT_NE(tracker.err().find("wayland-gnome"), std::string::npos) << tracker.err();

  ASSERT_TRUE(Focus("Window One")) << session_->Log();
  EXPECT_TRUE(Eventually([&] { return Samples("First Fixture") > 0; }, 60s)) << Recorded() << "\n"
                                                                             << tracker.err();
  ASSERT_TRUE(Focus("Window Two")) << session_->Log();
  const std::int64_t first_before = Samples("First Fixture");
  EXPECT_TRUE(Eventually([&] { return Samples("Second Fixture") > 0; }, 60s)) << Recorded() << "\n"
                                                                              << tracker.err();
  // While the second window has the focus, the first gains at most a tick that was in flight.
  std::this_thread::sleep_for(3s);
  EXPECT_LE(Samples("First Fixture"), first_before + 1);
  ASSERT_TRUE(Focus("Window One")) << session_->Log();
  const std::int64_t again = Samples("First Fixture");
  EXPECT_TRUE(Eventually([&] { return Samples("First Fixture") > again + 1; }, 60s))
      << tracker.err();

  // The identifiers behind the names are remembered for the icons.
  std::string sources = ReadFile(sandbox_.data_dir() + "/app-sources.json");
  EXPECT_NE(sources.find("\"First Fixture\":\"org.q9.FixtureOne\""), std::string::npos) << sources;
  EXPECT_NE(sources.find("\"Second Fixture\":\"org.q9.FixtureTwo\""), std::string::npos) << sources;

  // The extension switched off: the tracker says so once, with what to do, records nothing, and
  // the dashboard goes on answering.
  auto off = session_->CallShell("/org/gnome/Shell", "org.gnome.Shell.Extensions.DisableExtension",
                                 {kExtension});
  ASSERT_TRUE(off) << off.error().message();
  ASSERT_TRUE(tracker.WaitForLog("is not enabled", 60s)) << tracker.err();
  const std::int64_t disabled_at = AllSamples();
  std::this_thread::sleep_for(4s);
  EXPECT_LE(AllSamples(), disabled_at + 1);  // a tick in flight at most
  EXPECT_EQ(Count(tracker.err(), "GNOME Shell cannot tell Q9 the focused window"), 1u)
      << tracker.err();
  EXPECT_NE(tracker.err().find("gnome-extensions enable " + kExtension), std::string::npos)
      << tracker.err();
  HttpResponse health = HttpRequest(sandbox_.port(), "GET", "/api/health");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_NE(health.body.find("wayland-gnome"), std::string::npos) << health.body;

  // Switched on again: recording resumes.
  ASSERT_TRUE(session_->CallShell("/org/gnome/Shell", "org.gnome.Shell.Extensions.EnableExtension",
                                  {kExtension}));
  ASSERT_TRUE(Focus("Window Two")) << session_->Log();
  const std::int64_t resumed = Samples("Second Fixture");
  EXPECT_TRUE(Eventually([&] { return Samples("Second Fixture") > resumed; }, 60s))
      << tracker.err();

  EXPECT_EQ(StopInOrder(tracker, 60s), "");
}

TEST_F(GnomeTrackingTest, NothingIsRecordedPastTheIdleThresholdOrWhileLocked) {
  Prepare(
      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
      "UPDATE meta SET value = '4' WHERE key = 'idle_threshold_seconds';");
  ASSERT_TRUE(Focus("Window One")) << session_->Log();
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active", 60s)) << tracker.err();

  // Active: samples arrive.
  ASSERT_TRUE(Eventually(
      [&] {
        EXPECT_TRUE(Input());
        return Samples("First Fixture") >= 2;
      },
      120s))
      << tracker.err();

  // No input past the threshold: nothing more is recorded. The count is taken once the shell
  // itself has been idle for the threshold plus room for a tick in flight.
  ASSERT_TRUE(WaitUntil([&] { return ShellIdleMs() >= 8000; }, 120s)) << tracker.err();
  const std::int64_t idle_before = AllSamples();
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(AllSamples(), idle_before);

  // Input again: recording resumes.
  EXPECT_TRUE(Eventually(
      [&] {
        EXPECT_TRUE(Input());
        return AllSamples() > idle_before;
      },
      120s))
      << tracker.err();

  // logind says the session is locked: nothing is recorded, input or not.
  ASSERT_TRUE(
      session_->Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                      {}, "logind.log"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Logind("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession",
                      {"auto", "seat0", "0", "q9", "true"});
      },
      60s))
      << ReadFile(session_->dir() + "/logind.log");
  ASSERT_TRUE(Logind("/org/freedesktop/login1/session/auto",
                     "org.freedesktop.login1.Session.SetLockedHint", {"true"}));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Input());  // time for a tick in flight to land
  std::this_thread::sleep_for(2s);
  const std::int64_t locked_before = AllSamples();
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    EXPECT_TRUE(Input());
  }
  EXPECT_EQ(AllSamples(), locked_before);

  // Unlocked: recording resumes.
  ASSERT_TRUE(Logind("/org/freedesktop/login1/session/auto",
                     "org.freedesktop.login1.Session.SetLockedHint", {"false"}));
  EXPECT_TRUE(Eventually(
      [&] {
        EXPECT_TRUE(Input());
        return AllSamples() > locked_before;
      },
      120s))
      << tracker.err();

  EXPECT_EQ(StopInOrder(tracker, 60s), "");
}

}  // namespace
}  // namespace q9::testing
