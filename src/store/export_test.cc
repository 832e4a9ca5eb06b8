/*
 * Exercises export and import of the whole database through ExportData: exporting an empty or
 * hand-filled database, reimporting into the same store, and rebuilding a generated year in an
 * empty store, then comparing every report. ExportTest opens further stores in the fixture's
 * directory and builds small documents from OneApp. ImportRowByRow restates the import's row rules
 * as one SQL statement per row. A randomized test holds the in-memory import against it on two
 * stores seeded alike. The last tests check that limits are refused before any write, that a
 * failing insert leaves nothing behind, and what InspectBackup reports.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>

#include "generate.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

// A whole UTC hour an hour or more in the past, so imports take it.
const std::int64_t kNowHour = SystemClock::Get().NowUnix() / 3600 * 3600;
// Forty-eight hours before the current hour's start. The tests place rows from a few hours before
// it to about eight hours after it, so every hour they use is whole and lies in the past.
const std::int64_t kHour = kNowHour - 48 * 3600;

// The rows as texts in a fixed order.
template <typename Row, typename Key>
std::vector<std::string> Sorted(const std::vector<Row>& rows, Key key) {
  // Maps each row to text with key and sorts the texts, so two lists compare equal whatever order
  // their rows came in. Duplicates are kept, so counts still matter.
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(key(r));
  std::sort(out.begin(), out.end());
  return out;
}

class ExportTest : public StoreFixture {
 protected:
  // A path beside the fixture's own database, for a second store or a generated source.
  std::string OtherPath(const std::string& name) { return dir_ + "/" + name; }
  // Opens a store at path with the given options and hands back ownership. EXPECT_TRUE records a
  // failed open together with its message.
  std::unique_ptr<Store> OpenAt(const std::string& path, Options opts = {}) {
    auto store = Store::Open(ctx_, path, opts);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // A document with one application and nothing else, to add rows to.
  static ExportData OneApp(const std::string& name = "Editor") {
    ExportData d;
    d.SchemaVersion = 1;
    // Export number 7, so the test rows refer to this application as 7.
    d.Apps.push_back({7, name, "productive", "work", "", "", false, 1'600'000'000});
    return d;
  }
  // The table name is pasted into the SQL, so only known table names belong here.
  std::int64_t Count(Store& store, const std::string& table) {
    return QueryInt(store, "SELECT count(*) FROM " + table);
  }
};

// Only SchemaVersion and ExportedAt differ from a default ExportData. Every list comes back empty,
// and ExportedAt lies within five seconds of now.
TEST_F(ExportTest, AnEmptyDatabaseExportsEmptyListsAndSections) {
  auto store = OpenStore();
  auto data = store->Export(ctx_);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(data->SchemaVersion, 1);
  EXPECT_NEAR(data->ExportedAt, SystemClock::Get().NowUnix(), 5);
  // Copying ExportedAt makes the whole-struct comparison check the lists alone.
  ExportData empty;
  empty.SchemaVersion = 1;
  empty.ExportedAt = data->ExportedAt;
  EXPECT_EQ(*data, empty);
}

TEST_F(ExportTest, ExportNumbersReplaceDatabaseIds) {
  auto store = OpenStore();
  // Database ids 40, 41 and 90 are far from any export number, so an id that leaked into the
  // document would show.
  Exec(*store, fmt::format(R"(
    INSERT INTO apps (id, name, category, tag, is_browser, created_at) VALUES
      (40, 'Zed', 'productive', 'code', 0, 10), (41, 'Browser', 'neutral', '', 1, 11);
    INSERT INTO websites (id, host, category, created_at) VALUES (90, 'example.com', 'personal', 12);
    INSERT INTO hourly VALUES ({0}, 40, 100), ({0}, 41, 200);
    INSERT INTO samples VALUES ({1}, 41);
    INSERT INTO website_hourly VALUES ({0}, 90, 41, 150);
    INSERT INTO website_samples VALUES ({1}, 90, 41);
    INSERT INTO tag_colors VALUES ('code', '#abc');
    INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at, position)
      VALUES ('app', 'Zed', 'daily', 'at_least', 3600, 1, 13, 2),
             ('total', '', 'weekly', 'at_most', 7200, 0, 14, 1);
  )",
                           kHour, kHour + 3605));
  auto data = store->Export(ctx_);
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->Apps.size(), 2u);
  // Browser gets export number 0 and Zed gets 1, the reverse of their database ids. The numbers
  // therefore follow the export's own order rather than the ids.
  EXPECT_EQ(data->Apps[0], (ExportApp{0, "Browser", "neutral", "", "", "", true, 11}));
  EXPECT_EQ(data->Apps[1].Name, "Zed");
  EXPECT_EQ(data->Apps[1].ID, 1);
  ASSERT_EQ(data->Websites.size(), 1u);
  EXPECT_EQ(data->Websites[0].ID, 0);
  // Zed's row comes first, as inserted, but it refers to Zed by export number 1.
  EXPECT_EQ(data->Hourly, (std::vector<ExportHourlyRow>{{kHour, 1, 100}, {kHour, 0, 200}}));
  // kHour + 3605 is five seconds into the next hour. The sample is still raw and keeps its exact
  // timestamp.
  EXPECT_EQ(data->Samples, (std::vector<ExportSampleRow>{{kHour + 3605, 0}}));
  EXPECT_EQ(data->WebsiteHourly, (std::vector<ExportWebsiteHourlyRow>{{kHour, 0, 0, 150}}));
  EXPECT_EQ(data->WebsiteSamples, (std::vector<ExportWebsiteSampleRow>{{kHour + 3605, 0, 0}}));
  EXPECT_EQ(data->TagColors, (std::vector<ExportTagColor>{{"code", "#abc"}}));
  ASSERT_EQ(data->Goals.size(), 2u);
  // 'total' has position 1 and the app goal has position 2, so 'total' comes first even though it
  // was inserted second.
  EXPECT_EQ(data->Goals[0].Kind, "total");  // by position
  EXPECT_FALSE(data->Goals[0].Enabled);
  EXPECT_EQ(data->Goals[1].TargetKey, "Zed");
}

TEST_F(ExportTest, ReimportingIntoTheSameDatabaseAddsNothing) {
  auto source = OtherPath("year.db");
  auto gen =
      bench::Generate(ctx_, source, {.years = 0.1, .seed = 3, .now = SystemClock::Get().NowUnix()});
  ASSERT_TRUE(gen) << gen.error().message();
  auto store = OpenAt(source);
  // These rows exist only in this database, so the reimport also has to recognise existing tag
  // colours and goals as duplicates.
  Exec(*store, R"(
    INSERT INTO tag_colors VALUES ('only here', '#123456');
    INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at)
      VALUES ('tag', 'only here', 'weekly', 'at_most', 3600, 1, 5);
  )");
  auto data = store->Export(ctx_);
  ASSERT_TRUE(data) << data.error().message();
  // Both raw sections must be non-empty, or the reimport would not test duplicate samples at all.
  ASSERT_FALSE(data->Samples.empty());
  ASSERT_FALSE(data->WebsiteSamples.empty());
  auto result = store->Import(ctx_, *data);
  ASSERT_TRUE(result) << result.error().message();
  // Every counter is zero, because each row of the export is already present.
  EXPECT_EQ(*result, ImportResult{});
}

TEST_F(ExportTest, ImportIntoAnEmptyDatabaseReproducesEveryReportOfAGeneratedYear) {
  const std::int64_t now = SystemClock::Get().NowUnix();
  auto source_path = OtherPath("year.db");
  auto gen = bench::Generate(ctx_, source_path, {.years = 1, .seed = 11, .now = now});
  ASSERT_TRUE(gen) << gen.error().message();
  auto source = OpenAt(source_path);
  auto data = source->Export(ctx_);
  ASSERT_TRUE(data) << data.error().message();

  auto target = OpenStore();
  auto result = target->Import(ctx_, *data);
  ASSERT_TRUE(result) << result.error().message();
  // The counts equal the generator's own totals, so nothing of a generated year is skipped when
  // imported into an empty store.
  EXPECT_EQ(result->AppsAdded, gen->apps);
  EXPECT_EQ(result->WebsitesAdded, gen->websites);
  EXPECT_EQ(result->HourlyAdded, gen->hourly_rows);
  EXPECT_EQ(result->WebsiteHourlyAdded, gen->website_hourly_rows);
  EXPECT_EQ(result->SamplesAdded, gen->samples);
  EXPECT_EQ(result->WebsiteSamplesAdded, gen->website_samples);

  // The range runs from the epoch to two hours ahead, which covers every generated row, raw
  // samples included.
  const WallTime from = FromUnix(0), to = FromUnix(now + 7200);
  // Reports order equal totals as they come, so compare them in a fixed order.
  auto apps = [&](Store& s) {
    return Sorted(*s.SummaryByApp(ctx_, from, to), [](const AppSummary& r) {
      return fmt::format("{}|{}|{}|{}|{}", r.App, r.Category, r.Tag, r.Color, r.Seconds);
    });
  };
  EXPECT_EQ(apps(*target), apps(*source));
  auto sites = [&](Store& s) {
    return Sorted(*s.SummaryByWebsite(ctx_, from, to), [](const WebsiteSummary& r) {
      return fmt::format("{}|{}|{}|{}|{}", r.Host, r.Category, r.Tag, r.Color, r.Seconds);
    });
  };
  EXPECT_EQ(sites(*target), sites(*source));
  auto tags = [&](Store& s) {
    return Sorted(*s.SummaryByTag(ctx_, from, to),
                  [](const TagSummary& r) { return fmt::format("{}|{}", r.Tag, r.Seconds); });
  };
  EXPECT_EQ(tags(*target), tags(*source));
  // Category and bucket reports are compared as returned, without sorting.
  EXPECT_EQ(*target->SummaryByCategoryRange(ctx_, from, to),
            *source->SummaryByCategoryRange(ctx_, from, to));
  for (BucketKind kind :
       {BucketKind::Hour, BucketKind::DayOfWeek, BucketKind::DayOfMonth, BucketKind::Month}) {
    EXPECT_EQ(*target->SummaryByBucket(ctx_, from, to, kind),
              *source->SummaryByBucket(ctx_, from, to, kind));
    auto by_site = [&](Store& s) {
      return Sorted(*s.SummaryByBucketAndWebsite(ctx_, from, to, kind),
                    [](const BucketWebsiteSummary& r) {
                      return fmt::format("{}|{}|{}", r.Bucket, r.Host, r.Seconds);
                    });
    };
    EXPECT_EQ(by_site(*target), by_site(*source));
  }
  // And the imported database exports the same catalogue and samples.
  auto again = target->Export(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Apps, data->Apps);
  EXPECT_EQ(again->Samples, data->Samples);
  EXPECT_EQ(again->Hourly.size(), data->Hourly.size());
}

TEST_F(ExportTest, RowsThatDoNotFitAreSkipped) {
  // The tests below assume this default store records one raw sample per 5 seconds.
  auto store = OpenStore();  // 5-second samples
  Exec(*store,
       "INSERT INTO apps (name, category, tag, title, color, created_at) VALUES "
       "('Editor', 'personal', 'mine', 'My editor', '#fff', 1)");
  const std::int64_t now = SystemClock::Get().NowUnix();
  ExportData d = OneApp("Editor");                                // exists: keeps its local values
  d.Apps.push_back({8, "", "productive", "", "", "", false, 0});  // no name: skipped
  d.Apps.push_back({9, "Game", "work", "", "", "url(x)", false, 0});  // unknown category
  d.Samples = {
      {946'684'799, 7},  // 1999-12-31 23:59:59 UTC
      {now + 3601, 7},   // more than an hour ahead
      {kHour + 7, 7},    // lands on second 5
      {kHour + 8, 9},    // the same aligned instant: taken already
      {kHour + 20, 8},   // unmapped application
  };
  // Three rows for kHour - 3600 are refused: zero seconds, more than 3600 seconds, and a start off
  // the whole hour. At kHour - 7200, app 7's 3600 seconds fill the hour, so app 9's single second
  // no longer fits. Export number 42 is in no list, so its row is skipped.
  d.Hourly = {
      {kHour - 3600, 7, 0},    {kHour - 3600, 7, 3601}, {kHour - 3600 + 1, 7, 10},
      {kHour - 7200, 7, 3600}, {kHour - 7200, 9, 1},    {kHour - 7200, 42, 1},
  };
  d.Goals = {
      {0, "category", "ignore", "daily", "at_least", 60, true, 0},  // bad target
      {0, "total", "", "daily", "at_most", 90000, true, 0},         // longer than a day
      {0, "app", "Game", "weekly", "at_least", 600, false, 0},      // fine
  };
  // Only one of these three colours is taken, as the count below shows.
  d.TagColors = {{"", "#fff"}, {"bad", "red"}, {"good", "#00ff00"}};
  auto result = store->Import(ctx_, d);
  ASSERT_TRUE(result) << result.error().message();
  // AppsAdded is 1: Editor already exists, the nameless entry is skipped, and Game is added.
  EXPECT_EQ(*result, (ImportResult{.AppsAdded = 1,
                                   .TagColorsAdded = 1,
                                   .GoalsAdded = 1,
                                   .HourlyAdded = 1,
                                   .SamplesAdded = 1}));
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM apps WHERE name = 'Editor' AND category = "
                     "'personal' AND tag = 'mine' AND title = 'My editor'"),
            1);
  // Game's unknown category becomes 'neutral' and its colour 'url(x)' is cleared. Its created_at
  // is the import time rather than the document's 0.
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM apps WHERE name = 'Game' AND category = "
                     "'neutral' AND color = '' AND created_at >= " +
                         std::to_string(now)),
            1);
  // Only kHour + 7 survives, aligned down to kHour + 5.
  EXPECT_EQ(QueryInt(*store, "SELECT ts FROM samples"), kHour + 5);
  EXPECT_EQ(QueryInt(*store, "SELECT seconds FROM hourly"), 3600);
  EXPECT_EQ(QueryInt(*store, "SELECT enabled FROM goals WHERE target_key = 'Game'"), 0);
  EXPECT_EQ(QueryInt(*store, "PRAGMA foreign_keys"), 1);  // back on for the import's connection
}

TEST_F(ExportTest, NoHourGoesPast3600Seconds) {
  auto store = OpenStore();  // 5-second samples
  Exec(*store, "INSERT INTO apps (id, name, created_at) VALUES (1, 'Local', 1)");
  // 700 raw samples: 3500 seconds of the hour are taken.
  std::string sql = "INSERT INTO samples (ts, app_id) VALUES ";
  for (int i = 0; i < 700; ++i) sql += fmt::format("{}({}, 1)", i ? "," : "", kHour + 5 * i);
  Exec(*store, sql);
  // The next hour already holds 3591 folded seconds.
  Exec(*store, fmt::format("INSERT INTO hourly VALUES ({}, 1, 3591)", kHour + 3600));

  ExportData d = OneApp("Imported");
  d.Apps.push_back({8, "Other", "", "", "", "", false, 0});
  // In kHour the 3500 raw seconds leave 100. App 7's 101 seconds are refused, while app 8
  // ('Other') takes exactly the 100.
  d.Hourly = {{kHour, 7, 101}, {kHour, 7 + 1, 100}, {kHour + 3600, 7, 10}};
  // The next hour holds 3591 seconds, so the first sample makes 3596 and the second would make
  // 3601.
  d.Samples = {{kHour + 3600 + 100, 7}, {kHour + 3600 + 200, 8}};  // the second would overflow
  d.WebsiteHourly = {};
  auto result = store->Import(ctx_, d);
  ASSERT_TRUE(result) << result.error().message();
  // Samples come first: one fits in the next hour (3596), so the 10 folded seconds no longer do.
  EXPECT_EQ(result->SamplesAdded, 1);
  EXPECT_EQ(result->HourlyAdded, 1);  // 100 fits beside the 3500 raw seconds, 101 did not
  EXPECT_EQ(QueryInt(*store, fmt::format("SELECT seconds FROM hourly WHERE hour_start = {} AND "
                                         "app_id = (SELECT id FROM apps WHERE name = 'Other')",
                                         kHour)),
            100);
  // In both hours, folded seconds plus five per raw sample stay at or under 3600.
  for (std::int64_t hour : {kHour, kHour + 3600}) {
    EXPECT_GE(3600,
              QueryInt(*store, fmt::format("SELECT (SELECT coalesce(sum(seconds), 0) FROM hourly "
                                           "WHERE hour_start = {0}) + (SELECT count(*) * 5 FROM "
                                           "samples WHERE ts / 3600 * 3600 = {0})",
                                           hour)));
  }
}

// The import decides in memory which rows fit; these are its rules as one statement per row, the
// way they read, to hold it against on crowded, duplicated and already-filled hours.
Status ImportRowByRow(Conn& c, const ExportData& d, std::int64_t step) {
  // One clock reading serves the whole run, so every row is judged against the same upper bound.
  const std::int64_t now = SystemClock::Get().NowUnix();
  // Looks up the local id by name or host. It returns -1 when there is no such row or the query
  // fails.
  auto id = [&](const char* sql, const std::string& key) {
    auto stmt = c.Query(sql, key);
    return stmt && *stmt->Step() ? stmt->Int64(0) : -1;
  };
  // Maps export numbers to local ids. A row whose number is not a key here refers to no document
  // entry and is skipped.
  std::map<std::int64_t, std::int64_t> apps, sites;
  for (const ExportApp& a : d.Apps) apps[a.ID] = id("SELECT id FROM apps WHERE name = ?", a.Name);
  for (const ExportWebsite& w : d.Websites)
    sites[w.ID] = id("SELECT id FROM websites WHERE host = ?", w.Host);
  // Accepts times after 946'684'799 and up to an hour past now. These are the bounds that
  // RowsThatDoNotFitAreSkipped expects to be refused just outside them.
  auto in_range = [&](std::int64_t t) { return t > 946'684'799 && t <= now + 3600; };
  // Seconds already spent in hour ?1: folded app seconds, plus folded website seconds, plus raw
  // samples times the step ?2. For example, 700 samples at step 5 with nothing folded make 3500.
  const std::string used =
      "(SELECT coalesce(sum(seconds), 0) FROM hourly WHERE hour_start = ?1)"
      " + (SELECT coalesce(sum(seconds), 0) FROM website_hourly WHERE hour_start = ?1)"
      " + (SELECT count(*) FROM samples WHERE ts >= ?1 AND ts < ?1 + 3600) * ?2";
  // Raw samples go in before any folded row, so they claim room in an hour first, as
  // NoHourGoesPast3600Seconds expects.
  for (const ExportSampleRow& r : d.Samples) {
    if (!apps.contains(r.AppID) || !in_range(r.TS)) continue;
    // Aligns down to the step. With step 5, both kHour + 7 and kHour + 8 become kHour + 5, so the
    // second meets the first's row and is refused.
    const std::int64_t ts = r.TS - r.TS % step;
    // The sample is taken only if three things hold: no sample holds that instant, the app has no
    // folded row in that hour, and one more step still fits in the hour. ?1 is the hour start.
    if (auto st = c.Exec("INSERT INTO samples (ts, app_id) SELECT ?3, ?4 "
                         "WHERE NOT EXISTS (SELECT 1 FROM samples WHERE ts = ?3) "
                         "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?1 AND "
                         "app_id = ?4) AND " + used + " + ?2 <= 3600",
                         ts - ts % 3600, step, ts, apps[r.AppID]);
        !st) {
      return st;
    }
  }
  for (const ExportWebsiteSampleRow& r : d.WebsiteSamples) {
    if (!apps.contains(r.AppID) || !sites.contains(r.WebsiteID) || !in_range(r.TS)) continue;
    const std::int64_t ts = r.TS - r.TS % step;
    // OR IGNORE lets an identical row pass silently, while another website or app at the same
    // instant refuses it. The budget check adds nothing, since website samples are not counted in
    // used. The app must also have no folded row of either kind in that hour.
    if (auto st = c.Exec(
            "INSERT OR IGNORE INTO website_samples (ts, website_id, app_id) SELECT ?3, ?4, ?5 "
            "WHERE NOT EXISTS (SELECT 1 FROM website_samples WHERE ts = ?3 "
            "AND (website_id <> ?4 OR app_id <> ?5)) "
            "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?1 AND app_id = ?5) "
            "AND NOT EXISTS (SELECT 1 FROM website_hourly WHERE hour_start = ?1 AND app_id = ?5) "
            "AND " + used + " <= 3600",
            ts - ts % 3600, step, ts, sites[r.WebsiteID], apps[r.AppID]);
        !st) {
      return st;
    }
  }
  // Hour starts must be in range and on a whole hour, with seconds from 1 to 3600. A zero-second
  // row is dropped rather than inserted.
  auto hour_ok = [&](std::int64_t h, std::int64_t s) {
    return in_range(h) && h % 3600 == 0 && s > 0 && s <= 3600;
  };
  for (const ExportHourlyRow& r : d.Hourly) {
    if (!apps.contains(r.AppID) || !hour_ok(r.HourStart, r.Seconds)) continue;
    // A folded row is refused when the same hour and app already have one, or when its seconds
    // would take the hour past 3600. Samples inserted above count toward that total.
    if (auto st = c.Exec("INSERT INTO hourly (hour_start, app_id, seconds) SELECT ?1, ?3, ?4 "
                         "WHERE NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?1 AND "
                         "app_id = ?3) AND " + used + " + ?4 <= 3600",
                         r.HourStart, step, apps[r.AppID], r.Seconds);
        !st) {
      return st;
    }
  }
  for (const ExportWebsiteHourlyRow& r : d.WebsiteHourly) {
    if (!apps.contains(r.AppID) || !sites.contains(r.WebsiteID) ||
        !hour_ok(r.HourStart, r.Seconds)) {
      continue;
    }
    // Website rows are keyed by hour, website and app together, and they draw on the same
    // 3600-second budget as app rows.
    if (auto st = c.Exec("INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) "
                         "SELECT ?1, ?3, ?4, ?5 WHERE NOT EXISTS (SELECT 1 FROM website_hourly "
                         "WHERE hour_start = ?1 AND website_id = ?3 AND app_id = ?4) AND " +
                             used + " + ?5 <= 3600",
                         r.HourStart, step, sites[r.WebsiteID], apps[r.AppID], r.Seconds);
        !st) {
      return st;
    }
  }
  return Ok();
}

TEST_F(ExportTest, TheImportTakesTheRowsTheRowByRowRulesTake) {
  // A fixed seed keeps all twelve rounds the same on every run.
  std::mt19937 rng(16);
  auto pick = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  const std::vector<std::string> tables = {
      "SELECT ts, app_id FROM samples", "SELECT ts, website_id, app_id FROM website_samples",
      "SELECT hour_start, app_id, seconds FROM hourly",
      "SELECT hour_start, website_id, app_id, seconds FROM website_hourly"};
  auto dump = [&](Store& store) {
    std::vector<std::string> out;
    auto conn = store.conn(ctx_);
    for (const std::string& sql : tables) {
      auto stmt = (*conn)->Query(sql);
      EXPECT_TRUE(stmt) << sql;
      if (!stmt) return out;
      while (*stmt->Step()) {
        // Each row is prefixed with its table name, the last word of its query, so a single sorted
        // list compares all four tables.
        std::string row = sql.substr(sql.rfind(' ') + 1) + ":";
        for (int i = 0; i < stmt->ColumnCount(); ++i) row += " " + std::to_string(stmt->Int64(i));
        out.push_back(row);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Already in the database: some hours empty, some partly or nearly full, some raw.
    std::string seed =
        "BEGIN; INSERT INTO apps (id, name, created_at) VALUES (1, 'A', 1), (2, 'B', 1);"
        "INSERT INTO websites (id, host, created_at) VALUES (1, 'a.example', 1);";
    for (int h = 0; h < 6; ++h) {
      const std::int64_t hour = kHour + h * 3600;
      // Each of six hours is either left empty, given one folded app row, given one folded website
      // row, or given up to 700 raw samples. About a quarter of those samples also get a website
      // sample.
      switch (pick(0, 3)) {
        case 0:
          break;
        case 1:
          seed += fmt::format("INSERT INTO hourly VALUES ({}, {}, {});", hour, pick(1, 2),
                              pick(1, 3600));
          break;
        case 2:
          seed += fmt::format("INSERT INTO website_hourly VALUES ({}, 1, {}, {});", hour,
                              pick(1, 2), pick(1, 2000));
          break;
        case 3: {
          std::string samples, website_samples;
          for (std::int64_t i = pick(1, 700); i > 0; --i) {
            const std::int64_t ts = hour + 5 * pick(0, 719);
            samples += fmt::format("{}({}, {})", samples.empty() ? "" : ",", ts, pick(1, 2));
            if (pick(0, 3) == 0)
              website_samples += fmt::format("{}({}, 1, 1)", website_samples.empty() ? "" : ",", ts);
          }
          seed += "INSERT INTO samples VALUES " + samples + ";";
          if (!website_samples.empty())
            seed += "INSERT OR IGNORE INTO website_samples VALUES " + website_samples + ";";
          break;
        }
      }
    }
    seed += "COMMIT;";
    // The document: two of its applications and one website are known locally.
    ExportData d;
    // Application C and website b.example are new to both databases.
    d.Apps = {{0, "A", "", "", "", "", true, 1},
              {1, "B", "", "", "", "", false, 1},
              {2, "C", "", "", "", "", false, 1}};
    d.Websites = {{0, "a.example", "", "", "", "", 1}, {1, "b.example", "", "", "", "", 1}};
    for (int h = 0; h < 8; ++h) {
      const std::int64_t hour = kHour + h * 3600;
      const std::int64_t most = pick(0, 1) ? 300 : 3600;  // a roomy or a crowded hour
      // App number 3 is in no list. Seconds may be 0 or more than the hour has left, so refused
      // rows are exercised.
      for (std::int64_t i = pick(0, 6); i > 0; --i) d.Hourly.push_back({hour, pick(0, 3), pick(0, most)});
      for (std::int64_t i = pick(0, 6); i > 0; --i)
        d.WebsiteHourly.push_back({hour, pick(0, 1), pick(0, 2), pick(0, most)});
      // Each hour gets up to most / 10 samples: 30 in a roomy hour, 360 in a crowded one. Each
      // website sample is at its app sample's time or five seconds later.
      for (std::int64_t i = pick(0, most / 10); i > 0; --i) {
        const std::int64_t ts = hour + pick(0, 3599);
        d.Samples.push_back({ts, pick(0, 2)});
        if (pick(0, 1)) d.WebsiteSamples.push_back({ts + pick(0, 1) * 5, pick(0, 1), pick(0, 2)});
      }
    }
    std::shuffle(d.Hourly.begin(), d.Hourly.end(), rng);
    // Only the later half of the samples is shuffled, so part of the document stays in time order.
    // Both imports see the same order.
    std::shuffle(d.Samples.begin() + static_cast<long>(d.Samples.size() / 2), d.Samples.end(), rng);

    // Each round starts from fresh directories, so both stores hold exactly the seed.
    std::filesystem::remove_all(dir_ + "/a");
    std::filesystem::remove_all(dir_ + "/b");
    std::filesystem::create_directories(dir_ + "/a");
    std::filesystem::create_directories(dir_ + "/b");
    auto ours = OpenAt(dir_ + "/a/q9.db");
    auto theirs = OpenAt(dir_ + "/b/q9.db");
    Exec(*ours, seed);
    Exec(*theirs, seed);
    const std::vector<std::string> before = dump(*theirs);
    auto result = ours->Import(ctx_, d);
    ASSERT_TRUE(result) << result.error().message();
    // The second store gets the catalogue through the real import, so both stores hold the same
    // applications and websites. Its time rows then go through ImportRowByRow with a step of 5.
    ExportData catalogue = d;
    catalogue.Samples = {};
    catalogue.WebsiteSamples = {};
    catalogue.Hourly = {};
    catalogue.WebsiteHourly = {};
    ASSERT_TRUE(theirs->Import(ctx_, catalogue));
    {
      auto conn = theirs->conn(ctx_);
      ASSERT_TRUE(ImportRowByRow(**conn, d, 5));
    }
    const auto want = dump(*theirs);
    EXPECT_EQ(dump(*ours), want);
    auto count = [&](std::string_view prefix) {
      return std::count_if(want.begin(), want.end(),
                           [&](const std::string& r) { return r.starts_with(prefix); });
    };
    auto added = [&](std::string_view prefix) {
      return count(prefix) - std::count_if(before.begin(), before.end(), [&](const std::string& r) {
               return r.starts_with(prefix);
             });
    };
    // Each counter must equal the rows its table gained, counted against the state before either
    // import.
    EXPECT_EQ(result->SamplesAdded, added("samples:"));
    EXPECT_EQ(result->WebsiteSamplesAdded, added("website_samples:"));
    EXPECT_EQ(result->HourlyAdded, added("hourly:"));
    EXPECT_EQ(result->WebsiteHourlyAdded, added("website_hourly:"));
  }
}

TEST_F(ExportTest, LimitsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(ExportData&)> grow;
    std::string want;
    const Error& sentinel;
  } cases[] = {
      {"schema", [](ExportData& d) { d.SchemaVersion = 2; },
       "backup schema_version is newer than this build: backup is v2, this build understands up "
       "to v1",
       ErrBackupSchema()},
      {"samples",
       [](ExportData& d) {
         d.Samples.resize(100'001, {kHour, 7});
       },
       "backup has more rows than Q9 could have recorded: 100001 samples rows, at most 100000",
       ErrBackupRowLimit()},
      {"website_samples",
       [](ExportData& d) {
         d.WebsiteSamples.resize(100'001, {kHour, 0, 7});
       },
       "backup has more rows than Q9 could have recorded: 100001 website_samples rows, at most "
       "100000",
       ErrBackupRowLimit()},
      {"hourly",
       [](ExportData& d) {
         d.Hourly.resize(2'200'001, {kHour, 7, 1});
       },
       "backup has more rows than Q9 could have recorded: 2200001 hourly rows, at most 2200000",
       ErrBackupRowLimit()},
      {"website_hourly",
       [](ExportData& d) {
         d.WebsiteHourly.resize(2'200'001, {kHour, 0, 7, 1});
       },
       "backup has more rows than Q9 could have recorded: 2200001 website_hourly rows, at most "
       "2200000",
       ErrBackupRowLimit()},
  };
  auto store = OpenStore();
  for (const Case& c : cases) {
    ExportData d = OneApp();
    d.Samples.resize(100'000, {kHour, 7});  // at the limit is fine
    d.Samples.clear();
    c.grow(d);
    auto result = store->Import(ctx_, d);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.want) << c.name;
    EXPECT_TRUE(Is(result.error(), c.sentinel)) << c.name;
    // InspectBackup refuses the same documents.
    EXPECT_FALSE(store->InspectBackup(d)) << c.name;
    // OneApp's application is not written, because the limits fail before the catalogue is
    // touched.
    EXPECT_EQ(Count(*store, "apps"), 0) << c.name;
  }
  // At exactly 100000 samples checkBackup passes. Schema version 0 is not newer than 1, so it is
  // not refused either.
  ExportData at_limit = OneApp();
  at_limit.Samples.resize(100'000, {kHour, 7});
  at_limit.SchemaVersion = 0;
  EXPECT_TRUE(checkBackup(at_limit));
}

TEST_F(ExportTest, AFailureHalfWayLeavesNothingOfTheImport) {
  auto store = OpenStore();
  // Every insert into hourly aborts, so the import fails after the sections that are written
  // before it, samples included.
  Exec(*store,
       "CREATE TRIGGER refuse BEFORE INSERT ON hourly BEGIN "
       "SELECT RAISE(ABORT, 'disk on fire'); END");
  ExportData d = OneApp();
  d.TagColors = {{"work", "#fff"}};
  d.Samples = {{kHour + 5, 7}};
  d.Hourly = {{kHour - 3600, 7, 60}};
  auto result = store->Import(ctx_, d);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message().rfind("import hourly: disk on fire", 0), 0u)
      << result.error().message();
  // Nothing from the earlier sections remains, so their writes were undone together with the
  // failed one.
  for (const char* table : {"apps", "tag_colors", "samples", "hourly"}) {
    EXPECT_EQ(Count(*store, table), 0) << table;
  }
  // The import's connection (the pool hands back the latest) checks foreign keys again.
  EXPECT_EQ(QueryInt(*store, "PRAGMA foreign_keys"), 1);
}

TEST_F(ExportTest, TheSummaryDescribesTheWholeDocument) {
  auto store = OpenStore();
  ExportData d = OneApp();
  d.Apps.push_back({8, "B", "", "", "", "", false, 0});
  d.Goals = {{0, "total", "", "daily", "at_most", 60, true, 0}};
  d.Samples = {{kHour + 100, 7}};
  auto one = store->InspectBackup(d);
  ASSERT_TRUE(one);
  // With a single sample, the range starts and ends at its timestamp, and it counts the 5 seconds
  // of one step. The summary shows 2 apps, 0 websites and 1 goal.
  EXPECT_EQ(*one, (BackupSummary{2, 0, 1, kHour + 100, kHour + 100, 5}));
  // The zero-second row nine hours back does not widen the range. The range runs from kHour - 7200
  // to kHour + 7200, and the seconds are 30 + 40 + 5 = 75.
  d.Hourly = {{kHour - 7200, 7, 30}, {kHour - 3600 * 9, 7, 0}, {kHour + 7200, 8, 40}};
  auto more = store->InspectBackup(d);
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, (BackupSummary{2, 0, 1, kHour - 7200, kHour + 7200, 75}));
  // Inspecting a backup writes nothing.
  EXPECT_EQ(Count(*store, "apps"), 0);
}

}  // namespace
}  // namespace q9::store
