// The tracker's data over process lifetimes: killed outright while it writes samples, rolls up and
// refreshes its safety copy, every restart finds a sound database and never puts a partial copy in
// use; a damaged database is replaced by its safety copy at start, or stops the start without one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <random>
#include <thread>

#include "support/harness.h"

namespace q9::testing {
namespace {

std::string ScriptedTracker() { return Q9_SCRIPTED_TRACKER; }

TEST(CrashTest, KilledWhileWritingItRestartsOnASoundDatabase) {
  Sandbox sandbox;
  const std::string db = sandbox.db_path();
  const std::string copy = db + ".bak";
  {
    // A first, orderly run creates the database; then one sample a second, so every moment of the
    // kills below has writes in flight.
    Process first(sandbox, {}, ScriptedTracker());
    ASSERT_TRUE(first.WaitForLog("monitor active")) << first.err();
    first.Signal(SIGTERM);
    auto exit = first.Wait();
    ASSERT_TRUE(exit && exit->status == 0) << first.err();
    ASSERT_EQ(ExecSql(db, "UPDATE meta SET value = '1' WHERE key = 'sample_interval_seconds'"), "");
    // Some years of folded hours, so a safety copy takes long enough for kills to land in it.
    ASSERT_EQ(
        ExecSql(
            db,
            "INSERT INTO apps (name, created_at) VALUES ('Older', 1);"
            "WITH RECURSIVE h(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM h WHERE n < 200000) "
            "INSERT INTO hourly SELECT 1000000000 + n * 3600, (SELECT id FROM apps WHERE name = "
            "'Older'), 1800 FROM h"),
        "");
  }

  std::mt19937 random(7);
  bool killed_mid_copy = false;
  for (int round = 0; round < 8; ++round) {
    Process tracker(sandbox, {}, ScriptedTracker());
    ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
    EXPECT_EQ(tracker.err().find("damaged"), std::string::npos) << tracker.err();
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 1500));
    tracker.Signal(SIGKILL);
    auto exit = tracker.Wait();
    ASSERT_TRUE(exit);
    ASSERT_EQ(exit->signal, SIGKILL);
    if (FileExists(copy + ".partial")) killed_mid_copy = true;

    EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok") << "round " << round;
    if (FileExists(copy)) {
      EXPECT_EQ(QueryOne(copy, "PRAGMA integrity_check"), "ok") << "round " << round;
      EXPECT_NE(QueryOne(copy, "SELECT count(*) FROM apps"), "") << "round " << round;
    }
  }
  // Not a requirement of the tracker, only of this test's reach: say when no kill hit a copy.
  if (!killed_mid_copy) std::fprintf(stderr, "note: no kill landed during a safety copy\n");

  Process last(sandbox, {}, ScriptedTracker());
  ASSERT_TRUE(last.WaitForLog("monitor active")) << last.err();
  const std::string before = QueryOne(db, "SELECT count(*) FROM samples");
  EXPECT_TRUE(Eventually([&] {
    return std::stoll(QueryOne(db, "SELECT count(*) FROM samples")) > std::stoll(before);
  })) << "recording goes on after the kills";
  // The next refresh clears a partial copy left by a kill and replaces the copy whole.
  EXPECT_TRUE(Eventually([&] { return !FileExists(copy + ".partial") && FileExists(copy); }));
  last.Signal(SIGTERM);
  auto exit = last.Wait();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->status, 0) << exit->err;
  EXPECT_EQ(exit->err.find("damaged"), std::string::npos) << exit->err;
  EXPECT_EQ(exit->err.find("level=ERROR"), std::string::npos) << exit->err;
  EXPECT_EQ(QueryOne(db, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(copy, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryOne(db, "SELECT count(*) FROM hourly WHERE seconds = 1800"), "200000");
}

TEST(TrackingProcessTest, AnAddressReadFromTheBrowserIsASignOfWebLife) {
  // The dashboard's last web signal moves with every address read natively, and is written back
  // at the orderly stop.
  Sandbox sandbox;
  sandbox.env["Q9_SCRIPTED_URL"] = "https://Example.com/page";
  const std::string db = sandbox.db_path();
  const auto started = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  Process tracker(sandbox, {}, ScriptedTracker());
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  // Two samples: ticks run one after another, so the first one's address handling (the sign of
  // life, the browser mark) has finished once the second is stored.
  ASSERT_TRUE(Eventually(
      [&] {
        return std::stoll("0" + QueryOne(db,
                                         "SELECT count(*) FROM samples s JOIN apps a ON a.id = "
                                         "s.app_id WHERE a.name = 'Firefox'")) >= 2;
      },
      40s))
      << tracker.err();
  tracker.Signal(SIGTERM);
  auto exit = tracker.Wait();
  ASSERT_TRUE(exit && exit->status == 0) << tracker.err();
  const std::string seen = QueryOne(db, "SELECT value FROM meta WHERE key = 'extension_seen_at'");
  ASSERT_NE(seen, "") << exit->err;
  EXPECT_GE(std::stoll(seen), started);
  EXPECT_EQ(QueryOne(db, "SELECT is_browser FROM apps WHERE name = 'Firefox'"), "1");
}

TEST(TrackingProcessTest, ABrowserVisitIsRecordedUnderTheRuleForItsSite) {
  Sandbox sandbox;
  const std::string db = sandbox.db_path();
  {
    // A first run makes the database; the rule is listed before the browser visit starts.
    Process first(sandbox, {}, ScriptedTracker());
    ASSERT_TRUE(first.WaitForLog("monitor active")) << first.err();
    first.Signal(SIGTERM);
    auto exit = first.Wait();
    ASSERT_TRUE(exit && exit->status == 0) << first.err();
    ASSERT_EQ(ExecSql(db, "INSERT INTO websites (host, created_at) VALUES ('example.org', 1)"), "");
  }
  sandbox.env["Q9_SCRIPTED_URL"] = "https://docs.example.org/a";
  Process tracker(sandbox, {}, ScriptedTracker());
  ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
  const std::string visits =
      "SELECT count(*) FROM website_samples ws JOIN websites w ON w.id = ws.website_id "
      "JOIN apps a ON a.id = ws.app_id WHERE w.host = 'example.org' AND a.name = 'Firefox'";
  ASSERT_TRUE(Eventually([&] { return std::stoll("0" + QueryOne(db, visits)) >= 1; }, 40s))
      << tracker.err();
  // Every website sample stands on an application sample of the same browser and instant.
  EXPECT_EQ(QueryOne(db,
                     "SELECT count(*) FROM website_samples ws WHERE NOT EXISTS (SELECT 1 FROM "
                     "samples s WHERE s.ts = ws.ts AND s.app_id = ws.app_id)"),
            "0");
  tracker.Signal(SIGTERM);
  auto exit = tracker.Wait();
  ASSERT_TRUE(exit && exit->status == 0) << tracker.err();
  EXPECT_EQ(exit->err.find("record website sample failed"), std::string::npos) << exit->err;
}

TEST(RecoveryProcessTest, ADamagedDatabaseGoesBackToItsCopyOrStopsTheStart) {
  Sandbox sandbox;
  const std::string db = sandbox.db_path();
  const std::string copy = db + ".bak";
  {
    Process tracker(sandbox, {}, ScriptedTracker());
    ASSERT_TRUE(tracker.WaitForLog("monitor active")) << tracker.err();
    ASSERT_TRUE(Eventually([&] { return FileExists(copy); })) << tracker.err();
    tracker.Signal(SIGTERM);
    ASSERT_TRUE(tracker.Wait());
  }
  std::mt19937 random(11);
  std::string garbage(16384, '\0');
  for (char& c : garbage) c = static_cast<char>(random());
  WriteFile(db, garbage);

  {
    Process tracker(sandbox, {});
    ASSERT_TRUE(tracker.WaitForLog("store opened")) << tracker.err();
    const std::string err = tracker.err();
    EXPECT_NE(err.find("level=WARN msg=\"the database was damaged; went back to its safety copy\" "
                       "copy=" +
                       copy + " damaged_kept_as=" + db + ".damaged"),
              std::string::npos)
        << err;
    EXPECT_TRUE(tracker.WaitForLog(
        "msg=\"the dashboard says the safety copy was used, until the notice is hidden\" "
        "recovered_at="))
        << tracker.err();
    EXPECT_EQ(ReadFile(db + ".damaged"), garbage);
    EXPECT_NE(QueryOne(db, "SELECT value FROM meta WHERE key = 'database_recovered_at'"), "");
    tracker.Signal(SIGTERM);
    auto exit = tracker.Wait();
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->status, 0) << exit->err;
  }

  // Without a copy to go back to, the damaged file stays as it is and the start fails.
  ::unlink(copy.c_str());
  WriteFile(db, garbage);
  Exit exit = RunQ9(sandbox, {});
  EXPECT_EQ(exit.status, 1) << exit.err;
  EXPECT_NE(exit.err.find("msg=\"database check before opening\" err=\"the database is damaged and "
                          "there is no safety copy: "),
            std::string::npos)
      << exit.err;
  EXPECT_NE(exit.err.find("open store: "), std::string::npos) << exit.err;
  EXPECT_EQ(ReadFile(db), garbage);
}

}  // namespace
}  // namespace q9::testing
