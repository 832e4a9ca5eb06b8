// The hourly rollup: finished hours of raw samples become one row per hour and application in
// `hourly` and one per hour, website rule and browser in `website_hourly`, and the folded raw rows
// go. A browser's seconds on a listed website count for the website and are taken out of the
// browser's own hourly time, once per website sample and never below zero.
//
// The whole fold is one transaction, so a report sees every sample either raw or folded, never
// both and never neither.
#include "core/log.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

// Website samples that arrived for an hour whose application samples an earlier run already
// folded: their time comes out of the browser's folded total here, because the website fold below
// adds it to the website. Parameters: 1 = interval seconds, 2 = cutoff.
constexpr const char* kCarve = R"(
UPDATE hourly SET seconds = MAX(0, seconds - ?1 * (
    SELECT COUNT(*) FROM website_samples w
    WHERE w.ts < ?2 AND w.ts >= hourly.hour_start AND w.ts < hourly.hour_start + 3600
      AND w.app_id = hourly.app_id))
WHERE hour_start >= (SELECT (MIN(ts) / 3600) * 3600 FROM website_samples WHERE ts < ?2)
  AND EXISTS (
    SELECT 1 FROM website_samples w
    WHERE w.ts < ?2 AND w.ts >= hourly.hour_start AND w.ts < hourly.hour_start + 3600
      AND w.app_id = hourly.app_id)
  AND NOT EXISTS (
    SELECT 1 FROM samples s
    WHERE s.ts < ?2 AND s.ts >= hourly.hour_start AND s.ts < hourly.hour_start + 3600
      AND s.app_id = hourly.app_id))";

// Parameters: interval seconds, cutoff, interval seconds, cutoff. The WHERE of the outer SELECT
// keeps the upsert's ON CONFLICT from being read as the join's ON.
constexpr const char* kFoldApps = R"(
INSERT INTO hourly (hour_start, app_id, seconds)
SELECT a.hour, a.app_id, MAX(0, a.secs - COALESCE(w.secs, 0))
FROM (SELECT (ts / 3600) * 3600 AS hour, app_id, COUNT(*) * ? AS secs
      FROM samples WHERE ts < ? GROUP BY hour, app_id) AS a
LEFT JOIN (SELECT (ts / 3600) * 3600 AS hour, app_id, COUNT(*) * ? AS secs
           FROM website_samples WHERE ts < ? GROUP BY hour, app_id) AS w
  ON w.hour = a.hour AND w.app_id = a.app_id
WHERE true
ON CONFLICT(hour_start, app_id) DO UPDATE SET seconds = hourly.seconds + excluded.seconds)";

// Parameters: interval seconds, cutoff.
constexpr const char* kFoldWebsites = R"(
INSERT INTO website_hourly (hour_start, website_id, app_id, seconds)
SELECT (ts / 3600) * 3600 AS hour, website_id, app_id, COUNT(*) * ?
FROM website_samples WHERE ts < ? GROUP BY hour, website_id, app_id
ON CONFLICT(hour_start, website_id, app_id)
DO UPDATE SET seconds = website_hourly.seconds + excluded.seconds)";

}  // namespace

Result<std::int64_t> Store::RollupOnce(const Context& ctx, WallTime now) {
  const std::int64_t n = intervalSeconds();
  if (n <= 0) {
    return Fail(fmt::format("sample interval must be positive, got {}",
                            log::Attr::FormatDuration(opts_.SampleInterval)));
  }
  // Everything before the previous hour is folded: at 10:20 the cutoff is 09:00.
  const std::int64_t now_unix = ToUnix(now);
  const std::int64_t cutoff = now_unix - now_unix % 3600 - 3600;

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("begin: {}", tx.error()));

  // The order matters: the carve looks for raw application samples before they are deleted, and
  // both folds read the website samples before those are deleted.
  if (auto st = (*conn)->Exec(kCarve, n, cutoff); !st) {
    return Fail(Errorf("carve late website time: {}", st.error()));
  }
  if (auto st = (*conn)->Exec(kFoldApps, n, cutoff, n, cutoff); !st) {
    return Fail(Errorf("insert hourly: {}", st.error()));
  }
  if (auto st = (*conn)->Exec(kFoldWebsites, n, cutoff); !st) {
    return Fail(Errorf("insert website_hourly: {}", st.error()));
  }
  if (auto st = (*conn)->Exec("DELETE FROM samples WHERE ts < ?", cutoff); !st) {
    return Fail(Errorf("delete samples: {}", st.error()));
  }
  const std::int64_t folded = (*conn)->Changes();
  if (auto st = (*conn)->Exec("DELETE FROM website_samples WHERE ts < ?", cutoff); !st) {
    return Fail(Errorf("delete website_samples: {}", st.error()));
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("commit: {}", st.error()));

  setLastRollup(SystemClock::Get().Now());
  return folded;
}

void Store::RollupLoop(const Context& ctx, std::chrono::milliseconds period) {
  auto run = [&](const char* stage) {
    auto folded = RollupOnce(ctx, SystemClock::Get().Now());
    if (!folded) {
      log::Error("rollup failed",
                 {{"component", "rollup"}, {"stage", stage}, {"err", folded.error()}});
    } else if (*folded > 0) {
      log::Info("rollup committed", {{"component", "rollup"}, {"samples_merged", *folded}});
    }
  };
  run("initial");
  auto next = Clock::now() + period;
  while (true) {
    ctx.SleepFor(next - Clock::now());
    if (ctx.Done()) return;
    run("periodic");
    next += period;
    // A run that overran its period does not queue up missed ticks.
    if (next <= Clock::now()) next = Clock::now() + period;
  }
}

}  // namespace q9::store
