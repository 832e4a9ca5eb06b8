/*
 * Tests the store's report queries against a fresh SQLite database that each test fills directly
 * through SQL. The fixture opens a store in its own mkdtemp directory with the zone set to UTC0,
 * and a test can declare its own ScopedTZ to override that. Its helpers add catalogue rows, raw
 * samples 5 s apart and already folded hourly rows, so the same usage can be written raw, folded
 * or mixed. The tests check several things: raw and folded data give equal rows in every view,
 * 'ignore' entries leave totals but stay listed, buckets follow the local zone, totals survive
 * RollupOnce, and each failure names its report. AllReports gathers every view of one range so
 * that a whole set compares in one step.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include "store/sqlite.h"
#include "store/store.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

namespace fs = std::filesystem;

// 2023-11-14 00:00:00 UTC, a Tuesday.
constexpr std::int64_t kDay = 1699920000;
// The 10:00 UTC hour of kDay, which is why the hour-bucket reports below expect bucket 10 when the
// zone is UTC.
constexpr std::int64_t kHour = kDay + 10 * 3600;

// Shorthand that turns the unix-second arithmetic of the tests into the WallTime the store's
// methods take.
WallTime T(std::int64_t unix_seconds) { return FromUnix(unix_seconds); }

class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather than
    // a pointer to a literal.
    char tmpl[] = "/tmp/q9-reports-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Empty options leave the sample interval at the store's default, which the helpers below
    // assume is 5 s per sample.
    auto store = Store::Open(ctx_, dir_ + "/q9.db", {});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // The store is closed before its directory is removed, so no open database file is deleted
    // underneath it. BrowserTimeSplitsAcrossTheViews calls TearDown and SetUp itself to get a new
    // empty database for each pass.
    store_.reset();
    fs::remove_all(dir_);
  }

  // Runs a script of several statements, such as the table renames in the failure tests. Its
  // ASSERT only returns from this helper, not from the test.
  void Exec(const std::string& sql) {
    auto conn = store_->conn(ctx_);
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  // Each row gets the title name + " title" and created_at 1. The returned rowid is the app_id
  // that the sample helpers take. EXPECT is used instead of ASSERT because ASSERT cannot be used
  // in a function that returns a value.
  std::int64_t AddApp(const std::string& name, const std::string& category = "neutral",
                      const std::string& tag = "", bool browser = false) {
    auto conn = store_->conn(ctx_);
    EXPECT_TRUE(
        (*conn)->Exec("INSERT INTO apps (name, category, tag, title, is_browser, "
                      "created_at) VALUES (?, ?, ?, ?, ?, 1)",
                      name, category, tag, name + " title", browser));
    return (*conn)->LastInsertId();
  }
  std::int64_t AddWebsite(const std::string& host, const std::string& category = "neutral",
                          const std::string& tag = "") {
    auto conn = store_->conn(ctx_);
    EXPECT_TRUE((*conn)->Exec(
        "INSERT INTO websites (host, category, tag, title, created_at) VALUES (?, ?, ?, ?, 1)",
        host, category, tag, host + " title"));
    return (*conn)->LastInsertId();
  }
  // `count` raw samples of app from ts on, one interval (5 s) apart.
  void Samples(std::int64_t app, std::int64_t ts, int count) {
    auto conn = store_->conn(ctx_);
    for (int i = 0; i < count; ++i) {
      // With the 5 s step, for example, 120 samples stand for 600 s of focus.
      ASSERT_TRUE((*conn)->Exec("INSERT INTO samples (ts, app_id) VALUES (?, ?)", ts + 5 * i, app));
    }
  }
  // Website samples carry the browser's app_id as well, which is how the reports split a browser's
  // time between the site and the browser's own row.
  void WebSamples(std::int64_t website, std::int64_t app, std::int64_t ts, int count) {
    auto conn = store_->conn(ctx_);
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(
          (*conn)->Exec("INSERT INTO website_samples (ts, website_id, app_id) VALUES (?, ?, ?)",
                        ts + 5 * i, website, app));
    }
  }
  // Writes an already folded row directly. hour should be a whole hour start, like the rows
  // RollupOnce writes.
  void Hourly(std::int64_t hour, std::int64_t app, std::int64_t seconds) {
    auto conn = store_->conn(ctx_);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO hourly (hour_start, app_id, seconds) VALUES (?, ?, ?)",
                              hour, app, seconds));
  }
  void WebHourly(std::int64_t hour, std::int64_t website, std::int64_t app, std::int64_t seconds) {
    auto conn = store_->conn(ctx_);
    ASSERT_TRUE(
        (*conn)->Exec("INSERT INTO website_hourly (hour_start, website_id, app_id, "
                      "seconds) VALUES (?, ?, ?, ?)",
                      hour, website, app, seconds));
  }

  // On failure the error is recorded and a default T comes back, so later comparisons fail instead
  // of dereferencing an empty Result.
  template <typename T>
  T Must(Result<T> r) {
    EXPECT_TRUE(r) << r.error().message();
    return r ? std::move(*r) : T{};
  }

  Context ctx_;
  std::string dir_;
  std::unique_ptr<Store> store_;
  // Set as the fixture is built, before SetUp opens the store, so every bucket and day boundary is
  // UTC unless a test declares another ScopedTZ.
  ScopedTZ utc_{"UTC0"};
};

// Every report over one range, in a form that compares whole.
struct AllReports {
  std::map<std::string, std::int64_t> categories;
  std::vector<TagSummary> tags;
  std::vector<AppByTagSummary> tag_apps;
  std::vector<AppSummary> apps;
  std::vector<WebsiteSummary> websites;
  std::vector<BucketSummary> buckets;
  std::vector<BucketTagSummary> tag_buckets;
  std::vector<BucketAppSummary> app_buckets;
  std::vector<BucketAppSummary> residual_buckets;
  std::vector<BucketWebsiteSummary> website_buckets;
  std::vector<BucketEntityCategorySummary> entity_categories;
  std::vector<BucketEntityTagSummary> entity_tags;
  // The defaulted == compares all twelve members in order, so one EXPECT_EQ covers every report,
  // and every element type must itself be equality-comparable.
  bool operator==(const AllReports&) const = default;
};

TEST_F(ReportsTest, EmptyRangeGivesNothing) {
  std::int64_t app = AddApp("editor");
  // 600 s folded into the 10:00 hour; the range below stops exactly at its start.
  Hourly(kHour, app, 600);
  // The range ends where the data begins: half-open, so nothing counts.
  WallTime from = T(kHour - 3600), to = T(kHour);
  EXPECT_TRUE(Must(store_->SummaryByCategoryRange(ctx_, from, to)).empty());
  EXPECT_TRUE(Must(store_->SummaryByTag(ctx_, from, to)).empty());
  EXPECT_TRUE(Must(store_->SummaryByTagAndApp(ctx_, from, to)).empty());
  EXPECT_TRUE(Must(store_->SummaryByApp(ctx_, from, to)).empty());
  EXPECT_TRUE(Must(store_->SummaryByWebsite(ctx_, from, to)).empty());
  // Every BucketKind value, so that no bucketed report returns stray rows for an empty range.
  for (BucketKind kind :
       {BucketKind::Hour, BucketKind::DayOfWeek, BucketKind::DayOfMonth, BucketKind::Month}) {
    EXPECT_TRUE(Must(store_->SummaryByBucket(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketAndTag(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketAndApp(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketAndAppResidual(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketAndWebsite(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketEntityAndCategory(ctx_, from, to, kind)).empty());
    EXPECT_TRUE(Must(store_->SummaryByBucketEntityAndTag(ctx_, from, to, kind)).empty());
  }
  // The same hour with the range moved to include it.
  EXPECT_EQ(Must(store_->SummaryByApp(ctx_, T(kHour), T(kHour + 1))).size(), 1u);
}

// A browser with 600 s in one hour, 120 s of them on a listed website, raw and folded: each view
// splits it the same way.
TEST_F(ReportsTest, BrowserTimeSplitsAcrossTheViews) {
  // Folded case: 480 s of the browser's own time and 120 s on the site. Raw case: 120 browser
  // samples (600 s), with 24 website samples (120 s) from 10:01, all inside the 10:00 hour. Both
  // must give identical rows.
  for (bool folded : {false, true}) {
    SCOPED_TRACE(folded ? "folded" : "raw");
    TearDown();
    SetUp();
    std::int64_t browser = AddApp("Browser", "neutral", "web", true);
    std::int64_t site = AddWebsite("docs.example.com", "productive", "work");
    if (folded) {
      Hourly(kHour, browser, 480);
      WebHourly(kHour, site, browser, 120);
    } else {
      Samples(browser, kHour, 120);
      WebSamples(site, browser, kHour + 60, 24);
    }
    WallTime from = T(kDay), to = T(kDay + 86400);

    // By app the browser holds its whole 600 s. The category, tag and residual views split the
    // same time 480 / 120 between the browser and the site.
    EXPECT_EQ(Must(store_->SummaryByApp(ctx_, from, to)),
              (std::vector<AppSummary>{{"Browser", "neutral", "web", "Browser title", "", 600}}));
    EXPECT_EQ(Must(store_->SummaryByWebsite(ctx_, from, to)),
              (std::vector<WebsiteSummary>{
                  {"docs.example.com", "productive", "work", "docs.example.com title", "", 120}}));
    EXPECT_EQ(Must(store_->SummaryByCategoryRange(ctx_, from, to)),
              (std::map<std::string, std::int64_t>{{"neutral", 480}, {"productive", 120}}));
    EXPECT_EQ(Must(store_->SummaryByBucketAndAppResidual(ctx_, from, to, BucketKind::Hour)),
              (std::vector<BucketAppSummary>{{10, "Browser", 480}}));

    EXPECT_EQ(Must(store_->SummaryByBucketAndApp(ctx_, from, to, BucketKind::Hour)),
              (std::vector<BucketAppSummary>{{10, "Browser", 600}}));
    EXPECT_EQ(Must(store_->SummaryByBucketAndWebsite(ctx_, from, to, BucketKind::Hour)),
              (std::vector<BucketWebsiteSummary>{{10, "docs.example.com", 120}}));
    EXPECT_EQ(Must(store_->SummaryByTag(ctx_, from, to)),
              (std::vector<TagSummary>{{"web", 480}, {"work", 120}}));
    EXPECT_EQ(Must(store_->SummaryByTagAndApp(ctx_, from, to)),
              (std::vector<AppByTagSummary>{
                  {"web", "Browser", "Browser title", "app", 480},
                  {"work", "docs.example.com", "docs.example.com title", "website", 120}}));
    EXPECT_EQ(Must(store_->SummaryByBucket(ctx_, from, to, BucketKind::Hour)),
              (std::vector<BucketSummary>{{10, 120, 480, 0, 0}}));
    EXPECT_EQ(Must(store_->SummaryByBucketEntityAndCategory(ctx_, from, to, BucketKind::Hour)),
              (std::vector<BucketEntityCategorySummary>{
                  {10, "app", "Browser", "neutral", 480},
                  {10, "website", "docs.example.com", "productive", 120}}));
    EXPECT_EQ(
        Must(store_->SummaryByBucketEntityAndTag(ctx_, from, to, BucketKind::Hour)),
        (std::vector<BucketEntityTagSummary>{{10, "app", "Browser", "web", 480},
                                             {10, "website", "docs.example.com", "work", 120}}));
    // WallTime{} sets no lower bound, and the lifetime counts the full 600 s, including the
    // website share.
    EXPECT_EQ(Must(store_->AppFocusTotalsByName(ctx_, WallTime{}))["Browser"].Lifetime, 600);
  }
}

TEST_F(ReportsTest, IgnoreIsLeftOutButListed) {
  std::int64_t hidden = AddApp("Hidden", "ignore", "secret");
  std::int64_t shown = AddApp("Shown", "personal", "secret");
  std::int64_t browser = AddApp("Browser", "neutral", "", true);
  std::int64_t quiet = AddWebsite("quiet.example", "ignore", "secret");
  // Hidden has 900 s folded plus 10 raw samples (50 s) an hour later. The ignored site takes 200 s
  // of browser time folded and 20 s raw.
  Hourly(kHour, hidden, 900);
  Samples(hidden, kHour + 3600, 10);
  Hourly(kHour, shown, 300);
  Hourly(kHour, browser, 150);
  WebHourly(kHour, quiet, browser, 200);
  WebSamples(quiet, browser, kHour + 3600, 4);
  WallTime from = T(kDay), to = T(kDay + 86400);

  EXPECT_EQ(Must(store_->SummaryByCategoryRange(ctx_, from, to)),
            (std::map<std::string, std::int64_t>{{"neutral", 150}, {"personal", 300}}));
  // Hidden's 900 s are left out, so "secret" holds only Shown's 300 s. The rows come in descending
  // seconds, with the browser's empty tag last at 150.
  EXPECT_EQ(Must(store_->SummaryByTag(ctx_, from, to)),
            (std::vector<TagSummary>{{"secret", 300}, {"", 150}}));
  // The browser's own focus stays with it, but its time on an ignored site leaves its row as it
  // leaves every other total, so the applications add up to the same tracked time.
  EXPECT_EQ(Must(store_->SummaryByApp(ctx_, from, to)),
            (std::vector<AppSummary>{{"Shown", "personal", "secret", "Shown title", "", 300},
                                     {"Browser", "neutral", "", "Browser title", "", 150}}));
  EXPECT_TRUE(Must(store_->SummaryByWebsite(ctx_, from, to)).empty());
  EXPECT_TRUE(Must(store_->SummaryByBucketAndWebsite(ctx_, from, to, BucketKind::Hour)).empty());
  for (const auto& row : Must(store_->SummaryByTagAndApp(ctx_, from, to))) {
    EXPECT_NE(row.Name, "Hidden");
    EXPECT_NE(row.Name, "quiet.example");
  }
  for (const auto& row :
       Must(store_->SummaryByBucketEntityAndTag(ctx_, from, to, BucketKind::Hour))) {
    EXPECT_NE(row.Name, "Hidden");
    EXPECT_NE(row.Name, "quiet.example");
  }
  for (const auto& row : Must(store_->SummaryByBucketAndApp(ctx_, from, to, BucketKind::Hour))) {
    EXPECT_NE(row.App, "Hidden");
  }
  for (const auto& row :
       Must(store_->SummaryByBucketAndAppResidual(ctx_, from, to, BucketKind::Hour))) {
    EXPECT_NE(row.App, "Hidden");
  }
  auto apps = Must(store_->ListApps(ctx_));
  // Listing keeps the ignored app. Browser comes first and Hidden second, which matches ordering
  // by name.
  ASSERT_EQ(apps.size(), 3u);
  EXPECT_EQ(apps[1], (App{"Hidden", "ignore", "secret", "Hidden title", "", false}));
  EXPECT_TRUE(apps[0].IsBrowser);
  auto totals = Must(store_->AppFocusTotalsByName(ctx_, WallTime{}));
  // 900 folded + 10 × 5 raw = 950 in both fields, even though the reports above drop the app.
  EXPECT_EQ(totals["Hidden"], (AppFocusTotals{950, 950}));
  // 150 of its own plus the 200 folded seconds on the ignored site; the 4 raw website samples have
  // no raw browser samples with them.
  EXPECT_EQ(totals["Browser"].Lifetime, 350);
}

TEST_F(ReportsTest, BucketsFollowTheLocalZone) {
  // A New York rule (UTC−5 in November), so local hours, weekdays, days of the month and months
  // all differ from their UTC values for some samples.
  ScopedTZ new_york("EST5EDT,M3.2.0,M11.1.0");
  std::int64_t app = AddApp("editor", "productive");
  std::int64_t other = AddApp("chat", "distracting");
  // 2023-11-14 09:15 EST (a Tuesday), raw.
  const std::int64_t tuesday_0915 = kDay + 14 * 3600 + 15 * 60;
  // 12 samples = 60 s of productive time at local 09:15.
  Samples(app, tuesday_0915, 12);
  // 2023-11-12 23:30 EST, a Sunday, which is already Monday in UTC.
  const std::int64_t sunday_2330 = kDay - 86400 + 4 * 3600 + 30 * 60;
  // 6 samples = 30 s of distracting time that must land on the local Sunday (weekday 0) and on day
  // 12, not on the UTC date.
  Samples(other, sunday_2330, 6);
  // 2023-12-31 22:00 EST, folded: already 2024 in UTC.
  const std::int64_t new_year_eve = 1704067200 + 3 * 3600;
  // The folded row's hour start is 03:00 UTC, which is 22:00 local on the previous day, so it
  // lands in hour 22, day 31 and month 12.
  Hourly(new_year_eve, app, 1200);
  // The range runs from a week before kDay to a day past the folded row, which covers all three
  // groups of data.
  WallTime from = T(kDay - 7 * 86400), to = T(1704067200 + 86400);

  struct Case {
    BucketKind kind;
    std::vector<BucketSummary> want;
  } cases[] = {
      {BucketKind::Hour, {{9, 60, 0, 0, 0}, {22, 1200, 0, 0, 0}, {23, 0, 0, 30, 0}}},
      {BucketKind::DayOfWeek, {{0, 1200, 0, 30, 0}, {2, 60, 0, 0, 0}}},
      {BucketKind::DayOfMonth, {{12, 0, 0, 30, 0}, {14, 60, 0, 0, 0}, {31, 1200, 0, 0, 0}}},
      {BucketKind::Month, {{11, 60, 0, 30, 0}, {12, 1200, 0, 0, 0}}},
  };
  // The kind goes into the trace as an int so a failing case can be identified.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(Must(store_->SummaryByBucket(ctx_, from, to, c.kind)), c.want);
  }
  // Within weekday 0 the rows come by descending seconds: editor's 1200 before chat's 30, then
  // weekday 2 for the Tuesday samples.
  EXPECT_EQ(
      Must(store_->SummaryByBucketAndApp(ctx_, from, to, BucketKind::DayOfWeek)),
      (std::vector<BucketAppSummary>{{0, "editor", 1200}, {0, "chat", 30}, {2, "editor", 60}}));
}

// Folded rows count by their hour's start; raw website samples by their own instant. In a zone
// half an hour off UTC the two fall in different local hours.
TEST_F(ReportsTest, RawWebsiteSamplesBucketByTheirOwnTime) {
  // A zone 5:30 ahead of UTC puts an hour's start and an instant within that hour into different
  // local hours.
  ScopedTZ india("<+0530>-5:30");
  std::int64_t browser = AddApp("Browser", "neutral", "", true);
  std::int64_t site = AddWebsite("example.com");
  Samples(browser, kHour + 45 * 60, 4);  // 10:45 UTC = 16:15 local; its hour 10:00 = 15:30
  WebSamples(site, browser, kHour + 45 * 60, 2);
  WallTime from = T(kDay), to = T(kDay + 86400);
  // 4 browser samples (20 s) minus 2 website samples (10 s) leave 10 s. The remainder is bucketed
  // by its hour's start, 10:00 UTC = 15:30 local, so it lands in hour 15.
  EXPECT_EQ(Must(store_->SummaryByBucketAndAppResidual(ctx_, from, to, BucketKind::Hour)),
            (std::vector<BucketAppSummary>{{15, "Browser", 10}}));
  // The website's 10 s are bucketed at 10:45 UTC = 16:15 local, so they land in hour 16.
  EXPECT_EQ(Must(store_->SummaryByBucketAndWebsite(ctx_, from, to, BucketKind::Hour)),
            (std::vector<BucketWebsiteSummary>{{16, "example.com", 10}}));
}

TEST_F(ReportsTest, TotalsEqualBeforeAndAfterAFold) {
  std::int64_t editor = AddApp("editor", "productive", "code");
  std::int64_t browser = AddApp("Browser", "neutral", "", true);
  std::int64_t chat = AddApp("chat", "distracting", "talk");
  std::int64_t docs = AddWebsite("docs.example.com", "productive", "code");
  std::int64_t news = AddWebsite("news.example.com", "distracting");
  // Three hours of interleaved use, in time order, with some history already folded.
  Hourly(kHour - 3600, editor, 1800);
  Hourly(kHour - 3600, browser, 600);
  WebHourly(kHour - 3600, news, browser, 300);
  for (int h = 0; h < 3; ++h) {
    // Each raw hour has 1000 s of editor time, 1500 s of browser time of which 500 s are on docs
    // and 250–450 s on news, and 750 s of chat time.
    std::int64_t base = kHour + h * 3600;
    Samples(editor, base, 200);
    Samples(browser, base + 1000, 300);
    WebSamples(docs, browser, base + 1000, 100);
    WebSamples(news, browser, base + 1500, 50 + 20 * h);
    Samples(chat, base + 2500, 150);
  }
  auto all = [&](WallTime from, WallTime to) {
    AllReports r;
    r.categories = Must(store_->SummaryByCategoryRange(ctx_, from, to));
    r.tags = Must(store_->SummaryByTag(ctx_, from, to));
    r.tag_apps = Must(store_->SummaryByTagAndApp(ctx_, from, to));
    r.apps = Must(store_->SummaryByApp(ctx_, from, to));
    r.websites = Must(store_->SummaryByWebsite(ctx_, from, to));
    r.buckets = Must(store_->SummaryByBucket(ctx_, from, to, BucketKind::Hour));
    r.tag_buckets = Must(store_->SummaryByBucketAndTag(ctx_, from, to, BucketKind::Hour));
    r.app_buckets = Must(store_->SummaryByBucketAndApp(ctx_, from, to, BucketKind::Hour));
    r.residual_buckets =
        Must(store_->SummaryByBucketAndAppResidual(ctx_, from, to, BucketKind::Hour));
    r.website_buckets = Must(store_->SummaryByBucketAndWebsite(ctx_, from, to, BucketKind::Hour));
    r.entity_categories =
        Must(store_->SummaryByBucketEntityAndCategory(ctx_, from, to, BucketKind::Hour));
    r.entity_tags = Must(store_->SummaryByBucketEntityAndTag(ctx_, from, to, BucketKind::Hour));
    return r;
  };
  const std::pair<std::int64_t, std::int64_t> ranges[] = {
      {kDay, kDay + 86400}, {kHour, kHour + 3600}, {kHour - 3600, kHour + 2 * 3600}};
  std::vector<AllReports> before;
  for (auto [from, to] : ranges) before.push_back(all(T(from), T(to)));
  ASSERT_EQ(before[0].apps.size(), 3u);
  // Productive time is editor 1800 folded + 3 × 1000 raw plus docs 3 × 500.
  ASSERT_EQ(before[0].categories["productive"], 1800 + 3 * 1000 + 3 * 500);

  // At 12:10 the rollup folds the hours before 11:00; at 14:10 all three.
  for (std::int64_t now : {kHour + 2 * 3600 + 600, kHour + 4 * 3600 + 600}) {
    SCOPED_TRACE(now);
    // The first run folds only the 10:00 hour and the second folds the rest, so each range is
    // compared once while partly folded and once fully folded.
    auto folded = store_->RollupOnce(ctx_, T(now));
    ASSERT_TRUE(folded) << folded.error().message();
    // RollupOnce returns the number of raw application samples it deleted, so each run must take
    // at least one.
    EXPECT_GT(*folded, 0);
    for (size_t i = 0; i < std::size(ranges); ++i) {
      EXPECT_EQ(all(T(ranges[i].first), T(ranges[i].second)), before[i]) << "range " << i;
    }
  }
  auto conn = store_->conn(ctx_);
  // After the 14:10 run the cutoff is 13:00, past every raw sample written above.
  auto left = (*conn)->Query("SELECT COUNT(*) FROM samples");
  ASSERT_TRUE(*left->Step());
  EXPECT_EQ(left->Int64(0), 0) << "the fold should have taken every raw sample";
}

TEST_F(ReportsTest, SummaryByBucketHasEveryCategoryInAscendingOrder) {
  std::int64_t p = AddApp("p", "productive");
  std::int64_t d = AddApp("d", "distracting");
  std::int64_t pe = AddApp("pe", "personal");
  // The rows are inserted out of hour order (20, 3, 3, 11). The report must return hours ascending
  // and give each row all four category columns, zero where there is no time.
  Hourly(kDay + 20 * 3600, p, 100);
  Hourly(kDay + 3 * 3600, d, 200);
  Hourly(kDay + 3 * 3600, pe, 50);
  Hourly(kDay + 11 * 3600, p, 30);
  EXPECT_EQ(
      Must(store_->SummaryByBucket(ctx_, T(kDay), T(kDay + 86400), BucketKind::Hour)),
      (std::vector<BucketSummary>{{3, 0, 0, 200, 50}, {11, 30, 0, 0, 0}, {20, 100, 0, 0, 0}}));
}

TEST_F(ReportsTest, RecentActivityFloor) {
  ScopedTZ new_york("EST5EDT,M3.2.0,M11.1.0");
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t app = AddApp("editor");
  // With no activity at all, the floor is the largest int64.
  EXPECT_EQ(Must(store_->recentActivityFloor(ctx_, 0)), kMax);
  auto none = Must(store_->AppFocusTotalsByName(ctx_, WallTime{}));
  // An app with no time still appears, with zero lifetime and zero recent time.
  EXPECT_EQ(none["editor"], (AppFocusTotals{0, 0}));

  // Local midnight of 2023-11-10 (EST) and the days after it.
  const std::int64_t nov10 = kDay - 4 * 86400 + 5 * 3600;
  // Three active days: two folded, the newest raw, with a second hour on the oldest day.
  Hourly(nov10 + 9 * 3600, app, 600);
  // 23:00 local is still on the nov10 local day, so that day counts once.
  Hourly(nov10 + 23 * 3600, app, 600);
  Hourly(nov10 + 2 * 86400 + 12 * 3600, app, 300);
  // Raw samples, 10 × 5 = 50 s, on the fourth day after nov10. Active time is 600 + 600 + 300 + 50
  // = 1550.
  Samples(app, nov10 + 4 * 86400 + 8 * 3600, 10);
  // With three active days, fewer than seven, the floor is the local midnight of the oldest one.
  EXPECT_EQ(Must(store_->recentActivityFloor(ctx_, 0)), nov10);
  // A lower bound after the oldest day leaves two days.
  EXPECT_EQ(Must(store_->recentActivityFloor(ctx_, nov10 + 86400)), nov10 + 2 * 86400);

  // Six older days: only the seventh most recent day and later are recent.
  for (int d = 1; d <= 6; ++d) Hourly(nov10 - d * 86400 + 15 * 3600, app, 60);
  const std::int64_t nov6 = nov10 - 4 * 86400;
  // There are now nine active days. Counting back seven gives the 14th, 12th, 10th, 9th, 8th, 7th
  // and 6th, so the floor is nov6.
  EXPECT_EQ(Must(store_->recentActivityFloor(ctx_, 0)), nov6);
  auto totals = Must(store_->AppFocusTotalsByName(ctx_, WallTime{}));
  // The lifetime (first field) includes all six older days. The recent total includes only the
  // four from nov6 on: 1550 + 4 × 60.
  EXPECT_EQ(totals["editor"], (AppFocusTotals{1550 + 6 * 60, 1550 + 4 * 60}));
  // The lower bound applies to the lifetime too.
  totals = Must(store_->AppFocusTotalsByName(ctx_, T(nov10)));
  // With nov10 as the lower bound, the six older days leave both figures.
  EXPECT_EQ(totals["editor"], (AppFocusTotals{1550, 1550}));
}

// Where the clocks jump over midnight, the day starts at the jump.
TEST_F(ReportsTest, RecentActivityFloorOnADayWithoutMidnight) {
  // Clocks go from 00:00 to 01:00 on the third Sunday of October (2023-10-15).
  ScopedTZ zone("<-03>3<-02>,M10.3.0/0,M2.3.0/0");
  std::int64_t app = AddApp("editor");
  const std::int64_t oct15 = 1697328000;  // 00:00 UTC
  Hourly(oct15 + 15 * 3600, app, 60);
  // There is no local midnight that day, so the floor is oct15 + 3 h, the instant the clocks jump.
  EXPECT_EQ(Must(store_->recentActivityFloor(ctx_, 0)), oct15 + 3 * 3600);
}

TEST_F(ReportsTest, StatsOnEmptyAndFilledDatabase) {
  // Stats of a freshly opened store, before any row is written.
  auto empty = Must(store_->Stats(ctx_));
  EXPECT_EQ(empty.SchemaVersion, kSchemaVersion);
  EXPECT_EQ(empty.Apps, 0);
  EXPECT_EQ(empty.HourlyRows, 0);
  EXPECT_EQ(empty.SamplesPendingRollup, 0);
  // Both timestamps are optional and stay unset while there is neither a sample nor a rollup.
  EXPECT_FALSE(empty.LastSampleTS);
  EXPECT_FALSE(empty.LastRollupTS);

  std::int64_t app = AddApp("editor");
  Hourly(kHour, app, 60);
  auto folded_only = Must(store_->Stats(ctx_));
  // With only a folded row, the last sample time is taken as the last second of its hour: kHour +
  // 3599.
  EXPECT_EQ(folded_only.LastSampleTS, kHour + 3599);
  Samples(app, kHour + 7200, 3);
  // The rollup time is set directly, so the test needs no real fold and its clock.
  store_->setLastRollup(T(kHour + 100));
  auto filled = Must(store_->Stats(ctx_));
  EXPECT_EQ(filled.Apps, 1);
  EXPECT_EQ(filled.HourlyRows, 1);
  EXPECT_EQ(filled.SamplesPendingRollup, 3);
  // The raw samples are at +7200, +7205 and +7210, so the newest raw sample (+7210) wins over the
  // folded hour.
  EXPECT_EQ(filled.LastSampleTS, kHour + 7210);
  EXPECT_EQ(filled.LastRollupTS, kHour + 100);
}

TEST_F(ReportsTest, ParseBucket) {
  struct Case {
    const char* text;
    std::optional<BucketKind> want;
    const char* format;
  } cases[] = {{"hour", BucketKind::Hour, "%H"},
               {"dow", BucketKind::DayOfWeek, "%w"},
               {"dom", BucketKind::DayOfMonth, "%d"},
               {"month", BucketKind::Month, "%m"},
               {"Hour", std::nullopt, ""},
               {"", std::nullopt, ""},
               {"hour ", std::nullopt, ""}};
  for (const Case& c : cases) {
    // Parsing is exact: "Hour" (case) and "hour " (trailing space) are rejected just like the
    // empty string.
    auto got = ParseBucket(c.text);
    if (!c.want) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), "unknown bucket " + Quote(c.text));
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, *c.want);
    // Each kind maps to the strftime field its buckets are read by.
    EXPECT_EQ(*bucketStrftime(*got), c.format);
  }
  // A value outside the enum is rejected by the report itself, and the error message carries the
  // raw number.
  auto bad = store_->SummaryByBucket(ctx_, T(0), T(1), static_cast<BucketKind>(7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown bucket 7");
}

// The error of a failed call, or an empty error when it succeeded.
template <typename T>
Error Err(const Result<T>& r) {
  return r ? Error() : r.error();
}

TEST_F(ReportsTest, FailuresNameTheirReport) {
  // With both folded tables renamed away, every report query fails. This includes
  // recentActivityFloor and Stats, which read them too.
  Exec(
      "ALTER TABLE hourly RENAME TO hourly_gone; "
      "ALTER TABLE website_hourly RENAME TO website_hourly_gone");
  WallTime from = T(0), to = T(kDay);
  auto k = BucketKind::Hour;
  struct Case {
    const char* want_prefix;
    Error err;
  } cases[] = {
      {"query summary by category range: ", Err(store_->SummaryByCategoryRange(ctx_, from, to))},
      {"query summary by tag: ", Err(store_->SummaryByTag(ctx_, from, to))},
      {"query summary by tag+app: ", Err(store_->SummaryByTagAndApp(ctx_, from, to))},
      {"query summary by app: ", Err(store_->SummaryByApp(ctx_, from, to))},
      {"query summary by website: ", Err(store_->SummaryByWebsite(ctx_, from, to))},
      {"query summary by bucket: ", Err(store_->SummaryByBucket(ctx_, from, to, k))},
      {"query summary by bucket+tag: ", Err(store_->SummaryByBucketAndTag(ctx_, from, to, k))},
      {"query summary by bucket+app: ", Err(store_->SummaryByBucketAndApp(ctx_, from, to, k))},
      {"query residual summary by bucket+app: ",
       Err(store_->SummaryByBucketAndAppResidual(ctx_, from, to, k))},
      {"query summary by bucket+website: ",
       Err(store_->SummaryByBucketAndWebsite(ctx_, from, to, k))},
      {"query summary by bucket+entity+category: ",
       Err(store_->SummaryByBucketEntityAndCategory(ctx_, from, to, k))},
      {"query summary by bucket+entity+tag: ",
       Err(store_->SummaryByBucketEntityAndTag(ctx_, from, to, k))},
      {"query active hours: ", Err(store_->recentActivityFloor(ctx_, 0))},
      {"count: ", Err(store_->Stats(ctx_))},
  };
  for (const Case& c : cases) {
    const std::string& msg = c.err.message();
    // rfind with position 0 succeeds only at the start, so this checks the prefix. The check on
    // the next line checks that the SQLite cause follows.
    EXPECT_EQ(msg.rfind(c.want_prefix, 0), 0u) << msg;
    EXPECT_NE(msg.find("no such table"), std::string::npos) << msg;
  }
}

// A statement that fails at its first step did not run; one that fails after rows came failed
// while iterating.
TEST_F(ReportsTest, CatalogueReadsTellRunFromIterationFailures) {
  // The apps view fails at its first step because json('{') is malformed, so ListApps reports
  // "query apps". The tag_colors view returns 'a' before the malformed second row fails, so
  // ListTagColors reports "iterate".
  Exec(
      "ALTER TABLE apps RENAME TO apps_gone; "
      "CREATE VIEW apps AS SELECT json('{') AS name, '' AS category, '' AS tag, '' AS title, "
      "'' AS color, 0 AS is_browser; "
      "ALTER TABLE tag_colors RENAME TO tag_colors_gone; "
      "CREATE VIEW tag_colors AS SELECT column1 AS tag, json(column2) AS color "
      "FROM (VALUES ('a', '1'), ('b', '{'))");
  EXPECT_EQ(Err(store_->ListApps(ctx_)).message().rfind("query apps: malformed JSON", 0), 0u);
  EXPECT_EQ(Err(store_->ListTagColors(ctx_)).message().rfind("iterate tag colors: malformed", 0),
            0u);
}

TEST_F(ReportsTest, RawDebugReads) {
  std::int64_t a = AddApp("alpha", "ignore");
  std::int64_t b = AddApp("beta", "neutral", "", true);
  std::int64_t site = AddWebsite("example.com");
  // alpha is in the 'ignore' category; the debug reads keep it anyway.
  Samples(a, kHour, 3);        // kHour .. kHour+10
  Samples(b, kHour + 100, 3);  // kHour+100 .. kHour+110
  WebSamples(site, b, kHour + 100, 2);
  // Newest first and cut to the limit: beta's last two samples.
  EXPECT_EQ(Must(store_->RecentSamples(ctx_, 2)),
            (std::vector<RecentSampleRow>{{kHour + 110, "beta"}, {kHour + 105, "beta"}}));
  // The limit of 5 exceeds the rows, so both website samples come back, newest first.
  EXPECT_EQ(Must(store_->RecentWebsiteSamples(ctx_, 5)),
            (std::vector<RecentWebsiteSampleRow>{{kHour + 105, "example.com", "beta"},
                                                 {kHour + 100, "example.com", "beta"}}));
  // Equal totals come in name order; 'ignore' is kept here.
  EXPECT_EQ(Must(store_->RecentAppTotals(ctx_, T(kHour))),
            (std::vector<DebugTotalRow>{{"alpha", 15}, {"beta", 15}}));
  // From kHour + 5, alpha loses its first sample and keeps 10 s. beta still has 15 s and now
  // leads, because the rows are sorted by descending total.
  EXPECT_EQ(Must(store_->RecentAppTotals(ctx_, T(kHour + 5))),
            (std::vector<DebugTotalRow>{{"beta", 15}, {"alpha", 10}}));
  EXPECT_EQ(Must(store_->RecentWebsiteTotals(ctx_, T(kHour))),
            (std::vector<DebugTotalRow>{{"example.com", 10}}));
  // Both website samples are before kHour + 200, so nothing is left.
  EXPECT_TRUE(Must(store_->RecentWebsiteTotals(ctx_, T(kHour + 200))).empty());

  Exec("INSERT INTO tag_colors (tag, color) VALUES ('work', '#abc'), ('', '#123456')");
  // The empty tag keeps its own color, and the map puts it before "work".
  EXPECT_EQ(Must(store_->ListTagColors(ctx_)),
            (std::map<std::string, std::string>{{"", "#123456"}, {"work", "#abc"}}));
}

}  // namespace
}  // namespace q9::store
