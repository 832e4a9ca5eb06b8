// The executable seen from outside: the command table, the tracker's start and stop, its files and
// its database, and what a second start does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/harness.h"

namespace q9::testing {
namespace {

// The exact text every help request must print on standard output; it is compared whole, so any
// change to the usage text has to be copied here character for character.
const char* kUsage =
    "usage: q9           run the tracker\n"
    "       q9 --open    run the tracker and open the dashboard (what the app menu does)\n"
    "       q9 --login   run the tracker quietly (what a start at login does)\n"
    "       q9 open      open the dashboard in your browser (--print: show the link instead)\n"
    "       q9 status    what Q9 records now and today's total (--json, --waybar, --follow)\n"
    "       q9 pause     stop recording for a while (15m, 1h, 90s, tomorrow, forever)\n"
    "       q9 resume    record again\n"
    "       q9 forget    remove what was recorded lately (5m, 15m, 1h, …)\n"
    "       q9 report    totals of a day, week, month or year (--by, --date, --format)\n";

// The not-running message that open must print after its "q9 open: " prefix, both with no files at
// all and with files naming a port that does not answer.
const char* kNotRunning = "Q9 doesn't seem to be running (start it first)";

// Each row gives the arguments and the exact status, stdout and stderr. Help in any spelling exits
// 0, even after --login. An unknown top-level word exits 2 with a hint. A bad option under open,
// or no tracker, exits 1. The last row shows that a repeated -p is accepted and that a leading
// --open gives way to the open command.
TEST(CommandLineTest, CommandTable) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"-h"}, 0, kUsage, ""},
      {{"help"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"--login", "--help"}, 0, kUsage, ""},
      {{"--version"}, 2, "", "q9: unknown command \"--version\" (try: q9 open)\n"},
      {{"run", "x"}, 2, "", "q9: unknown command \"run\" (try: q9 open)\n"},
      {{"open", "--verbose"}, 1, "", "q9 open: unknown option \"--verbose\"\n"},
      {{"open", "--open"}, 1, "", "q9 open: unknown option \"--open\"\n"},
      {{"--open", "open", "-p", "-p"}, 1, "", std::string("q9 open: ") + kNotRunning + "\n"},
  };
  for (const Case& c : cases) {
    // A fresh Sandbox per row, so no row sees the data directory or files left by another.
    Sandbox sandbox;
    Exit e = RunQ9(sandbox, c.args);
    // The argument list goes into every failure message, since all rows share the same assertions.
    std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(e.status, c.status) << name << e.err;
    EXPECT_EQ(e.out, c.out) << name;
    EXPECT_EQ(e.err, c.err) << name;
  }
}

// Only the port and token files exist, naming a port from FreePort on which nothing is started.
// open --print must still report not running with status 1, not print a link.
TEST(CommandLineTest, OpenWithStalePortFileReportsNotRunning) {
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data_dir());
  WriteFile(sandbox.data_dir() + "/port", std::to_string(FreePort()) + "\n");
  WriteFile(sandbox.data_dir() + "/token", std::string(64, 'a') + "\n");
  Exit e = RunQ9(sandbox, {"open", "--print"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, std::string("q9 open: ") + kNotRunning + "\n");
}

TEST(CommandLineTest, OpenWhileLockHeldButPortUnanswered) {
  // The lock says a tracker runs, the port file names a port nobody answers on.
  Sandbox sandbox;
  std::filesystem::create_directories(sandbox.data_dir());
  // The test itself takes the exclusive lock on q9.lock, so the lock check sees a tracker while
  // nothing serves the port. LOCK_NB makes the call fail at once instead of waiting if the lock
  // were taken.
  int fd = ::open((sandbox.data_dir() + "/q9.lock").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  WriteFile(sandbox.data_dir() + "/port", std::to_string(FreePort()));
  WriteFile(sandbox.data_dir() + "/token", std::string(64, 'b'));
  Exit e = RunQ9(sandbox, {"open", "-p"});
  EXPECT_EQ(e.err, std::string("q9 open: ") + kNotRunning + "\n");
  // An unparsable port file gives a different error. Only its "read port file" prefix is checked
  // below, since the rest of the message is not fixed.
  WriteFile(sandbox.data_dir() + "/port", "not a number");
  e = RunQ9(sandbox, {"open", "-p"});
  EXPECT_EQ(e.status, 1);
  // rfind from position 0 only matches at the start, so comparing with 0 is a starts-with test.
  EXPECT_EQ(e.err.rfind("q9 open: read port file: ", 0), 0u) << e.err;
  ::close(fd);
}

// Each test gets its own Sandbox, built before the test body and destroyed after it.
class TrackerTest : public ::testing::Test {
 protected:
  Sandbox sandbox_;
};

TEST_F(TrackerTest, StartsHoldsLockSeedsDatabaseAndStopsOnSigterm) {
  Process tracker(sandbox_, {});
  // The store-opened log line marks the point after which the lock, its file and the database can
  // be checked.
  ASSERT_TRUE(tracker.WaitForLog("msg=\"store opened\"")) << tracker.err();
  std::string err = tracker.err();
  EXPECT_NE(err.find("level=INFO msg=starting version=v1.3.2"), std::string::npos) << err;
  EXPECT_NE(err.find("msg=\"instance lock acquired\" path=" + sandbox_.data_dir() + "/q9.lock"),
            std::string::npos)
      << err;

  // The lock file holds the tracker's own pid and a newline.
  EXPECT_EQ(ReadFile(sandbox_.data_dir() + "/q9.lock"), std::to_string(tracker.pid()) + "\n");
  const std::string db = sandbox_.db_path();
  // The count must be 9, one for each named table, so a missing or renamed table lowers it.
  EXPECT_EQ(QueryOne(db, "PRAGMA user_version"), "3");
  EXPECT_EQ(QueryOne(db,
                     "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                     "('apps','samples','hourly','meta','tag_colors','websites',"
                     "'website_samples','website_hourly','goals')"),
            "9");
  // The defaults are seeded a moment after the store is opened.
  const std::string seeded =
      "active_threshold_seconds=120,http_addr=127.0.0.1:3737,idle_threshold_seconds=60,"
      "sample_interval_seconds=5";
  // Joins the four seeded keys as key=value pairs, sorted by key, so the text equals seeded only
  // when all four exist with their default values.
  auto settings = [&] {
    return QueryOne(db,
                    "SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM meta "
                    "WHERE key IN ('sample_interval_seconds','idle_threshold_seconds',"
                    "'active_threshold_seconds','http_addr') ORDER BY key)");
  };
  // Polled with Eventually because the defaults are written after the store-opened line the test
  // waited for.
  EXPECT_TRUE(Eventually([&] { return settings() == seeded; })) << settings();

  // A second start at login leaves the first be.
  Exit second = RunQ9(sandbox_, {"--login"});
  // The second start, at login, exits 0 with an INFO line, and the first tracker keeps running.
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("level=INFO msg=\"Q9 is already running; this start at login leaves "
                            "it be\""),
            std::string::npos)
      << second.err;
  EXPECT_TRUE(tracker.Running());

  tracker.Signal(SIGTERM);
  // Wait takes a timeout and gives back an empty result if the process has not exited by then; the
  // ASSERT turns that into a failure.
  auto e = tracker.Wait(20s);
  ASSERT_TRUE(e) << "the tracker did not stop";
  EXPECT_EQ(e->status, 0) << e->err;
  EXPECT_NE(e->err.find("msg=\"shutting down\""), std::string::npos);
  // An orderly stop removes the port file, so a later open cannot reach a dead port through it.
  EXPECT_FALSE(FileExists(sandbox_.data_dir() + "/port"));
  // The lock is free again.
  int fd = ::open((sandbox_.data_dir() + "/q9.lock").c_str(), O_RDWR);
  // A non-blocking exclusive flock that succeeds shows the exited tracker no longer holds the
  // lock.
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST_F(TrackerTest, SigintStopsWithZeroAndJsonLogs) {
  // JSON log format with an unknown level: the start must warn and go on at INFO instead of
  // failing.
  sandbox_.env["HL_LOG_FORMAT"] = "JSON";
  sandbox_.env["HL_LOG_LEVEL"] = "verbose";
  Process tracker(sandbox_, {});
  ASSERT_TRUE(tracker.WaitForLog("\"msg\":\"store opened\"")) << tracker.err();
  tracker.Signal(SIGINT);
  tracker.Signal(SIGINT);  // a second one is ignored, the stop stays orderly
  auto e = tracker.Wait(20s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status, 0) << e->err;
  EXPECT_NE(e->err.find("\"level\":\"WARN\",\"msg\":\"unknown HL_LOG_LEVEL, defaulting to INFO\","
                        "\"value\":\"verbose\"}"),
            std::string::npos)
      << e->err;
  // Every line is one JSON object.
  std::istringstream lines(e->err);
  // Every stderr line, the warning included, must start and end with a brace.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
  }
}

// The first run creates the database and its default settings. The second start reads the listen
// address back from the meta table.
TEST_F(TrackerTest, SettingsDoNotOverrideExistingValuesAndBadAddressFails) {
  {
    Process tracker(sandbox_, {});
    ASSERT_TRUE(tracker.WaitForLog("msg=\"store opened\"")) << tracker.err();
    tracker.Signal(SIGTERM);
    ASSERT_TRUE(tracker.Wait());
  }
  // A malformed listen address from the settings ends the start with a clear error.
  sandbox_.unset.push_back("HL_HTTP_ADDR");
  sandbox_.env.erase("HL_HTTP_ADDR");
  ASSERT_EQ(
      ExecSql(sandbox_.db_path(), "UPDATE meta SET value = 'nonsense' WHERE key = 'http_addr'"),
      "");
  Exit e = RunQ9(sandbox_, {});
  EXPECT_EQ(e.status, 1);
  // The expected text carries backslash-escaped quotes around the bad value, as it appears inside
  // the quoted log field.
  EXPECT_NE(e.err.find("run: invalid http addr \\\"nonsense\\\": "), std::string::npos) << e.err;
  // After the failed start the stored value is unchanged, so existing settings are not replaced by
  // defaults.
  EXPECT_EQ(QueryOne(sandbox_.db_path(), "SELECT value FROM meta WHERE key = 'http_addr'"),
            "nonsense");
}

// Which starts open the dashboard: the first one ever, one from the app menu, and a second plain
// start (which opens the running tracker's dashboard and ends); never one at login.
TEST_F(TrackerTest, StartsThatOpenTheDashboard) {
  const std::string base = "http://localhost:" + std::to_string(sandbox_.port());
  auto opened = [&] { return sandbox_.opened_links(); };
  // opened_links holds one line per opened link, so counting newlines counts the openings.
  auto count = [&] {
    std::string links = opened();
    return std::count(links.begin(), links.end(), '\n');
  };
  // Starts a tracker and waits until it serves, then runs the callback while it is running. It
  // then stops the tracker with SIGTERM and requires exit 0. An ASSERT inside ends only this
  // lambda, not the whole test.
  auto run_until_listening = [&](const std::vector<std::string>& args, auto&& while_running) {
    Process tracker(sandbox_, args);
    ASSERT_TRUE(tracker.WaitForLog("msg=listening")) << tracker.err();
    while_running(tracker);
    tracker.Signal(SIGTERM);
    auto e = tracker.Wait();
    ASSERT_TRUE(e && e->status == 0) << tracker.err();
  };

  // First start: opened once the server serves, then remembered.
  run_until_listening({}, [&](Process& tracker) {
    ASSERT_TRUE(Eventually([&] { return count() == 1; })) << tracker.err();
    // The first opening is a sign-in link on the tracker's port, under /auth?code=.
    EXPECT_EQ(opened().rfind(base + "/auth?code=", 0), 0u) << opened();
    // The first opening is remembered as first_launch_done = 1 in meta, written some time later,
    // hence Eventually.
    ASSERT_TRUE(Eventually([&] {
      return QueryOne(sandbox_.db_path(),
                      "SELECT value FROM meta WHERE key = "
                      "'first_launch_done'") == "1";
    }));
    // A second plain start opens this tracker's dashboard, signed in, and ends with 0.
    Exit second = RunQ9(sandbox_, {});
    // Run while the first tracker serves, the plain start exits 0 after opening a second link and
    // printing its message on stdout.
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(count(), 2) << opened();
    EXPECT_NE(second.out.find("Opening the Q9 dashboard in your browser\u2026\n"),
              std::string::npos)
        << second.out;
  });

  // Later plain and login starts open nothing, even with --open after --login.
  run_until_listening({}, [&](Process&) {});
  run_until_listening({"--login", "--open"}, [&](Process&) {});
  // Still two openings after a plain start and a --login --open start: with --login present,
  // --open opens nothing.
  EXPECT_EQ(count(), 2) << opened();

  // A start from the app menu opens it again.
  run_until_listening({"--open"}, [&](Process& tracker) {
    // --open alone counts as a start from the app menu, makes the third opening and is logged as
    // such.
    EXPECT_TRUE(Eventually([&] { return count() == 3; })) << tracker.err();
    EXPECT_NE(tracker.err().find("msg=\"started from the app menu — opening dashboard\""),
              std::string::npos);
  });
}

TEST_F(TrackerTest, UnusableDataDirectoryIsFatal) {
  WriteFile(sandbox_.root() + "/file", "x");
  // XDG_DATA_HOME names a regular file, so no data directory can be made beneath it. The start
  // must fail with status 1 and a config error.
  sandbox_.env["XDG_DATA_HOME"] = sandbox_.root() + "/file";
  Exit e = RunQ9(sandbox_, {});
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.err.find("config: data dir: "), std::string::npos) << e.err;
}

}  // namespace
}  // namespace q9::testing
