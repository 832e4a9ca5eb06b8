#include "store/store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/log.h"
#include "store/sqlite.h"

namespace q9::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place with a unique suffix and returns the buffer, which is
    // copied into dir_ before the local array goes away.
    char tmpl[] = "/tmp/q9-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/q9.db";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Records a non-fatal failure with the open error's message and returns null, so the test keeps
  // running.
  std::unique_ptr<Store> OpenStore(Options opts = {}) {
    auto store = Store::Open(ctx_, path_, opts);
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // A raw connection beside the store, for looking at the file as SQLite sees it.
  std::unique_ptr<Conn> Raw() { return std::move(*Conn::Open(path_)); }
  // Each call opens its own raw connection and returns the first column of the first row, so it
  // reads only committed data.
  std::int64_t QueryInt(const std::string& sql) {
    auto conn = Raw();
    auto stmt = conn->Query(sql);
    EXPECT_TRUE(stmt && *stmt->Step()) << sql;
    return stmt->Int64(0);
  }

  Context ctx_;
  std::string dir_;
  std::string path_;
};

TEST_F(StoreTest, NewFileGetsTheWholeSchemaAndPragmas) {
  auto store = OpenStore();
  // Version 3 is what the default migrations reach; the migration test below also expects 3 after
  // upgrading.
  EXPECT_EQ(QueryInt("PRAGMA user_version"), 3);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name IN "
                     "('apps','samples','hourly','meta','tag_colors','websites','website_samples',"
                     "'website_hourly','goals','sample_hours')"),
            10);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'index' AND name LIKE "
                     "'idx_%'"),
            5);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sqlite_schema WHERE type = 'trigger'"), 3);
  // The reports' range scans over the hourly tables walk the tables themselves, stored in the
  // order of their keys.
  for (const char* sql : {"SELECT app_id, seconds FROM hourly WHERE hour_start >= 0 AND "
                          "hour_start < 7200",
                          "SELECT website_id, app_id, seconds FROM website_hourly WHERE "
                          "hour_start >= 0 AND hour_start < 7200"}) {
    // A pooled connection is taken for each query and goes back to the pool when the loop body
    // ends.
    auto conn = store->conn(ctx_);
    ASSERT_TRUE(conn);
    auto plan = (*conn)->Query(std::string("EXPLAIN QUERY PLAN ") + sql);
    ASSERT_TRUE(plan);
    auto row = plan->Step();
    ASSERT_TRUE(row && *row);
    // Column 3 of EXPLAIN QUERY PLAN is the detail text; "USING PRIMARY KEY" means the range is
    // read in the table's key order rather than through a separate index.
    EXPECT_NE(plan->Text(3).find("USING PRIMARY KEY"), std::string::npos) << plan->Text(3);
  }
  EXPECT_EQ(QueryInt("SELECT count(*) FROM pragma_table_info('goals') WHERE name = 'position'"), 1);
  {
    auto conn = store->conn(ctx_);
    ASSERT_TRUE(conn);
    struct Case {
      const char* pragma;
      std::string want;
    } cases[] = {{"PRAGMA journal_mode", "wal"},
                 {"PRAGMA busy_timeout", "5000"},
                 {"PRAGMA foreign_keys", "1"},
                 {"PRAGMA journal_size_limit", "67108864"},
                 {"PRAGMA synchronous", "1"}};
    for (const Case& c : cases) {
      auto stmt = (*conn)->Query(c.pragma);
      ASSERT_TRUE(stmt && *stmt->Step());
      EXPECT_EQ(stmt->Text(0), c.want) << c.pragma;
    }
  }
  // A second open runs no migration and keeps what is there.
  ASSERT_TRUE(store->SetMetaString(ctx_, "k", "v"));
  // Closing the store first makes the second open start from the file alone.
  store.reset();
  store = OpenStore();
  EXPECT_EQ(store->GetMetaString(ctx_, "k")->value, "v");
}

TEST_F(StoreTest, AStatementIsCompiledOnceAndHandedOutAgainClean) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetMetaString(ctx_, "a", "1"));
  ASSERT_TRUE(store->SetMetaString(ctx_, "b", "2"));
  auto conn = store->conn(ctx_);
  ASSERT_TRUE(conn);
  const char* sql = "SELECT value FROM meta WHERE key = ?";
  auto value = [&](Result<Stmt>& stmt) {
    auto row = stmt->Step();
    return row && *row ? stmt->Text(0) : std::string("<none>");
  };
  // The raw statement handles serve only to compare identity, never to run anything.
  sqlite3_stmt* first = nullptr;
  sqlite3_stmt* second = nullptr;
  {
    auto a = (*conn)->Query(sql, "a");
    ASSERT_TRUE(a);
    // Two in use at once are two statements; a half-read one is no obstacle.
    auto b = (*conn)->Query(sql, "b");
    ASSERT_TRUE(b);
    first = a->raw();
    second = b->raw();
    // Two live queries of the same SQL must not share one statement, or reading one would disturb
    // the other.
    EXPECT_NE(first, second);
    EXPECT_EQ(value(a), "1");
    EXPECT_EQ(value(b), "2");
  }
  // Again, for another key: a statement kept from before, reset and with nothing bound.
  sqlite3_stmt* kept = nullptr;
  {
    auto again = (*conn)->Query(sql, "b");
    ASSERT_TRUE(again);
    kept = again->raw();
    // Once both were handed back, the same SQL reuses one of them instead of compiling a third.
    EXPECT_TRUE(kept == first || kept == second);
    EXPECT_EQ(value(again), "2");
  }
  auto unbound = (*conn)->Query(sql);
  ASSERT_TRUE(unbound);
  // The statement from the block above was returned at its end, so it is the one handed out now.
  EXPECT_EQ(unbound->raw(), kept);
  EXPECT_EQ(value(unbound), "<none>");
}

TEST_F(StoreTest, VersionOneGainsGoalPositionsEqualToIds) {
  {
    auto conn = Raw();
    // Builds the file only up to version 1 and inserts goals before the position column exists;
    // the open below runs the remaining migrations, which fill position from id (3 and 7).
    ASSERT_TRUE(Store::migrateWith(*conn, Store::DefaultMigrations(), 1));
    ASSERT_TRUE(conn->Exec(
        "INSERT INTO goals (id, kind, target_key, direction, seconds, created_at) VALUES "
        "(3, 'total', '', 'at_least', 60, 1), (7, 'tag', 'x', 'at_most', 60, 1)"));
  }
  auto store = OpenStore();
  EXPECT_EQ(QueryInt("PRAGMA user_version"), 3);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM goals WHERE position = id"), 2);
}

TEST_F(StoreTest, FailingMigrationStatementLeavesVersionAndNamesIndex) {
  auto conn = Raw();
  // The third statement fails after two tables were already created in the same migration.
  Store::Migrations broken = {{1, {"CREATE TABLE a (x)", "CREATE TABLE b (y)", "NOT SQL"}}};
  auto st = Store::migrateWith(*conn, broken, 1);
  ASSERT_FALSE(st);
  // rfind with position 0 is a starts-with test; statements count from zero, so "NOT SQL" is
  // statement 2.
  EXPECT_EQ(st.error().message().rfind("apply v1: statement 2: ", 0), 0u) << st.error().message();
  auto v = conn->Query("PRAGMA user_version");
  ASSERT_TRUE(*v->Step());
  EXPECT_EQ(v->Int64(0), 0);
  auto tables = conn->Query("SELECT count(*) FROM sqlite_schema");
  ASSERT_TRUE(*tables->Step());
  // Tables a and b must be gone along with the version bump.
  EXPECT_EQ(tables->Int64(0), 0) << "the transaction must have rolled back";
  // An empty migration set asked for version 1 has nothing to apply, which is an error rather than
  // a no-op.
  auto unknown = Store::migrateWith(*conn, {}, 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "apply v1: unknown migration 1");
}

TEST_F(StoreTest, NewerVersionOpensUnchanged) {
  {
    auto conn = Raw();
    // A newer schema still has the application registry and the website rules the store loads
    // at open.
    ASSERT_TRUE(conn->ExecScript(
        "CREATE TABLE future (x); CREATE TABLE apps (id INTEGER PRIMARY KEY, name TEXT);"
        "CREATE TABLE websites (id INTEGER PRIMARY KEY, host TEXT, created_at INTEGER);"
        "PRAGMA user_version = 9"));
  }
  // Version 9 is above what the store knows; it opens without migrating, so the version stays 9
  // and no goals table is created.
  auto store = OpenStore();
  EXPECT_EQ(QueryInt("PRAGMA user_version"), 9);
  EXPECT_EQ(QueryInt("SELECT count(*) FROM sqlite_schema WHERE name = 'goals'"), 0);
}

TEST_F(StoreTest, DurationSettings) {
  struct Case {
    const char* value;
    std::int64_t want_ms;  // 0: keep the configured interval
  } cases[] = {{" 7 ", 7000}, {"7", 7000}, {"0", 0}, {"-5", 0}, {"abc", 0}, {"", 0}, {"7s", 0}};
  for (const Case& c : cases) {
    {
      auto store = OpenStore();
      // The value is written through one store and read back by a fresh open, because the interval
      // is read from meta at open.
      ASSERT_TRUE(store->SetMetaString(ctx_, "sample_interval_seconds", c.value));
    }
    std::string sink;
    // Log output is captured only around the open, where the meta value is parsed, and detached
    // before the assertions.
    log::SetSinkForTesting(&sink);
    auto store = OpenStore({.SampleInterval = Duration(3000), .IdleThreshold = Duration(60000)});
    log::SetSinkForTesting(nullptr);
    std::int64_t want = c.want_ms ? c.want_ms : 3000;
    EXPECT_EQ(store->SampleInterval().count(), want) << Quote(c.value);
    EXPECT_EQ(sink.find("meta value unparseable, using default") != std::string::npos,
              c.want_ms == 0)
        << Quote(c.value) << sink;
  }
}

TEST_F(StoreTest, SeedNeverOverwritesAndFillsAllFour) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetMetaString(ctx_, "http_addr", "127.0.0.1:4000"));
  ASSERT_TRUE(
      store->SeedConfigDefaults(ctx_, seconds(5), seconds(60), seconds(120), "127.0.0.1:3737"));
  EXPECT_EQ(store->GetMetaString(ctx_, "http_addr")->value, "127.0.0.1:4000");
  EXPECT_EQ(store->GetMetaString(ctx_, "sample_interval_seconds")->value, "5");
  EXPECT_EQ(store->GetMetaString(ctx_, "idle_threshold_seconds")->value, "60");
  EXPECT_EQ(store->GetMetaString(ctx_, "active_threshold_seconds")->value, "120");
  // The stored 120 seconds wins over the 1 ms fallback and comes back as 120000 ms.
  EXPECT_EQ(store->LoadActiveThreshold(ctx_, Duration(1)).count(), 120000);
}

TEST_F(StoreTest, BooleanSettingsDefaults) {
  auto store = OpenStore();
  EXPECT_FALSE(store->NativeBrowserSamplingEnabled(ctx_));
  // With no stored value, the in-memory default decides.
  store->SetNativeBrowserSamplingDefault(true);
  EXPECT_TRUE(store->NativeBrowserSamplingEnabled(ctx_));
  ASSERT_TRUE(store->SetMetaString(ctx_, "native_browser_sampling", "true"));
  // A stored "true" reads as off; the setters write "1", as the media switch below shows.
  EXPECT_FALSE(store->NativeBrowserSamplingEnabled(ctx_));
  ASSERT_TRUE(store->SetNativeBrowserSampling(ctx_, true));
  EXPECT_TRUE(store->NativeBrowserSamplingEnabled(ctx_));
  // The switch is kept in memory once read; every write through the store is seen at once.
  ASSERT_TRUE(store->SetNativeBrowserSampling(ctx_, false));
  EXPECT_FALSE(store->NativeBrowserSamplingEnabled(ctx_));
  // Dropping the row brings the default set above back into force.
  ASSERT_TRUE(store->DeleteMeta(ctx_, "native_browser_sampling"));
  EXPECT_TRUE(store->NativeBrowserSamplingEnabled(ctx_));

  EXPECT_TRUE(store->TerminalProcessEnabled(ctx_));
  EXPECT_TRUE(store->UpdateCheckEnabled(ctx_));
  EXPECT_FALSE(store->LoadDebugEnabled(ctx_));
  ASSERT_TRUE(store->SetTerminalProcess(ctx_, false));
  ASSERT_TRUE(store->SetUpdateCheck(ctx_, false));
  EXPECT_FALSE(store->TerminalProcessEnabled(ctx_));
  EXPECT_FALSE(store->UpdateCheckEnabled(ctx_));

  EXPECT_TRUE(store->MediaCountsAsActive(ctx_));
  ASSERT_TRUE(store->SetMetaString(ctx_, "media_counts_as_active", "true"));
  EXPECT_FALSE(store->MediaCountsAsActive(ctx_));
  ASSERT_TRUE(store->SetMediaCountsAsActive(ctx_, true));
  EXPECT_EQ(store->GetMetaString(ctx_, "media_counts_as_active")->value, "1");
  EXPECT_TRUE(store->MediaCountsAsActive(ctx_));

  // FirstLaunchDone returns a pair whose first member is the flag.
  EXPECT_FALSE(store->FirstLaunchDone(ctx_).first);
  ASSERT_TRUE(store->MarkFirstLaunchDone(ctx_));
  EXPECT_TRUE(store->FirstLaunchDone(ctx_).first);

  // A missing key reads as 0.
  EXPECT_EQ(*store->GetExtensionSeenAt(ctx_), 0);
  ASSERT_TRUE(store->SetMetaString(ctx_, "extension_seen_at", " 12"));
  EXPECT_EQ(*store->GetExtensionSeenAt(ctx_), 0);  // no trimming: unparseable means never seen
  ASSERT_TRUE(store->SetExtensionSeenAt(ctx_, 1700000000));
  EXPECT_EQ(*store->GetExtensionSeenAt(ctx_), 1700000000);
  // A missing language reads as the empty string.
  EXPECT_EQ(*store->GetLanguage(ctx_), "");
}

TEST_F(StoreTest, ConstraintErrorsAreRecognised) {
  auto store = OpenStore();
  auto conn = store->conn(ctx_);
  ASSERT_TRUE((*conn)->Exec("INSERT INTO apps (name, created_at) VALUES ('a', 1)"));
  // A second app with the same name is refused by a constraint, and the error is classified as
  // such.
  auto dup = (*conn)->Exec("INSERT INTO apps (name, created_at) VALUES ('a', 1)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(isConstraintErr(dup.error()));

  // A writer holding the lock makes another connection's write fail busy after the time-out.
  auto other = Conn::Open(path_);
  // The other connection takes the write lock and holds it until the ROLLBACK below.
  ASSERT_TRUE((*other)->ExecScript("PRAGMA busy_timeout=1; BEGIN IMMEDIATE"));
  // This write waits only 1 ms before failing busy, which must not be mistaken for a constraint
  // error.
  auto busy = (*conn)->ExecScript("PRAGMA busy_timeout=1; BEGIN IMMEDIATE");
  ASSERT_FALSE(busy);
  EXPECT_FALSE(isConstraintErr(busy.error())) << busy.error().message();
  // Releases the write lock taken on the other connection.
  ASSERT_TRUE((*other)->ExecScript("ROLLBACK"));
}

TEST_F(StoreTest, PoolNeverOpensMoreThanFour) {
  auto store = OpenStore();
  std::vector<PooledConn> held;
  // Takes four connections and keeps them out of the pool.
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*store->conn(ctx_)));
  // A context with a 30 ms time-out makes the wait for a fifth connection end in failure instead
  // of blocking.
  auto fifth = store->conn(Context().WithTimeout(std::chrono::milliseconds(30)));
  EXPECT_FALSE(fifth);
  held.pop_back();
  // Handing one back makes room, so the next request succeeds.
  EXPECT_TRUE(store->conn(ctx_));
}

}  // namespace
}  // namespace q9::store
