// Website rules (list, add, change, delete), their in-memory cache, and website samples.
//
// The cache maps every rule's text to its id and creation time, so the sampling task matches an
// address without reading the table. It holds exactly the rows of `websites`: built at open,
// rebuilt after an import, and changed only after a commit that added or deleted a rule.
//
// After a rule is added or deleted the cache is read back from the table rather than patched, so
// two changes racing on one rule leave it as the table is.
//
// A website sample attributes one instant of a browser's time to a rule. Its insert tests both
// rules that protect the totals (one rule and browser per aligned instant, at most 3600 counted
// seconds in the hour) in the same statement, so they hold however many writers race.
#include <algorithm>
#include <functional>
#include <mutex>

#include "core/log.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/website_match.h"

namespace q9::store {
namespace {

// Parameters: 1 = aligned ts, 2 = rule id, 3 = application id, 4 = hour, 5 = sample weight.
// The website sample stands inside the application sample of the same instant, which is already
// counted, so the hour may stand at exactly 3600 seconds. The rule and the application must
// still exist: one deleted since the caller looked them up stores nothing instead of failing.
// The hour's raw samples are counted by the schema's triggers in `sample_hours`.
constexpr const char* kInsertWebsiteSample = R"(
INSERT OR IGNORE INTO website_samples (ts, website_id, app_id)
SELECT ?1, ?2, ?3
WHERE NOT EXISTS (SELECT 1 FROM website_samples
                  WHERE ts = ?1 AND (website_id != ?2 OR app_id != ?3))
  AND (SELECT COALESCE(SUM(seconds), 0) FROM hourly WHERE hour_start = ?4)
    + (SELECT COALESCE(SUM(seconds), 0) FROM website_hourly WHERE hour_start = ?4)
    + COALESCE((SELECT samples FROM sample_hours WHERE hour_start = ?4), 0) * ?5 <= 3600
  AND EXISTS (SELECT 1 FROM websites WHERE id = ?2)
  AND EXISTS (SELECT 1 FROM apps WHERE id = ?3))";

// Checks the fields that have a fixed form, before anything is written.
Status CheckPatch(const CatalogPatch& patch) {
  if (patch.Category && !validCategory(*patch.Category)) return Fail(ErrCategory);
  if (patch.Color && !ValidColor(*patch.Color)) {
    return Fail(Errorf("{}: {}", ErrColor, Quote(*patch.Color)));
  }
  return Ok();
}

// Sets the present fields of one rule, in the order category, tag, title, colour; the tag is
// canonicalised on the same connection (inside the caller's transaction). Answers the number of
// rows changed, or the canonical-tag failure unwrapped, or the statement's failure.
struct PatchOutcome {
  std::int64_t changed = 0;
  std::optional<Error> tag_error;
  std::optional<Error> statement_error;
};
PatchOutcome ApplyPatch(const Context& ctx, Conn& conn, const std::string& host,
                        const CatalogPatch& patch) {
  PatchOutcome outcome;
  std::optional<std::string> tag = patch.Tag;
  if (tag) {
    auto canonical = canonicalTag(ctx, conn, *tag);
    if (!canonical) {
      outcome.tag_error = canonical.error();
      return outcome;
    }
    tag = *canonical;
  }
  std::vector<const std::string*> values;
  std::string sql = "UPDATE websites SET ";
  const std::pair<const char*, const std::optional<std::string>*> columns[] = {
      {"category", &patch.Category}, {"tag", &tag}, {"title", &patch.Title}, {"color", &patch.Color}};
  for (const auto& [column, value] : columns) {
    if (!*value) continue;
    if (!values.empty()) sql += ", ";
    sql += column;
    sql += " = ?";
    values.push_back(&**value);
  }
  sql += " WHERE host = ?";
  auto stmt = conn.Prepare(sql);
  if (!stmt) {
    outcome.statement_error = stmt.error();
    return outcome;
  }
  int index = 0;
  for (const std::string* v : values) stmt->Bind(++index, *v);
  stmt->Bind(++index, host);
  if (auto st = stmt->Run(); !st) {
    outcome.statement_error = st.error();
    return outcome;
  }
  outcome.changed = conn.Changes();
  return outcome;
}

}  // namespace

Result<std::vector<Website>> Store::ListWebsites(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("query websites: {}", conn.error()));
  auto stmt = (*conn)->Query(
      "SELECT host, category, tag, title, color FROM websites ORDER BY host COLLATE BINARY");
  if (!stmt) return Fail(Errorf("query websites: {}", stmt.error()));
  std::vector<Website> out;
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("iterate websites: {}", row.error()));
    if (!*row) break;
    out.push_back({stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4)});
  }
  return out;
}

Status Store::AddWebsite(const Context& ctx, const std::string& host, const CatalogPatch& patch) {
  if (host.empty()) return Fail("host is required");
  if (auto st = CheckPatch(patch); !st) return st;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin add website tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin add website tx: {}", tx.error()));
  if (auto st = (*conn)->Exec(
          "INSERT INTO websites (host, category, tag, title, color, created_at) "
          "VALUES (?, 'neutral', '', '', '', ?) ON CONFLICT(host) DO NOTHING",
          host, SystemClock::Get().NowUnix());
      !st) {
    return Fail(Errorf("insert website: {}", st.error()));
  }
  if (!patch.Empty()) {
    PatchOutcome outcome = ApplyPatch(ctx, **conn, host, patch);
    if (outcome.tag_error) return Fail(*outcome.tag_error);
    if (outcome.statement_error) {
      return Fail(Errorf("apply website patch: {}", *outcome.statement_error));
    }
  }
  std::int64_t id = 0;
  std::int64_t created_at = 0;
  {
    auto stmt = (*conn)->Query("SELECT id FROM websites WHERE host = ?", host);
    if (!stmt) return Fail(Errorf("select website id for {}: {}", Quote(host), stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("select website id for {}: {}", Quote(host), row.error()));
    if (!*row) return Fail(Errorf("select website id for {}: {}", Quote(host), Error("no rows")));
    id = stmt->Int64(0);
  }
  {
    auto stmt = (*conn)->Query("SELECT created_at FROM websites WHERE id = ?", id);
    if (!stmt) return Fail(Errorf("select website {}: {}", Quote(host), stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("select website {}: {}", Quote(host), row.error()));
    if (!*row) return Fail(Errorf("select website {}: {}", Quote(host), Error("no rows")));
    created_at = stmt->Int64(0);
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("commit add website tx: {}", st.error()));
  syncWebsiteCache(ctx, [&] {
    websiteIDs_[host] = id;
    websiteCreatedAt_[id] = created_at;
  });
  return Ok();
}

Status Store::UpdateWebsite(const Context& ctx, const std::string& host,
                            const CatalogPatch& patch) {
  if (patch.Empty()) return Ok();
  if (auto st = CheckPatch(patch); !st) return st;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin update website tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin update website tx: {}", tx.error()));
  PatchOutcome outcome = ApplyPatch(ctx, **conn, host, patch);
  if (outcome.tag_error) return Fail(*outcome.tag_error);
  if (outcome.statement_error) return Fail(Errorf("update website: {}", *outcome.statement_error));
  if (outcome.changed == 0) return Fail(Errorf("website {}: {}", Quote(host), ErrNotFound));
  if (auto st = tx->Commit(); !st) return Fail(Errorf("commit update website tx: {}", st.error()));
  return Ok();
}

Status Store::DeleteWebsite(const Context& ctx, const std::string& host) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin delete website tx: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin delete website tx: {}", tx.error()));

  std::int64_t id = 0;
  {
    auto stmt = (*conn)->Query("SELECT id FROM websites WHERE host = ?", host);
    if (!stmt) return Fail(Errorf("find website {}: {}", Quote(host), stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("find website {}: {}", Quote(host), row.error()));
    if (!*row) return Fail(Errorf("website {}: {}", Quote(host), ErrNotFound));
    id = stmt->Int64(0);
  }

  // The rule's folded time goes back to the browsers that showed it, so each browser's hourly
  // total is what it was before the rule took its share. Only rows that exist are credited: time
  // the rule holds beyond a browser's own hours was never taken from that browser.
  struct Credit {
    std::int64_t hour, app_id, seconds;
  };
  std::vector<Credit> credits;
  {
    auto stmt = (*conn)->Query(
        "SELECT hour_start, app_id, seconds FROM website_hourly WHERE website_id = ?", id);
    if (!stmt) return Fail(Errorf("query website_hourly: {}", stmt.error()));
    while (true) {
      auto row = stmt->Step();
      if (!row) return Fail(Errorf("iterate website_hourly: {}", row.error()));
      if (!*row) break;
      credits.push_back({stmt->Int64(0), stmt->Int64(1), stmt->Int64(2)});
    }
  }
  for (const Credit& c : credits) {
    if (auto st = (*conn)->Exec(
            "UPDATE hourly SET seconds = seconds + ? WHERE hour_start = ? AND app_id = ?",
            c.seconds, c.hour, c.app_id);
        !st) {
      return Fail(Errorf("credit hourly: {}", st.error()));
    }
  }
  for (const char* sql : {"DELETE FROM website_samples WHERE website_id = ?",
                          "DELETE FROM website_hourly WHERE website_id = ?",
                          "DELETE FROM websites WHERE id = ?"}) {
    if (auto st = (*conn)->Exec(sql, id); !st) {
      return Fail(Errorf("delete website ({}): {}", sql, st.error()));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("commit delete website tx: {}", st.error()));
  syncWebsiteCache(ctx, [&] {
    websiteIDs_.erase(host);
    websiteCreatedAt_.erase(id);
  });
  return Ok();
}

void Store::syncWebsiteCache(const Context& ctx, const std::function<void()>& apply_change) {
  // Two changes of the same rule from two requests commit in one order but could reach the
  // cache in the other, leaving a deleted rule cached (where it would shadow the rules that
  // should match) or a new one missing. Reading the table back instead makes the last reader win,
  // and every reader runs after its own commit, so the cache ends up as the table is. The rule
  // table is small; should the read fail, the change itself is applied as the fallback.
  if (auto st = loadWebsiteCache(ctx); !st) {
    log::Warn("reload website cache after a change failed; applying the change alone",
              {{"err", st.error()}});
    std::unique_lock lock(websiteMu_);
    apply_change();
  }
}

Status Store::RecordWebsiteSample(const Context& ctx, const WebsiteSample& sample) {
  if (sample.Host.empty()) return Fail("website sample: Host is required");
  auto [rules, ids] = activeAllowlist();
  const std::string rule = MatchWebsiteHost(sample.Host, sample.Path, rules);
  if (rule.empty()) return Ok();
  auto found = ids.find(rule);
  if (found == ids.end()) return Ok();
  const std::int64_t website_id = found->second;

  std::int64_t app_id = 0;
  if (!sample.FocusedApp.empty()) {
    auto id = appID(ctx, sample.FocusedApp);
    if (!id) return Fail(Errorf("resolve focused app {}: {}", Quote(sample.FocusedApp), id.error()));
    app_id = *id;
  } else {
    auto id = resolveFocusedAppID(ctx, sample.TS);
    if (!id) return Fail(Errorf("resolve focused app id: {}", id.error()));
    if (!id->found) return Ok();
    app_id = id->value;
  }

  auto browser = validateBrowserAttribution(ctx, app_id);
  if (!browser) return Fail(Errorf("validate browser attribution: {}", browser.error()));
  if (!*browser) return Ok();

  const std::int64_t interval = intervalSeconds();
  std::int64_t ts = ToUnix(sample.TS);
  if (interval > 1) ts -= ((ts % interval) + interval) % interval;
  const std::int64_t hour = ts - ((ts % 3600) + 3600) % 3600;
  const std::int64_t weight = interval > 0 ? interval : 1;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("insert website sample: {}", conn.error()));
  if (auto st = (*conn)->Exec(kInsertWebsiteSample, ts, website_id, app_id, hour, weight); !st) {
    return Fail(Errorf("insert website sample: {}", st.error()));
  }
  return Ok();
}

Result<Found<std::int64_t>> Store::resolveFocusedAppID(const Context& ctx, WallTime ts) {
  const std::int64_t interval = std::max<std::int64_t>(intervalSeconds(), 1);
  const std::int64_t t = ToUnix(ts);
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("query recent app sample: {}", conn.error()));
  auto stmt = (*conn)->Query(
      "SELECT app_id FROM samples WHERE ts BETWEEN ?1 - ?2 AND ?1 + ?2 "
      "ORDER BY ABS(ts - ?1), ts DESC LIMIT 1",
      t, interval);
  if (!stmt) return Fail(Errorf("query recent app sample: {}", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("query recent app sample: {}", row.error()));
  if (!*row) return Found<std::int64_t>{};
  return Found<std::int64_t>{stmt->Int64(0), true};
}

Result<bool> Store::validateBrowserAttribution(const Context& ctx, std::int64_t app_id) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("read is_browser: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT is_browser FROM apps WHERE id = ?", app_id);
  if (!stmt) return Fail(Errorf("read is_browser: {}", stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("read is_browser: {}", row.error()));
  // An application deleted since its id was looked up is no browser to credit.
  if (!*row) return false;
  return stmt->Int64(0) == 1;
}

Status Store::loadWebsiteCache(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("select websites: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT id, host, created_at FROM websites");
  if (!stmt) return Fail(Errorf("select websites: {}", stmt.error()));
  // The rows are read under the write lock, so of two reloads the one that runs last also read
  // last; a read that fails part-way leaves the cache as it was rather than half filled.
  std::map<std::string, std::int64_t> ids;
  std::map<std::int64_t, std::int64_t> created_at;
  std::unique_lock lock(websiteMu_);
  while (true) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("iterate website rows: {}", row.error()));
    if (!*row) break;
    const std::int64_t id = stmt->Int64(0);
    ids[stmt->Text(1)] = id;
    created_at[id] = stmt->Int64(2);
  }
  websiteIDs_.swap(ids);
  websiteCreatedAt_.swap(created_at);
  return Ok();
}

std::map<std::string, std::int64_t> Store::websiteCacheSnapshot() const {
  std::shared_lock lock(websiteMu_);
  return websiteIDs_;
}

std::pair<std::vector<std::string>, std::map<std::string, std::int64_t>> Store::activeAllowlist()
    const {
  std::map<std::string, std::int64_t> ids;
  std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::string>> ordered;
  {
    std::shared_lock lock(websiteMu_);
    ids = websiteIDs_;
    ordered.reserve(ids.size());
    for (const auto& [host, id] : websiteIDs_) {
      auto created = websiteCreatedAt_.find(id);
      ordered.push_back({{created == websiteCreatedAt_.end() ? 0 : created->second, id}, host});
    }
  }
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> rules;
  rules.reserve(ordered.size());
  for (auto& entry : ordered) rules.push_back(std::move(entry.second));
  return {std::move(rules), std::move(ids)};
}

}  // namespace q9::store
