// The reports: one statement each, assembled from shared WITH parts so that every report adds the
// folded hours (`hourly`, `website_hourly`) to the raw samples still waiting for the rollup, and so
// that a browser's seconds on a listed website count for the website and not for the browser.
//
// The parts, in the order their parameters bind (every `?` is positional, so the text order of the
// parts is the binding order):
//
//   past_app_seconds            hourly rows in range                    from, to
//   current_app_seconds_raw     raw samples per (hour, app)             n, from, to
//   current_web_seconds_by_app  raw website samples per (hour, app)     n, from, to
//   current_app_seconds         the two above, app minus web, >= 0      -
//   ts_seconds                  net application time (both above)       -
//   past_website_seconds        website_hourly rows in range            from, to
//   current_website_seconds     raw website samples, n each             n, from, to
//   website_seconds             website time (both above)               -
//   attributed                  net app time + website time, without 'ignore', as
//                               (ts, category, tag, seconds)            -
//
// Full application time (a browser's whole focus, its website time included, except time on
// websites categorised "ignore") is its own part: hourly rows, website_hourly rows per app, raw
// samples per (hour, app) less raw samples of ignored websites: from, to, from, to, n, from, to,
// n, from, to. Bucketed reports bind the strftime format last, because the bucket expression stands
// in the final SELECT.
//
// Raw rows are grouped by hour before any join, so joins see at most one row per hour and entity;
// the range filters run on idx_samples_ts, idx_website_samples_ts and the primary keys of the
// hourly tables, which begin with hour_start.
#include <time.h>

#include <algorithm>
#include <limits>
#include <set>
#include <variant>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

using Param = std::variant<std::int64_t, std::string>;

constexpr const char* kNetAppParts = R"(
past_app_seconds AS (
  SELECT hour_start AS ts, app_id, seconds FROM hourly
  WHERE hour_start >= ? AND hour_start < ?
),
current_app_seconds_raw AS (
  SELECT (ts / 3600) * 3600 AS hour_ts, app_id, COUNT(*) * ? AS seconds FROM samples
  WHERE ts >= ? AND ts < ? GROUP BY hour_ts, app_id
),
current_web_seconds_by_app AS (
  SELECT (ts / 3600) * 3600 AS hour_ts, app_id, COUNT(*) * ? AS seconds FROM website_samples
  WHERE ts >= ? AND ts < ? GROUP BY hour_ts, app_id
),
current_app_seconds AS (
  SELECT r.hour_ts AS ts, r.app_id AS app_id,
         MAX(0, r.seconds - COALESCE(w.seconds, 0)) AS seconds
  FROM current_app_seconds_raw r
  LEFT JOIN current_web_seconds_by_app w ON w.hour_ts = r.hour_ts AND w.app_id = r.app_id
),
ts_seconds AS (
  SELECT ts, app_id, seconds FROM past_app_seconds
  UNION ALL
  SELECT ts, app_id, seconds FROM current_app_seconds
))";

constexpr const char* kWebsiteParts = R"(
past_website_seconds AS (
  SELECT hour_start AS ts, website_id, seconds FROM website_hourly
  WHERE hour_start >= ? AND hour_start < ?
),
current_website_seconds AS (
  SELECT ts, website_id, ? AS seconds FROM website_samples
  WHERE ts >= ? AND ts < ?
),
website_seconds AS (
  SELECT ts, website_id, seconds FROM past_website_seconds
  UNION ALL
  SELECT ts, website_id, seconds FROM current_website_seconds
))";

// Each arm joins its own catalogue: a join over a UNION ALL would make SQLite copy the union into
// a temporary table first, while a UNION ALL of joins streams into the aggregate above it.
constexpr const char* kAttributedPart = R"(
attributed AS (
  SELECT t.ts AS ts, a.category AS category, a.tag AS tag, t.seconds AS seconds
  FROM past_app_seconds t JOIN apps a ON a.id = t.app_id
  WHERE a.category != 'ignore'
  UNION ALL
  SELECT t.ts, a.category, a.tag, t.seconds
  FROM current_app_seconds t JOIN apps a ON a.id = t.app_id
  WHERE a.category != 'ignore'
  UNION ALL
  SELECT t.ts, w.category, w.tag, t.seconds
  FROM past_website_seconds t JOIN websites w ON w.id = t.website_id
  WHERE w.category != 'ignore'
  UNION ALL
  SELECT t.ts, w.category, w.tag, t.seconds
  FROM current_website_seconds t JOIN websites w ON w.id = t.website_id
  WHERE w.category != 'ignore'
))";

// A browser's seconds on a website categorised "ignore" leave its row as they leave every other
// total, so that the application rows add up to the same tracked time as the categories: folded
// website rows of ignored rules are skipped, and raw samples lose the raw website samples of
// ignored rules in the same hour and application (never below 0). Rows of rules that are no
// longer in the catalogue stay with their browser.
constexpr const char* kFullAppPart = R"(
full_app_seconds AS (
  SELECT hour_start AS ts, app_id, seconds FROM hourly
  WHERE hour_start >= ? AND hour_start < ?
  UNION ALL
  SELECT hour_start, app_id, seconds FROM website_hourly
  WHERE hour_start >= ? AND hour_start < ?
    AND website_id NOT IN (SELECT id FROM websites WHERE category = 'ignore')
  UNION ALL
  SELECT r.hour_ts, r.app_id, MAX(0, r.seconds - COALESCE(i.seconds, 0))
  FROM (SELECT (ts / 3600) * 3600 AS hour_ts, app_id, COUNT(*) * ? AS seconds FROM samples
        WHERE ts >= ? AND ts < ? GROUP BY 1, 2) r
  LEFT JOIN (SELECT (ts / 3600) * 3600 AS hour_ts, app_id, COUNT(*) * ? AS seconds
             FROM website_samples
             WHERE ts >= ? AND ts < ?
               AND website_id IN (SELECT id FROM websites WHERE category = 'ignore')
             GROUP BY 1, 2) i
    ON i.hour_ts = r.hour_ts AND i.app_id = r.app_id
))";

// The bucket of a row time, in the local zone. The format is the parameter after the view's own,
// numbered so that a statement may use it twice and still bind it once.
std::string BucketExpr(int param) {
  return fmt::format("CAST(strftime(?{}, ts, 'unixepoch', 'localtime') AS INTEGER)", param);
}
constexpr int kAttributedFormat = 14, kNetAppFormat = 9, kFullAppFormat = 11, kWebsiteFormat = 6;

std::string With(std::initializer_list<const char*> parts) {
  std::string sql = "WITH";
  bool first = true;
  for (const char* part : parts) {
    if (!first) sql += ",";
    sql += part;
    first = false;
  }
  return sql + "\n";
}

// The 13 parameters of the attributed view, in binding order.
std::vector<Param> AttributedParams(std::int64_t n, std::int64_t from, std::int64_t to) {
  return {from, to, n, from, to, n, from, to, from, to, n, from, to};
}
// The 8 parameters of net application time.
std::vector<Param> NetAppParams(std::int64_t n, std::int64_t from, std::int64_t to) {
  return {from, to, n, from, to, n, from, to};
}
// The 10 parameters of full application time.
std::vector<Param> FullAppParams(std::int64_t n, std::int64_t from, std::int64_t to) {
  return {from, to, from, to, n, from, to, n, from, to};
}
// The 5 parameters of website time.
std::vector<Param> WebsiteParams(std::int64_t n, std::int64_t from, std::int64_t to) {
  return {from, to, n, from, to};
}

// Reads one integer column that must hold a value.
Result<std::int64_t> IntColumn(const Stmt& stmt, int col) {
  if (stmt.IsNull(col)) {
    return Fail(fmt::format("column {}: converting NULL to int64 is unsupported", col));
  }
  return stmt.Int64(col);
}

// Runs one report statement, calling scan for each row. Failures are wrapped with the report's
// phrase: "query <phrase>" (no connection, a statement that cannot run), "scan <phrase>" (a row
// that does not fit), "iterate <phrase>" (stepping failed after rows came). scan returns an error
// to stop.
template <typename Scan>
Status ForEachRow(Store& store, const Context& ctx, std::string_view phrase, const std::string& sql,
                  const std::vector<Param>& params, Scan&& scan) {
  auto conn = store.conn(ctx);
  if (!conn) return Fail(Errorf("query {}: {}", phrase, conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Errorf("query {}: {}", phrase, stmt.error()));
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { stmt->Bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    // SQLite reports a statement that cannot run at its first step; later failures are the
    // iteration's.
    if (!row) return Fail(Errorf("{} {}: {}", first ? "query" : "iterate", phrase, row.error()));
    if (!*row) return Ok();
    if (Status st = scan(*stmt); !st) return Fail(Errorf("scan {}: {}", phrase, st.error()));
  }
}

// Collects rows of one type.
template <typename Row, typename Scan>
Result<std::vector<Row>> Collect(Store& store, const Context& ctx, std::string_view phrase,
                                 const std::string& sql, const std::vector<Param>& params,
                                 Scan&& scan) {
  std::vector<Row> rows;
  auto st = ForEachRow(store, ctx, phrase, sql, params, [&](const Stmt& stmt) -> Status {
    auto row = scan(stmt);
    if (!row) return Fail(row.error());
    rows.push_back(std::move(*row));
    return Ok();
  });
  if (!st) return Fail(st.error());
  return rows;
}

std::vector<Param> WithFormat(std::vector<Param> params, std::string format) {
  params.emplace_back(std::move(format));
  return params;
}

std::int64_t Unix(WallTime t) { return ToUnix(t); }

// Local calendar date of a Unix time, as a comparable number yyyymmdd.
int LocalDateKey(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

// The first instant of the local day that holds `unix_seconds`: midnight, or, where the clocks
// jump over midnight, the instant of the jump. Found by bisection over "is on that day or later",
// which holds whatever the zone's rules are.
std::int64_t StartOfLocalDay(std::int64_t unix_seconds) {
  int day = LocalDateKey(unix_seconds);
  // No zone has a day longer than 26 hours, so the day began within the last 27.
  std::int64_t lo = unix_seconds - 27 * 3600;  // before the day
  std::int64_t hi = unix_seconds;              // on the day
  while (hi - lo > 1) {
    std::int64_t mid = lo + (hi - lo) / 2;
    if (LocalDateKey(mid) >= day) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

}  // namespace

Result<BucketKind> ParseBucket(std::string_view text) {
  if (text == "hour") return BucketKind::Hour;
  if (text == "dow") return BucketKind::DayOfWeek;
  if (text == "dom") return BucketKind::DayOfMonth;
  if (text == "month") return BucketKind::Month;
  return Fail(fmt::format("unknown bucket {}", Quote(text)));
}

Result<std::string> bucketStrftime(BucketKind kind) {
  switch (kind) {
    case BucketKind::Hour:
      return "%H";
    case BucketKind::DayOfWeek:
      return "%w";
    case BucketKind::DayOfMonth:
      return "%d";
    case BucketKind::Month:
      return "%m";
  }
  return Fail(fmt::format("unknown bucket {}", static_cast<int>(kind)));
}

Result<std::map<std::string, std::int64_t>> Store::SummaryByCategoryRange(const Context& ctx,
                                                                          WallTime from,
                                                                          WallTime to) {
  static const std::string sql = With({kNetAppParts, kWebsiteParts, kAttributedPart}) +
                                 "SELECT category, SUM(seconds) FROM attributed GROUP BY category";
  std::map<std::string, std::int64_t> out;
  auto st = ForEachRow(*this, ctx, "summary by category range", sql,
                       AttributedParams(intervalSeconds(), Unix(from), Unix(to)),
                       [&](const Stmt& stmt) -> Status {
                         if (!stmt.IsNull(1)) out[stmt.Text(0)] = stmt.Int64(1);
                         return Ok();
                       });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<TagSummary>> Store::SummaryByTag(const Context& ctx, WallTime from,
                                                    WallTime to) {
  static const std::string sql =
      With({kNetAppParts, kWebsiteParts, kAttributedPart}) +
      "SELECT tag, SUM(seconds) AS total FROM attributed GROUP BY tag ORDER BY total DESC";
  return Collect<TagSummary>(*this, ctx, "summary by tag", sql,
                             AttributedParams(intervalSeconds(), Unix(from), Unix(to)),
                             [](const Stmt& stmt) -> Result<TagSummary> {
                               auto secs = IntColumn(stmt, 1);
                               if (!secs) return Fail(secs.error());
                               return TagSummary{stmt.Text(0), *secs};
                             });
}

Result<std::vector<AppByTagSummary>> Store::SummaryByTagAndApp(const Context& ctx, WallTime from,
                                                               WallTime to) {
  static const std::string sql = With({kNetAppParts, kWebsiteParts, kAttributedPart, R"(
app_contributions AS (
  SELECT a.tag AS tag, a.name AS name, a.title AS title, 'app' AS kind, t.seconds AS seconds
  FROM (SELECT app_id, SUM(seconds) AS seconds FROM ts_seconds GROUP BY app_id) t
  JOIN apps a ON a.id = t.app_id
  WHERE a.category != 'ignore'
),
website_contributions AS (
  SELECT w.tag AS tag, w.host AS name, w.title AS title, 'website' AS kind, t.seconds AS seconds
  FROM (SELECT website_id, SUM(seconds) AS seconds FROM website_seconds GROUP BY website_id) t
  JOIN websites w ON w.id = t.website_id
  WHERE w.category != 'ignore'
))"}) + R"(SELECT tag, name, title, kind, seconds FROM app_contributions WHERE seconds > 0
UNION ALL
SELECT tag, name, title, kind, seconds FROM website_contributions WHERE seconds > 0
ORDER BY tag ASC, seconds DESC)";
  return Collect<AppByTagSummary>(
      *this, ctx, "summary by tag+app", sql,
      AttributedParams(intervalSeconds(), Unix(from), Unix(to)),
      [](const Stmt& stmt) -> Result<AppByTagSummary> {
        auto secs = IntColumn(stmt, 4);
        if (!secs) return Fail(secs.error());
        return AppByTagSummary{stmt.Text(0), stmt.Text(1), stmt.Text(2), stmt.Text(3), *secs};
      });
}

Result<std::vector<AppSummary>> Store::SummaryByApp(const Context& ctx, WallTime from,
                                                    WallTime to) {
  static const std::string sql = With({kFullAppPart}) + R"(SELECT a.name, a.category, a.tag,
  a.title, a.color, t.seconds
FROM (SELECT app_id, SUM(seconds) AS seconds FROM full_app_seconds GROUP BY app_id) t
JOIN apps a ON a.id = t.app_id
WHERE a.category != 'ignore'
ORDER BY t.seconds DESC)";
  return Collect<AppSummary>(*this, ctx, "summary by app", sql,
                             FullAppParams(intervalSeconds(), Unix(from), Unix(to)),
                             [](const Stmt& stmt) -> Result<AppSummary> {
                               auto secs = IntColumn(stmt, 5);
                               if (!secs) return Fail(secs.error());
                               return AppSummary{stmt.Text(0), stmt.Text(1), stmt.Text(2),
                                                 stmt.Text(3), stmt.Text(4), *secs};
                             });
}

Result<std::vector<WebsiteSummary>> Store::SummaryByWebsite(const Context& ctx, WallTime from,
                                                            WallTime to) {
  static const std::string sql = With({kWebsiteParts}) + R"(SELECT w.host, w.category, w.tag,
  w.title, w.color, t.seconds
FROM (SELECT website_id, SUM(seconds) AS seconds FROM website_seconds GROUP BY website_id) t
JOIN websites w ON w.id = t.website_id
WHERE w.category != 'ignore'
ORDER BY t.seconds DESC)";
  return Collect<WebsiteSummary>(*this, ctx, "summary by website", sql,
                                 WebsiteParams(intervalSeconds(), Unix(from), Unix(to)),
                                 [](const Stmt& stmt) -> Result<WebsiteSummary> {
                                   auto secs = IntColumn(stmt, 5);
                                   if (!secs) return Fail(secs.error());
                                   return WebsiteSummary{stmt.Text(0), stmt.Text(1), stmt.Text(2),
                                                         stmt.Text(3), stmt.Text(4), *secs};
                                 });
}

namespace {

// Rows of (key, category, seconds) ordered by key, folded into one BucketSummary per key: the
// first row of a key makes its record, each row sets its category's field (other texts skipped).
Result<std::vector<BucketSummary>> FoldCategories(Store& store, const Context& ctx,
                                                  std::string_view phrase, const std::string& sql,
                                                  const std::vector<Param>& params) {
  std::vector<BucketSummary> out;
  auto st = ForEachRow(store, ctx, phrase, sql, params, [&](const Stmt& stmt) -> Status {
    auto key = IntColumn(stmt, 0);
    if (!key) return Fail(key.error());
    auto secs = IntColumn(stmt, 2);
    if (!secs) return Fail(secs.error());
    if (out.empty() || out.back().Bucket != *key) out.push_back(BucketSummary{*key});
    BucketSummary& b = out.back();
    std::string category = stmt.Text(1);
    if (category == "productive") {
      b.Productive = *secs;
    } else if (category == "neutral") {
      b.Neutral = *secs;
    } else if (category == "distracting") {
      b.Distracting = *secs;
    } else if (category == "personal") {
      b.Personal = *secs;
    }
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace

Result<std::vector<BucketSummary>> Store::SummaryByBucket(const Context& ctx, WallTime from,
                                                          WallTime to, BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = With({kNetAppParts, kWebsiteParts, kAttributedPart}) + "SELECT " +
                                 BucketExpr(kAttributedFormat) +
                                 R"( AS bucket, category, SUM(seconds) FROM attributed
GROUP BY bucket, category ORDER BY bucket)";
  return FoldCategories(
      *this, ctx, "summary by bucket", sql,
      WithFormat(AttributedParams(intervalSeconds(), Unix(from), Unix(to)), *format));
}

Result<std::vector<BucketSummary>> Store::SummaryByDay(const Context& ctx, WallTime from,
                                                       WallTime to) {
  // julianday of a date is its noon less half a day; 2440587.5 is 1970-01-01.
  static const std::string sql = With({kNetAppParts, kWebsiteParts, kAttributedPart}) +
                                 R"(SELECT CAST(julianday(date(ts, 'unixepoch', 'localtime'))
  - 2440587.5 AS INTEGER) AS day, category, SUM(seconds) FROM attributed
GROUP BY day, category ORDER BY day)";
  return FoldCategories(*this, ctx, "summary by day", sql,
                        AttributedParams(intervalSeconds(), Unix(from), Unix(to)));
}

Result<std::vector<BucketTagSummary>> Store::SummaryByBucketAndTag(const Context& ctx,
                                                                   WallTime from, WallTime to,
                                                                   BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = With({kNetAppParts, kWebsiteParts, kAttributedPart}) + "SELECT " +
                                 BucketExpr(kAttributedFormat) +
                                 R"( AS bucket, tag, SUM(seconds) AS total FROM attributed
GROUP BY bucket, tag ORDER BY bucket, total DESC)";
  return Collect<BucketTagSummary>(
      *this, ctx, "summary by bucket+tag", sql,
      WithFormat(AttributedParams(intervalSeconds(), Unix(from), Unix(to)), *format),
      [](const Stmt& stmt) -> Result<BucketTagSummary> {
        auto bucket = IntColumn(stmt, 0);
        auto secs = IntColumn(stmt, 2);
        if (!bucket) return Fail(bucket.error());
        if (!secs) return Fail(secs.error());
        return BucketTagSummary{*bucket, stmt.Text(1), *secs};
      });
}

namespace {

Result<BucketAppSummary> ScanBucketApp(const Stmt& stmt) {
  auto bucket = IntColumn(stmt, 0);
  auto secs = IntColumn(stmt, 2);
  if (!bucket) return Fail(bucket.error());
  if (!secs) return Fail(secs.error());
  return BucketAppSummary{*bucket, stmt.Text(1), *secs};
}

}  // namespace

Result<std::vector<BucketAppSummary>> Store::SummaryByBucketAndApp(const Context& ctx,
                                                                   WallTime from, WallTime to,
                                                                   BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = With({kFullAppPart}) + R"(SELECT g.bucket, a.name, g.total
FROM (SELECT )" + BucketExpr(kFullAppFormat) +
                                 R"( AS bucket, app_id, SUM(seconds) AS total
      FROM full_app_seconds GROUP BY bucket, app_id) g
JOIN apps a ON a.id = g.app_id
WHERE a.category != 'ignore'
ORDER BY g.bucket, g.total DESC)";
  return Collect<BucketAppSummary>(
      *this, ctx, "summary by bucket+app", sql,
      WithFormat(FullAppParams(intervalSeconds(), Unix(from), Unix(to)), *format), ScanBucketApp);
}

Result<std::vector<BucketAppSummary>> Store::SummaryByBucketAndAppResidual(const Context& ctx,
                                                                           WallTime from,
                                                                           WallTime to,
                                                                           BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = With({kNetAppParts}) + R"(SELECT g.bucket, a.name, g.total
FROM (SELECT )" + BucketExpr(kNetAppFormat) +
                                 R"( AS bucket, app_id, SUM(seconds) AS total
      FROM ts_seconds GROUP BY bucket, app_id) g
JOIN apps a ON a.id = g.app_id
WHERE a.category != 'ignore' AND g.total > 0
ORDER BY g.bucket, g.total DESC)";
  return Collect<BucketAppSummary>(
      *this, ctx, "residual summary by bucket+app", sql,
      WithFormat(NetAppParams(intervalSeconds(), Unix(from), Unix(to)), *format), ScanBucketApp);
}

Result<std::vector<BucketWebsiteSummary>> Store::SummaryByBucketAndWebsite(const Context& ctx,
                                                                           WallTime from,
                                                                           WallTime to,
                                                                           BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = With({kWebsiteParts}) + R"(SELECT g.bucket, w.host, g.total
FROM (SELECT )" + BucketExpr(kWebsiteFormat) +
                                 R"( AS bucket, website_id, SUM(seconds) AS total
      FROM website_seconds GROUP BY bucket, website_id) g
JOIN websites w ON w.id = g.website_id
WHERE w.category != 'ignore'
ORDER BY g.bucket, g.total DESC)";
  return Collect<BucketWebsiteSummary>(
      *this, ctx, "summary by bucket+website", sql,
      WithFormat(WebsiteParams(intervalSeconds(), Unix(from), Unix(to)), *format),
      [](const Stmt& stmt) -> Result<BucketWebsiteSummary> {
        auto bucket = IntColumn(stmt, 0);
        auto secs = IntColumn(stmt, 2);
        if (!bucket) return Fail(bucket.error());
        if (!secs) return Fail(secs.error());
        return BucketWebsiteSummary{*bucket, stmt.Text(1), *secs};
      });
}

namespace {

// The entity reports: net application rows with time as kind 'app' and website rows as kind
// 'website', summed per (bucket, entity) on integer keys first and named afterwards, so the
// catalogue joins and the text columns see one row per bucket and entity instead of one per hour.
// `column` is the catalogue column reported (category or tag).
std::string EntitySql(const char* column) {
  std::string bucket = BucketExpr(kAttributedFormat);
  return With({kNetAppParts, kWebsiteParts}) + fmt::format(R"(SELECT g.bucket, 'app', a.name,
  a.{0}, g.total
FROM (SELECT {1} AS bucket, app_id, SUM(seconds) AS total
      FROM ts_seconds WHERE seconds > 0 GROUP BY bucket, app_id) g
JOIN apps a ON a.id = g.app_id
WHERE a.category != 'ignore' AND g.total > 0
UNION ALL
SELECT g.bucket, 'website', w.host, w.{0}, g.total
FROM (SELECT {1} AS bucket, website_id, SUM(seconds) AS total
      FROM website_seconds GROUP BY bucket, website_id) g
JOIN websites w ON w.id = g.website_id
WHERE w.category != 'ignore' AND g.total > 0
ORDER BY 1, 5 DESC)",
                                                           column, bucket);
}

}  // namespace

Result<std::vector<BucketEntityCategorySummary>> Store::SummaryByBucketEntityAndCategory(
    const Context& ctx, WallTime from, WallTime to, BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = EntitySql("category");
  return Collect<BucketEntityCategorySummary>(
      *this, ctx, "summary by bucket+entity+category", sql,
      WithFormat(AttributedParams(intervalSeconds(), Unix(from), Unix(to)), *format),
      [](const Stmt& stmt) -> Result<BucketEntityCategorySummary> {
        auto bucket = IntColumn(stmt, 0);
        auto secs = IntColumn(stmt, 4);
        if (!bucket) return Fail(bucket.error());
        if (!secs) return Fail(secs.error());
        return BucketEntityCategorySummary{*bucket, stmt.Text(1), stmt.Text(2), stmt.Text(3),
                                           *secs};
      });
}

Result<std::vector<BucketEntityTagSummary>> Store::SummaryByBucketEntityAndTag(const Context& ctx,
                                                                               WallTime from,
                                                                               WallTime to,
                                                                               BucketKind kind) {
  auto format = bucketStrftime(kind);
  if (!format) return Fail(format.error());
  static const std::string sql = EntitySql("tag");
  return Collect<BucketEntityTagSummary>(
      *this, ctx, "summary by bucket+entity+tag", sql,
      WithFormat(AttributedParams(intervalSeconds(), Unix(from), Unix(to)), *format),
      [](const Stmt& stmt) -> Result<BucketEntityTagSummary> {
        auto bucket = IntColumn(stmt, 0);
        auto secs = IntColumn(stmt, 4);
        if (!bucket) return Fail(bucket.error());
        if (!secs) return Fail(secs.error());
        return BucketEntityTagSummary{*bucket, stmt.Text(1), stmt.Text(2), stmt.Text(3), *secs};
      });
}

Result<std::map<std::string, AppFocusTotals>> Store::AppFocusTotalsByName(const Context& ctx,
                                                                          WallTime since) {
  std::int64_t s = since == WallTime{} ? 0 : Unix(since);
  auto floor = recentActivityFloor(ctx, s);
  if (!floor) return Fail(Errorf("query app focus totals: {}", floor.error()));
  static const std::string sql = R"(WITH
focus AS (
  SELECT app_id, hour_start AS ts, seconds FROM hourly WHERE hour_start >= ?2
  UNION ALL
  SELECT app_id, hour_start, seconds FROM website_hourly WHERE hour_start >= ?2
  UNION ALL
  SELECT app_id, ts, ?1 FROM samples WHERE ts >= ?2
),
totals AS (
  SELECT app_id, SUM(seconds) AS lifetime,
         SUM(CASE WHEN ts >= ?3 THEN seconds ELSE 0 END) AS recent
  FROM focus GROUP BY app_id
)
SELECT a.name, COALESCE(t.lifetime, 0), COALESCE(t.recent, 0)
FROM apps a LEFT JOIN totals t ON t.app_id = a.id)";
  std::map<std::string, AppFocusTotals> out;
  auto st = ForEachRow(*this, ctx, "app focus totals", sql, {intervalSeconds(), s, *floor},
                       [&](const Stmt& stmt) -> Status {
                         out[stmt.Text(0)] = AppFocusTotals{stmt.Int64(1), stmt.Int64(2)};
                         return Ok();
                       });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::int64_t> Store::recentActivityFloor(const Context& ctx, std::int64_t since_unix) {
  constexpr int kActiveDays = 7;
  auto conn = this->conn(ctx);
  if (!conn) return Fail(Errorf("query sample hours: {}", conn.error()));

  // Raw samples live for two hours or so: few distinct hours, read whole.
  std::vector<std::int64_t> raw_hours;
  {
    auto stmt = (*conn)->Query(
        "SELECT DISTINCT (ts / 3600) * 3600 FROM samples WHERE ts >= ? ORDER BY 1 DESC",
        since_unix);
    if (!stmt) return Fail(Errorf("query sample hours: {}", stmt.error()));
    while (true) {
      auto row = stmt->Step();
      if (!row) return Fail(Errorf("query sample hours: {}", row.error()));
      if (!*row) break;
      auto hour = IntColumn(*stmt, 0);
      if (!hour) return Fail(Errorf("scan sample hour: {}", hour.error()));
      raw_hours.push_back(*hour);
    }
  }

  std::set<int> dates;
  std::int64_t floor = 0;
  // Visits one hour; true once enough distinct days have been seen.
  auto visit = [&](std::int64_t hour) {
    int date = LocalDateKey(hour);
    if (dates.insert(date).second) floor = StartOfLocalDay(hour);
    return dates.size() >= static_cast<size_t>(kActiveDays);
  };

  size_t next_raw = 0;
  bool done = false;
  // Folded hours are read newest first and only as far as the seventh active day, so a long
  // history costs a handful of index steps.
  auto stmt = (*conn)->Query(
      "SELECT DISTINCT hour_start FROM hourly WHERE hour_start >= ? ORDER BY hour_start DESC",
      since_unix);
  if (!stmt) return Fail(Errorf("query active hours: {}", stmt.error()));
  while (!done) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("query active hours: {}", row.error()));
    if (!*row) break;
    auto hour = IntColumn(*stmt, 0);
    if (!hour) return Fail(Errorf("scan active hour: {}", hour.error()));
    while (!done && next_raw < raw_hours.size() && raw_hours[next_raw] >= *hour) {
      done = visit(raw_hours[next_raw++]);
    }
    if (!done) done = visit(*hour);
  }
  while (!done && next_raw < raw_hours.size()) done = visit(raw_hours[next_raw++]);

  if (dates.empty()) return std::numeric_limits<std::int64_t>::max();
  return floor;
}

Result<std::vector<App>> Store::ListApps(const Context& ctx) {
  auto conn = this->conn(ctx);
  if (!conn) return Fail(Errorf("query apps: {}", conn.error()));
  auto stmt = (*conn)->Query(
      "SELECT name, category, tag, title, color, is_browser FROM apps ORDER BY name");
  if (!stmt) return Fail(Errorf("query apps: {}", stmt.error()));
  std::vector<App> out;
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    // As in every report: the first step is where SQLite runs the statement.
    if (!row) return Fail(Errorf("{} apps: {}", first ? "query" : "iterate", row.error()));
    if (!*row) break;
    out.push_back(App{stmt->Text(0), stmt->Text(1), stmt->Text(2), stmt->Text(3), stmt->Text(4),
                      stmt->Int64(5) != 0});
  }
  return out;
}

Result<std::map<std::string, std::string>> Store::ListTagColors(const Context& ctx) {
  auto conn = this->conn(ctx);
  if (!conn) return Fail(Errorf("query tag colors: {}", conn.error()));
  auto stmt = (*conn)->Query("SELECT tag, color FROM tag_colors");
  if (!stmt) return Fail(Errorf("query tag colors: {}", stmt.error()));
  std::map<std::string, std::string> out;
  for (bool first = true;; first = false) {
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("{} tag colors: {}", first ? "query" : "iterate", row.error()));
    if (!*row) break;
    out[stmt->Text(0)] = stmt->Text(1);
  }
  return out;
}

Result<store::Stats> Store::Stats(const Context& ctx) {
  store::Stats out;
  auto conn = this->conn(ctx);
  if (!conn) return Fail(Errorf("user_version: {}", conn.error()));
  auto one_int = [&](const char* sql) -> Result<std::optional<std::int64_t>> {
    auto stmt = (*conn)->Query(sql);
    if (!stmt) return Fail(stmt.error());
    auto row = stmt->Step();
    if (!row) return Fail(row.error());
    if (!*row || stmt->IsNull(0)) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(stmt->Int64(0));
  };
  auto version = one_int("PRAGMA user_version");
  if (!version) return Fail(Errorf("user_version: {}", version.error()));
  out.SchemaVersion = version->value_or(0);
  struct Count {
    const char* sql;
    std::int64_t* target;
  } counts[] = {{"SELECT COUNT(*) FROM apps", &out.Apps},
                {"SELECT COUNT(*) FROM hourly", &out.HourlyRows},
                {"SELECT COUNT(*) FROM samples", &out.SamplesPendingRollup}};
  for (const Count& c : counts) {
    auto n = one_int(c.sql);
    if (!n) return Fail(Errorf("count: {}", n.error()));
    *c.target = n->value_or(0);
  }
  auto last_raw = one_int("SELECT MAX(ts) FROM samples");
  if (!last_raw) return Fail(Errorf("last_sample_ts: {}", last_raw.error()));
  // The last second of the newest folded hour.
  auto last_folded = one_int("SELECT MAX(hour_start) + 3600 - 1 FROM hourly");
  if (!last_folded) return Fail(Errorf("last_sample_ts: {}", last_folded.error()));
  if (*last_raw && *last_folded) {
    out.LastSampleTS = std::max(**last_raw, **last_folded);
  } else {
    out.LastSampleTS = *last_raw ? *last_raw : *last_folded;
  }
  if (WallTime last = lastRollup(); last != WallTime{}) out.LastRollupTS = ToUnix(last);
  return out;
}

namespace {

// The raw reads wrap a failing query and a row that does not fit, and hand a failure while
// stepping back as it is.
template <typename Row, typename Scan>
Result<std::vector<Row>> RawRead(Store& store, const Context& ctx, std::string_view query_text,
                                 std::string_view scan_text, const char* sql,
                                 const std::vector<Param>& params, Scan&& scan) {
  auto conn = store.conn(ctx);
  if (!conn) return Fail(Errorf("{}: {}", query_text, conn.error()));
  auto stmt = (*conn)->Prepare(sql);
  if (!stmt) return Fail(Errorf("{}: {}", query_text, stmt.error()));
  for (size_t i = 0; i < params.size(); ++i) {
    std::visit([&](const auto& v) { stmt->Bind(static_cast<int>(i + 1), v); }, params[i]);
  }
  std::vector<Row> out;
  bool first = true;
  while (true) {
    auto row = stmt->Step();
    if (!row) {
      // SQLite reports most failures at the first step, where a query would fail.
      if (first) return Fail(Errorf("{}: {}", query_text, row.error()));
      return Fail(row.error());
    }
    first = false;
    if (!*row) break;
    auto scanned = scan(*stmt);
    if (!scanned) return Fail(Errorf("{}: {}", scan_text, scanned.error()));
    out.push_back(std::move(*scanned));
  }
  return out;
}

}  // namespace

Result<std::vector<RecentSampleRow>> Store::RecentSamples(const Context& ctx, std::int64_t limit) {
  return RawRead<RecentSampleRow>(
      *this, ctx, "recent samples", "scan recent sample",
      "SELECT s.ts, a.name FROM samples s JOIN apps a ON a.id = s.app_id "
      "ORDER BY s.ts DESC LIMIT ?",
      {limit}, [](const Stmt& stmt) -> Result<RecentSampleRow> {
        return RecentSampleRow{stmt.Int64(0), stmt.Text(1)};
      });
}

Result<std::vector<RecentWebsiteSampleRow>> Store::RecentWebsiteSamples(const Context& ctx,
                                                                        std::int64_t limit) {
  return RawRead<RecentWebsiteSampleRow>(
      *this, ctx, "recent website samples", "scan recent website sample",
      "SELECT ws.ts, w.host, a.name FROM website_samples ws "
      "JOIN websites w ON w.id = ws.website_id JOIN apps a ON a.id = ws.app_id "
      "ORDER BY ws.ts DESC LIMIT ?",
      {limit}, [](const Stmt& stmt) -> Result<RecentWebsiteSampleRow> {
        return RecentWebsiteSampleRow{stmt.Int64(0), stmt.Text(1), stmt.Text(2)};
      });
}

Result<std::vector<DebugTotalRow>> Store::RecentAppTotals(const Context& ctx, WallTime since) {
  return RawRead<DebugTotalRow>(
      *this, ctx, "recent app totals", "scan app total",
      "SELECT a.name, COUNT(*) * ? AS total FROM samples s JOIN apps a ON a.id = s.app_id "
      "WHERE s.ts >= ? GROUP BY s.app_id ORDER BY total DESC, a.name ASC",
      {std::max<std::int64_t>(intervalSeconds(), 1), Unix(since)},
      [](const Stmt& stmt) -> Result<DebugTotalRow> {
        return DebugTotalRow{stmt.Text(0), stmt.Int64(1)};
      });
}

Result<std::vector<DebugTotalRow>> Store::RecentWebsiteTotals(const Context& ctx, WallTime since) {
  return RawRead<DebugTotalRow>(
      *this, ctx, "recent website totals", "scan website total",
      "SELECT w.host, COUNT(*) * ? AS total FROM website_samples ws "
      "JOIN websites w ON w.id = ws.website_id "
      "WHERE ws.ts >= ? GROUP BY ws.website_id ORDER BY total DESC, w.host ASC",
      {std::max<std::int64_t>(intervalSeconds(), 1), Unix(since)},
      [](const Stmt& stmt) -> Result<DebugTotalRow> {
        return DebugTotalRow{stmt.Text(0), stmt.Int64(1)};
      });
}

}  // namespace q9::store
