// Everything one dashboard answer shows, computed from one read of the rows it covers.
//
// The dashboard asks for up to twelve reports over the same range, plus the goals' periods and
// the applications' lifetime totals. Run one by one, each report scans the same rows again and
// converts every row's time to local time in SQL. Here the rows of the range (and of the goal
// periods next to it) are read once, in one read transaction, and every report is derived from
// them in memory with the same attribution rules as the statements in reports.cc: the same rows,
// the same sums, the same filters, the same order. Local times are converted once per stretch
// of constant UTC offset rather than once per row.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/catalog.h"
#include "store/export.h"
#include "store/reports.h"
#include "store/store.h"

namespace q9::store {

// Which reports to compute.
enum DashboardPart : unsigned {
  kPartBuckets = 1u << 0,                // SummaryByBucket
  kPartEntityCategoryBuckets = 1u << 1,  // SummaryByBucketEntityAndCategory
  kPartTagSummary = 1u << 2,             // SummaryByTag
  kPartTagBuckets = 1u << 3,             // SummaryByBucketAndTag
  kPartTagApps = 1u << 4,                // SummaryByTagAndApp
  kPartEntityTagBuckets = 1u << 5,       // SummaryByBucketEntityAndTag
  kPartAppSummary = 1u << 6,             // SummaryByApp
  kPartAppBuckets = 1u << 7,             // SummaryByBucketAndApp
  kPartWebsiteSummary = 1u << 8,         // SummaryByWebsite
  kPartWebsiteBuckets = 1u << 9,         // SummaryByBucketAndWebsite
  kPartResidualBuckets = 1u << 10,       // SummaryByBucketAndAppResidual
  kPartGoals = 1u << 11,                 // EvaluateGoalsAt(goal_anchor, goal_up_to)
  kPartCatalog = 1u << 12,  // ListApps, AppFocusTotalsByName(zero time), ListWebsites, ListTagColors
  // The range's tracked time: SummaryByCategoryRange added up.
  kPartTotal = 1u << 13,
  kPartDays = 1u << 14,      // SummaryByDay
  kPartPrevious = 1u << 15,  // SummaryByCategoryRange(compare_from, from)
};

// Which computers' time an answer counts: this one, and every other known one or those named.
struct DeviceChoice {
  bool this_device = true;
  bool all_others = false;
  std::vector<std::string> others;  // device ids, with all_others false

  static DeviceChoice All() { return {true, true, {}}; }
  static DeviceChoice ThisOnly() { return {true, false, {}}; }
  bool Counts(const std::string& id) const;
  bool AnyOther() const { return all_others || !others.empty(); }
};

// The time another computer of the same person recorded, as its device file gave it: its
// catalogue (export numbers are positions in these lists) and its folded hours, with its raw
// samples already folded in. Application time is net of the browser's website time, as a rollup
// leaves it.
struct OtherDevice {
  std::string id;
  std::vector<ExportApp> apps;
  std::vector<ExportWebsite> websites;
  std::vector<ExportHourlyRow> hourly;                // ascending hour_start
  std::vector<ExportWebsiteHourlyRow> website_hourly;  // ascending hour_start
};

// The other devices counted by `wanted` with their rows of [from, to).
using OtherDevicesLoader = std::function<Result<std::vector<OtherDevice>>(
    const Context& ctx, std::int64_t from, std::int64_t to,
    const std::function<bool(const std::string& id)>& wanted)>;

struct DashboardQuery {
  std::int64_t from = 0;  // [from, to) in Unix seconds
  std::int64_t to = 0;
  BucketKind kind = BucketKind::Hour;
  unsigned parts = 0;
  std::int64_t goal_anchor = 0;  // with kPartGoals
  std::int64_t goal_up_to = 0;
  // The computers the range's reports count, and those the goals count. Without a loader only
  // this computer's rows are read, whatever the choices name.
  DeviceChoice devices = DeviceChoice::ThisOnly();
  DeviceChoice goal_devices = DeviceChoice::ThisOnly();
  OtherDevicesLoader others;
  std::int64_t compare_from = 0;  // with kPartPrevious: the period before [from, to) starts here
};

// The reports asked for; the others stay empty.
struct DashboardData {
  std::vector<BucketSummary> buckets;
  std::vector<BucketEntityCategorySummary> entity_category_buckets;
  std::vector<TagSummary> tag_summary;
  std::vector<BucketTagSummary> tag_buckets;
  std::vector<AppByTagSummary> tag_apps;
  std::vector<BucketEntityTagSummary> entity_tag_buckets;
  std::vector<AppSummary> app_summary;
  std::vector<BucketAppSummary> app_buckets;
  std::vector<BucketWebsiteSummary> website_buckets;
  std::vector<WebsiteSummary> website_summary;
  std::vector<BucketAppSummary> residual_buckets;
  std::vector<GoalProgress> goals;
  std::vector<App> apps;
  std::map<std::string, AppFocusTotals> focus;
  std::vector<Website> websites;
  std::map<std::string, std::string> tag_colors;
  std::int64_t total = 0;  // with kPartTotal
  std::vector<BucketSummary> days;
  std::map<std::string, std::int64_t> previous;  // category -> seconds
};

// The reports of `q`, or nullopt when a row's time lies outside the years in which local time
// is computed here exactly as SQLite computes it (before 1971 or from 2038 on, UTC); the caller
// then runs the reports one by one. Failures are wrapped "dashboard: %w".
Result<std::optional<DashboardData>> LoadDashboard(Store& store, const Context& ctx,
                                                   const DashboardQuery& q);

}  // namespace q9::store
