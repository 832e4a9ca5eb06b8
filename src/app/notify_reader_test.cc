// The notification evaluator's goals count the computers the goals setting names.
#include "app/notify_reader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "sync/sync.h"

namespace q9::app {
namespace {

namespace fs = std::filesystem;

// Two stores share one sync folder, and each records 600 seconds in the same hour. With the goals
// setting "all", the second store's daily goal counts 1200 seconds; after the setting switches to
// "this", it counts only its own 600.
TEST(NotifyReaderTest, GoalsCountOtherComputersWhenTheSettingSaysAll) {
  char tmpl[] = "/tmp/q9-notify-reader-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string folder = root + "/Sync";
  fs::create_directories(folder);
  // Rounded down to the hour so that both hourly rows fall in the hour that holds now, which is
  // hour + 1800.
  const std::int64_t hour = (ToUnix(std::chrono::system_clock::now()) / 3600) * 3600;
  std::vector<std::unique_ptr<store::Store>> stores;
  std::vector<std::unique_ptr<sync::Syncer>> syncers;
  for (const char* name : {"a", "b"}) {
    fs::create_directories(root + "/" + name);
    auto db = store::Store::Open(Context(), root + "/" + name + "/q9.db", {});
    ASSERT_TRUE(db) << db.error().message();
    auto conn = (*db)->conn(Context());
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->ExecScript(
        "INSERT INTO apps (id, name, category, created_at) VALUES (1, 'Editor', 'productive', 1);"
        "INSERT INTO hourly VALUES (" + std::to_string(hour) + ", 1, 600);"));
    auto s = sync::Syncer::Open(Context(), {.store = db->get(), .data_dir = root + "/" + name,
                                            .machine_id = name, .host_name = name});
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->Configure(Context(), folder, std::nullopt, std::nullopt));
    stores.push_back(std::move(*db));
    syncers.push_back(std::move(*s));
  }
  // Syncing "a" before "b" lets "b" read the device file that "a" has just written.
  ASSERT_TRUE(syncers[0]->SyncNow(Context()));
  ASSERT_TRUE(syncers[1]->SyncNow(Context()));
  store::Goal goal;
  goal.Kind = "total";
  goal.Period = "daily";
  goal.Direction = "at_least";
  goal.Seconds = 3600;
  goal.Enabled = true;
  ASSERT_TRUE(stores[1]->AddGoal(Context(), goal));

  NotifyReader reader(*stores[1], syncers[1].get());
  const WallTime now = FromUnix(hour + 1800);
  auto all = reader.EvaluateGoals(Context(), now);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].SecondsSoFar, 1200);

  // Only the goals setting changes; the reader and its syncer stay the same.
  ASSERT_TRUE(syncers[1]->Configure(Context(), std::nullopt, std::nullopt, "this"));
  auto own = reader.EvaluateGoals(Context(), now);
  ASSERT_TRUE(own);
  EXPECT_EQ((*own)[0].SecondsSoFar, 600);
  // Syncers are destroyed before stores because each syncer was opened with a pointer to its
  // store.
  syncers.clear();
  stores.clear();
  fs::remove_all(root);
}

}  // namespace
}  // namespace q9::app
