// Recording application samples, and the registry of applications with its in-memory cache.
//
// A sample is one row of `samples` on the interval grid. The insert tests both rules that protect
// the totals (one row per aligned instant, at most 3600 seconds per hour counting folded
// application and website time) inside the same statement, so they hold however many writers race.
// The hour's raw samples are counted by the schema's triggers in `sample_hours`, so the test reads
// one row instead of counting the hour's samples on every tick.
#include <mutex>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

constexpr const char* kInsertSample = R"(
INSERT INTO samples (ts, app_id)
SELECT ?1, ?2
WHERE NOT EXISTS (SELECT 1 FROM samples WHERE ts = ?1)
  AND (SELECT COALESCE(SUM(seconds), 0) FROM hourly WHERE hour_start = ?3)
    + (SELECT COALESCE(SUM(seconds), 0) FROM website_hourly WHERE hour_start = ?3)
    + COALESCE((SELECT samples FROM sample_hours WHERE hour_start = ?3), 0) * ?4
    + ?4 <= 3600)";

}  // namespace

Status Store::Record(const Context& ctx, const Sample& sample) {
  if (sample.App.empty()) return Fail("sample: App is required");
  auto id = appID(ctx, sample.App);
  if (!id) return Fail(Errorf("app id for {}: {}", Quote(sample.App), id.error()));

  const std::int64_t n = intervalSeconds();
  std::int64_t ts = ToUnix(sample.TS);
  // Samples land on multiples of the interval whatever the phase of the tick.
  if (n > 1) ts -= ts % n;
  const std::int64_t hour = ts - ts % 3600;
  const std::int64_t weight = n > 0 ? n : 1;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("insert sample: {}", conn.error()));
  if (auto st = (*conn)->Exec(kInsertSample, ts, *id, hour, weight); !st) {
    return Fail(Errorf("insert sample: {}", st.error()));
  }
  return Ok();
}

Result<std::int64_t> Store::appID(const Context& ctx, const std::string& name) {
  {
    std::shared_lock lock(app_mu_);
    if (auto it = app_ids_.find(name); it != app_ids_.end()) return it->second;
  }
  // The write lock is held across the insert and the read-back, so two tasks never register one
  // name twice and no reader sees a half-registered name.
  std::unique_lock lock(app_mu_);
  if (auto it = app_ids_.find(name); it != app_ids_.end()) return it->second;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("insert app {}: {}", Quote(name), conn.error()));
  if (auto st = (*conn)->Exec(
          "INSERT OR IGNORE INTO apps (name, category, created_at, is_browser, title) "
          "VALUES (?, 'neutral', ?, ?, ?)",
          name, SystemClock::Get().NowUnix(), IsBrowserCandidate(name) ? 1 : 0, autoTitle(name));
      !st) {
    return Fail(Errorf("insert app {}: {}", Quote(name), st.error()));
  }
  auto stmt = (*conn)->Query("SELECT id FROM apps WHERE name = ?", name);
  if (!stmt) return Fail(Errorf("select app id for {}: {}", Quote(name), stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("select app id for {}: {}", Quote(name), row.error()));
  if (!*row) return Fail(Errorf("select app id for {}: {}", Quote(name), Error("no rows")));
  const std::int64_t id = stmt->Int64(0);
  app_ids_[name] = id;
  return id;
}

Status Store::loadAppCache(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("select apps: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT id, name FROM apps");
  if (!stmt) return Fail(Errorf("select apps: {}", stmt.error()));
  std::unordered_map<std::string, std::int64_t> ids;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("iterate app rows: {}", row.error()));
    if (!*row) break;
    ids.emplace(stmt->Text(1), stmt->Int64(0));
  }
  std::unique_lock lock(app_mu_);
  app_ids_.swap(ids);
  return Ok();
}

void Store::forgetApp(const std::string& name) {
  std::unique_lock lock(app_mu_);
  app_ids_.erase(name);
}

void Store::SetAppTitleFunc(TitleFunc title) {
  app_title_.store(title ? std::make_shared<const TitleFunc>(std::move(title)) : nullptr);
}

std::string Store::autoTitle(const std::string& name) const {
  std::shared_ptr<const TitleFunc> title = app_title_.load();
  if (!title) return "";
  std::string answer = (*title)(name);
  // A title is kept only when it says something the name does not.
  return answer == name ? "" : answer;
}

std::pair<std::int64_t, std::optional<Error>> Store::BackfillAppTitles(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return {0, Errorf("select untitled apps: {}", conn.error())};
  std::vector<std::string> names;
  {
    // The result set is read to its end and closed before anything is written.
    auto stmt = (*conn)->Query("SELECT name FROM apps WHERE title = ''");
    if (!stmt) return {0, Errorf("select untitled apps: {}", stmt.error())};
    while (true) {
      auto row = stmt->Step();
      if (!row) return {0, Errorf("iterate untitled apps: {}", row.error())};
      if (!*row) break;
      names.push_back(stmt->Text(0));
    }
  }
  std::int64_t count = 0;
  for (const std::string& name : names) {
    std::string title = autoTitle(name);
    if (title.empty()) continue;
    // Only a still-empty title is replaced, so a title the user set is never overwritten.
    if (auto st =
            (*conn)->Exec("UPDATE apps SET title = ? WHERE name = ? AND title = ''", title, name);
        !st) {
      return {count, Errorf("set title of {}: {}", Quote(name), st.error())};
    }
    if ((*conn)->Changes() > 0) ++count;
  }
  return {count, std::nullopt};
}

Result<Found<WallTime>> Store::LastSampleTime(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("query last sample ts: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT MAX(ts) FROM samples");
  if (!stmt) return Fail(Errorf("query last sample ts: {}", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("query last sample ts: {}", row.error()));
  if (!*row || stmt->IsNull(0)) return Found<WallTime>{};
  return Found<WallTime>{FromUnix(stmt->Int64(0)), true};
}

Result<WallTime> Store::OldestActivity(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("oldest activity: {}", conn.error()));
  auto stmt = (*conn)->Query(
      "SELECT MIN(t) FROM (SELECT MIN(ts) AS t FROM samples UNION ALL SELECT MIN(hour_start) FROM "
      "hourly)");
  if (!stmt) return Fail(Errorf("oldest activity: {}", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("oldest activity: {}", row.error()));
  if (!*row || stmt->IsNull(0) || stmt->Int64(0) <= 0) return WallTime{};
  return FromUnix(stmt->Int64(0));
}

}  // namespace q9::store
