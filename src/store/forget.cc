// Forgetting a stretch of time: raw samples inside the range go exactly; an hour already folded
// cannot be split, so every folded hour the range touches goes whole. Both kinds of time (the
// applications' and the websites') go in one transaction, so every total, goal and export agrees
// afterwards. The rows are overwritten where they lay (secure_delete) and the write-ahead log is
// emptied after, so nothing forgotten stays readable in the database's own files; the caller
// refreshes the safety copy.
#include <sqlite3.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

constexpr std::int64_t kHour = 3600;

// The first hour that begins at or before t.
std::int64_t HourOf(std::int64_t t) {
  std::int64_t h = t / kHour * kHour;
  if (h > t) h -= kHour;  // negative times round down too
  return h;
}

}  // namespace

Result<ForgetResult> Store::Forget(const Context& ctx, WallTime from_time, WallTime to_time,
                                   bool dry_run) {
  const std::int64_t from = ToUnix(from_time), to = ToUnix(to_time);
  if (from >= to) return Fail("forget: from must be before to");
  const std::int64_t n = intervalSeconds();
  ForgetResult out{.From = from, .To = to, .HoursFrom = 0, .HoursTo = 0};
  // Folded hours the range touches: those that begin before its end and end after its start.
  const std::int64_t first_hour = HourOf(from);

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("forget: {}", conn.error()));
  Conn& c = **conn;
  if (!dry_run) {
    if (auto st = c.ExecScript("PRAGMA secure_delete = ON"); !st) {
      return Fail(Errorf("forget: secure delete: {}", st.error()));
    }
  }
  // Whatever happens below, the borrowed connection goes back to the pool as it came.
  struct Restore {
    Conn& c;
    bool on;
    ~Restore() {
      if (on) IgnoreError(c.ExecScript("PRAGMA secure_delete = OFF"));
    }
  } restore{c, !dry_run};

  auto tx = Tx::Begin(c, dry_run ? "BEGIN" : "BEGIN IMMEDIATE");
  if (!tx) return Fail(Errorf("forget: begin: {}", tx.error()));

  struct Count {
    const char* sql;
    std::int64_t* rows;
    std::int64_t* seconds;
    bool folded;
  } counts[] = {
      {"SELECT count(*), 0 FROM samples WHERE ts >= ? AND ts < ?", &out.AppSamples,
       &out.AppSeconds, false},
      {"SELECT count(*), 0 FROM website_samples WHERE ts >= ? AND ts < ?", &out.WebsiteSamples,
       &out.WebsiteSeconds, false},
      {"SELECT count(*), COALESCE(SUM(seconds), 0) FROM hourly WHERE hour_start >= ? AND "
       "hour_start < ?",
       &out.HourlyRows, &out.AppSeconds, true},
      {"SELECT count(*), COALESCE(SUM(seconds), 0) FROM website_hourly WHERE hour_start >= ? AND "
       "hour_start < ?",
       &out.WebsiteHourlyRows, &out.WebsiteSeconds, true},
  };
  for (const Count& k : counts) {
    auto stmt = c.Query(k.sql, k.folded ? first_hour : from, to);
    if (!stmt) return Fail(Errorf("forget: count: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("forget: count: {}", row.error()));
    *k.rows = stmt->Int64(0);
    *k.seconds += k.folded ? stmt->Int64(1) : stmt->Int64(0) * n;
  }
  // The whole hours that go, so the page can say how far the range widens.
  {
    auto stmt = c.Query(
        "SELECT MIN(h), MAX(h) FROM (SELECT hour_start AS h FROM hourly WHERE hour_start >= ?1 "
        "AND hour_start < ?2 UNION ALL SELECT hour_start FROM website_hourly WHERE hour_start >= "
        "?1 AND hour_start < ?2)",
        first_hour, to);
    if (!stmt) return Fail(Errorf("forget: folded hours: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("forget: folded hours: {}", row.error()));
    if (!stmt->IsNull(0)) {
      out.HoursFrom = stmt->Int64(0);
      out.HoursTo = stmt->Int64(1) + kHour;
    }
  }
  if (dry_run) return out;

  static constexpr const char* kDeletes[] = {
      "DELETE FROM samples WHERE ts >= ? AND ts < ?",
      "DELETE FROM website_samples WHERE ts >= ? AND ts < ?",
      "DELETE FROM hourly WHERE hour_start >= ? AND hour_start < ?",
      "DELETE FROM website_hourly WHERE hour_start >= ? AND hour_start < ?",
  };
  for (size_t i = 0; i < std::size(kDeletes); ++i) {
    const std::int64_t start = i < 2 ? from : first_hour;
    if (auto st = c.Exec(kDeletes[i], start, to); !st) {
      return Fail(Errorf("forget: {}: {}", kDeletes[i], st.error()));
    }
  }
  if (auto st = tx->Commit(); !st) return Fail(Errorf("forget: commit: {}", st.error()));
  // The old pages still sit in the write-ahead log until it is checkpointed and emptied. Readers
  // in the middle of a read may hold it back; then it empties at a later checkpoint.
  IgnoreError(c.ExecScript("PRAGMA wal_checkpoint(TRUNCATE)"));
  return out;
}

}  // namespace q9::store
