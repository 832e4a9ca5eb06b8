// Goals: shape checks, the display order and its refusals, changes, the percent and status table,
// the local calendar in zones whose clocks jump at midnight, and evaluation over recorded time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "store/catalog.h"
#include "store/store_testing.h"

namespace q9::store {
namespace {

// Unwraps a Result for setup steps. A failure is recorded as a non-fatal expectation with the
// error's message, and a default T is returned so the test goes on and fails at the checks that
// follow.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : T{};
}

// Builds a Goal with a zero ID and a zero trailing field. The store fills both: AddGoal returns
// the new ID, and ListGoals shows a real CreatedAt.
Goal G(std::string kind, std::string target, std::string period, std::string direction,
       std::int64_t seconds, bool enabled = true) {
  return Goal{0,
              std::move(kind),
              std::move(target),
              std::move(period),
              std::move(direction),
              seconds,
              enabled,
              0};
}

// Each test gets a freshly opened store from the base fixture. Tests that need recorded time or
// apps insert rows directly with Exec.
class GoalsTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = OpenStore();
    ASSERT_TRUE(store_);
  }
  // The store is released before the base fixture's teardown runs, so it is closed before anything
  // the base set up is torn down.
  void TearDown() override {
    store_.reset();
    StoreFixture::TearDown();
  }
  // Goal IDs in the order ListGoals returns them, which is the display order that ReorderGoals
  // changes.
  std::vector<std::int64_t> Ids() {
    std::vector<std::int64_t> ids;
    for (const Goal& g : Must(store_->ListGoals(ctx_))) ids.push_back(g.ID);
    return ids;
  }

  std::unique_ptr<Store> store_;
};

// Each invalid case breaks several rules at once, so the expected message shows which check runs
// first. The order is kind, direction, period, seconds > 0, length against the period, and only
// then the target_key. For example, "total" with target "x" and 86401 seconds reports the length
// and not the non-empty target. The limits are 86400 for daily, 604800 for weekly and 2678400 (31
// days) for monthly, and each limit is itself accepted.
TEST(GoalShapeTest, ChecksInOrder) {
  struct Case {
    Goal goal;
    const char* error;  // null: valid
  } cases[] = {
      {G("total", "", "daily", "at_least", 7200), nullptr},
      {G("tag", "", "weekly", "at_most", 60), nullptr},  // untagged time
      {G("category", "personal", "monthly", "at_least", 2678400), nullptr},
      {G("app", "firefox", "daily", "at_most", 86400), nullptr},
      {G("website", "docs.org", "daily", "at_most", 1), nullptr},
      {G("bogus", "", "yearly", "sideways", 0),
       "invalid goal: kind must be category, tag, total, "
       "app, or website"},
      {G("total", "", "yearly", "sideways", 0),
       "invalid goal: direction must be at_least or at_most"},
      {G("total", "", "yearly", "at_most", 0),
       "invalid goal: period must be daily, weekly, or monthly"},
      {G("total", "", "daily", "at_most", 0), "invalid goal: seconds must be > 0"},
      {G("total", "", "daily", "at_most", -5), "invalid goal: seconds must be > 0"},
      {G("total", "x", "daily", "at_most", 86401),
       "invalid goal: the time is longer than the period"},
      {G("total", "", "weekly", "at_most", 604801),
       "invalid goal: the time is longer than the period"},
      {G("total", "", "monthly", "at_most", 2678401),
       "invalid goal: the time is longer than the period"},
      {G("total", "x", "daily", "at_most", 60),
       "invalid goal: total goals must have an empty target_key"},
      {G("category", "ignore", "daily", "at_most", 60),
       "invalid goal: category target_key must be productive, neutral, distracting, or personal"},
      {G("app", "", "daily", "at_most", 60), "invalid goal: app target_key must be non-empty"},
      {G("website", "", "daily", "at_most", 60),
       "invalid goal: website target_key must be non-empty"},
  };
  for (const Case& c : cases) {
    auto st = validateGoalShape(c.goal);
    if (!c.error) {
      EXPECT_TRUE(st) << c.goal.Kind << " " << st.error().message();
      continue;
    }
    // Every refusal must carry ErrInvalidGoal. Only the length refusals must also carry
    // ErrGoalTooLong, which the ends_with check ties to the message text.
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(Is(st.error(), ErrInvalidGoal));
    EXPECT_EQ(Is(st.error(), ErrGoalTooLong),
              std::string(c.error).ends_with("longer than the period"));
  }
}

// Percent truncates below the target: 2699/3600 reads 74, not 75. Above the target it never reads
// 100: 1000/999 is 100.1 and reads 101. "approaching" starts at 75% for both directions. at_least
// turns "met" at exactly the target. at_most turns "breached" only past it, so 3600/3600 is still
// "approaching". A zero or negative target gives 0% and "on_track". INT64_MAX/1 must read
// INT64_MAX, so multiplying by 100 may not overflow.
TEST(GoalProgressTest, PercentAndStatus) {
  struct Case {
    std::int64_t so_far, target, percent;
    const char* at_least;
    const char* at_most;
  } cases[] = {
      {0, 3600, 0, "on_track", "on_track"},
      {2699, 3600, 74, "on_track", "on_track"},
      {2700, 3600, 75, "approaching", "approaching"},
      {3599, 3600, 99, "approaching", "approaching"},
      {3600, 3600, 100, "met", "approaching"},
      {3601, 3600, 101, "met", "breached"},
      {7200, 3600, 200, "met", "breached"},
      {1000, 999, 101, "met", "breached"},  // 100.1 % must not read as exactly reached
      {5, 0, 0, "on_track", "on_track"},
      {5, -1, 0, "on_track", "on_track"},
      {INT64_MAX, 1, INT64_MAX, "met", "breached"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(goalPercent(c.so_far, c.target), c.percent) << c.so_far << "/" << c.target;
    EXPECT_EQ(goalStatus("at_least", c.so_far, c.target), c.at_least) << c.so_far;
    EXPECT_EQ(goalStatus("at_most", c.so_far, c.target), c.at_most) << c.so_far;
  }
  // An unknown direction falls back to "on_track" even at 200% of the target.
  EXPECT_EQ(goalStatus("sideways", 7200, 3600), "on_track");
}

// Out-of-range parts roll over into neighbouring months and years. Month 13 is January of the next
// year, day 0 is the last day of the month before (February 29 in 2024), and month -11 of 2024 is
// January 2023.
TEST(CalendarTest, LocalMidnightNormalisesTheDate) {
  ScopedTZ zone("UTC0");
  struct Case {
    int y, m, d;
    std::int64_t want;
  } cases[] = {
      {2024, 1, 32, 1706745600},   // 2024-02-01
      {2023, 13, 1, 1704067200},   // 2024-01-01
      {2024, 3, 0, 1709164800},    // 2024-02-29
      {2024, 0, 1, 1701388800},    // 2023-12-01
      {2024, -11, 1, 1672531200},  // 2023-01-01
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUnix(localMidnight(c.y, c.m, c.d)), c.want) << c.y << "-" << c.m << "-" << c.d;
  }
}

// A daily period starts at the first instant that exists on that local date, and the next period's
// start is the current period's end. When midnight is skipped, the day starts at 01:00 and lasts
// 23 hours: 1725850800 - 1725768000 = 82800. When 23:00 to midnight repeats, the Saturday runs
// 90000 seconds, or 25 hours. Weeks and months take their length from the same local boundaries,
// so they gain or lose the hour too.
TEST(CalendarTest, PeriodsAcrossClockChanges) {
  struct Case {
    const char* zone;
    const char* what;
    std::int64_t at;
    const char* period;
    std::int64_t start, end;
  } cases[] = {
      {"UTC0", "Sunday 00:30", 1699747200 + 1800, "weekly", 1699747200, 1699747200 + 7 * 86400},
      {"UTC0", "last second of a day", 1699833599, "daily", 1699747200, 1699833600},
      // Santiago: on 2024-09-08 the clocks go from 00:00 straight to 01:00.
      {"America/Santiago", "the day without midnight", 1725796800, "daily", 1725768000, 1725850800},
      {"America/Santiago", "the day before it", 1725767999, "daily", 1725681600, 1725768000},
      {"America/Santiago", "the week ending at the jump", 1725451200, "weekly", 1725163200,
       1725768000},
      {"America/Santiago", "the week starting at the jump", 1726056000, "weekly", 1725768000,
       1726369200},
      {"America/Santiago", "a month that gains an hour", 1726833600, "monthly", 1725163200,
       1727751600},
      // Santiago on 2024-04-06: 23:00 to midnight comes twice, so Saturday has 25 hours.
      {"America/Santiago", "the 25-hour day", 1712404800, "daily", 1712372400, 1712462400},
      {"America/Santiago", "a week that loses an hour", 1712145600, "weekly", 1711854000,
       1712462400},
      // Havana: on 2024-03-10 the clocks jump from 00:00 to 01:00; on 2024-11-03 midnight comes
      // twice and the day starts at the first.
      {"America/Havana", "the day without midnight", 1710072000, "daily", 1710046800, 1710129600},
      {"America/Havana", "the day with two midnights", 1730635200, "daily", 1730606400, 1730696400},
      // A rule string, independent of the zone database: 00:00 to 01:00 on 2023-10-15.
      {"<-03>3<-02>,M10.3.0/0,M2.3.0/0", "rule string", 1697371200, "daily", 1697338800,
       1697338800 + 23 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + ": " + c.what);
    // ScopedTZ sets the process time zone for one case only, so each case's local calendar follows
    // its own zone.
    ScopedTZ zone(c.zone);
    auto start = periodStart(c.period, FromUnix(c.at));
    ASSERT_TRUE(start) << start.error().message();
    EXPECT_EQ(ToUnix(*start), c.start);
    EXPECT_EQ(ToUnix(nextPeriodStart(c.period, *start)), c.end);
  }
  // Weeks from Monday: a Sunday belongs to the week that began six days before; a Monday starts
  // its own.
  {
    ScopedTZ zone("UTC0");
    const std::int64_t sunday = 1699747200;  // 2023-11-12, a Sunday
    // The third argument is the week start, with 1 for Monday and 0 for Sunday. Sunday 00:30 falls
    // in the week that began Monday, six days earlier. The following Monday starts its own week
    // with 1, but belongs to the week from the Sunday with 0.
    EXPECT_EQ(ToUnix(*periodStart("weekly", FromUnix(sunday + 1800), 1)), sunday - 6 * 86400);
    EXPECT_EQ(ToUnix(*periodStart("weekly", FromUnix(sunday + 86400 + 5), 1)), sunday + 86400);
    EXPECT_EQ(ToUnix(*periodStart("weekly", FromUnix(sunday + 86400 + 5), 0)), sunday);
  }
  // An unknown period is an error from periodStart. nextPeriodStart has no error path and returns
  // its input unchanged.
  auto bad = periodStart("yearly", FromUnix(0));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown period \"yearly\"");
  EXPECT_EQ(nextPeriodStart("yearly", FromUnix(42)), FromUnix(42));
}

// Goals list in the order they were added, and refused adds leave that list untouched.
TEST_F(GoalsTest, AddListAndRefuse) {
  Exec(*store_, "INSERT INTO apps (name, tag, created_at) VALUES ('editor', 'work', 1)");
  const std::int64_t a = Must(store_->AddGoal(ctx_, G("total", "", "daily", "at_least", 7200)));
  // The tag target " Work " is stored as "work", the spelling the apps table already uses.
  const std::int64_t b =
      Must(store_->AddGoal(ctx_, G("tag", " Work ", "weekly", "at_most", 60, false)));
  const std::int64_t c =
      Must(store_->AddGoal(ctx_, G("category", "personal", "monthly", "at_least", 2678400)));
  auto goals = Must(store_->ListGoals(ctx_));
  ASSERT_EQ(goals.size(), 3u);
  EXPECT_EQ(goals[0].ID, a);
  EXPECT_EQ(goals[1].ID, b);
  EXPECT_EQ(goals[1].TargetKey, "work");  // the spelling in use
  EXPECT_FALSE(goals[1].Enabled);
  EXPECT_EQ(goals[2].ID, c);
  EXPECT_GT(goals[0].CreatedAt, 1700000000);

  // "WORK" weekly at_most matches the existing tag goal despite the different case and seconds, so
  // a duplicate is judged on kind, target and period rather than on the limit.
  auto dup = store_->AddGoal(ctx_, G("tag", "WORK", "weekly", "at_most", 120));
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), ErrGoalExists));
  EXPECT_EQ(dup.error().message(), "goal already exists");
  // 90000 seconds is more than a day's 86400, refused as too long.
  auto too_long = store_->AddGoal(ctx_, G("total", "", "daily", "at_most", 90000));
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(Is(too_long.error(), ErrGoalTooLong));
  auto bad_target = store_->AddGoal(ctx_, G("category", "ignore", "daily", "at_most", 60));
  ASSERT_FALSE(bad_target);
  EXPECT_TRUE(Is(bad_target.error(), ErrInvalidGoal));
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{a, b, c}));
}

// ReorderGoals needs an exact permutation of every current goal ID: no duplicate, none missing, no
// extra or unknown ID, and not empty. Any refusal returns ErrGoalOrder and leaves the previous
// order in place, which the check after each case confirms.
TEST_F(GoalsTest, ReorderIsAllOrNothing) {
  const std::int64_t a = Must(store_->AddGoal(ctx_, G("total", "", "daily", "at_least", 60)));
  const std::int64_t b = Must(store_->AddGoal(ctx_, G("total", "", "weekly", "at_least", 60)));
  const std::int64_t c = Must(store_->AddGoal(ctx_, G("total", "", "monthly", "at_least", 60)));
  ASSERT_TRUE(store_->ReorderGoals(ctx_, {c, a, b}));
  const std::vector<std::int64_t> order = {c, a, b};
  EXPECT_EQ(Ids(), order);

  struct Case {
    const char* name;
    std::vector<std::int64_t> ids;
  } refused[] = {
      {"duplicate", {a, a, b}},      {"duplicate at the end", {b, a, a}}, {"missing", {a, b}},
      {"extra", {a, b, c, c + 100}}, {"unknown", {a, b, c + 100}},        {"empty", {}},
  };
  for (const Case& r : refused) {
    auto st = store_->ReorderGoals(ctx_, r.ids);
    ASSERT_FALSE(st) << r.name;
    EXPECT_TRUE(Is(st.error(), ErrGoalOrder)) << r.name << ": " << st.error().message();
    EXPECT_EQ(Ids(), order) << r.name;
  }
  // A list made before another goal was added is stale.
  const std::int64_t d = Must(store_->AddGoal(ctx_, G("total", "", "daily", "at_most", 60)));
  // d was added after the reorder and went to the end, so {a, b, c} no longer names every goal and
  // is refused like a missing ID.
  auto stale = store_->ReorderGoals(ctx_, {a, b, c});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), ErrGoalOrder));
  EXPECT_EQ(Ids(), (std::vector<std::int64_t>{c, a, b, d}));
}

// UpdateGoal takes optional seconds, enabled and direction. A nullopt leaves that field alone, and
// a call with all three empty succeeds without changing anything.
TEST_F(GoalsTest, UpdateAndDelete) {
  const std::int64_t a = Must(store_->AddGoal(ctx_, G("total", "", "daily", "at_least", 60)));
  const std::int64_t b = Must(store_->AddGoal(ctx_, G("total", "", "daily", "at_most", 60)));
  using OS = std::optional<std::string>;
  using OI = std::optional<std::int64_t>;
  using OB = std::optional<bool>;
  // 86400 is exactly a day, so it passes the daily length check.
  ASSERT_TRUE(store_->UpdateGoal(ctx_, a, OI(86400), OB(false), std::nullopt));
  ASSERT_TRUE(store_->UpdateGoal(ctx_, a, std::nullopt, std::nullopt, std::nullopt));
  auto goals = Must(store_->ListGoals(ctx_));
  EXPECT_EQ(goals[0].Seconds, 86400);
  EXPECT_FALSE(goals[0].Enabled);

  struct Case {
    const char* name;
    std::int64_t id;
    OI seconds;
    OB enabled;
    OS direction;
    const Error* sentinel;
    const char* message;
  } refused[] = {
      {"too long", a, OI(86401), std::nullopt, std::nullopt, &ErrGoalTooLong,
       "invalid goal: the time is longer than the period"},
      {"zero", a, OI(0), std::nullopt, std::nullopt, &ErrInvalidGoal,
       "invalid goal: seconds must be > 0"},
      {"direction", a, std::nullopt, std::nullopt, OS("up"), &ErrInvalidGoal,
       "invalid goal: direction must be at_least or at_most"},
      {"missing with seconds", 999, OI(60), std::nullopt, std::nullopt, &ErrNotFound,
       "goal 999: not found"},
      {"missing", 999, std::nullopt, OB(true), std::nullopt, &ErrNotFound, "goal 999: not found"},
      // The new direction would make a second goal like b.
      {"duplicate", a, std::nullopt, std::nullopt, OS("at_most"), &ErrInvalidGoal, nullptr},
  };
  for (const Case& r : refused) {
    auto st = store_->UpdateGoal(ctx_, r.id, r.seconds, r.enabled, r.direction);
    ASSERT_FALSE(st) << r.name;
    EXPECT_TRUE(Is(st.error(), *r.sentinel)) << r.name << ": " << st.error().message();
    if (r.message) {
      EXPECT_EQ(st.error().message(), r.message);
    }
    // Every refused update must leave the whole list, every field of every goal, equal to what it
    // was before.
    EXPECT_EQ(Must(store_->ListGoals(ctx_)), goals) << r.name;
  }

  // Deleting is not idempotent. The second delete of b reports ErrNotFound with the ID in its
  // message.
  ASSERT_TRUE(store_->DeleteGoal(ctx_, b));
  auto again = store_->DeleteGoal(ctx_, b);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrNotFound));
  EXPECT_EQ(again.error().message(), fmt::format("goal {}: not found", b));
}

// Goals evaluated over one recorded day in UTC, by every kind of subject.
TEST_F(GoalsTest, EvaluateOverRecordedTime) {
  // Recorded day: editor (productive, tag work) has 3600 + 1800 seconds. Firefox (neutral,
  // untagged, a browser) has 480 seconds of its own and 120 more on docs.org (productive, tag
  // reading). The game is in category ignore with tag work and has 1000 seconds. Each row sits in
  // a separate hour of the Tuesday.
  ScopedTZ zone("UTC0");
  const std::int64_t day = 1699920000;  // Tuesday 2023-11-14
  Exec(
      *store_,
      fmt::format("INSERT INTO apps (id, name, category, tag, is_browser, created_at) VALUES"
                  " (1, 'editor', 'productive', 'work', 0, 1), (2, 'firefox', 'neutral', '', 1, 1),"
                  " (3, 'game', 'ignore', 'work', 0, 1);"
                  "INSERT INTO websites (id, host, category, tag, created_at) VALUES"
                  " (7, 'docs.org', 'productive', 'reading', 1);"
                  "INSERT INTO hourly VALUES ({0}, 1, 3600), ({1}, 1, 1800), ({2}, 2, 480),"
                  " ({3}, 3, 1000);"
                  "INSERT INTO website_hourly VALUES ({2}, 7, 2, 120)",
                  day + 9 * 3600, day + 10 * 3600, day + 11 * 3600, day + 12 * 3600));
  // Goal 6 is disabled, so it is absent from the results. The expected list skips index 6, and
  // later entries keep their own IDs.
  struct Add {
    Goal goal;
  } adds[] = {
      {G("total", "", "daily", "at_least", 7200)},
      {G("category", "productive", "daily", "at_least", 3600)},
      {G("tag", "work", "daily", "at_most", 3600)},
      {G("app", "firefox", "daily", "at_most", 600)},
      {G("website", "docs.org", "daily", "at_least", 100)},
      {G("tag", "", "daily", "at_least", 1000)},
      {G("category", "neutral", "weekly", "at_least", 100, false)},
      {G("tag", "work", "weekly", "at_least", 36000)},
      {G("app", "game", "daily", "at_most", 60)},
  };
  std::vector<std::int64_t> ids;
  for (const Add& a : adds) ids.push_back(Must(store_->AddGoal(ctx_, a.goal)));

  const std::int64_t end = day + 86400, week = 1699747200;
  // scale multiplies each expected so_far, with 0 giving a zero total and the same period bounds.
  // Percent and status are recomputed from the scaled value, so they agree with the table that
  // goalPercent and goalStatus follow.
  auto expected = [&](std::int64_t scale) {
    auto P = [&](size_t i, std::int64_t so_far, std::int64_t start, std::int64_t stop) {
      const Goal& g = adds[i].goal;
      so_far *= scale;
      return GoalProgress{ids[i],
                          g.Kind,
                          g.TargetKey,
                          g.Period,
                          g.Direction,
                          g.Seconds,
                          so_far,
                          goalPercent(so_far, g.Seconds),
                          goalStatus(g.Direction, so_far, g.Seconds),
                          start,
                          stop};
    };
    // Sums traced from the rows: total is 5400 + 480 + 120 = 6000, productive is 5400 + 120 =
    // 5520, and tag work is 5400 because the ignored game is dropped. The weekly work goal runs
    // from the Sunday week start 1699747200.
    return std::vector<GoalProgress>{
        P(0, 6000, day, end),  // ignore left out; website time counted once
        P(1, 5520, day, end),  // the editor and the productive site
        P(2, 5400, day, end),
        P(3, 600, day, end),  // a browser's own total includes its website time
        P(4, 120, day, end),
        P(5, 480, day, end),  // untagged: the browser's time off the tagged site
        P(7, 5400, week, week + 7 * 86400),
        P(8, 0, day, end),  // ignored applications count for nothing
    };
  };
  auto now = Must(store_->EvaluateGoals(ctx_, FromUnix(day + 23 * 3600)));
  EXPECT_EQ(now, expected(1));
  // 6000/7200 is 83%, "approaching". Tag work at 5400 against at_most 3600 is "breached". Firefox
  // at 600/600 is 100% but only "approaching" under at_most.
  EXPECT_EQ(now[0].Status, "approaching");
  EXPECT_EQ(now[2].Status, "breached");
  EXPECT_EQ(now[3].Status, "approaching");
  EXPECT_EQ(now[3].Percent, 100);
  // A past period evaluated later is counted whole; with upTo before it, nothing counts.
  EXPECT_EQ(Must(store_->EvaluateGoalsAt(ctx_, FromUnix(day + 3600), FromUnix(day + 3 * 86400))),
            expected(1));
  // The instant that picks the period and the upTo bound that limits counting are separate. With
  // upTo after the day, the whole day counts even though the instant is 01:00. With upTo before
  // it, every total is 0 while the bounds stay the same.
  EXPECT_EQ(Must(store_->EvaluateGoalsAt(ctx_, FromUnix(day + 3600), FromUnix(day - 1))),
            expected(0));
  // No enabled goal: an empty list.
  Exec(*store_, "UPDATE goals SET enabled = 0");
  // Disabling every goal yields an empty list rather than an error.
  EXPECT_TRUE(Must(store_->EvaluateGoals(ctx_, FromUnix(day))).empty());
}

// A daily goal on the day whose midnight does not exist counts from the jump, and the hour before
// it belongs to the day before.
TEST_F(GoalsTest, EvaluateOnADayWithoutMidnight) {
  // The hour recorded at jump - 3600 is Saturday's last local hour. Only the 1800 seconds at the
  // jump count for Sunday, which starts at the jump and ends 82800 seconds later.
  ScopedTZ zone("America/Santiago");
  const std::int64_t jump = 1725768000;  // 2024-09-08 01:00 -03, just after 23:59:59 -04
  Exec(*store_, fmt::format("INSERT INTO apps (id, name, created_at) VALUES (1, 'editor', 1);"
                            "INSERT INTO hourly VALUES ({}, 1, 3600), ({}, 1, 1800)",
                            jump - 3600, jump));
  ASSERT_TRUE(store_->AddGoal(ctx_, G("total", "", "daily", "at_least", 3600)));
  auto sunday = Must(store_->EvaluateGoals(ctx_, FromUnix(jump + 8 * 3600)));
  ASSERT_EQ(sunday.size(), 1u);
  EXPECT_EQ(sunday[0].PeriodStart, jump);
  EXPECT_EQ(sunday[0].PeriodEnd, 1725850800);  // a 23-hour day
  EXPECT_EQ(sunday[0].SecondsSoFar, 1800);
  EXPECT_EQ(sunday[0].Status, "on_track");
  // One second before the jump is still Saturday. Its full 3600 seconds meet the 3600-second
  // target exactly, so the at_least goal is "met".
  auto saturday = Must(store_->EvaluateGoals(ctx_, FromUnix(jump - 1)));
  EXPECT_EQ(saturday[0].PeriodStart, 1725681600);
  EXPECT_EQ(saturday[0].PeriodEnd, jump);
  EXPECT_EQ(saturday[0].SecondsSoFar, 3600);
  EXPECT_EQ(saturday[0].Status, "met");
}

// Weekly goals follow the week-start setting: from Monday, a Sunday's hour counts in the week that
// began the Monday before, together with that Monday's.
TEST_F(GoalsTest, WeeklyGoalsFollowTheWeekStart) {
  // The Monday row (600 seconds) and the Sunday row (1200 seconds) are each one hour into their
  // day. With the default week start 0, Sunday begins a new week and only its 1200 counts.
  ScopedTZ zone("UTC0");
  const std::int64_t sunday = 1699747200;  // 2023-11-12
  const std::int64_t monday = sunday - 6 * 86400;
  Exec(*store_, fmt::format("INSERT INTO apps (id, name, created_at) VALUES (1, 'editor', 1);"
                            "INSERT INTO hourly VALUES ({}, 1, 600), ({}, 1, 1200)",
                            monday + 3600, sunday + 3600));
  ASSERT_TRUE(store_->AddGoal(ctx_, G("total", "", "weekly", "at_least", 3600)));
  EXPECT_EQ(store_->WeekStart(ctx_), 0);
  auto from_sunday = Must(store_->EvaluateGoals(ctx_, FromUnix(sunday + 7200)));
  ASSERT_EQ(from_sunday.size(), 1u);
  EXPECT_EQ(from_sunday[0].PeriodStart, sunday);
  EXPECT_EQ(from_sunday[0].SecondsSoFar, 1200);
  // Switching to Monday moves the same evaluation instant into the week from the previous Monday,
  // so both rows count: 600 + 1200 = 1800.
  ASSERT_TRUE(store_->SetWeekStart(ctx_, 1));
  EXPECT_EQ(store_->WeekStart(ctx_), 1);
  auto from_monday = Must(store_->EvaluateGoals(ctx_, FromUnix(sunday + 7200)));
  EXPECT_EQ(from_monday[0].PeriodStart, monday);
  EXPECT_EQ(from_monday[0].PeriodEnd, monday + 7 * 86400);
  EXPECT_EQ(from_monday[0].SecondsSoFar, 1800);
}

}  // namespace
}  // namespace q9::store
