/*
 * Tests Store::RollupOnce and Store::RollupLoop on a fixture database seeded with one browser, one
 * editor and two websites under fixed ids. Raw rows go straight into samples and website_samples 5
 * s apart, and the checks read hourly and website_hourly back with plain SQL. The tests cover
 * several things: the cutoff one hour behind the current hour, browser time moving to websites
 * without going below zero, late website samples carved out of already folded hours, report totals
 * unchanged by a fold, a failed step rolling back the whole fold, an invalid interval, and the
 * loop's first run and log lines.
 */
#include <map>
#include <thread>

#include "store/sqlite.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

constexpr std::int64_t kH = 1'700'002'800;  // a whole UTC hour, "08:00"
// The ids match the explicit ids SetUp inserts, so the helpers can use them without a lookup.
constexpr std::int64_t kBrowser = 1, kEditor = 2, kSite = 1, kOtherSite = 2;

class RollupTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = OpenStore();
    Exec(*store_,
         "INSERT INTO apps (id, name, is_browser, created_at) VALUES (1, 'Browser', 1, 1), "
         "(2, 'Editor', 0, 1);"
         "INSERT INTO websites (id, host, created_at) VALUES (1, 'example.com', 1), "
         "(2, 'docs.example.com', 1);");
  }
  void AppSamples(std::int64_t app, std::int64_t from, int count) {
    for (int i = 0; i < count; ++i) {
      // The column list is omitted, so the values rely on the table's column order (ts, app_id).
      Exec(*store_, fmt::format("INSERT INTO samples VALUES ({}, {})", from + 5 * i, app));
    }
  }
  void WebsiteSamples(std::int64_t site, std::int64_t app, std::int64_t from, int count) {
    for (int i = 0; i < count; ++i) {
      Exec(*store_,
           fmt::format("INSERT INTO website_samples VALUES ({}, {}, {})", from + 5 * i, site, app));
    }
  }
  // A missing row reads as −1, so "no row" can be told apart from a row clamped to 0.
  std::int64_t Hourly(std::int64_t hour, std::int64_t app) {
    return QueryInt(*store_, fmt::format("SELECT COALESCE(SUM(seconds), -1) FROM hourly WHERE "
                                         "hour_start = {} AND app_id = {}",
                                         hour, app));
  }
  std::int64_t WebsiteHourly(std::int64_t hour, std::int64_t site, std::int64_t app) {
    return QueryInt(*store_,
                    fmt::format("SELECT COALESCE(SUM(seconds), -1) FROM website_hourly "
                                "WHERE hour_start = {} AND website_id = {} AND app_id = {}",
                                hour, site, app));
  }
  // A failed fold gives −1 after recording the error, so the return value alone does not hide a
  // failure.
  std::int64_t Fold(std::int64_t now) {
    auto folded = store_->RollupOnce(ctx_, FromUnix(now));
    EXPECT_TRUE(folded) << folded.error().message();
    return folded.value_or(-1);
  }

  // What the reports add up over the whole record: each application's whole focus time, each
  // website's time, and each application's time outside listed websites, per hour and in total.
  std::map<std::string, std::int64_t> Totals() {
    std::map<std::string, std::int64_t> out;
    auto add = [&](const std::string& sql, const std::string& prefix) {
      auto conn = store_->conn(ctx_);
      auto stmt = (*conn)->Query(sql);
      while (*stmt->Step()) out[prefix + stmt->Text(0)] += stmt->Int64(1);
    };
    // "own/" is an app's time outside websites: folded seconds plus raw samples minus raw website
    // samples. "focus/" adds the website time back. "site/" is per website, and "all" is every
    // tracked second. A fold only moves time between raw and folded rows, so each sum must stay
    // the same.
    add("SELECT app_id, seconds FROM hourly", "own/");
    add("SELECT app_id, count(*) * 5 FROM samples GROUP BY app_id", "own/");
    add("SELECT app_id, -count(*) * 5 FROM website_samples GROUP BY app_id", "own/");
    add("SELECT website_id, seconds FROM website_hourly", "site/");
    add("SELECT website_id, count(*) * 5 FROM website_samples GROUP BY website_id", "site/");
    add("SELECT app_id, seconds FROM hourly", "focus/");
    add("SELECT app_id, seconds FROM website_hourly", "focus/");
    add("SELECT app_id, count(*) * 5 FROM samples GROUP BY app_id", "focus/");
    add("SELECT 'all', seconds FROM hourly", "");
    add("SELECT 'all', seconds FROM website_hourly", "");
    add("SELECT 'all', count(*) * 5 FROM samples", "");
    return out;
  }

  std::unique_ptr<Store> store_;
};

TEST_F(RollupTest, FoldsEverythingBeforeThePreviousHour) {
  // At 10:20 the cutoff is 09:00: 08:59:55 is folded, 09:00:00 stays raw.
  AppSamples(kEditor, kH + 3595, 2);
  // At 10:20 the cutoff is 09:00. Of the samples at 08:59:55 and 09:00:00, only the first goes, so
  // one sample is folded.
  EXPECT_EQ(Fold(kH + 2 * 3600 + 1200), 1);
  EXPECT_EQ(Hourly(kH, kEditor), 5);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM samples"), 1);
  EXPECT_EQ(QueryInt(*store_, "SELECT min(ts) FROM samples"), kH + 3600);
  EXPECT_GT(store_->lastRollup(), WallTime{});

  // A second run with nothing new folds nothing and changes nothing.
  EXPECT_EQ(Fold(kH + 2 * 3600 + 1200), 0);
  EXPECT_EQ(Hourly(kH, kEditor), 5);
}

TEST_F(RollupTest, WebsiteTimeComesOutOfTheBrowser) {
  struct Case {
    const char* name;
    int app_samples;
    int website_samples;
    std::int64_t want_hourly;
    std::int64_t want_website;
  } cases[] = {
      {"100 browser samples, 20 on a site", 100, 20, 400, 100},
      {"more website than browser samples", 3, 5, 0, 25},
  };
  for (const Case& c : cases) {
    // website_samples needs no reset, because the previous fold already deleted them.
    Exec(*store_, "DELETE FROM hourly; DELETE FROM website_hourly; DELETE FROM samples;");
    AppSamples(kBrowser, kH, c.app_samples);
    WebsiteSamples(kSite, kBrowser, kH, c.website_samples);
    AppSamples(kEditor, kH + 5 * c.app_samples, 10);
    // At 10:00 the cutoff is 09:00, so the whole 08:00 hour folds. Case one: 500 − 100 = 400. Case
    // two: 15 − 25 clamps to 0, while the site still gets 25.
    Fold(kH + 2 * 3600);
    EXPECT_EQ(Hourly(kH, kBrowser), c.want_hourly) << c.name;
    EXPECT_EQ(WebsiteHourly(kH, kSite, kBrowser), c.want_website) << c.name;
    // The editor's 10 samples give 50 s whatever happens to the browser.
    EXPECT_EQ(Hourly(kH, kEditor), 50) << c.name;
    EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM website_samples"), 0) << c.name;
  }
}

TEST_F(RollupTest, LateWebsiteSamplesAreCarvedOutOfAFoldedHourNeverBelowZero) {
  struct Case {
    const char* name;
    std::int64_t folded;
    int late;
    std::int64_t want_hourly;
    std::int64_t want_website;
  } cases[] = {
      {"two late samples", 600, 2, 590, 10},
      {"more than the hour held", 5, 3, 0, 15},
  };
  for (const Case& c : cases) {
    Exec(*store_, "DELETE FROM hourly; DELETE FROM website_hourly;");
    // The value order is hour_start, app_id, seconds. The editor's 300 s must come through the
    // carve untouched, since the carve matches on app_id.
    Exec(*store_, fmt::format("INSERT INTO hourly VALUES ({}, {}, {}), ({}, {}, 300)", kH, kBrowser,
                              c.folded, kH, kEditor));
    WebsiteSamples(kSite, kBrowser, kH + 100, c.late);
    // The cutoff is 10:00. The browser has no raw samples in the 08:00 hour, so the carve takes 5
    // s per late sample: 600 − 10 = 590 in one case, and 5 − 15 clamped to 0 in the other.
    Fold(kH + 3 * 3600);
    EXPECT_EQ(Hourly(kH, kBrowser), c.want_hourly) << c.name;
    EXPECT_EQ(WebsiteHourly(kH, kSite, kBrowser), c.want_website) << c.name;
    EXPECT_EQ(Hourly(kH, kEditor), 300) << c.name;
  }
}

TEST_F(RollupTest, TotalsAreTheSameBeforeAndAfterAFold) {
  // Four hours of mixed use: the browser on two sites and off them, the editor between.
  for (int hour = 0; hour < 4; ++hour) {
    const std::int64_t h = kH + hour * 3600;
    AppSamples(kBrowser, h, 200);
    WebsiteSamples(kSite, kBrowser, h, 50 + hour);
    WebsiteSamples(kOtherSite, kBrowser, h + 5 * 60, 30);
    AppSamples(kEditor, h + 1000, 300);
  }
  // The cutoffs are 09:00, 10:00 and 12:00. Two partial folds and a final one that takes every
  // sample each must leave the totals unchanged.
  for (std::int64_t now : {kH + 2 * 3600 + 10, kH + 3 * 3600 + 10, kH + 5 * 3600 + 10}) {
    auto before = Totals();
    Fold(now);
    EXPECT_EQ(Totals(), before) << "fold at " << now - kH;
  }
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM samples"), 0);
}

TEST_F(RollupTest, AFailingStepRollsTheWholeFoldBack) {
  AppSamples(kBrowser, kH, 10);
  WebsiteSamples(kSite, kBrowser, kH, 2);
  // The trigger aborts the last delete, after both folds and the sample delete have run, so the
  // rollback has to undo all of them.
  Exec(*store_,
       "CREATE TRIGGER fail_delete BEFORE DELETE ON website_samples BEGIN "
       "SELECT RAISE(ABORT, 'injected'); END");
  auto folded = store_->RollupOnce(ctx_, FromUnix(kH + 2 * 3600));
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().message().rfind("delete website_samples: injected", 0), 0u)
      << folded.error().message();
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM samples"), 10);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM hourly"), 0);
  EXPECT_EQ(QueryInt(*store_, "SELECT count(*) FROM website_hourly"), 0);
  // lastRollup is set only after the commit, so the failed run leaves it at its zero value.
  EXPECT_EQ(store_->lastRollup(), WallTime{});
}

TEST_F(RollupTest, AnIntervalBelowOneSecondFails) {
  store_.reset();
  // An interval of 500 ms gives no positive whole-second count, so RollupOnce fails before it
  // touches the database.
  auto store = OpenStore({.SampleInterval = std::chrono::milliseconds(500)});
  auto folded = store->RollupOnce(ctx_, FromUnix(kH));
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().message(), "sample interval must be positive, got 500ms");
}

TEST_F(RollupTest, LoopRunsAtOnceAndLogsOnlyWhatItFolded) {
  std::string sink;
  log::SetSinkForTesting(&sink);
  const std::int64_t old = SystemClock::Get().NowUnix() - 3 * 3600;
  // Three samples from the hour three hours back, all below the cutoff of the loop's first run.
  AppSamples(kEditor, old - old % 3600, 3);
  CancelSource cancel;
  // With a one-hour period only the initial run can happen before the cancel, so that run must
  // have folded the samples.
  std::jthread loop([&] { store_->RollupLoop(cancel.context(), std::chrono::hours(1)); });
  // Polls for up to about 10 s until the first run has emptied the samples table.
  for (int i = 0; i < 1000 && QueryInt(*store_, "SELECT count(*) FROM samples") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel.Cancel();
  loop.join();
  log::SetSinkForTesting(nullptr);
  EXPECT_NE(sink.find("rollup committed"), std::string::npos) << sink;
  // The log line must carry the folded count (3 samples) and the component attribute.
  EXPECT_NE(sink.find("samples_merged=3"), std::string::npos) << sink;
  EXPECT_NE(sink.find("component=rollup"), std::string::npos) << sink;
}

}  // namespace
}  // namespace q9::store
