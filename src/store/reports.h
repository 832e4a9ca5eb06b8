// The rows the reports return. Every report totals seconds over a half-open range [from, to) and
// adds the hours the rollup has folded to the raw samples still waiting for it, so a fold leaves
// the totals unchanged. Time categorised "ignore" is left out of every summary; only the
// per-application lifetime totals and the catalogue reads keep it.
//
// Seconds are signed 64-bit; `Bucket` is a bucket value of the kind asked for (hour of day 0-23,
// day of week 0-6 from Sunday, day of month 1-31, month 1-12), taken in the process's local time
// zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace q9::store {

// How bucketed reports split a range. The values are what callers pass around and store.
enum class BucketKind : int { Hour = 0, DayOfWeek = 1, DayOfMonth = 2, Month = 3 };

// "hour", "dow", "dom" or "month", exactly; anything else fails with "unknown bucket %q".
Result<BucketKind> ParseBucket(std::string_view text);
// The strftime format of a kind ("%H", "%w", "%d", "%m"); "unknown bucket %d" for any other value.
Result<std::string> bucketStrftime(BucketKind kind);

struct AppSummary {
  std::string App;
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  std::int64_t Seconds = 0;
  bool operator==(const AppSummary&) const = default;
};

struct WebsiteSummary {
  std::string Host;  // the rule text
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  std::int64_t Seconds = 0;
  bool operator==(const WebsiteSummary&) const = default;
};

struct TagSummary {
  std::string Tag;  // '' for untagged time
  std::int64_t Seconds = 0;
  bool operator==(const TagSummary&) const = default;
};

struct AppByTagSummary {
  std::string Tag;
  std::string Name;  // application name or website rule
  std::string Title;
  std::string Kind;  // "app" or "website"
  std::int64_t Seconds = 0;
  bool operator==(const AppByTagSummary&) const = default;
};

struct BucketSummary {
  std::int64_t Bucket = 0;
  std::int64_t Productive = 0;
  std::int64_t Neutral = 0;
  std::int64_t Distracting = 0;
  std::int64_t Personal = 0;
  bool operator==(const BucketSummary&) const = default;
};

struct BucketAppSummary {
  std::int64_t Bucket = 0;
  std::string App;
  std::int64_t Seconds = 0;
  bool operator==(const BucketAppSummary&) const = default;
};

struct BucketTagSummary {
  std::int64_t Bucket = 0;
  std::string Tag;
  std::int64_t Seconds = 0;
  bool operator==(const BucketTagSummary&) const = default;
};

struct BucketWebsiteSummary {
  std::int64_t Bucket = 0;
  std::string Host;
  std::int64_t Seconds = 0;
  bool operator==(const BucketWebsiteSummary&) const = default;
};

struct BucketEntityCategorySummary {
  std::int64_t Bucket = 0;
  std::string Kind;  // "app" or "website"
  std::string Name;
  std::string Category;
  std::int64_t Seconds = 0;
  bool operator==(const BucketEntityCategorySummary&) const = default;
};

struct BucketEntityTagSummary {
  std::int64_t Bucket = 0;
  std::string Kind;  // "app" or "website"
  std::string Name;
  std::string Tag;
  std::int64_t Seconds = 0;
  bool operator==(const BucketEntityTagSummary&) const = default;
};

// A catalogue row of `apps`.
struct App {
  std::string Name;
  std::string Category;
  std::string Tag;
  std::string Title;
  std::string Color;
  bool IsBrowser = false;
  bool operator==(const App&) const = default;
};

// An application's whole focus time since a point, and the part of it on the last seven days that
// had activity.
struct AppFocusTotals {
  std::int64_t Lifetime = 0;
  std::int64_t Recent = 0;
  bool operator==(const AppFocusTotals&) const = default;
};

// Counters for the health endpoint; the two times are absent when there is nothing to report.
struct Stats {
  std::int64_t SchemaVersion = 0;
  std::int64_t Apps = 0;
  std::int64_t HourlyRows = 0;
  std::int64_t SamplesPendingRollup = 0;
  std::optional<std::int64_t> LastSampleTS;
  std::optional<std::int64_t> LastRollupTS;
};

struct RecentSampleRow {
  std::int64_t TS = 0;
  std::string App;
  bool operator==(const RecentSampleRow&) const = default;
};

struct RecentWebsiteSampleRow {
  std::int64_t TS = 0;
  std::string Website;  // the rule
  std::string App;      // the browser
  bool operator==(const RecentWebsiteSampleRow&) const = default;
};

struct DebugTotalRow {
  std::string Name;
  std::int64_t Seconds = 0;
  bool operator==(const DebugTotalRow&) const = default;
};

}  // namespace q9::store
