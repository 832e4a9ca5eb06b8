#include <random>
#include <thread>

#include "store/sqlite.h"
#include "store/store_testing.h"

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

}  // namespace
}  // namespace q9::store
