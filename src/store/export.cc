// Export and import of the whole database. Export reads everything inside one read transaction,
// so the document is one snapshot while sampling and rollup go on. Import merges a document in
// one write transaction: every row is checked on its own and skipped when it does not fit, every
// time row passes the rule that no hour holds more than 3600 seconds, and the first database
// failure abandons the whole import.
#include "store/export.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <unordered_set>
#include <utility>
#include <unordered_map>
#include <vector>

#include <unicode/utf8.h>

#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {
namespace {

constexpr std::int64_t kYear2000 = 946'684'799;  // times must lie after this second
// Rows imported between two looks at the context, so a cancelled restore stops soon.
constexpr size_t kCheckEvery = 4096;

bool KnownCategory(std::string_view c) {
  return c == "productive" || c == "neutral" || c == "distracting" || c == "personal" ||
         c == "ignore";
}

// The checks the ordinary write paths give the same fields, for text an import takes: an
// application name as the sampler records it (valid UTF-8 without white space at either end, at
// most 200 bytes), a rule text no longer than a host, port and path can be, and free text (tags,
// titles, goal targets) no longer than a dashboard request can carry. A row that fails them is
// skipped like any other that does not fit: one oversized name would otherwise sit in every
// catalogue answer and export from then on.
bool ValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}
constexpr size_t kMaxRuleBytes = 253 + 6 + 2048;  // host, ":port", path
bool FitText(std::string_view text) { return text.size() <= kMaxBackupTextBytes && ValidUTF8(text); }
bool FitAppName(std::string_view name) {
  return !name.empty() && name.size() <= kMaxAppNameBytes && ValidUTF8(name) &&
         TrimUnicodeSpace(name) == name;
}
bool FitApp(const ExportApp& a) { return FitAppName(a.Name) && FitText(a.Tag) && FitText(a.Title); }
bool FitWebsite(const ExportWebsite& w) {
  return !w.Host.empty() && w.Host.size() <= kMaxRuleBytes && ValidUTF8(w.Host) &&
         FitText(w.Tag) && FitText(w.Title);
}
bool FitGoalTarget(const Goal& g) {
  if (g.Kind == "app") return FitAppName(g.TargetKey);
  if (g.Kind == "website") return g.TargetKey.size() <= kMaxRuleBytes && ValidUTF8(g.TargetKey);
  return FitText(g.TargetKey);
}

// The time an imported row claims, or now when it claims none.
std::int64_t CreatedOrNow(std::int64_t created, std::int64_t now) {
  return created > 0 ? created : now;
}

constexpr const char* kCanceled = "import: context canceled";

Status Cancelled(const Context& ctx) {
  if (ctx.Done()) return Fail(kCanceled);
  return Ok();
}

// One hour an import touches.
struct Hour {
  std::int64_t used = 0;     // seconds it holds: folded time and the raw samples' weight
  std::int64_t pending = 0;  // the most the document's rows could add to it
  bool stored = false;       // the database held rows of it before the import
};

// The hours an import touches, with what each holds, read once from the database and kept up to
// date as rows go in. Asking the database for every row instead costs three sums per row, one of
// them counting up to an hour's worth of samples. Only the import writes while it holds its
// transaction, so the book stays exact.
class HourBook {
 public:
  void Want(std::int64_t hour) {
    // Rows mostly come in time order: most repeats never reach the list.
    if (hours_.empty() || hours_.back() != hour) hours_.push_back(hour);
  }

  // Sorts the wanted hours and reads what the database holds of them.
  Status Load(Conn& c, std::int64_t step) {
    std::sort(hours_.begin(), hours_.end());
    hours_.erase(std::unique(hours_.begin(), hours_.end()), hours_.end());
    hours_.shrink_to_fit();
    state_.assign(hours_.size(), Hour{});
    if (hours_.empty()) return Ok();
    // Each query gives (hour, weight, rows) for the hours between the first and the last wanted.
    const struct {
      const char* sql;
      std::int64_t weight;  // of one unit of the second column
    } parts[] = {
        {"SELECT hour_start, sum(seconds), count(*) FROM hourly "
         "WHERE hour_start >= ?1 AND hour_start <= ?2 GROUP BY hour_start",
         1},
        {"SELECT hour_start, sum(seconds), count(*) FROM website_hourly "
         "WHERE hour_start >= ?1 AND hour_start <= ?2 GROUP BY hour_start",
         1},
        {"SELECT ts - ts % 3600, count(*), count(*) FROM samples "
         "WHERE ts >= ?1 AND ts < ?2 + 3600 GROUP BY 1",
         step},
        {"SELECT ts - ts % 3600, 0, count(*) FROM website_samples "
         "WHERE ts >= ?1 AND ts < ?2 + 3600 GROUP BY 1",
         0},
    };
    for (const auto& part : parts) {
      auto stmt = c.Query(part.sql, hours_.front(), hours_.back());
      if (!stmt) return Fail(stmt.error());
      auto st = EachRow(*stmt, [&](Stmt& s) {
        Hour* h = Find(s.Int64(0));
        if (!h) return;
        Add(&h->used, s.Int64(1) * part.weight);
        h->stored = h->stored || s.Int64(2) > 0;
      });
      if (!st) return Fail(st.error());
    }
    return Ok();
  }

  // The hour, or null for an hour not wanted.
  Hour* Find(std::int64_t hour) {
    // Rows mostly come hour by hour: look beside the last answer first.
    if (last_ < hours_.size() && hours_[last_] == hour) return &state_[last_];
    if (last_ + 1 < hours_.size() && hours_[last_ + 1] == hour) return &state_[++last_];
    auto it = std::lower_bound(hours_.begin(), hours_.end(), hour);
    if (it == hours_.end() || *it != hour) return nullptr;
    last_ = static_cast<size_t>(it - hours_.begin());
    return &state_[last_];
  }

  // Adds seconds; a sum past what 64 bits hold stays at the largest value, which fits nothing.
  static void Add(std::int64_t* total, std::int64_t seconds) {
    if (__builtin_add_overflow(*total, seconds, total)) *total = INT64_MAX;
  }

  // Whether `more` seconds still fit into an hour holding `used`.
  static bool Fits(std::int64_t used, std::int64_t more) { return used <= 3600 - more; }

  // Whether the rows of an hour can go in together without a look at each other's effect: the
  // database held nothing of the hour, so only the document's own rows can be in a row's way,
  // and everything the document offers for it fits, so no row can push it over 3600 seconds.
  static bool Free(const Hour& h) { return !h.stored && h.pending <= 3600; }

 private:
  std::vector<std::int64_t> hours_;  // sorted, distinct
  std::vector<Hour> state_;          // beside hours_
  size_t last_ = 0;
};

// Rows handed to SQLite straight from memory: "SELECT c0, c1, c2, c3 FROM q9_import_rows(?1)" with
// ?1 bound to a RowSource (sqlite3_bind_pointer). One INSERT … SELECT over it keeps the cursors
// of the table and its indexes open from row to row, where one INSERT per row opens and positions
// them all again every time.
using RowSource = std::function<bool(std::int64_t* cells)>;  // false when no row is left
constexpr const char* kRowsTable = "q9_import_rows";
constexpr int kRowsColumns = 4;

struct RowsCursor : sqlite3_vtab_cursor {
  RowSource* source = nullptr;
  std::int64_t cells[kRowsColumns] = {};
  sqlite3_int64 rowid = 0;
  bool eof = true;
};

int RowsConnect(sqlite3* db, void*, int, const char* const*, sqlite3_vtab** out, char**) {
  int rc = sqlite3_declare_vtab(
      db, "CREATE TABLE x(c0 INTEGER, c1 INTEGER, c2 INTEGER, c3 INTEGER, source HIDDEN)");
  if (rc != SQLITE_OK) return rc;
  auto* vtab = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!vtab) return SQLITE_NOMEM;
  *vtab = {};
  *out = vtab;
  return SQLITE_OK;
}

int RowsDisconnect(sqlite3_vtab* vtab) {
  sqlite3_free(vtab);
  return SQLITE_OK;
}

int RowsBestIndex(sqlite3_vtab*, sqlite3_index_info* info) {
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (c.iColumn == kRowsColumns && c.op == SQLITE_INDEX_CONSTRAINT_EQ && c.usable) {
      info->aConstraintUsage[i].argvIndex = 1;
      info->aConstraintUsage[i].omit = 1;
      info->idxNum = 1;
      info->estimatedCost = 1;
      return SQLITE_OK;
    }
  }
  info->idxNum = 0;  // no source: no rows
  info->estimatedCost = 1e12;
  return SQLITE_OK;
}

int RowsOpen(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
  auto* cur = new (std::nothrow) RowsCursor();
  if (!cur) return SQLITE_NOMEM;
  *out = cur;
  return SQLITE_OK;
}

int RowsClose(sqlite3_vtab_cursor* cur) {
  delete static_cast<RowsCursor*>(cur);
  return SQLITE_OK;
}

int RowsNext(sqlite3_vtab_cursor* base) {
  auto* cur = static_cast<RowsCursor*>(base);
  cur->eof = !cur->source || !(*cur->source)(cur->cells);
  ++cur->rowid;
  return SQLITE_OK;
}

int RowsFilter(sqlite3_vtab_cursor* base, int idx, const char*, int argc, sqlite3_value** argv) {
  auto* cur = static_cast<RowsCursor*>(base);
  cur->source = idx == 1 && argc == 1
                    ? static_cast<RowSource*>(sqlite3_value_pointer(argv[0], kRowsTable))
                    : nullptr;
  cur->rowid = 0;
  return RowsNext(base);
}

int RowsEof(sqlite3_vtab_cursor* cur) { return static_cast<RowsCursor*>(cur)->eof; }

int RowsColumn(sqlite3_vtab_cursor* base, sqlite3_context* ctx, int i) {
  auto* cur = static_cast<RowsCursor*>(base);
  if (i >= 0 && i < kRowsColumns) {
    sqlite3_result_int64(ctx, cur->cells[i]);
  } else {
    sqlite3_result_null(ctx);
  }
  return SQLITE_OK;
}

int RowsRowid(sqlite3_vtab_cursor* cur, sqlite3_int64* rowid) {
  *rowid = static_cast<RowsCursor*>(cur)->rowid;
  return SQLITE_OK;
}

const sqlite3_module kRowsModule = {
    .iVersion = 0,
    .xCreate = nullptr,  // eponymous only: used by name, never created
    .xConnect = RowsConnect,
    .xBestIndex = RowsBestIndex,
    .xDisconnect = RowsDisconnect,
    .xDestroy = nullptr,
    .xOpen = RowsOpen,
    .xClose = RowsClose,
    .xFilter = RowsFilter,
    .xNext = RowsNext,
    .xEof = RowsEof,
    .xColumn = RowsColumn,
    .xRowid = RowsRowid,
};

// Makes the row table known to the connection, once: registering a module again would replace
// it under the statements the connection keeps prepared.
Status EnsureRowsTable(Conn& c) {
  sqlite3_stmt* probe = nullptr;
  const int rc = sqlite3_prepare_v2(c.raw(), "SELECT c0 FROM q9_import_rows", -1, &probe, nullptr);
  sqlite3_finalize(probe);
  if (rc == SQLITE_OK) return Ok();
  if (int rc2 = sqlite3_create_module_v2(c.raw(), kRowsTable, &kRowsModule, nullptr, nullptr);
      rc2 != SQLITE_OK) {
    return Fail(SqliteError(c.raw(), rc2));
  }
  return Ok();
}

// Runs an INSERT … SELECT … FROM q9_import_rows(?1) over the rows source gives; the rows inserted.
Result<std::int64_t> InsertRows(Conn& c, std::string_view sql, RowSource source,
                                const char* prepare_context, const char* run_context) {
  auto stmt = c.Prepare(sql);
  if (!stmt) return Fail(Errorf("{}: {}", prepare_context, stmt.error()));
  if (int rc = sqlite3_bind_pointer(stmt->raw(), 1, &source, kRowsTable, nullptr);
      rc != SQLITE_OK) {
    return Fail(Errorf("{}: {}", run_context, SqliteError(c.raw(), rc)));
  }
  auto st = stmt->Run();
  stmt->Reset();  // drops the pointer to source before it goes away
  if (!st) return Fail(Errorf("{}: {}", run_context, st.error()));
  return c.Changes();
}

// Turns the connection's foreign-key checks off until it goes away.
class ForeignKeysOff {
 public:
  static Result<ForeignKeysOff> For(Conn& c) {
    if (auto st = c.ExecScript("PRAGMA foreign_keys=OFF"); !st) return Fail(st.error());
    return ForeignKeysOff(&c);
  }
  ForeignKeysOff(ForeignKeysOff&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  ForeignKeysOff& operator=(ForeignKeysOff&&) = delete;
  ~ForeignKeysOff() {
    if (c_) (void)c_->ExecScript("PRAGMA foreign_keys=ON");
  }

 private:
  explicit ForeignKeysOff(Conn* c) : c_(c) {}
  Conn* c_;
};

// A time row of the document that passed its own checks (see Store::Import).
struct TimeRow {
  std::int64_t cells[kRowsColumns];
  std::int64_t hour;
  std::int64_t adds;
};

// Hands fn every row of rows that to_row takes.
template <typename Rows, typename ToRow, typename Fn>
void EachTimeRow(const Rows& rows, ToRow to_row, Fn fn) {
  TimeRow t{};
  for (const auto& r : rows) {
    if (to_row(r, &t)) fn(t);
  }
}

// The same with a failure ending the walk, and a look at the context every few thousand rows.
template <typename Rows, typename ToRow, typename Fn>
Status EachTimeRowChecked(const Context& ctx, const Rows& rows, ToRow to_row, Fn fn) {
  TimeRow t{};
  size_t n = 0;
  for (const auto& r : rows) {
    if (++n % kCheckEvery == 0) {
      if (auto st = Cancelled(ctx); !st) return st;
    }
    if (!to_row(r, &t)) continue;
    if (auto st = fn(t); !st) return st;
  }
  return Ok();
}

// The rows of rows that to_row and accept take, as a source for q9_import_rows. A cancelled
// context ends the rows early and sets *cancelled.
template <typename Rows, typename ToRow, typename Accept>
RowSource SourceOf(const Rows& rows, ToRow to_row, const Context& ctx, bool* cancelled,
                   Accept accept) {
  return [&rows, to_row, &ctx, cancelled, accept, i = size_t{0}](std::int64_t* cells) mutable {
    TimeRow t{};
    while (i < rows.size()) {
      const auto& r = rows[i++];
      if (i % kCheckEvery == 0 && ctx.Done()) {
        *cancelled = true;
        return false;
      }
      if (!to_row(r, &t) || !accept(t)) continue;
      std::copy(std::begin(t.cells), std::end(t.cells), cells);
      return true;
    }
    return false;
  };
}

}  // namespace

const Error& ErrBackupSchema() {
  static const Error err = Error::Sentinel("backup schema_version is newer than this build");
  return err;
}

const Error& ErrBackupRowLimit() {
  static const Error err = Error::Sentinel("backup has more rows than Q9 could have recorded");
  return err;
}

const Error& ErrBackupTextLimit() {
  static const Error err = Error::Sentinel("backup holds longer text than Q9 keeps");
  return err;
}

Status checkBackup(const ExportData& data) {
  if (data.SchemaVersion > kBackupSchemaVersion) {
    return Fail(Errorf("{}: backup is v{}, this build understands up to v{}", ErrBackupSchema(),
                       data.SchemaVersion, kBackupSchemaVersion));
  }
  struct Limit {
    const char* section;
    size_t rows;
    std::int64_t max;
  } limits[] = {
      {"samples", data.Samples.size(), kMaxBackupSamples},
      {"website_samples", data.WebsiteSamples.size(), kMaxBackupSamples},
      {"hourly", data.Hourly.size(), kMaxBackupHourly},
      {"website_hourly", data.WebsiteHourly.size(), kMaxBackupHourly},
      {"apps", data.Apps.size(), kMaxBackupListRows},
      {"websites", data.Websites.size(), kMaxBackupListRows},
      {"tag_colors", data.TagColors.size(), kMaxBackupListRows},
      {"goals", data.Goals.size(), kMaxBackupListRows},
  };
  for (const Limit& l : limits) {
    if (static_cast<std::int64_t>(l.rows) > l.max) {
      return Fail(
          Errorf("{}: {} {} rows, at most {}", ErrBackupRowLimit(), l.rows, l.section, l.max));
    }
  }
  return Ok();
}

Result<ExportData> Store::Export(const Context& ctx) {
  ExportData out;
  out.SchemaVersion = kBackupSchemaVersion;
  out.ExportedAt = SystemClock::Get().NowUnix();

  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("begin export: {}", conn.error()));
  auto tx = Tx::Begin(**conn, "BEGIN");
  if (!tx) return Fail(Errorf("begin export: {}", tx.error()));
  Conn& c = **conn;

  std::unordered_map<std::int64_t, std::int64_t> app_numbers;
  {
    auto stmt = c.Query(
        "SELECT id, name, category, tag, title, color, is_browser, created_at FROM apps "
        "ORDER BY name");
    if (!stmt) return Fail(Errorf("query apps: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      auto number = static_cast<std::int64_t>(out.Apps.size());
      app_numbers.emplace(s.Int64(0), number);
      out.Apps.push_back({number, s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5),
                          s.Int64(6) == 1, s.Int64(7)});
    });
    if (!st) return Fail(st.error());
  }
  std::unordered_map<std::int64_t, std::int64_t> website_numbers;
  {
    auto stmt = c.Query(
        "SELECT id, host, category, tag, title, color, created_at FROM websites ORDER BY id");
    if (!stmt) return Fail(Errorf("query websites: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      auto number = static_cast<std::int64_t>(out.Websites.size());
      website_numbers.emplace(s.Int64(0), number);
      out.Websites.push_back(
          {number, s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5), s.Int64(6)});
    });
    if (!st) return Fail(st.error());
  }
  auto number = [](const std::unordered_map<std::int64_t, std::int64_t>& numbers,
                   std::int64_t id) -> std::int64_t {
    auto it = numbers.find(id);
    return it == numbers.end() ? -1 : it->second;
  };
  {
    auto stmt =
        c.Query("SELECT hour_start, app_id, seconds FROM hourly ORDER BY hour_start, app_id");
    if (!stmt) return Fail(Errorf("query hourly: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t app = number(app_numbers, s.Int64(1));
      if (app >= 0) out.Hourly.push_back({s.Int64(0), app, s.Int64(2)});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT ts, app_id FROM samples ORDER BY ts");
    if (!stmt) return Fail(Errorf("query samples: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t app = number(app_numbers, s.Int64(1));
      if (app >= 0) out.Samples.push_back({s.Int64(0), app});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query(
        "SELECT hour_start, website_id, app_id, seconds FROM website_hourly "
        "ORDER BY hour_start, website_id, app_id");
    if (!stmt) return Fail(Errorf("query website_hourly: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t website = number(website_numbers, s.Int64(1));
      std::int64_t app = number(app_numbers, s.Int64(2));
      if (website >= 0 && app >= 0)
        out.WebsiteHourly.push_back({s.Int64(0), website, app, s.Int64(3)});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT ts, website_id, app_id FROM website_samples ORDER BY ts");
    if (!stmt) return Fail(Errorf("query website_samples: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      std::int64_t website = number(website_numbers, s.Int64(1));
      std::int64_t app = number(app_numbers, s.Int64(2));
      if (website >= 0 && app >= 0) out.WebsiteSamples.push_back({s.Int64(0), website, app});
    });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query("SELECT tag, color FROM tag_colors ORDER BY tag");
    if (!stmt) return Fail(Errorf("query tag_colors: {}", stmt.error()));
    auto st = EachRow(*stmt, [&](Stmt& s) { out.TagColors.push_back({s.Text(0), s.Text(1)}); });
    if (!st) return Fail(st.error());
  }
  {
    auto stmt = c.Query(
        "SELECT id, kind, target_key, period, direction, seconds, enabled, created_at FROM goals "
        "ORDER BY position, id");
    if (!stmt) return Fail(Errorf("list goals: {}", Errorf("query goals: {}", stmt.error())));
    auto st = EachRow(*stmt, [&](Stmt& s) {
      out.Goals.push_back({s.Int64(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Int64(5),
                           s.Int64(6) == 1, s.Int64(7)});
    });
    if (!st) return Fail(Errorf("list goals: {}", st.error()));
  }
  return out;
}

Result<BackupSummary> Store::InspectBackup(const ExportData& data) const {
  if (auto st = checkBackup(data); !st) return Fail(st.error());
  BackupSummary out;
  out.Apps = static_cast<std::int64_t>(data.Apps.size());
  out.Websites = static_cast<std::int64_t>(data.Websites.size());
  out.Goals = static_cast<std::int64_t>(data.Goals.size());
  auto fold = [&](std::int64_t t) {
    if (t <= 0) return;
    if (out.ActivityFrom == 0 || t < out.ActivityFrom) out.ActivityFrom = t;
    if (t > out.ActivityTo) out.ActivityTo = t;
  };
  for (const ExportHourlyRow& r : data.Hourly) {
    if (r.Seconds <= 0) continue;
    fold(r.HourStart);
    out.Seconds += r.Seconds;
  }
  const std::int64_t secs = intervalSeconds();
  for (const ExportSampleRow& r : data.Samples) {
    fold(r.TS);
    out.Seconds += secs;
  }
  return out;
}

Result<ImportResult> Store::Import(const Context& ctx, const ExportData& data) {
  if (auto st = checkBackup(data); !st) return Fail(st.error());
  ImportResult result;
  {
    auto conn = db_->Get(ctx);
    if (!conn) return Fail(Errorf("begin import tx: {}", conn.error()));
    // Every time row goes in with the ids of applications and websites looked up or inserted in
    // this same transaction, which nothing else can change while it holds the write lock, so the
    // foreign-key look at the parent table for each of millions of rows finds what is known
    // already. The switch only works outside a transaction; the connection gets its checks back
    // on every way out, after the transaction has ended.
    auto keys = ForeignKeysOff::For(**conn);
    if (!keys) return Fail(Errorf("begin import tx: {}", keys.error()));
    auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) return Fail(Errorf("begin import tx: {}", tx.error()));
    Conn& c = **conn;

    const std::int64_t now = SystemClock::Get().NowUnix();
    const std::int64_t secs = intervalSeconds();
    const std::int64_t step = std::max<std::int64_t>(secs, 1);

    // Export number → local row id.
    std::unordered_map<std::int64_t, std::int64_t> apps;
    std::unordered_map<std::int64_t, std::int64_t> websites;
    auto lookup = [](const std::unordered_map<std::int64_t, std::int64_t>& ids, std::int64_t n,
                     std::int64_t* id) {
      auto it = ids.find(n);
      if (it == ids.end()) return false;
      *id = it->second;
      return true;
    };

    for (const ExportApp& a : data.Apps) {
      if (!FitApp(a)) continue;
      const std::string category = KnownCategory(a.Category) ? a.Category : "neutral";
      // A colour that is not one the dashboard can show is dropped, not carried into the page.
      const std::string color = ValidColor(a.Color) ? a.Color : "";
      auto tag = canonicalTag(ctx, c, a.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st = c.Exec(
              "INSERT INTO apps (name, category, tag, title, color, is_browser, created_at) "
              "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO NOTHING",
              a.Name, category, *tag, a.Title, color, a.IsBrowser, CreatedOrNow(a.CreatedAt, now));
          !st) {
        return Fail(Errorf("import app {}: {}", Quote(a.Name), st.error()));
      }
      if (c.Changes() > 0) ++result.AppsAdded;
      auto stmt = c.Query("SELECT id FROM apps WHERE name = ?", a.Name);
      auto row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
      if (!row) return Fail(Errorf("resolve app id {}: {}", Quote(a.Name), row.error()));
      if (*row) apps[a.ID] = stmt->Int64(0);
    }

    for (const ExportWebsite& w : data.Websites) {
      if (!FitWebsite(w)) continue;
      const std::string category = KnownCategory(w.Category) ? w.Category : "neutral";
      const std::string color = ValidColor(w.Color) ? w.Color : "";
      const std::int64_t created = CreatedOrNow(w.CreatedAt, now);
      auto tag = canonicalTag(ctx, c, w.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st = c.Exec("INSERT INTO websites (host, category, tag, title, color, created_at) "
                           "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(host) DO NOTHING",
                           w.Host, category, *tag, w.Title, color, created);
          !st) {
        return Fail(Errorf("import website {}: {}", Quote(w.Host), st.error()));
      }
      if (c.Changes() > 0) {
        ++result.WebsitesAdded;
      } else if (auto st =
                     c.Exec("UPDATE websites SET created_at = ? WHERE host = ? AND created_at > ?",
                            created, w.Host, created);
                 !st) {
        return Fail(Errorf("import website {} created_at: {}", Quote(w.Host), st.error()));
      }
      auto stmt = c.Query("SELECT id FROM websites WHERE host = ?", w.Host);
      auto row = stmt ? stmt->Step() : Result<bool>(Fail(stmt.error()));
      if (!row) return Fail(Errorf("resolve website id {}: {}", Quote(w.Host), row.error()));
      if (*row) websites[w.ID] = stmt->Int64(0);
    }

    for (const ExportTagColor& t : data.TagColors) {
      if (t.Tag.empty() || !FitText(t.Tag) || !ValidColor(t.Color)) continue;
      auto tag = canonicalTag(ctx, c, t.Tag);
      if (!tag) return Fail(tag.error());
      if (auto st =
              c.Exec("INSERT OR IGNORE INTO tag_colors (tag, color) VALUES (?, ?)", *tag, t.Color);
          !st) {
        return Fail(Errorf("import tag_color {}: {}", Quote(t.Tag), st.error()));
      }
      if (c.Changes() > 0) ++result.TagColorsAdded;
    }

    for (Goal g : data.Goals) {
      if (!FitGoalTarget(g)) continue;
      if (g.Kind == "tag") {
        auto tag = canonicalTag(ctx, c, g.TargetKey);
        if (!tag) return Fail(tag.error());
        g.TargetKey = *tag;
      }
      if (!validateGoalShape(g)) continue;
      const std::int64_t created = CreatedOrNow(g.CreatedAt, now);
      if (auto st =
              c.Exec("INSERT INTO goals (kind, target_key, period, direction, seconds, enabled, "
                     "created_at, position) SELECT ?, ?, ?, ?, ?, ?, ?, "
                     "coalesce((SELECT max(position) FROM goals), 0) + 1 WHERE true "
                     "ON CONFLICT (kind, target_key, period, direction) DO NOTHING",
                     g.Kind, g.TargetKey, g.Period, g.Direction, g.Seconds, g.Enabled, created);
          !st) {
        return Fail(Errorf("import goal: {}", st.error()));
      }
      if (c.Changes() > 0) {
        ++result.GoalsAdded;
      } else if (auto st =
                     c.Exec("UPDATE goals SET created_at = ? WHERE kind = ? AND target_key = ? AND "
                            "period = ? AND direction = ? AND created_at > ?",
                            created, g.Kind, g.TargetKey, g.Period, g.Direction, created);
                 !st) {
        return Fail(Errorf("import goal created_at: {}", st.error()));
      }
    }

    auto in_range = [&](std::int64_t t) { return t > kYear2000 && t <= now + 3600; };
    auto align = [&](std::int64_t t) { return secs > 1 ? t - t % secs : t; };

    auto hour_ok = [&](std::int64_t hour, std::int64_t seconds) {
      return in_range(hour) && hour % 3600 == 0 && seconds > 0 && seconds <= 3600;
    };
    // A time row that passes its own checks: its cells in local ids, in the order its table
    // takes them, the hour it falls into and the seconds it adds to that hour.
    auto sample_row = [&](const ExportSampleRow& r, TimeRow* t) {
      std::int64_t app = 0;
      if (!lookup(apps, r.AppID, &app) || !in_range(r.TS)) return false;
      const std::int64_t ts = align(r.TS);
      *t = {{ts, app}, ts - ts % 3600, step};
      return true;
    };
    auto website_sample_row = [&](const ExportWebsiteSampleRow& r, TimeRow* t) {
      std::int64_t app = 0, website = 0;
      if (!lookup(apps, r.AppID, &app) || !lookup(websites, r.WebsiteID, &website) ||
          !in_range(r.TS)) {
        return false;
      }
      const std::int64_t ts = align(r.TS);
      *t = {{ts, website, app}, ts - ts % 3600, 0};  // its time is its browser sample's
      return true;
    };
    auto hourly_row = [&](const ExportHourlyRow& r, TimeRow* t) {
      std::int64_t app = 0;
      if (!lookup(apps, r.AppID, &app) || !hour_ok(r.HourStart, r.Seconds)) return false;
      *t = {{r.HourStart, app, r.Seconds}, r.HourStart, r.Seconds};
      return true;
    };
    auto website_hourly_row = [&](const ExportWebsiteHourlyRow& r, TimeRow* t) {
      std::int64_t app = 0, website = 0;
      if (!lookup(apps, r.AppID, &app) || !lookup(websites, r.WebsiteID, &website) ||
          !hour_ok(r.HourStart, r.Seconds)) {
        return false;
      }
      *t = {{r.HourStart, website, app, r.Seconds}, r.HourStart, r.Seconds};
      return true;
    };

    // The hours of every such row, what they hold already and the most the document adds.
    HourBook book;
    auto want = [&](const TimeRow& t) { book.Want(t.hour); };
    EachTimeRow(data.Samples, sample_row, want);
    EachTimeRow(data.WebsiteSamples, website_sample_row, want);
    EachTimeRow(data.Hourly, hourly_row, want);
    EachTimeRow(data.WebsiteHourly, website_hourly_row, want);
    if (auto st = book.Load(c, step); !st) return Fail(Errorf("read hour totals: {}", st.error()));
    auto offer = [&](const TimeRow& t) { HourBook::Add(&book.Find(t.hour)->pending, t.adds); };
    EachTimeRow(data.Samples, sample_row, offer);
    EachTimeRow(data.Hourly, hourly_row, offer);
    EachTimeRow(data.WebsiteHourly, website_hourly_row, offer);

    // Each section in two parts over different hours, which cannot be in each other's way: the
    // free hours' rows in one statement, where only the document's own earlier rows can stop a
    // row; then the other hours' rows one by one against the database and the hour's total.
    // Rows of one hour keep their order, so the first of two rows for one place is the one taken.
    if (auto st = EnsureRowsTable(c); !st) return Fail(Errorf("prepare import: {}", st.error()));
    bool cancelled = false;
    auto free_rows = [&](const auto& rows, auto to_row, auto also) {
      return SourceOf(rows, to_row, ctx, &cancelled, [&, also](const TimeRow& t) mutable {
        return HourBook::Free(*book.Find(t.hour)) && also(t);
      });
    };
    auto crowded = [&](const TimeRow& t, Hour** h) {
      *h = book.Find(t.hour);
      return !HourBook::Free(**h);
    };
    {
      // A raw sample: not where another sample is.
      std::unordered_set<std::int64_t> taken;
      auto added = InsertRows(
          c, "INSERT INTO samples (ts, app_id) SELECT c0, c1 FROM q9_import_rows(?1)",
          free_rows(data.Samples, sample_row,
                    [&](const TimeRow& t) { return taken.insert(t.cells[0]).second; }),
          "prepare import sample", "import sample");
      if (cancelled) return Fail(kCanceled);
      if (!added) return Fail(added.error());
      result.SamplesAdded += *added;
    }
    {
      auto stmt = c.Prepare(
          "INSERT INTO samples (ts, app_id) SELECT ?1, ?2 "
          "WHERE NOT EXISTS (SELECT 1 FROM samples WHERE ts = ?1) "
          "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?3 AND app_id = ?2)");
      if (!stmt) return Fail(Errorf("prepare import sample: {}", stmt.error()));
      auto st = EachTimeRowChecked(ctx, data.Samples, sample_row, [&](const TimeRow& t) -> Status {
        Hour* h = nullptr;
        if (!crowded(t, &h) || !HourBook::Fits(h->used, t.adds)) return Ok();
        stmt->Reset().BindAll(t.cells[0], t.cells[1], t.hour);
        if (auto ran = stmt->Run(); !ran) return Fail(Errorf("import sample: {}", ran.error()));
        if (c.Changes() > 0) {
          ++result.SamplesAdded;
          HourBook::Add(&h->used, t.adds);
        }
        return Ok();
      });
      if (!st) return Fail(st.error());
    }
    {
      // A website sample: not where another website sample is (the same one is not taken twice).
      std::unordered_set<std::int64_t> taken;
      auto added = InsertRows(c,
                              "INSERT INTO website_samples (ts, website_id, app_id) "
                              "SELECT c0, c1, c2 FROM q9_import_rows(?1)",
                              free_rows(data.WebsiteSamples, website_sample_row,
                                        [&](const TimeRow& t) {
                                          return taken.insert(t.cells[0]).second;
                                        }),
                              "prepare import website_sample", "import website_sample");
      if (cancelled) return Fail(kCanceled);
      if (!added) return Fail(added.error());
      result.WebsiteSamplesAdded += *added;
    }
    {
      auto stmt = c.Prepare(
          "INSERT OR IGNORE INTO website_samples (ts, website_id, app_id) SELECT ?1, ?2, ?3 "
          "WHERE NOT EXISTS (SELECT 1 FROM website_samples WHERE ts = ?1 "
          "AND (website_id <> ?2 OR app_id <> ?3)) "
          "AND NOT EXISTS (SELECT 1 FROM hourly WHERE hour_start = ?4 AND app_id = ?3) "
          "AND NOT EXISTS (SELECT 1 FROM website_hourly WHERE hour_start = ?4 AND app_id = ?3)");
      if (!stmt) return Fail(Errorf("prepare import website_sample: {}", stmt.error()));
      auto st = EachTimeRowChecked(
          ctx, data.WebsiteSamples, website_sample_row, [&](const TimeRow& t) -> Status {
            Hour* h = nullptr;
            // It needs the hour not to be over already; its own time is its browser sample's.
            if (!crowded(t, &h) || !HourBook::Fits(h->used, 0)) return Ok();
            stmt->Reset().BindAll(t.cells[0], t.cells[1], t.cells[2], t.hour);
            if (auto ran = stmt->Run(); !ran)
              return Fail(Errorf("import website_sample: {}", ran.error()));
            result.WebsiteSamplesAdded += c.Changes();
            return Ok();
          });
      if (!st) return Fail(st.error());
    }
    {
      // A folded row: not where one for the same application is (the primary key).
      auto added = InsertRows(c,
                              "INSERT INTO hourly (hour_start, app_id, seconds) "
                              "SELECT c0, c1, c2 FROM q9_import_rows(?1) WHERE true "
                              "ON CONFLICT (hour_start, app_id) DO NOTHING",
                              free_rows(data.Hourly, hourly_row, [](const TimeRow&) { return true; }),
                              "prepare import hourly", "import hourly");
      if (cancelled) return Fail(kCanceled);
      if (!added) return Fail(added.error());
      result.HourlyAdded += *added;
    }
    {
      auto stmt = c.Prepare(
          "INSERT INTO hourly (hour_start, app_id, seconds) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (hour_start, app_id) DO NOTHING");
      if (!stmt) return Fail(Errorf("prepare import hourly: {}", stmt.error()));
      auto st = EachTimeRowChecked(ctx, data.Hourly, hourly_row, [&](const TimeRow& t) -> Status {
        Hour* h = nullptr;
        if (!crowded(t, &h) || !HourBook::Fits(h->used, t.adds)) return Ok();
        stmt->Reset().BindAll(t.cells[0], t.cells[1], t.cells[2]);
        if (auto ran = stmt->Run(); !ran) return Fail(Errorf("import hourly: {}", ran.error()));
        if (c.Changes() > 0) {
          ++result.HourlyAdded;
          HourBook::Add(&h->used, t.adds);
        }
        return Ok();
      });
      if (!st) return Fail(st.error());
    }
    {
      auto added = InsertRows(
          c,
          "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) "
          "SELECT c0, c1, c2, c3 FROM q9_import_rows(?1) WHERE true "
          "ON CONFLICT (hour_start, website_id, app_id) DO NOTHING",
          free_rows(data.WebsiteHourly, website_hourly_row, [](const TimeRow&) { return true; }),
          "prepare import website_hourly", "import website_hourly");
      if (cancelled) return Fail(kCanceled);
      if (!added) return Fail(added.error());
      result.WebsiteHourlyAdded += *added;
    }
    {
      auto stmt = c.Prepare(
          "INSERT INTO website_hourly (hour_start, website_id, app_id, seconds) "
          "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (hour_start, website_id, app_id) DO NOTHING");
      if (!stmt) return Fail(Errorf("prepare import website_hourly: {}", stmt.error()));
      auto st = EachTimeRowChecked(
          ctx, data.WebsiteHourly, website_hourly_row, [&](const TimeRow& t) -> Status {
            Hour* h = nullptr;
            if (!crowded(t, &h) || !HourBook::Fits(h->used, t.adds)) return Ok();
            stmt->Reset().BindAll(t.cells[0], t.cells[1], t.cells[2], t.cells[3]);
            if (auto ran = stmt->Run(); !ran)
              return Fail(Errorf("import website_hourly: {}", ran.error()));
            if (c.Changes() > 0) {
              ++result.WebsiteHourlyAdded;
              HourBook::Add(&h->used, t.adds);
            }
            return Ok();
          });
      if (!st) return Fail(st.error());
    }
    if (auto st = tx->Commit(); !st) return Fail(Errorf("commit import tx: {}", st.error()));
  }
  // The caches follow the committed rows; a failure here leaves the data imported.
  if (result.AppsAdded > 0) {
    if (auto st = loadAppCache(ctx); !st) return Fail(Errorf("reload app cache: {}", st.error()));
  }
  if (result.WebsitesAdded > 0) {
    if (auto st = loadWebsiteCache(ctx); !st) {
      return Fail(Errorf("reload website cache: {}", st.error()));
    }
  }
  return result;
}

}  // namespace q9::store
