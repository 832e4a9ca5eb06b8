#include <random>
#include <thread>

#include "store/sqlite.h"
#include "store/store_testing.h"
#include "store/wal_owner.h"

namespace q9::store {
namespace {

namespace fs = std::filesystem;

std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

class RecoveryTest : public StoreFixture {
 protected:
  std::string copy() const { return path_ + ".bak"; }
  std::string damaged() const { return path_ + ".damaged"; }

  // A database with one application, and a safety copy of it taken by the store.
  void MakeDatabaseWithCopy() {
    auto store = OpenStore();
    ASSERT_TRUE(store->Record(ctx_, {FromUnix(1'700'000'000), "Editor"}));
    ASSERT_TRUE(store->RefreshSafeCopy(ctx_));
  }
  OpenRecoveringResult Recover() { return Store::OpenRecovering(ctx_, path_, {}); }

  // Makes a database whose quick check reports a NOT NULL violation while it still opens.
  void BreakNotNull(const std::string& path) {
    auto conn = Raw(path);
    ASSERT_TRUE(conn->ExecScript(
        "CREATE TABLE IF NOT EXISTS broken (x); INSERT INTO broken VALUES (NULL);"
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_schema SET sql = 'CREATE TABLE broken (x NOT NULL)' WHERE name = 'broken';"
        "PRAGMA writable_schema = OFF;"));
  }
  // A database as the build before the version-3 schema left it: version 2 with the covering
  // indexes it added, two applications, a website rule, raw and folded rows of both kinds and a
  // goal.
  void MakeVersion2(const std::string& path) {
    auto conn = Raw(path);
    ASSERT_TRUE(Store::migrateWith(*conn, Store::DefaultMigrations(), 2));
    auto st = conn->ExecScript(R"(
CREATE INDEX idx_hourly_covering ON hourly(hour_start, app_id, seconds);
CREATE INDEX idx_website_hourly_covering
  ON website_hourly(hour_start, website_id, app_id, seconds);
INSERT INTO apps (id, name, is_browser, created_at) VALUES (1, 'Editor', 0, 1), (2, 'Browser', 1, 1);
INSERT INTO websites (id, host, created_at) VALUES (1, 'example.com', 1);
INSERT INTO hourly VALUES (1700002800, 2, 300), (1699999200, 1, 1800), (1699999200, 2, 600);
INSERT INTO website_hourly VALUES (1699999200, 1, 2, 1200), (1700002800, 1, 2, 60);
INSERT INTO samples VALUES (1700006400, 1), (1700006405, 2), (1700010000, 1);
INSERT INTO website_samples VALUES (1700006405, 1, 2);
INSERT INTO goals (kind, target_key, direction, seconds, created_at, position)
  VALUES ('total', '', 'at_least', 60, 1, 1);
)");
    ASSERT_TRUE(st) << st.error().message();
  }
  // Every row of the tables that hold what was recorded, in key order, as text.
  std::string Rows(const std::string& path) {
    auto conn = Raw(path);
    std::string out;
    for (const char* table : {"apps", "samples", "hourly", "websites", "website_samples",
                              "website_hourly", "goals", "tag_colors"}) {
      auto stmt = conn->Query(fmt::format("SELECT * FROM {} ORDER BY 1, 2", table));
      EXPECT_TRUE(stmt) << table;
      if (!stmt) continue;
      out += table;
      while (true) {
        auto row = stmt->Step();
        EXPECT_TRUE(row);
        if (!row || !*row) break;
        out += "\n ";
        for (int i = 0; i < stmt->ColumnCount(); ++i) out += stmt->Text(i) + "|";
      }
      out += "\n";
    }
    return out;
  }
  std::int64_t RawInt(const std::string& path, const std::string& sql) {
    auto conn = Raw(path);
    auto stmt = conn->Query(sql);
    EXPECT_TRUE(stmt && *stmt->Step()) << sql;
    return stmt ? stmt->Int64(0) : -1;
  }
  std::string Schema(const std::string& path) {
    auto conn = Raw(path);
    auto stmt = conn->Query(
        "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_schema "
        "ORDER BY name)");
    EXPECT_TRUE(stmt && *stmt->Step());
    return stmt ? stmt->Text(0) : "";
  }
};

TEST_F(RecoveryTest, NoFileIsANewDatabaseWithoutNotice) {
  auto result = Recover();
  ASSERT_TRUE(result.store) << result.store.error().message();
  EXPECT_FALSE(result.recovered);
  auto notice = (*result.store)->RecoveryNoticePending(ctx_);
  ASSERT_TRUE(notice);
  EXPECT_FALSE(notice->found);
}

TEST_F(RecoveryTest, RandomBytesWithAGoodCopyInstallTheCopyAndKeepTheDamagedSet) {
  MakeDatabaseWithCopy();
  const std::string garbage = RandomBytes(8192);
  WriteFile(path_, garbage);
  WriteFile(path_ + "-wal", "not a log");
  WriteFile(path_ + "-shm", "not shared memory");
  std::string sink;
  log::SetSinkForTesting(&sink);

  auto result = Recover();
  ASSERT_TRUE(result.store) << result.store.error().message();
  EXPECT_TRUE(result.recovered);
  Store& store = **result.store;
  EXPECT_EQ(QueryInt(store, "SELECT count(*) FROM samples"), 1);
  EXPECT_EQ(ReadFile(damaged()), garbage);
  EXPECT_EQ(ReadFile(damaged() + "-wal"), "not a log");
  EXPECT_TRUE(fs::exists(damaged() + "-shm"));  // shared memory is rebuilt by any reader
  EXPECT_TRUE(fs::exists(copy())) << "the copy stays in place";
  EXPECT_FALSE(fs::exists(path_ + ".restoring"));
  auto notice = store.RecoveryNoticePending(ctx_);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->found);
  EXPECT_LE(std::chrono::abs(notice->value - SystemClock::Get().Now()), std::chrono::minutes(1));
  EXPECT_NE(sink.find("the database is damaged"), std::string::npos) << sink;

  ASSERT_TRUE(store.DismissRecoveryNotice(ctx_));
  EXPECT_FALSE(store.RecoveryNoticePending(ctx_)->found);
}

// The upgrade to the current schema runs at open, after the start-up check, over a database with
// a fresh safety copy of itself as it was; it keeps every row.
TEST_F(RecoveryTest, AnEarlierVersionIsCopiedThenUpgradedKeepingEveryRow) {
  MakeVersion2(path_);
  const std::string before = Rows(path_);
  auto result = Recover();
  ASSERT_TRUE(result.store) << result.store.error().message();
  EXPECT_FALSE(result.recovered);
  result.store->reset();

  EXPECT_EQ(RawInt(path_, "PRAGMA user_version"), 3);
  EXPECT_EQ(Rows(path_), before);
  EXPECT_EQ(RawInt(path_,
                   "SELECT count(*) FROM sqlite_schema WHERE name IN ('hourly', "
                   "'website_hourly') AND sql LIKE '%WITHOUT ROWID'"),
            2);
  EXPECT_EQ(RawInt(path_, "SELECT count(*) FROM sqlite_schema WHERE name LIKE '%covering%'"), 0);
  EXPECT_EQ(RawInt(path_,
                   "SELECT count(*) FROM sqlite_schema WHERE name = "
                   "'idx_website_hourly_website_id'"),
            1);
  {
    auto conn = Raw(path_);
    auto stmt = conn->Query(
        "SELECT group_concat(hour_start || ':' || samples, ' ') FROM "
        "(SELECT * FROM sample_hours ORDER BY 1)");
    ASSERT_TRUE(stmt && *stmt->Step());
    EXPECT_EQ(stmt->Text(0), "1700006400:2 1700010000:1");
  }
  // The copy holds the rows as the earlier build left them, still readable by that build.
  EXPECT_EQ(RawInt(copy(), "PRAGMA user_version"), 2);
  EXPECT_EQ(Rows(copy()), before);

  // A second start has nothing to upgrade and leaves the copy alone.
  const std::string copied = ReadFile(copy());
  auto again = Recover();
  ASSERT_TRUE(again.store) << again.store.error().message();
  EXPECT_EQ(ReadFile(copy()), copied);
}

TEST_F(RecoveryTest, AFailedUpgradeLeavesTheFileAsItWasAndSaysWhy) {
  MakeVersion2(path_);
  // A name the upgrade needs is taken, so one of its statements fails.
  ASSERT_TRUE(Raw()->ExecScript("CREATE TABLE sample_hours (x)"));
  const std::string rows = Rows(path_);
  const std::string schema = Schema(path_);
  auto result = Recover();
  ASSERT_FALSE(result.store);
  EXPECT_FALSE(result.recovered);
  const std::string message = result.store.error().message();
  EXPECT_EQ(message.rfind("migrate: apply v3: statement ", 0), 0u) << message;
  EXPECT_NE(message.find("sample_hours already exists"), std::string::npos) << message;
  EXPECT_EQ(RawInt(path_, "PRAGMA user_version"), 2);
  EXPECT_EQ(Schema(path_), schema);
  EXPECT_EQ(Rows(path_), rows);
}

// A damaged database goes back to its safety copy whatever version wrote the copy; a copy an
// earlier build wrote is upgraded once it is in place.
TEST_F(RecoveryTest, ADamagedStartInstallsAnEarlierVersionsCopyAndUpgradesIt) {
  MakeVersion2(copy());
  const std::string rows = Rows(copy());
  const std::string copied = ReadFile(copy());
  WriteFile(path_, RandomBytes(8192));
  auto result = Recover();
  ASSERT_TRUE(result.store) << result.store.error().message();
  EXPECT_TRUE(result.recovered);
  result.store->reset();
  EXPECT_EQ(RawInt(path_, "PRAGMA user_version"), 3);
  EXPECT_EQ(Rows(path_), rows);
  EXPECT_EQ(ReadFile(copy()), copied) << "the copy stays as it was";
}

TEST_F(RecoveryTest, RandomBytesWithoutACopyFailTheStartAndTouchNothing) {
  const std::string garbage = RandomBytes(8192);
  WriteFile(path_, garbage);
  std::string sink;
  log::SetSinkForTesting(&sink);
  auto result = Recover();
  ASSERT_FALSE(result.store);
  EXPECT_FALSE(result.recovered);
  EXPECT_TRUE(IsDamaged(result.store.error())) << result.store.error().message();
  EXPECT_NE(sink.find("database check before opening"), std::string::npos) << sink;
  EXPECT_NE(sink.find("the database is damaged and there is no safety copy: "), std::string::npos)
      << sink;
  // No second attempt was made from the open's failure.
  EXPECT_EQ(sink.find("go back to the safety copy"), std::string::npos) << sink;
  EXPECT_EQ(ReadFile(path_), garbage);
  EXPECT_FALSE(fs::exists(damaged()));
}

TEST_F(RecoveryTest, ACopyThatFailsItsCheckIsNeverInstalled) {
  struct Case {
    const char* name;
    bool garbage_copy;  // else a copy whose quick check reports a problem
  } cases[] = {{"copy of random bytes", true}, {"copy failing its quick check", false}};
  for (const Case& c : cases) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    MakeDatabaseWithCopy();
    if (c.garbage_copy) {
      WriteFile(copy(), RandomBytes(4096));
    } else {
      BreakNotNull(copy());
    }
    const std::string bad_copy = ReadFile(copy());
    const std::string garbage = RandomBytes(8192);
    WriteFile(path_, garbage);
    std::string sink;
    log::SetSinkForTesting(&sink);
    auto result = Recover();
    log::SetSinkForTesting(nullptr);
    EXPECT_FALSE(result.store) << c.name;
    EXPECT_FALSE(result.recovered) << c.name;
    EXPECT_NE(sink.find("doesn't pass its check either"), std::string::npos) << c.name << sink;
    EXPECT_EQ(ReadFile(path_), garbage) << c.name;
    EXPECT_EQ(ReadFile(copy()), bad_copy) << c.name;
    EXPECT_FALSE(fs::exists(damaged())) << c.name;
  }
}

TEST_F(RecoveryTest, AFileWithoutTablesIsNewUnlessThereIsACopy) {
  for (bool with_copy : {false, true}) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (with_copy) MakeDatabaseWithCopy();
    {
      fs::remove(path_);
      auto conn = Raw();  // a valid database file holding no table
      ASSERT_TRUE(conn->ExecScript("CREATE TABLE t (x); DROP TABLE t;"));
    }
    auto result = Recover();
    ASSERT_TRUE(result.store) << result.store.error().message();
    EXPECT_EQ(result.recovered, with_copy);
    EXPECT_EQ(QueryInt(**result.store, "SELECT count(*) FROM samples"), with_copy ? 1 : 0);
    EXPECT_EQ((*result.store)->RecoveryNoticePending(ctx_)->found, with_copy);
  }
  // An empty file is a database without tables too.
  fs::remove_all(dir_);
  fs::create_directory(dir_);
  WriteFile(path_, "");
  auto result = Recover();
  ASSERT_TRUE(result.store) << result.store.error().message();
  EXPECT_FALSE(result.recovered);
}

TEST_F(RecoveryTest, RefreshKeepsTheCopyWhenTheDatabaseFailsItsCheck) {
  MakeDatabaseWithCopy();
  const std::string good_copy = ReadFile(copy());
  BreakNotNull(path_);
  auto store = OpenStore();
  auto st = store->RefreshSafeCopy(ctx_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDamaged(st.error()));
  EXPECT_EQ(st.error().message().rfind("database is damaged: ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadFile(copy()), good_copy);

  std::string sink;
  log::SetSinkForTesting(&sink);
  CancelSource cancel;
  std::jthread loop([&] {
    store->SafeCopyLoop(cancel.context(), {std::chrono::milliseconds(1), std::chrono::hours(1)});
  });
  for (int i = 0; i < 500 && sink.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel.Cancel();
  loop.join();
  EXPECT_NE(
      sink.find("level=ERROR msg=\"the database is damaged; its safety copy is kept as it was "
                "and will replace it at the next start\""),
      std::string::npos)
      << sink;
}

TEST_F(RecoveryTest, RefreshReplacesTheCopyAndLeavesNoPartialFile) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(1'700'000'000), "Editor"}));
  WriteFile(copy() + ".partial", "left over from a copy cut short");
  ASSERT_TRUE(store->RefreshSafeCopy(ctx_));
  EXPECT_FALSE(fs::exists(copy() + ".partial"));
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(1'700'000'100), "Editor"}));
  ASSERT_TRUE(store->RefreshSafeCopy(ctx_));
  EXPECT_FALSE(fs::exists(copy() + ".partial"));
  static constexpr const char* kNone[] = {"PRAGMA query_only=1"};
  auto conn = Conn::OpenWith(copy(), SQLITE_OPEN_READWRITE, kNone);
  ASSERT_TRUE(conn);
  auto stmt = (*conn)->Query("SELECT count(*) FROM samples");
  ASSERT_TRUE(*stmt->Step());
  EXPECT_EQ(stmt->Int64(0), 2);
}

TEST_F(RecoveryTest, NoticeThatIsNotANumberIsPendingWithTheZeroTime) {
  auto store = OpenStore();
  ASSERT_TRUE(store->SetMetaString(ctx_, "database_recovered_at", "soon"));
  auto notice = store->RecoveryNoticePending(ctx_);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->found);
  EXPECT_EQ(notice->value, WallTime{});
}

TEST_F(RecoveryTest, DamageIsRecognisedThroughWrapping) {
  EXPECT_TRUE(IsDamaged(Errorf("open store: {}", ErrNoTables())));
  EXPECT_TRUE(IsDamaged(Errorf("ping: {}", Error::FromSqlite(26, "file is not a database"))));
  EXPECT_TRUE(IsDamaged(Error::FromSqlite(11 | (1 << 8), "corrupt vtab")));
  EXPECT_FALSE(IsDamaged(Error::FromSqlite(5, "database is locked")));
  EXPECT_FALSE(IsDamaged(Error("database is damaged")));  // the text alone is not the sentinel
  EXPECT_EQ(ErrNoTables().message(), "database is damaged: it holds no tables");
}

// The files of an open store as a kill would leave them: the database, its log (holding every
// write since the last checkpoint) and the record of the log's header, copied to `to`.
void CopyAsKilled(const std::string& from, const std::string& to, bool with_record = true) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::copy_file(from + "-wal", to + "-wal", fs::copy_options::overwrite_existing);
  if (with_record) {
    fs::copy_file(WalRecordPath(from), WalRecordPath(to), fs::copy_options::overwrite_existing);
  }
}

TEST_F(RecoveryTest, AfterAnUncleanStopOnlyTheDatabasesOwnLogIsApplied) {
  // The store's own database, and another one with more rows, both open with writes in their logs.
  auto own = OpenStore();
  ASSERT_TRUE(own->Record(ctx_, {FromUnix(1'700'000'000), "Editor"}));
  const std::string other_path = dir_ + "/other.db";
  auto other = Store::Open(ctx_, other_path, {});
  ASSERT_TRUE(other);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*other)->Record(ctx_, {FromUnix(1'700'000'000 + 5 * i), "Other"}));
  }
  struct Case {
    std::string name;
    bool with_record;
    bool foreign_log;
    std::int64_t samples;  // what the opened database holds (-1: what its file holds alone)
    bool vouched;          // whether the safety copy may be refreshed from it
    const char* log;       // in the log, or empty
  } cases[] = {
      {"its own log with its record", true, false, 1, true, ""},
      {"its own log without a record", false, false, 1, false, "header was never recorded"},
      {"another database's log", true, true, -1, true, "is not the one it wrote"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string killed = dir_ + "/killed.db";
    for (const char* s : {"", "-wal", "-shm", ".wal-id", ".bak", ".damaged", ".damaged-wal"}) {
      fs::remove(killed + s);
    }
    CopyAsKilled(path_, killed, c.with_record);
    std::int64_t samples = c.samples;
    if (samples < 0) {
      // The database file without any log: what is left when the log is set aside.
      const std::string alone = dir_ + "/alone.db";
      fs::copy_file(killed, alone, fs::copy_options::overwrite_existing);
      fs::remove(alone + "-wal");
      auto conn = Raw(alone);
      auto stmt = conn->Query("SELECT count(*) FROM samples");
      samples = stmt && *stmt->Step() ? stmt->Int64(0) : 0;
    }
    if (c.foreign_log) {
      fs::copy_file(other_path + "-wal", killed + "-wal", fs::copy_options::overwrite_existing);
    }
    std::string sink;
    log::SetSinkForTesting(&sink);
    auto result = Store::OpenRecovering(ctx_, killed, {});
    ASSERT_TRUE(result.store) << result.store.error().message();
    Store& store = **result.store;
    EXPECT_EQ(QueryInt(store, "SELECT count(*) FROM samples"), samples);
    EXPECT_EQ(QueryInt(store, "SELECT count(*) FROM apps WHERE name = 'Other'"), 0);
    EXPECT_EQ(fs::exists(killed + ".damaged-wal"), c.foreign_log);
    if (*c.log) {
      EXPECT_NE(sink.find(c.log), std::string::npos) << sink;
    } else {
      EXPECT_EQ(sink.find("write-ahead log"), std::string::npos) << sink;
    }
    EXPECT_EQ(static_cast<bool>(store.RefreshSafeCopy(ctx_)), c.vouched);
    // A write through the store records its log again.
    ASSERT_TRUE(store.Record(ctx_, {FromUnix(1'700'000'100), "Editor"}));
    EXPECT_TRUE(ReadWalRecord(killed).has_value());
    EXPECT_EQ(ReadWalRecord(killed), ReadWalId(killed + "-wal"));
    log::SetSinkForTesting(nullptr);
  }
  // A clean stop leaves neither a log nor its record.
  own.reset();
  EXPECT_FALSE(fs::exists(path_ + "-wal"));
  EXPECT_FALSE(fs::exists(WalRecordPath(path_)));
}

// SQLite starts its log over once everything in it is checkpointed; the record follows, and a
// record one start behind still vouches for the log (a stop may fall between the two).
TEST_F(RecoveryTest, TheRecordFollowsTheLogWhenItStartsOver) {
  auto store = OpenStore();
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(1'700'000'000), "Editor"}));
  const std::optional<WalId> first = ReadWalId(path_ + "-wal");
  ASSERT_TRUE(first);
  {
    auto conn = store->conn(ctx_);
    ASSERT_TRUE((*conn)->ExecScript("PRAGMA wal_checkpoint(PASSIVE)"));
  }
  ASSERT_TRUE(store->Record(ctx_, {FromUnix(1'700'000'005), "Editor"}));
  const std::optional<WalId> second = ReadWalId(path_ + "-wal");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_TRUE(WalFollows(*first, *second));
  EXPECT_FALSE(WalFollows(*second, *first));
  EXPECT_EQ(ReadWalRecord(path_), second);
  EXPECT_FALSE(WalFollows(*first, WalId{first->checkpoint + 1, first->salt1 + 2, 0}));
}

}  // namespace
}  // namespace q9::store
