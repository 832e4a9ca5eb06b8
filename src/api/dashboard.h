// The parameter parsers and shaping helpers of the dashboard's read endpoints, apart from the
// handlers so they can be tested on their own. Times are Unix seconds; local dates use the
// process's time zone.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/http.h"
#include "store/catalog.h"
#include "store/reports.h"

namespace q9::api {

enum class DashboardTab { kAll, kApps, kTags, kOverview, kWebsites, kCategories };

// A half-open range [from, to).
struct Range {
  std::int64_t from = 0;
  std::int64_t to = 0;
};

inline constexpr std::int64_t kDefaultDebugLimit = 50;
inline constexpr std::int64_t kMaxDebugLimit = 200;

// An optional sign and decimal digits, nothing else, within 64 bits.
Result<std::int64_t> parseUnixSeconds(std::string_view text);
// `from` and `to` of the query, defaulting to today's local midnight and now; "from: …",
// "to: …" or "to must be after from".
Result<Range> parseRange(const http::Request& req, std::int64_t now);
// `bucket` is required even for tabs that draw no buckets.
Result<store::BucketKind> parseBucket(const http::Request& req);
// `tab`; absent means all.
Result<DashboardTab> parseDashboardTab(const http::Request& req);
// The instant whose goal periods a range shows: now when it lies in the range, else the range's
// nearer end (its first second, or its last).
std::int64_t goalAnchor(std::int64_t from, std::int64_t to, std::int64_t now);
// The debug route's `limit`: a positive decimal integer, lowered to 200.
Result<std::int64_t> parseDebugLimit(std::string_view text);

// A goal's progress as the dashboard and the status answer show it.
boost::json::object GoalProgressJSON(const store::GoalProgress& goal);

// One application row per catalogue entry, in catalogue order, with its focus totals (0 when it
// has none) and whether it has an icon.
boost::json::array appsToDTOWithFocus(const std::vector<store::App>& apps,
                                      const std::map<std::string, store::AppFocusTotals>& totals,
                                      const std::function<bool(const std::string&)>& has_icon);

}  // namespace q9::api
