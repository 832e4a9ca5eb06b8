#include "store/store.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/log.h"
#include "store/sqlite.h"
#include "store/text_internal.h"

namespace q9::store {
namespace {

// Version 1 creates every table without IF NOT EXISTS, so a half-made schema is never papered
// over; version 2 adds the goals' display order.
const std::vector<std::string> kV1 = {
    R"(CREATE TABLE apps (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL DEFAULT 'neutral'
    CHECK (category IN ('productive','neutral','distracting','personal','ignore')),
  tag TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  is_browser INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
))",
    R"(CREATE TABLE samples (
  ts INTEGER NOT NULL,
  app_id INTEGER NOT NULL REFERENCES apps(id)
))",
    "CREATE INDEX idx_samples_ts ON samples(ts)",
    R"(CREATE TABLE hourly (
  hour_start INTEGER NOT NULL,
  app_id INTEGER NOT NULL REFERENCES apps(id),
  seconds INTEGER NOT NULL,
  PRIMARY KEY (hour_start, app_id)
))",
    R"(CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
))",
    R"(CREATE TABLE tag_colors (
  tag TEXT PRIMARY KEY,
  color TEXT NOT NULL
))",
    R"(CREATE TABLE websites (
  id INTEGER PRIMARY KEY,
  host TEXT NOT NULL UNIQUE,
  category TEXT NOT NULL DEFAULT 'neutral'
    CHECK (category IN ('productive','neutral','distracting','personal','ignore')),
  tag TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
))",
    R"(CREATE TABLE website_samples (
  ts INTEGER NOT NULL,
  website_id INTEGER NOT NULL REFERENCES websites(id),
  app_id INTEGER NOT NULL REFERENCES apps(id)
))",
    "CREATE INDEX idx_website_samples_ts ON website_samples(ts)",
    "CREATE INDEX idx_website_samples_website_id ON website_samples(website_id)",
    "CREATE UNIQUE INDEX idx_website_samples_unique ON website_samples(ts, website_id, app_id)",
    R"(CREATE TABLE website_hourly (
  hour_start INTEGER NOT NULL,
  website_id INTEGER NOT NULL REFERENCES websites(id),
  app_id INTEGER NOT NULL REFERENCES apps(id),
  seconds INTEGER NOT NULL,
  PRIMARY KEY (hour_start, website_id, app_id)
))",
    "CREATE INDEX idx_website_hourly_website_id ON website_hourly(website_id)",
    R"(CREATE TABLE goals (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('category','tag','total','app','website')),
  target_key TEXT NOT NULL,
  period TEXT NOT NULL DEFAULT 'daily' CHECK (period IN ('daily','weekly','monthly')),
  direction TEXT NOT NULL CHECK (direction IN ('at_least','at_most')),
  seconds INTEGER NOT NULL CHECK (seconds > 0),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0,1)),
  created_at INTEGER NOT NULL,
  UNIQUE (kind, target_key, period, direction)
))",
};

// Adds position and fills it from id, so existing goals get an order that follows their ids
// instead of all sharing 0.
const std::vector<std::string> kV2 = {
    "ALTER TABLE goals ADD COLUMN position INTEGER NOT NULL DEFAULT 0",
    "UPDATE goals SET position = id",
};

// Version 3 makes the database smaller and the sampling tick cheaper, keeping every row:
// - The hourly tables are stored in the order of their primary keys (WITHOUT ROWID), so a range of
//   hours is one walk of the table itself. This drops the covering indexes that earlier builds
//   added beside them (they went with the old tables), which held every row a second time. The
//   website index is made again: deleting a rule finds its rows through it.
// - `sample_hours` keeps the number of raw samples of each hour, kept right by triggers for every
//   writer (an earlier build opening this file included), so the insert of a sample reads one row
//   for the hour's budget instead of counting up to 3600 index entries. An hour without samples
//   has no row. Its hour is the one the recorder computes, ts - ts % 3600.
const std::vector<std::string> kV3 = {
    R"(CREATE TABLE hourly_v3 (
  hour_start INTEGER NOT NULL,
  app_id INTEGER NOT NULL REFERENCES apps(id),
  seconds INTEGER NOT NULL,
  PRIMARY KEY (hour_start, app_id)
) WITHOUT ROWID)",
    "INSERT INTO hourly_v3 (hour_start, app_id, seconds) "
    "SELECT hour_start, app_id, seconds FROM hourly ORDER BY hour_start, app_id",
    "DROP TABLE hourly",
    "ALTER TABLE hourly_v3 RENAME TO hourly",
    R"(CREATE TABLE website_hourly_v3 (
  hour_start INTEGER NOT NULL,
  website_id INTEGER NOT NULL REFERENCES websites(id),
  app_id INTEGER NOT NULL REFERENCES apps(id),
  seconds INTEGER NOT NULL,
  PRIMARY KEY (hour_start, website_id, app_id)
) WITHOUT ROWID)",
    "INSERT INTO website_hourly_v3 (hour_start, website_id, app_id, seconds) "
    "SELECT hour_start, website_id, app_id, seconds FROM website_hourly "
    "ORDER BY hour_start, website_id, app_id",
    "DROP TABLE website_hourly",
    "ALTER TABLE website_hourly_v3 RENAME TO website_hourly",
    "CREATE INDEX idx_website_hourly_website_id ON website_hourly(website_id)",
    R"(CREATE TABLE sample_hours (
  hour_start INTEGER PRIMARY KEY,
  samples INTEGER NOT NULL
))",
    "INSERT INTO sample_hours (hour_start, samples) "
    "SELECT ts - ts % 3600 AS hour, COUNT(*) FROM samples GROUP BY hour",
    R"(CREATE TRIGGER sample_hours_insert AFTER INSERT ON samples BEGIN
  INSERT INTO sample_hours (hour_start, samples) VALUES (NEW.ts - NEW.ts % 3600, 1)
    ON CONFLICT (hour_start) DO UPDATE SET samples = samples + 1;
END)",
    R"(CREATE TRIGGER sample_hours_delete AFTER DELETE ON samples BEGIN
  UPDATE sample_hours SET samples = samples - 1 WHERE hour_start = OLD.ts - OLD.ts % 3600;
  DELETE FROM sample_hours WHERE hour_start = OLD.ts - OLD.ts % 3600 AND samples <= 0;
END)",
    R"(CREATE TRIGGER sample_hours_update AFTER UPDATE OF ts ON samples BEGIN
  UPDATE sample_hours SET samples = samples - 1 WHERE hour_start = OLD.ts - OLD.ts % 3600;
  DELETE FROM sample_hours WHERE hour_start = OLD.ts - OLD.ts % 3600 AND samples <= 0;
  INSERT INTO sample_hours (hour_start, samples) VALUES (NEW.ts - NEW.ts % 3600, 1)
    ON CONFLICT (hour_start) DO UPDATE SET samples = samples + 1;
END)",
};

// Inserts the key, or overwrites the value when the key already exists, so one statement serves
// both a first write and a change.
const char* kUpsertMeta =
    "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = "
    "excluded.value";

}  // namespace

// Carries the same five settings as kPragmas, written as _pragma query parameters appended to the
// path.
std::string DSN(const std::string& path) {
  return path +
         "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)&_pragma=foreign_keys(ON)"
         "&_pragma=journal_size_limit(67108864)&_pragma=synchronous(NORMAL)";
}

// Matches on the message text, ignoring case, not on the result code. Any error whose message
// contains "constraint" counts, for example "UNIQUE constraint failed: apps.name".
bool isConstraintErr(const Error& err) {
  std::string lower = err.message();
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("constraint") != std::string::npos;
}

// Produces the "1" or "0" text that the boolean getters compare against.
std::string boolStr(bool on) { return on ? "1" : "0"; }

const Store::Migrations& Store::DefaultMigrations() {
  // Each version maps to the statements that take a file from version n-1 to n. migrateWith looks
  // up every number in between, so a gap in this map fails the upgrade.
  static const Migrations migrations = {{1, kV1}, {2, kV2}, {3, kV3}};
  return migrations;
}

Store::Store(std::unique_ptr<Pool> db, Options opts, std::string path)
    : db_(std::move(db)), opts_(opts), path_(std::move(path)) {}

Result<PooledConn> Store::conn(const Context& ctx) { return db_->Get(ctx); }

Store::~Store() { IgnoreError(Close()); }

// Pool::Close closes only idle connections. closeCleanly runs only when every borrowed connection
// has also come back and the store is writable; if one is still out, the cleanup is skipped.
Status Store::Close() {
  if (db_) {
    db_->Close();
    // Only when nothing else still has the file open (a stop, not a test's early close).
    if (db_->AllClosed() && !read_only_) closeCleanly();
  }
  return Ok();
}

Result<std::unique_ptr<Store>> Store::Open(const Context& ctx, const std::string& path,
                                           Options opts) {
  // At most four connections to the file are open at once.
  auto pool = std::make_unique<Pool>(path, 4);
  {
    // The first connection applies the pragmas; a file that is not a database fails here.
    auto ping = pool->Get(ctx);
    // If the first open fails, the pool is closed so no slot or handle is left behind.
    if (!ping) {
      pool->Close();
      return Fail(Errorf("ping: {}", ping.error()));
    }
    // journal_mode=WAL is lazy about reading the file; touch the schema so garbage shows now.
    if (auto st = (*ping)->ExecScript("SELECT count(*) FROM sqlite_schema"); !st) {
      return Fail(Errorf("ping: {}", st.error()));
    }
  }
  std::unique_ptr<Store> store(new Store(std::move(pool), opts, path));
  if (auto st = store->migrate(ctx); !st) {
    store->db_->Close();  // not Close(): a file that failed to open is left exactly as it was
    return Fail(Errorf("migrate: {}", st.error()));
  }
  // A stored duration replaces its field in opts_ only when present and valid. getMetaDuration
  // reports unparseable or non-positive values as not found, so those keep the caller's value. A
  // read error only logs a warning.
  struct DurationSetting {
    const char* key;
    Duration* target;
    const char* warning;
  } settings[] = {
      {"sample_interval_seconds", &store->opts_.SampleInterval,
       "read sample_interval_seconds meta failed; using default"},
      {"idle_threshold_seconds", &store->opts_.IdleThreshold,
       "read idle_threshold_seconds meta failed; using default"},
  };
  for (const DurationSetting& s : settings) {
    auto got = store->getMetaDuration(ctx, s.key);
    if (!got) {
      log::Warn(s.warning, {{"err", got.error()}});
    } else if (got->found) {
      *s.target = got->value;
    }
  }
  // If either cache fails to load, the pool is closed and the open fails with the cause wrapped.
  if (auto st = store->loadAppCache(ctx); !st) {
    store->db_->Close();
    return Fail(Errorf("load app cache: {}", st.error()));
  }
  if (auto st = store->loadWebsiteCache(ctx); !st) {
    IgnoreError(store->Close());
    return Fail(Errorf("load website cache: {}", st.error()));
  }
  return store;
}

Result<std::unique_ptr<Store>> Store::OpenReadOnly(const Context& ctx, const std::string& path) {
  // Two connections serve a reader. With read_only set, each connection opens through
  // Conn::OpenReadOnly, so a missing file fails at the first Get.
  auto pool = std::make_unique<Pool>(path, 2, /*read_only=*/true);
  int version = 0;
  {
    auto conn = pool->Get(ctx);
    if (!conn) return Fail(conn.error());
    auto stmt = (*conn)->Query("PRAGMA user_version");
    if (!stmt) return Fail(Errorf("read user_version: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("read user_version: {}", row.error()));
    version = static_cast<int>(stmt->Int64(0));
  }
  // user_version is 0 on a fresh SQLite file. A reader never migrates, so only an exact match with
  // kSchemaVersion gets past the checks below.
  if (version == 0) return Fail("it holds no Q9 data yet");
  if (version > kSchemaVersion) return Fail("a newer version of Q9 wrote it");
  if (version < kSchemaVersion) {
    return Fail("an older version of Q9 wrote it; start Q9 once to bring it up to date");
  }
  std::unique_ptr<Store> store(new Store(std::move(pool), Options{}, path));
  // read_only_ is set before any later Close, so closeCleanly is never run for this store.
  store->read_only_ = true;
  // Only the sample interval is read here. A read error or a missing value keeps the Options
  // default, without any warning.
  if (auto got = store->getMetaDuration(ctx, "sample_interval_seconds"); got && got->found) {
    store->opts_.SampleInterval = got->value;
  }
  if (auto st = store->loadAppCache(ctx); !st) return Fail(Errorf("load app cache: {}", st.error()));
  if (auto st = store->loadWebsiteCache(ctx); !st) {
    return Fail(Errorf("load website cache: {}", st.error()));
  }
  return store;
}

// For example, a file at version 1 with target 3 runs v2 in one transaction, sets user_version to
// 2 and commits, then does the same for v3. If v3 fails, the Tx destructor rolls back only v3, so
// v2 stays and the next open resumes at v3.
Status Store::migrateWith(Conn& conn, const Migrations& migrations, int target) {
  int version = 0;
  {
    auto stmt = conn.Query("PRAGMA user_version");
    if (!stmt) return Fail(Errorf("read user_version: {}", stmt.error()));
    auto row = stmt->Step();
    if (!row) return Fail(Errorf("read user_version: {}", row.error()));
    version = static_cast<int>(stmt->Int64(0));
  }
  if (version >= target) return Ok();  // a newer database opens unchanged
  for (int n = version + 1; n <= target; ++n) {
    // Each step takes the write lock at its start, so its statements and the version bump land
    // together in one write transaction.
    auto tx = Tx::Begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return Fail(Errorf("begin v{}: {}", n, tx.error()));
    auto it = migrations.find(n);
    // An unknown number fails while the transaction is still open; the Tx destructor rolls it
    // back.
    if (it == migrations.end()) {
      return Fail(Errorf("apply v{}: {}", n, Error(fmt::format("unknown migration {}", n))));
    }
    for (size_t i = 0; i < it->second.size(); ++i) {
      if (auto st = conn.ExecScript(it->second[i]); !st) {
        return Fail(Errorf("apply v{}: {}", n, Errorf("statement {}: {}", i, st.error())));
      }
    }
    // user_version is set inside the same transaction as the step's statements, so either both
    // take effect or neither does.
    if (auto st = conn.ExecScript(fmt::format("PRAGMA user_version = {}", n)); !st) {
      return Fail(Errorf("set user_version v{}: {}", n, st.error()));
    }
    if (auto st = tx->Commit(); !st) return Fail(Errorf("commit v{}: {}", n, st.error()));
  }
  return Ok();
}

Status Store::migrate(const Context& ctx) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(conn.error());
  return migrateWith(**conn, DefaultMigrations(), kSchemaVersion);
}

namespace {

// The settings read on every tick of the sampling loop; only these are kept in memory.
bool KeptInMemory(std::string_view key) {
  // Every key other than these two is read from the database on each call.
  return key == "native_browser_sampling" || key == "media_counts_as_active";
}

}  // namespace

// Example of the generation check: a reader copies generation 5 and then reads the old value from
// the database. Meanwhile a write runs forgetMeta, which bumps the generation to 6. The reader
// sees 6 ≠ 5 and does not cache its stale value. Missing keys are cached as not found, too.
Result<Found<std::string>> Store::GetMetaString(const Context& ctx, const std::string& key) {
  const bool kept = KeptInMemory(key);
  std::uint64_t generation = 0;
  if (kept) {
    std::lock_guard lock(meta_cache_mu_);
    // A cache hit returns without borrowing a connection.
    if (auto it = meta_cache_.find(key); it != meta_cache_.end()) return it->second;
    generation = meta_generation_;
  }
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("read meta {}: {}", Quote(key), conn.error()));
  auto stmt = (*conn)->Query("SELECT value FROM meta WHERE key = ?", key);
  if (!stmt) return Fail(Errorf("read meta {}: {}", Quote(key), stmt.error()));
  auto row = stmt->Step();
  if (!row) return Fail(Errorf("read meta {}: {}", Quote(key), row.error()));
  Found<std::string> got;
  if (*row) got = Found<std::string>{stmt->Text(0), true};
  if (kept) {
    std::lock_guard lock(meta_cache_mu_);
    // Stored only if no forgetMeta ran since the generation was copied above.
    if (meta_generation_ == generation) meta_cache_.insert_or_assign(key, got);
  }
  return got;
}

// Erasing alone would not stop a read that began before the write from caching its old value
// afterwards; bumping the generation does.
void Store::forgetMeta(const std::string& key) {
  if (!KeptInMemory(key)) return;
  std::lock_guard lock(meta_cache_mu_);
  meta_cache_.erase(key);
  ++meta_generation_;
}

Status Store::SetMetaString(const Context& ctx, const std::string& key, const std::string& value) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("upsert {}: {}", Quote(key), conn.error()));
  auto st = (*conn)->Exec(kUpsertMeta, key, value);
  // Forgotten whatever the outcome: a failed write may still have gone in.
  forgetMeta(key);
  if (!st) return Fail(Errorf("upsert {}: {}", Quote(key), st.error()));
  return Ok();
}

Status Store::SetMetaStrings(const Context& ctx,
                             const std::vector<std::pair<std::string, std::string>>& values) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("upsert settings: {}", conn.error()));
  // Runs as a lambda so the Tx is destroyed, and rolled back on any early return, before the keys
  // are forgotten. As a result, all upserts commit together or none do.
  Status st = [&]() -> Status {
    auto tx = Tx::Begin(**conn, "BEGIN IMMEDIATE");
    if (!tx) return Fail(tx.error());
    for (const auto& [key, value] : values) {
      if (auto put = (*conn)->Exec(kUpsertMeta, key, value); !put) {
        return Fail(Errorf("upsert {}: {}", Quote(key), put.error()));
      }
    }
    return tx->Commit();
  }();
  // Every key is forgotten whatever the outcome, as in SetMetaString.
  for (const auto& [key, value] : values) forgetMeta(key);
  if (!st) return Fail(Errorf("upsert settings: {}", st.error()));
  return Ok();
}

Status Store::DeleteMeta(const Context& ctx, const std::string& key) {
  auto conn = db_->Get(ctx);
  if (!conn) return Fail(Errorf("delete meta {}: {}", Quote(key), conn.error()));
  // Deleting a key that is not there is not an error; the statement simply changes no rows.
  auto st = (*conn)->Exec("DELETE FROM meta WHERE key = ?", key);
  forgetMeta(key);
  if (!st) return Fail(Errorf("delete meta {}: {}", Quote(key), st.error()));
  return Ok();
}

// Example: " 30 " is trimmed to 30 and becomes 30 seconds. "0" or "-5" logs a warning, and so does
// "abc". All of these come back as not found, so callers keep their default.
Result<Found<Duration>> Store::getMetaDuration(const Context& ctx, const std::string& key) {
  auto got = GetMetaString(ctx, key);
  if (!got) return Fail(got.error());
  if (!got->found) return Found<Duration>{};
  auto parsed = ParseInt64(TrimSpace(got->value));
  if (parsed && *parsed > 0) {
    return Found<Duration>{std::chrono::duration_cast<Duration>(std::chrono::seconds(*parsed)),
                           true};
  }
  Error err = parsed ? Error(fmt::format("must be > 0, got {}", *parsed)) : parsed.error();
  log::Warn("meta value unparseable, using default",
            {{"key", key}, {"value", got->value}, {"err", err}});
  return Found<Duration>{};
}

Status Store::SeedConfigDefaults(const Context& ctx, Duration sample_interval,
                                 Duration idle_threshold, Duration active_threshold,
                                 const std::string& http_addr) {
  // Durations are stored as whole seconds, truncated; for instance, 1500 ms is stored as "1".
  auto secs = [](Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  };
  const std::pair<std::string, std::string> pairs[] = {
      {"sample_interval_seconds", secs(sample_interval)},
      {"idle_threshold_seconds", secs(idle_threshold)},
      {"active_threshold_seconds", secs(active_threshold)},
      {"http_addr", http_addr},
  };
  auto conn = db_->Get(ctx);
  // The message names the first key because no insert was tried yet.
  if (!conn) return Fail(Errorf("seed meta {}: {}", Quote(pairs[0].first), conn.error()));
  // DO NOTHING keeps values the user already changed, so only absent keys receive defaults. There
  // is no transaction: a failure partway leaves the earlier keys seeded, and a later run fills in
  // the rest.
  for (const auto& [key, value] : pairs) {
    auto st = (*conn)->Exec(
        "INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO NOTHING", key, value);
    if (!st) return Fail(Errorf("seed meta {}: {}", Quote(key), st.error()));
  }
  return Ok();
}

Duration Store::LoadActiveThreshold(const Context& ctx, Duration fallback) {
  // A read error logs and falls back; a missing, zero or unparseable value also yields fallback.
  auto got = getMetaDuration(ctx, "active_threshold_seconds");
  if (!got) {
    log::Warn("read active_threshold_seconds meta failed; using default", {{"err", got.error()}});
    return fallback;
  }
  return got->found ? got->value : fallback;
}

std::int64_t Store::intervalSeconds() const {
  // Truncates toward zero, so an interval under one second gives 0.
  return std::chrono::duration_cast<std::chrono::seconds>(opts_.SampleInterval).count();
}

// Returns 0 for Sunday and 1 for Monday. Any stored text other than "monday", including a missing
// key or a read error, means Sunday.
int Store::WeekStart(const Context& ctx) {
  auto got = GetMetaString(ctx, "week_start");
  if (!got) {
    log::Warn("read week_start meta failed; weeks start on Sunday", {{"err", got.error()}});
    return 0;
  }
  return got->found && got->value == "monday" ? 1 : 0;
}

Status Store::SetWeekStart(const Context& ctx, int first_day) {
  // Any first_day other than 1 is stored as "sunday".
  return SetMetaString(ctx, "week_start", first_day == 1 ? "monday" : "sunday");
}

Result<std::string> Store::GetLanguage(const Context& ctx) {
  auto got = GetMetaString(ctx, "user_language");
  if (!got) return Fail(got.error());
  return got->value;
}

Status Store::SetLanguage(const Context& ctx, const std::string& code) {
  return SetMetaString(ctx, "user_language", code);
}

// A missing key falls back to native_browser_default_, an atomic read at call time. Any stored
// value other than "1" means off.
bool Store::NativeBrowserSamplingEnabled(const Context& ctx) {
  auto got = GetMetaString(ctx, "native_browser_sampling");
  if (!got) {
    log::Warn("read native_browser_sampling meta failed; treating as off", {{"err", got.error()}});
    return false;
  }
  if (!got->found) return native_browser_default_.load();
  return got->value == "1";
}

Status Store::SetNativeBrowserSampling(const Context& ctx, bool on) {
  return SetMetaString(ctx, "native_browser_sampling", boolStr(on));
}

// A missing key or a read error means on; a stored value other than "1" means off.
bool Store::TerminalProcessEnabled(const Context& ctx) {
  auto got = GetMetaString(ctx, "terminal_process");
  if (!got) {
    log::Warn("read terminal_process meta failed; treating as on", {{"err", got.error()}});
    return true;
  }
  return !got->found || got->value == "1";
}

Status Store::SetTerminalProcess(const Context& ctx, bool on) {
  return SetMetaString(ctx, "terminal_process", boolStr(on));
}

// A missing key means on, a read error means off, and any stored value other than "1" means off.
bool Store::UpdateCheckEnabled(const Context& ctx) {
  auto got = GetMetaString(ctx, "update_check");
  if (!got) {
    log::Warn("read update_check meta failed; treating as off", {{"err", got.error()}});
    return false;
  }
  return !got->found || got->value == "1";
}

Status Store::SetUpdateCheck(const Context& ctx, bool on) {
  return SetMetaString(ctx, "update_check", boolStr(on));
}

// A missing key means on, a read error means off, and any stored value other than "1" means off.
bool Store::MediaCountsAsActive(const Context& ctx) {
  auto got = GetMetaString(ctx, "media_counts_as_active");
  if (!got) {
    log::Warn("read media_counts_as_active meta failed; treating as off", {{"err", got.error()}});
    return false;
  }
  return !got->found || got->value == "1";
}

Status Store::SetMediaCountsAsActive(const Context& ctx, bool on) {
  return SetMetaString(ctx, "media_counts_as_active", boolStr(on));
}

// Only an explicit "1" turns debug on; a missing key, other text or a read error leaves it off.
bool Store::LoadDebugEnabled(const Context& ctx) {
  auto got = GetMetaString(ctx, "debug_enabled");
  if (!got) {
    log::Warn("read debug_enabled meta failed; treating as off", {{"err", got.error()}});
    return false;
  }
  return got->found && got->value == "1";
}

// On a read error, callers get true together with the error, so first-launch steps count as done.
std::pair<bool, std::optional<Error>> Store::FirstLaunchDone(const Context& ctx) {
  auto got = GetMetaString(ctx, "first_launch_done");
  if (!got) {
    return {true, Errorf("read {}: {}", Quote("first_launch_done"), got.error())};
  }
  return {got->found && got->value == "1", std::nullopt};
}

Status Store::MarkFirstLaunchDone(const Context& ctx) {
  return SetMetaString(ctx, "first_launch_done", "1");
}

// A missing key or an unparseable value gives 0, meaning never seen. Unlike durations, the text is
// not trimmed before parsing. Only a database error fails.
Result<std::int64_t> Store::GetExtensionSeenAt(const Context& ctx) {
  auto got = GetMetaString(ctx, "extension_seen_at");
  if (!got) return Fail(got.error());
  if (!got->found) return 0;
  auto parsed = ParseInt64(got->value);
  if (!parsed) {
    log::Warn("extension_seen_at meta unparseable; treating as never seen",
              {{"value", got->value}, {"err", parsed.error()}});
    return 0;
  }
  return *parsed;
}

// Stored as decimal text, which ParseInt64 in GetExtensionSeenAt reads back.
Status Store::SetExtensionSeenAt(const Context& ctx, std::int64_t unix_seconds) {
  return SetMetaString(ctx, "extension_seen_at", std::to_string(unix_seconds));
}

}  // namespace q9::store
