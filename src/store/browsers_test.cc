/*
 * Tests the browser flags on applications: promotion from scanned candidate names, matched in any
 * letter case and counted once, and the user's switch, which turns either way and reports unknown
 * names with ErrNotFound. Rows are inserted with direct SQL so each test sets is_browser from the
 * start.
 */
#include <gtest/gtest.h>

#include "store/store_testing.h"

namespace q9::store {
namespace {

class BrowserRegistryTest : public StoreFixture {
 protected:
  void AddApp(Store& store, const std::string& name, int is_browser) {
    Exec(store, "INSERT INTO apps (name, is_browser, created_at) VALUES ('" + name + "', " +
                    std::to_string(is_browser) + ", 1)");
  }
  std::int64_t IsBrowser(Store& store, const std::string& name) {
    return QueryInt(store, "SELECT is_browser FROM apps WHERE name = '" + name + "'");
  }
};

TEST_F(BrowserRegistryTest, PromotionMarksCandidatesInAnyLetterCaseOnce) {
  auto store = OpenStore();
  AddApp(*store, "Firefox ESR", 0);
  AddApp(*store, "chromium", 0);
  AddApp(*store, "Editor", 0);
  AddApp(*store, "Already", 1);
  // No candidates yet: nothing to do.
  EXPECT_EQ(*store->PromoteKnownBrowsers(ctx_), 0);

  // The empty name is dropped, "already" matches a row that is already a browser, and
  // "not-installed" matches nothing, so only Firefox ESR and chromium are promoted, giving 2.
  store->SetBrowserCandidates({"firefox esr", "Chromium", "", "already", "not-installed"});
  auto promoted = store->PromoteKnownBrowsers(ctx_);
  ASSERT_TRUE(promoted) << promoted.error().message();
  EXPECT_EQ(*promoted, 2);
  EXPECT_EQ(IsBrowser(*store, "Firefox ESR"), 1);
  EXPECT_EQ(IsBrowser(*store, "chromium"), 1);
  EXPECT_EQ(IsBrowser(*store, "Editor"), 0);
  EXPECT_EQ(*store->PromoteKnownBrowsers(ctx_), 0);
}

TEST_F(BrowserRegistryTest, SetIsBrowserTurnsEitherWayAndKnowsUnknownNames) {
  auto store = OpenStore();
  AddApp(*store, "Reader", 1);
  ASSERT_TRUE(store->SetIsBrowser(ctx_, "Reader", false));
  EXPECT_EQ(IsBrowser(*store, "Reader"), 0);
  ASSERT_TRUE(store->SetIsBrowser(ctx_, "Reader", true));
  EXPECT_EQ(IsBrowser(*store, "Reader"), 1);
  // Setting the value it already has is still a known name.
  ASSERT_TRUE(store->SetIsBrowser(ctx_, "Reader", true));

  auto missing = store->SetIsBrowser(ctx_, "Nobody", true);
  ASSERT_FALSE(missing);
  // The error wraps ErrNotFound and quotes the missing name.
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().message(), "app \"Nobody\": not found");
}

}  // namespace
}  // namespace q9::store
