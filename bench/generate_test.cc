/*
 * Tests the generator end to end. Each test makes its own temporary directory, generates databases
 * there with a fixed now, and reads them back through the store or through raw SQL. One test
 * checks repeatability and how totals split between folded rows and raw samples. Another loads
 * generated rows into a database at schema version 2 and checks that the upgrade at open keeps
 * every row along with a backup, and the last checks that an existing file is refused.
 */
#include "generate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::bench {
namespace {

namespace fs = std::filesystem;

class GenerateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-generate-XXXXXX";
    // mkdtemp replaces the X characters in place and creates a fresh directory; TearDown removes
    // it together with everything generated in it.
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Returns the first column of the first row. A failed query or an empty result is reported as a
  // test failure.
  std::int64_t Int(store::Store& st, const char* sql) {
    auto conn = st.conn(ctx_);
    auto stmt = (*conn)->Query(sql);
    EXPECT_TRUE(stmt && *stmt->Step()) << sql;
    return stmt->Int64(0);
  }

  Context ctx_;
  std::string dir_;
};

// kNow sits 2834 seconds into its hour, so the raw range covers the previous full hour and part of
// the current one.
constexpr std::int64_t kNow = 1735039600 + 1234;

TEST_F(GenerateTest, SameSeedSameRowsAndTheStoreReadsThem) {
  // 0.1 years keeps the run short: 876 folded hours.
  GenerateOptions opts{.years = 0.1, .seed = 7, .now = kNow};
  auto a = Generate(ctx_, dir_ + "/a.db", opts);
  auto b = Generate(ctx_, dir_ + "/b.db", opts);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->hourly_rows, b->hourly_rows);
  EXPECT_EQ(a->samples, b->samples);
  EXPECT_GT(a->apps, 200);
  EXPECT_GT(a->website_hourly_rows, 0);
  EXPECT_GT(a->samples, 0);

  auto st = store::Store::Open(ctx_, dir_ + "/a.db", {});
  ASSERT_TRUE(st);
  store::Store& s = **st;
  // No hour holds more than an hour, and only the last two hours are raw.
  EXPECT_EQ(Int(s,
                "SELECT COUNT(*) FROM (SELECT hour_start, SUM(seconds) AS t FROM (SELECT "
                "hour_start, seconds FROM hourly UNION ALL SELECT hour_start, seconds FROM "
                "website_hourly) GROUP BY hour_start HAVING t > 3600)"),
            0);
  // The same rounding that Generate uses: the hour of kNow, minus one hour.
  const std::int64_t cutoff = kNow / 3600 * 3600 - 3600;
  EXPECT_GE(Int(s, "SELECT MIN(ts) FROM samples"), cutoff);
  EXPECT_LT(Int(s, "SELECT MAX(hour_start) FROM hourly"), cutoff);

  // Whole-range totals add up: every second of the tables is in some application's focus, except
  // the time on ignored websites, which leaves its browser's row like every other total.
  auto apps = s.SummaryByApp(ctx_, FromUnix(0), FromUnix(kNow + 1));
  ASSERT_TRUE(apps);
  std::int64_t shown = 0;
  for (const auto& row : *apps) shown += row.Seconds;
  // Each sample row counts 5 seconds, the default interval in GenerateOptions. This first part
  // sums the time of ignored applications across all three tables.
  std::int64_t ignored = Int(s, R"(SELECT COALESCE(SUM(t), 0) FROM (
      SELECT app_id, seconds AS t FROM hourly UNION ALL SELECT app_id, seconds FROM website_hourly
      UNION ALL SELECT app_id, 5 FROM samples) JOIN apps a ON a.id = app_id
      WHERE a.category = 'ignore')");
  // Adds the time that non-ignored applications spent on ignored websites.
  ignored += Int(s, R"(SELECT COALESCE(SUM(t), 0) FROM (
      SELECT app_id, website_id, seconds AS t FROM website_hourly
      UNION ALL SELECT app_id, website_id, 5 FROM website_samples)
      JOIN apps a ON a.id = app_id JOIN websites w ON w.id = website_id
      WHERE a.category != 'ignore' AND w.category = 'ignore')");
  std::int64_t all = Int(s,
                         "SELECT (SELECT SUM(seconds) FROM hourly) + (SELECT SUM(seconds) FROM "
                         "website_hourly) + 5 * (SELECT COUNT(*) FROM samples)");
  EXPECT_EQ(shown + ignored, all);
  // Nothing is due for folding yet.
  EXPECT_EQ(*s.RollupOnce(ctx_, FromUnix(kNow)), 0);
}

// The schema upgrade at open over three years of generated activity: the same rows laid out as the
// build before the current schema left them (version 2 with its covering indexes) come through
// the upgrade whole, and the copy taken before it holds them as they were.
TEST_F(GenerateTest, ThreeYearsUpgradeFromTheEarlierSchemaKeepingEveryRow) {
  const std::string current = dir_ + "/current.db", earlier = dir_ + "/earlier.db";
  ASSERT_TRUE(Generate(ctx_, current, {.years = 3, .seed = 3, .now = kNow}));
  const char* const kTables[] = {"apps",       "samples",  "hourly",          "meta",
                                 "tag_colors", "websites", "website_samples", "website_hourly",
                                 "goals"};
  {
    auto conn = store::Conn::Open(earlier);
    ASSERT_TRUE(conn);
    // Creates the tables as they were at schema version 2 in an empty file, adds the two covering
    // indexes, and then copies every table's rows from the generated database in one transaction.
    ASSERT_TRUE(store::Store::migrateWith(**conn, store::Store::DefaultMigrations(), 2));
    std::string copy =
        "CREATE INDEX idx_hourly_covering ON hourly(hour_start, app_id, seconds);"
        "CREATE INDEX idx_website_hourly_covering "
        "ON website_hourly(hour_start, website_id, app_id, seconds);"
        "ATTACH '" +
        current + "' AS g; BEGIN;";
    for (const char* t : kTables) copy += fmt::format("INSERT INTO {0} SELECT * FROM g.{0};", t);
    copy += "COMMIT; DETACH g;";
    auto st = (*conn)->ExecScript(copy);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Opening runs the upgrade. The store is dropped right away so the file can be inspected through
  // a plain connection.
  auto opened = store::Store::OpenRecovering(ctx_, earlier, {});
  ASSERT_TRUE(opened.store) << opened.store.error().message();
  opened.store->reset();

  auto conn = store::Conn::Open(earlier);
  ASSERT_TRUE(conn);
  auto one = [&](const std::string& sql) {
    auto stmt = (*conn)->Query(sql);
    EXPECT_TRUE(stmt && *stmt->Step()) << sql;
    return stmt ? stmt->Int64(0) : -1;
  };
  EXPECT_EQ(one("PRAGMA user_version"), store::kSchemaVersion);
  ASSERT_TRUE(
      (*conn)->ExecScript("ATTACH '" + current + "' AS g; ATTACH '" + earlier + ".bak' AS before"));
  EXPECT_EQ(one("PRAGMA before.user_version"), 2);
  for (const char* t : kTables) {
    EXPECT_GT(one(fmt::format("SELECT count(*) FROM {}", t)), 0) << t;
    for (const char* other : {"g", "before"}) {
      // Runs EXCEPT in both directions; a sum of 0 means the two tables hold the same distinct
      // rows.
      EXPECT_EQ(one(fmt::format("SELECT (SELECT count(*) FROM (SELECT * FROM main.{0} EXCEPT "
                                "SELECT * FROM {1}.{0})) + (SELECT count(*) FROM (SELECT * FROM "
                                "{1}.{0} EXCEPT SELECT * FROM main.{0}))",
                                t, other)),
                0)
          << t << " against " << other;
    }
  }
  // sample_hours must list, for each hour that has samples, exactly that hour's sample count, and
  // no other hours.
  EXPECT_EQ(one("SELECT count(*) FROM (SELECT hour_start, samples FROM sample_hours EXCEPT "
                "SELECT ts - ts % 3600, count(*) FROM samples GROUP BY 1)"),
            0);
  EXPECT_EQ(one("SELECT count(*) FROM sample_hours"),
            one("SELECT count(DISTINCT ts - ts % 3600) FROM samples"));
}

TEST_F(GenerateTest, NeverOverwrites) {
  ASSERT_TRUE(Generate(ctx_, dir_ + "/a.db", {.years = 0.01, .now = kNow}));
  // The second call must fail at the exists check, and its message must say so.
  auto again = Generate(ctx_, dir_ + "/a.db", {.years = 0.01, .now = kNow});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("exists"), std::string::npos);
}

}  // namespace
}  // namespace q9::bench
