// A temporary directory with a database path in it, and small helpers for looking at the file as
// SQLite sees it, shared by the store's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/log.h"
#include "store/sqlite.h"
#include "store/store.h"

namespace q9::store {

// Sets the process's time zone for one test and puts the old one back.
class ScopedTZ {
 public:
  // Saves any current TZ value before overriding it; tzset makes the C library re-read TZ so
  // local-time conversions follow it.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Puts back the saved value, or unsets TZ if there was none, then calls tzset again.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  // Empty when TZ was unset at construction, which makes the destructor unset it rather than
  // restore it.
  std::optional<std::string> old_;
};

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/q9-store-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/q9.db";
  }
  void TearDown() override {
    // Detaches any log sink a test left installed, so logging does not write into a string that no
    // longer exists.
    log::SetSinkForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Store> OpenStore(Options opts = {}) {
    auto store = Store::Open(ctx_, path_, opts);
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  // An empty path means the fixture's own database file.
  std::unique_ptr<Conn> Raw(const std::string& path = "") {
    auto conn = Conn::Open(path.empty() ? path_ : path);
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }
  // Reads through a pooled connection of the given store, not a raw one, and returns the first
  // column of the first row.
  std::int64_t QueryInt(Store& store, const std::string& sql) {
    auto conn = store.conn(ctx_);
    auto stmt = (*conn)->Query(sql);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().message();
    auto row = stmt->Step();
    EXPECT_TRUE(row && *row) << sql;
    return stmt->Int64(0);
  }
  void Exec(Store& store, const std::string& sql) {
    auto conn = store.conn(ctx_);
    auto st = (*conn)->ExecScript(sql);
    ASSERT_TRUE(st) << sql << ": " << st.error().message();
  }
  static void WriteFile(const std::string& path, const std::string& bytes) {
    // Truncates any existing content and writes the bytes unchanged.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Context ctx_;
  std::string dir_;
  std::string path_;
};

}  // namespace q9::store
