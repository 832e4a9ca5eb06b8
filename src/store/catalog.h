// The catalogue's shared vocabulary: the errors callers test for, the colour and category checks,
// the canonical spelling of tags, the goal records and the local calendar goals are counted in.
// The Store methods that use them are declared in store.h (applications and tags in apps.cc and
// tags.cc, goals in goals.cc, the calendar in calendar.cc).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"

namespace q9::store {

class Conn;

// --- errors callers recognise through any wrapping -------------------------------------------
// The category and colour errors, ValidColor, validCategory and canonicalTag are declared in
// store.h beside the website rules that share them.
// "tag not found": nothing uses the tag.
extern const Error ErrTagNotFound;
// "a tag name is required"
extern const Error ErrTagNameRequired;
// "invalid goal": every shape failure wraps it.
extern const Error ErrInvalidGoal;
// ErrInvalidGoal wrapped as "invalid goal: the time is longer than the period"; one value, so it
// can be told apart from the other shape failures.
extern const Error ErrGoalTooLong;
// "goal already exists"
extern const Error ErrGoalExists;
// "the order must list every goal once"
extern const Error ErrGoalOrder;

// --- applications, tags and colours --------------------------------------------------------------
// text without leading and trailing Unicode white space (tags and names typed by people).
std::string TrimUnicodeSpace(std::string_view text);
// Whether a and b are equal under Unicode simple case folding.
bool EqualFoldUnicode(std::string_view a, std::string_view b);

// Whether anything uses the tag, compared exactly: an application, a website rule, a tag goal or
// a colour row.
Result<bool> tagUsed(const Context& ctx, Conn& q, std::string_view tag);

// --- goals
// -----------------------------------------------------------------------------------------
struct Goal {
  std::int64_t ID = 0;
  std::string Kind;       // "category", "tag", "total", "app", "website"
  std::string TargetKey;  // empty for "total"
  std::string Period;     // "daily", "weekly", "monthly"
  std::string Direction;  // "at_least", "at_most"
  std::int64_t Seconds = 0;
  bool Enabled = true;
  std::int64_t CreatedAt = 0;  // Unix seconds
  bool operator==(const Goal&) const = default;
};

// One enabled goal's standing in its period. PeriodEnd is the next period's start.
struct GoalProgress {
  std::int64_t ID = 0;
  std::string Kind;
  std::string TargetKey;
  std::string Period;
  std::string Direction;
  std::int64_t SecondsTarget = 0;
  std::int64_t SecondsSoFar = 0;
  std::int64_t Percent = 0;
  std::string Status;  // "on_track", "approaching", "met", "breached"
  std::int64_t PeriodStart = 0;
  std::int64_t PeriodEnd = 0;
  bool operator==(const GoalProgress&) const = default;
};

// The longest time a goal may ask for in its period (0 for an unknown period).
std::int64_t maxPeriodSeconds(std::string_view period);
// Checks kind, direction, period, seconds and target, in that order; the first failure wraps
// ErrInvalidGoal (ErrGoalTooLong for a time longer than the period).
Status validateGoalShape(const Goal& goal);
// so_far × 100 ÷ target rounded down, and 101 for a total just past a target that would
// still read 100; 0 for a target of 0 or less.
std::int64_t goalPercent(std::int64_t so_far, std::int64_t target);
// "on_track", "approaching" (from 75 %), "met" (at least, reached) or "breached" (at most, passed).
std::string goalStatus(std::string_view direction, std::int64_t so_far, std::int64_t target);

// One goal period's totals over [start, limit), as evaluation reads them: seconds by category, by
// tag (untagged time under ""), by application name and by website rule, "ignore" left out. The
// last two are asked for only when a goal needs them.
struct GoalPeriodTotals {
  std::map<std::string, std::int64_t> by_category;
  std::map<std::string, std::int64_t> by_tag;
  std::map<std::string, std::int64_t> by_app;
  std::map<std::string, std::int64_t> by_website;
};
using GoalTotalsFunc = std::function<Result<GoalPeriodTotals>(
    WallTime start, WallTime limit, bool need_apps, bool need_websites)>;
// The progress of the enabled goals among `goals`, in their order: periods are those containing
// `anchor`, counted before `up_to`; each period's totals are asked of `totals` once, and only
// when the period has begun before `up_to`.
// Weekly periods begin on `week_start` (0 = Sunday, 1 = Monday).
Result<std::vector<GoalProgress>> evaluateGoalsWith(const std::vector<Goal>& goals, WallTime anchor,
                                                    WallTime up_to, const GoalTotalsFunc& totals,
                                                    int week_start = 0);

// --- the local calendar (the process's time zone, TZ) -------------------------------------------
// The first instant of the given local date; the date may overflow (day 32, month 13) and is
// normalised first. Where the clocks jump over midnight, the instant of the jump.
WallTime localMidnight(int year, int month, int day);
WallTime startOfDayLocal(WallTime t);
// Weeks begin on Sunday.
WallTime startOfWeekSundayLocal(WallTime t);
// Weeks begin on `first_day` (0 = Sunday, 1 = Monday).
WallTime startOfWeekLocal(WallTime t, int first_day);
WallTime startOfMonthLocal(WallTime t);
// "unknown period %q" for anything but daily, weekly and monthly.
// Weekly periods begin on `week_start` (0 = Sunday, 1 = Monday).
Result<WallTime> periodStart(std::string_view period, WallTime t, int week_start = 0);
// The start of the period after the one starting at `start`; `start` itself for an unknown period.
WallTime nextPeriodStart(std::string_view period, WallTime start);

}  // namespace q9::store
