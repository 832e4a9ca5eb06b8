// The real tracker on headless Wayland compositors (sway, KWin) with two native windows: what it
// records while each window has the focus, that it records nothing once the user stops giving
// input past the idle threshold and records again after input, nothing while KWin's screen is
// locked, and that it names its sampler after the desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/wayland_session_testing.h"
#include "support/harness.h"

namespace q9::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Compositor {
  std::string name;  // as the test is named
  std::string type;  // the sampler type the tracker should report
  // Starts the compositor; `grants` is a data directory whose applications may hold the tracker's
  // desktop entry.
  std::function<Result<std::unique_ptr<WaylandSession>>(const std::string& grants)> start;
};

void PrintTo(const Compositor& c, std::ostream* os) { *os << c.name; }

const Compositor kSway{"sway", "wayland-wlroots",
                       [](const std::string&) -> Result<std::unique_ptr<WaylandSession>> {
                         auto s = SwaySession::Start();
                         if (!s) return Fail(s.error());
                         return std::unique_ptr<WaylandSession>(std::move(*s));
                       }};

const Compositor kKWin{"kwin", "wayland-kde",
                       [](const std::string& grants) -> Result<std::unique_ptr<WaylandSession>> {
                         auto s = KWinSession::Start(grants);
                         if (!s) return Fail(s.error());
                         return std::unique_ptr<WaylandSession>(std::move(*s));
                       }};

// The tracker's installed desktop entry, made from the package's template for the executable under
// test: KWin grants window management to the program that entry starts.
void WriteTrackerEntry(const std::string& data_dir) {
  std::string entry = ReadFile(std::string(Q9_TEST_SOURCE_DIR) + "/packaging/q9.desktop.in");
  const std::string exec = fs::canonical(BinaryPath()).string();
  const std::string placeholder = "@Q9_DESKTOP_EXEC@";
  for (std::size_t at; (at = entry.find(placeholder)) != std::string::npos;) {
    entry.replace(at, placeholder.size(), exec);
  }
  fs::create_directories(data_dir + "/applications");
  WriteFile(data_dir + "/applications/q9.desktop", entry);
}

class WaylandTrackingTest : public ::testing::TestWithParam<Compositor> {
 protected:
  void SetUp() override {
    const std::string grants = sandbox_.root() + "/grants";
    WriteTrackerEntry(grants);
    auto s = GetParam().start(grants);
    if (!s) GTEST_SKIP() << GetParam().name << " cannot start here: " << s.error().message();
    session_ = std::move(*s);
    const std::string apps = sandbox_.root() + "/xdg/applications";
    fs::create_directories(apps);
    // The first window is named by its app_id's entry; the second has no entry of its own and is
    // named through its process's executable, which only works when the desktop says the pid.
    std::ofstream(apps + "/fixture-one.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fixture One\nExec=fixture-one\n";
    std::ofstream(apps + "/fixture-window.desktop")
        << "[Desktop Entry]\nType=Application\nName=Window Program\nExec=" << Q9_WAYLAND_WINDOW
        << " %u\n";
    for (const auto& [k, v] : session_->Env()) sandbox_.env[k] = v;
    sandbox_.env["XDG_DATA_DIRS"] = sandbox_.root() + "/xdg";
    sandbox_.env["XDG_CONFIG_HOME"] = sandbox_.root() + "/config";
    sandbox_.env["HL_AUTH"] = "off";
  }

  // A first orderly run makes the database; then the test's settings go in.
  void Prepare(const std::string& sql) { ASSERT_EQ(FirstRunThen(sandbox_, sql, 120s), ""); }

  std::int64_t Samples(const std::string& app) { return SampleCount(sandbox_.db_path(), app); }
  std::int64_t AllSamples() { return SampleCount(sandbox_.db_path()); }

  // What was recorded under which name, and which window says it has the focus, for failures.
  std::string Recorded() {
    std::string out = "recorded:";
    for (const char* app : {"Fixture One", "Window Program"}) {
      out += fmt::format(" {}={}", app, Samples(app));
    }
    out += fmt::format(" all={}; focus: fixture-one={} fixture-unlisted={}\n", AllSamples(),
                       session_->WindowActive("fixture-one"),
                       session_->WindowActive("fixture-unlisted"));
    return out;
  }

  void OpenBothWindows() {
    auto one = session_->OpenWindow("fixture-one", "First window");
    ASSERT_TRUE(one) << one.error().message() << "\n" << session_->Log();
    auto two = session_->OpenWindow("fixture-unlisted", "Second window");
    ASSERT_TRUE(two) << two.error().message() << "\n" << session_->Log();
    // A compositor may give a new window the focus a moment after showing it; once the second
    // window has had it, focus moves only when a test moves it.
    ASSERT_TRUE(session_->Focus("fixture-unlisted", 120s)) << session_->Log();
  }

  // KWin on a loaded machine now and then hands the focus back to the window mapped last, some
  // seconds after a script moved it; the cases below start from a known window in front.
  void KeepFocus(const std::string& app_id) {
    if (!session_->WindowActive(app_id)) session_->Focus(app_id, 30s);
  }

  // Opens both windows, puts the first in front and starts the tracker; returns it once the first
  // window has samples (a failure is recorded otherwise).
  std::unique_ptr<Process> TrackTheFirstWindow() {
    OpenBothWindows();
    EXPECT_TRUE(session_->Focus("fixture-one", 120s)) << session_->Log();
    auto tracker = std::make_unique<Process>(sandbox_, std::vector<std::string>{});
    EXPECT_TRUE(tracker->WaitForLog("monitor active", 120s)) << tracker->err();
    EXPECT_TRUE(Eventually(
        [&] {
          KeepFocus("fixture-one");
          session_->Input();
          return Samples("Fixture One") >= 2;
        },
        120s))
        << Recorded() << tracker->err();
    return tracker;
  }

  // Whether, with input going on, a stretch of four seconds holds no new sample within a minute (a
  // tick under way when the change came may still land, so the stretch may start a little later).
  bool QuietWhileInputGoesOn() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::int64_t before = AllSamples();
      for (int i = 0; i < 8; ++i) {
        session_->Input();
        std::this_thread::sleep_for(500ms);
      }
      if (AllSamples() == before) return true;
    }
    return false;
  }

  Sandbox sandbox_;
  std::unique_ptr<WaylandSession> session_;
};

TEST_P(WaylandTrackingTest, EachFocusedWindowIsRecordedUnderItsName) {
  Prepare("UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';");
  OpenBothWindows();

  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active", 120s)) << tracker.err();
  EXPECT_NE(tracker.err().find("type=" + GetParam().type), std::string::npos) << tracker.err();

  for (int round = 0; round < 2; ++round) {
    const std::int64_t one_before = Samples("Fixture One");
    ASSERT_TRUE(session_->Focus("fixture-one", 120s)) << session_->Log();
    EXPECT_TRUE(Eventually(
        [&] {
          session_->Input();
          return Samples("Fixture One") > one_before;
        },
        120s))
        << tracker.err();
    const std::int64_t two_before = Samples("Window Program");
    ASSERT_TRUE(session_->Focus("fixture-unlisted", 120s)) << session_->Log();
    EXPECT_TRUE(Eventually(
        [&] {
          session_->Input();
          return Samples("Window Program") > two_before;
        },
        120s))
        << tracker.err();
  }

  // The identifiers behind the names are remembered for the icons.
  std::string sources = ReadFile(sandbox_.data_dir() + "/app-sources.json");
  EXPECT_NE(sources.find("\"Fixture One\":\"fixture-one\""), std::string::npos) << sources;
  EXPECT_NE(sources.find("\"Window Program\":\"fixture-window\""), std::string::npos) << sources;

  EXPECT_EQ(StopInOrder(tracker, 120s), "");
  EXPECT_EQ(tracker.err().find("no way to know the focused window"), std::string::npos)
      << tracker.err();
}

TEST_P(WaylandTrackingTest, NothingIsRecordedPastTheIdleThresholdAndInputResumes) {
  Prepare(
      "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';"
      "UPDATE meta SET value = '3' WHERE key = 'idle_threshold_seconds';");
  // Active: samples arrive.
  auto tracker_running = TrackTheFirstWindow();
  ASSERT_FALSE(HasFailure());
  Process& tracker = *tracker_running;

  // No input past the threshold: nothing more is recorded. Past the threshold and a tick in
  // flight, a stretch of four seconds holds no new sample (under load the compositor's word may
  // reach the tracker late, so the stretch may start a little later).
  std::this_thread::sleep_for(6s);
  std::int64_t idle_before = AllSamples();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool quiet = false;
  while (!quiet && std::chrono::steady_clock::now() < deadline) {
    idle_before = AllSamples();
    std::this_thread::sleep_for(4s);
    quiet = AllSamples() == idle_before;
  }
  EXPECT_TRUE(quiet) << "samples kept arriving without input\n" << tracker.err();

  // Input again: recording resumes.
  EXPECT_TRUE(Eventually(
      [&] {
        session_->Input();
        return AllSamples() > idle_before;
      },
      120s))
      << tracker.err();

  EXPECT_EQ(StopInOrder(tracker, 120s), "");
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandTrackingTest, ::testing::Values(kSway, kKWin),
                         [](const auto& p) { return p.param.name; });

// KWin's screen locker says on the session bus when the screen is locked.
using WaylandLockTest = WaylandTrackingTest;

TEST_P(WaylandLockTest, NothingIsRecordedWhileTheScreenIsLocked) {
  auto* kwin = dynamic_cast<KWinSession*>(session_.get());
  ASSERT_NE(kwin, nullptr);
  Prepare("UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';");
  auto tracker_running = TrackTheFirstWindow();
  ASSERT_FALSE(HasFailure());
  Process& tracker = *tracker_running;

  // Locked: with input going on, a stretch of four seconds holds no new sample (a tick that was
  // under way when the lock came may still land, so the stretch may start a little later).
  const std::size_t log_before_lock = tracker.err().size();
  ASSERT_TRUE(kwin->Lock(120s)) << session_->Log();
  EXPECT_TRUE(QuietWhileInputGoesOn()) << "samples kept arriving while the screen was locked\n"
                                       << tracker.err();
  // The lock itself said so: nothing failed meanwhile, and no other window (the locker's) was
  // recorded.
  EXPECT_EQ(tracker.err().find("sample failed", log_before_lock), std::string::npos)
      << tracker.err();
  EXPECT_EQ(AllSamples(), Samples("Fixture One"));

  EXPECT_EQ(StopInOrder(tracker, 120s), "");
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandLockTest, ::testing::Values(kKWin),
                         [](const auto& p) { return p.param.name; });

// Where no screen locker answers on the session bus (sway has none of its own), logind's
// LockedHint for the session says whether it is locked; here a stand-in logind on a private system
// bus.
using WaylandLogindLockTest = WaylandTrackingTest;

TEST_P(WaylandLogindLockTest, NothingIsRecordedWhileLogindSaysTheSessionIsLocked) {
  fs::create_directories(sandbox_.root() + "/system");
  auto bus = PrivateBus::Start(sandbox_.root() + "/system");
  ASSERT_TRUE(bus) << bus.error().message();
  const std::vector<std::string> env{"PATH=/usr/bin:/bin",
                                     "DBUS_SYSTEM_BUS_ADDRESS=" + (*bus)->address()};
  auto logind =
      Child::Spawn({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"}, env,
                   sandbox_.root() + "/logind.log");
  ASSERT_TRUE(logind) << logind.error().message();
  auto logind_call = [&](const std::string& path, const std::vector<std::string>& method) {
    std::vector<std::string> argv{"gdbus", "call", "--system", "-d", "org.freedesktop.login1",
                                  "-o",    path,   "-m"};
    argv.insert(argv.end(), method.begin(), method.end());
    return Capture(argv, env);
  };
  // The session the tracker asks about is logind's "auto" one: the caller's own.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return bool(logind_call("/org/freedesktop/login1", {"org.freedesktop.DBus.Mock.AddSession",
                                                            "auto", "seat0", "0", "root", "true"}));
      },
      120s))
      << ReadFile(sandbox_.root() + "/logind.log");
  const std::string session = "/org/freedesktop/login1/session/auto";
  sandbox_.env["DBUS_SYSTEM_BUS_ADDRESS"] = (*bus)->address();

  Prepare("UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds';");
  auto tracker_running = TrackTheFirstWindow();
  ASSERT_FALSE(HasFailure());
  Process& tracker = *tracker_running;

  // Locked: with input going on, a stretch of four seconds holds no new sample.
  ASSERT_TRUE(logind_call(session, {"org.freedesktop.login1.Session.SetLockedHint", "true"}));
  EXPECT_TRUE(QuietWhileInputGoesOn()) << "samples kept arriving while the session was locked\n"
                                       << tracker.err();

  // Unlocked: recording resumes.
  const std::int64_t locked = AllSamples();
  ASSERT_TRUE(logind_call(session, {"org.freedesktop.login1.Session.SetLockedHint", "false"}));
  EXPECT_TRUE(Eventually(
      [&] {
        session_->Input();
        return AllSamples() > locked;
      },
      120s))
      << tracker.err();

  EXPECT_EQ(StopInOrder(tracker, 120s), "");
}

INSTANTIATE_TEST_SUITE_P(Compositors, WaylandLogindLockTest, ::testing::Values(kSway),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace q9::testing

namespace q9::testing {
namespace {

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

// KWin shows the window list only to programs whose desktop entry asks for it. Without that entry
// the tracker cannot know the focused window: it says so once, records nothing, and the dashboard
// keeps answering.
TEST(WaylandWithoutFocusTest, KWinWithoutTheGrantIsSaidOnceAndTheDashboardWorks) {
  Sandbox sandbox;
  const std::string no_grants = sandbox.root() + "/no-grants";
  fs::create_directories(no_grants + "/applications");
  auto s = KWinSession::Start(no_grants);
  if (!s) GTEST_SKIP() << "kwin cannot start here: " << s.error().message();
  auto& session = **s;
  for (const auto& [k, v] : session.Env()) sandbox.env[k] = v;
  sandbox.env["HL_AUTH"] = "off";
  auto window = session.OpenWindow("fixture-one", "First window");
  ASSERT_TRUE(window) << window.error().message();

  Process tracker(sandbox, {});
  ASSERT_TRUE(tracker.WaitForLog("monitor active", 120s)) << tracker.err();
  const std::string said = "this desktop offers no way to know the focused window";
  const std::string failed = "err=\"wayland: the compositor offers no way to know";
  ASSERT_TRUE(tracker.WaitForLog(said, 120s)) << tracker.err();
  ASSERT_TRUE(tracker.WaitForLog(failed, 120s)) << tracker.err();
  EXPECT_NE(tracker.err().find("X-KDE-Wayland-Interfaces"), std::string::npos) << tracker.err();
  ASSERT_TRUE(Eventually(
      [&] {
        HttpResponse health = HttpRequest(sandbox.port(), "GET", "/api/health");
        return health.status == 200 &&
               health.body.find("\"monitor\":\"wayland-kde\"") != std::string::npos;
      },
      120s))
      << tracker.err();
  // Two more ticks (five seconds apart) fail the same way without saying it again.
  std::this_thread::sleep_for(11s);
  EXPECT_EQ(Count(tracker.err(), said), 1u) << tracker.err();
  EXPECT_EQ(Count(tracker.err(), failed), 1u) << tracker.err();
  EXPECT_EQ(QueryOne(sandbox.db_path(), "SELECT count(*) FROM samples"), "0");

  EXPECT_EQ(StopInOrder(tracker, 120s), "");
}

}  // namespace
}  // namespace q9::testing
