// The dashboard's parameter parsers and the goal anchor, without a server.
#include "api/dashboard.h"

#include <gtest/gtest.h>

namespace q9::api {
namespace {

// Sets the target to the dashboard path plus the query and splits it into raw path, path and raw
// query, so the parsers read the query as they would from a served request; a failed split fails
// the test but still returns the request.
http::Request Query(std::string query) {
  http::Request req;
  req.target = "/api/dashboard?" + query;
  EXPECT_TRUE(http::SplitTarget(req.target, &req.raw_path, &req.path, &req.raw_query));
  return req;
}

// Because the range is half-open, `to` itself is outside it: with [100, 200) and now 200 the
// anchor is 199. A range that has not begun anchors at `from`, and a one-second range always gives
// its only second, 100.
TEST(DashboardParamsTest, GoalAnchorIsNowInsideTheRangeElseItsNearerEnd) {
  struct Case {
    std::int64_t from, to, now, want;
  } cases[] = {
      {100, 200, 150, 150},                        // now inside
      {100, 200, 100, 100},                        // at the first second
      {100, 200, 199, 199},                        // at the last second
      {100, 200, 200, 199},                        // the range has ended: its last second
      {100, 200, 5000, 199}, {100, 200, 99, 100},  // the range lies ahead: its first second
      {100, 101, 50, 100},                         // one second long
      {100, 101, 500, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goalAnchor(c.from, c.to, c.now), c.want) << c.from << " " << c.to << " " << c.now;
  }
}

// 9223372036854775807 is INT64_MAX and parses, while one more overflows and is rejected. The debug
// limit instead lowers any oversized positive value to 200, even one past 64 bits. Every rejected
// limit, zero and signs included, gets the same message.
TEST(DashboardParamsTest, UnixSecondsAndDebugLimit) {
  EXPECT_EQ(parseUnixSeconds("-12"), -12);
  EXPECT_EQ(parseUnixSeconds("+12"), 12);
  EXPECT_EQ(parseUnixSeconds("9223372036854775807"), INT64_MAX);
  for (std::string bad : {"", "+", "-", "1e3", " 1", "1 ", "0x10", "--1", "9223372036854775808"}) {
    EXPECT_FALSE(parseUnixSeconds(bad)) << bad;
  }
  EXPECT_EQ(parseDebugLimit("1"), 1);
  EXPECT_EQ(parseDebugLimit("200"), 200);
  EXPECT_EQ(parseDebugLimit("201"), 200);
  EXPECT_EQ(parseDebugLimit("+7"), 7);
  EXPECT_EQ(parseDebugLimit("123456789012345678901234567890"), 200);
  for (std::string bad : {"0", "-1", "-500", "abc", "1.5", "", "+", " 3"}) {
    auto got = parseDebugLimit(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "limit must be a positive integer");
  }
}

// With neither bound given, `to` is now and `from` falls within the preceding day, which fits
// today's local midnight in any time zone. A query that sets only `to`, to that same midnight,
// makes `to` equal `from`; an empty half-open range is rejected.
TEST(DashboardParamsTest, RangeDefaultsToTodaySoFar) {
  const std::int64_t now = 1'700'000'000;
  auto range = parseRange(Query("bucket=hour"), now);
  ASSERT_TRUE(range);
  EXPECT_EQ(range->to, now);
  EXPECT_LE(range->from, now);
  EXPECT_GT(range->from, now - 86400);
  auto only_to = parseRange(Query("to=" + std::to_string(range->from)), now);
  ASSERT_FALSE(only_to);
  EXPECT_EQ(only_to.error().message(), "to must be after from");
}

}  // namespace
}  // namespace q9::api
