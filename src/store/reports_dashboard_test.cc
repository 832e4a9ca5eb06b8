// The dashboard's one-read reports against the reports run one by one, on generated years of
// activity in several time zones: the same rows with the same totals, in the order each report
// promises (rows with equal sort keys may come in another order).
#include "store/reports_dashboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "generate.h"
#include "store/sqlite.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

namespace fs = std::filesystem;

// 2025-03-30 00:40:00 UTC: a night of clock changes in Europe, a week before Lord Howe's.
constexpr std::int64_t kNow = 1743295200 + 2400;

template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

auto Tie(const TagSummary& r) { return std::tie(r.Tag, r.Seconds); }
auto Tie(const AppByTagSummary& r) { return std::tie(r.Tag, r.Name, r.Title, r.Kind, r.Seconds); }
auto Tie(const AppSummary& r) {
  return std::tie(r.App, r.Category, r.Tag, r.Title, r.Color, r.Seconds);
}
auto Tie(const WebsiteSummary& r) {
  return std::tie(r.Host, r.Category, r.Tag, r.Title, r.Color, r.Seconds);
}
auto Tie(const BucketSummary& r) {
  return std::tie(r.Bucket, r.Productive, r.Neutral, r.Distracting, r.Personal);
}
auto Tie(const BucketTagSummary& r) { return std::tie(r.Bucket, r.Tag, r.Seconds); }
auto Tie(const BucketAppSummary& r) { return std::tie(r.Bucket, r.App, r.Seconds); }
auto Tie(const BucketWebsiteSummary& r) { return std::tie(r.Bucket, r.Host, r.Seconds); }
auto Tie(const BucketEntityCategorySummary& r) {
  return std::tie(r.Bucket, r.Kind, r.Name, r.Category, r.Seconds);
}
auto Tie(const BucketEntityTagSummary& r) {
  return std::tie(r.Bucket, r.Kind, r.Name, r.Tag, r.Seconds);
}

// The orders the reports promise.
template <typename T>
bool HeavierFirst(const T& a, const T& b) {
  return a.Seconds > b.Seconds;
}
template <typename T>
bool ByBucketHeavierFirst(const T& a, const T& b) {
  return a.Bucket != b.Bucket ? a.Bucket < b.Bucket : a.Seconds > b.Seconds;
}
bool ByTagHeavierFirst(const AppByTagSummary& a, const AppByTagSummary& b) {
  return a.Tag != b.Tag ? a.Tag < b.Tag : a.Seconds > b.Seconds;
}
bool ByBucket(const BucketSummary& a, const BucketSummary& b) { return a.Bucket < b.Bucket; }

// The same rows as the report, whatever the order of rows with equal sort keys, in the order
// `before` that the report promises.
template <typename T, typename Before>
void ExpectSameRows(std::vector<T> got, std::vector<T> want, Before before,
                    const std::string& what) {
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_FALSE(before(got[i], got[i - 1])) << what << ": out of order at row " << i;
  }
  auto canonical = [](std::vector<T>& v) {
    std::sort(v.begin(), v.end(), [](const T& a, const T& b) { return Tie(a) < Tie(b); });
  };
  canonical(got);
  canonical(want);
  EXPECT_TRUE(got == want) << what << ": " << got.size() << " rows against " << want.size();
}

class DashboardReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-dashboard-reports-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(bench::Generate(ctx_, dir_ + "/q9.db", {.years = 0.25, .seed = 3, .now = kNow}));
    auto store = Store::Open(ctx_, dir_ + "/q9.db", {});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    // Raw website time beyond the browser's own raw time in one hour (the net time stops at 0),
    // website time of a browser with no raw samples of its own, and goals of every kind.
    Exec(R"(
      INSERT INTO apps (id, name, category, tag, is_browser, created_at)
        VALUES (9001, 'Lynx', 'neutral', 'web', 1, 1);
      INSERT INTO samples (ts, app_id) VALUES (1743292805, 9001), (1743292810, 9001);
      INSERT INTO website_samples (ts, website_id, app_id)
        SELECT 1743292800 + 5 * k, (SELECT MIN(id) FROM websites), 9001
        FROM (SELECT 1 AS k UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4);
      INSERT INTO website_samples (ts, website_id, app_id)
        VALUES (1743289300, (SELECT MAX(id) FROM websites), 9001);
      -- Raw time on an ignored website, which leaves the browser's own rows.
      INSERT INTO samples (ts, app_id) VALUES (1743289205, 9001), (1743289210, 9001);
      INSERT INTO website_samples (ts, website_id, app_id)
        SELECT 1743289205, id, 9001 FROM websites WHERE category = 'ignore' LIMIT 1;
      INSERT INTO goals (kind, target_key, period, direction, seconds, created_at, position) VALUES
        ('app', 'Code', 'weekly', 'at_least', 3600, 1, 10),
        ('website', 'github.com', 'monthly', 'at_most', 7200, 1, 11),
        ('total', '', 'daily', 'at_least', 600, 1, 12),
        ('tag', '', 'daily', 'at_most', 600, 1, 13);
    )");
  }
  void TearDown() override {
    store_.reset();
    fs::remove_all(dir_);
  }
  void Exec(const std::string& sql) {
    auto conn = store_->conn(ctx_);
    ASSERT_TRUE(conn);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Every part over [from, to), compared with the reports run one by one.
  void Compare(std::int64_t from, std::int64_t to, BucketKind kind, std::int64_t now) {
    const std::string what = fmt::format("[{}, {}) kind {} now {} TZ {}", from, to,
                                         static_cast<int>(kind), now, getenv("TZ"));
    SCOPED_TRACE(what);
    Store& s = *store_;
    const std::int64_t anchor = std::clamp(now, from, to - 1);
    // The period before, as long as this one, for the comparison.
    const std::int64_t before = from - (to - from);
    DashboardQuery query{from, to, kind, ~0u, anchor, now};
    query.compare_from = before;
    auto loaded = Must(LoadDashboard(s, ctx_, query));
    ASSERT_TRUE(loaded.has_value());
    const DashboardData& d = *loaded;
    const WallTime f = FromUnix(from), t = FromUnix(to);
    ExpectSameRows(d.buckets, Must(s.SummaryByBucket(ctx_, f, t, kind)), ByBucket, "buckets");
    ExpectSameRows(d.entity_category_buckets,
                   Must(s.SummaryByBucketEntityAndCategory(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketEntityCategorySummary>, "entity categories");
    ExpectSameRows(d.tag_summary, Must(s.SummaryByTag(ctx_, f, t)), HeavierFirst<TagSummary>,
                   "tags");
    ExpectSameRows(d.tag_buckets, Must(s.SummaryByBucketAndTag(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketTagSummary>, "tag buckets");
    ExpectSameRows(d.tag_apps, Must(s.SummaryByTagAndApp(ctx_, f, t)), ByTagHeavierFirst,
                   "tag apps");
    ExpectSameRows(d.entity_tag_buckets, Must(s.SummaryByBucketEntityAndTag(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketEntityTagSummary>, "entity tags");
    ExpectSameRows(d.app_summary, Must(s.SummaryByApp(ctx_, f, t)), HeavierFirst<AppSummary>,
                   "apps");
    ExpectSameRows(d.app_buckets, Must(s.SummaryByBucketAndApp(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketAppSummary>, "app buckets");
    ExpectSameRows(d.website_summary, Must(s.SummaryByWebsite(ctx_, f, t)),
                   HeavierFirst<WebsiteSummary>, "websites");
    ExpectSameRows(d.website_buckets, Must(s.SummaryByBucketAndWebsite(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketWebsiteSummary>, "website buckets");
    ExpectSameRows(d.residual_buckets, Must(s.SummaryByBucketAndAppResidual(ctx_, f, t, kind)),
                   ByBucketHeavierFirst<BucketAppSummary>, "residual buckets");
    std::int64_t total = 0;
    for (const auto& [category, seconds] : Must(s.SummaryByCategoryRange(ctx_, f, t))) {
      total += seconds;
    }
    EXPECT_EQ(d.total, total);
    EXPECT_EQ(d.days, Must(s.SummaryByDay(ctx_, f, t)));
    EXPECT_EQ(d.previous, Must(s.SummaryByCategoryRange(ctx_, FromUnix(before), f)));
    EXPECT_EQ(d.goals, Must(s.EvaluateGoalsAt(ctx_, FromUnix(anchor), FromUnix(now))));
    EXPECT_EQ(d.apps, Must(s.ListApps(ctx_)));
    EXPECT_EQ(d.focus, Must(s.AppFocusTotalsByName(ctx_, WallTime{})));
    EXPECT_EQ(d.websites, Must(s.ListWebsites(ctx_)));
    EXPECT_EQ(d.tag_colors, Must(s.ListTagColors(ctx_)));

    // Each tab's own parts alone come out as they do among all the others.
    const unsigned tabs[] = {
        kPartBuckets | kPartEntityCategoryBuckets | kPartGoals,
        kPartBuckets | kPartEntityCategoryBuckets,
        kPartTagSummary | kPartTagBuckets | kPartTagApps | kPartEntityTagBuckets,
        kPartAppSummary | kPartAppBuckets,
        kPartWebsiteSummary | kPartWebsiteBuckets,
    };
    for (unsigned parts : tabs) {
      auto one = Must(LoadDashboard(s, ctx_, {from, to, kind, parts, anchor, now}));
      ASSERT_TRUE(one.has_value());
      auto pick = [parts](const DashboardData& x, unsigned part, auto member) {
        return parts & part ? x.*member : std::remove_cvref_t<decltype(x.*member)>{};
      };
      EXPECT_EQ(one->buckets, pick(d, kPartBuckets, &DashboardData::buckets)) << parts;
      EXPECT_EQ(one->entity_category_buckets,
                pick(d, kPartEntityCategoryBuckets, &DashboardData::entity_category_buckets));
      EXPECT_EQ(one->goals, pick(d, kPartGoals, &DashboardData::goals)) << parts;
      EXPECT_EQ(one->tag_summary, pick(d, kPartTagSummary, &DashboardData::tag_summary));
      EXPECT_EQ(one->tag_buckets, pick(d, kPartTagBuckets, &DashboardData::tag_buckets));
      EXPECT_EQ(one->tag_apps, pick(d, kPartTagApps, &DashboardData::tag_apps));
      EXPECT_EQ(one->entity_tag_buckets,
                pick(d, kPartEntityTagBuckets, &DashboardData::entity_tag_buckets));
      EXPECT_EQ(one->app_summary, pick(d, kPartAppSummary, &DashboardData::app_summary));
      EXPECT_EQ(one->app_buckets, pick(d, kPartAppBuckets, &DashboardData::app_buckets));
      EXPECT_EQ(one->website_summary,
                pick(d, kPartWebsiteSummary, &DashboardData::website_summary));
      EXPECT_EQ(one->website_buckets,
                pick(d, kPartWebsiteBuckets, &DashboardData::website_buckets));
      EXPECT_TRUE(one->residual_buckets.empty() && one->apps.empty() && one->websites.empty());
    }
  }

  Context ctx_;
  std::string dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(DashboardReportsTest, SameAsEachReportInEveryZone) {
  const BucketKind kinds[] = {BucketKind::Hour, BucketKind::DayOfWeek, BucketKind::DayOfMonth,
                              BucketKind::Month};
  struct Span {
    std::int64_t from, to, now;
  } spans[] = {
      {kNow - 86400, kNow, kNow},                // a day up to now
      {kNow - 7 * 86400, kNow - 1000, kNow},     // a week that ended mid-hour, raw rows after it
      {kNow - 30 * 86400, kNow, kNow + 5000},    // a month, asked later
      {kNow - 100 * 86400, kNow + 86400, kNow},  // everything and beyond
      {kNow - 3599, kNow - 3598, kNow},          // one second
      {kNow - 40 * 86400 + 1234, kNow - 20 * 86400 + 77, kNow},  // in the past, odd edges
      {kNow + 86400, kNow + 2 * 86400, kNow},    // tomorrow: nothing yet
  };
  // UTC, a zone an hour off with summer time, half an hour off, and half an hour of summer time
  // at a quarter-hour offset; rule strings need no zone files.
  for (const char* zone : {"UTC0", "CET-1CEST,M3.5.0,M10.5.0/3", "<+0530>-5:30",
                           "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
                           "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0"}) {
    ScopedTZ tz(zone);
    for (const Span& span : spans) {
      for (BucketKind kind : kinds) Compare(span.from, span.to, kind, span.now);
    }
  }
}

// Local time before 1971 is SQLite's own; such rows leave the work to the reports.
TEST_F(DashboardReportsTest, RowsBefore1971AreLeftToTheReports) {
  Exec("INSERT INTO hourly (hour_start, app_id, seconds) VALUES (3600, 9001, 60)");
  auto far = Must(LoadDashboard(*store_, ctx_, {0, kNow, BucketKind::Hour, kPartBuckets, 0, 0}));
  EXPECT_FALSE(far.has_value());
  auto near = Must(
      LoadDashboard(*store_, ctx_, {kNow - 86400, kNow, BucketKind::Hour, kPartBuckets, 0, 0}));
  EXPECT_TRUE(near.has_value());
}

}  // namespace
}  // namespace q9::store
