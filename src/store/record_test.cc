/*
 * Exercises the store's sample recorder and the bookkeeping around it, each test on a store from
 * the fixture's OpenStore. Expectations are checked with raw SQL through QueryInt and Exec against
 * the samples, apps, hourly, website_hourly and sample_hours tables. The rules covered are one row
 * per aligned instant, and an hourly budget of 3600 seconds that counts folded time. They also
 * cover sample_hours matching the real row counts under every kind of writer, title resolution and
 * backfill, and the application cache surviving a reopen. Browser candidates and the last and
 * oldest activity times are checked too.
 */
#include <functional>
#include <thread>

#include "store/sqlite.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Being a multiple of 3600, it is also a multiple of 5 and of 1200, so offsets from it fall on
// predictable instants: kHour+13 floors to kHour+10, and ts % 1200 below depends on the offset
// alone.
constexpr std::int64_t kHour = 1'700'002'800;  // a whole UTC hour
static_assert(kHour % 3600 == 0);

class RecordTest : public StoreFixture {};

TEST_F(RecordTest, OneRowPerAlignedInstant) {
  auto store = OpenStore();
  // Stored at kHour+10, the five-second instant it falls in, as the ts query below confirms.
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 13), "Editor"}));
  // Two seconds later is the same aligned instant, and so is another application's sample.
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 14), "Editor"}));
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 11), "Terminal"}));
  // kHour+15 starts the next instant, so it is kept even though Terminal's first sample was
  // refused.
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 15), "Terminal"}));
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM samples"), 2);
  EXPECT_EQ(
      QueryInt(*store, "SELECT count(*) FROM samples WHERE ts = " + std::to_string(kHour + 10) +
                           " AND app_id = (SELECT id FROM apps "
                           "WHERE name = 'Editor')"),
      1);
  EXPECT_EQ(
      QueryInt(*store, "SELECT count(*) FROM samples WHERE ts = " + std::to_string(kHour + 15)), 1);
  // The refused sample still registered its application.
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM apps WHERE name = 'Terminal' AND category = "
                     "'neutral' AND is_browser = 0"),
            1);

  auto empty = store->Record(ctx_, {FromUnix(kHour), ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "sample: App is required");
}

TEST_F(RecordTest, IntervalsOfOneSecondOrLessAreNotAligned) {
  for (auto interval : {milliseconds(1000), milliseconds(500)}) {
    auto store = OpenStore({.SampleInterval = interval});
    // Later rounds reopen the same database, so the earlier round's rows are cleared first.
    Exec(*store, "DELETE FROM samples");
    // With these intervals nothing is aligned: all three samples one second apart stay, and the
    // earliest keeps kHour+7 instead of flooring to kHour+5.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 7 + i), "A"}));
    EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM samples"), 3) << interval.count();
    EXPECT_EQ(QueryInt(*store, "SELECT min(ts) FROM samples"), kHour + 7);
  }
}

TEST_F(RecordTest, AnHourHoldsAtMost3600SecondsCountingFoldedTime) {
  // want_samples follows from five seconds per sample: an empty hour takes 3600/5 = 720, 3300
  // folded seconds leave 300/5 = 60, 300 website seconds leave 3300/5 = 660, and 3599 leaves one
  // second, less than one sample.
  struct Case {
    const char* name;
    std::int64_t folded_app;      // already in hourly for the hour
    std::int64_t folded_website;  // already in website_hourly for the hour
    std::int64_t want_samples;
  } cases[] = {
      {"empty hour", 0, 0, 720},
      {"3300 folded seconds", 3300, 0, 60},
      {"folded website seconds count", 0, 300, 660},
      {"both", 3000, 300, 60},
      {"full", 3600, 0, 0},
      {"3599 leaves no room for five seconds", 3599, 0, 0},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh file, so no earlier case's samples or folded rows count.
    std::filesystem::remove(path_);
    auto store = OpenStore();
    Exec(*store,
         "INSERT INTO apps (id, name, created_at) VALUES (1, 'Browser', 1);"
         "INSERT INTO websites (id, host, created_at) VALUES (1, 'example.com', 1);");
    if (c.folded_app) {
      Exec(*store, fmt::format("INSERT INTO hourly VALUES ({}, 1, {})", kHour, c.folded_app));
    }
    if (c.folded_website) {
      Exec(*store, fmt::format("INSERT INTO website_hourly VALUES ({}, 1, 1, {})", kHour,
                               c.folded_website));
    }
    // More ticks than the hour can hold, and one in the next hour, which is not affected.
    for (int i = 0; i < 800; ++i) {
      // The first 720 ticks cover every five-second instant of the hour. Ticks 720 to 799 repeat
      // kHour to kHour+395 one millisecond later, so they are refused as duplicates and never lift
      // the count past 720.
      ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 5 * (i % 720)) + milliseconds(i / 720),
                                       i % 2 ? "Editor" : "Terminal"}));
    }
    // kHour+3600 opens the next hour, whose budget stays untouched even in the full cases.
    ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 3600), "Editor"}));
    EXPECT_EQ(
        QueryInt(*store, fmt::format("SELECT count(*) FROM samples WHERE ts < {}", kHour + 3600)),
        c.want_samples)
        << c.name;
    EXPECT_EQ(
        QueryInt(*store, fmt::format("SELECT count(*) FROM samples WHERE ts = {}", kHour + 3600)),
        1)
        << c.name;
  }
}

TEST_F(RecordTest, ConcurrentWritersKeepBothRules) {
  auto store = OpenStore();
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    // Writer w adds w seconds, so all four aim at the same instant kHour+5i and exactly one wins
    // each, giving 400 rows. i % 3 makes the writers race to create the same three applications.
    writers.emplace_back([&, w] {
      for (int i = 0; i < 400; ++i) {
        auto st = store->Record(
            ctx_, {FromUnix(kHour + 5 * (i % 760) + w), "App" + std::to_string(i % 3)});
        ASSERT_TRUE(st) << st.error().message();
      }
    });
  }
  // Destroying the jthreads joins them, so the counts below see every write.
  writers.clear();
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM apps"), 3);
  EXPECT_EQ(QueryInt(*store,
                     "SELECT count(*) FROM (SELECT ts FROM samples GROUP BY ts "
                     "HAVING count(*) > 1)"),
            0);
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM samples"), 400);
}

// The hour budget reads the raw samples' count per hour from `sample_hours`; every way rows
// come and go (the recorder, the rollup, deleting an application, and plain SQL as an earlier
// build or another process writes them) keeps it equal to counting the rows themselves.
TEST_F(RecordTest, EveryWriterKeepsTheHourCountsRight) {
  auto store = OpenStore();
  // Rows in one and not the other, both ways.
  const std::string kept = "SELECT hour_start, samples FROM sample_hours";
  // ts - ts % 3600 is the hour start, matching hour_start. The EXCEPT in both directions counts
  // pairs found on one side only, so a missing, extra or wrong count shows as nonzero.
  const std::string counted = "SELECT ts - ts % 3600, count(*) FROM samples GROUP BY 1";
  const std::string differ = "SELECT (SELECT count(*) FROM (" + kept + " EXCEPT " + counted +
                             ")) + (SELECT count(*) FROM (" + counted + " EXCEPT " + kept + "))";
  struct Step {
    const char* name;
    std::function<void()> run;
  } steps[] = {
      {"recorder",
       [&] {
         for (int i = 0; i < 40; ++i) {
           // Forty rounds ten minutes apart, starting three hours before kHour, give each hour
           // from kHour-3h to kHour+3h six App and six Other samples. Round 18 puts Other at
           // kHour+5.
           ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour - 3 * 3600 + 600 * i), "App"}));
           ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour - 3 * 3600 + 600 * i + 5), "Other"}));
         }
       }},
      {"an earlier build's insert, counting the hour itself",
       [&] {
         auto conn = store->conn(ctx_);
         ASSERT_TRUE(conn);
         for (std::int64_t ts : {kHour + 5, kHour + 10}) {
           // This raw insert bypasses Record, so sample_hours must follow it too. kHour+5 already
           // holds the recorder's Other sample, so only kHour+10 goes in.
           ASSERT_TRUE((*conn)->Exec(R"(
INSERT INTO samples (ts, app_id)
SELECT ?1, ?2
WHERE NOT EXISTS (SELECT 1 FROM samples WHERE ts = ?1)
  AND (SELECT COALESCE(SUM(seconds), 0) FROM hourly WHERE hour_start = ?3)
    + (SELECT COALESCE(SUM(seconds), 0) FROM website_hourly WHERE hour_start = ?3)
    + (SELECT COUNT(*) FROM samples WHERE ts >= ?3 AND ts < ?3 + 3600) * ?4
    + ?4 <= 3600)",
                                     ts, 1, kHour, 5));
         }
       }},
      {"plain update",
       [&] { Exec(*store, "UPDATE samples SET ts = ts + 3600 WHERE ts % 1200 = 5"); }},
      {"rollup", [&] { ASSERT_TRUE(store->RollupOnce(ctx_, FromUnix(kHour + 600))); }},
      {"delete application", [&] { ASSERT_TRUE(store->DeleteApp(ctx_, "Other")); }},
      {"plain delete", [&] { Exec(*store, "DELETE FROM samples"); }},
  };
  // Steps run in order on one database, each over the rows the previous step left. The plain
  // update moves the Other samples of even rounds (ts % 1200 = 5) an hour later, changing two
  // hours' counts at once.
  for (const Step& step : steps) {
    step.run();
    EXPECT_EQ(QueryInt(*store, differ), 0) << step.name;
  }
  // After the final delete, hours without samples must be removed from sample_hours, not kept at
  // zero.
  EXPECT_EQ(QueryInt(*store, "SELECT count(*) FROM sample_hours"), 0) << "no empty hours kept";
}

TEST_F(RecordTest, TitlesComeFromTheResolverUnlessTheyRepeatTheName) {
  auto store = OpenStore();
  // Recorded before any resolver is set, so code is created with an empty title until the
  // backfill.
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour), "code"}));  // before the resolver
  store->SetAppTitleFunc([](const std::string& name) {
    if (name == "code") return std::string("Visual Studio Code");
    if (name == "gimp") return std::string("GNU Image Manipulation Program");
    return name;
  });
  // The resolver returns Firefox unchanged, and a title that only repeats the name counts as none.
  EXPECT_EQ(store->autoTitle("Firefox"), "");
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 5), "Firefox"}));
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 10), "gimp"}));
  auto title_of = [&](const std::string& name) {
    auto conn = store->conn(ctx_);
    auto stmt = (*conn)->Query("SELECT title FROM apps WHERE name = ?", name);
    EXPECT_TRUE(*stmt->Step());
    return stmt->Text(0);
  };
  EXPECT_EQ(title_of("gimp"), "GNU Image Manipulation Program");
  EXPECT_EQ(title_of("Firefox"), "");
  EXPECT_EQ(title_of("code"), "");

  Exec(*store, "INSERT INTO apps (name, title, created_at) VALUES ('other', '', 1)");
  // Of the empty titles (code, Firefox, other), only code resolves to something other than its own
  // name, so one row is filled.
  auto [count, err] = store->BackfillAppTitles(ctx_);
  EXPECT_FALSE(err);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(title_of("code"), "Visual Studio Code");

  // A title the user set stays; a pass with nothing to do writes nothing.
  Exec(*store, "UPDATE apps SET title = 'Mine' WHERE name = 'gimp'");
  // gimp now has a title, and Firefox and other still resolve to their own names, so nothing is
  // written.
  auto again = store->BackfillAppTitles(ctx_);
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(title_of("gimp"), "Mine");
}

TEST_F(RecordTest, CacheSurvivesReopenAndBrowserCandidatesMarkNewApps) {
  std::int64_t id = 0;
  {
    auto store = OpenStore();
    // This store is closed at the end of the block, before the second one opens the same file.
    id = *store->appID(ctx_, "Editor");
  }
  auto store = OpenStore();
  // The cache loaded at open answers without inserting again.
  Exec(*store,
       "CREATE TRIGGER no_insert BEFORE INSERT ON apps BEGIN SELECT RAISE(ABORT, 'x'); END");
  EXPECT_EQ(*store->appID(ctx_, "Editor"), id);
  Exec(*store, "DROP TRIGGER no_insert");

  EXPECT_FALSE(store->IsBrowserCandidate("Firefox"));
  store->SetBrowserCandidates({"Firefox", "", "Google-chrome"});
  // Candidates match regardless of case, and the empty entry in the list never matches.
  EXPECT_TRUE(store->IsBrowserCandidate("firefox"));
  EXPECT_FALSE(store->IsBrowserCandidate(""));
  // A new application whose name is a candidate is created with is_browser set.
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour), "firefox"}));
  EXPECT_EQ(QueryInt(*store, "SELECT is_browser FROM apps WHERE name = 'firefox'"), 1);

  // MarkBrowser reports whether it changed anything: true on the first marking, and false when the
  // application is already marked or no application has that name.
  EXPECT_TRUE(*store->MarkBrowser(ctx_, "Editor"));
  EXPECT_FALSE(*store->MarkBrowser(ctx_, "Editor"));
  EXPECT_FALSE(*store->MarkBrowser(ctx_, "nobody"));
}

TEST_F(RecordTest, LastSampleAndOldestActivity) {
  auto store = OpenStore();
  auto last = store->LastSampleTime(ctx_);
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->found);
  // With no samples, OldestActivity gives the zero WallTime.
  EXPECT_EQ(*store->OldestActivity(ctx_), WallTime{});

  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 20), "A"}));
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(kHour + 40), "A"}));
  last = store->LastSampleTime(ctx_);
  EXPECT_TRUE(last->found);
  EXPECT_EQ(ToUnix(last->value), kHour + 40);
  EXPECT_EQ(ToUnix(*store->OldestActivity(ctx_)), kHour + 20);
  // A folded hourly row for app id 1, two hours earlier, becomes the oldest activity, so folded
  // time counts as well as raw samples.
  Exec(*store, fmt::format("INSERT INTO hourly VALUES ({}, 1, 60)", kHour - 7200));
  EXPECT_EQ(ToUnix(*store->OldestActivity(ctx_)), kHour - 7200);
}

}  // namespace
}  // namespace q9::store
