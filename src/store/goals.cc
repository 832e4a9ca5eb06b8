// Goals: daily, weekly or monthly targets ("at_least") and budgets ("at_most") for a category, a
// tag, an application, a website rule or all tracked time, kept in the order the user gives them,
// and their evaluation over the local calendar with the reports' attribution rules.
#include <cctype>
#include <map>

#include "store/catalog.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {

// Failures from checking a goal's shape start from this error; each check adds its own reason
// after it.
const Error ErrInvalidGoal = Error::Sentinel("invalid goal");
// Built from ErrInvalidGoal, so its message begins with that error's words. validateGoalShape and
// UpdateGoal return it when the seconds exceed the period's maximum.
const Error ErrGoalTooLong = Errorf("{}: the time is longer than the period", ErrInvalidGoal);
const Error ErrGoalExists = Error::Sentinel("goal already exists");
// ReorderGoals returns this in three cases: the list's length differs from the number of goals, an
// id appears twice, or an id matches no goal.
const Error ErrGoalOrder = Error::Sentinel("the order must list every goal once");

namespace {

// An exact, case-sensitive match against the five kinds; "App" fails.
bool ValidKind(std::string_view kind) {
  return kind == "category" || kind == "tag" || kind == "total" || kind == "app" ||
         kind == "website";
}

bool ValidDirection(std::string_view direction) {
  return direction == "at_least" || direction == "at_most";
}

// A failed write of a goal: a constraint is the invalid-goal error with the database's words,
// except that adding a goal that clashes with one already there is the goal-exists error (a
// change that would make a duplicate stays an invalid change).
Error GoalWriteError(const Error& err, const char* context, bool unique_means_exists) {
  // Only constraint failures are rewritten. The message is lowercased before the search, so
  // "UNIQUE constraint failed" matches whatever its case.
  if (isConstraintErr(err)) {
    std::string lower = err.message();
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // AddGoal passes true and UpdateGoal passes false. A unique clash during an update therefore
    // reads as an invalid goal, not as an existing one.
    if (unique_means_exists && lower.find("unique") != std::string::npos) return ErrGoalExists;
    return Errorf("{}: {}", ErrInvalidGoal, err.message());
  }
  return Errorf("{}: {}", context, err);
}

// ListGoals reads these columns by index 0 to 7, so their order here must match. Goals that share
// a position fall back to id order.
constexpr const char* kSelectGoals =
    "SELECT id, kind, target_key, period, direction, seconds, enabled, created_at FROM goals "
    "ORDER BY position, id";

// One period's totals, built once per evaluation.
struct Bucket {
  // The period's bounds in Unix seconds, as [start, end). end is the next period's start and is
  // not capped by up_to.
  std::int64_t start = 0;
  std::int64_t end = 0;
  // Keyed by category, tag, application and website host. All stay empty when the counted span is
  // empty. by_app and by_website also stay empty unless some enabled goal needs them.
  std::map<std::string, std::int64_t> by_category;
  std::map<std::string, std::int64_t> by_tag;
  std::map<std::string, std::int64_t> by_app;
  std::map<std::string, std::int64_t> by_website;
  // The sum of by_category, so each second counts once whatever its tags.
  std::int64_t total = 0;
};

// 128 bits, so a total near the int64 limit never wraps when scaled by 100.
__extension__ typedef __int128 Wide;

// A target with no recorded time reads as 0 seconds.
std::int64_t Lookup(const std::map<std::string, std::int64_t>& totals, const std::string& key) {
  auto it = totals.find(key);
  return it == totals.end() ? 0 : it->second;
}

}  // namespace

// Returns 0 for an unknown period, and validateGoalShape treats that 0 as an invalid period.
// Monthly is 31 × 86400 = 2678400 for every month, so in a 30-day month a monthly goal can exceed
// the month's real length.
std::int64_t maxPeriodSeconds(std::string_view period) {
  if (period == "daily") return 86400;
  if (period == "weekly") return 604800;
  if (period == "monthly") return 2678400;  // 31 days, whatever the month
  return 0;
}

// The checks run in a fixed order (kind, direction, period, seconds, then the target key for the
// kind), and the first failure is returned.
Status validateGoalShape(const Goal& goal) {
  if (!ValidKind(goal.Kind)) {
    return Fail(Errorf("{}: kind must be category, tag, total, app, or website", ErrInvalidGoal));
  }
  if (!ValidDirection(goal.Direction)) {
    return Fail(Errorf("{}: direction must be at_least or at_most", ErrInvalidGoal));
  }
  if (maxPeriodSeconds(goal.Period) == 0) {
    return Fail(Errorf("{}: period must be daily, weekly, or monthly", ErrInvalidGoal));
  }
  if (goal.Seconds <= 0) return Fail(Errorf("{}: seconds must be > 0", ErrInvalidGoal));
  // For example, a daily goal of 90000 seconds exceeds 86400 and fails here.
  if (goal.Seconds > maxPeriodSeconds(goal.Period)) return Fail(ErrGoalTooLong);
  if (goal.Kind == "total" && !goal.TargetKey.empty()) {
    return Fail(Errorf("{}: total goals must have an empty target_key", ErrInvalidGoal));
  }
  if (goal.Kind == "category" && goal.TargetKey != "productive" && goal.TargetKey != "neutral" &&
      goal.TargetKey != "distracting" && goal.TargetKey != "personal") {
    return Fail(
        Errorf("{}: category target_key must be productive, neutral, distracting, or personal",
               ErrInvalidGoal));
  }
  if ((goal.Kind == "app" || goal.Kind == "website") && goal.TargetKey.empty()) {
    return Fail(Errorf("{}: {} target_key must be non-empty", ErrInvalidGoal, goal.Kind));
  }
  // A tag goal may have any target; the empty one measures untagged time.
  return Ok();
}

// The product is taken in 128 bits and then clamped to the int64 range. Division truncates: 5400
// of 3600 gives 150, and 3601 of 3600 gives 100, which the step below raises to 101. A target of
// zero or less gives 0.
std::int64_t goalPercent(std::int64_t so_far, std::int64_t target) {
  if (target <= 0) return 0;
  const Wide value = static_cast<Wide>(so_far) * 100 / target;
  std::int64_t percent = value > INT64_MAX   ? INT64_MAX
                         : value < INT64_MIN ? INT64_MIN
                                             : static_cast<std::int64_t>(value);
  // Just past the target must not read as exactly reached.
  if (so_far > target && percent <= 100) percent = 101;
  return percent;
}

// The 75% threshold is tested by cross-multiplying in 128 bits, so no division rounds it. With a
// target of 3600, 2699 is on_track and 2700 is approaching. Reaching the target exactly is "met"
// for at_least but only "approaching" for at_most. An unknown direction reads as on_track.
std::string goalStatus(std::string_view direction, std::int64_t so_far, std::int64_t target) {
  if (target <= 0) return "on_track";
  const bool below_75 = static_cast<Wide>(so_far) * 100 < static_cast<Wide>(target) * 75;
  if (direction == "at_most") {
    if (so_far > target) return "breached";
    return below_75 ? "on_track" : "approaching";
  }
  if (direction == "at_least") {
    if (so_far >= target) return "met";
    return below_75 ? "on_track" : "approaching";
  }
  return "on_track";
}

// Goals come back in the user's order (position, then id), disabled ones included.
Result<std::vector<Goal>> Store::ListGoals(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("query goals: {}", conn.error()));
  auto stmt = (*conn)->Query(kSelectGoals);
  if (!stmt) return Fail(Errorf("query goals: {}", stmt.error()));
  std::vector<Goal> out;
  // first only picks the wording of the error: "query" on the first step, "iterate" after that.
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    // The first step is where SQLite runs the statement.
    if (!row) return Fail(Errorf("{} goals: {}", first ? "query" : "iterate", row.error()));
    // A successful step with no row marks the end of the results.
    if (!*row) break;
    // enabled is true only when the stored value is exactly 1.
    out.push_back(Goal{stmt->Int64(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4),
                       stmt->Int64(5), stmt->Int64(6) == 1, stmt->Int64(7)});
  }
  return out;
}

// The copy lets the tag key be replaced without touching the caller's goal. The tag is made
// canonical before validation, so the checks and the unique constraint see the canonical key.
Result<std::int64_t> Store::AddGoal(const Context& ctx, const Goal& goal) {
  Goal g = goal;
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("insert goal: {}", conn.error()));
  if (g.Kind == "tag") {
    auto canonical = canonicalTag(ctx, **conn, g.TargetKey);
    if (!canonical) return Fail(canonical.error());
    g.TargetKey = std::move(*canonical);
  }
  if (auto st = validateGoalShape(g); !st) return Fail(st.error());
  // The position is computed inside the insert, so two goals added at once never share one.
  if (auto st = (*conn)->Exec(
          "INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, created_at, "
          "position) SELECT ?, ?, ?, ?, ?, ?, ?, COALESCE(MAX(position), 0) + 1 FROM goals",
          g.Kind, g.TargetKey, g.Period, g.Direction, g.Seconds, g.Enabled,
          SystemClock::Get().NowUnix());
      !st) {
    return Fail(GoalWriteError(st.error(), "insert goal", true));
  }
  // An id of 0 is treated as no row inserted.
  const std::int64_t id = (*conn)->LastInsertId();
  if (id == 0) return Fail(Errorf("last insert id: {}", Error("no row inserted")));
  return id;
}

// When every check passes, the goals take positions 1..n in list order. For example, goals 4, 7
// and 9 given as [9, 4, 7] become 9→1, 4→2, 7→3. Each failure returns before Commit.
Status Store::ReorderGoals(const Context& ctx, const std::vector<std::int64_t>& ids) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin reorder goals tx: {}", conn.error()));
  // IMMEDIATE: the count and the updates must see the same set of goals.
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin reorder goals tx: {}", tx.error()));
  {
    auto stmt = (*conn)->Query("SELECT COUNT(*) FROM goals");
    if (!stmt) return Fail(Errorf("count goals: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("count goals: {}", row.error()));
    // A length that matches the count, ids that are all distinct and ids that each hit a row
    // together mean the list names every goal exactly once.
    if (static_cast<std::int64_t>(ids.size()) != stmt->Int64(0)) return Fail(ErrGoalOrder);
  }
  // The statement is prepared once, then reset and rebound for each id.
  auto update = (*conn)->Prepare("UPDATE goals SET position = ? WHERE id = ?");
  if (!update) return Fail(Errorf("reorder goals: {}", update.error()));
  std::set<std::int64_t> seen;
  std::int64_t position = 0;
  for (std::int64_t id : ids) {
    if (!seen.insert(id).second) return Fail(ErrGoalOrder);
    update->Reset().BindAll(++position, id);
    if (auto st = update->Run(); !st) return Fail(Errorf("reorder goals: {}", st.error()));
    // Zero changed rows means no goal has this id.
    if ((*conn)->Changes() == 0) return Fail(ErrGoalOrder);
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("reorder goals: {}", st.error()));
  return Ok();
}

// Only seconds, enabled and direction can change here. The period and target stay fixed, which is
// why new seconds are checked against the stored period.
Status Store::UpdateGoal(const Context& ctx, std::int64_t id, std::optional<std::int64_t> seconds,
                         std::optional<bool> enabled, std::optional<std::string> direction) {
  // With nothing to change this returns Ok without opening a connection, even for an id that does
  // not exist.
  if (!seconds && !enabled && !direction) return Ok();
  if (seconds && *seconds < 1) return Fail(Errorf("{}: seconds must be > 0", ErrInvalidGoal));
  if (direction && !ValidDirection(*direction)) {
    return Fail(Errorf("{}: direction must be at_least or at_most", ErrInvalidGoal));
  }
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin update goal tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin update goal tx: {}", tx.error()));
  // When seconds are given, a missing goal shows up here. Otherwise the changed-row count after
  // the update reveals it.
  if (seconds) {
    auto stmt = (*conn)->Query("SELECT period FROM goals WHERE id = ?", id);
    if (!stmt) return Fail(Errorf("read goal period: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("read goal period: {}", row.error()));
    if (!*row) return Fail(Errorf("goal {}: {}", id, ErrNotFound));
    if (*seconds > maxPeriodSeconds(stmt->Text(0))) return Fail(ErrGoalTooLong);
  }
  // The SQL is built only from fixed column names, and the values are bound separately. The binds
  // below must follow the same order: seconds, enabled, direction, then id. With enabled and
  // direction set, the SQL is "UPDATE goals SET enabled = ?, direction = ? WHERE id = ?", bound to
  // 1, 2 and 3.
  std::string sql = "UPDATE goals SET ";
  bool first = true;
  auto column = [&](const char* name) {
    if (!first) sql += ", ";
    first = false;
    sql += name;
    sql += " = ?";
  };
  if (seconds) column("seconds");
  if (enabled) column("enabled");
  if (direction) column("direction");
  sql += " WHERE id = ?";
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Errorf("update goal: {}", stmt.error()));
  int index = 0;
  if (seconds) stmt->Bind(++index, *seconds);
  if (enabled) stmt->Bind(++index, *enabled);
  if (direction) stmt->Bind(++index, *direction);
  stmt->Bind(++index, id);
  if (auto st = stmt->Run(); !st) return Fail(GoalWriteError(st.error(), "update goal", false));
  // SQLite counts matched rows even when a value stays the same, so zero here means the id is
  // absent.
  if ((*conn)->Changes() == 0) return Fail(Errorf("goal {}: {}", id, ErrNotFound));
  if (auto st = tx->Commit(); !st) return Fail(Errorf("update goal: {}", st.error()));
  return Ok();
}

// A single statement with no explicit transaction. Zero deleted rows is reported as not found.
Status Store::DeleteGoal(const Context& ctx, std::int64_t id) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("delete goal: {}", conn.error()));
  if (auto st = (*conn)->Exec("DELETE FROM goals WHERE id = ?", id); !st) {
    return Fail(Errorf("delete goal: {}", st.error()));
  }
  if ((*conn)->Changes() == 0) return Fail(Errorf("goal {}: {}", id, ErrNotFound));
  return Ok();
}

// The period is the one containing now, counted only up to now.
Result<std::vector<GoalProgress>> Store::EvaluateGoals(const Context& ctx, WallTime now) {
  return EvaluateGoalsAt(ctx, now, now);
}

// anchor picks which period each goal measures, and up_to caps how much of it is counted. Category
// and tag totals are always fetched. Application and website totals are fetched only on request.
Result<std::vector<GoalProgress>> Store::EvaluateGoalsAt(const Context& ctx, WallTime anchor,
                                                         WallTime up_to) {
  auto all = ListGoals(ctx);
  if (!all) return Fail(all.error());
  return evaluateGoalsWith(
      *all, anchor, up_to,
      [&](WallTime start, WallTime limit, bool need_apps,
          bool need_websites) -> Result<GoalPeriodTotals> {
        GoalPeriodTotals t;
        auto categories = SummaryByCategoryRange(ctx, start, limit);
        if (!categories)
          return Fail(Errorf("category totals for goal eval: {}", categories.error()));
        t.by_category = std::move(*categories);
        auto tags = SummaryByTag(ctx, start, limit);
        if (!tags) return Fail(Errorf("tag totals for goal eval: {}", tags.error()));
        // += merges summary rows that share a tag name.
        for (const TagSummary& row : *tags) t.by_tag[row.Tag] += row.Seconds;
        if (need_apps) {
          auto apps = SummaryByApp(ctx, start, limit);
          if (!apps) return Fail(Errorf("app totals for goal eval: {}", apps.error()));
          for (const AppSummary& a : *apps) t.by_app[a.App] += a.Seconds;
        }
        if (need_websites) {
          auto sites = SummaryByWebsite(ctx, start, limit);
          if (!sites) return Fail(Errorf("website totals for goal eval: {}", sites.error()));
          for (const WebsiteSummary& w : *sites) t.by_website[w.Host] += w.Seconds;
        }
        return t;
      },
      WeekStart(ctx));
}

// Disabled goals are skipped and produce no entry. The output follows the input order of the
// enabled goals. Totals are fetched at most once per distinct period string; three daily goals and
// one weekly goal give two calls.
Result<std::vector<GoalProgress>> evaluateGoalsWith(const std::vector<Goal>& all, WallTime anchor,
                                                    WallTime up_to, const GoalTotalsFunc& totals,
                                                    int week_start) {
  std::vector<const Goal*> goals;
  bool any_app = false, any_website = false;
  for (const Goal& g : all) {
    if (!g.Enabled) continue;
    any_app = any_app || g.Kind == "app";
    any_website = any_website || g.Kind == "website";
    goals.push_back(&g);
  }
  std::vector<GoalProgress> out;
  // With no enabled goals, totals is never called.
  if (goals.empty()) return out;

  std::map<std::string, Bucket> buckets;
  auto bucket_for = [&](const std::string& period) -> Result<const Bucket*> {
    if (auto it = buckets.find(period); it != buckets.end()) return &it->second;
    auto start = periodStart(period, anchor, week_start);
    if (!start) return Fail(start.error());
    const WallTime end = nextPeriodStart(period, *start);
    // The counted span is [start, min(up_to, end)).
    const WallTime limit = up_to < end ? up_to : end;
    Bucket b;
    b.start = ToUnix(*start);
    b.end = ToUnix(end);
    // When up_to is at or before the period's start, nothing is fetched, and the bucket is cached
    // with all totals at zero.
    if (limit > *start) {
      auto t = totals(*start, limit, any_app, any_website);
      if (!t) return Fail(t.error());
      b.by_category = std::move(t->by_category);
      for (const auto& [category, seconds] : b.by_category) b.total += seconds;
      b.by_tag = std::move(t->by_tag);
      b.by_app = std::move(t->by_app);
      b.by_website = std::move(t->by_website);
    }
    // std::map keeps element addresses stable across later insertions, so pointers to earlier
    // buckets stay valid.
    return &buckets.emplace(period, std::move(b)).first->second;
  };

  for (const Goal* goal : goals) {
    const Goal& g = *goal;
    auto bucket = bucket_for(g.Period);
    if (!bucket) return Fail(bucket.error());
    const Bucket& b = **bucket;
    std::int64_t so_far = 0;
    if (g.Kind == "category") {
      so_far = Lookup(b.by_category, g.TargetKey);
    } else if (g.Kind == "tag") {
      so_far = Lookup(b.by_tag, g.TargetKey);
    } else if (g.Kind == "app") {
      so_far = Lookup(b.by_app, g.TargetKey);
    } else if (g.Kind == "website") {
      so_far = Lookup(b.by_website, g.TargetKey);
    } else if (g.Kind == "total") {
      so_far = b.total;
    }
    // Percent and status both compare so_far with the goal's seconds. The bucket's start and end
    // are reported as the period's bounds.
    out.push_back(GoalProgress{g.ID, g.Kind, g.TargetKey, g.Period, g.Direction, g.Seconds, so_far,
                               goalPercent(so_far, g.Seconds),
                               goalStatus(g.Direction, so_far, g.Seconds), b.start, b.end});
  }
  return out;
}

}  // namespace q9::store
